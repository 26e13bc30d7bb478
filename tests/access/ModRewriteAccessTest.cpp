// Access rules as Apache 2.4 evaluates them, end to end through the engine: the host rules of
// older files (Order, Allow, Deny, Satisfy), the forms of Require and its blocks, <Limit>,
// <IfVersion>, <If>, SetEnvIf, the lines that stop scripts, ErrorDocument of a parent folder
// for a deeper refusal, and what still fails closed.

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

// One file of a case's site. The path is relative to the document root, so ".htaccess" is the
// root's own file and "d/.htaccess" belongs to the folder of the requests to /d/x.
struct File {
    std::string path;
    std::string content;
};

// One row of the tables below: the files of a site, one request to it and the answer expected.
// Rows are brace-initialized by position, so a new field belongs at the end; in the middle it
// would shift the values of the existing rows.
struct Case {
    const char* name;
    // The requested path itself is not listed here, because Site::serve builds its 200 answer from
    // the URI and not from a file's content. Two entries put rules on two folder levels, as in the
    // rows about a parent's Deny or ErrorDocument.
    std::vector<File> files;
    std::string target;
    // Site::get copies this text into the request, so a row can play any IPv4 or IPv6 client
    // although the test's socket is a local one.
    std::string remote;   // the client's address
    std::string method;
    Headers headers;
    int status;
    std::string text;     // a text the answer's body holds ("" = not checked)
};

// Makes the header list of a Basic login from "user:password". For example the 10 bytes "ann:ann
// pw" become the 16 characters "YW5uOmFubiBwdw==" after "Basic ".
Headers basic(const std::string& credentials)
{
    int count = static_cast<int>(credentials.size());
    // The return line reads this buffer as a C string, so the length from base64EncodeLen has to
    // leave room for the closing zero byte as well as the characters.
    std::vector<char> out(static_cast<std::size_t>(base64EncodeLen(count)));
    base64Encode(out.data(), reinterpret_cast<const uchar*>(credentials.data()), count);
    return {{"Authorization", std::string("Basic ") + out.data()}};
}

const std::string LOCAL = "127.0.0.1";
const std::string OFFICE = "10.1.2.3";

std::vector<Case> hostCases()
{
    return {
        {"Deny,Allow: a Deny names the client, an Allow lets it in again",
         {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 127.0.0.1\n"}},
         "/d/x", LOCAL, "GET", {}, 200, "path=/d/x"},
        {"Deny,Allow: another client stays out",
         {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 127.0.0.1\n"}},
         "/d/x", OFFICE, "GET", {}, 403, "Forbidden"},
        {"Allow,Deny: in only when an Allow names the client",
         {{"d/.htaccess", "Order Allow,Deny\nAllow from 10.0.0.0/8\n"}}, "/d/x", OFFICE, "GET",
         {}, 200, ""},
        {"Allow,Deny: nobody else", {{"d/.htaccess", "Order Allow,Deny\nAllow from 10.0.0.0/8\n"}},
         "/d/x", LOCAL, "GET", {}, 403, ""},
        {"Allow,Deny: a Deny wins over an Allow",
         {{"d/.htaccess", "Order allow,deny\nAllow from all\nDeny from 127.0.0.0/8\n"}},
         "/d/x", LOCAL, "GET", {}, 403, ""},
        {"a bare Order allow,deny lets nobody in (Drupal 7's <FilesMatch>)",
         {{"d/.htaccess", "<FilesMatch \"\\.(module|inc)$\">\n  Order allow,deny\n</FilesMatch>\n"}},
         "/d/node.module", LOCAL, "GET", {}, 403, ""},
        {"the same <FilesMatch> leaves other names alone",
         {{"d/.htaccess", "<FilesMatch \"\\.(module|inc)$\">\n  Order allow,deny\n</FilesMatch>\n"}},
         "/d/page.html", LOCAL, "GET", {}, 200, ""},
        {"a partial address names its whole bytes",
         {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 10.1\n"}}, "/d/x", OFFICE,
         "GET", {}, 200, ""},
        {"a net mask", {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 10.1.0.0/255.255.0.0\n"}},
         "/d/x", "10.2.0.1", "GET", {}, 403, ""},
        {"IPv6 ranges", {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 2001:db8::/32\n"}},
         "/d/x", "2001:db8::5", "GET", {}, 200, ""},
        {"an IPv4 client of an IPv6 listener meets the IPv4 ranges",
         {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from 10.1.2.0/24\n"}}, "/d/x",
         "::ffff:10.1.2.3", "GET", {}, 200, ""},
        {"localhost is the loopback addresses",
         {{"d/.htaccess", "Order deny,allow\nDeny from all\nAllow from localhost\n"}}, "/d/x",
         "::1", "GET", {}, 200, ""},
        {"env= with SetEnvIf", {{"d/.htaccess", "SetEnvIf User-Agent ^partner let_in\nOrder deny,allow\nDeny from all\nAllow from env=let_in\n"}},
         "/d/x", OFFICE, "GET", {{"User-Agent", "partner/1.0"}}, 200, ""},
        {"env= without the variable",
         {{"d/.htaccess", "SetEnvIf User-Agent ^partner let_in\nOrder deny,allow\nDeny from all\nAllow from env=let_in\n"}},
         "/d/x", OFFICE, "GET", {{"User-Agent", "other"}}, 403, ""},
        {"a parent's Deny is not opened by a deeper Allow",
         {{".htaccess", "Order deny,allow\nDeny from all\n"},
          {"d/.htaccess", "Order allow,deny\nAllow from all\n"}},
         "/d/x", LOCAL, "GET", {}, 403, ""},
    };
}

// Rows for Require, its blocks, Satisfy, the method and condition blocks and ErrorDocument. The
// argument is the full path of the password file, which the rows only name; the caller must keep
// that file in place until the rows have run.
std::vector<Case> requireCases(const std::string& users)
{
    // Rows append their Require lines directly to this text, so it has to end with a newline. The
    // realm "Team" is also what the 401 row of RequireAny looks for in the answer.
    std::string login = "AuthType Basic\nAuthName \"Team\"\nAuthUserFile " + users + "\n";
    // Must match the user and password that the test below hashes into users.txt; a change to one
    // side alone turns the rows expecting 200 with this login into 401.
    Headers ann = basic("ann:ann pw");
    return {
        {"Require ip", {{"d/.htaccess", "Require ip 10.1 192.168.0.0/16\n"}}, "/d/x", OFFICE,
         "GET", {}, 200, ""},
        {"Require ip refuses others", {{"d/.htaccess", "Require ip 10.1\n"}}, "/d/x", LOCAL, "GET",
         {}, 403, ""},
        {"Require local", {{"d/.htaccess", "Require local\n"}}, "/d/x", LOCAL, "GET", {}, 200, ""},
        {"Require local refuses a remote client", {{"d/.htaccess", "Require local\n"}}, "/d/x",
         OFFICE, "GET", {}, 403, ""},
        {"Require method", {{"d/.htaccess", "Require method GET POST\n"}}, "/d/x", LOCAL, "HEAD",
         {}, 200, ""},
        {"Require method refuses others", {{"d/.htaccess", "Require method GET\n"}}, "/d/x",
         LOCAL, "PUT", {}, 403, ""},
        {"Require expr", {{"d/.htaccess", "Require expr \"%{HTTP:X-Key} == 'k1'\"\n"}}, "/d/x",
         LOCAL, "GET", {{"X-Key", "k1"}}, 200, ""},
        {"Require expr refuses", {{"d/.htaccess", "Require expr %{HTTP_HOST} -strmatch '*.test'\n"}},
         "/d/x", LOCAL, "GET", {{"Host", "a.example"}}, 403, ""},
        {"RequireAny: the office network without a login",
         {{"d/.htaccess", login + "<RequireAny>\nRequire ip 10.0.0.0/8\nRequire valid-user\n</RequireAny>\n"}},
         "/d/x", OFFICE, "GET", {}, 200, ""},
        {"RequireAny: elsewhere a login is asked for",
         {{"d/.htaccess", login + "<RequireAny>\nRequire ip 10.0.0.0/8\nRequire valid-user\n</RequireAny>\n"}},
         "/d/x", LOCAL, "GET", {}, 401, "Team"},
        {"RequireAny: and the login lets in",
         {{"d/.htaccess", login + "<RequireAny>\nRequire ip 10.0.0.0/8\nRequire valid-user\n</RequireAny>\n"}},
         "/d/x", LOCAL, "GET", ann, 200, ""},
        {"RequireAll with Require not: a bot block",
         {{"d/.htaccess", "BrowserMatchNoCase (scrapy|badbot) bot\n<RequireAll>\nRequire all granted\nRequire not env bot\n</RequireAll>\n"}},
         "/d/x", LOCAL, "GET", {{"User-Agent", "Scrapy/2"}}, 403, ""},
        {"the bot block lets others in",
         {{"d/.htaccess", "BrowserMatchNoCase (scrapy|badbot) bot\n<RequireAll>\nRequire all granted\nRequire not env bot\n</RequireAll>\n"}},
         "/d/x", LOCAL, "GET", {{"User-Agent", "Mozilla/5.0"}}, 200, ""},
        {"RequireNone refuses whom it names",
         {{"d/.htaccess", "<RequireAll>\nRequire all granted\n<RequireNone>\nRequire ip 10.0.0.0/8\n</RequireNone>\n</RequireAll>\n"}},
         "/d/x", OFFICE, "GET", {}, 403, ""},
        {"nested blocks: either network, and a login for neither",
         {{"d/.htaccess", login + "<RequireAll>\n<RequireAny>\nRequire ip 10.0.0.0/8\nRequire valid-user\n</RequireAny>\nRequire not ip 10.9\n</RequireAll>\n"}},
         "/d/x", "10.9.0.1", "GET", {}, 403, ""},
        {"Satisfy Any: an Allow lets in without a login",
         {{"d/.htaccess", login + "Require valid-user\nOrder deny,allow\nDeny from all\nAllow from 10.0.0.0/8\nSatisfy Any\n"}},
         "/d/x", OFFICE, "GET", {}, 200, ""},
        {"Satisfy Any: elsewhere the login",
         {{"d/.htaccess", login + "Require valid-user\nOrder deny,allow\nDeny from all\nAllow from 10.0.0.0/8\nSatisfy Any\n"}},
         "/d/x", LOCAL, "GET", ann, 200, ""},
        {"Satisfy All: both",
         {{"d/.htaccess", login + "Require valid-user\nOrder deny,allow\nDeny from all\nAllow from 10.0.0.0/8\n"}},
         "/d/x", OFFICE, "GET", {}, 401, ""},
        {"<Limit> limits the rules inside it to its methods",
         {{"d/.htaccess", "<Limit POST PUT>\nRequire all denied\n</Limit>\n"}}, "/d/x", LOCAL,
         "POST", {}, 403, ""},
        {"<Limit> leaves other methods alone",
         {{"d/.htaccess", "<Limit POST PUT>\nRequire all denied\n</Limit>\n"}}, "/d/x", LOCAL,
         "GET", {}, 200, ""},
        {"<LimitExcept GET> covers HEAD as GET",
         {{"d/.htaccess", "<LimitExcept GET>\nRequire all denied\n</LimitExcept>\n"}}, "/d/x",
         LOCAL, "HEAD", {}, 200, ""},
        {"<LimitExcept GET> refuses the rest",
         {{"d/.htaccess", "<LimitExcept GET>\nRequire all denied\n</LimitExcept>\n"}}, "/d/x",
         LOCAL, "DELETE", {}, 403, ""},
        {"<IfVersion> is decided against 2.4 (Magento 2's blocks)",
         {{"d/.htaccess", "<Files composer.json>\n<IfVersion < 2.4>\norder allow,deny\ndeny from all\n</IfVersion>\n<IfVersion >= 2.4>\nRequire all denied\n</IfVersion>\n</Files>\n"}},
         "/d/composer.json", LOCAL, "GET", {}, 403, ""},
        {"<IfVersion> of another version is skipped",
         {{"d/.htaccess", "<IfVersion < 2.4>\nRequire all denied\n</IfVersion>\n<IfVersion ~ ^2\\.2>\nRequire all denied\n</IfVersion>\n"}},
         "/d/x", LOCAL, "GET", {}, 200, ""},
        {"<If> on the query",
         {{"d/.htaccess", "<If \"%{QUERY_STRING} =~ /debug/\">\nRequire all denied\n</If>\n"}},
         "/d/x?debug=1", LOCAL, "GET", {}, 403, ""},
        {"ErrorDocument of a parent answers a deeper refusal",
         {{".htaccess", "ErrorDocument 403 \"Not for you\"\n"},
          {"d/.htaccess", "Require all denied\n"}},
         "/d/x", LOCAL, "GET", {}, 403, "Not for you"},
        {"the deepest ErrorDocument of a code still wins",
         {{".htaccess", "ErrorDocument 403 \"Parent page\"\n"},
          {"d/.htaccess", "ErrorDocument 403 \"Own page\"\nRequire all denied\n"}},
         "/d/x", LOCAL, "GET", {}, 403, "Own page"},
        // What cannot be evaluated still refuses the folder.
        {"Require host", {{"d/.htaccess", "Require host example.com\n"}}, "/d/x", LOCAL, "GET",
         {}, 500, "Require host example.com is not supported"},
        {"a host name in Allow", {{"d/.htaccess", "Allow from .example.com\n"}}, "/d/x", LOCAL,
         "GET", {}, 500, "host names are not supported"},
        {"an access rule inside a block the engine cannot evaluate",
         {{"d/.htaccess", "<If \"file('/etc/passwd') =~ /root/\">\nRequire all denied\n</If>\n"}},
         "/d/x", LOCAL, "GET", {}, 500, "Require inside &lt;If&gt; is not supported"},
    };
}

// Rows for lines that switch scripts off. The 403 comes from the end of Site::serve, which asks
// engine.stopsScripts after the access and rewrite rules have let the request pass, and only for a
// request with a script extension; the fixture registers a handler for ".php".
std::vector<Case> scriptCases()
{
    // In "/up/x.php/more" the <FilesMatch> has to be tested against the script's name x.php, since
    // "more" does not end in .php or .phtml. The <IfModule> and <IfFile> rows expect the stop to
    // hold even though the block around it is not applied.
    return {
        {"RemoveHandler of the script's extension",
         {{"up/.htaccess", "RemoveHandler .php .phtml\n"}}, "/up/shell.php", LOCAL, "GET", {}, 403,
         ""},
        {"RemoveHandler of other extensions stops nothing",
         {{"up/.htaccess", "RemoveHandler .html\n"}}, "/up/page.php", LOCAL, "GET", {}, 200, ""},
        {"RemoveType of a script type", {{"up/.htaccess", "RemoveType php\n"}}, "/up/x.php", LOCAL,
         "GET", {}, 403, ""},
        {"SetHandler none, and the folders below",
         {{"up/.htaccess", "SetHandler none\n"}}, "/up/a/b/x.php", LOCAL, "GET", {}, 403, ""},
        {"SetHandler default-handler in <FilesMatch>",
         {{"up/.htaccess", "<FilesMatch \"\\.ph(p|tml)$\">\nSetHandler default-handler\n</FilesMatch>\n"}},
         "/up/x.php/more", LOCAL, "GET", {}, 403, ""},
        {"php_flag engine off inside <IfModule> of an absent module",
         {{"up/.htaccess", "<IfModule mod_php5.c>\nphp_flag engine off\n</IfModule>\n"}},
         "/up/x.php", LOCAL, "GET", {}, 403, ""},
        {"php_admin_value engine 0", {{"up/.htaccess", "php_admin_value engine 0\n"}},
         "/up/x.php", LOCAL, "GET", {}, 403, ""},
        {"Options -ExecCGI inside a block the engine cannot evaluate",
         {{"up/.htaccess", "<IfFile /etc>\nOptions -ExecCGI\n</IfFile>\n"}}, "/up/x.php", LOCAL,
         "GET", {}, 403, ""},
        {"a stop leaves other files alone", {{"up/.htaccess", "SetHandler none\n"}},
         "/up/photo.jpg", LOCAL, "GET", {}, 200, ""},
        {"other php settings stop nothing",
         {{"up/.htaccess", "php_value upload_max_filesize 10M\nphp_flag engine on\n"}},
         "/up/x.php", LOCAL, "GET", {}, 200, ""},
    };
}

// Runs the rows one after another. The checks are EXPECTs, so a failing row is reported under its
// name and the rows after it still run.
void runCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each row gives it an empty document root and a fresh engine, so no rule
        // file or login of an earlier row can affect it.
        Site site;
        // Has to be set before get, which copies it into the request it builds.
        site.remoteAddr = c.remote;
        for (const File& file : c.files)
            site.write(file.path, file.content);
        Answer answer = site.get(c.target, c.headers, c.method);
        EXPECT_EQ(answer.status, c.status) << answer.error << answer.body.substr(0, 300);
        if (!c.text.empty()) {
            // The text may stand in the page or in the failure's message, so both are searched as
            // one string; the 500 rows can match either.
            EXPECT_NE((answer.body + answer.error).find(c.text), std::string::npos)
                << answer.body.substr(0, 300) << answer.error;
        }
    }
}

}  // namespace

// None of these rows logs in, so this test needs no password hash and also runs where the next one
// is skipped.
TEST(ModRewriteAccess, HostRulesOfOlderFiles)
{
    runCases(hostCases());
}

TEST(ModRewriteAccess, RequireFormsBlocksAndConditions)
{
    std::optional<std::string> hash = accesstest::sha512Hash("ann pw", "annsalt1");
    // The hash comes from an outside tool. Without one the whole test is skipped, including the
    // rows that use no login, because they share one table.
    if (!hash)
        GTEST_SKIP() << "no tool can make a SHA-512 hash";
    // A folder of its own keeps the password file outside the document root of the sites. It is
    // declared before runCases is called so that it outlives every request that reads the file.
    httptest::TempDir users;
    runCases(requireCases(users.write("users.txt", "ann:" + *hash + "\n")));
}

TEST(ModRewriteAccess, LinesThatStopScriptsAreNeverSkipped)
{
    runCases(scriptCases());
}

// Two requests to one site show what a match sets and that nothing carries over: Site::get calls
// engine.startRequest first, so the second answer holds only its own variables.
TEST(ModRewriteAccess, SetEnvIfReadsHeadersAttributesAndNamePatterns)
{
    Site site;
    // The lines work from top to bottom: "second" is set to 1 by the URI and removed again by
    // "!second" for a GET, which leaves its place empty. A missing header counts as an empty
    // value, so ^$ matches X-Missing and sets "absent".
    site.write(".htaccess",
               "SetEnvIfNoCase ^X-Mangled-.*$ ^(gzip)$ via_pattern=$1\n"
               "SetEnvIf Request_URI ^/(a)/ first=$1 second\n"
               "SetEnvIf Remote_Addr ^127\\. local\n"
               "SetEnvIf X-Missing ^$ absent\n"
               "SetEnvIf Request_Method GET !second\n"
               "SetEnvIfExpr \"%{HTTP_HOST} == 'h.test'\" by_expr\n"
               "Header set X-Env \"%{via_pattern}e|%{first}e|%{second}e|%{local}e|%{absent}e|"
               "%{by_expr}e\"\n");
    Answer answer = site.get("/a/x", {{"X-Mangled-Encoding", "GZIP"}, {"Host", "h.test"}});
    // $1 keeps the case in which the client sent the value, though the pattern is in lower case:
    // GZIP. A variable named without a value is 1.
    EXPECT_EQ(answer.header("X-Env"), "GZIP|a||1|1|1");
    answer = site.get("/b/x", {{"Host", "other"}});
    // /b/x matches no ^/(a)/, and there is no X-Mangled header and another Host, so just "local"
    // and "absent" remain.
    EXPECT_EQ(answer.header("X-Env"), "|||1|1|");
}

TEST(ModRewriteAccess, SetEnvAndRequestHeaderComeAfterTheRules)
{
    Site site;
    // The order in the file is not the order of the effects: the rewrite rules run first, then
    // SetEnv and UnsetEnv, then the header lines. "Header echo" copies the request's headers into
    // the answer after RequestHeader has changed them, which makes those changes visible to the
    // test.
    site.write(".htaccess", "SetEnv STAGE late\nUnsetEnv GONE\n"
                            "RewriteEngine On\nRewriteRule ^ - [E=GONE:1]\n"
                            "RewriteCond %{ENV:STAGE} =late\nRewriteRule ^x$ y\n"
                            "RequestHeader set X-Added \"from %{STAGE}e\"\n"
                            "RequestHeader unset Proxy\n"
                            "RequestHeader append X-List b\n"
                            "Header set X-Seen \"%{STAGE}e|%{GONE}e\"\n"
                            "Header echo ^(X-Added|X-List|Proxy)$\n");
    // Proxy is sent so that its absence below proves the unset, and X-List so that append has a
    // value to extend.
    Answer answer = site.get("/x", {{"Proxy", "http://evil.example"}, {"X-List", "a"}});
    // SetEnv is not there yet for the rules (as in Apache), but for the response.
    EXPECT_EQ(answer.body, "path=/x query=");
    // GONE was set to 1 by the first rule, and UnsetEnv took it away afterwards; had it run before
    // the rules, this would read "late|1".
    EXPECT_EQ(answer.header("X-Seen"), "late|");
    // The request's headers as the script gets them (echoed back here).
    EXPECT_EQ(answer.header("X-Added"), "from late");
    // Append joins the new value to the client's with a comma and a space; set would have left "b"
    // alone.
    EXPECT_EQ(answer.header("X-List"), "a, b");
    EXPECT_FALSE(answer.has("Proxy"));
}
