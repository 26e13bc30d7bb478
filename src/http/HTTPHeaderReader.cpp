#include "HTTPHeaderReader.h"

#include "HTTPHeaderException.h"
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

bool isControlByte(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

}  // namespace

HTTPHeaderReader::HTTPHeaderReader(UniversalSocket& socket, ZuULong timeoutMs)
    : socket(socket), timeoutMs(timeoutMs)
{
}

bool HTTPHeaderReader::readHeaderBlock(ZuLinkedList<ZuString, const char*>& lines,
                                       ZuString& fullHeader)
{
    startDeadline();
    blockLength = 0;
    std::string line;
    int count = 0;
    while (readLine(line, count == 0) && !line.empty()) {
        if (++count > MAX_LINES)
            refuse("Too many lines in the header block (more than 100).");
        if (blockLength > MAX_BLOCK_LENGTH)
            refuse("Header block too large (more than 65536 bytes).");
        lines.add(line.c_str());
        fullHeader += line.c_str();
        fullHeader += "\n";
    }
    // The body that follows is read with the per-read time-out.
    socket.setRecvTimeout(timeoutMs);
    return count > 0;
}

// One line without its line end; false when the connection ended before the line did.
bool HTTPHeaderReader::readLine(std::string& line, bool requestLine)
{
    line.clear();
    char c = 0;
    while (nextByte(c)) {
        if (c == '\r') {
            if (!nextByte(c))
                return false;
            if (c != '\n')
                refuse("Control character in header line.");
        }
        if (c == '\n')
            return true;
        if (isControlByte(static_cast<unsigned char>(c)))
            refuse("Control character in header line.");
        if (line.size() == MAX_LINE_LENGTH) {
            if (requestLine)
                refuse("Request line too long (more than 8192 bytes).", 414);
            refuse("Header line too long (more than 8192 bytes).");
        }
        line += c;
    }
    return false;
}

// The next byte of the connection; false when the peer closed it.
bool HTTPHeaderReader::nextByte(char& c)
{
    checkDeadline();
    // A read waits only when nothing is buffered (plain) or decrypted (TLS); that wait must end
    // by the deadline.
    if (socket.getPendingCount() == 0)
        limitWait();
    int n = 0;
    try {
        n = socket.read(&c, 1, false);
    } catch (ZuSocketException& e) {
        if (e.getId() == ZuSocketIO::ERR_CLOSED && !socket.isSSL())
            return false;
        throw;
    }
    if (n < 1)
        return false;
    ++blockLength;
    return true;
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
