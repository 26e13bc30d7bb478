#include "HTTPRequestParser.h"

#include "HTTPHeaderException.h"
#include "HTTPIO.h"
#include "HTTPRequest.h"

#include "runtime/ServerCFG.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <strings.h>

namespace {

constexpr HTTPStatus HTTP_STATUS_NOT_IMPLEMENTED{501, "Not Implemented"};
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

// The text without spaces, TABs and CRs at either end (as ZuString::trim).
std::string_view trimmed(std::string_view text)
{
    auto trimmedByte = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && trimmedByte(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && trimmedByte(text.back()))
        text.remove_suffix(1);
    return text;
}

// Cuts text at the first separator into the trimmed parts before and after it; false (both
// untouched) when the separator is absent.
bool splitTrimmed(std::string_view text, char separator, std::string_view& left,
                  std::string_view& right)
{
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos)
        return false;
    left = trimmed(text.substr(0, at));
    right = trimmed(text.substr(at + 1));
    return true;
}

char asciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Stores text into out, ASCII letters upper-cased.
void assignUpper(ZuString& out, std::string_view text)
{
    out.assign(text.data(), static_cast<ZuULong>(text.size()));
    uchar* bytes = out.getBuf();
    for (ZuULong i = 0; i < out.length(); ++i)
        bytes[i] = static_cast<uchar>(asciiUpper(static_cast<char>(bytes[i])));
}

// ASCII equality without regard to case.
bool equalsIgnoringCase(std::string_view text, std::string_view expected)
{
    return text.size() == expected.size() &&
           strncasecmp(text.data(), expected.data(), text.size()) == 0;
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
    for (std::size_t i = 0; i < request.lines.size(); ++i) {
        if (i == 0)
            parseRequestLine(request.lines.at(i), target);
        else
            parseHeaderLine(request.lines.at(i));
    }
    checkBodyFraming();
    // RFC 9112 section 3.2: HTTP/1.1 requests name their host.
    if (request.version >= 1.1f && !hostSeen)
        refuse("Host-Header for HTTP/1.1 and higher required.");
}

// "METHOD target HTTP/x.y"; the method and the version are upper-cased first, so "get / http/1.1"
// is accepted. The parts are views of the line; the request's fields are written once the line
// was found good.
void HTTPRequestParser::parseRequestLine(std::string_view line, ZuString& target)
{
    std::string_view method;
    std::string_view rest;
    if (!splitTrimmed(line, ' ', method, rest))
        method = trimmed(line);
    // Every known method is short: a longer one is unknown.
    char upperMethod[16];
    int index = -1;
    if (method.size() < sizeof upperMethod) {
        for (std::size_t i = 0; i < method.size(); ++i)
            upperMethod[i] = asciiUpper(method[i]);
        upperMethod[method.size()] = '\0';
        index = findMethod(upperMethod);
    }
    if (index < 0)
        refuseMethod(method);

    std::string_view targetText;
    std::string_view versionText;
    splitTrimmed(rest, ' ', targetText, versionText);
    parseVersion(versionText, request.version);
    request.method.assign(upperMethod, static_cast<ZuULong>(method.size()));
    request.methodIndex = index;
    assignUpper(request.protocol, versionText);
    target.assign(targetText.data(), static_cast<ZuULong>(targetText.size()));
    if (target.length() > MAX_TARGET_LENGTH)
        refuse("4096 Bytes allowed.", HTTP_STATUS_URI_TOO_LONG);
}

void HTTPRequestParser::refuseMethod(std::string_view method)
{
    ZuString upper;
    assignUpper(upper, method);
    refuse(ZuFormattedString("Unknown HTTP method %s.", static_cast<const char*>(upper)));
}

// "HTTP/<digits>[.<digits>]" in any letter case. Any other text leaves the version at its default
// (1.1).
void HTTPRequestParser::parseVersion(std::string_view text, float& version)
{
    if (text.empty())
        refuse("No HTTP version number sent.", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    if (!equalsIgnoringCase(text.substr(0, 5), "HTTP/"))
        return;
    std::size_t at = 5;
    auto digitAt = [&text](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (!digitAt(at))
        return;
    double value = 0;
    for (; digitAt(at) && value < 1000; ++at)
        value = value * 10 + (text[at] - '0');
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        for (++at; digitAt(at) && scale > 1e-6; ++at, scale /= 10)
            value += (text[at] - '0') * scale;
    }
    if (value < 0.8)
        refuse("HTTP version number must be >=0.9", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    // RFC 9110 section 15.6.6: a major version this server does not speak is refused rather
    // than served as HTTP/1.1 (HTTP/2 and later have framings of their own).
    if (value >= 2.0)
        refuse("Only HTTP/1.x is supported.", HTTP_STATUS_VERSION_NOT_SUPPORTED);
    version = static_cast<float>(value);
}

void HTTPRequestParser::parseHeaderLine(std::string_view line)
{
    // RFC 9112 section 5.2: obsolete line folding is refused rather than guessed at.
    if (!line.empty() && isBlank(line.front()))
        refuse("Folded header lines are not supported.");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        refuse("Header delimiter ':' not found.");
    std::string_view name = line.substr(0, colon);
    // RFC 9112 section 5.1: white space before the colon must be refused, since other servers
    // and proxies would read such a name differently.
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
        refuse("Invalid header name.");
    // The name is upper-cased in the table's arena; the value is a NUL-terminated copy there.
    std::string_view upper = request.headers.keep(name);
    for (char& c : std::span(const_cast<char*>(upper.data()), upper.size()))
        c = asciiUpper(c);
    applyHeader(upper, request.headers.keep(trimmed(line.substr(colon + 1))));
}

// name and value lie in the request's arena (NUL-terminated).
void HTTPRequestParser::applyHeader(std::string_view name, std::string_view value)
{
    if (name == "HOST") {
        setHost(value);
        request.headers.put(name, std::string_view(request.hostHeader, request.hostHeader.length()));
        return;
    }
    if (name == "CONNECTION")
        answerKeepAlive(value.data());
    else if (name == "USER-AGENT")
        request.userAgent.assign(value.data(), static_cast<ZuULong>(value.size()));
    else if (name == "ACCEPT-ENCODING")
        response.setAcceptEncoding(value.data());
    else if (name == "CONTENT-LENGTH")
        setContentLength(value);
    else if (name == "CONTENT-TYPE")
        setContentType(value);
    else if (name == "TRANSFER-ENCODING")
        addTransferCodings(value.data());
    else if (name == "EXPECT")
        expectContinue = equalsIgnoringCase(value, "100-continue");
    request.headers.putCopied(name, value);
}

// "Example.COM:8080" gives the key example.com:8080, the name example.com and the port 8080; a
// value without port takes the httpPort setting.
void HTTPRequestParser::setHost(std::string_view value)
{
    // RFC 9112 section 3.2: two Host lines leave the target host ambiguous.
    if (hostSeen)
        refuse("Multiple Host headers.");
    hostSeen = true;
    request.hostHeader.assign(value.data(), static_cast<ZuULong>(value.size()));
    request.hostHeader.toLowerCase();
    const char* text = request.hostHeader;
    // An IPv6 literal keeps its colons: its port follows the "]".
    const char* end = text[0] == '[' ? std::strchr(text, ']') : text;
    const char* colon = std::strchr(end != nullptr ? end : text, ':');
    if (colon == nullptr) {
        request.hostName.assign(request.hostHeader);
        request.hostPort = config.httpPort;
    } else {
        request.hostName.assign(text, static_cast<ZuULong>(colon - text));
        request.hostPort = parsePort(colon + 1);
    }
}

// RFC 9112 section 6.3: a Content-Length that is not one plain number leaves the body length
// unknown, so the request is refused rather than guessed at.
void HTTPRequestParser::setContentLength(std::string_view value)
{
    if (value.empty())
        refuse("Invalid Content-Length.");
    std::int64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || length > (INT64_MAX - (c - '0')) / 10)
            refuse("Invalid Content-Length.");
        length = length * 10 + (c - '0');
    }
    if (contentLengthSeen && length != request.contentLength)
        refuse("Conflicting Content-Length headers.");
    contentLengthSeen = true;
    request.contentLength = length;
}

void HTTPRequestParser::setContentType(std::string_view value)
{
    request.contentType.assign(value.data(), static_cast<ZuULong>(value.size()));
    std::string_view base;
    std::string_view parameters;
    if (!splitTrimmed(value, ';', base, parameters)) {
        request.contentTypeBase.assign(request.contentType);
        return;
    }
    request.contentTypeBase.assign(base.data(), static_cast<ZuULong>(base.size()));
    std::string_view parameter;
    std::string_view boundary;
    if (splitTrimmed(parameters, '=', parameter, boundary) &&
        equalsIgnoringCase(parameter, "BOUNDARY"))
        request.boundary.assign(boundary.data(), static_cast<ZuULong>(boundary.size()));
}

// The token "keep-alive" in the Connection list asks for a persistent connection (connection
// options are case-insensitive, RFC 9110 section 7.6.1); the last request the connection may
// carry is answered with "Connection: close".
void HTTPRequestParser::answerKeepAlive(const char* value)
{
    if (!config.keep_alive || !hasConnectionOption(value, "keep-alive"))
        return;
    if (answered + 1 < config.keep_alive_max_requests) {
        response.setHeader("Connection", "keep-alive");
        // The text changes only with the settings: the thread formats it once for them.
        thread_local struct {
            long long timeout = -1;
            long long max = -1;
            char text[64] = "";
        } keepAlive;
        if (keepAlive.timeout != config.keep_alive_timeout ||
            keepAlive.max != config.keep_alive_max_requests) {
            std::snprintf(keepAlive.text, sizeof keepAlive.text, "timeout=%u, max=%u",
                          static_cast<unsigned>(config.keep_alive_timeout / 1000),
                          static_cast<unsigned>(config.keep_alive_max_requests));
            keepAlive.timeout = config.keep_alive_timeout;
            keepAlive.max = config.keep_alive_max_requests;
        }
        response.setHeader("Keep-Alive", keepAlive.text);
    } else {
        response.setHeader("Connection", "close");
    }
}

bool HTTPRequestParser::hasConnectionOption(const char* list, const char* option)
{
    // One reference is captured, so the call allocates nothing.
    struct Search {
        std::string_view option;
        bool found = false;
    } search{option};
    forEachToken(list, [&search](const char* token, std::size_t size) {
        search.found = search.found || equalsIgnoringCase(std::string_view(token, size), search.option);
    });
    return search.found;
}

void HTTPRequestParser::forEachToken(const char* list,
                                     const std::function<void(const char*, std::size_t)>& take)
{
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
        if (last > p)
            take(p, static_cast<std::size_t>(last - p));
        p = end;
    }
}

// The comma-separated codings of a Transfer-Encoding line; several lines make one list (RFC
// 9110 section 5.3).
void HTTPRequestParser::addTransferCodings(const char* value)
{
    transferCoded = true;
    forEachToken(value, [this](const char* token, std::size_t size) {
        ++codings;
        // A coding's parameters (";...") do not change which coding it is.
        std::size_t length = 0;
        while (length < size && token[length] != ';' && token[length] != ' ' &&
               token[length] != '\t')
            ++length;
        chunkedLast = length == 7 && strncasecmp(token, "chunked", 7) == 0;
        if (chunkedLast)
            ++chunkedCodings;
        else if (unsupportedCoding.length() == 0)
            unsupportedCoding.assign(token, static_cast<ZuULong>(length));
    });
}

// RFC 9112 section 6.1: a message with both framings is a smuggling attempt, and a request
// whose codings do not end with a single "chunked" has no length a server could rely on (400);
// a coding this server does not decode before that is 501. An HTTP/1.0 message with a transfer
// coding is taken as faulty framing.
void HTTPRequestParser::checkBodyFraming()
{
    if (transferCoded && contentLengthSeen)
        refuse("Content-Length together with Transfer-Encoding.");
    if (transferCoded) {
        if (request.version < 1.1f)
            refuse("Transfer-Encoding is not allowed in HTTP/1.0.");
        if (codings == 0 || !chunkedLast || chunkedCodings > 1)
            refuse("Transfer-Encoding must end with chunked.");
        if (unsupportedCoding.length() > 0)
            refuse(ZuFormattedString("Transfer-Encoding %s is not supported.",
                                     static_cast<const char*>(unsupportedCoding)),
                   HTTP_STATUS_NOT_IMPLEMENTED);
        request.chunked = true;
    }
    // RFC 9110 section 10.1.1: an HTTP/1.0 client's expectation is ignored.
    expectContinue = expectContinue && request.version >= 1.1f &&
                     (request.contentLength > 0 || request.chunked);
}
