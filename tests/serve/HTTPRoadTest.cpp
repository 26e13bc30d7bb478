// The steps a worker runs for a parsed request: the virtual host chosen by Host, the login of
// protected user folders, virtual directories, folders (redirect, index file, "forbidden"
// markers, ".ht" names), scripts never sent as files, and the answers by method.

#include "ServingTestSupport.h"

#include "access/ModRewrite.h"
#include "access/PasswordCheck.h"
#include "http/OpenFileCache.h"
#include "serve/RequestPipeline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

using servingtest::Reply;
using servingtest::ServingTest;

namespace {

std::string base64(const std::string& text)
{
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            v |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            v |= static_cast<unsigned char>(text[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < text.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? ALPHABET[v & 63] : '=';
    }
    return out;
}

std::string hashOf(const char* password)
{
    ZuString hash;
    EXPECT_TRUE(cryptSHA512(password, "$6$roadtestsalt$", hash));
    return std::string(static_cast<const char*>(hash));
}

std::string basic(const std::string& user, const std::string& password)
{
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

}  // namespace

TEST_F(ServingTest, TheVirtualHostIsChosenByTheHostHeader)
{
    write("cfg/vhost.txt",
          "a.test;" + root("a") + "\n"
          "b.test:8080;" + root("b") + "\n"
          ".shop.test;" + root("shop") + "\n"
          "Upper.test;" + root("upper") + "\n");
    for (const char* site : {"a", "b", "shop", "upper"})
        write(std::string(site) + "/index.html", site);
    start();
    struct Case {
        const char* request;
        const char* body;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "a"},
        {"GET / HTTP/1.1\r\nHost: A.Test\r\n\r\n", "a"},
        {"GET / HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", "<p>home</p>"},
        {"GET / HTTP/1.1\r\nHost: b.test:8080\r\n\r\n", "b"},
        {"GET / HTTP/1.1\r\nHost: b.test\r\n\r\n", "<p>home</p>"},
        {"GET / HTTP/1.1\r\nHost: x.shop.test\r\n\r\n", "shop"},
        {"GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n", "<p>home</p>"},
        {"GET / HTTP/1.1\r\nHost: upper.test\r\n\r\n", "<p>home</p>"},
        {"GET / HTTP/1.0\r\n\r\n", "<p>home</p>"},
    };
    for (const Case& c : cases) {
        Reply reply = ask(c.request);
        EXPECT_EQ(reply.status, 200) << c.request;
        EXPECT_EQ(reply.body, c.body) << c.request;
    }
}

TEST_F(ServingTest, UserFoldersNeedTheOwnersOrTheAdministratorsLogin)
{
    write("cfg/ftpuser.txt", "Bob;" + hashOf("bob-pw") + ";" + root("users/bob") + "\n" +
                                 "alice;" + hashOf("alice-pw") + ";" + root("users/alice") + "\n");
    write("cvadmin/cfg/login.txt", "# admin\n" + hashOf("admin-pw") + "\n");
    write("users/bob/note.txt", "bob's note");
    start();
    const std::string path = "/webdav-users/bob/note.txt";
    struct Case {
        std::string authorization;
        int status;
    } cases[] = {
        {"", 401},
        {basic("Bob", "bob-pw"), 200},
        {basic("Bob", "wrong"), 401},
        {basic("bob", "bob-pw"), 401},  // names are case-sensitive
        {basic("alice", "alice-pw"), 401},
        {basic("cvadmin", "admin-pw"), 200},
        {basic("cvadmin", "bob-pw"), 401},
    };
    for (const Case& c : cases) {
        Reply reply = get(path, "localhost", c.authorization);
        EXPECT_EQ(reply.status, c.status) << c.authorization;
        if (c.status == 401)
            EXPECT_EQ(reply.header("WWW-Authenticate"),
                      "Basic realm=\"Login for directory required\"")
                << c.authorization;
        else
            EXPECT_EQ(reply.body, "bob's note") << c.authorization;
    }
    // The path is matched without regard to case; the collection has no folder to serve.
    EXPECT_EQ(get("/WebDAV-Users/BOB/note.txt", "localhost", basic("Bob", "bob-pw")).status, 200);
    Reply collection = get("/webdav-users/", "localhost", basic("Bob", "bob-pw"));
    EXPECT_EQ(collection.status, 403);
    EXPECT_NE(collection.body.find("Take format /webdav-users/"), std::string::npos);
    EXPECT_EQ(get("/webdav-users/etc/passwd", "localhost", basic("Bob", "bob-pw")).status, 403);
}

TEST_F(ServingTest, FoldersRedirectServeIndexFilesAndHonourForbiddenMarkers)
{
    write("htdocs/sub/index.html", "sub index");
    write("htdocs/secret/forbidden", "");
    write("htdocs/secret/deeper/b.txt", "b");
    write("htdocs/open/forbidden/x.txt", "x");  // a folder named forbidden is no marker
    write("htdocs/open/a.txt", "a");
    write("htdocs/x/.HTPASSWD", "bob:hash");
    write("htdocs/.htaccess", "Deny from all");
    write("cvadmin/cfg/forbidden", "");
    write("cvadmin/cfg/login.txt", "$6$secret");
    write("cvadmin/index.html", "panel");
    start();

    Reply redirect = get("/sub?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/sub/");
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/sub/", 200, "sub index"},
        {"/sub/?x=1", 200, "sub index"},
        {"/open/a.txt", 200, "a"},
        {"/open/forbidden/x.txt", 200, "x"},
        {"/secret/deeper/b.txt", 403, nullptr},
        {"/secret/", 403, nullptr},
        {"/.htaccess", 403, nullptr},
        {"/x/.HTPASSWD", 403, nullptr},
        {"/cvadmin/", 200, "panel"},
        {"/CVADMIN/index.html", 200, "panel"},
        {"/cvadmin/cfg/login.txt", 403, nullptr},
        {"/missing.txt", 404, nullptr},
        {"/%2e%2e/cfg/init.txt", 400, nullptr},
    };
    for (const Case& c : cases) {
        Reply reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        if (c.body != nullptr)
            EXPECT_EQ(reply.body, c.body) << c.path;
        else
            EXPECT_EQ(reply.body.find("$6$secret"), std::string::npos) << c.path;
    }
}

TEST_F(ServingTest, VirtualDirectoriesServeTheirFolders)
{
    write("cfg/vdir.txt", "Docs;" + root("manual") + "\n");
    write("manual/a.txt", "manual a");
    write("htdocs/docsx/a.txt", "not the manual");
    start();
    EXPECT_EQ(get("/docs/a.txt").body, "manual a");
    EXPECT_EQ(get("/DOCS/a.txt").body, "manual a");
    EXPECT_EQ(get("/docsx/a.txt").body, "not the manual");
}

TEST_F(ServingTest, ScriptsAreNeverSentAsFiles)
{
    write("cfg/cgi.txt", ".php;PHPBuildIn\n");
    write("htdocs/page.php", "<?php $password = 'secret'; ?>");
    write("htdocs/app/index.php", "<?php $password = 'secret'; ?>");
    start();
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/page.php", 501},
        {"/PAGE.PHP", 404},  // names are case-sensitive on disk: no such script
        {"/page.php/extra", 501},
        {"/app/", 501},
    };
    for (const Case& c : cases) {
        Reply reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.path;
    }
}

TEST_F(ServingTest, StaticFilesAnswerHeadRangesAndMethodsTheyServe)
{
    write("htdocs/data.txt", "0123456789");
    start();
    Reply head = ask("HEAD /data.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.header("Content-Type"), "text/plain");
    Reply range = get("/data.txt", "localhost", "Range: bytes=2-4\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "234");
    Reply post = ask("POST /data.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "0123456789");
    Reply trace = ask("TRACE / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(trace.status, 501);
    EXPECT_NE(trace.body.find("HTTP-Method TRACE is not implemented."), std::string::npos);
}

namespace {

// Sets a check interval for one test and puts the default back.
class ScopedInterval {
public:
    using Setter = void (*)(std::chrono::milliseconds);
    ScopedInterval(Setter set, std::chrono::milliseconds interval, std::chrono::milliseconds normal)
        : set(set), normal(normal)
    {
        set(interval);
    }
    ~ScopedInterval() { set(normal); }
    ScopedInterval(const ScopedInterval&) = delete;
    ScopedInterval& operator=(const ScopedInterval&) = delete;

private:
    Setter set;
    std::chrono::milliseconds normal;
};

// The walk's check interval.
class CheckInterval : public ScopedInterval {
public:
    explicit CheckInterval(std::chrono::milliseconds interval)
        : ScopedInterval(&RequestPipeline::setCheckInterval, interval,
                         RequestPipeline::CHECK_INTERVAL)
    {
    }
};

// The open-file cache's check interval.
class FileCacheInterval : public ScopedInterval {
public:
    explicit FileCacheInterval(std::chrono::milliseconds interval)
        : ScopedInterval(&OpenFileCache::setCheckInterval, interval,
                         OpenFileCache::DEFAULT_CHECK_INTERVAL)
    {
    }
};

}  // namespace

// A front controller: the rewritten target lies in the folders the walk has just seen, so their
// .htaccess files are not opened again; within the check interval not even the first time.
TEST_F(ServingTest, HtaccessFilesAreCheckedOncePerIntervalAndNotWalkedAgainAfterARewrite)
{
    control.config.htaccess_support = true;
    write("htdocs/.htaccess", "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\n"
                              "RewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule ^ index.html [L]\n");
    write("htdocs/a/b/page.txt", "page");
    CheckInterval everyUse(std::chrono::milliseconds(0));
    start();
    EXPECT_EQ(get("/a/b/c/route").body, "<p>home</p>");
    std::uint64_t files = ModRewrite::fileChecks();
    std::uint64_t folders = RequestPipeline::folderChecks();
    EXPECT_EQ(get("/a/b/c/route").body, "<p>home</p>");
    EXPECT_EQ(ModRewrite::fileChecks() - files, 1u);
    // The levels a/b/c (missing), a/b, a and the root, and the rewritten target's folder.
    EXPECT_EQ(RequestPipeline::folderChecks() - folders, 5u);

    CheckInterval long_(std::chrono::hours(1));
    EXPECT_EQ(get("/a/b/c/route").body, "<p>home</p>");
    files = ModRewrite::fileChecks();
    folders = RequestPipeline::folderChecks();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get("/a/b/c/route").body, "<p>home</p>");
        EXPECT_EQ(get("/a/b/page.txt").body, "page");
    }
    EXPECT_EQ(ModRewrite::fileChecks() - files, 0u);
    EXPECT_EQ(RequestPipeline::folderChecks() - folders, 0u);
    // An edit is seen once the interval has passed (here: at once).
    write("htdocs/.htaccess", "RewriteEngine On\nRewriteRule ^a/b/c/route$ a/b/page.txt [L]\n");
    EXPECT_EQ(get("/a/b/c/route").body, "<p>home</p>");
    CheckInterval again(std::chrono::milliseconds(0));
    EXPECT_EQ(get("/a/b/c/route").body, "page");
}

// The conditions -f, -d and -s ask the open-file cache, as the walk does: within its check
// interval a file that appeared is not seen yet; the next check, or a change the server made
// itself, shows it.
TEST_F(ServingTest, RewriteConditionsOnFilesAskTheOpenFileCache)
{
    control.config.htaccess_support = true;
    write("htdocs/.htaccess", "RewriteEngine On\n"
                              "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^ full.txt [L]\n"
                              "RewriteCond %{REQUEST_FILENAME} !-f\n"
                              "RewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule ^ index.html [L]\n");
    write("htdocs/full.txt", "full");
    write("htdocs/empty.txt", "");
    write("htdocs/folder/inside.txt", "inside");
    FileCacheInterval long_(std::chrono::hours(1));
    start();
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {
        {"/route", "<p>home</p>"},     // neither file nor folder: the front controller
        {"/empty.txt", ""},            // a file, but empty: not -s, and -f holds
        {"/folder/inside.txt", "full"},  // -s
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(c.path).body, c.body) << c.path;
    // Not -s; -d holds, so no rewrite: the folder's listing.
    EXPECT_NE(get("/folder/").body.find("<title>Index of /folder/</title>"), std::string::npos);
    write("htdocs/route", "now a file");
    EXPECT_EQ(get("/route").body, "<p>home</p>") << "within the interval the path is missing";
    OpenFileCache::noteChange();
    EXPECT_EQ(get("/route").body, "full") << "a file that is not empty: -s";
    write("htdocs/gone", "g");
    FileCacheInterval everyUse(std::chrono::milliseconds(0));
    EXPECT_EQ(get("/gone").body, "full") << "without an interval every look-up asks the disk";
}

// A target replaced by a symbolic link into the server's own folders is refused once the walk's
// statuses are checked again: at once without an interval, and after a change the server made.
TEST_F(ServingTest, ATargetTurnedIntoALinkToTheServersFoldersIsRefused)
{
    write("cfg/secret.txt", "secret");
    write("htdocs/doc.txt", "doc");
    FileCacheInterval long_(std::chrono::hours(1));
    CheckInterval walk(std::chrono::hours(1));
    start();
    EXPECT_EQ(get("/doc.txt").body, "doc");
    ASSERT_EQ(::unlink(root("htdocs/doc.txt").c_str()), 0);
    ASSERT_EQ(::symlink(root("cfg/secret.txt").c_str(), root("htdocs/doc.txt").c_str()), 0);
    OpenFileCache::noteChange();
    Reply refused = get("/doc.txt");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("secret"), std::string::npos);
    write("htdocs/other.txt", "other");
    ASSERT_EQ(::symlink(root("cfg").c_str(), root("htdocs/settings").c_str()), 0);
    FileCacheInterval everyUse(std::chrono::milliseconds(0));
    CheckInterval walkEveryUse(std::chrono::milliseconds(0));
    EXPECT_EQ(get("/settings/secret.txt").status, 403);
    EXPECT_EQ(get("/other.txt").body, "other");
}
