// The request parser: request lines and their refusals, the fields taken from header lines, the
// keep-alive answer and the 100-continue expectation. (Limits and hostile framing are tested end
// to end against a worker in HTTPConnectionTest.)

#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPRequestParser.h"
#include "runtime/ServerCFG.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Copies by length instead of stopping at a terminator, so a zero byte inside a parsed value would
// still show up in a comparison.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

class HTTPRequestParserTest : public ::testing::Test {
protected:
    // These settings feed the expected values below: 8088 is the port of a Host header that names
    // none, and the 5000 ms timeout and limit of 10 appear as "timeout=5, max=10". The keep_alive
    // switch is left to the test that varies it.
    HTTPRequestParserTest()
    {
        config.httpPort = 8088;
        config.keep_alive_max_requests = 10;
        config.keep_alive_timeout = 5000;
    }

    // Parses the lines into a fresh request and response; the status of a refusal (0 when none)
    // with its message in message.
    int parse(const std::vector<std::string>& lines, int answered = 0)
    {
        // The response comes first because the request is handed its raw pointer. Rebuilding both
        // for each call keeps headers of one table row from reaching the next.
        response = std::make_unique<HTTPIO>(nullptr, nullptr);
        response->reset();
        request = std::make_unique<HTTPRequest>(nullptr, response.get());
        for (const std::string& line : lines)
            request->lines.add(line.c_str());
        // These two live in the fixture and outlast a call, so they are cleared before parsing. A
        // refusal leaves through the catch block before the expectation is asked for, and
        // expectsContinue then stays false.
        message.clear();
        expectsContinue = false;
        HTTPRequestParser parser(*request, *response, config, answered);
        try {
            parser.parse(target);
        } catch (HTTPHeaderException& e) {
            message = e.getMessage();
            return e.getStatus().code;
        }
        expectsContinue = parser.expectsContinue();
        return 0;
    }
    // The whole response header line stored under the upper-case name, "" when none.
    std::string responseHeader(const char* upperName)
    {
        // Keys are upper-case while the stored value is a full line such as "Connection: close",
        // so callers compare against the whole line and not just the value.
        if (!response->getHeaders().containsKey(upperName))
            return "";
        return str(response->getHeaders().get(upperName));
    }

    ServerCFG config;
    // Declared before the request, so it is destroyed after it and the request's pointer stays
    // valid until the end of a test.
    std::unique_ptr<HTTPIO> response;
    std::unique_ptr<HTTPRequest> request;
    ZuString target;
    std::string message;
    bool expectsContinue = false;
};

}  // namespace

TEST_F(HTTPRequestParserTest, RequestLinesAreReadOrRefusedWithTheirStatus)
{
    // The slash plus 4095 letters makes exactly 4096 bytes, the longest target accepted. The last
    // table row appends one "b", which gives 4097 and status 414.
    std::string target4096 = "/" + std::string(4095, 'a');
    // Rows with a non-zero status leave method, version and protocol as fillers. "FOO/2" shows
    // that an unknown protocol name is kept as text while the version becomes 1.1, so its 2 isn't
    // refused as "HTTP/2" is.
    struct Case {
        std::string requestLine;
        bool withHost;
        int status;
        const char* message;
        const char* method;
        float version;
        const char* protocol;
    } cases[] = {
        {"get / http/1.1", true, 0, "", "GET", 1.1f, "HTTP/1.1"},
        {"GET / HTTP/1.0", false, 0, "", "GET", 1.0f, "HTTP/1.0"},
        {"GET / HTTP/0.9", false, 0, "", "GET", 0.9f, "HTTP/0.9"},
        {"GET / FOO/2", true, 0, "", "GET", 1.1f, "FOO/2"},
        {"PROPFIND /x HTTP/1.1", true, 0, "", "PROPFIND", 1.1f, "HTTP/1.1"},
        {"GET / HTTP/1.1", false, 400, "Host-Header for HTTP/1.1 and higher required.", "", 0, ""},
        {"GET /", true, 505, "No HTTP version number sent.", "", 0, ""},
        {"GET / HTTP/0.5", true, 505, "HTTP version number must be >=0.9", "", 0, ""},
        {"GET / HTTP/1.9", true, 0, "", "GET", 1.9f, "HTTP/1.9"},
        {"GET / HTTP/2.0", true, 505, "Only HTTP/1.x is supported.", "", 0, ""},
        {"GET / HTTP/2", true, 505, "Only HTTP/1.x is supported.", "", 0, ""},
        {"GET / HTTP/9.9", false, 505, "Only HTTP/1.x is supported.", "", 0, ""},
        {"get / http/10.1", true, 505, "Only HTTP/1.x is supported.", "", 0, ""},
        {"BREW / HTTP/1.1", true, 400, "Unknown HTTP method BREW.", "", 0, ""},
        {"GET " + target4096 + " HTTP/1.1", true, 0, "", "GET", 1.1f, "HTTP/1.1"},
        {"GET " + target4096 + "b HTTP/1.1", true, 414, "4096 Bytes allowed.", "", 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = {c.requestLine};
        // Versions 0.9 and 1.0 pass without a Host line, and 1.1 gets 400. "HTTP/9.9" without one
        // gets 505, so the refusal of the version wins over that of the missing host.
        if (c.withHost)
            lines.push_back("Host: localhost");
        int status = parse(lines);
        // Two rows carry targets of 4096 bytes or more; the cut keeps failure output readable.
        std::string shown = c.requestLine.substr(0, 40);
        EXPECT_EQ(status, c.status) << shown;
        EXPECT_EQ(message, c.message) << shown;
        if (c.status != 0)
            continue;
        EXPECT_EQ(str(request->method), c.method) << shown;
        EXPECT_EQ(request->methodIndex, HTTPRequestParser::findMethod(c.method)) << shown;
        EXPECT_FLOAT_EQ(request->version, c.version) << shown;
        EXPECT_EQ(str(request->protocol), c.protocol) << shown;
    }
    // The loop takes both sides of its index comparison from the same method table, so it can't
    // notice a reordering. These fixed numbers do, and other code may rely on them: the URI tests
    // set methodIndex to 6 directly for a WebDAV method.
    EXPECT_EQ(HTTPRequestParser::findMethod("PROPFIND"), 6);
    EXPECT_EQ(HTTPRequestParser::findMethod("COPY"), 12);
}

TEST_F(HTTPRequestParserTest, HeaderLinesFillTheRequest)
{
    // The two Content-Length lines differ as text but both mean 42, and the request is accepted.
    // For X-Twice the later line replaces the earlier one.
    ASSERT_EQ(parse({"POST /form?a=1 HTTP/1.1", "Host: Example.COM:8080",
                     "User-Agent:  curl/8 ", "Content-Type: multipart/form-data; boundary=xyz",
                     "Content-Length: 0042", "Content-Length: 42", "X-Twice: 1", "X-Twice: 2"}),
              0)
        << message;
    EXPECT_EQ(str(target), "/form?a=1");
    EXPECT_EQ(str(request->hostHeader), "example.com:8080");
    EXPECT_EQ(str(request->hostName), "example.com");
    EXPECT_EQ(request->hostPort, 8080);
    // The header map holds the same lower-cased text as hostHeader, so both ways of reading the
    // host agree.
    EXPECT_EQ(std::string(request->getHeader("HOST", "")), "example.com:8080");
    EXPECT_EQ(str(request->userAgent), "curl/8");
    EXPECT_EQ(str(request->contentType), "multipart/form-data; boundary=xyz");
    EXPECT_EQ(str(request->contentTypeBase), "multipart/form-data");
    EXPECT_EQ(str(request->boundary), "xyz");
    EXPECT_EQ(std::string(request->getHeader("CONTENT-TYPE", "")),
              "multipart/form-data; boundary=xyz");
    EXPECT_EQ(request->contentLength, 42);
    EXPECT_EQ(std::string(request->getHeader("X-TWICE", "")), "2");
    // No keep-alive was asked for.
    EXPECT_FALSE(response->isKeepAlive());
    EXPECT_EQ(responseHeader("CONNECTION"), "");
}

TEST_F(HTTPRequestParserTest, HostValuesGiveNameAndPort)
{
    // Colons inside brackets belong to the address, so "[::1]" falls back to the configured port,
    // and the brackets stay in the name. 99999 exceeds the largest port, 65535: the request is
    // still accepted, with port 0.
    struct Case {
        const char* value;
        const char* name;
        int port;
    } cases[] = {
        {"example.com", "example.com", 8088},
        {"[::1]:81", "[::1]", 81},
        {"[::1]", "[::1]", 8088},
        {"a.test:99999", "a.test", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(parse({"GET / HTTP/1.1", std::string("Host: ") + c.value}), 0) << c.value;
        EXPECT_EQ(str(request->hostName), c.name) << c.value;
        EXPECT_EQ(request->hostPort, c.port) << c.value;
    }
}

TEST_F(HTTPRequestParserTest, OnlyTheExactKeepAliveTokenKeepsTheConnection)
{
    // The answered column counts requests already served on the connection. With a limit of 10,
    // after 8 the current one is the ninth and the connection stays; after 9 it is the tenth and
    // gets "Connection: close". The max value sent remains 10 and doesn't count down.
    struct Case {
        bool setting;
        const char* value;
        int answered;
        const char* connection;
        const char* keepAlive;
    } cases[] = {
        {true, "keep-alive", 0, "Connection: keep-alive", "Keep-Alive: timeout=5, max=10"},
        {true, "keep-alive", 8, "Connection: keep-alive", "Keep-Alive: timeout=5, max=10"},
        {true, "keep-alive", 9, "Connection: close", ""},
        {true, "Keep-Alive", 0, "Connection: keep-alive", "Keep-Alive: timeout=5, max=10"},
        {true, "Upgrade, KEEP-ALIVE", 0, "Connection: keep-alive", "Keep-Alive: timeout=5, max=10"},
        {true, "keep-alives", 0, "", ""},
        {true, "close", 0, "", ""},
        {false, "keep-alive", 0, "", ""},
    };
    for (const Case& c : cases) {
        // Set before parse(), which builds a new parser from config on each call.
        config.keep_alive = c.setting;
        ASSERT_EQ(parse({"GET / HTTP/1.1", "Host: localhost",
                         std::string("Connection: ") + c.value},
                        c.answered),
                  0);
        std::string label = std::string(c.value) + " after " + std::to_string(c.answered);
        EXPECT_EQ(responseHeader("CONNECTION"), c.connection) << label;
        EXPECT_EQ(responseHeader("KEEP-ALIVE"), c.keepAlive) << label;
        // A "Connection: close" answer also counts as not kept alive, so the Keep-Alive line is
        // what the flag must agree with.
        EXPECT_EQ(response->isKeepAlive(), std::string(c.keepAlive) != "") << label;
    }
}

TEST_F(HTTPRequestParserTest, OnlyAnHTTP11RequestWithABodyWaitsForContinue)
{
    // Each row after the first breaks one condition: the version, a body length above zero, or the
    // expected token, which is compared without regard to case. An unknown expectation is ignored
    // here, not refused.
    struct Case {
        const char* version;
        const char* length;
        const char* expect;
        bool waits;
    } cases[] = {
        {"HTTP/1.1", "5", "100-Continue", true},
        {"HTTP/1.0", "5", "100-continue", false},
        {"HTTP/1.1", "0", "100-continue", false},
        {"HTTP/1.1", "5", "something-else", false},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.version) + " " + c.length + " " + c.expect;
        ASSERT_EQ(parse({std::string("POST / ") + c.version, "Host: localhost",
                         std::string("Content-Length: ") + c.length,
                         std::string("Expect: ") + c.expect}),
                  0)
            << label << ": " << message;
        EXPECT_EQ(expectsContinue, c.waits) << label;
    }
}
