#pragma once
// FCGIClient: runs one script request through a FastCGI responder and turns the responder's
// output into the HTTP answer: a pooled PHP process (FCGIProcessPool) or an outside FastCGI
// server at "host:port", "[v6]:port" or a Unix-domain socket path.
//
// One client per request, on the worker's thread. An outside responder is asked to close the
// connection after the request. A pooled process is asked to keep it: after a clean exchange the
// connection goes back to the pool with the process and serves its next request, unless the
// process closed it meanwhile (then a new one is opened).
//
// The time-out bounds the wait for a busy pool's process and every wait on an outside responder.
// A pooled process's connection has none: its script runs as long as PHP lets it (its own
// max_execution_time), as php-fpm's do.

#include "FCGIProcessPool.h"
#include "FCGIResponse.h"

#include "ZuSocket.h"
#include "ZuString.h"

#include <cstddef>
#include <string>

class FCGIAnswerSink;
class HTTPIO;
class HTTPRequest;

class FCGIClient {
public:
    // Where a gateway address leads.
    struct Address {
        bool local = false;   // a Unix-domain socket
        ZuString path;        // local: the socket path
        ZuString host;        // else: the host name or address literal (no brackets)
        ZuString port;        // else: the port text

        // The address as the log names it: the path, or "host:port" ("[v6]:port").
        std::string toString() const;
    };

    FCGIClient() = default;
    ~FCGIClient();
    FCGIClient(const FCGIClient&) = delete;
    FCGIClient& operator=(const FCGIClient&) = delete;

    // The receive and send time-out of a connection to an outside responder and the longest wait
    // for a free pool slot, in ms (0: none).
    void setTimeout(int ms) { timeout = ms; }
    // The time-out of a connection to a pooled process: none.
    static constexpr int POOLED_TIMEOUT = 0;

    // Runs the request. gateway is an address, or "command pattern | address pattern" for a
    // process of pool (see FCGIProcessPool::acquire). Answers 504 "Gateway Timeout" when no
    // connection can be had within the time-out ("FCGI is busy.", logged) or the responder
    // (an outside one) stays silent for it. An answer cut short or faulty is never sent as whole
    // (endAnswer). Throws ZuException "FCGI connection via TCP/IP failed: %s:%s" or
    // "FCGI connection via NamedPipe failed: %s (ErrCode %u)" when the responder cannot be
    // reached, and ZuException for other failures before the answer went out (the worker
    // answers 500).
    void execute(const char* gateway, HTTPRequest& request,
                 FCGIProcessPool& pool = FCGIProcessPool::instance());

    // Splits an address: a text starting with "/" or holding no ":" is a socket path; "[v6]:port"
    // and "host:port" (split at the first ":") are TCP.
    static Address parseAddress(const char* text);

    // Gives fd (a Unix-domain connection) the receive and send time-out ms.
    static void setTimeouts(int fd, int ms);
    // Connects to the Unix-domain socket at path (its descriptor with the time-out timeoutMs,
    // non-blocking when asked, in fd): 0, else the errno value of the attempt.
    static int openLocal(const char* path, int timeoutMs, bool nonBlocking, int& fd);
    // The port of a TCP responder (1 to 65535, digits only); false when it is none.
    static bool parsePort(const ZuString& text, int& port);
    // The records that open a request: BEGIN_REQUEST (keepConnection: the responder keeps the
    // connection after it) and every variable and header in PARAMS records, with their end.
    static void appendRequestHead(std::string& out, HTTPRequest& request, bool keepConnection);
    // A connection kept with a pooled process (fd, -1: none) can serve the next request: nothing
    // unread waits on it and the process has not closed its end; it then gets the time-out
    // timeout unless it has it (keptTimeout). Else it is closed.
    static bool useKept(int fd, int keptTimeout, int timeout);

    // One read of at most length bytes from the responder; 0 at the end of the stream. Throws
    // ZuSocketException "Read timeout" (-5) after the time-out.
    std::size_t read(void* buffer, std::size_t length);
    // Sends all length bytes; throws ZuSocketException on failure.
    void write(const void* data, std::size_t length);
    // Closes the connection (nothing when none is open).
    void close();

    // What is logged when no connection to a responder can be had within the time-out.
    static constexpr const char* BUSY = "FCGI is busy.";
    // No process of a busy pool came within timeoutMs: the 504 answer "Max. <n> Seconds" when
    // the answer's header has not gone out, else the body is cut.
    static void answerTimeout(HTTPIO& response, int timeoutMs);
    // The responder at address stayed silent for timeoutMs: logged with the setting, then as
    // answerTimeout (FCGIAnswerSink::fail).
    static void failTimeout(FCGIAnswerSink& sink, HTTPRequest& request, const char* address,
                            int timeoutMs);
    // Completes the answer the responder at address gave (the stream ended as end tells): whole
    // when it ended cleanly with a usable answer (FCGIAnswerSink::end); otherwise the fault is
    // logged and the client gets 502 "Bad Gateway", or a cut body when the header went out.
    static void endAnswer(FCGIAnswerSink& sink, const FCGIResponse& parser, FCGIResponse::End end,
                          HTTPRequest& request, const char* address);

private:
    enum class Connect { CONNECTED, BUSY };

    Connect connect(const Address& address);
    int connectLocal(const ZuString& path);
    Connect connectPooled(const char* gateway, FCGIProcessPool& pool);
    void sendRequest(HTTPRequest& request, HTTPIO& response);
    void readResponse(HTTPRequest& request, HTTPIO& response);
    void finishExchange(bool clean, bool reusable = false);
    bool useKeptConnection(int fd, int keptTimeout);

    ZuSocket socket;
    int pipe = -1;                    // the Unix-domain socket; -1: the TCP socket is used
    int timeout = 30000;
    bool keepConnection = false;      // the responder is a pooled process: keep the connection
    Process* lent = nullptr;
    FCGIProcessPool* lender = nullptr;
    std::string peer;                 // the responder's address, for the log
};
