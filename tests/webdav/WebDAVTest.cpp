// The WebDAV handler's decisions that need no client: who may change what (restricted, atRoot)
// and where a Destination header leads (host check, mapping, confinement, the owner's folder).

#include "access/AccessTestSupport.h"
#include "access/Base64.h"
#include "access/PasswordCheck.h"
#include "access/UserDB.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"
#include "webdav/WebDAV.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace {

// The fixture stores this in request.methodIndex, so the handlers built from its request see a
// COPY, one of the methods that take a Destination header.
constexpr int COPY = 12;

// Passes the length along, so the text is taken whole and its end does not depend on a terminating
// zero.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// A host with bob's and ann's folders, the collection and a plain virtual directory; bob, ann and
// the administrator (password "pw" each) log in. The program folder with the administrator's
// password file is the current folder while the fixture lives.
class WebDAVTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order of this list: program
    // must exist before here enters its path, and control, connection and io before the objects
    // that take their addresses.
    WebDAVTest() : here(program.path()), io(&control, &connection.socket()), request(&control, &io)
    {
        ZuString hash;
        // EXPECT is used because an ASSERT macro returns from the function, which a constructor
        // does not permit. The fixed salt gives the same hash in each run, and 1000 is the lowest
        // round count of SHA-512 crypt, which matters because gtest builds a new fixture for each
        // TEST_F.
        EXPECT_TRUE(cryptSHA512("pw", "$6$rounds=1000$webdavtest$", hash));
        // The path is relative to the program folder. The administrator has no entry in users, so
        // this file is where cvadmin's login comes from.
        program.write("cvadmin/cfg/login.txt", std::string(static_cast<const char*>(hash)) + "\n");
        host.documentRoot = "/srv/www";
        // With this mapping a path such as a.php/b.txt could be split into a script and its path
        // info. One destination case checks that it stays a plain file path.
        host.cgi.put(".php", "PHPBuildIn");
        host.vDirs.put("/cvadmin/", VDir("/opt/corvane/cvadmin"));
        // dir.user marks the owner that the ownership checks compare with the logged-in user. The
        // fixture creates nothing under /home, so the expected targets are compared as strings.
        for (const char* name : {"bob", "ann"}) {
            std::string folder = std::string("/home/") + name;
            VDir dir(folder.c_str());
            dir.user = name;
            dir.loginRequired = true;
            dir.webDAV = true;
            host.vDirs.put(ZuFormattedString("/webdav-users/%s/", name), dir);
            User user;
            user.name = name;
            user.directory = folder.c_str();
            user.password = hash;
            users.put(name, user);
        }
        // The collection has neither a folder nor an owner, so even the administrator is refused
        // there: /webdav-users/x matches this entry and gives 403, while /webdav-users/ann/x
        // matches the longer prefix and is accepted for cvadmin.
        VDir collection;
        collection.loginRequired = true;
        collection.webDAV = true;
        host.vDirs.put("/webdav-users/", collection);
        io.reset();
        // This link is set here because io is built before request and could not receive it in its
        // own constructor.
        io.setRequest(&request);
        request.vHost = &host;
        request.methodIndex = COPY;
        request.hostHeader = "dav.test:8080";
    }

    // Logs user in for the URI (the user's login must succeed).
    void logIn(const char* user, const char* uri)
    {
        // Needs request.vHost, which the constructor has set. The tests call logIn repeatedly on
        // one request, so a later call has to replace both the mapping and the credentials of the
        // case before.
        request.resolveURI(uri, HTTPRequest::RESOLVE_ALL);
        std::string credentials = std::string(user) + ":pw";
        // One byte more than the encoded length is reserved for a terminating zero, and the string
        // is then cut to the length the encoder returns. For example, "bob:pw" has 6 bytes and
        // becomes the 8 characters "Ym9iOnB3".
        std::string out(static_cast<std::size_t>(base64EncodeLen(
                            static_cast<int>(credentials.size()))) + 1, '\0');
        int n = base64Encode(out.data(), reinterpret_cast<const uchar*>(credentials.data()),
                             static_cast<int>(credentials.size()));
        out.resize(static_cast<std::size_t>(n));
        request.headers.put("AUTHORIZATION", ("Basic " + out).c_str());
    }

    // What resolveDestination answers the administrator's COPY of /index.html to destination,
    // with the request's Host and listener fields as they are set.
    int adminDestinationStatus(const char* destination)
    {
        // The administrator may write to /index.html, so an ownership refusal cannot hide the
        // result of the host check. Refusals that resolveDestination throws are not caught here
        // and would fail the calling test.
        logIn("cvadmin", "/index.html");
        request.headers.put("DESTINATION", destination);
        WebDAV handler(&request, &users);
        // The target starts as a copy of the request and receives the mapped destination, so the
        // source that request was resolved to stays separate from it.
        HTTPRequest target(request);
        return handler.resolveDestination(target);
    }

    // The order of these members is part of the setup: they are destroyed in reverse, so here goes
    // before the folder it points into, and request and io go before the connection and control
    // they hold pointers to.
    httptest::TempDir program;
    accesstest::CurrentDirectory here;
    VHostCFG host;
    UserDB users;
    httptest::RecordingControl control;
    httptest::Connection connection;
    HTTPIO io;
    HTTPRequest request;
};

TEST_F(WebDAVTest, WhoMayChangeWhat)
{
    // A user is unrestricted just inside the own folder, and the prefix matches in any letter
    // case. For the administrator the collection itself is the restricted place.
    struct Case {
        const char* user;
        const char* uri;
        bool restricted;
    } cases[] = {
        {"bob", "/webdav-users/bob/a.txt", false},
        {"bob", "/WebDAV-Users/bob/", false},
        {"bob", "/webdav-users/ann/a.txt", true},
        {"bob", "/webdav-users/", true},
        {"bob", "/index.html", true},
        {"cvadmin", "/index.html", false},
        {"cvadmin", "/webdav-users/ann/a.txt", false},
        {"cvadmin", "/webdav-users/", true},
        {"cvadmin", "/cvadmin/x", false},  // the panel's folder has no WebDAV: the root's path
    };
    for (const Case& c : cases) {
        logIn(c.user, c.uri);
        WebDAV handler(&request, &users);
        // Stops the test at a failed login, since the answers about restriction would mean nothing
        // without a user.
        ASSERT_TRUE(handler.isLoggedIn()) << c.user;
        EXPECT_EQ(str(handler.getUser()), c.user);
        EXPECT_EQ(handler.isRestricted(), c.restricted) << c.user << " " << c.uri;
    }
}

TEST_F(WebDAVTest, DestinationsMapLikeRequestsAndStayWithTheirOwner)
{
    // The codes tell the stages apart: 400 for a path that cannot be resolved (a bad escape, or
    // climbing above the root), 502 for another host, port or user part, 403 for a place the user
    // may not change. Dots are folded before ownership is judged, so bob/sub/../c.txt is accepted
    // and bob/../ann/x is refused. The prefix ignores letter case, but the rest keeps it, as Y.TXT
    // shows.
    struct Case {
        const char* user;
        const char* destination;
        int status;        // 0: accepted
        const char* file;  // the target when accepted
    } cases[] = {
        {"bob", "http://dav.test:8080/webdav-users/bob/x.txt", 0, "/home/bob/x.txt"},
        {"bob", "HTTP://DAV.TEST:8080/webdav-users/bob/x.txt", 0, "/home/bob/x.txt"},
        {"bob", "/webdav-users/bob/a%20b.txt", 0, "/home/bob/a b.txt"},
        {"bob", "/WEBDAV-USERS/bob/Y.TXT", 0, "/home/bob/Y.TXT"},
        {"bob", "/webdav-users/bob/a.php/b.txt", 0, "/home/bob/a.php/b.txt"},
        {"bob", "/webdav-users/bob/sub/../c.txt", 0, "/home/bob/c.txt"},
        {"bob", "http://dav.test:8080", 403, nullptr},
        {"bob", "http://other.test:8080/webdav-users/bob/x", 502, nullptr},
        {"bob", "http://dav.test/webdav-users/bob/x", 502, nullptr},
        {"bob", "http://bob@dav.test:8080/webdav-users/bob/x", 502, nullptr},
        {"bob", "/webdav-users/ann/x", 403, nullptr},
        {"bob", "/webdav-users/bob/../ann/x", 403, nullptr},
        {"bob", "/webdav-users/", 403, nullptr},
        {"bob", "/index.html", 403, nullptr},
        {"bob", "/../etc/passwd", 400, nullptr},
        {"bob", "/webdav-users/bob/%zz", 400, nullptr},
        {"cvadmin", "/index.html", 0, "/srv/www/index.html"},
        {"cvadmin", "/webdav-users/ann/x", 0, "/home/ann/x"},
        {"cvadmin", "/webdav-users/x", 403, nullptr},
    };
    for (const Case& c : cases) {
        // The source stays in bob's folder for both users, so the differing results come from the
        // destination and the user alone.
        logIn(c.user, "/webdav-users/bob/source.txt");
        request.headers.put("DESTINATION", c.destination);
        WebDAV handler(&request, &users);
        ASSERT_TRUE(handler.isLoggedIn());
        HTTPRequest destination(request);
        // A refusal may arrive as a return value or as an exception. Both end up in status, so the
        // table need not say which way is used.
        int status = 0;
        try {
            status = handler.resolveDestination(destination);
        } catch (const HTTPHeaderException& e) {
            status = e.getStatus().code;
        }
        EXPECT_EQ(status, c.status) << c.user << " " << c.destination;
        // A refused destination has no target to compare, and the null check keeps a wrongly
        // accepted one from being compared with a null pointer.
        if (c.file != nullptr && status == 0) {
            EXPECT_EQ(str(destination.scriptFile), c.file) << c.destination;
        }
    }
}

TEST_F(WebDAVTest, TheDefaultPortOfTheSchemeNamesTheSameHost)
{
    // A missing port counts as 80 for http and 443 for https, on either side of the comparison.
    // Port 80 under https is therefore a different host. The last row has an empty Host and this
    // test sets no serverName, so dav.test matches nothing.
    struct Case {
        const char* hostHeader;
        bool https;
        const char* destination;
        int status;
    } cases[] = {
        {"dav.test", false, "http://dav.test:80/index.html", 0},
        {"dav.test:80", false, "http://dav.test/index.html", 0},
        {"dav.test", true, "https://dav.test:443/index.html", 0},
        {"dav.test:443", true, "https://dav.test/index.html", 0},
        {"dav.test", true, "https://dav.test:80/index.html", 502},
        {"", false, "http://dav.test/index.html", 502},
    };
    for (const Case& c : cases) {
        // These fields must be set before the call, because the helper builds its handler from the
        // request as it stands.
        request.hostHeader = c.hostHeader;
        request.https = c.https;
        EXPECT_EQ(adminDestinationStatus(c.destination), c.status)
            << c.hostHeader << " " << c.destination;
    }
}

TEST_F(WebDAVTest, WithoutHostTheDestinationMustNameTheServerItself)
{
    // The name or the address may match, but the port must match as well: without a port the URL
    // means 80, which is refused on a listener at 8080 and accepted at 80. An IPv6 address is
    // recognised in brackets, not bare.
    struct Case {
        const char* serverAddr;
        const char* serverPort;
        const char* destination;
        int status;
    } cases[] = {
        {"10.0.0.1", "8080", "http://dav.test:8080/index.html", 0},   // the listener's name
        {"10.0.0.1", "8080", "http://DAV.test:8080/index.html", 0},
        {"10.0.0.1", "8080", "http://10.0.0.1:8080/index.html", 0},   // its address
        {"10.0.0.1", "8080", "http://dav.test/index.html", 502},      // another port
        {"10.0.0.1", "8080", "http://other.test:8080/index.html", 502},
        {"10.0.0.1", "80", "http://dav.test/index.html", 0},
        {"10.0.0.1", "80", "http://dav.test:80/index.html", 0},
        {"::1", "8080", "http://[::1]:8080/index.html", 0},
        {"::1", "8080", "http://::1:8080/index.html", 502},
        {"10.0.0.1", "8080", "/index.html", 0},                      // a path alone
    };
    // An empty Host makes the check fall back to serverName, serverAddr and serverPort.
    request.hostHeader = "";
    request.serverName = "dav.test";
    for (const Case& c : cases) {
        request.serverAddr = c.serverAddr;
        request.serverPort = c.serverPort;
        EXPECT_EQ(adminDestinationStatus(c.destination), c.status)
            << c.serverAddr << ":" << c.serverPort << " " << c.destination;
    }
}

TEST_F(WebDAVTest, MoveAndCopyNeedADestination)
{
    // The fixture is new for this test, so no Destination header is left over from another one.
    logIn("bob", "/webdav-users/bob/source.txt");
    WebDAV handler(&request, &users);
    HTTPRequest destination(request);
    try {
        handler.resolveDestination(destination);
        // FAIL records the failure and returns from the test, so the catch below does not mistake
        // it for the expected refusal.
        FAIL() << "no refusal";
    } catch (const HTTPHeaderException& e) {
        EXPECT_EQ(e.getStatus().code, 400);
        EXPECT_STREQ(e.getMessage(), "Destination header required.");
    }
}

}  // namespace

// A user is kept inside the own folder as FTP keeps its users inside their homes: a path that a
// symbolic link leads out of the folder (to read, list, create, copy, move or delete through it)
// leaves it; a link at the end of the path leaves only for the methods that follow it (a link
// itself may be deleted, moved or copied); links that stay inside are followed; the
// administrator follows every link.
TEST(WebDAVConfinement, LinksOutOfTheUserFolderAreLeft)
{
    // Unlike the fixture's paths, these folders and links really exist, because following a link
    // needs the file system.
    httptest::TempDir root;
    std::string bob = root.path() + "/bob";
    std::string ann = root.path() + "/ann";
    root.write("bob/sub/a.txt", "a");
    root.write("ann/secret.txt", "ann's");
    // The links must be made after the writes, which bring bob's folder into being. Each is
    // asserted, since a missing link would look like an ordinary new name and falsify the cases.
    ASSERT_EQ(symlink((bob + "/sub").c_str(), (bob + "/inside").c_str()), 0);
    ASSERT_EQ(symlink("sub", (bob + "/relative").c_str()), 0);
    ASSERT_EQ(symlink(ann.c_str(), (bob + "/out").c_str()), 0);
    ASSERT_EQ(symlink("../ann/secret.txt", (bob + "/file-out").c_str()), 0);
    // The target does not exist, yet following the link still counts as leaving, as creating a
    // file through it would place that file outside.
    ASSERT_EQ(symlink((root.path() + "/nowhere").c_str(), (bob + "/dangling").c_str()), 0);
    VDir folder(bob.c_str());
    folder.user = "bob";
    folder.webDAV = true;
    // The same folder with a trailing slash, which must not make the folder seem to be outside
    // itself.
    VDir slashed((bob + "/").c_str());
    slashed.user = "bob";
    // Without an owner there is no folder to confine the user to, so the link out is not reported
    // here, just as with a null VDir.
    VDir collection;
    collection.webDAV = true;
    VDir gone((root.path() + "/gone").c_str());
    gone.user = "bob";
    // The two flags differ just where the link is the last name: bob/out leaves when followed but
    // not as an entry, even when written with a trailing slash. In bob/out/new.txt the link is in
    // the middle and is followed either way, so both are true. Names that do not exist yet, as in
    // new/deeper/x.txt, stay inside.
    struct Case {
        const VDir* dir;
        const char* user;
        std::string path;
        bool leavesFollowing;  // the last name followed (reading, listing)
        bool leavesAsEntry;    // the last name acted on itself (delete, move, copy, put)
    } cases[] = {
        {&folder, "bob", bob, false, false},
        {&folder, "bob", bob + "/", false, false},
        {&slashed, "bob", bob + "/", false, false},
        {&folder, "bob", bob + "/sub/a.txt", false, false},
        {&folder, "bob", bob + "/new/deeper/x.txt", false, false},
        {&folder, "bob", bob + "/inside/a.txt", false, false},
        {&folder, "bob", bob + "/relative/new.txt", false, false},
        {&folder, "bob", bob + "/out", true, false},
        {&folder, "bob", bob + "/out/", true, false},
        {&folder, "bob", bob + "/file-out", true, false},
        {&folder, "bob", bob + "/dangling", true, false},
        {&folder, "bob", bob + "/out/secret.txt", true, true},
        {&folder, "bob", bob + "/out/new.txt", true, true},
        {&folder, "bob", bob + "/out/new/deeper", true, true},
        {&folder, "bob", bob + "/../ann/secret.txt", true, true},
        {&folder, "cvadmin", bob + "/out/secret.txt", false, false},
        {&folder, "cvadmin", bob + "/dangling", false, false},
        {nullptr, "bob", bob + "/out/secret.txt", false, false},
        {&collection, "bob", bob + "/out/secret.txt", false, false},
        {&gone, "bob", root.path() + "/gone/x", false, false},  // no folder holds no link
    };
    for (const Case& c : cases) {
        // The last argument selects whether a final link is followed, so each path is asked about
        // twice.
        EXPECT_EQ(WebDAV::leavesUserFolder(c.dir, c.user, c.path.c_str(), true),
                  c.leavesFollowing)
            << c.user << " " << c.path;
        EXPECT_EQ(WebDAV::leavesUserFolder(c.dir, c.user, c.path.c_str(), false),
                  c.leavesAsEntry)
            << c.user << " " << c.path << " as entry";
    }
}
