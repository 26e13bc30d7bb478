#pragma once
// HTTPRequestParser: turns the header lines of one request (HTTPRequest::lines, the request line
// first) into the request's fields and header table, and answers the client's keep-alive wish on
// the response object.
//
// Keep-alive is given only to an explicit "Connection: keep-alive" (exact text) while the
// keep_alive setting is on; the answer then carries "Connection: keep-alive" and
// "Keep-Alive: timeout=<s>, max=<n>", or "Connection: close" once the connection has answered its
// last request. The body is framed by Content-Length or by the chunked transfer coding (RFC 9112
// section 6); every other framing is refused, since its body could be read as the next request.
//
// A parser serves one request on the worker's thread.

#include "ZuString.h"

#include <cstdint>
#include <functional>
#include <string_view>

class HTTPIO;
class HTTPRequest;
struct ServerCFG;

class HTTPRequestParser {
public:
    // The request target of a request line may be at most this long.
    static constexpr std::size_t MAX_TARGET_LENGTH = 4096;

    // The methods by HTTPRequest::methodIndex; the dispatcher's method switch follows this order.
    static constexpr const char* METHODS[] = {"GET",  "HEAD",     "POST",      "TRACE", "CONNECT",
                                              "OPTIONS", "PROPFIND", "PROPPATCH", "MKCOL",
                                              "PUT",  "DELETE",   "MOVE",      "COPY"};
    static constexpr int METHOD_COUNT = sizeof METHODS / sizeof METHODS[0];
    // The index of the upper-case method in METHODS, -1 when it is none of them.
    static int findMethod(const char* method);

    // answered: how many requests the connection has answered before this one. config gives
    // keep_alive, keep_alive_max_requests, keep_alive_timeout and httpPort. Neither object is
    // owned; both must outlive the parser.
    HTTPRequestParser(HTTPRequest& request, HTTPIO& response, const ServerCFG& config,
                      int answered);

    // Parses request.lines (at least one) into the request and returns the request target in
    // target. Throws HTTPHeaderException:
    //   400 "Unknown HTTP method %s."                       (method not in METHODS)
    //   505 "No HTTP version number sent."                  (no version after the target)
    //   505 "HTTP version number must be >=0.9"             (a version below 0.8)
    //   505 "Only HTTP/1.x is supported."                   (HTTP/2 and any later version)
    //   414 "4096 Bytes allowed."                           (request target too long)
    //   400 "Header delimiter ':' not found."               (header line without ":")
    //   400 "Invalid header name."                          (empty, or white space before ":")
    //   400 "Folded header lines are not supported."        (a line starting with blank or TAB)
    //   400 "Multiple Host headers."
    //   400 "Invalid Content-Length." / "Conflicting Content-Length headers."
    //   400 "Content-Length together with Transfer-Encoding."
    //   400 "Transfer-Encoding must end with chunked."    (also an empty list or chunked twice)
    //   400 "Transfer-Encoding is not allowed in HTTP/1.0."
    //   501 "Transfer-Encoding <coding> is not supported." (a coding before the final chunked)
    //   400 "Host-Header for HTTP/1.1 and higher required."
    // After a failure the request's body length is not known: the connection must close.
    void parse(ZuString& target);

    // The request announced a body with "Expect: 100-continue" (HTTP/1.1 and later): the client
    // waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return expectContinue; }

    // The comma-separated list holds option as one of its tokens, in any letter case.
    static bool hasConnectionOption(const char* list, const char* option);
    // Calls take with each token of a comma-separated list (blanks around it trimmed, empty
    // tokens left out).
    static void forEachToken(const char* list,
                             const std::function<void(const char* token, std::size_t length)>& take);

private:
    void parseRequestLine(std::string_view line, ZuString& target);
    [[noreturn]] static void refuseMethod(std::string_view method);
    static void parseVersion(std::string_view text, float& version);
    void parseHeaderLine(std::string_view line);
    void applyHeader(std::string_view name, std::string_view value);
    void setHost(std::string_view value);
    void setContentLength(std::string_view value);
    void setContentType(std::string_view value);
    void answerKeepAlive(const char* value);
    void addTransferCodings(const char* value);
    void checkBodyFraming();

    HTTPRequest& request;
    HTTPIO& response;
    const ServerCFG& config;
    int answered;
    bool hostSeen = false;
    bool contentLengthSeen = false;
    bool transferCoded = false;
    bool expectContinue = false;
    int codings = 0;               // transfer codings named
    int chunkedCodings = 0;        // of them "chunked"
    bool chunkedLast = false;      // the last one named is "chunked"
    ZuString unsupportedCoding;    // the first coding that is not "chunked"
};
