#include "HTTPConnection.h"

#include "AccessLog.h"
#include "http/HTTPHeaderReader.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPRequestParser.h"
#include "http/UniversalServer.h"
#include "http/UniversalSocket.h"
#include "VHostTable.h"

#include "access/ModRewrite.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"

#include <poll.h>

#include <chrono>
#include <string_view>

// The dispatcher's method indexes follow the parser's method table.
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_OPTIONS]) ==
              "OPTIONS");
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_TRACE]) ==
              "TRACE");
static_assert(std::string_view(HTTPRequestParser::METHODS[RequestDispatcher::METHOD_PROPFIND]) ==
              "PROPFIND");
static_assert(RequestDispatcher::METHOD_COPY == HTTPRequestParser::METHOD_COUNT - 1);

HTTPConnection::HTTPConnection(UniversalSocket& client, UniversalServer* listener,
                               CorvaneControl* control, const ServerCFG& config,
                               VHostTable& hosts, ModRewrite* modRewrite)
    : client(client),
      listener(listener),
      control(control),
      config(config),
      hosts(hosts),
      modRewrite(modRewrite),
      pipeline(config, hosts, modRewrite),
      dispatcher(config, control, &client.getConnectionInfo()),
      errors(control, &client.getConnectionInfo(), config.receive_timeout),
      answered(client.getRequestCount()),
      framed(false),
      lingerOnClose(false),
      accessLogOn(false)
{
    client.getPeerName(remoteAddr, remotePort);
    dispatcher.setWebDAV(&hosts.getUserDB(),
                         [this](const char* path) { return pipeline.isServerFolder(path); });
}

bool HTTPConnection::serveRequest()
{
    log("Begin working", 2);
    fullHeader.clear();
    framed = false;
    accessLogOn = config.enableLog;
    currentUser.clear();
    HTTPIO response(control, &client);
    HTTPRequest request(control, &response);
    response.setCompression(config.content_encoding);
    response.setRequest(&request);
    if (modRewrite != nullptr) {
        // Nothing of the previous request (its files, its user) may reach this one.
        modRewrite->startRequest();
        response.setModRewrite(modRewrite);
    }
    // Every read of a request after the first waits keep_alive_timeout, body reads included.
    ZuULong timeout = answered > 0 ? static_cast<ZuULong>(config.keep_alive_timeout)
                                   : firstReadTimeout();
    HTTPHeaderReader reader(client, timeout);
    if (client.isWaitExpired()) {
        // The reception waited the time-out out already.
        client.setWaitExpired(false);
        reader.expire();
    }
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

bool HTTPConnection::hasBufferedRequest()
{
    try {
        // Decrypted bytes OpenSSL holds join the buffer first (they come without waiting).
        while (client.isSSL() && client.getPendingCount() > client.getBufferedCount()) {
            if (client.receive(true, HTTPHeaderReader::BUFFER_LIMIT) <= 0)
                break;
        }
    } catch (ZuException&) {
        return false;
    }
    return client.getBufferedCount() > 0 &&
           HTTPHeaderReader::isBlockReady(client.getBufferedData(), client.getBufferedCount());
}

bool HTTPConnection::awaitRequest(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd wait{client.getHandle(), POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, left) <= 0)
            return false;
        try {
            if (client.isSSL()) {
                // A TLS record may arrive in pieces: only whole ones are read without waiting.
                client.setNonBlocking(true);
                int n = client.receive(false, HTTPHeaderReader::BUFFER_LIMIT);
                client.setNonBlocking(false);
                if (n <= 0)
                    return false;
            } else if (client.receive(false, HTTPHeaderReader::BUFFER_LIMIT) <= 0) {
                return false;
            }
        } catch (ZuException&) {
            client.setNonBlocking(false);
            return false;
        }
        if (hasBufferedRequest())
            return true;
    }
}

// Reads the request and answers it; false when no request came (the connection is over).
bool HTTPConnection::handleRequest(HTTPRequest& request, HTTPIO& response,
                                   HTTPHeaderReader& reader)
{
    ZuString target;
    bool read = false;
    bool noRequest = false;
    for (;;) {
        ZuString errorDocument;
        RequestErrorMapper::Outcome outcome = errors.run(
            response,
            [&] {
                if (!read) {
                    noRequest = !readRequest(request, response, reader, target);
                    read = true;
                    if (noRequest)
                        return;
                }
                answerRequest(request, response, target);
            },
            framed, errorDocument);
        if (outcome == RequestErrorMapper::Outcome::ERROR_DOCUMENT && read) {
            // An error document on this server is served through the same steps, with the
            // same request and response.
            target = errorDocument;
            continue;
        }
        if (outcome == RequestErrorMapper::Outcome::REFUSED && !framed)
            lingerOnClose = true;  // the request was not read to its end
        if (outcome == RequestErrorMapper::Outcome::SOCKET_FAILED)
            accessLogOn = false;
        return !noRequest;
    }
}

// Reads the header block and parses it into request; false when the client sent nothing.
bool HTTPConnection::readRequest(HTTPRequest& request, HTTPIO& response,
                                 HTTPHeaderReader& reader, ZuString& target)
{
    response.reset();
    request.vHost = &hosts.getDefaultHost();
    // Filled first, so a block refused while it is read still logs who sent it.
    fillFromConnection(request);
    bool anyLine = reader.readHeaderBlock(request.lines, fullHeader);
    log(fullHeader, 3);
    if (!anyLine)
        return false;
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
    // A host with its own access log logs every request, whatever enableLog says.
    if (request.vHost->accessLog.length() > 0)
        accessLogOn = true;
}

// ---- the road of one request ------------------------------------------------------------------

// The walk of the target, then the answer of what the walk left unanswered.
void HTTPConnection::answerRequest(HTTPRequest& request, HTTPIO& response, const ZuString& target)
{
    RequestDispatcher::WalkResult walk;
    if (pipeline.run(request, response, target, walk))
        return;
    dispatcher.dispatch(request, response, walk, currentUser);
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
    writeAccessLog(request, response);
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

// The user of the line: the .htaccess login for the methods up to OPTIONS, the WebDAV login for
// the WebDAV methods. The login of a virtual directory is not logged.
void HTTPConnection::writeAccessLog(const HTTPRequest& request, const HTTPIO& response)
{
    if (!accessLogOn)
        return;
    const char* user = "";
    if (request.methodIndex >= RequestDispatcher::METHOD_PROPFIND)
        user = currentUser;
    else if (modRewrite != nullptr)
        user = modRewrite->getAuthUser();
    AccessLog::write(config, request, response, user);
}

ZuULong HTTPConnection::firstReadTimeout() const
{
    if (listener != nullptr)
        return listener->getConfig().recvTimeout;
    return static_cast<ZuULong>(config.receive_timeout);
}

void HTTPConnection::log(const char* message, int level)
{
    if (control != nullptr && control->isLogged(level))
        control->log(message, level, &client.getConnectionInfo());
}
