#pragma once
// CGIHeaderScanner: reads the header block at the start of a CGI program's standard output
// (RFC 3875 section 6.3), fed in pieces as they arrive, and tells where the body begins.
//
// Lines end with LF; a CR ends the line's text (so CR LF and bare LF both work, and nothing after
// a CR inside a line is taken), as does a NUL byte. A line that is empty, or starts with CR or
// NUL, ends the header block. The first line whose first six characters are "Status" in any case
// is the status line (its value, after the first ":", goes to statusLine); every later Status
// line and every other line goes whole to headerLine. A line longer than LINE_LIMIT bytes is
// dropped whole, up to its LF. Output that never has an empty line is headers only. A header
// block of more than HEADER_BLOCK_LIMIT bytes (line ends included) is too large: the scanner
// stops there and takes all further output without passing anything on (isTooLarge).
//
// One scanner per program run, used by one thread.

#include <cstddef>
#include <string>

class CGIHeaderScanner {
public:
    // What the scanner found; the texts are valid during the call only and hold no CR or LF.
    class Handler {
    public:
        // The value of the status line, after its first ":" ("" when it has none).
        virtual void statusLine(const char* value) = 0;
        // Any other header line, whole: name, ":" and value.
        virtual void headerLine(const char* line) = 0;

    protected:
        ~Handler() = default;
    };

    static constexpr std::size_t LINE_LIMIT = 4096;
    // Bytes of a header block (what browsers take at most).
    static constexpr std::size_t HEADER_BLOCK_LIMIT = 256 * 1024;

    // Reads data[0..length) while the header block is open. Returns how many bytes belonged to
    // the header block: when isDone() is true afterwards, the rest of data is body; otherwise all
    // of it was consumed (an unfinished line is kept for the next piece).
    std::size_t scan(const char* data, std::size_t length, Handler& handler);
    // The empty line was seen.
    bool isDone() const { return done; }
    // The header block outgrew HEADER_BLOCK_LIMIT before its empty line.
    bool isTooLarge() const { return tooLarge; }

    // The integer at the start of a Status value (leading blanks skipped, as strtol reads it),
    // or 0 when there is none or it does not fit an int.
    static int statusCode(const char* value);

private:
    void takeLine(Handler& handler);

    std::string line;       // the unfinished line
    bool done = false;
    bool statusTaken = false;
    bool dropping = false;  // inside an overlong line, skipping to its LF
    bool tooLarge = false;
    std::size_t blockBytes = 0;  // bytes of the header block taken so far
};
