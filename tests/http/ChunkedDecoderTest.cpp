// The chunked request-body decoder: bodies with extensions, bare LF line ends and trailers,
// pieces of any size, the end of the body before the next request, and every refusal.

#include "http/ChunkedDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a decoding run ended with. used counts the input bytes taken, which shows where the body
// ended.
struct Result {
    std::string data;
    std::size_t used = 0;
    bool done = false;
    bool failed = false;
    std::string error;
    std::uint64_t decoded = 0;
};

// Decodes input in pieces of at most piece bytes (0: all at once).
Result decode(const std::string& input, std::size_t piece = 0)
{
    // One decoder serves all pieces, because it has to remember a size, a line or a chunk that is
    // cut between two calls.
    ChunkedDecoder decoder;
    Result result;
    std::size_t at = 0;
    while (at < input.size() && !decoder.isDone() && !decoder.isFailed()) {
        // The last piece may be shorter: 15 bytes in pieces of 7 are passed as 7, 7 and 1.
        std::size_t n = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        std::size_t used = decoder.decode(input.data() + at, n,
                                          [&result](const char* data, std::size_t length) {
                                              // Appended, because the data of one body can arrive
                                              // over several calls.
                                              result.data.append(data, length);
                                          });
        at += used;
        // Taking less than offered means the body has ended or was refused, so the rest must not
        // be offered again.
        if (used < n)
            break;
    }
    result.used = at;
    result.done = decoder.isDone();
    result.failed = decoder.isFailed();
    result.error = decoder.getError();
    result.decoded = decoder.getDecodedSize();
    return result;
}

}  // namespace

TEST(ChunkedDecoderTest, BodiesAreDecodedWhateverPiecesTheyComeIn)
{
    // Sizes are hexadecimal: "A" announces 10 bytes and "b" 11. Data is taken by count, so the
    // four bytes "\r\n\r\n" in a chunk of size 4 are data and end nothing.
    struct Case {
        const char* name;
        std::string input;
        std::string body;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"two chunks, hexadecimal sizes in both cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
         "0123456789abcdefghijk"},
        {"extensions are ignored", "5;name=value\r\nhello\r\n3 ; ext\r\nabc\r\n0;last\r\n\r\n",
         "helloabc"},
        {"bare LF line ends", "5\nhello\n0\n\n", "hello"},
        {"trailers are read and dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc"},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
        {"an empty body", "0\r\n\r\n", ""},
        {"data bytes that look like line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Pieces of one byte cut every line end and every number of several digits, and the result
        // must still be that of a single call.
        for (std::size_t piece : {0, 1, 2, 7}) {
            Result r = decode(c.input, piece);
            EXPECT_TRUE(r.done) << c.name << ", pieces of " << piece << ": " << r.error;
            EXPECT_EQ(r.data, c.body) << c.name << ", pieces of " << piece;
            EXPECT_EQ(r.used, c.input.size()) << c.name;
            EXPECT_EQ(r.decoded, c.body.size()) << c.name;
        }
    }
}

TEST(ChunkedDecoderTest, DecodingStopsAtTheEndOfTheBody)
{
    // The next request of the connection follows the body: it is not taken.
    std::string body = "5\r\nhello\r\n0\r\n\r\n";
    // The 15 bytes of the body are taken and the request line behind them is left, so used tells
    // the caller where to go on reading.
    Result r = decode(body + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.used, body.size());
    EXPECT_EQ(r.data, "hello");
    // An unfinished body waits for more.
    r = decode("5\r\nhel");
    // Neither done nor failed is the state of waiting: three of the five announced bytes have come
    // and are already delivered.
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.data, "hel");
}

TEST(ChunkedDecoderTest, MalformedBodiesAreRefused)
{
    struct Case {
        const char* name;
        // The two inputs with control characters give their length explicitly. In the first, 7
        // bytes, the NUL would otherwise end the string early.
        std::string input;
        const char* error;
    } cases[] = {
        {"no size", "\r\nhello\r\n0\r\n\r\n", "Invalid chunk size."},
        {"a size that is no number", "x\r\n", "Invalid chunk size."},
        {"text after the size", "5 x\r\nhello\r\n0\r\n\r\n", "Invalid chunk size."},
        {"a sign", "-5\r\n", "Invalid chunk size."},
        {"a size of 2^60", "1000000000000000\r\n", "Chunk size too large."},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", "Chunk data longer than its size."},
        {"a lone CR in the size line", "5\rX\n", "Lone CR in a chunk size line."},
        {"a control character in an extension", std::string("5;a\0b\r\n", 7),
         "Control character in a chunk size line."},
        {"an endless extension", "5;" + std::string(9000, 'e') + "\r\n", "Chunk size line too long."},
        {"a control character in a trailer", std::string("0\r\nX: \x01\r\n\r\n", 11),
         "Control character in a trailer line."},
        {"trailers without end", "0\r\n" + std::string(70000, 't'), "Trailer section too large."},
        {"a lone CR in a trailer", "0\r\nX: 1\rY\r\n\r\n", "Lone CR in a trailer line."},
    };
    for (const Case& c : cases) {
        // The limits on lines and trailers must hold over calls too: with pieces of one byte, no
        // single call sees more than one byte of the 9000 or 70000.
        for (std::size_t piece : {0, 1}) {
            Result r = decode(c.input, piece);
            EXPECT_TRUE(r.failed) << c.name << ", pieces of " << piece;
            EXPECT_FALSE(r.done) << c.name;
            EXPECT_EQ(r.error, c.error) << c.name;
        }
    }
    // Nothing more is taken after a refusal.
    ChunkedDecoder decoder;
    // The refused byte itself counts as taken, hence 1. The next call takes nothing, even though
    // its data starts like a valid chunk.
    EXPECT_EQ(decoder.decode("x", 1, nullptr), 1u);
    EXPECT_EQ(decoder.decode("5\r\nhello", 9, nullptr), 0u);
}

TEST(ChunkedDecoderTest, TheDecodedSizeCountsLargeChunksWithoutADataSink)
{
    ChunkedDecoder decoder;
    // Five hexadecimal digits, 0xFFFFF, announce 1048575 bytes. The sink is null in all calls, so
    // the bytes are counted without being delivered.
    std::string head = "FFFFF\r\n";
    EXPECT_EQ(decoder.decode(head.data(), head.size(), nullptr), head.size());
    std::string data(0xFFFFF, 'd');
    EXPECT_EQ(decoder.decode(data.data(), data.size(), nullptr), data.size());
    EXPECT_EQ(decoder.getDecodedSize(), 0xFFFFFu);
    // The first line end closes the chunk's data. The chunk of size zero and the empty line after
    // it then end the body.
    std::string end = "\r\n0\r\n\r\n";
    EXPECT_EQ(decoder.decode(end.data(), end.size(), nullptr), end.size());
    EXPECT_TRUE(decoder.isDone());
}
