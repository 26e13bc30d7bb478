// Fuzz target: the WebDAV handler's outside input: the Destination header of COPY and MOVE
// through its mapping and confinement (WebDAV::resolveDestination), and the reader of PROPFIND and
// PROPPATCH bodies (WebDAV::readBody) over a real socket.
//
// Input: the Destination value up to the first line feed; the rest is the request body. The
// first input byte also decides the user (bob, or the administrator) and whether the request
// claims more body bytes than arrive.
//
// Invariants: a destination is either refused (400 from the resolution, or 403 or 502) or maps
// to a file inside the document root it chose, and for bob inside bob's own folder, never the
// "/webdav-users/" collection; the body reader delivers exactly the bytes that arrived, at most
// WebDAV::MAX_BODY of them, and never blocks on bytes that were not announced.

#include "FuzzSupport.h"
#include "ResolvedPathCheck.h"

#include "access/PasswordCheck.h"
#include "access/UserDB.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/UniversalSocket.h"
#include "http/VHostCFG.h"
#include "webdav/WebDAV.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

constexpr int COPY = 12;
const char BOB_FOLDER[] = "/home/bob/dav";

VHostCFG makeHost()
{
    VHostCFG host;
    host.documentRoot = "/srv/www";
    host.cgi.put(".php", "PHPBuildIn");
    host.vDirs.put("/cvadmin/", VDir("/opt/corvane/cvadmin"));
    host.vDirs.put("/docs", VDir("/srv/manual/"));
    for (const char* name : {"bob", "ann"}) {
        VDir dir(name[0] == 'b' ? BOB_FOLDER : "/home/ann/dav");
        dir.user = name;
        dir.webDAV = true;
        dir.loginRequired = true;
        host.vDirs.put(ZuFormattedString("/webdav-users/%s/", name), dir);
    }
    VDir collection;
    collection.webDAV = true;
    collection.loginRequired = true;
    host.vDirs.put("/webdav-users/", collection);
    return host;
}

void checkDestination(WebDAV& handler, HTTPRequest& request, bool admin,
                      const std::string& value)
{
    HTTPRequest destination(request);
    int refusal = 0;
    try {
        refusal = handler.resolveDestination(destination);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code == 400, "a destination refusal that is not 400", value);
        return;
    }
    fuzz::require(refusal == 0 || refusal == 403 || refusal == 502, "an unexpected refusal",
                  value);
    if (refusal != 0)
        return;
    fuzz::checkResolvedPath(destination, value);
    fuzz::require(destination.vDir == nullptr || destination.vDir->directory.length() > 0,
                  "the collection accepted as a destination", value);
    if (!admin) {
        fuzz::require(destination.vDir != nullptr && destination.vDir->user.equals("bob"),
                      "bob writes outside his folder", value);
        fuzz::require(destination.documentRoot.equals(BOB_FOLDER), "bob's root changed", value);
    }
}

// A body that ends before its announced length ends the read with the socket's exception.
void checkBody(WebDAV& handler, const std::string& body, bool claimsMore)
{
    ZuString read;
    std::size_t expected = std::min<std::size_t>(body.size(), WebDAV::MAX_BODY);
    try {
        handler.readBody(read);
        fuzz::require(read.length() == expected, "the body reader delivered another length",
                      body);
    } catch (const ZuSocketException&) {
        fuzz::require(claimsMore && read.length() == expected,
                      "the body reader failed on a complete body", body);
    }
    fuzz::require(std::string(static_cast<const char*>(read), read.length()) ==
                      body.substr(0, expected),
                  "the body reader changed the bytes", body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZuSocketUtils::startup();
    // The administrator's password file lies relative to the current folder.
    const std::filesystem::path& folder = fuzz::scratchFolder();
    std::filesystem::create_directories(folder / "cvadmin" / "cfg");
    ZuString hash;
    fuzz::require(cryptSHA512("pw", "$6$rounds=1000$fuzzsalt$", hash), "cannot hash");
    std::string line = std::string(static_cast<const char*>(hash)) + "\n";
    fuzz::writeFile(folder / "cvadmin" / "cfg" / "login.txt",
                    reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    fuzz::require(chdir(folder.c_str()) == 0, "cannot enter the scratch folder", folder.native());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static VHostCFG host = makeHost();
    static UserDB users = [] {
        UserDB table;
        User bob;
        bob.name = "bob";
        bob.directory = BOB_FOLDER;
        fuzz::require(cryptSHA512("pw", "$6$rounds=1000$fuzzsalt$", bob.password), "no hash");
        table.put("bob", bob);
        return table;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t lineEnd = text.find('\n');
    std::string value = fuzz::textOf(data, std::min(size, lineEnd));
    std::string body = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
    bool admin = size > 0 && (data[0] & 1) != 0;
    bool claimsMore = size > 0 && (data[0] & 2) != 0;

    int fds[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
                  "cannot make a socket pair");
    // The whole body is sent before it is read; the socket buffer holds every input size the
    // fuzzer makes (-max_len).
    fuzz::require(::send(fds[0], body.data(), body.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(body.size()),
                  "cannot send the body");
    ::shutdown(fds[0], SHUT_WR);
    {
        UniversalSocket server;
        server.init(fds[1]);  // the socket owns and closes this end
        HTTPIO response(nullptr, &server);
        HTTPRequest request(nullptr, &response);
        response.reset();
        response.setRequest(&request);
        request.vHost = &host;
        request.documentRoot = host.documentRoot;
        request.methodIndex = COPY;
        request.hostHeader = "localhost:8080";
        request.contentLength = static_cast<std::int64_t>(body.size()) + (claimsMore ? 10 : 0);
        request.headers.put("AUTHORIZATION", admin ? "Basic Y3ZhZG1pbjpwdw=="   // cvadmin:pw
                                                   : "Basic Ym9iOnB3");         // bob:pw
        request.headers.put("DESTINATION", value.c_str());
        request.resolveURI("/webdav-users/bob/source.txt", HTTPRequest::RESOLVE_ALL);
        WebDAV handler(&request, &users);
        fuzz::require(handler.isLoggedIn(), "the login failed");
        checkBody(handler, body, claimsMore);
        checkDestination(handler, request, admin, value);
        server.close();
    }
    ::close(fds[0]);
    return 0;
}
