#include "HTTPRequestParser.h"

#include "HTTPHeaderException.h"
#include "HTTPIO.h"
#include "HTTPRequest.h"

#include "runtime/ServerCFG.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr HTTPStatus HTTP_STATUS_LENGTH_REQUIRED{411, "Length Required"};
constexpr HTTPStatus HTTP_STATUS_URI_TOO_LONG{414, "Request-URI Too Long"};
constexpr HTTPStatus HTTP_STATUS_VERSION_NOT_SUPPORTED{505, "HTTP Version Not Supported"};

[[noreturn]] void refuse(const char* message, const HTTPStatus& status = HTTP_STATUS_BAD_REQUEST)
{
    throw HTTPHeaderException(message, status);
}

bool isBlank(int c)
{
    return c == ' ' || c == '\t';
}

// The decimal port of a Host value, 0 when it is not a port number.
int parsePort(const char* text)
{
    int port = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        port = port * 10 + (*p - '0');
        if (port > 65535)
            return 0;
    }
    return port;
}

}  // namespace

int HTTPRequestParser::findMethod(const char* method)
{
    for (int i = 0; i < METHOD_COUNT; ++i)
        if (std::strcmp(method, METHODS[i]) == 0)
            return i;
    return -1;
}

HTTPRequestParser::HTTPRequestParser(HTTPRequest& request, HTTPIO& response,
                                     const ServerCFG& config, int answered)
    : request(request), response(response), config(config), answered(answered)
{
}

void HTTPRequestParser::parse(ZuString& target)
{
    bool first = true;
    while (request.lines.hasMoreElements()) {
        ZuString line(request.lines.nextValue());
        if (first)
            parseRequestLine(line, target);
        else
            parseHeaderLine(line);
        first = false;
    }
    checkBodyFraming();
    // RFC 9112 section 3.2: HTTP/1.1 requests name their host.
    if (request.version >= 1.1f && !hostSeen)
        refuse("Host-Header for HTTP/1.1 and higher required.");
}

// "METHOD target HTTP/x.y"; the method and the version are upper-cased first, so "get / http/1.1"
// is accepted.
void HTTPRequestParser::parseRequestLine(const ZuString& line, ZuString& target)
{
    ZuString method;
    ZuString rest;
    if (!line.split(" ", method, rest, true)) {
        method = line;
        method.trim();
    }
    method.toUpperCase();
    int index = findMethod(method);
    if (index < 0)
        refuse(ZuFormattedString("Unknown HTTP method %s.", static_cast<const char*>(method)));

    ZuString versionText;
    if (!rest.split(" ", target, versionText, true)) {
        target = "";
        versionText = "";
    }
    versionText.toUpperCase();
    parseVersion(versionText, request.version);
    request.method = method;
    request.methodIndex = index;
    request.protocol = versionText;
    if (target.length() > MAX_TARGET_LENGTH)
        refuse("4096 Bytes allowed.", HTTP_STATUS_URI_TOO_LONG);
}

// "HTTP/<digits>[.<digits>]". Any other text leaves the version at its default (1.1).
void HTTPRequestParser::parseVersion(const ZuString& text, float& version)
{
    if (text.length() == 0)
        refuse("No HTTP version number sent.", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    if (!text.startsWith("HTTP/"))
        return;
    const char* p = static_cast<const char*>(text) + 5;
    if (*p < '0' || *p > '9')
        return;
    double value = 0;
    for (; *p >= '0' && *p <= '9' && value < 1000; ++p)
        value = value * 10 + (*p - '0');
    if (*p == '.') {
        double scale = 0.1;
        for (++p; *p >= '0' && *p <= '9' && scale > 1e-6; ++p, scale /= 10)
            value += (*p - '0') * scale;
    }
    if (value < 0.8)
        refuse("HTTP version number must be >=0.9", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    // RFC 9110 section 15.6.6: a major version this server does not speak is refused rather
    // than served as HTTP/1.1 (HTTP/2 and later have framings of their own).
    if (value >= 2.0)
        refuse("Only HTTP/1.x is supported.", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    version = static_cast<float>(value);
}

void HTTPRequestParser::parseHeaderLine(const ZuString& line)
{
    // RFC 9112 section 5.2: obsolete line folding is refused rather than guessed at.
    if (isBlank(line.charAt(0)))
        refuse("Folded header lines are not supported.");
    int colon = line.indexOf(":");
    if (colon < 0)
        refuse("Header delimiter ':' not found.");
    ZuString name;
    ZuString value;
    line.substring(0, static_cast<ZuULong>(colon), name);
    line.substring(static_cast<ZuULong>(colon) + 1, value);
    // RFC 9112 section 5.1: white space before the colon must be refused, since other servers
    // and proxies would read such a name differently.
    if (name.length() == 0 || std::strpbrk(name, " \t") != nullptr)
        refuse("Invalid header name.");
    value.trim();
    name.toUpperCase();
    applyHeader(name, value);
}

void HTTPRequestParser::applyHeader(const ZuString& name, const ZuString& value)
{
    if (name.equals("HOST")) {
        setHost(value);
        request.headers.put(name, request.hostHeader);
        return;
    }
    if (name.equals("CONNECTION"))
        answerKeepAlive(value);
    else if (name.equals("USER-AGENT"))
        request.userAgent = value;
    else if (name.equals("ACCEPT-ENCODING"))
        response.setAcceptEncoding(value);
    else if (name.equals("CONTENT-LENGTH"))
        setContentLength(value);
    else if (name.equals("CONTENT-TYPE"))
        setContentType(value);
    else if (name.equals("TRANSFER-ENCODING"))
        transferCoded = true;
    else if (name.equals("EXPECT"))
        expectContinue = strcasecmp(value, "100-continue") == 0;
    request.headers.put(name, value);
}

// "Example.COM:8080" gives the key example.com:8080, the name example.com and the port 8080; a
// value without port takes the httpPort setting.
void HTTPRequestParser::setHost(const ZuString& value)
{
    // RFC 9112 section 3.2: two Host lines leave the target host ambiguous.
    if (hostSeen)
        refuse("Multiple Host headers.");
    hostSeen = true;
    request.hostHeader = value;
    request.hostHeader.toLowerCase();
    const char* text = request.hostHeader;
    // An IPv6 literal keeps its colons: its port follows the "]".
    const char* end = text[0] == '[' ? std::strchr(text, ']') : text;
    const char* colon = std::strchr(end != nullptr ? end : text, ':');
    if (colon == nullptr) {
        request.hostName = request.hostHeader;
        request.hostPort = config.httpPort;
    } else {
        request.hostName.assign(text, static_cast<ZuULong>(colon - text));
        request.hostPort = parsePort(colon + 1);
    }
}

// RFC 9112 section 6.3: a Content-Length that is not one plain number leaves the body length
// unknown, so the request is refused rather than guessed at.
void HTTPRequestParser::setContentLength(const ZuString& value)
{
    const char* p = value;
    if (*p == '\0')
        refuse("Invalid Content-Length.");
    std::int64_t length = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || length > (INT64_MAX - (*p - '0')) / 10)
            refuse("Invalid Content-Length.");
        length = length * 10 + (*p - '0');
    }
    if (contentLengthSeen && length != request.contentLength)
        refuse("Conflicting Content-Length headers.");
    contentLengthSeen = true;
    request.contentLength = length;
}

void HTTPRequestParser::setContentType(const ZuString& value)
{
    request.contentType = value;
    ZuString base;
    ZuString parameters;
    if (!value.split(";", base, parameters, true)) {
        request.contentTypeBase = value;
        return;
    }
    request.contentTypeBase = base;
    ZuString parameter;
    ZuString boundary;
    if (parameters.split("=", parameter, boundary, true)) {
        parameter.toUpperCase();
        if (parameter.equals("BOUNDARY"))
            request.boundary = boundary;
    }
}

// The token "keep-alive" in the Connection list asks for a persistent connection (connection
// options are case-insensitive, RFC 9110 section 7.6.1); the last request the connection may
// carry is answered with "Connection: close".
void HTTPRequestParser::answerKeepAlive(const ZuString& value)
{
    if (!config.keep_alive || !hasConnectionOption(value, "keep-alive"))
        return;
    if (answered + 1 < config.keep_alive_max_requests) {
        response.setHeader("Connection", "keep-alive");
        response.setHeader("Keep-Alive",
                           ZuFormattedString("timeout=%u, max=%u",
                                             static_cast<unsigned>(config.keep_alive_timeout / 1000),
                                             static_cast<unsigned>(config.keep_alive_max_requests)));
    } else {
        response.setHeader("Connection", "close");
    }
}

bool HTTPRequestParser::hasConnectionOption(const char* list, const char* option)
{
    std::size_t length = std::strlen(option);
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != ',')
            ++end;
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        if (static_cast<std::size_t>(last - p) == length && strncasecmp(p, option, length) == 0)
            return true;
        p = end;
    }
    return false;
}

// RFC 9112 section 6.1: a message with both framings is a smuggling attempt; a transfer-coded
// body (chunked) is not read by this server, so the client is asked for a length instead.
void HTTPRequestParser::checkBodyFraming()
{
    if (transferCoded && contentLengthSeen)
        refuse("Content-Length together with Transfer-Encoding.");
    if (transferCoded)
        refuse("Transfer-Encoding is not supported; send a Content-Length.",
               HTTP_STATUS_LENGTH_REQUIRED);
    // RFC 9110 section 10.1.1: an HTTP/1.0 client's expectation is ignored.
    expectContinue = expectContinue && request.version >= 1.1f && request.contentLength > 0;
}
