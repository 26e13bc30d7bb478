/*
 * Checks how a URL text is split and how the HTTP client builds a request, takes a response apart
 * and joins a chunked body. The client's functions are called directly on strings in memory, so no
 * server is needed. Parsing and decoding work in place: the buffer that held the raw response or
 * the chunks holds the plain body afterwards. Most cases stand in tables, with the input as the
 * trace text of a failure.
 */
#include "cron/HTTPClient.h"
#include "cron/URL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One address and the pieces expected of it. The path is held without its leading "/", which
// buildRequest puts back.
struct UrlCase {
    const char* text;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
};

TEST(URLTest, SplitsProtocolHostPortAndPath)
{
    // A missing protocol means http, and a missing port is the protocol's own: 443, 80, 21 or
    // 6667. In "srv/a:b" the cut at the ":" leaves "srv/a" as host, and "b" is no number, so the
    // port is 0.
    const UrlCase cases[] = {
        {"https://srv/cron/run.php?x=1", "https", "srv", 443, "cron/run.php?x=1"},
        {"srv:8080/a", "http", "srv", 8080, "a"},
        {"http://example.org", "http", "example.org", 80, ""},
        {"ftp://files/x", "ftp", "files", 21, "x"},
        {"irc://chat", "irc", "chat", 6667, ""},
        // The first ":" separates the port wherever it stands.
        {"srv/a:b", "http", "srv/a", 0, ""},
        {"http://127.0.0.1:9/p/q?r=s:t", "http", "127.0.0.1", 9, "p/q?r=s:t"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text);
        URL url(c.text);
        EXPECT_STREQ(url.getProtocol(), c.protocol);
        EXPECT_STREQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_STREQ(url.getPath(), c.path);
    }
}

TEST(URLTest, UnknownProtocolIsRefused)
{
    try {
        URL url("gopher://old/x");
        // Reached only when the constructor returns instead of throwing.
        FAIL() << "no exception";
    } catch (const MalformedURLException& e) {
        EXPECT_STREQ(e.getMessage(), "protocol not supported");
        EXPECT_EQ(e.getId(), 0);
    }
}

TEST(HTTPClientRequestTest, RequestLineHostAndExtraHeaders)
{
    ZuString request;
    HTTPClient::buildRequest(request, "", "srv", 8080, "");
    const std::string text(request);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The empty path has become "/".
    EXPECT_EQ(text.rfind("GET / HTTP/1.1\r\nHost: srv\r\nConnection: close\r\n", 0), 0u);
    // The port is passed in but does not appear in the Host header or anywhere else in the
    // request.
    EXPECT_EQ(text.find("8080"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_NE(text.find("Safari/537.36\r\n\r\n"), std::string::npos);

    // The extra headers bring their own leading line break, because they are put straight after
    // the last fixed header. The same buffer is used again and must be replaced, not appended to.
    HTTPClient::buildRequest(request, "a/b?c=%41", "h", 80, "\r\nX-Job: 1");
    const std::string withExtra(request);
    EXPECT_EQ(withExtra.rfind("GET /a/b?c=%41 HTTP/1.1\r\nHost: h\r\n", 0), 0u);
    EXPECT_NE(withExtra.find("Safari/537.36\r\nX-Job: 1\r\n\r\n"), std::string::npos);

    // A long path reaches the server whole.
    const std::string longPath(3000, 'p');
    HTTPClient::buildRequest(request, longPath.c_str(), "h", 80, "");
    EXPECT_NE(std::string(request).find(longPath + " HTTP/1.1\r\n"), std::string::npos);
}

// A code of -1 stands for a response that is refused; its body is then not compared.
struct ResponseCase {
    std::string response;
    int code;
    std::string body;
};

TEST(HTTPClientParseTest, StatusHeadersAndBody)
{
    // The second case needs its lengths spelled out, since a zero byte would end a plain literal:
    // 16 bytes of status line, 5 of header, 1 for the empty line and 9 of body make 31.
    const ResponseCase cases[] = {
        {"HTTP/1.1 301 Moved Permanently\r\nLocation:  http://x/y \t\r\n\r\nbody", 301, "body"},
        // Headers that end with two bare LFs keep every byte of the body.
        {std::string("HTTP/1.0 200 OK\nA: b\n\n\r\nbin\0ary", 31), 200,
         std::string("\r\nbin\0ary", 9)},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        // No reason phrase: no second space.
        {"HTTP/1.1 200\r\n\r\nx", -1, ""},
        {"HTTP/1.1 200 OK\r\nno end of headers", -1, ""},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.response);
        ZuString response(c.response.data(), c.response.size());
        HTTPClient::StatusLine status;
        HTTPClient::Headers headers;
        EXPECT_EQ(HTTPClient::parseResponse(response, status, headers), c.code);
        if (c.code == -1)
            continue;
        // Compared by length, as the body may hold a zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.getBuf()), response.length()),
                  c.body);
        if (c.code == 301) {
            ASSERT_TRUE(headers.containsKey("Location"));
            EXPECT_STREQ(headers.get("Location"), "http://x/y");
            EXPECT_STREQ(status.reason, "Moved Permanently");
            EXPECT_STREQ(status.version, "HTTP/1.1");
        }
    }
}

TEST(HTTPClientParseTest, ChunkedBodies)
{
    // Sizes are hexadecimal: 4 gives "Wiki", 5 gives "pedia" with the extension ignored, and E is
    // 14 bytes, line breaks included. The trailer after the 0 chunk is dropped.
    ZuString body("4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n");
    ASSERT_TRUE(HTTPClient::decodeChunked(body));
    EXPECT_STREQ(body, "Wikipedia in\r\n\r\nchunks.");

    // In order: a size that is no number, a size of 16 with only 12 bytes left, a chunk not
    // followed by a line break, and a body without the closing 0 chunk.
    const char* malformed[] = {"zz\r\nabc\r\n0\r\n\r\n", "10\r\nshort\r\n0\r\n\r\n",
                               "3\r\nabcX\r\n0\r\n\r\n", "3\r\nabc\r\n"};
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        ZuString damaged(text);
        EXPECT_FALSE(HTTPClient::decodeChunked(damaged));
    }
}

}  // namespace
