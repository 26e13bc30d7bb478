#pragma once
// ChunkedDecoder: decodes a request body sent in the chunked transfer coding (RFC 9112 section
// 7.1) as its bytes arrive, in pieces of any size: each chunk is a size in hexadecimal, optional
// chunk extensions (ignored), a line end, the chunk's data and a line end; a chunk of size 0 ends
// the data and is followed by the trailer section (header lines, read and dropped) and an empty
// line. Lines end with CR LF or a bare LF, as header lines do (RFC 9112 section 2.2).
//
// Refused, with the reason in getError(): a size line without hexadecimal digits or with
// anything but blanks and a ";"-extension after them, a size above 2^60, a chunk not followed by its line
// end, a lone CR, control characters in a line, a size or trailer line longer than
// MAX_LINE_LENGTH, and trailers longer than MAX_TRAILER_LENGTH in all.
//
// One decoder per body; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>

class ChunkedDecoder {
public:
    static constexpr std::size_t MAX_LINE_LENGTH = 8192;
    static constexpr std::size_t MAX_TRAILER_LENGTH = 65536;
    // Receives decoded data, a piece at a time.
    using Sink = std::function<void(const char* data, std::size_t length)>;

    // Decodes what length bytes at data hold: every decoded byte goes to sink (may be empty:
    // the data is dropped). Stops after the body's last byte (the empty line after the
    // trailers) or at the first error. Returns the bytes of data used.
    std::size_t decode(const char* data, std::size_t length, const Sink& sink);

    // The whole body has been decoded.
    bool isDone() const { return state == State::DONE; }
    // The body is malformed; nothing more is taken.
    bool isFailed() const { return state == State::FAILED; }
    // Why it failed ("" while it did not).
    const char* getError() const { return error; }
    // Data bytes decoded so far.
    std::uint64_t getDecodedSize() const { return decoded; }

private:
    enum class State {
        SIZE,        // hexadecimal digits of a chunk size
        EXTENSION,   // after the digits, up to the line end
        SIZE_LF,     // a CR ended the size line: its LF must follow
        DATA,        // chunk data
        DATA_CR,     // the line end after a chunk's data
        DATA_LF,
        TRAILER,     // a trailer line (or the empty line that ends the body)
        TRAILER_LF,
        DONE,
        FAILED
    };

    void sizeByte(char c);
    void lineEnd(char c);
    void trailerByte(char c);
    void finishSizeLine();
    void endTrailerLine();
    void refuse(const char* reason);

    State state = State::SIZE;
    bool inExtension = false;  // a ";" started an extension on the size line
    std::uint64_t chunkLeft = 0;
    std::uint64_t decoded = 0;
    std::size_t digits = 0;
    std::size_t lineLength = 0;
    std::size_t trailerLength = 0;
    const char* error = "";
};
