// The file methods of the WebDAV handler: PUT, MKCOL, DELETE, MOVE and COPY.

#include "WebDAV.h"

#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPStatus.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "OsNetwork.h"
#include "OsText.h"
#include "OsTree.h"
#include "ZuException.h"
#include "ZuSocketIO.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// The host and port of a URI authority or a Host value in lower case, without the default port
// of the scheme, so that "Example:80" and "example" compare equal over plain HTTP.
std::string hostKey(std::string authority, bool tls)
{
    std::transform(authority.begin(), authority.end(), authority.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char* defaultPort = tls ? ":443" : ":80";
    std::size_t n = std::strlen(defaultPort);
    if (authority.size() > n && authority.compare(authority.size() - n, n, defaultPort) == 0)
        authority.resize(authority.size() - n);
    return authority;
}

// The path without "/" at both ends and with one "/" appended: "a/" is no prefix of "ab/".
std::string folderForm(const char* path)
{
    std::string form(path);
    std::size_t start = form.find_first_not_of('/');
    std::size_t end = form.find_last_not_of('/');
    form = start == std::string::npos ? "" : form.substr(start, end - start + 1);
    return form + "/";
}

}  // namespace

// A script extension inside a WebDAV path ("a.php/b") does not split off a PATH_INFO, or a
// method would act on the wrong file: the resource is the whole path.
void WebDAV::joinPathInfo(HTTPRequest& target)
{
    if (target.pathInfo.length() == 0)
        return;
    target.scriptURI += target.pathInfo;
    target.scriptPath += target.pathInfo;
    target.scriptFile += target.pathInfo;
    int slash = target.scriptURI.lastIndexOf('/');
    target.scriptURI.substring(static_cast<ZuULong>(slash + 1), target.fileName);
    target.pathInfo = "";
}

// A path longer than the system takes (a Destination can name one; a request path that long is
// answered 414 before it gets here) is the client's fault, answered as a request path would be.
void WebDAV::checkSystemPath(const char* path)
{
    if (path != nullptr && std::strlen(path) >= PATH_MAX)
        throw HTTPHeaderException("The path is too long.", httpStatus(414));
    if (!os::isUsablePath(path))
        throw ZuException("Invalid UTF8 characters", -1);
}

// ---- PUT ----------------------------------------------------------------------------------------

// The body goes to a temporary file beside the target, which replaces the target only when the
// whole body arrived: an upload that breaks off leaves the old file whole. A Content-Length of 0
// is an empty body (RFC 9112 section 6.3), read at once.
void WebDAV::put()
{
    if (restricted) {
        answerEmpty(403);  // the body is dropped or the connection closed by the caller
        return;
    }
    checkSystemPath(request->scriptFile);
    os::ReplacingFile file;
    if (!file.open(request->scriptFile)) {
        refusePut();
        return;
    }
    std::int64_t left = receive(request->contentLength, [&file](const char* block, std::size_t n) {
        return file.write(block, n);
    });
    if (left < 0) {
        refusePut();
        return;
    }
    if (left > 0) {
        file.discard();
        throw ZuSocketException("Connection closed before the whole body arrived.",
                                ZuSocketIO::ERR_CLOSED);
    }
    if (!file.commit()) {
        refusePut();
        return;
    }
    answerEmpty(201);
}

// RFC 4918 section 11.5: a file system without room for the body answers 507; the old file is
// whole, since only the temporary file was written.
void WebDAV::refusePut()
{
    int code = errno;
    std::string reason = os::errorText(code);
    log(ZuFormattedString("Cannot create WebDAV resource: %s: %s",
                          static_cast<const char*>(request->scriptFile), reason.c_str()));
    answerEmpty(code == ENOSPC || code == EDQUOT ? 507 : 409);
}

// ---- MKCOL --------------------------------------------------------------------------------------

void WebDAV::mkcol()
{
    ZuString body;
    readBody(body);
    if (restricted) {
        answerEmpty(403);
        return;
    }
    checkSystemPath(request->scriptFile);
    if (os::makeFolder(request->scriptFile)) {
        answerEmpty(201);
        return;
    }
    log(ZuFormattedString("Cannot create WebDAV directory: %s",
                          static_cast<const char*>(request->scriptFile)));
    answerEmpty(409);
}

// ---- DELETE -------------------------------------------------------------------------------------

// A folder is removed when it is empty, or with all its content when deleteRecursive is on; a
// file or a symbolic link is removed itself (a link's target is never touched). Nothing at the
// path counts as removed.
void WebDAV::remove()
{
    ZuString body;
    readBody(body);
    if (restricted || atRoot) {
        answerEmpty(403);
        return;
    }
    const char* target = request->scriptFile;
    checkSystemPath(target);
    bool done = true;
    switch (os::entryKindOf(target)) {
    case os::EntryKind::NONE:
        break;
    case os::EntryKind::DIRECTORY:
        done = os::removeFolder(target);
        if (!done && deleteRecursive())
            done = copyTree(target, target, true);
        break;
    default:
        done = os::removeFile(target);
        break;
    }
    if (done) {
        answerEmpty(200);
        return;
    }
    log(ZuFormattedString("Cannot remove WebDAV resource: %s", target));
    answerEmpty(409);
}

bool WebDAV::deleteRecursive() const
{
    CorvaneControl* control = request->control;
    const ServerCFG* config = control != nullptr ? control->getConfig() : nullptr;
    return config != nullptr && config->deleteRecursive;
}

// ---- MOVE and COPY ------------------------------------------------------------------------------

// Existing targets are never replaced (no Overwrite support): a target that exists answers 409.
void WebDAV::move(bool copy)
{
    ZuString body;
    readBody(body);
    if (restricted || atRoot) {
        answerEmpty(403);
        return;
    }
    const char* source = request->scriptFile;
    checkSystemPath(source);
    HTTPRequest destination(*request);
    int refusal = resolveDestination(destination);
    if (refusal != 0) {
        answerEmpty(refusal);
        return;
    }
    const char* target = destination.scriptFile;
    checkSystemPath(target);
    bool done = false;
    switch (os::entryKindOf(source)) {
    case os::EntryKind::NONE:
        throw ZuFileNotFoundException(ZuFormattedString("%s not found", source));
    case os::EntryKind::DIRECTORY:
        if (!copy)
            done = os::moveNoReplace(source, target);
        else if (!copiesIntoItself(source, target))
            done = copyTree(source, target, false);
        break;
    default:
        done = copy ? os::copyEntryNoReplace(source, target) : os::moveNoReplace(source, target);
        break;
    }
    if (done) {
        answerEmpty(201);
        return;
    }
    log(ZuFormattedString("Cannot move WebDAV resource: %s to %s", source, target));
    answerEmpty(409);
}

bool WebDAV::copiesIntoItself(const char* source, const char* target) const
{
    std::string from = folderForm(source);
    std::string to = folderForm(target);
    return to.compare(0, from.size(), from) == 0;
}

bool WebDAV::copyTree(const char* source, const char* target, bool remove)
{
    if (os::entryKindOf(source) != os::EntryKind::DIRECTORY)
        return false;
    return remove ? os::removeTree(source) : os::copyTree(source, target);
}

// RFC 4918 section 10.3: the Destination is an absolute URI or an absolute path. A URI that
// names another server is refused (502, section 9.8.5), so a client cannot be steered into
// writing under a name this request did not address.
int WebDAV::resolveDestination(HTTPRequest& destination)
{
    const char* header = request->getHeader("DESTINATION", nullptr);
    if (header == nullptr)
        throw HTTPHeaderException("Destination header required.", HTTP_STATUS_BAD_REQUEST);
    std::string value(header);
    std::string targetPath = value;
    bool tls = startsWithNoCase(value, "https://");
    if (tls || startsWithNoCase(value, "http://")) {
        std::size_t start = tls ? 8 : 7;
        std::size_t slash = value.find('/', start);
        std::string authority = value.substr(start, slash == std::string::npos
                                                        ? std::string::npos
                                                        : slash - start);
        targetPath = slash == std::string::npos ? "/" : value.substr(slash);
        if (!namesThisServer(hostKey(authority, tls)))
            return 502;
    }
    destination.vDir = nullptr;
    destination.resolveURI(targetPath.c_str(), HTTPRequest::RESOLVE_ALL);
    joinPathInfo(destination);
    if (serverFolderCheck && serverFolderCheck(destination.scriptFile))
        return 403;
    if (leavesUserFolder(destination.vDir, user, destination.scriptFile, false))
        return 403;
    return mayWriteDestination(destination) ? 0 : 403;
}

// The authority key (hostKey) names the server this request reached: the request's Host, or
// without one (HTTP/1.0) one of the server's own names at the connection's port: the listener's
// name and address, the address the client connected to, and "localhost" on loopback.
bool WebDAV::namesThisServer(const std::string& key) const
{
    if (request->hostHeader.length() > 0)
        return key == hostKey(static_cast<const char*>(request->hostHeader), request->https);
    std::vector<std::string> names = {static_cast<const char*>(request->serverName),
                                      static_cast<const char*>(request->serverAddr)};
    std::string local;
    bool loopback = false;
    if (request->httpIO != nullptr && request->httpIO->getLocalAddress(local, loopback)) {
        names.push_back(local);
        if (loopback)
            names.push_back("localhost");
    }
    std::string port = static_cast<const char*>(request->serverPort);
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        std::string authority;
        if (name.find(':') != std::string::npos)
            authority.append("[").append(name).append("]");
        else
            authority.append(name);
        authority.append(":").append(port);
        if (key == hostKey(authority, request->https))
            return true;
    }
    return false;
}

// The administrator writes anywhere, another user only into the own folder; nobody into the
// "/webdav-users/" collection itself.
bool WebDAV::mayWriteDestination(const HTTPRequest& destination) const
{
    const VDir* dir = destination.vDir;
    if (dir != nullptr && dir->directory.length() == 0)
        return false;
    if (user.equals(ADMIN_USER))
        return true;
    return dir != nullptr && dir->user.equals(user);
}
