/*
 * Fetches one URL per call and hands back the status code, headers and decoded body. get() parses
 * the URL, connects a socket and builds the request text; exchange() sends it, plainly or through
 * TLS, collects the raw response in one string, splits off the header block and then removes
 * chunked coding. The TLS context lives as long as the client, while each TLS request gets a new
 * connection object from it. The pointer to the socket in use and the abort flag are shared with
 * the thread that calls abort(), so both are touched only under activeLock.
 */
#include "cron/HTTPClient.h"

#include "cron/URL.h"

#include "ZuSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

HTTPClientException::HTTPClientException(const char* message, int id)
    : ZuException("HTTPClientException", message != nullptr ? message : "Unknown HTTP-Error", id, 0)
{
}

namespace {

// Gives the TLS exchange the guard that keeps the descriptor alive while OpenSSL uses it, so an
// abort from another thread shuts the connection down without the number being reused under it.
class ClientSocket : public ZuSocket {
public:
    using ZuSocket::ZuSocket;
    using ZuSocket::InUse;
};

const char* const REQUEST_TEMPLATE =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nCache-Control: max-age=0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
    "Upgrade-Insecure-Requests: 1\r\nUser-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/49.0.2623.112 Safari/537.36";

// The text of the first queued OpenSSL error's library, as the job's log line names it.
[[noreturn]] void throwTLSError()
{
    // Takes the oldest error off the queue before the rest is cleared, so leftovers are not blamed
    // on a later call. With no queued error, or a library OpenSSL has no text for, the null
    // pointer becomes "Unknown HTTP-Error" in the exception.
    const unsigned long code = ERR_get_error();
    const char* library = code != 0 ? ERR_lib_error_string(code) : nullptr;
    ERR_clear_error();
    throw HTTPClientException(library, -1);
}

bool isLoopback(const ZuSocket& socket)
{
    if (!socket.isIPV6())
        return (ntohl(socket.getIpAddress()) >> 24) == 127;
    const in6_addr address = socket.getIpAddressIPV6();
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

// Trims spaces, tabs and CRs at both ends.
void trimField(ZuString& text)
{
    text.trim();
}

}  // namespace

HTTPClient::HTTPClient()
{
    createSSL();
}

HTTPClient::~HTTPClient()
{
    freeSSL();
}

void HTTPClient::createSSL()
{
    // Frees what an earlier call made, so calling createSSL() again replaces the context instead
    // of leaking it.
    freeSSL();
    ERR_clear_error();
    sslContext = SSL_CTX_new(TLS_client_method());
    if (sslContext == nullptr)
        throw HTTPClientException("Cannot create SSL Context", -1);
    SSL_CTX_set_min_proto_version(sslContext, TLS1_2_VERSION);
    // A server that closes without close_notify has still sent its whole "Connection: close"
    // response; the end of the stream is the end of the body.
    SSL_CTX_set_options(sslContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Loads the trust store into the context only. Whether a certificate is checked against it is
    // decided for each connection in newConnection().
    SSL_CTX_set_default_verify_paths(sslContext);
}

void HTTPClient::freeSSL()
{
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (sslContext != nullptr) {
        SSL_CTX_free(sslContext);
        sslContext = nullptr;
    }
}

SSL* HTTPClient::newConnection(const char* host, bool verify)
{
    // The connection object of the previous TLS request is kept until here or until freeSSL(), so
    // a client holds at most one at a time.
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    ssl = SSL_new(sslContext);
    if (ssl == nullptr)
        throw HTTPClientException("Cannot create SSL Session", -1);
    // Sends the host name in the handshake, with or without verification, so a server with several
    // certificates can pick the right one.
    SSL_set_tlsext_host_name(ssl, host);
    if (verify) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        // SSL_VERIFY_PEER alone checks just the certificate chain. Without the expected host name,
        // a valid certificate issued for some other host would be accepted.
        if (SSL_set1_host(ssl, host) != 1)
            throwTLSError();
    }
    return ssl;
}

int HTTPClient::get(const char* url, const char* extra, ZuString& body, Headers& headers,
                    bool forceTLS)
{
    URL target(url);
    // A URL without a host (a relative redirect) would connect to 0.0.0.0, this machine.
    if (target.getHost().length() == 0)
        throw MalformedURLException("URL has no host", 0);

    ClientSocket socket(target.getHost(), target.getPort(), true);
    socket.create(false);
    {
        // Registered before connect(), so abort() can already reach the socket while the
        // connection is being made. Clearing the flag keeps an abort of an earlier request from
        // ending this one.
        std::lock_guard<std::mutex> guard(activeLock);
        active = &socket;
        aborted = false;
    }
    // Runs on every way out of get(), exceptions included. It is declared after the socket and
    // therefore destroyed before it, so active is null again before the socket it pointed to goes
    // away.
    struct Release {
        HTTPClient& client;
        ZuSocket& socket;
        ~Release()
        {
            std::lock_guard<std::mutex> guard(client.activeLock);
            client.active = nullptr;
            socket.close();
        }
    } release{*this, socket};

    socket.connect();
    socket.setRecvTimeout(timeout > 0 ? static_cast<ZuULong>(timeout) : 0);
    {
        // Notices an abort that came during connect(), before anything is sent.
        std::lock_guard<std::mutex> guard(activeLock);
        if (aborted)
            throw HTTPClientException("Request aborted", -1);
    }

    ZuString request;
    buildRequest(request, target.getPath(), target.getHost(), target.getPort(), extra);
    SSL* tls = nullptr;
    // Looks at the address of the connected socket, not at the name in the URL, so the exemption
    // from verification depends on where the name really led.
    if (target.getProtocol().equals("https") || forceTLS)
        tls = newConnection(target.getHost(), !isLoopback(socket));
    return exchange(socket, request, body, headers, tls);
}

void HTTPClient::buildRequest(ZuString& request, const char* path, const char* host, int,
                              const char* extra)
{
    // Built whole: a long path must reach the server complete, never cut at a buffer size.
    request.assign("GET /");
    request.append(path != nullptr ? path : "");
    // The template is cut at its two "%s" marks, and the 2 added to each skips the mark itself.
    // afterPath starts at " HTTP/1.1", and the text up to hostMark ends with "Host: ". The
    // template's last line has no line end, which is why extra lines must begin with "\r\n" and
    // why the closing "\r\n\r\n" ends both that line and the header block.
    const char* afterPath = std::strchr(REQUEST_TEMPLATE, '%') + 2;
    const char* hostMark = std::strchr(afterPath, '%');
    request.append(afterPath, static_cast<ZuULong>(hostMark - afterPath));
    request.append(host != nullptr ? host : "");
    request.append(hostMark + 2);
    if (extra != nullptr)
        request.append(extra);
    request.append("\r\n\r\n");
}

void HTTPClient::appendBounded(ZuString& response, const char* data, ZuULong count)
{
    // Tested before the bytes are added, so the string never grows beyond the limit. The response
    // is still raw here, so status line, headers and chunk sizes count too.
    if (response.length() + count > MAX_RESPONSE)
        throw HTTPClientException("Response too large", -1);
    response.append(data, count);
}

void HTTPClient::readPlain(ZuSocket& socket, ZuString& response)
{
    char block[512];
    for (;;) {
        int count = 0;
        try {
            count = socket.read(block, sizeof block, false);
        } catch (const ZuSocketException& e) {
            // Only a time-out is passed on, because the server may still have had data to send.
            // Other read errors count as the end of the response, and parseResponse() decides
            // whether what arrived is usable.
            if (e.getId() == -5)
                throw;
            return;  // closed by the server (or broken): the response ends here
        }
        if (count <= 0)
            return;
        appendBounded(response, block, static_cast<ZuULong>(count));
    }
}

void HTTPClient::readTLS(ZuSocket& socket, const ZuString& request, ZuString& response, SSL* tls)
{
    ClientSocket::InUse use(socket);
    ERR_clear_error();
    if (use.handle() < 0 || SSL_set_fd(tls, use.handle()) != 1)
        throwTLSError();
    if (SSL_connect(tls) != 1) {
        // When the handshake failed over the certificate, the verification result gives the
        // precise reason, such as an expired certificate; throwTLSError() could name just the
        // OpenSSL library.
        const long verified = SSL_get_verify_result(tls);
        if (verified != X509_V_OK) {
            ZuFormattedString text("Certificate verification failed: %s",
                                   X509_verify_cert_error_string(verified));
            throw HTTPClientException(text, -1);
        }
        throwTLSError();
    }
    if (SSL_write(tls, request.getBuf(), static_cast<int>(request.length())) <= 0)
        throwTLSError();
    char block[1024];
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry there could make
        // a normal end of the stream look like a failure.
        ERR_clear_error();
        const int count = SSL_read(tls, block, sizeof block);
        if (count <= 0) {
            const int reason = SSL_get_error(tls, count);
            if (reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
                throw ZuSocketException("Read timeout", -5);
            if (reason == SSL_ERROR_SSL && ERR_peek_error() != 0)
                throwTLSError();
            break;
        }
        appendBounded(response, block, static_cast<ZuULong>(count));
    }
    SSL_shutdown(tls);
}

int HTTPClient::exchange(ZuSocket& socket, const ZuString& request, ZuString& response,
                         Headers& headers, SSL* tls)
{
    response.clear();
    if (tls != nullptr) {
        readTLS(socket, request, response, tls);
    } else {
        socket.write(request);
        readPlain(socket, response);
    }
    StatusLine status;
    const int code = parseResponse(response, status, headers);
    if (code == -1)
        throw HTTPClientException("No HTTP-Header available !", -1);
    if (headers.containsKey("Transfer-Encoding")) {
        // Decoding has to follow parseResponse(), which leaves only the body in response; before
        // that the header block would be read as a chunk size.
        ZuString coding(headers.get("Transfer-Encoding"));
        coding.toLowerCase();
        if (coding.indexOf("chunked") >= 0 && !decodeChunked(response))
            throw HTTPClientException("Malformed chunked body", -1);
    }
    return code;
}

int HTTPClient::parseResponse(ZuString& response, StatusLine& status, Headers& headers)
{
    headers.removeAll();
    // A blank line made of bare LFs is accepted when no CRLF one is found. For "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\nhi", end is 21 and separator 4, so the body starts at byte 25.
    int end = response.indexOf("\r\n\r\n");
    int separator = 4;
    if (end < 0) {
        end = response.indexOf("\n\n");
        separator = 2;
    }
    if (end < 0)
        return -1;
    ZuString block(reinterpret_cast<const char*>(response.getBuf()), static_cast<ZuULong>(end));
    ZuString body(reinterpret_cast<const char*>(response.getBuf()) + end + separator,
                  response.length() - static_cast<ZuULong>(end + separator));
    response = std::move(body);

    const char* cursor = block;
    const char* const blockEnd = cursor + block.length();
    bool first = true;
    // The last line has no '\n' within the block, so it runs to blockEnd and cursor then moves one
    // past it, which ends the loop. An empty block still gives one empty line, which fails as a
    // status line.
    while (cursor <= blockEnd) {
        const char* lineEnd = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<size_t>(blockEnd - cursor)));
        if (lineEnd == nullptr)
            lineEnd = blockEnd;
        ZuString line(cursor, static_cast<ZuULong>(lineEnd - cursor));
        cursor = lineEnd + 1;
        if (first) {
            first = false;
            ZuString rest;
            // "HTTP/1.1 404 Not Found" splits into the version, 404 and the reason "Not Found";
            // the second split leaves the blanks within the reason alone.
            if (!line.split(" ", status.version, rest, false))
                return -1;
            ZuString codeText;
            if (!rest.split(" ", codeText, status.reason, false))
                return -1;
            status.code = std::atoi(codeText);
            trimField(status.reason);
            continue;
        }
        ZuString name, value;
        if (line.split(":", name, value, false)) {
            trimField(name);
            trimField(value);
            headers.put(name, value);
        }
    }
    return status.code;
}

bool HTTPClient::decodeChunked(ZuString& body)
{
    ZuString decoded;
    const char* data = body;
    const ZuULong total = body.length();
    ZuULong pos = 0;
    for (;;) {
        // Also the exit for a body that stops before its closing 0 chunk: no line is left, so it
        // counts as malformed. In "5\r\nhello\r\n0\r\n\r\n" the size line ends at 3, the data at
        // 8, and the next size line starts at 10.
        const char* lineEnd = static_cast<const char*>(std::memchr(data + pos, '\n', total - pos));
        if (lineEnd == nullptr)
            return false;
        char* sizeEnd = nullptr;
        // Reads the size as hexadecimal and stops at the first other character, so "1a;x=1" gives
        // 26 and the chunk extension is ignored.
        const unsigned long long size = std::strtoull(data + pos, &sizeEnd, 16);
        if (sizeEnd == data + pos)
            return false;
        pos = static_cast<ZuULong>(lineEnd - data) + 1;
        if (size == 0)
            break;  // trailer lines, if any, are not kept
        // Compared with the bytes that remain rather than by adding size to pos, which could
        // overflow for a huge size.
        if (size > total - pos)
            return false;
        decoded.append(data + pos, static_cast<ZuULong>(size));
        pos += static_cast<ZuULong>(size);
        if (pos < total && data[pos] == '\r')
            ++pos;
        if (pos >= total || data[pos] != '\n')
            return false;
        ++pos;
    }
    // Replaced only on success; after a false return body still holds the coded text.
    body = std::move(decoded);
    return true;
}

void HTTPClient::abort()
{
    // get() clears active under the same lock before its socket is destroyed, so the socket closed
    // here still exists.
    std::lock_guard<std::mutex> guard(activeLock);
    aborted = true;
    if (active != nullptr)
        active->close();
}
