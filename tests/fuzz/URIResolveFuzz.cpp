// Fuzz target: URI decoding and resolution of a request target (HTTPRequest::resolveURI with
// checkPath, decodeURI, normalizePath) on a host with script handlers and virtual directories.
//
// Input: a request target; a line feed may follow it with a second target that is resolved on the
// same request afterwards, as an .htaccess rewrite does. Both are resolved once as GET and once
// as a WebDAV method (PROPFIND), which changes the virtual-directory mapping.
//
// The invariant: every resolution either is refused with 400 or gives a file path that lies inside
// the document root it chose (the host's or a virtual directory's folder): scriptFile is that root
// followed by a path that never climbs above it, read the way the file system reads it.

#include "FuzzSupport.h"
#include "ResolvedPathCheck.h"

#include "http/HTTPHeaderException.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "http/VHostCFG.h"

#include <string>

namespace {

constexpr int GET = 0;
constexpr int PROPFIND = 6;

VHostCFG makeHost()
{
    VHostCFG host;
    host.documentRoot = "/srv/www";
    host.cgi.put(".php", "PHPBuildIn");
    host.cgi.put(".cgi", "cgi-bin/run");
    host.cgi.put(".PL", "/usr/bin/perl");
    host.vDirs.put("/cvadmin/", VDir("/opt/corvane/cvadmin"));
    host.vDirs.put("/docs", VDir("/srv/manual/"));
    VDir userDir("/home/bob/dav");
    userDir.webDAV = true;
    userDir.loginRequired = true;
    host.vDirs.put("/webdav-users/bob/", userDir);
    VDir collection;
    collection.webDAV = true;
    collection.loginRequired = true;
    host.vDirs.put("/webdav-users/", collection);
    return host;
}

// Resolves target on the request; a refusal must be a 400.
bool resolve(HTTPRequest& request, const VHostCFG& host, const std::string& target)
{
    try {
        request.resolveURI(target.c_str(), HTTPRequest::RESOLVE_ALL);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code == 400, "a refusal that is not 400", target);
        return false;
    }
    fuzz::checkResolvedPath(request, target);
    fuzz::require(request.vHost == &host, "the host changed", target);
    fuzz::require(request.uri.length() > 0 && request.uri.charAt(0) == '/',
                  "uri does not start with \"/\"", target);
    return true;
}

void run(VHostCFG& host, int methodIndex, const std::string& first, const std::string& second)
{
    HTTPRequest request(nullptr, nullptr);
    request.vHost = &host;
    request.documentRoot = host.documentRoot;
    request.methodIndex = methodIndex;
    if (!resolve(request, host, first))
        return;
    // A rewrite resolves a new target; an empty one re-maps the current URI.
    resolve(request, host, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static VHostCFG host = makeHost();
    std::string text = fuzz::textOf(data, size);
    std::size_t lineEnd = text.find('\n');
    std::string first = text.substr(0, lineEnd);
    std::string second = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
    run(host, GET, first, second);
    run(host, PROPFIND, first, second);

    // The decoder alone: never writes past its output, refuses only with 400.
    ZuString decoded;
    try {
        decodeURI(first.c_str(), decoded);
        fuzz::require(decoded.length() <= first.size(), "decoding made the text longer", first);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code == 400, "a decoding refusal that is not 400", first);
    }
    return 0;
}
