#pragma once
// HTTPConnection: serves the requests of one client connection for a worker. Each request is
// read and parsed (HTTPHeaderReader, HTTPRequestParser), given its virtual host, run through the
// steps that answer it, and finished; then the connection either carries the next request
// (keep-alive) or is closed.
//
// The road of one request (serveRequest): read and parse the header block, choose the virtual
// host, walk the target (RequestPipeline: resolve, server folders and login, folder redirect,
// index file, "forbidden" markers, ".ht" names, .htaccess and its rewrite passes), answer it
// (RequestDispatcher: listing, script, static file, OPTIONS, refusals, WebDAV), finish the
// answer, report the request to the control interface and append the access-log line. A failure
// at any step becomes an error page (RequestErrorMapper); an error document on this server is
// served by walking its path with the same request and response.
//
// Keep-alive: only a request that asked for it explicitly keeps the connection (see
// HTTPRequestParser); after keep_alive_max_requests answers, an answer without keep-alive, or a
// failed read the connection closes. The first request waits the listener's receive time-out,
// later ones keep_alive_timeout; a client that sends nothing in time gets 408. A request body
// nobody read is dropped (up to MAX_SKIPPED_BODY bytes) before the next request; a larger one
// ends the connection.
//
// Lives on the worker's thread for one connection; owns nothing it is given.

#include "RequestDispatcher.h"
#include "RequestErrorMapper.h"
#include "RequestPipeline.h"

#include "ZuString.h"

#include <cstdint>

class CorvaneControl;
class HTTPHeaderReader;
class HTTPIO;
class HTTPRequest;
class ModRewrite;
class UniversalServer;
class UniversalSocket;
class VHostTable;
struct ServerCFG;

class HTTPConnection {
public:
    // A request body up to this size that nobody read is read and dropped before the next
    // request of the connection.
    static constexpr std::uint64_t MAX_SKIPPED_BODY = 1 << 20;
    // Before a connection with unread input closes, its input is drained for at most this long
    // and this much, so the answer is not destroyed by a reset (RFC 9112 section 9.6).
    static constexpr unsigned LINGER_MS = 2000;
    static constexpr std::uint64_t LINGER_BYTES = 1 << 20;

    // client: the connection after its TLS handshake, its answered requests counted in its
    // request count; listener: the listener that accepted it
    // (its settings give the server address, port and name; null: none); control: log and
    // request-done target (may be null); config and hosts: the worker's configuration and
    // virtual hosts; modRewrite: the worker's .htaccess engine (null: none).
    HTTPConnection(UniversalSocket& client, UniversalServer* listener, CorvaneControl* control,
                   const ServerCFG& config, VHostTable& hosts, ModRewrite* modRewrite);

    // Serves the next request of the connection. True when the connection stays open for
    // another; false when it is over (it is closed then).
    bool serveRequest();
    // Closes the connection between two requests.
    void close();
    // A whole header block of the next request is buffered already (pipelined), so it can be
    // served without waiting.
    bool hasBufferedRequest();
    // Waits up to ms milliseconds for the next request's header block to arrive complete; true
    // when it did. A busy client's next request then costs no hand-over to the reception and
    // back.
    bool awaitRequest(int ms);
    // Requests answered on this connection, those before this object included.
    int getAnswered() const { return answered; }

private:
    bool handleRequest(HTTPRequest& request, HTTPIO& response, HTTPHeaderReader& reader);
    bool readRequest(HTTPRequest& request, HTTPIO& response, HTTPHeaderReader& reader,
                     ZuString& target);
    void fillFromConnection(HTTPRequest& request);
    void chooseVirtualHost(HTTPRequest& request);
    void answerRequest(HTTPRequest& request, HTTPIO& response, const ZuString& target);

    bool endRequest(const HTTPRequest& request, HTTPIO& response, HTTPHeaderReader& reader);
    void writeAccessLog(const HTTPRequest& request, const HTTPIO& response);
    ZuULong firstReadTimeout() const;
    void log(const char* message, int level);

    UniversalSocket& client;
    UniversalServer* listener;
    CorvaneControl* control;
    const ServerCFG& config;
    VHostTable& hosts;
    ModRewrite* modRewrite;
    RequestPipeline pipeline;
    RequestDispatcher dispatcher;
    RequestErrorMapper errors;
    int answered;             // requests answered on this connection
    ZuString remoteAddr;
    ZuString remotePort;
    ZuString fullHeader;      // the raw header block of the current request
    bool framed;              // the current request was read up to its body
    bool lingerOnClose;       // input may be left unread when the connection closes
    bool accessLogOn;         // the current request gets an access-log line
    ZuString currentUser;     // the user of a WebDAV login, for the access log
};
