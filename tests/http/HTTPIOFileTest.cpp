/*
 * Checks how a file on disk becomes an HTTP answer: whole, as a byte range, not modified,
 * compressed or refused. A test writes known bytes with a fixed modification time below a
 * temporary root; a FileExchange then sends the file on a connection of its own and gives back the
 * parsed answer. Compression has to be set up before the file is sent, because sending also writes
 * the headers and finish() ends the answer. Range texts are also parsed alone, which separates a
 * parsing error from one in applying the range to a file.
 */
#include "http/HTTPIO.h"
#include "http/HTTPRange.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "ZuException.h"

#include "HttpConnection.h"
#include "HttpTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

using httptest::Connection;
using httptest::Response;
using httptest::parseResponse;

namespace {

constexpr std::int64_t FILE_TIME = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char* const FILE_DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// The letters step by 7 and shift by one more after each 251 bytes, so a piece taken from the
// wrong offset does not match merely because the pattern repeats after 26. Byte 0 is 'a' and byte
// 1 is 'h'; byte 251 is (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
std::string bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class HTTPIOFileTest : public ::testing::Test {
protected:
    // Writes the file below the document root with the fixed modification time.
    std::string file(const std::string& name, const std::string& content)
    {
        std::string path = root.write(name, content);
        // Both times get a whole second with no nanoseconds, so the header and the validators can
        // be compared with FILE_DATE as exact text.
        timespec times[2] = {{FILE_TIME, 0}, {FILE_TIME, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }

    httptest::TempDir root;
};

// One request answered with sendFile on a keep-alive connection.
struct FileExchange {
    // Members are initialised in the order of their declaration: control and connection must stand
    // before io, which takes their addresses, and io before request.
    explicit FileExchange(const char* method = "GET", float version = 1.1f, bool clientGone = false)
        : connection(clientGone), io(&control, &connection.socket()), request(&control, &io)
    {
        request.method = method;
        request.version = version;
        io.reset();
        io.setRequest(&request);
        io.setHeader("Connection", "keep-alive");
    }
    Response send(const std::string& path, const char* range = "", const char* validator = "",
                  const char* type = "text/plain")
    {
        // HEAD is derived from the request, so the flag and the method cannot disagree. With the
        // default arguments no range is asked and no condition is set, which gives the whole file.
        io.sendFile(path.c_str(), type, request.method.equals("HEAD"), validator,
                    HTTPRange::parse(range));
        io.finish();
        return parseResponse(connection.received());
    }

    httptest::RecordingControl control;
    Connection connection;
    HTTPIO io;
    HTTPRequest request;
};

std::string bodyOf(const Response& r, bool& terminated)
{
    // A body that is not chunked has no last chunk to miss, so it counts as terminated. Callers
    // can thus expect terminated without knowing which framing was chosen.
    terminated = true;
    if (r.header("Transfer-Encoding") == "chunked")
        return httptest::dechunk(r.body, terminated);
    return r.body;
}

}  // namespace

TEST(HTTPRangeTest, ParsesSingleByteRanges)
{
    // A suffix range keeps its byte count in last: "bytes=-100" gives first 0 and last 100. An
    // open range such as "bytes=500-" leaves last at 0, and lastGiven tells that from a real end
    // at 0 as in "0-0".
    struct Case {
        const char* header;
        bool asked;
        bool suffix;
        bool lastGiven;
        std::uint64_t first;
        std::uint64_t last;
    } cases[] = {
        {"bytes=0-99", true, false, true, 0, 99},
        {"bytes=500-", true, false, false, 500, 0},
        {" Bytes = 0-0 ", true, false, true, 0, 0},
        {"bytes=-100", true, true, false, 0, 100},
        {"bytes=5-4", false, false, false, 0, 0},
        {"bytes=0-1,5-6", false, false, false, 0, 0},
        {"bytes=abc", false, false, false, 0, 0},
        {"bytes=-", false, false, false, 0, 0},
        {"bytes=1x-2", false, false, false, 0, 0},
        {"items=0-1", false, false, false, 0, 0},
        {"bytes=99999999999999999999-", false, false, false, 0, 0},
        {"", false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        HTTPRange r = HTTPRange::parse(c.header);
        EXPECT_EQ(r.asked, c.asked) << c.header;
        // A reversed, listed, malformed or foreign-unit range is simply not asked, and its other
        // fields are not looked at. The same holds for a number that does not fit:
        // 99999999999999999999 is above 2^64 - 1.
        if (!c.asked)
            continue;
        EXPECT_EQ(r.suffix, c.suffix) << c.header;
        EXPECT_EQ(r.lastGiven, c.lastGiven) << c.header;
        EXPECT_EQ(r.first, c.first) << c.header;
        EXPECT_EQ(r.last, c.last) << c.header;
    }
    EXPECT_FALSE(HTTPRange::parse(nullptr).asked);
}

TEST_F(HTTPIOFileTest, WholeFileHeadAndEmptyFile)
{
    std::string content = bytes(1000);
    std::string path = file("a.txt", content);
    {
        FileExchange x;
        Response r = x.send(path);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("Content-Length"), "1000");
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_EQ(r.header("Last-Modified"), FILE_DATE);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Date").size(), 29u);
        EXPECT_FALSE(r.has("Transfer-Encoding"));
        EXPECT_EQ(r.body, content);
        EXPECT_TRUE(x.io.isKeepAlive());
        EXPECT_EQ(x.io.getBytesSent(), 1000u);
        EXPECT_TRUE(x.control.logged(2, "Send file: " + path + ", Size=1000, MimeType=text/plain"));
    }
    {
        // HEAD must announce the same length and date as GET; the missing body must not cost the
        // connection its keep-alive.
        FileExchange x("HEAD");
        Response r = x.send(path);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("Content-Length"), "1000");
        EXPECT_EQ(r.header("Last-Modified"), FILE_DATE);
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(x.io.isKeepAlive());
    }
    {
        // Length 0 is a known length: it is announced as such and not replaced by an empty chunked
        // body.
        FileExchange x;
        Response r = x.send(file("empty.txt", ""));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_FALSE(r.has("Transfer-Encoding"));
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(x.io.isKeepAlive());
    }
}

TEST_F(HTTPIOFileTest, ConditionalRequests)
{
    std::string content = bytes(1000);
    std::string path = file("a.txt", content);
    {
        // The one validator argument has two roles. Without a range, a match means the client's
        // copy is current, so 304. With a range, a match allows the part (206) and a mismatch
        // gives the whole file (200).
        FileExchange x;
        Response r = x.send(path, "", FILE_DATE);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 304 Not Modified");
        EXPECT_FALSE(r.has("Content-Type"));
        EXPECT_FALSE(r.has("Transfer-Encoding"));
        EXPECT_TRUE(r.has("Date"));
        EXPECT_EQ(r.body, "");  // no chunk terminator either
        EXPECT_TRUE(x.io.isKeepAlive());
    }
    {
        // The validator is one second later than the file and still does not count as current: the
        // dates must be equal, not merely "not older".
        FileExchange x;
        Response r = x.send(path, "", "Sun, 06 Nov 1994 08:49:38 GMT");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, content);
    }
    {
        // If-Range that no longer matches: the whole file.
        FileExchange x;
        Response r = x.send(path, "bytes=0-99", "Sat, 05 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("Content-Length"), "1000");
        EXPECT_FALSE(r.has("Content-Range"));
        EXPECT_EQ(r.body, content);
    }
    {
        FileExchange x;
        Response r = x.send(path, "bytes=0-99", FILE_DATE);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 206 Partial Content");
        bool terminated = false;
        EXPECT_EQ(bodyOf(r, terminated), content.substr(0, 100));
        EXPECT_TRUE(terminated);
    }
}

TEST_F(HTTPIOFileTest, ByteRanges)
{
    std::string content = bytes(1000);
    std::string path = file("a.txt", content);
    // Ends are cut to the file: "990-5000" gives 990-999, 10 bytes, and a suffix of 5000 gives all
    // 1000. A start at or past the size, or a suffix of 0, selects nothing and gives 416. A range
    // that did not parse is ignored, so the whole file goes out with 200.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        std::size_t start;
        std::size_t length;
    } cases[] = {
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
        {"bytes=abc", 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        FileExchange x;
        Response r = x.send(path, c.range);
        // "HTTP/1.1 " takes 9 characters, so the three digits of the status begin at index 9.
        EXPECT_EQ(r.statusLine.substr(9, 3), std::to_string(c.status));
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        bool terminated = false;
        EXPECT_EQ(bodyOf(r, terminated), content.substr(c.start, c.length));
        EXPECT_TRUE(terminated);
        if (c.status == 416) {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 416 Range Not Satisfiable");
            EXPECT_EQ(r.header("Content-Length"), "0");
        }
        EXPECT_TRUE(x.io.isKeepAlive());
    }
    // In an empty file even position 0 lies past the end, so "bytes=0-" cannot be satisfied and
    // the size is given as 0.
    FileExchange empty;
    Response r = empty.send(file("empty.txt", ""), "bytes=0-");
    EXPECT_EQ(r.header("Content-Range"), "bytes */0");
}

TEST_F(HTTPIOFileTest, OnlyRegularFilesAreServed)
{
    std::string folder = root.mkdir("sub");
    std::string fifo = root.path() + "/pipe";
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does; this is
    // why the loop below also measures the time taken.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {folder, fifo, root.path() + "/missing.txt"}) {
        FileExchange x;
        auto begin = std::chrono::steady_clock::now();
        try {
            x.io.sendFile(path.c_str(), "text/plain", false, "", HTTPRange());
            ADD_FAILURE() << "served " << path;
        } catch (ZuFileNotFoundException& e) {
            EXPECT_EQ(std::string(e.getMessage()), "File not found: " + path);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
        // Nothing may have been sent when the file is refused, or the caller could no longer
        // answer with an error page.
        EXPECT_FALSE(x.io.isHeaderSent());
        // The form without the exception tells the same by its result.
        EXPECT_FALSE(x.io.sendFileIfPresent(path.c_str(), "text/plain", false, "", HTTPRange()))
            << path;
        EXPECT_FALSE(x.io.isHeaderSent());
    }
    // The byte 0xFF occurs nowhere in valid UTF-8. Such a path must be told apart from a missing
    // file, so the not-found exception counts as a failure here.
    FileExchange x;
    try {
        x.io.sendFile((root.path() + "/bad\xFF.txt").c_str(), "text/plain", false, "", HTTPRange());
        ADD_FAILURE() << "served an invalid path";
    } catch (ZuFileNotFoundException&) {
        ADD_FAILURE() << "wrong exception";
    } catch (ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "Invalid unicode characters");
    }
}

TEST_F(HTTPIOFileTest, LargeFiles)
{
    // 65535 and 65536 lie on either side of 64 KiB, and 300000 needs several pieces of that size.
    // The range "1-299998" drops the first and the last byte, so it starts at an odd offset and
    // has size - 2 bytes.
    struct Case {
        std::size_t size;
        float version;
        const char* range;
    } cases[] = {
        {65535, 1.1f, ""},  {65536, 1.1f, ""}, {300000, 1.1f, ""},
        {300000, 1.0f, ""}, {300000, 1.1f, "bytes=1-299998"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.range);
        std::string content = bytes(c.size);
        std::string path = file("big.bin", content);
        FileExchange x("GET", c.version);
        Response r = x.send(path, c.range, "", "application/octet-stream");
        bool terminated = false;
        std::string body = bodyOf(r, terminated);
        EXPECT_TRUE(terminated);
        if (*c.range == '\0') {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.size));
            // Compared inside EXPECT_TRUE so that a failure does not print both bodies of up to
            // 300000 bytes.
            EXPECT_TRUE(body == content) << "body differs";
            EXPECT_TRUE(x.io.isKeepAlive());
        } else {
            EXPECT_TRUE(body == content.substr(1, c.size - 2)) << "range differs";
        }
    }
}

TEST_F(HTTPIOFileTest, CompressedFile)
{
    std::string content = bytes(40000);
    std::string path = file("page.html", content);
    FileExchange x;
    x.io.setCompression("deflate");
    x.io.setAcceptEncoding("gzip, deflate");
    Response r = x.send(path, "", "", "text/html");
    EXPECT_EQ(r.header("Content-Encoding"), "deflate");
    // The file's size is not the length of the compressed body, so it must not be announced.
    EXPECT_FALSE(r.has("Content-Length"));
    bool terminated = false;
    std::string wire = bodyOf(r, terminated);
    EXPECT_TRUE(terminated);
    z_stream s{};
    // Negative window bits make zlib expect raw deflate without a zlib header; 15 is the largest
    // window.
    ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
    // Z_FINISH needs room for the whole output in one call. The 10 spare bytes let a result that
    // is too long show up as a difference.
    std::string out(content.size() + 10, '\0');
    s.next_in = reinterpret_cast<Bytef*>(wire.data());
    s.avail_in = static_cast<uInt>(wire.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - s.avail_out);
    EXPECT_EQ(s.avail_in, 4u);  // the Adler-32 trailer
    inflateEnd(&s);
    EXPECT_TRUE(out == content);
}

TEST_F(HTTPIOFileTest, ClientThatWentAway)
{
    std::string path = file("big.bin", bytes(8 * 1024 * 1024));
    FileExchange x("GET", 1.1f, true);
    // A client that has gone is no error for the caller: sendFile returns normally, and the loss
    // shows in the dropped keep-alive and in the log. finish() must still be callable afterwards.
    EXPECT_NO_THROW(
        x.io.sendFile(path.c_str(), "application/octet-stream", false, "", HTTPRange()));
    x.io.finish();
    EXPECT_FALSE(x.io.isKeepAlive());
    EXPECT_TRUE(
        x.control.logged(2, "Cannot send file: " + path + ", Connection closed by peer."));
}
