#include "HTTPHeaderReader.h"

#include "HTTPHeaderException.h"
#include "URIHelpers.h"
#include "UniversalSocket.h"

#include "ZuException.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

[[noreturn]] void refuse(const char* message, int code = 400)
{
    throw HTTPHeaderException(message, httpStatus(code));
}

// A byte a method may start with: a token character (RFC 9110 section 5.6.2). A line end is
// allowed too (an empty first line means no request).
bool startsRequest(unsigned char c)
{
    if (c == '\r' || c == '\n')
        return true;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

HTTPHeaderReader::HTTPHeaderReader(UniversalSocket& socket, ZuULong timeoutMs)
    : socket(socket), timeoutMs(timeoutMs)
{
}

bool HTTPHeaderReader::isBlockReady(const char* data, std::size_t length)
{
    // Bytes that cannot start a request (a TLS ClientHello on a plain port) are refused at once.
    if (length > 0 && !startsRequest(static_cast<unsigned char>(data[0])))
        return true;
    std::size_t lineStart = 0;
    int lines = 0;
    while (lineStart < length) {
        const void* found = std::memchr(data + lineStart, '\n', length - lineStart);
        if (found == nullptr)
            return length - lineStart > MAX_LINE_LENGTH + 1 || length > MAX_BLOCK_LENGTH + 2;
        std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        std::size_t lineLength = lineEnd - lineStart;
        if (lineLength > 0 && data[lineEnd - 1] == '\r')
            --lineLength;
        // The empty line ends the block (or, first, means no request at all); a block past a
        // limit is refused as soon as it is seen.
        if (lineLength == 0 || ++lines > MAX_LINES || lineLength > MAX_LINE_LENGTH ||
            lineEnd >= MAX_BLOCK_LENGTH + 2)
            return true;
        lineStart = lineEnd + 1;
    }
    return false;
}

bool HTTPHeaderReader::readHeaderBlock(RequestLines& lines, ZuString& fullHeader)
{
    if (!expired)
        startDeadline();
    blockLength = 0;
    std::string_view line;
    std::size_t lineEnd = 0;
    int count = 0;
    for (;;) {
        if (!readLine(line, lineEnd, count == 0))
            break;
        // The line is taken from the connection's buffer before its bytes count as read.
        bool last = line.empty();
        if (!last && count < MAX_LINES && blockLength + lineEnd <= MAX_BLOCK_LENGTH) {
            lines.add(line);
            fullHeader.append(line.data(), static_cast<ZuULong>(line.size()));
            fullHeader.append('\n');
        }
        socket.consumeBuffered(static_cast<ZuULong>(lineEnd));
        blockLength += lineEnd;
        if (last)
            break;
        if (++count > MAX_LINES)
            refuse("Too many lines in the header block (more than 100).");
        if (blockLength > MAX_BLOCK_LENGTH)
            refuse("Header block too large (more than 65536 bytes).");
    }
    // The body that follows is read with the per-read time-out.
    if (!waitless)
        socket.setRecvTimeout(timeoutMs);
    return count > 0;
}

// One line without its line end, as a view into the connection's buffer (filled as needed), and
// in lineEnd the bytes it takes with its line end; nothing is consumed. False when the connection
// ended before the line did.
bool HTTPHeaderReader::readLine(std::string_view& line, std::size_t& lineEnd, bool requestLine)
{
    std::size_t scanned = 0;
    for (;;) {
        const char* data = socket.getBufferedData();
        std::size_t length = socket.getBufferedCount();
        for (; scanned < length; ++scanned) {
            unsigned char c = static_cast<unsigned char>(data[scanned]);
            if (c == '\n' || (c == '\r' && scanned + 1 < length && data[scanned + 1] == '\n')) {
                lineEnd = c == '\r' ? scanned + 2 : scanned + 1;
                line = std::string_view(data, scanned);
                return true;
            }
            if (c == '\r' && scanned + 1 == length)
                break;  // the LF may follow
            if (requestLine && scanned == 0 && !startsRequest(c))
                refuse("Invalid request line.");
            if (isControlByte(c))
                refuse("Control character in header line.");
            if (scanned == MAX_LINE_LENGTH) {
                if (requestLine)
                    refuse("Request line too long (more than 8192 bytes).", 414);
                refuse("Header line too long (more than 8192 bytes).");
            }
        }
        if (!fill())
            return false;
    }
}

// Waits for more bytes of the connection (by the deadline); false when the peer closed it.
bool HTTPHeaderReader::fill()
{
    if (waitless) {
        // Only what the loop buffered counts: a block cut by the client's close ends here, one
        // whose time ran out is late.
        if (inputEnded)
            return false;
        timeout();
    }
    checkDeadline();
    limitWait();
    int n = 0;
    try {
        n = socket.receive(true, BUFFER_LIMIT);
    } catch (ZuSocketException& e) {
        if (e.getId() == ZuSocketIO::ERR_CLOSED && !socket.isSSL())
            return false;
        throw;
    }
    return n > 0;
}

bool HTTPHeaderReader::discardBody(std::uint64_t count)
{
    startDeadline();
    char buffer[16384];
    try {
        while (count > 0) {
            checkDeadline();
            if (socket.isSSL() || socket.getBufferedCount() == 0)
                limitWait();
            std::uint64_t want = std::min<std::uint64_t>(count, sizeof buffer);
            int n = socket.read(buffer, static_cast<ZuULong>(want), false);
            if (n <= 0)
                return false;
            count -= static_cast<std::uint64_t>(n);
        }
    } catch (ZuException&) {
        return false;
    }
    socket.setRecvTimeout(timeoutMs);
    return true;
}

void HTTPHeaderReader::noWait(bool endOfInput)
{
    waitless = true;
    inputEnded = endOfInput;
}

void HTTPHeaderReader::expire()
{
    expired = true;
    deadline = Clock::now();
}

void HTTPHeaderReader::startDeadline()
{
    // A time-out of 0 means none (as for the socket option).
    deadline = timeoutMs == 0 ? Clock::time_point::max()
                              : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// The next wait of the socket ends at the deadline at the latest.
void HTTPHeaderReader::limitWait()
{
    if (timeoutMs == 0)
        return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        timeout();
    socket.setRecvTimeout(static_cast<ZuULong>(left));
}

void HTTPHeaderReader::checkDeadline() const
{
    if (Clock::now() >= deadline)
        timeout();
}

void HTTPHeaderReader::timeout()
{
    throw ZuSocketException("Read timeout", ZuSocketIO::ERR_READ_TIMEOUT);
}
