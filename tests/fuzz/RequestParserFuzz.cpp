// Fuzz target: reading a request's header block from a connection (HTTPHeaderReader) and parsing
// the request line and header lines into an HTTPRequest (HTTPRequestParser), then resolving the
// request target as the worker does.
//
// Input: the bytes a client sends, delivered through a real connected socket pair whose sending
// side is closed after them. The invariants: the reader either refuses with 400 or 414 or gives
// lines within its limits and without control bytes; the parser either refuses with one of its
// statuses (400, 411, 414, 505) or fills a consistent request (a method of the table, a target
// within its length limit, a port, a non-negative body length, upper-case header names); the
// target then resolves inside the document root or is refused with 400.

#include "FuzzSupport.h"
#include "ResolvedPathCheck.h"

#include "http/HTTPHeaderException.h"
#include "http/HTTPHeaderReader.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPRequestParser.h"
#include "http/UniversalSocket.h"
#include "http/VHostCFG.h"
#include "runtime/ServerCFG.h"

#include "ZuSocketUtils.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

// The whole header block must arrive within this time; a fuzz input never needs it.
constexpr ZuULong READ_TIMEOUT_MS = 10000;

VHostCFG makeHost()
{
    VHostCFG host;
    host.documentRoot = "/srv/www";
    host.cgi.put(".php", "PHPBuildIn");
    host.vDirs.put("/cvadmin/", VDir("/opt/corvane/cvadmin/"));
    return host;
}

ServerCFG makeConfig()
{
    ServerCFG config;
    config.httpPort = 8080;
    config.keep_alive = true;
    config.keep_alive_max_requests = 10;
    config.keep_alive_timeout = 5000;
    return config;
}

bool isStatusOf(int code, std::initializer_list<int> statuses)
{
    for (int status : statuses) {
        if (code == status)
            return true;
    }
    return false;
}

// The client's side: sends the bytes and closes its sending direction. The socket buffer holds
// every input the fuzzer makes (max_len), so nothing waits.
void sendAll(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        fuzz::require(n > 0, "the socket pair does not take the whole input");
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

void checkLines(const HTTPRequest& request, const ZuString& fullHeader)
{
    fuzz::require(request.lines.size() <= static_cast<ZuULong>(HTTPHeaderReader::MAX_LINES),
                  "more lines than the reader allows");
    std::string joined;
    for (std::size_t i = 0; i < request.lines.size(); ++i) {
        std::string_view line = request.lines.at(i);
        fuzz::require(line.size() <= HTTPHeaderReader::MAX_LINE_LENGTH, "a line over the limit",
                      line);
        for (char c : line) {
            auto b = static_cast<unsigned char>(c);
            fuzz::require((b >= 0x20 && b != 0x7F) || b == '\t', "a control byte in a line",
                          line);
        }
        joined.append(line).append("\n");
    }
    fuzz::require(joined == static_cast<const char*>(fullHeader),
                  "the full header differs from the lines");
}

void checkParsed(const HTTPRequest& request, const ZuString& target)
{
    std::string_view line = request.lines.first();
    fuzz::require(request.methodIndex >= 0 && request.methodIndex < HTTPRequestParser::METHOD_COUNT
                      && request.method.equals(HTTPRequestParser::METHODS[request.methodIndex]),
                  "the method is not the one of its index", line);
    fuzz::require(target.length() <= HTTPRequestParser::MAX_TARGET_LENGTH,
                  "a target over the limit", line);
    fuzz::require(request.version >= 0.8f, "a version below 0.8", line);
    fuzz::require(request.version < 2.0f, "a major version above 1 was served", line);
    fuzz::require(request.hostPort >= 0 && request.hostPort <= 65535, "a port out of range", line);
    fuzz::require(request.contentLength >= 0, "a negative body length", line);
    for (const char* p = request.hostHeader; *p != '\0'; ++p)
        fuzz::require(*p < 'A' || *p > 'Z', "the host key is not lower case",
                      static_cast<const char*>(request.hostHeader));
    while (request.headers.hasMoreElements()) {
        std::string_view name = request.headers.getCurrentKey();
        fuzz::require(!name.empty() && name.find_first_of(" \t:") == std::string_view::npos,
                      "an invalid header name was stored", name);
        for (char c : name)
            fuzz::require(c < 'a' || c > 'z', "a header name that is not upper case", name);
    }
}

void resolveTarget(HTTPRequest& request, VHostCFG& host, const ZuString& target)
{
    request.vHost = &host;
    request.documentRoot = host.documentRoot;
    try {
        request.resolveURI(target, HTTPRequest::RESOLVE_ALL);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code == 400, "a resolution refusal that is not 400",
                      static_cast<const char*>(target));
        return;
    }
    fuzz::checkResolvedPath(request, static_cast<const char*>(target));
}

void serve(UniversalSocket& server, const ServerCFG& config, VHostCFG& host, int answered)
{
    HTTPIO response(nullptr, &server);
    HTTPRequest request(nullptr, &response);
    response.reset();
    response.setRequest(&request);
    HTTPHeaderReader reader(server, READ_TIMEOUT_MS);
    ZuString fullHeader;
    try {
        if (!reader.readHeaderBlock(request.lines, fullHeader))
            return;
    } catch (const HTTPHeaderException& e) {
        fuzz::require(isStatusOf(e.getStatus().code, {400, 414}),
                      "the reader refused with an unexpected status", e.getMessage());
        return;
    }
    checkLines(request, fullHeader);

    HTTPRequestParser parser(request, response, config, answered);
    ZuString target;
    try {
        parser.parse(target);
    } catch (const HTTPHeaderException& e) {
        // 501: a transfer coding before the final chunked that the server does not decode.
        fuzz::require(isStatusOf(e.getStatus().code, {400, 411, 414, 501, 505}),
                      "the parser refused with an unexpected status", e.getMessage());
        return;
    }
    checkParsed(request, target);
    resolveTarget(request, host, target);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZuSocketUtils::startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ServerCFG config = makeConfig();
    static VHostCFG host = makeHost();
    int fds[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
                  "cannot make a socket pair");
    sendAll(fds[0], data, size);
    {
        UniversalSocket server;
        server.init(fds[1]);  // the socket owns and closes this end
        serve(server, config, host, static_cast<int>(size % 12));
        server.close();
    }
    ::close(fds[0]);
    return 0;
}
