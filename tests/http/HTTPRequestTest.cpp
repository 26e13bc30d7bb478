/*
 * Checks how a request turns a raw target into a script path, path info, query and file on disk,
 * and how it is emptied for reuse. The fixture wires one request to a host with CGI extensions and
 * virtual directories, and resolve() turns a refusal into a status and message. Successive calls
 * work on the same request, so results such as the mapped directory, the current URI and the
 * rewrite mark carry from one call to the next. Some tests depend on that order, while others set
 * fields directly to reach a single step.
 */
#include "http/HTTPHeaderException.h"
#include "http/HTTPRequest.h"
#include "http/VHostCFG.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

class HTTPRequestTest : public ::testing::Test {
protected:
    // Directory keys come with and without a final slash because the two join differently to the
    // folder. ".php" and ".php5" are both registered so that a short extension which begins a
    // longer one is covered.
    HTTPRequestTest() : request(nullptr, nullptr)
    {
        host.documentRoot = "/srv/www";
        host.cgi.put(".php", "PHPBuildIn");
        host.cgi.put(".php5", "PHPBuildIn");
        host.vDirs.put("/cvadmin/", VDir("/opt/corvane/cvadmin/"));
        host.vDirs.put("/docs", VDir("/srv/Manual"));
        VDir userDir("/home/Bob/dav");
        userDir.webDAV = true;
        userDir.loginRequired = true;
        host.vDirs.put("/webdav-users/Bob/", userDir);
        // The request only points at the host, which is declared before it and therefore outlives
        // it. The document root is set by hand as well, since resolving builds file paths from it.
        request.vHost = &host;
        request.documentRoot = host.documentRoot;
    }

    // Resolves with every flag; returns the status of a refusal (0 when none) and its message.
    int resolve(const char* target, int flags = HTTPRequest::RESOLVE_ALL)
    {
        message.clear();
        try {
            request.resolveURI(target, flags);
        } catch (HTTPHeaderException& e) {
            message = e.getMessage();
            return e.getStatus().code;
        }
        return 0;
    }

    VHostCFG host;
    HTTPRequest request;
    std::string message;
};

}  // namespace

TEST_F(HTTPRequestTest, SplitsPathQueryAndPathInfo)
{
    // A script ends where a registered extension is followed by "/" or the end of the path. In
    // "/a.phpx/b.php/c" the ".php" inside "a.phpx" fails that, so the search goes on to "b.php"
    // and leaves "/c" as path info. The extension is reported as registered, ".php" even for
    // "/x.PHP", and is empty for files such as ".html" that have no CGI entry.
    struct Case {
        const char* target;
        const char* scriptURI;
        const char* pathInfo;
        const char* query;
        const char* extension;
        const char* fileName;
    } cases[] = {
        {"/a/b.php/x/y?q=1", "/a/b.php", "/x/y", "q=1", ".php", "b.php"},
        {"/a/b.phpx", "/a/b.phpx", "", "", "", "b.phpx"},
        {"/a.phpx/b.php/c", "/a.phpx/b.php", "/c", "", ".php", "b.php"},
        {"/x.php5", "/x.php5", "", "", ".php5", "x.php5"},
        {"/index.ph%70", "/index.php", "", "", ".php", "index.php"},
        {"/x.PHP", "/x.PHP", "", "", ".php", "x.PHP"},
        {"/dir.php/", "/dir.php", "/", "", ".php", "dir.php"},
        {"\\a\\\\b//c.html", "/a/b/c.html", "", "", "", "c.html"},
        {"a/b.html", "/a/b.html", "", "", "", "b.html"},
        {"/a%20b/c%C3%A4.txt?x=%41+1", "/a b/c\xC3\xA4.txt", "", "x=%41+1", "", "c\xC3\xA4.txt"},
        {"/a//b?x=a//b\\c", "/a/b", "", "x=a//b\\c", "", "b"},
        {"/x?y?z", "/x", "", "y?z", "", "x"},
        {"/", "/", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // With just these two flags the query starts at the first "?", so "/x?y?z" gives "y?z".
        // The full set, used after the loop, splits the same target at the last one and gives "z".
        ASSERT_EQ(resolve(c.target, HTTPRequest::RESOLVE_VDIRS | HTTPRequest::RESOLVE_CHECK_PATH),
                  0)
            << c.target << ": " << message;
        EXPECT_EQ(str(request.scriptURI), c.scriptURI) << c.target;
        EXPECT_EQ(str(request.pathInfo), c.pathInfo) << c.target;
        EXPECT_EQ(str(request.query), c.query) << c.target;
        EXPECT_EQ(str(request.scriptExtension), c.extension) << c.target;
        EXPECT_EQ(str(request.fileName), c.fileName) << c.target;
        // No target in the table falls under a virtual directory, so the file is the host's root
        // followed by the script URI, without the path info.
        EXPECT_EQ(str(request.scriptFile), "/srv/www" + str(request.scriptURI)) << c.target;
    }
    // The query is kept as sent, also with doubled slashes and backslashes.
    resolve("/a//b?x=a//b\\c");
    EXPECT_EQ(str(request.uri), "/a/b?x=a//b\\c");
    // The query may start after the last "?".
    resolve("/x?y?z", HTTPRequest::RESOLVE_ALL);
    EXPECT_EQ(str(request.query), "z");
    EXPECT_EQ(str(request.scriptURI), "/x");
}

TEST_F(HTTPRequestTest, RefusesHostileAndMalformedPaths)
{
    // The first group fails while decoding: bad hex digits, control characters such as %00, %0d or
    // %7f, and bytes that aren't valid UTF-8, where %c0%ae is an overlong form of a dot. The
    // second group decodes cleanly but climbs too far: "/a/%2e%2e%2f%2e%2e%2fetc/passwd" becomes
    // "/a/../../etc/passwd", whose depth runs 1, 0, -1.
    struct Case {
        const char* target;
        const char* message;
    } cases[] = {
        {"/%zz", "Wrong URI encoding"},
        {"/a%g1?x", "Wrong URI encoding"},
        {"/a.php%00.txt", "Wrong URI encoding"},
        {"/a%0d%0aSet-Cookie:%20x=1", "Wrong URI encoding"},
        {"/a%7f", "Wrong URI encoding"},
        {"/a%09b", "Wrong URI encoding"},
        {"/%c0%ae%c0%ae/etc/passwd", "Wrong URI encoding"},
        {"/%ff", "Wrong URI encoding"},
        {"/..", "Path points outside home directory."},
        {"/a/../..", "Path points outside home directory."},
        {"/../x", "Path points outside home directory."},
        {"/..%5c..%5cx", "Path points outside home directory."},
        {"/%2e%2e/x", "Path points outside home directory."},
        {"/a/%2e%2e%2f%2e%2e%2fetc/passwd", "Path points outside home directory."},
        {"\\..\\x", "Path points outside home directory."},
        {"/cvadmin/../../x", "Path points outside home directory."},
    };
    for (const Case& c : cases) {
        // Both kinds share status 400, so the message is what tells which check refused the
        // target.
        EXPECT_EQ(resolve(c.target), 400) << c.target;
        EXPECT_EQ(message, c.message) << c.target;
    }
}

TEST_F(HTTPRequestTest, CleansDotSegmentsAndSlashRunsAfterDecoding)
{
    // Cleaning has to follow decoding: "/%2fevil.com" only becomes "//evil.com" once decoded, and
    // the run of slashes then shrinks to one. Left in place, a leading "//" would be read as a
    // host name if the path were used as a link. A final ".." keeps the slash, so "/a/b/.." gives
    // "/a/".
    struct Case {
        const char* target;
        const char* scriptURI;
    } cases[] = {
        {"/a/../b", "/b"},
        {"/a/./b", "/a/b"},
        {"/%2fevil.com", "/evil.com"},
        {"/%5c%5cevil.com/", "/evil.com/"},
        {"/a/%2e/b/%2E%2E/c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/a./../x", "/x"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(resolve(c.target), 0) << c.target << ": " << message;
        EXPECT_EQ(str(request.scriptURI), c.scriptURI) << c.target;
    }
}

TEST_F(HTTPRequestTest, VirtualDirectories)
{
    // The key "/cvadmin/" matches in any case, and the part after it, "/Index.php", keeps its
    // slash. Joined to a folder that also ends in one, this gives the double slash in scriptFile.
    // The script URI still holds the prefix as the client wrote it.
    ASSERT_EQ(resolve("/CVADMIN/Index.php?x=1"), 0) << message;
    ASSERT_NE(request.vDir, nullptr);
    EXPECT_EQ(str(request.vDir->directory), "/opt/corvane/cvadmin/");
    EXPECT_EQ(str(request.documentRoot), "/opt/corvane/cvadmin/");
    EXPECT_EQ(str(request.scriptPath), "/Index.php");
    EXPECT_EQ(str(request.scriptURI), "/CVADMIN/Index.php");
    EXPECT_EQ(str(request.scriptFile), "/opt/corvane/cvadmin//Index.php");
    EXPECT_EQ(str(request.scriptExtension), ".php");
    EXPECT_FALSE(request.webDAV);

    // A key without a final "/" maps the rest of the path below the folder.
    ASSERT_EQ(resolve("/Docs/Guide.html"), 0) << message;
    EXPECT_EQ(str(request.scriptFile), "/srv/Manual/Guide.html");
    // "/docs" is a textual prefix of "/docsx", but the next character isn't "/", so nothing is
    // mapped.
    ASSERT_EQ(resolve("/docsx/a"), 0) << message;
    EXPECT_EQ(request.vDir, nullptr);

    // A prefix that is not a whole segment does not match; the host's root comes back.
    ASSERT_EQ(resolve("/cvadminx"), 0) << message;
    EXPECT_EQ(request.vDir, nullptr);
    EXPECT_EQ(str(request.scriptFile), "/srv/www/cvadminx");

    // Keys are matched without regard to case; the directory's WebDAV flag is taken.
    ASSERT_EQ(resolve("/webdav-users/bob/a.txt"), 0) << message;
    ASSERT_NE(request.vDir, nullptr);
    EXPECT_TRUE(request.webDAV);
    // The folder comes from the directory entry, so its "Bob" is kept although the target said
    // "bob".
    EXPECT_EQ(str(request.scriptFile), "/home/Bob/dav/a.txt");

    // A WebDAV method on a directory without WebDAV leaves the URI unmapped.
    request.methodIndex = 6;
    ASSERT_EQ(resolve("/cvadmin/x"), 0) << message;
    EXPECT_EQ(request.vDir, nullptr);
    EXPECT_TRUE(request.webDAV);
    EXPECT_EQ(str(request.scriptFile), "/srv/www/cvadmin/x");

    // Without the flag no directory is mapped.
    request.methodIndex = 0;
    ASSERT_EQ(resolve("/cvadmin/x", HTTPRequest::RESOLVE_CHECK_PATH), 0) << message;
    EXPECT_EQ(str(request.scriptFile), "/srv/www/cvadmin/x");

    // A key that ends in several "/" still maps the path below the folder, never beside it.
    host.vDirs.put("/data//", VDir("/srv/data"));
    // After cleaning, the target is "/data/-private/secret". The rest must keep its leading slash:
    // "/srv/data" joined to "-private/secret" would name the sibling folder "/srv/data-private".
    ASSERT_EQ(resolve("/data/x/../-private/secret"), 0) << message;
    ASSERT_NE(request.vDir, nullptr);
    EXPECT_EQ(str(request.scriptPath), "/-private/secret");
    EXPECT_EQ(str(request.scriptFile), "/srv/data/-private/secret");
    // The bare name matches too, although the key ends in slashes; nothing is left to append, so
    // the file is the folder itself.
    ASSERT_EQ(resolve("/data"), 0) << message;
    EXPECT_EQ(str(request.scriptFile), "/srv/data");
}

TEST_F(HTTPRequestTest, ReResolutionKeepsTheFirstURI)
{
    // A first resolution isn't a rewrite, so originalURI stays empty and rewritten stays 0.
    ASSERT_EQ(resolve("/first.php?a=1"), 0);
    EXPECT_EQ(str(request.originalURI), "");
    EXPECT_EQ(request.rewritten, 0);
    EXPECT_EQ(str(request.uri), "/first.php?a=1");

    // Filled by hand to stand for a query that was decoded earlier. The next resolution must drop
    // it, or the old parameters would be served with the new URI.
    request.decodedQuery = "a=1";
    ASSERT_EQ(resolve("/second.php"), 0);
    EXPECT_EQ(str(request.originalURI), "/first.php?a=1");
    EXPECT_EQ(request.rewritten, 10);
    EXPECT_EQ(str(request.uri), "/second.php");
    EXPECT_EQ(str(request.scriptURI), "/second.php");
    EXPECT_EQ(str(request.query), "");
    EXPECT_EQ(str(request.decodedQuery), "");

    // originalURI keeps the URI of the first call, not the one just before: a third target leaves
    // "/first.php?a=1" in place.
    ASSERT_EQ(resolve("/third/"), 0);
    EXPECT_EQ(str(request.originalURI), "/first.php?a=1");
    EXPECT_EQ(request.rewritten, 10);

    // An empty text maps the current URI again.
    ASSERT_EQ(resolve(""), 0);
    EXPECT_EQ(str(request.uri), "/third/");
    EXPECT_EQ(str(request.scriptURI), "/third/");
}

TEST_F(HTTPRequestTest, CheckPathCountsDepth)
{
    // Depth rises with a named segment, falls with ".." and may not go below zero; empty segments
    // and "." don't count, and "..." is an ordinary name. "/a/b/../../c" runs 1, 2, 1, 0, 1 and
    // passes. "/a./../x" is refused when checked as it stands, whereas resolveURI() accepts the
    // same text and yields "/x".
    struct Case {
        const char* path;
        bool accepted;
    } cases[] = {
        {"/a/../b", true},       {"/a/./b", true},       {"/a/b/../../c", true},
        {"/..", false},          {"/a/../..", false},    {"/../x", false},
        {"/a./../x", false},     {"/a\\..\\..\\x", false}, {"/a//..//b", true},
        {"/...", true},          {"", true},
    };
    for (const Case& c : cases) {
        // checkPath() takes its input from scriptPath, so setting the field tests the check
        // without the decoding and cleaning of resolveURI().
        request.scriptPath = c.path;
        if (c.accepted) {
            EXPECT_NO_THROW(request.checkPath()) << c.path;
        } else {
            EXPECT_THROW(request.checkPath(), HTTPHeaderException) << c.path;
        }
    }
}

TEST_F(HTTPRequestTest, HeadersAndDefaults)
{
    HTTPRequest fresh(nullptr, nullptr);
    EXPECT_FLOAT_EQ(fresh.version, 1.1f);
    EXPECT_EQ(fresh.vHost, nullptr);
    EXPECT_EQ(fresh.contentLength, 0);

    request.headers.put("USER-AGENT", "curl/8");
    EXPECT_STREQ(request.getHeader("USER-AGENT", "none"), "curl/8");
    // Lookup is by exact key, so callers must ask with the upper-case name under which headers are
    // stored; otherwise they get the default.
    EXPECT_STREQ(request.getHeader("user-agent", "none"), "none");

    // A request without a host still resolves its path.
    fresh.documentRoot = "/r";
    // Without a host there are no CGI extensions to look for, so "/a.php/b" isn't split and the
    // whole path counts as the script.
    fresh.resolveURI("/a.php/b", HTTPRequest::RESOLVE_ALL);
    EXPECT_EQ(str(fresh.scriptURI), "/a.php/b");
    EXPECT_EQ(str(fresh.scriptFile), "/r/a.php/b");
}

// Every field a request fills is empty again after recycle(), as in a new request object.
TEST_F(HTTPRequestTest, RecycleLeavesNothingOfTheRequestBefore)
{
    // This target passes through a virtual directory and has a script, path info and a query, so
    // one call fills the path fields, vDir and the query. The list below sets the text fields that
    // resolving doesn't fill.
    ASSERT_EQ(resolve("/docs/a.php/more?x=1"), 0);
    request.lines.add("GET / HTTP/1.1");
    request.headers.put("AUTHORIZATION", "Basic eDp5");
    request.environment.put("ROUTE", ZuString("north"));
    for (ZuString* text : {&request.protocol, &request.method, &request.originalURI,
                           &request.decodedQuery, &request.hostName, &request.hostHeader,
                           &request.userAgent, &request.remoteUser, &request.authType,
                           &request.contentTypeBase, &request.boundary, &request.contentType,
                           &request.mimeType, &request.serverAddr, &request.serverPort,
                           &request.serverName, &request.remoteAddr, &request.remotePort,
                           &request.remoteHost, &request.phpIni})
        *text = "set";
    // Each value differs from that of a new request, for example 1.0 against the default version
    // 1.1, so a field that recycle() skips can't pass by chance.
    request.version = 1.0f;
    request.https = true;
    request.webDAV = true;
    request.methodIndex = 3;
    request.rewritten = 4;
    request.hostPort = 8080;
    request.contentLength = 10;
    request.chunked = true;
    HTTPIO* response = request.httpIO;

    request.recycle();

    // Comparing with a new object rather than with fixed values keeps the test right when a
    // constructor default changes.
    HTTPRequest fresh(nullptr, nullptr);
    EXPECT_EQ(request.lines.size(), 0u);
    EXPECT_EQ(request.headers.size(), 0u);
    EXPECT_EQ(request.environment.size(), 0u);
    // Pointers to members let one list read the same field from both objects. A new text field has
    // to be added here, and given a value above unless resolving fills it, or the test won't cover
    // it.
    const ZuString HTTPRequest::*texts[] = {
        &HTTPRequest::protocol,    &HTTPRequest::method,          &HTTPRequest::uri,
        &HTTPRequest::originalURI, &HTTPRequest::query,           &HTTPRequest::decodedQuery,
        &HTTPRequest::hostName,    &HTTPRequest::hostHeader,      &HTTPRequest::userAgent,
        &HTTPRequest::remoteUser,  &HTTPRequest::authType,        &HTTPRequest::contentTypeBase,
        &HTTPRequest::boundary,    &HTTPRequest::contentType,     &HTTPRequest::scriptURI,
        &HTTPRequest::scriptPath,  &HTTPRequest::scriptFile,      &HTTPRequest::pathInfo,
        &HTTPRequest::fileName,    &HTTPRequest::scriptExtension, &HTTPRequest::mimeType,
        &HTTPRequest::serverAddr,  &HTTPRequest::serverPort,      &HTTPRequest::serverName,
        &HTTPRequest::remoteAddr,  &HTTPRequest::remotePort,      &HTTPRequest::remoteHost,
        &HTTPRequest::documentRoot, &HTTPRequest::phpIni};
    for (auto text : texts)
        EXPECT_EQ(str(request.*text), str(fresh.*text));
    EXPECT_EQ(request.version, fresh.version);
    EXPECT_EQ(request.https, fresh.https);
    EXPECT_EQ(request.webDAV, fresh.webDAV);
    EXPECT_EQ(request.methodIndex, fresh.methodIndex);
    EXPECT_EQ(request.rewritten, fresh.rewritten);
    EXPECT_EQ(request.hostPort, fresh.hostPort);
    EXPECT_EQ(request.contentLength, fresh.contentLength);
    EXPECT_EQ(request.chunked, fresh.chunked);
    EXPECT_EQ(request.vDir, nullptr);
    // The host is dropped along with the document root, so both have to be set again before the
    // recycled request resolves against a host.
    EXPECT_EQ(request.vHost, nullptr);
    EXPECT_EQ(request.httpIO, response) << "the response object stays";
}
