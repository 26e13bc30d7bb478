#pragma once
// HTTPClient: the small HTTP/1.1 client of the URL jobs. Each get() opens its own connection
// (plain TCP or TLS), sends one GET request with "Connection: close" and reads the response until
// the server closes the connection.
//
// HTTPS certificates are verified against the system's trust store and the host name, except for
// servers on a loopback address: those are this machine's own servers, usually with Corvane's
// self-made certificate, and are taken without verification.
//
// One client is used by one thread; abort() may be called from another thread.

#include "ZuException.h"
#include "ZuHashtable.h"
#include "ZuString.h"

#include <mutex>

class ZuSocket;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class HTTPClientException : public ZuException {
public:
    // A null message becomes "Unknown HTTP-Error".
    HTTPClientException(const char* message, int id);
};

class HTTPClient {
public:
    using Headers = ZuHashtable<ZuString, ZuString>;

    struct StatusLine {
        ZuString version;
        ZuString reason;
        int code = 0;
    };

    // The most body bytes one response may bring; a longer response fails the request.
    static constexpr ZuULong MAX_RESPONSE = 64UL * 1024 * 1024;

    // Null handles, time-out 600000 ms, then createSSL (throws as it does).
    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Makes the TLS client context. Throws HTTPClientException "Cannot create SSL Context" (-1).
    void createSSL();
    // Frees the connection object and the context.
    void freeSSL();
    // The receive time-out of every connection, in milliseconds.
    void setTimeout(int ms) { timeout = ms; }

    // Fetches url with extra header lines (each beginning with "\r\n"); TLS for https or when
    // forceTLS is set. body receives the body (chunked coding removed), headers the response's
    // header lines (a repeated name keeps the last value). Returns the status code. Throws
    // MalformedURLException (bad protocol or no host), ZuUnknownHostException, ZuSocketException
    // ("Cannot connect to %s:%u" -2, "Read timeout" -5) and HTTPClientException.
    int get(const char* url, const char* extra, ZuString& body, Headers& headers, bool forceTLS);

    // The request text for path (without its leading "/") and host; port is not sent.
    static void buildRequest(ZuString& request, const char* path, const char* host, int port,
                             const char* extra);
    // Sends request on the connected socket (through ssl when not null), reads the response to its
    // end and parses it: response then holds the body. Returns the status code.
    int exchange(ZuSocket& socket, const ZuString& request, ZuString& response, Headers& headers,
                 SSL* tls);
    // Splits a whole response: response keeps only the body (as received), status and headers
    // are filled. Returns the status code, or -1 when there is no header block or the status
    // line has fewer than two spaces.
    static int parseResponse(ZuString& response, StatusLine& status, Headers& headers);
    // Removes the chunked transfer coding from body in place; false when it is malformed.
    static bool decodeChunked(ZuString& body);

    // Ends a request in progress on another thread (its read fails at once). Thread-safe.
    void abort();

private:
    void readPlain(ZuSocket& socket, ZuString& response);
    void readTLS(ZuSocket& socket, const ZuString& request, ZuString& response, SSL* tls);
    SSL* newConnection(const char* host, bool verify);
    static void appendBounded(ZuString& response, const char* data, ZuULong count);

    SSL_CTX* sslContext = nullptr;
    SSL* ssl = nullptr;
    int timeout = 600000;

    std::mutex activeLock;
    ZuSocket* active = nullptr;  // the socket of the request in progress
    bool aborted = false;
};
