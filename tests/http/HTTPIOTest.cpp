/*
 * Checks the answer that HTTPIO writes, from its header table to the bytes on the wire: framing,
 * compression, redirects, error pages and failed bodies. Most tests set up an Exchange, then
 * write, redirect or send an error, and let finish() end the answer and parse what the client
 * received. Settings and headers come before the first output, since they decide whether the body
 * has a length, is chunked or ends with the connection. Keep-alive is read after finish(), because
 * a short or failed body can still withdraw it. The header directive hook is shared by all HTTPIO
 * objects, so the test that sets it also clears it.
 */
#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/OutputBuffer.h"
#include "runtime/ProductInfo.h"

#include "HttpConnection.h"
#include "HttpTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

using httptest::Connection;
using httptest::Response;
using httptest::parseResponse;

namespace {

// Copies by length, so the result does not depend on a terminating zero or stop at one inside the
// text.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// A response object on a fresh connection, answering a request of the given method and version.
class Exchange {
public:
    // Declaration order matters here: io takes the addresses of control and of the connection's
    // socket, and request that of io. Keep-alive is not asked for, so a test that wants the
    // connection kept must say so itself.
    explicit Exchange(const char* method = "GET", float version = 1.1f)
        : io(&control, &connection.socket()), request(&control, &io)
    {
        request.method = method;
        request.version = version;
        io.reset();
        io.setRequest(&request);
    }
    Response finish()
    {
        io.finish();
        return parseResponse(connection.received());
    }

    httptest::RecordingControl control;
    Connection connection;
    HTTPIO io;
    HTTPRequest request;
};

std::string entry(const HTTPIO& io, const char* key)
{
    return io.containsHeader(key) ? str(io.getHeaders().get(key)) : std::string("<none>");
}

// Inflates a raw deflate stream; streamEnded tells whether the stream was finished.
std::string inflateRaw(const std::string& data, std::size_t& used, bool& streamEnded)
{
    // Window bits of -15 select raw deflate, without the zlib header. The output is collected in
    // pieces of 16 KiB, so its size need not be known. Input that ends early leaves streamEnded
    // false, and used leaves out bytes behind the stream, which lets callers find the checksum
    // there.
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    std::string out;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buffer[16384];
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
        if (rc == Z_BUF_ERROR && s.avail_in == 0)
            break;
    }
    streamEnded = rc == Z_STREAM_END;
    used = data.size() - s.avail_in;
    inflateEnd(&s);
    return out;
}

// The numbered lines compress well yet differ from each other, so lost or swapped pieces are
// noticed. The last line is cut to give exactly n bytes, which the tests just below and at the
// compression threshold rely on.
std::string textBody(std::size_t n)
{
    std::string body;
    for (std::size_t i = 0; body.size() < n; ++i)
        body += "line " + std::to_string(i) + " of a compressible text body\n";
    body.resize(n);
    return body;
}

}  // namespace

TEST(HTTPIOTest, HeaderTableRules)
{
    Exchange x;
    HTTPIO& io = x.io;
    // Names are matched without regard to case when set, but the last spelling given is what gets
    // sent. The lookup below needs the upper-case key: "x-first" finds nothing.
    io.setHeader("x-first", "1");
    io.setHeader("Content-Type", "text/a");
    io.setHeader("X-FIRST", "2");  // replaces, keeps its place
    EXPECT_EQ(entry(io, "X-FIRST"), "X-FIRST: 2");
    EXPECT_FALSE(io.containsHeader("x-first"));

    // The carriage return at the end of a line is dropped. Repeated cookies are kept as lines of
    // one entry, joined by a line feed, whereas a second Content-Type takes the place of the
    // first.
    io.addHeaderLine("Set-Cookie: a=1; Path=/\r");
    io.addHeaderLine("Set-Cookie: b=2");
    EXPECT_EQ(entry(io, "SET-COOKIE"), "Set-Cookie: a=1; Path=/\nSet-Cookie: b=2");
    io.addHeaderLine("content-type:  text/b");
    EXPECT_EQ(entry(io, "CONTENT-TYPE"), "content-type:  text/b");
    // A line without a colon or without a name is ignored, so the table still has three entries:
    // X-FIRST, CONTENT-TYPE and SET-COOKIE.
    io.addHeaderLine("no colon here");
    io.addHeaderLine(": no name");
    EXPECT_EQ(io.getHeaders().size(), 3u);

    io.addHeader("Link", "</a>");
    io.addHeader("Link", "</b>");
    EXPECT_EQ(entry(io, "LINK"), "Link: </a>\nLink: </b>");
    io.setHeaderIfEmpty("Link", "</c>");
    EXPECT_EQ(entry(io, "LINK"), "Link: </a>\nLink: </b>");
    io.setHeaderIfEmpty("X-New", "n");
    EXPECT_EQ(entry(io, "X-NEW"), "X-New: n");

    io.setHeader("Vary", "Accept, Cookie");
    // With true, a value already in the list is taken out and put at the end: "Accept, Cookie"
    // becomes "Cookie, Accept". With false it is added again, and the entry keeps its spelling
    // "Vary" although "vary" is passed.
    io.appendHeader("Vary", "Accept", true);
    EXPECT_EQ(entry(io, "VARY"), "Vary: Cookie, Accept");
    io.appendHeader("vary", "Accept", false);
    EXPECT_EQ(entry(io, "VARY"), "Vary: Cookie, Accept, Accept");
    io.appendHeader("Cache-Control", "no-cache", true);
    EXPECT_EQ(entry(io, "CACHE-CONTROL"), "Cache-Control: no-cache");
    // An entry of several lines gets the new value on each of its lines.
    io.appendHeader("Link", "rel=x", false);
    EXPECT_EQ(entry(io, "LINK"), "Link: </a>, rel=x\nLink: </b>, rel=x");
    io.unsetHeader("x-new");
    EXPECT_FALSE(io.containsHeader("X-NEW"));

    // With length 0 the answer is complete without a body, so no Transfer-Encoding line joins the
    // table's own lines.
    io.setHeader("Content-Length", "0");
    io.sendHeaders();
    Response r = x.finish();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    ASSERT_GE(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], std::string("Server: ") + PRODUCT_BANNER);
    // The Date the answer did not set comes next.
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[1].rfind("Date: ", 0), 0u) << r.headers[1];
    // Table order, and every line of an entry as a line of its own (CR LF, never a bare LF).
    std::vector<std::string> expected = {"X-FIRST: 2",
                                         "content-type:  text/b",
                                         "Set-Cookie: a=1; Path=/",
                                         "Set-Cookie: b=2",
                                         "Link: </a>, rel=x",
                                         "Link: </b>, rel=x",
                                         "Vary: Cookie, Accept, Accept",
                                         "Cache-Control: no-cache",
                                         "Content-Length: 0"};
    // Server and Date stand before the table, hence the 2. More lines may follow: keep-alive was
    // not asked for, so the answer also says that it closes.
    ASSERT_GE(r.headers.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.headers[i + 2], expected[i]);
}

TEST(HTTPIOTest, HeaderValuesWithLineBreaksAreRefused)
{
    Exchange x;
    // Gives the status carried by the exception, or 0 when the call was accepted; another kind of
    // exception would leave the lambda and fail the test.
    auto statusOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (HTTPHeaderException& e) {
            return e.getStatus().code;
        }
        return 0;
    };
    // A line break inside a name or value would begin a header line of its own. CR LF, a bare LF
    // and a bare CR are each refused, in names as well as values, and redirect() applies the same
    // rule to its target.
    EXPECT_EQ(statusOf([&] { x.io.setHeader("X-A", "a\r\nSet-Cookie: evil=1"); }), 500);
    EXPECT_EQ(statusOf([&] { x.io.addHeader("X-A", "a\nb"); }), 500);
    EXPECT_EQ(statusOf([&] { x.io.setHeader("X-A\r\nEvil", "1"); }), 500);
    EXPECT_EQ(statusOf([&] { x.io.addHeaderLine("X-A: a\rSet-Cookie: evil=1"); }), 500);
    EXPECT_EQ(statusOf([&] { x.io.redirect("/next\r\nSet-Cookie: evil=1", 302); }), 500);
    // A refused call must leave no partial entry behind and send nothing; otherwise the error page
    // below would carry the bad header or could not be sent.
    EXPECT_EQ(x.io.getHeaders().size(), 0u);
    EXPECT_FALSE(x.io.isHeaderSent());
    // The refusal is answered as an error page of its own.
    x.io.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR, "bad header", false);
    Response r = x.finish();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_FALSE(r.has("Set-Cookie"));
    EXPECT_FALSE(r.has("Location"));
}

TEST(HTTPIOTest, BodyFraming)
{
    // keepAlive is what the answer asks for and keptAlive what remains after finish(). They differ
    // for the HTTP/1.0 peer: it knows no chunks, so without a length just the closing connection
    // can end the body.
    struct Case {
        const char* name;
        const char* method;
        float version;
        bool keepAlive;
        int status;
        const char* contentLength;  // null: none
        std::vector<std::string> writes;
        bool direct;
        // expectations
        bool chunked;
        bool connectionClose;
        std::string body;  // decoded body
        bool keptAlive;
    } cases[] = {
        {"keep-alive without length", "GET", 1.1f, true, 200, nullptr, {"hello"}, true, true, false,
         "hello", true},
        // Chunked also when the connection closes: the last chunk tells the client the body
        // is whole, where a closed connection would not.
        {"no keep-alive", "GET", 1.1f, false, 200, nullptr, {"hello"}, true, true, true, "hello",
         false},
        {"length 0 is real", "GET", 1.1f, true, 200, "0", {}, true, false, false, "", true},
        {"length given", "GET", 1.1f, true, 200, "5", {"hel", "lo"}, true, false, false, "hello",
         true},
        {"HTTP/1.0 peer", "GET", 1.0f, true, 200, nullptr, {"hello"}, true, false, true, "hello",
         false},
        {"HEAD", "HEAD", 1.1f, true, 200, "5", {"hello"}, true, false, false, "", true},
        {"HEAD without length", "HEAD", 1.1f, true, 200, nullptr, {"hello"}, true, true, false, "",
         true},
        {"304", "GET", 1.1f, true, 304, nullptr, {}, true, false, false, "", true},
        {"204", "GET", 1.1f, true, 204, nullptr, {"x"}, true, false, false, "", true},
        {"buffered pieces", "GET", 1.1f, true, 200, nullptr, {"a", "bc", "def"}, false, true,
         false, "abcdef", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(c.method, c.version);
        // Here keep-alive is asked for through the headers instead of setKeepAlive(), so the
        // header itself must be understood and, where needed, replaced.
        if (c.keepAlive) {
            x.io.setHeader("Connection", "keep-alive");
            x.io.setHeader("Keep-Alive", "timeout=5, max=10");
        }
        x.io.setStatusCode(c.status);
        if (c.contentLength != nullptr)
            x.io.setHeader("Content-Length", c.contentLength);
        for (const std::string& w : c.writes)
            x.io.write(w.data(), static_cast<ZuULong>(w.size()), false, c.direct);
        // Without a write nothing has sent the headers yet, and finish() alone would leave the
        // client without an answer.
        if (c.writes.empty())
            x.io.sendHeaders();
        Response r = x.finish();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunked);
        EXPECT_EQ(r.header("Connection") == "close", c.connectionClose);
        // One Connection line at most: when the answer has to close although keep-alive was set,
        // "close" replaces that line instead of joining it.
        EXPECT_EQ(r.count("Connection"), c.keepAlive || c.connectionClose ? 1 : 0);
        EXPECT_EQ(x.io.isKeepAlive(), c.keptAlive);
        EXPECT_EQ(r.header("Date").size(), 29u) << r.header("Date");
        // These answers have no body whatever was written: the "hello" of HEAD and the "x" of 204
        // are dropped. They also stay complete, so the connection can be kept.
        bool noBody = std::string(c.method) == "HEAD" || c.status == 204 || c.status == 304;
        if (noBody) {
            EXPECT_EQ(r.body, "");
        } else if (c.chunked) {
            bool terminated = false;
            EXPECT_EQ(httptest::dechunk(r.body, terminated), c.body);
            EXPECT_TRUE(terminated);
        } else {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(HTTPIOTest, HeaderBlockBytes)
{
    // The banner comes from the product's own constant, so a changed version does not break the
    // comparison of bytes.
    const std::string server = std::string("Server: ") + PRODUCT_BANNER + "\r\n";
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    struct Case {
        const char* name;
        std::function<void(Exchange&)> setUp;
        std::string block;
    };
    const Case cases[] = {
        {"keep-alive, length known",
         [](Exchange& x) {
             x.io.setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
             x.io.setHeader("Content-Type", "text/html");
             x.io.setHeader("Content-Length", "5");
             // setKeepAlive() adds no header line: an HTTP/1.1 connection is persistent by
             // default, so the expected block has no Connection line.
             x.io.setKeepAlive(true);
         },
         "HTTP/1.1 200 OK\r\n" + server + date +
             "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n"},
        {"closing, several lines of one name",
         [](Exchange& x) {
             x.io.setStatusCode(404);
             x.io.setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
             x.io.addHeaderLine("Set-Cookie: a=1");
             x.io.addHeaderLine("Set-Cookie: b=2");
             x.io.setHeader("Content-Length", "5");
         },
         "HTTP/1.1 404 Not Found\r\n" + server + date +
             "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {"keep-alive without length: chunked",
         [](Exchange& x) {
             // A status code without a known text still gives a valid status line, with "Unknown
             // status" as its reason.
             x.io.setStatusCode(999);
             x.io.setHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
             x.io.setKeepAlive(true);
         },
         "HTTP/1.1 999 Unknown status\r\n" + server + date +
             "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        c.setUp(x);
        x.io.sendHeaders();
        // Read before finish(), so the wire holds the header block alone and not yet the last
        // chunk.
        std::string wire = x.connection.received();
        EXPECT_EQ(wire, c.block);
    }
    // Without a Date of its own, the answer gets the current one, in the same place.
    Exchange x;
    x.io.setHeader("Content-Type", "text/html");
    x.io.sendHeaders();
    std::string wire = x.connection.received();
    const std::string head = "HTTP/1.1 200 OK\r\n" + server + "Date: ";
    ASSERT_EQ(wire.compare(0, head.size(), head), 0) << wire;
    // The date has 29 characters and changes from run to run, so it is skipped here; the next
    // check looks at its last four, from offset 25.
    EXPECT_EQ(wire.substr(head.size() + 29),
              "\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        << wire;
    EXPECT_EQ(wire.substr(head.size() + 25, 4), " GMT") << wire;
}

TEST(HTTPIOTest, BuffersSmallPiecesIntoOneChunk)
{
    Exchange x;
    x.io.setKeepAlive(true);
    for (int i = 0; i < 100; ++i)
        x.io.write("0123456789", 10, false, false);
    std::string all;
    for (int i = 0; i < 100; ++i)
        all += "0123456789";
    Response r = x.finish();
    // The 100 pieces of 10 bytes make one chunk of 1000 bytes, 3E8 in hexadecimal. The count of
    // sent bytes leaves out the chunk sizes and line ends.
    EXPECT_EQ(r.body, "3E8\r\n" + all + "\r\n0\r\n\r\n");
    EXPECT_EQ(x.io.getBytesSent(), 1000u);
}

TEST(HTTPIOTest, CompressionAtTheThreshold)
{
    // Compression needs a body of at least 32768 bytes, a type that is text or JSON, the setting
    // "deflate", a client that accepts it in any letter case, and no Content-Encoding set by the
    // answer. Each refused case breaks one of these; 32767 misses the limit by one byte.
    struct Case {
        std::size_t length;
        const char* type;
        const char* setting;
        const char* accept;
        bool ownEncoding;
        bool compressed;
    } cases[] = {
        {40000, "text/plain", "deflate", "gzip, deflate", false, true},
        {32768, "text/html; charset=utf-8", "deflate", "deflate", false, true},
        {32767, "text/plain", "deflate", "gzip, deflate", false, false},
        {20000, "text/plain", "deflate", "gzip, deflate", false, false},
        {40000, "application/json", "deflate", "DEFLATE", false, true},
        {40000, "image/png", "deflate", "gzip, deflate", false, false},
        {40000, "text/plain", "deflate", "gzip, deflate", true, false},
        {40000, "text/plain", "deflate", "gzip, br", false, false},
        {40000, "text/plain", "none", "gzip, deflate", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + c.type + " " + c.setting + " " + c.accept);
        Exchange x;
        x.io.setCompression(c.setting);
        x.io.setAcceptEncoding(c.accept);
        x.io.setKeepAlive(true);
        std::string body = textBody(c.length);
        x.io.setHeader("Content-Type", c.type);
        if (c.ownEncoding)
            x.io.setHeader("Content-Encoding", "identity");
        x.io.setHeader("Content-Length", std::to_string(body.size()).c_str());
        x.io.write(body.data(), static_cast<ZuULong>(body.size()), true, true);
        Response r = x.finish();
        if (!c.compressed) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
            EXPECT_FALSE(r.has("Vary"));
            EXPECT_EQ(r.count("Content-Encoding"), c.ownEncoding ? 1 : 0);
            EXPECT_EQ(r.body, body);
            continue;
        }
        // The length set above counts the uncompressed body, so it has to go, and chunks mark the
        // end instead.
        EXPECT_FALSE(r.has("Content-Length"));
        EXPECT_EQ(r.header("Content-Encoding"), "deflate");
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        bool terminated = false;
        std::string wire = httptest::dechunk(r.body, terminated);
        EXPECT_TRUE(terminated);
        // The zlib stream without its 2-byte header: raw deflate, then the Adler-32 of the body.
        std::size_t used = 0;
        bool ended = false;
        EXPECT_EQ(inflateRaw(wire, used, ended), body);
        EXPECT_TRUE(ended);
        // An assertion, because the checksum below is built from exactly the four bytes behind the
        // stream.
        ASSERT_EQ(wire.size(), used + 4);
        // The inner call with a null buffer returns the start value of Adler-32, which is 1.
        uLong adler = adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                              static_cast<uInt>(body.size()));
        std::string trailer = wire.substr(used);
        // The checksum is sent with its highest byte first, so each step shifts the value by 8
        // bits and adds the next byte.
        uLong got = 0;
        for (char b : trailer)
            got = (got << 8) | static_cast<unsigned char>(b);
        EXPECT_EQ(got, adler);
        // What counts as sent is the compressed body, without the chunk framing.
        EXPECT_EQ(x.io.getBytesSent(), wire.size());
    }
}

TEST(HTTPIOTest, BufferedCompressedBodyEndsWithAFinishedStream)
{
    // Script output: buffered writes, never marked last, to an HTTP/1.0 peer.
    Exchange x("GET", 1.0f);
    x.io.setCompression("deflate");
    x.io.setAcceptEncoding("deflate");
    x.io.setKeepAlive(true);
    std::string body = textBody(200000);
    x.io.setHeader("Content-Type", "text/html");
    x.io.setHeader("Content-Length", std::to_string(body.size()).c_str());
    // 200 writes of 1000 bytes each; the size is a multiple of 1000, so the last write does not
    // read past the body. As none is marked last, finish() has to end the deflate stream.
    for (std::size_t pos = 0; pos < body.size(); pos += 1000)
        x.io.write(body.data() + pos, 1000, false, false);
    Response r = x.finish();
    EXPECT_EQ(r.header("Content-Encoding"), "deflate");
    EXPECT_FALSE(r.has("Transfer-Encoding"));  // no chunks to an HTTP/1.0 peer
    // Compression makes the given length wrong and chunks are not possible, so the body can end
    // just with the connection, and the keep-alive set above is withdrawn.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_FALSE(x.io.isKeepAlive());
    std::size_t used = 0;
    bool ended = false;
    EXPECT_EQ(inflateRaw(r.body, used, ended), body);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.body.size(), used + 4);
}

TEST(HTTPIOTest, FailedOrShortBodyClosesTheConnection)
{
    {
        Exchange x;
        x.io.setKeepAlive(true);
        x.io.write("abc", 3, false, true);
        // After failBody() the answer is cut: "def" is not sent, and finish() writes no last chunk
        // that would make the body look whole.
        x.io.failBody();
        x.io.write("def", 3, false, true);
        Response r = x.finish();
        EXPECT_EQ(r.body, "3\r\nabc\r\n");  // no terminator: the cut is visible
        EXPECT_FALSE(x.io.isKeepAlive());
    }
    {
        Exchange x;
        x.io.setKeepAlive(true);
        // Five of ten announced bytes arrive. On a kept connection the client would take the start
        // of the next answer for the missing five.
        x.io.setHeader("Content-Length", "10");
        x.io.write("hello", 5, true, true);
        Response r = x.finish();
        EXPECT_EQ(r.body, "hello");
        EXPECT_FALSE(x.io.isKeepAlive());
    }
    {
        // Nothing sent at all: the worker closes without an answer.
        Exchange x;
        x.io.setKeepAlive(true);
        Response r = x.finish();
        EXPECT_FALSE(r.complete);
        EXPECT_FALSE(x.io.isKeepAlive());
    }
}

TEST(HTTPIOTest, AnAnswerThatCannotBeSpooledEndsItsConnectionAndIsLogged)
{
    httptest::RecordingControl control;
    // There is no socket here; the answer goes to the OutputBuffer set below.
    HTTPIO io(&control, nullptr);
    HTTPRequest request(&control, &io);
    request.method = "GET";
    request.version = 1.1f;
    io.reset();
    io.setRequest(&request);
    OutputBuffer output(16 * 1024);
    io.setOutput(&output, true);
    io.setKeepAlive(true);
    std::string body(8192, 'x');
    bool threw = false;
    {
        // The limit is held for the writes alone. They would come to 128 * 8 KiB = 1 MiB, well
        // above both the 16 KiB given to the buffer and the 100 KiB allowed for a file.
        httptest::FileSizeLimit full(100 * 1024);
        ASSERT_TRUE(full.isActive());
        try {
            for (int i = 0; i < 128; ++i)
                io.write(body.data(), static_cast<ZuULong>(body.size()), false, true);
        } catch (ZuSocketException&) {
            threw = true;  // the writer sees a failed connection
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(output.isFailed());
    // One line, with the system's error code (EFBIG here, ENOSPC on a full disk).
    EXPECT_EQ(control.count(-1, "ZuFileException: Cannot store the answer. (id=-4, syserr="), 1);
    // Ending an answer that has already failed must not throw again; it just gives up the
    // connection.
    io.finish();
    EXPECT_FALSE(io.isKeepAlive());
}

TEST(HTTPIOTest, Redirects)
{
    {
        Exchange x;
        x.io.setKeepAlive(true);
        x.io.redirect("/docs/", 301);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(r.header("Location"), "/docs/");
        bool terminated = false;
        // A redirect carries no text, but without a length it is still chunked, so the empty body
        // needs its last chunk.
        EXPECT_EQ(httptest::dechunk(r.body, terminated), "");
        EXPECT_TRUE(terminated);
    }
    {
        Exchange x;
        // Status 200 is no redirect: the target becomes the text of a page, escaped for HTML, and
        // no Location is sent.
        x.io.redirect("/x?a=<b>", 200);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_FALSE(r.has("Location"));
        EXPECT_NE(r.body.find("<p>/x?a=&lt;b&gt;</p>"), std::string::npos) << r.body;
    }
}

TEST(HTTPIOTest, ErrorPagesByteForByte)
{
    // The path is put into HTML, so <, >, & and quotes must come out as entities. The size of this
    // text also serves as the expected Content-Length, for GET and for HEAD.
    const std::string standard404 =
        "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
        "<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
        "<p>/a&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;</p>\n</body></html>\n";
    {
        Exchange x;
        x.io.sendError(HTTP_STATUS_NOT_FOUND, "/a<script>alert(\"x&y\")</script>", false);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf8");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(standard404.size()));
        EXPECT_EQ(r.body, standard404);
    }
    {
        // ErrorDocument text: the text is the heading, escaped too.
        Exchange x;
        EXPECT_FALSE(x.io.addErrorDocument(404, "Nothing <here>"));
        // The second document for 404 does not displace the first: the page below still shows the
        // text and does not lead to /other.html.
        EXPECT_TRUE(x.io.addErrorDocument(404, "/other.html"));
        x.io.sendError(HTTP_STATUS_NOT_FOUND, "/a", false);
        EXPECT_TRUE(x.io.isErrorDocumentDisabled());
        Response r = x.finish();
        EXPECT_EQ(r.body,
                  "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
                  "<title>404 Not Found</title>\n</head><body>\n<h1>Nothing &lt;here&gt;</h1>\n"
                  "</body></html>\n");
    }
    {
        Exchange x;
        // A full URL, its scheme in any letter case, is answered by a redirect, so the client sees
        // 302 instead of the 403.
        x.io.addErrorDocument(403, "HTTPS://example.com/denied");
        x.io.sendError(HTTP_STATUS_FORBIDDEN, "/a", false);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Moved Temporarily");
        EXPECT_EQ(r.header("Location"), "HTTPS://example.com/denied");
    }
    {
        // A local path goes back to the worker; a second error in the response gets the
        // built-in page.
        Exchange x;
        x.io.addErrorDocument(404, "/missing.html");
        try {
            x.io.sendError(HTTP_STATUS_NOT_FOUND, "/a", false);
            ADD_FAILURE() << "no ErrorPageException";
        } catch (ErrorPageException& e) {
            EXPECT_EQ(str(e.getURL()), "/missing.html");
            EXPECT_EQ(e.getStatus(), 404);
        }
        // The exception comes before anything is sent, so the caller can still answer with the
        // page at that path or, as here, report a second error.
        EXPECT_FALSE(x.io.isHeaderSent());
        x.io.sendError(HTTP_STATUS_NOT_FOUND, "/missing.html", false);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_NE(r.body.find("<p>/missing.html</p>"), std::string::npos);
    }
    {
        // HEAD: the GET answer's headers, no body.
        Exchange x("HEAD");
        x.io.sendError(HTTP_STATUS_NOT_FOUND, "/a<script>alert(\"x&y\")</script>", false);
        // The first error has already sent its headers, so this call must change neither status
        // nor length.
        x.io.sendError(HTTP_STATUS_BAD_REQUEST, "ignored: the headers are out", false);
        Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(standard404.size()));
        EXPECT_EQ(r.body, "");
    }
}

TEST(HTTPIOTest, HeaderBlockIsLoggedAndDirectivesApplied)
{
    // Static, because the lambda below captures nothing and could not reach a local variable
    // otherwise.
    static int calls = 0;
    HTTPIO::setHeaderDirectiveHook([](ModRewrite* engine, HTTPIO* response, HTTPRequest*) {
        ++calls;
        EXPECT_EQ(engine, reinterpret_cast<ModRewrite*>(0x1));
        response->setHeader("X-Directive", "set");
    });
    Exchange x;
    // The value 0x1 is no real object; the hook compares the pointer and must not follow it.
    x.io.setModRewrite(reinterpret_cast<ModRewrite*>(0x1));
    x.io.setHeader("Content-Length", "0");
    x.io.sendHeaders();
    // The second call finds the headers already sent: the hook does not run again, which calls ==
    // 1 confirms.
    x.io.sendHeaders();
    // The hook outlives this Exchange, so leaving it set would add X-Directive to the answers of
    // later tests.
    HTTPIO::setHeaderDirectiveHook(nullptr);
    Response r = x.finish();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.header("X-Directive"), "set");
    // The block is rebuilt from the parsed answer, each line with its CR LF and without the empty
    // line that ends the headers, and then looked for in the log at level 3. It includes the
    // header added by the hook, so logging comes after the directives.
    std::string block = r.statusLine + "\r\n";
    for (const std::string& line : r.headers)
        block += line + "\r\n";
    EXPECT_TRUE(x.control.logged(3, block));
}
