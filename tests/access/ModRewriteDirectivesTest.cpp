// The non-rewriting .htaccess directives end to end through the engine: Basic authentication
// against a user file, access rules, ErrorDocument, Redirect and RedirectMatch, Header, and
// <FilesMatch> blocks around them.

#include "access/Base64.h"
#include "access/ModRewrite.h"

#include "AccessTestSupport.h"
#include "HtaccessFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using htaccesstest::Answer;
using htaccesstest::Headers;
using htaccesstest::Site;

namespace {

// Builds the header list that site.get() takes for a login. The credentials go to the encoder with
// their length, so a NUL inside them is encoded like any other byte;
// FailuresOfCredentialsAndUserFiles depends on that.
Headers basic(const std::string& credentials, const char* scheme = "Basic")
{
    int count = static_cast<int>(credentials.size());
    std::vector<char> out(static_cast<std::size_t>(base64EncodeLen(count)));
    base64Encode(out.data(), reinterpret_cast<const uchar*>(credentials.data()), count);
    // out.data() is read as a C string here, so the buffer sized by base64EncodeLen must have room
    // for a NUL behind the Base64 text.
    return {{"Authorization", std::string(scheme) + " " + out.data()}};
}

// Each test gets its own site with a fresh user file, while the two password hashes are made once
// and shared by the suite. A test may therefore overwrite or delete its user file without harm to
// the next.
class ModRewriteAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        desHash = accesstest::desHash("des pw", "ab");
        shaHash = accesstest::sha512Hash("sha pw", "saltsalt");
    }

    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so the tests can dereference
        // shaHash without asking again whether it holds a value.
        if (!desHash || !shaHash)
            GTEST_SKIP() << "no tool can make the DES and SHA-512 hashes";
        // The comment, the empty line and the blanks around the first colon belong to the check:
        // the des logins succeed only if the reader passes over them. The returned path goes into
        // AuthUserFile and is expected again in an error text.
        users = site.write("private/users.txt", "# users\n\n des : " + *desHash + "\nsha:"
                                                    + *shaHash + "\n");
    }

    std::string protect(const std::string& require) const
    {
        return "AuthType Basic\nAuthName \"Members area\"\nAuthUserFile " + users + "\n"
               + require + "\n";
    }

    // A refused login must look the same whatever was wrong with it: no credentials, a wrong
    // password, an unknown name, or a name that the Require line does not take.
    static void expectChallenge(const Answer& answer, const char* realm)
    {
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.header("WWW-Authenticate"), std::string("Basic realm=\"") + realm + "\"");
        EXPECT_NE(answer.body.find(realm), std::string::npos);
    }

    // Static because SetUpTestSuite fills them before the first test object exists. An empty value
    // means that the hash could not be made, and SetUp then skips the test.
    static std::optional<std::string> desHash;
    static std::optional<std::string> shaHash;
    Site site;
    std::string users;
};

std::optional<std::string> ModRewriteAuth::desHash;
std::optional<std::string> ModRewriteAuth::shaHash;

}  // namespace

// The order of the requests matters, because the test follows how the recorded user changes on one
// site: none, then des, then sha, then none again after a failed login.
TEST_F(ModRewriteAuth, ValidUserWithDesAndSha512Hashes)
{
    site.write(".htaccess", protect("Require valid-user"));
    expectChallenge(site.get("/page.html"), "Members area");
    EXPECT_EQ(site.authUser, "");

    Answer des = site.get("/page.html", basic("des:des pw"));
    EXPECT_EQ(des.status, 200);
    EXPECT_EQ(site.authUser, "des");
    // Scripts of the request learn the user (REMOTE_USER, AUTH_TYPE).
    EXPECT_EQ(site.remoteUser, "des");
    EXPECT_EQ(site.authType, "Basic");
    EXPECT_EQ(site.get("/page.html", basic("sha:sha pw")).status, 200);
    EXPECT_EQ(site.authUser, "sha");
    EXPECT_EQ(site.remoteUser, "sha");

    // A failed login leaves no user behind.
    expectChallenge(site.get("/page.html", basic("sha:wrong")), "Members area");
    EXPECT_EQ(site.authUser, "");
    EXPECT_EQ(site.remoteUser, "");
    EXPECT_EQ(site.authType, "");
    expectChallenge(site.get("/page.html", basic("nobody:sha pw")), "Members area");
    EXPECT_EQ(site.engine.getAuthUser().length(), 0u);
}

TEST_F(ModRewriteAuth, RequireUserAcceptsOnlyTheFirstNamedUser)
{
    // The line holds two names, yet des is challenged although its password is right. The refusal
    // is a 401 and not a 403, so the client may try another login.
    site.write(".htaccess", protect("Require user sha des"));
    EXPECT_EQ(site.get("/x", basic("sha:sha pw")).status, 200);
    expectChallenge(site.get("/x", basic("des:des pw")), "Members area");
}

TEST_F(ModRewriteAuth, FilesMatchLimitsTheLogin)
{
    // protect() puts the realm and the user file inside the block together with the Require line,
    // so page.html, whose name does not end in .php, has no login at all.
    site.write(".htaccess", "<FilesMatch \"\\.php$\">\n" + protect("Require valid-user")
                                + "</FilesMatch>\n");
    EXPECT_EQ(site.get("/a/page.html").status, 200);
    expectChallenge(site.get("/a/page.php"), "Members area");
    EXPECT_EQ(site.get("/a/page.php", basic("des:des pw")).status, 200);
}

TEST_F(ModRewriteAuth, EveryRequireOfEveryFileMustAccept)
{
    site.write(".htaccess", protect("Require valid-user"));
    site.write("sub/.htaccess", "Require all granted\n");
    expectChallenge(site.get("/sub/x"), "Members area");
    // Replaces the child file between two requests on one site, so the engine has to take up the
    // new text. sha now satisfies the root file but fails here; des satisfies both.
    site.write("sub/.htaccess", "AuthName \"Members area\"\nAuthUserFile " + users
                                    + "\nRequire user des\n");
    expectChallenge(site.get("/sub/x", basic("sha:sha pw")), "Members area");
    EXPECT_EQ(site.get("/sub/x", basic("des:des pw")).status, 200);
}

TEST_F(ModRewriteAuth, FailuresOfCredentialsAndUserFiles)
{
    site.write(".htaccess", protect("Require valid-user"));
    struct Failure {
        Headers headers;
        int status;
        const char* message;
    };
    // The entries with a NUL pass a length, since a string made from the bare literal would end at
    // the NUL. They hold 10 + 1 + 4 = 15 and 3 + 1 + 8 = 12 bytes. Cut at its NUL, the first would
    // be a valid login for sha.
    const Failure failures[] = {
        {{{"Authorization", "Basic"}}, 400, "Invalid formatted Authorization header."},
        {{{"Authorization", "Digest x=1"}}, 501, "Only Basic Authorization is supported."},
        {basic("no colon"), 400, "Invalid user/password format in Authorization header."},
        // A NUL would cut the password short where it is compared: refused, not cut.
        {basic(std::string("sha:sha pw\0junk", 15)), 400,
         "Invalid user/password format in Authorization header."},
        {basic(std::string("sha\0x:sha pw", 12)), 400,
         "Invalid user/password format in Authorization header."},
    };
    for (const Failure& f : failures) {
        Answer answer = site.get("/x", f.headers);
        EXPECT_EQ(answer.status, f.status);
        EXPECT_EQ(answer.error, f.message);
    }
    // The broken line has to come second. A login for sha ends at the first line, while des finds
    // no entry there, reads on to the line without a colon and gets a 500.
    site.write("private/users.txt", "sha:" + *shaHash + "\nbroken line\n");
    EXPECT_EQ(site.get("/x", basic("sha:sha pw")).status, 200);  // reading stops at the match
    Answer broken = site.get("/x", basic("des:des pw"));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.error, "Invalid user/password format in " + users);

    std::filesystem::remove(users);
    EXPECT_EQ(site.get("/x", basic("des:des pw")).status, 500);
}

// Refusing a name that has no line costs the hash work of a wrong password, so the time of the
// answer does not tell which names exist. A hash with many rounds makes that work stand out from
// everything else a request does.
TEST_F(ModRewriteAuth, UnknownNamesCostTheHashWorkOfAWrongPassword)
{
    // SHA-512 crypt uses 5000 rounds unless the salt says otherwise, so 200000 rounds cost about
    // 40 times as much as an ordinary hash.
    std::optional<std::string> slow = accesstest::sha512Hash("pw", "rounds=200000$saltsalt");
    if (!slow || slow->find("rounds=200000") == std::string::npos)
        GTEST_SKIP() << "no tool can make a SHA-512 hash with rounds";
    // This is the one hash in the file. If an unknown name were checked against some fixed
    // ordinary hash instead, the work would fall far short and the test would fail.
    site.write("private/users.txt", "slow:" + *slow + "\n");
    site.write(".htaccess", protect("Require valid-user"));
    auto work = [this](const std::string& credentials) {
        return accesstest::leastThreadTime(3, [&] {
            EXPECT_EQ(site.get("/x", basic(credentials)).status, 401);
        });
    };
    auto wrongPassword = work("slow:wrong");
    // The factor 2 leaves room for uneven timing: if a wrong password takes 80 ms, the unknown
    // name has to take more than 40 ms.
    EXPECT_GT(work("nobody:wrong") * 2, wrongPassword);
}

TEST(ModRewriteAccess, RequireAllAndErrorDocuments)
{
    Site site;
    site.write(".htaccess", "ErrorDocument 403 \"root text\"\nRequire all denied\n");
    // There is no Require line in this file: the 403 for /sub/x comes from the root, but its text
    // comes from here, because the deeper ErrorDocument wins.
    site.write("sub/.htaccess", "ErrorDocument 403 \"sub text\"\n");
    site.write("open/.htaccess", "Require all granted\n");
    Answer root = site.get("/x");
    EXPECT_EQ(root.status, 403);
    EXPECT_NE(root.body.find("root text"), std::string::npos);
    Answer sub = site.get("/sub/x");
    EXPECT_EQ(sub.status, 403);
    EXPECT_NE(sub.body.find("sub text"), std::string::npos);
    EXPECT_EQ(sub.body.find("root text"), std::string::npos);
    // A granted folder below a denied one stays closed.
    EXPECT_EQ(site.get("/open/x").status, 403);

    Site granted;
    granted.write(".htaccess", "Require all granted\n");
    EXPECT_EQ(granted.get("/x").status, 200);
}

TEST(ModRewriteAccess, ErrorDocumentPathsAndUrls)
{
    Site site;
    site.write(".htaccess", "ErrorDocument 403 /err.html\n<FilesMatch \"^secret\">\n"
                            "Require all denied\n</FilesMatch>\n");
    site.write("far/.htaccess", "ErrorDocument 403 http://example.com/denied\n"
                                "Require all denied\n");
    Answer local = site.get("/secret.txt");
    EXPECT_EQ(local.status, 403);
    // A local path is answered in place, so the client gets the content of /err.html with status
    // 403. The full URL below turns the denial into a 302 instead.
    EXPECT_EQ(local.body, "path=/err.html query=");
    Answer far = site.get("/far/x");
    EXPECT_EQ(far.status, 302);
    EXPECT_EQ(far.location, "http://example.com/denied");
}

TEST(ModRewriteRedirects, TableOfCases)
{
    struct RedirectCase {
        const char* htaccess;
        const char* target;
        int status;
        const char* location;
    };
    // Redirect compares whole path segments: /old takes /old/x and appends the rest to give
    // /new/x, but leaves /older alone. The request's query follows a ?, or an & where the target
    // has a query already, as in /new?x=1&a=2. A target that ends in a slash does not double the
    // slash of the rest, since a Location starting with two slashes names a host, not a path. In
    // /n/$1$2 the second capture does not exist and is empty.
    const RedirectCase cases[] = {
        {"Redirect /old /new", "/old", 302, "/new"},
        {"Redirect /old /new", "/old/x", 302, "/new/x"},
        {"Redirect /old /new", "/older", 200, ""},
        {"Redirect /old /new", "/old?a=1", 302, "/new?a=1"},
        {"Redirect /q /new?x=1", "/q?a=2", 302, "/new?x=1&a=2"},
        {"Redirect 301 /old /new", "/old", 301, "/new"},
        {"Redirect permanent /old /new", "/old", 301, "/new"},
        {"Redirect Permanent /old /new", "/old", 301, "/new"},
        {"Redirect SeeOther /old http://example.com/new", "/old/a", 303,
         "http://example.com/new/a"},
        {"Redirect gone /old", "/old", 410, ""},
        {"Redirect /old/ /new/", "/old/a%20b%22c", 302, "/new/a%20b%22c"},
        {"Redirect /a /", "/a/evil.example", 302, "/evil.example"},
        {"Redirect /a /\\", "/a/x", 302, "/x"},
        {"RedirectMatch ^/img/(.*)$ /images/$1", "/img/a.png", 302, "/images/a.png"},
        {"RedirectMatch ^/img/(.*)$ /images/$1", "/img/a.png?a=1", 302, "/images/a.png?a=1"},
        {"RedirectMatch 301 ^/m/(.*)$ /n/$1$2", "/m/a%3fb", 301, "/n/a%3Fb"},
        {"RewriteEngine On\nRewriteRule ^a$ b\nRedirect /b /c", "/a", 302, "/c"},
        {"<FilesMatch \"\\.old$\">\nRedirect /x /y\n</FilesMatch>", "/x/f.old", 302, "/y/f.old"},
        {"<FilesMatch \"\\.old$\">\nRedirect /x /y\n</FilesMatch>", "/x/f.new", 200, ""},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(std::string(c.htaccess) + " " + c.target);
        Site site;
        site.write(".htaccess", std::string(c.htaccess) + "\n");
        Answer answer = site.get(c.target);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        EXPECT_EQ(answer.location, c.location);
    }
}

// Redirect lines above a front controller: once a rule rewrote the request they still see the
// path the client asked for (with its query), as Apache's do before the internal redirect of the
// rewrite; an escape in the path does not hide it from them.
TEST(ModRewriteRedirects, AboveAFrontControllerTheySeeThePathAskedFor)
{
    struct RedirectCase {
        const char* target;
        int status;
        const char* expected;  // the Location of a redirect, else the body or a text of the page
    };
    // %61 is the letter a, so the second entry asks for the same path as the first. No Redirect
    // line fits the third: the first rule makes it api.php?route=public/list and QSA adds &x=1.
    // The last one names an existing file, which the conditions keep away from index.php.
    const RedirectCase cases[] = {
        {"/api/internal/users", 403, "Forbidden"},
        {"/%61pi/internal/users", 403, "Forbidden"},
        {"/api/public/list?x=1", 200, "path=/api.php query=route=public/list&x=1"},
        {"/old-page", 301, "/new-page"},
        {"/old-page/sub?a=1", 301, "/new-page/sub?a=1"},
        {"/retired", 410, "Gone"},
        {"/retired/note?b=2", 410, "Gone"},
        {"/blog/post?c=3", 200, "path=/index.php query=c=3"},
        {"/api.php?route=a", 200, "path=/api.php query=route=a"},
    };
    Site site;
    // The rules send almost every path to a script. Judged by the rewritten path, /retired would
    // be seen as /index.php and get 200 instead of 410.
    site.write(".htaccess", "RedirectMatch 403 ^/api/internal/\n"
                            "Redirect 301 /old-page /new-page\n"
                            "Redirect gone /retired\n"
                            "RewriteEngine On\n"
                            "RewriteRule ^api/(.*)$ api.php?route=$1 [L,QSA]\n"
                            "RewriteCond %{REQUEST_FILENAME} !-f\n"
                            "RewriteCond %{REQUEST_FILENAME} !-d\n"
                            "RewriteRule . /index.php [L]\n");
    site.write("index.php", "x");
    site.write("api.php", "x");
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.target);
        Answer answer = site.get(c.target);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        if (c.status >= 300 && c.status <= 399) {
            EXPECT_EQ(answer.location, c.expected);
        } else if (c.status == 200) {
            EXPECT_EQ(answer.body, c.expected);
        } else {
            EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
            EXPECT_EQ(answer.location, "");
        }
    }
}

TEST(ModRewriteHeaders, Actions)
{
    Site site;
    // Lines for the same name act in file order: X-P is set to a and then extended to "a, b",
    // while the two add lines leave two separate X-M headers. merge finds a already listed in "a,
    // b" and leaves it there once, at the end.
    site.write(".htaccess",
               "Header set X-A \"one two\"\n"
               "Header always set X-B b\n"
               "Header onsuccess set X-C: c\n"
               "Header add X-M a\n"
               "Header add X-M b\n"
               "Header set X-P a\n"
               "Header append X-P b\n"
               "Header set X-Q \"a, b\"\n"
               "Header merge X-Q a\n"
               "Header setifempty Content-Type text/x-other\n"
               "Header setifempty X-E \"\"\n"
               "Header unset Content-Length\n"
               "Header set X-Esc \"q\\\"uote\"\n"
               "<FilesMatch \"\\.css$\">\n"
               "Header set Cache-Control max-age=60\n"
               "</FilesMatch>\n");
    Answer ok = site.get("/s.css");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("X-A"), "one two");
    EXPECT_EQ(ok.header("X-B"), "b");
    EXPECT_EQ(ok.header("X-C"), "c");
    EXPECT_EQ(ok.response.count("X-M"), 2);
    EXPECT_EQ(ok.header("X-P"), "a, b");
    EXPECT_EQ(ok.header("X-Q"), "b, a");
    EXPECT_EQ(ok.header("Content-Type"), "text/plain");
    EXPECT_TRUE(ok.has("X-E"));
    EXPECT_EQ(ok.header("X-E"), "");
    EXPECT_FALSE(ok.has("Content-Length"));
    EXPECT_EQ(ok.header("X-Esc"), "q\"uote");
    EXPECT_EQ(ok.header("Cache-Control"), "max-age=60");
    EXPECT_FALSE(site.get("/s.html").has("Cache-Control"));

    // Without a condition or with onsuccess only 2xx answers get the header; always gets all.
    site.write("closed/.htaccess", "Require all denied\n");
    Answer denied = site.get("/closed/x");
    EXPECT_EQ(denied.status, 403);
    EXPECT_FALSE(denied.has("X-A"));
    EXPECT_FALSE(denied.has("X-C"));
    EXPECT_EQ(denied.header("X-B"), "b");
}

TEST(ModRewriteHeaders, EchoAndTheParentFolderWins)
{
    Site site;
    site.write(".htaccess", "Header set X-L root\nHeader echo ^x-\n");
    site.write("sub/.htaccess", "Header set X-L sub\n");
    // Files take effect from the deepest folder upwards, so the root's X-L is written last and
    // stays. The echo pattern ^x- ignores the case of header names; Other does not fit it and is
    // not sent back.
    Answer answer = site.get("/sub/x", {{"X-Foo-BAR", "1"}, {"x-two", "2"}, {"Other", "3"}});
    EXPECT_EQ(answer.header("X-L"), "root");
    EXPECT_EQ(answer.header("X-Foo-Bar"), "1");
    // The raw lines are searched because the exact spelling matters here: X-Foo-BAR from the
    // request goes out as X-Foo-Bar.
    bool titleCase = false;
    for (const std::string& line : answer.response.headers)
        titleCase = titleCase || line == "X-Foo-Bar: 1";
    EXPECT_TRUE(titleCase);
    EXPECT_EQ(answer.header("X-Two"), "2");
    EXPECT_FALSE(answer.has("Other"));
}

TEST(ModRewriteHeaders, NeverBreakTheHeaderBlock)
{
    Site site;
    // Each of the first three lines would damage the header block in its own way: a CR in a value,
    // a blank in a name, and a CR LF in an echoed request header. Each is dropped alone, so X-Good
    // still arrives.
    std::string path = site.write(".htaccess", "Header set X-Bad \"a\rInjected: 1\"\n"
                                               "Header set \"X Space\" v\n"
                                               "Header echo ^X-Evil\n"
                                               "Header set X-Good ok\n");
    Answer answer = site.get("/x", {{"X-Evil", "a\r\nInjected: 2"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("X-Good"), "ok");
    EXPECT_FALSE(answer.has("Injected"));
    EXPECT_FALSE(answer.has("X-Bad"));
    EXPECT_FALSE(answer.has("X-Evil"));
    for (const std::string& line : answer.response.headers) {
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_NE(line.rfind("X Space", 0), 0u);
    }
    EXPECT_TRUE(site.control.logged(
        -1, path + " (Line 1): Header error. Invalid header name or value."));
    EXPECT_TRUE(site.control.logged(
        -1, path + " (Line 2): Header error. Invalid header name or value."));
}

TEST(ModRewriteHeaders, ConditionsOnTheRequestsEnvironment)
{
    Site site;
    std::string path = site.write(".htaccess",
                                  "RewriteEngine On\n"
                                  "RewriteRule ^a$ - [E=MARK:1]\n"
                                  "Header set X-Env yes env=MARK\n"
                                  "Header always set X-No-Env \"y e s\" env=!MARK\n"
                                  "Header unset X-Gone env=MARK\n"
                                  "Header always set X-Format \"m=%{MARK}e 100%%\"\n"
                                  "Header set X-Expr yes \"expr=%{REQUEST_URI} == '/a'\"\n"
                                  "Header set X-Gone here\n"
                                  "Header always set X-Quoted on \"env=MARK\"\n"
                                  "Header always set X-Time \"%t %{X-In}i\"\n"
                                  "Header set X-File yes \"expr=file('/etc/hostname') == ''\"\n");
    Answer marked = site.get("/a", {{"X-In", "in"}});
    EXPECT_EQ(marked.header("X-Env"), "yes");
    EXPECT_FALSE(marked.has("X-No-Env"));
    EXPECT_EQ(marked.header("X-Gone"), "here");  // the unset of the deeper line came first
    EXPECT_EQ(marked.header("X-Format"), "m=1 100%");
    EXPECT_EQ(marked.header("X-Expr"), "yes");
    EXPECT_EQ(marked.header("X-Quoted"), "on");
    Answer plain = site.get("/b");
    EXPECT_FALSE(plain.has("X-Env"));
    EXPECT_EQ(plain.header("X-No-Env"), "y e s");
    EXPECT_EQ(plain.header("X-Format"), "m= 100%");  // an unset variable is empty
    EXPECT_FALSE(plain.has("X-Expr"));
    // A quoted condition is a condition, not a part of the value.
    EXPECT_FALSE(plain.has("X-Quoted"));
    // Forms the engine cannot honour are skipped, never sent as text or applied anyway, and
    // told once.
    for (const Answer* answer : {&marked, &plain}) {
        EXPECT_FALSE(answer->has("X-Time"));
        EXPECT_FALSE(answer->has("X-File"));
    }
    // Both requests have passed these two lines by now, so a count of 1 shows that the notice is
    // not repeated for each request.
    for (int line : {10, 11}) {
        std::string text = path + " (Line " + std::to_string(line) + "): Header line skipped: ";
        EXPECT_EQ(site.control.count(2, text), 1) << text;
    }
}
