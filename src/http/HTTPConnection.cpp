#include "HTTPConnection.h"

#include "ErrorPageException.h"
#include "HTTPHeaderException.h"
#include "HTTPHeaderReader.h"
#include "HTTPIO.h"
#include "HTTPRange.h"
#include "HTTPRequest.h"
#include "HTTPRequestParser.h"
#include "URIHelpers.h"
#include "UniversalServer.h"
#include "UniversalSocket.h"
#include "VHostTable.h"

#include "access/HTTPLogin.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <strings.h>

namespace {

constexpr HTTPStatus HTTP_STATUS_REQUEST_TIMEOUT{408, "Request Timeout"};
constexpr HTTPStatus HTTP_STATUS_NOT_IMPLEMENTED{501, "Not Implemented"};

// Method indexes of HTTPRequestParser::METHODS.
constexpr int METHOD_GET = 0;
constexpr int METHOD_HEAD = 1;
constexpr int METHOD_POST = 2;

const char DIRECTORY_REALM[] = "Login for directory required";

}  // namespace

HTTPConnection::HTTPConnection(UniversalSocket& client, UniversalServer* listener,
                               CorvaneControl* control, const ServerCFG& config,
                               VHostTable& hosts)
    : client(client),
      listener(listener),
      control(control),
      config(config),
      hosts(hosts),
      answered(0),
      framed(false),
      lingerOnClose(false)
{
    client.getPeerName(remoteAddr, remotePort);
}

bool HTTPConnection::serveRequest()
{
    log("Begin working", 2);
    fullHeader.clear();
    framed = false;
    HTTPIO response(control, &client);
    HTTPRequest request(control, &response);
    response.setCompression(config.content_encoding);
    response.setRequest(&request);
    // Every read of a request after the first waits keep_alive_timeout, body reads included.
    ZuULong timeout = answered > 0 ? static_cast<ZuULong>(config.keep_alive_timeout)
                                   : firstReadTimeout();
    HTTPHeaderReader reader(client, timeout);
    if (!handleRequest(request, response, reader)) {
        close();
        return false;
    }
    return endRequest(request, response, reader);
}

void HTTPConnection::close()
{
    // Unread input would make the system reset the connection and could destroy the answer
    // before the client read it (RFC 9112 section 9.6): the sending side ends first and the
    // input is drained for a short while.
    if (lingerOnClose && !client.isSSL()) {
        client.shutdownSending();
        HTTPHeaderReader(client, LINGER_MS).discardBody(LINGER_BYTES);
    }
    lingerOnClose = false;
    client.closeConnection(true);
}

// Reads the request and answers it; false when no request came (the connection is over).
bool HTTPConnection::handleRequest(HTTPRequest& request, HTTPIO& response,
                                   HTTPHeaderReader& reader)
{
    ZuString target;
    bool read = false;
    bool noRequest = false;
    for (;;) {
        try {
            guarded(response, [&] {
                if (!read) {
                    noRequest = !readRequest(request, response, reader, target);
                    read = true;
                    if (noRequest)
                        return;
                }
                answerRequest(request, response, target);
            });
            return !noRequest;
        } catch (ErrorPageException& e) {
            // An error document on this server is served through the same steps, with the
            // same request and response.
            target = e.getURL();
        }
    }
}

// Runs work and turns its failures into answers. An ErrorPageException of an error answer is
// passed on to the caller.
void HTTPConnection::guarded(HTTPIO& response, const std::function<void()>& work)
{
    try {
        work();
    } catch (HTTPHeaderException& e) {
        log(e.toString(), 2);
        if (!framed) {
            // The request was not read to its end: where the next one starts is unknown.
            response.setKeepAlive(false);
            lingerOnClose = true;
        }
        response.sendError(e.getStatus(), e.getMessage(), true);
    } catch (ZuSocketException& e) {
        response.setKeepAlive(false);
        if (e.getId() == ZuSocketIO::ERR_READ_TIMEOUT) {
            ZuFormattedString detail("Max. %u Seconds allowed.",
                                     static_cast<unsigned>(config.receive_timeout / 1000));
            response.sendError(HTTP_STATUS_REQUEST_TIMEOUT, detail, true);
        }
    } catch (ZuException& e) {
        response.setKeepAlive(false);
        if (control != nullptr)
            control->logException(e, &client.getConnectionInfo());
        response.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR, e.getMessage(), true);
    }
}

// Reads the header block and parses it into request; false when the client sent nothing.
bool HTTPConnection::readRequest(HTTPRequest& request, HTTPIO& response,
                                 HTTPHeaderReader& reader, ZuString& target)
{
    response.reset();
    request.vHost = &hosts.getDefaultHost();
    bool anyLine = reader.readHeaderBlock(request.lines, fullHeader);
    log(fullHeader, 3);
    if (!anyLine)
        return false;
    fillFromConnection(request);
    HTTPRequestParser parser(request, response, config, answered);
    parser.parse(target);
    response.setExpectContinue(parser.expectsContinue());
    framed = true;
    chooseVirtualHost(request);
    return true;
}

void HTTPConnection::fillFromConnection(HTTPRequest& request)
{
    if (listener != nullptr) {
        const UniversalServerCFG& settings = listener->getConfig();
        request.serverAddr = settings.addressText;
        request.serverPort = settings.portText;
        request.serverName = settings.hostName;
    }
    request.remoteAddr = remoteAddr;
    request.remotePort = remotePort;
    request.documentRoot = config.docPath;
    request.https = client.isSSL();
}

void HTTPConnection::chooseVirtualHost(HTTPRequest& request)
{
    // hostName is empty whenever hostHeader is: both mean "no Host header".
    const ZuString& key = request.hostHeader.length() > 0 ? request.hostHeader : request.hostName;
    request.vHost = hosts.find(key);
    request.documentRoot = request.vHost->documentRoot;
    request.phpIni = request.vHost->phpIni;
}

// ---- the road of one request ------------------------------------------------------------------

void HTTPConnection::answerRequest(HTTPRequest& request, HTTPIO& response, const ZuString& target)
{
    request.resolveURI(target, HTTPRequest::RESOLVE_ALL);
    if (logIn(request) == Step::ANSWERED)
        return;
    if (walkFolders(request, response) == Step::ANSWERED)
        return;
    answerByMethod(request, response);
}

// A virtual directory with a login lets in its owner, or any user of the user table when it
// names none.
HTTPConnection::Step HTTPConnection::logIn(HTTPRequest& request)
{
    if (request.vDir == nullptr || !request.vDir->loginRequired)
        return Step::GO_ON;
    HTTPLogin login(&request, &hosts.getUserDB());
    const ZuString& owner = request.vDir->user;
    const char* requiredUser = owner.length() > 0 ? owner : login.getUser();
    return login.check(DIRECTORY_REALM, requiredUser) ? Step::GO_ON : Step::ANSWERED;
}

// Folders: one addressed without its trailing "/" is redirected to it (so relative links in
// its pages resolve), one with an index file serves it; then every folder level from the file's
// up to the document root is checked for the marker file "forbidden". WebDAV folders skip these
// steps.
HTTPConnection::Step HTTPConnection::walkFolders(HTTPRequest& request, HTTPIO& response)
{
    if (request.webDAV)
        return Step::GO_ON;
    if (existsPath(request.scriptFile, 1)) {
        if (request.scriptURI.charAt(request.scriptURI.length() - 1) != '/') {
            ZuString location(request.scriptURI);
            location += "/";
            response.redirect(location, 301);
            return Step::ANSWERED;
        }
        appendIndexFile(request);
    }
    // The file system decides about case; ".HTACCESS" is the same file as ".htaccess".
    if (isForbidden(request) || strncasecmp(request.fileName, ".ht", 3) == 0) {
        response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return Step::ANSWERED;
    }
    return Step::GO_ON;
}

void HTTPConnection::appendIndexFile(HTTPRequest& request)
{
    for (int i = 0; i < config.indexFilesCount && i < ServerCFG::MAX_INDEX_FILES; ++i) {
        const ZuString& name = config.indexFiles[i];
        ZuString candidate(request.documentRoot);
        candidate += request.scriptPath;
        candidate += name;
        if (name.length() == 0 || !existsPath(candidate, 0))
            continue;
        request.scriptURI += name;
        request.fileName = name;
        ScriptHandlerTable& handlers = request.vHost->cgi;
        while (handlers.hasMoreElements()) {
            if (request.scriptURI.indexOf(handlers.getCurrentKey()) >= 0) {
                request.scriptExtension = handlers.getCurrentKey();
                handlers.reset();
                break;
            }
        }
        request.scriptFile = candidate;
        return;
    }
}

// A marker file "forbidden" in the file's folder or any folder above it, up to the document
// root.
bool HTTPConnection::isForbidden(const HTTPRequest& request) const
{
    ZuString directory(request.scriptPath);
    int slash = directory.lastIndexOf('/');
    directory.truncate(slash > 0 ? static_cast<ZuULong>(slash) : 0);
    for (;;) {
        ZuString marker(request.documentRoot);
        marker += directory;
        marker += "/forbidden";
        if (existsPath(marker, 0))
            return true;
        if (directory.length() == 0)
            return false;
        slash = directory.lastIndexOf('/');
        directory.truncate(slash > 0 ? static_cast<ZuULong>(slash) : 0);
    }
}

void HTTPConnection::answerByMethod(HTTPRequest& request, HTTPIO& response)
{
    int method = request.methodIndex;
    if (method != METHOD_GET && method != METHOD_HEAD && method != METHOD_POST) {
        ZuFormattedString detail("HTTP-Method %s is not implemented.",
                                 static_cast<const char*>(request.method));
        response.sendError(HTTP_STATUS_NOT_IMPLEMENTED, detail, false);
        return;
    }
    // The collection of the users' WebDAV folders has no folder of its own.
    if (request.vDir != nullptr && request.vDir->directory.length() == 0) {
        response.sendError(HTTP_STATUS_FORBIDDEN,
                           "Take format /webdav-users/&lt:user&gt/&lt:filename&gt", false);
        return;
    }
    // A script is never sent as a file: its source may hold secrets.
    if (request.scriptExtension.length() > 0 &&
        request.vHost->cgi.containsKey(request.scriptExtension)) {
        response.sendError(HTTP_STATUS_NOT_IMPLEMENTED, "Script execution is not available.",
                           false);
        return;
    }
    answerStaticFile(request, response);
}

void HTTPConnection::answerStaticFile(HTTPRequest& request, HTTPIO& response)
{
    if (request.mimeType.length() == 0) {
        ZuString extension;
        ZuSystem::extractFileExtension(request.fileName, extension);
        extension.toLowerCase();
        request.mimeType = request.vHost->mimeTypes.getType(extension);
    }
    HTTPRange range = HTTPRange::parse(request.getHeader("RANGE", ""));
    const char* validator = request.getHeader("IF-MODIFIED-SINCE", nullptr);
    if (validator == nullptr)
        validator = request.getHeader("IF-RANGE", "");
    try {
        response.sendFile(request.scriptFile, request.mimeType,
                          request.methodIndex == METHOD_HEAD, validator, range);
    } catch (ZuFileNotFoundException&) {
        log(ZuFormattedString("File not found: %s, MimeType=%s",
                              static_cast<const char*>(request.scriptFile),
                              static_cast<const char*>(request.mimeType)),
            2);
        response.sendError(HTTP_STATUS_NOT_FOUND, request.scriptURI, false);
    }
}

// ---- end of a request ---------------------------------------------------------------------------

// Finishes the answer and decides whether the connection carries another request.
bool HTTPConnection::endRequest(const HTTPRequest& request, HTTPIO& response,
                                HTTPHeaderReader& reader)
{
    response.finish();
    std::uint64_t unread = 0;
    if (request.contentLength > 0 &&
        static_cast<std::uint64_t>(request.contentLength) > response.getBodyBytesRead())
        unread = static_cast<std::uint64_t>(request.contentLength) - response.getBodyBytesRead();
    if (unread > 0)
        lingerOnClose = true;
    bool keepAlive = response.isKeepAlive();
    if (!keepAlive)
        close();
    if (control != nullptr)
        control->onRequestDone();
    if (!keepAlive)
        return false;
    ++answered;
    if (answered >= config.keep_alive_max_requests) {
        close();
        return false;
    }
    // The body nobody read is dropped, so the next request starts where it should; a large
    // one ends the connection instead.
    if (unread > MAX_SKIPPED_BODY) {
        close();
        return false;
    }
    if (unread > 0 && !reader.discardBody(unread)) {
        lingerOnClose = false;  // the client went away or stopped sending
        close();
        return false;
    }
    lingerOnClose = false;
    return true;
}

ZuULong HTTPConnection::firstReadTimeout() const
{
    if (listener != nullptr)
        return listener->getConfig().recvTimeout;
    return static_cast<ZuULong>(config.receive_timeout);
}

void HTTPConnection::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, &client.getConnectionInfo());
}
