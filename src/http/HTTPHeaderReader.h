#pragma once
// HTTPHeaderReader: reads the header block of a request from a connection, within limits and one
// deadline, and drops request bodies that nobody read.
//
// Limits: a line (request line or header line) holds at most MAX_LINE_LENGTH bytes, the block at
// most MAX_BLOCK_LENGTH bytes and MAX_LINES lines, and the whole block must arrive within the
// time-out, so a slow or endless sender cannot hold a worker. Lines end with CR LF or a bare LF
// (RFC 9112 section 2.2); any other control byte (NUL, a lone CR, DEL; TAB is allowed) refuses the
// request, and so does a first byte that cannot start a method (a TLS handshake sent to a plain
// port, other binary data), at once, without waiting for a line end. The block is read into the
// connection's own buffer and scanned there, so the body that follows the block stays there for
// whoever reads it next.
//
// On an event loop the reader never waits: the loop calls it once the block is buffered (or its
// time ran out, or the client closed its side).
//
// A reader serves one request of one connection on one thread.

#include "RequestLines.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <chrono>
#include <cstdint>
#include <string_view>

class UniversalSocket;

class HTTPHeaderReader {
public:
    static constexpr std::size_t MAX_LINE_LENGTH = 8192;
    static constexpr std::size_t MAX_BLOCK_LENGTH = 65536;
    static constexpr int MAX_LINES = 100;
    // The most a connection buffers while its header block arrives.
    static constexpr std::size_t BUFFER_LIMIT = MAX_BLOCK_LENGTH + MAX_LINE_LENGTH;

    // timeoutMs: the time the whole header block may take; afterwards every read of the socket
    // (the body included) waits at most that long. The socket is not owned.
    HTTPHeaderReader(UniversalSocket& socket, ZuULong timeoutMs);

    // Reads lines up to the empty line that ends the block: each is appended to lines and, with
    // "\n", to fullHeader (the text for the header log; the log writer masks credentials). Returns false when no line came (the peer closed the connection or sent
    // an empty line first); a block cut off by the peer's close returns the complete lines before
    // it. Throws HTTPHeaderException 414 "Request line too long (more than 8192 bytes).",
    // 400 "Header line too long (more than 8192 bytes).", 400 "Header block too large (more than
    // 65536 bytes).", 400 "Too many lines in the header block (more than 100).", 400 "Control
    // character in header line.", 400 "Invalid request line." (a first byte that starts no
    // method); ZuSocketException "Read timeout" (-5) when the block did not
    // arrive in time; other ZuSocketExceptions when the connection failed. After a throw the
    // rest of the block is unread.
    bool readHeaderBlock(RequestLines& lines, ZuString& fullHeader);

    // The header block's time already ran out (the connection waited for it elsewhere): what is
    // buffered is all the block gets.
    void expire();
    // The reader takes only what is buffered and never waits (an event loop reads the socket);
    // endOfInput: the client closed its side, so a cut block ends there.
    void noWait(bool endOfInput);

    // True when the size bytes at data (the start of a request) hold what readHeaderBlock needs
    // without waiting: the whole block up to its empty line, an empty first line, or enough to
    // refuse the block (a limit, a first byte that starts no method).
    static bool isBlockReady(const char* data, std::size_t size);

    // Reads and drops count bytes of request body within a fresh time-out. False when the
    // connection ended, failed or the time ran out first.
    bool discardBody(std::uint64_t count);

private:
    using Clock = std::chrono::steady_clock;

    bool readLine(std::string_view& line, std::size_t& lineEnd, bool requestLine);
    bool fill();
    void startDeadline();
    void limitWait();
    void checkDeadline() const;
    [[noreturn]] static void timeout();

    UniversalSocket& socket;
    ZuULong timeoutMs;
    Clock::time_point deadline;
    std::size_t blockLength = 0;
    bool expired = false;
    bool waitless = false;
    bool inputEnded = false;
};
