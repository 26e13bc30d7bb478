/*
 * Splits a CGI program's output into header lines across any number of scan calls. An unfinished
 * line, the byte count and the flags stay in the object between calls, and takeLine hands each
 * finished line to the handler or ends the block.
 */
#include "CGIHeaderScanner.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

std::size_t CGIHeaderScanner::scan(const char* data, std::size_t length, Handler& handler)
{
    std::size_t at = 0;
    while (at < length && !done) {
        if (tooLarge)
            return length;
        const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - data) : length;
        std::size_t taken = end - at + (lf != nullptr ? 1 : 0);
        // blockBytes never exceeds the limit, so the subtraction cannot wrap. With 262140 bytes
        // taken, 4 more still fit and 5 are too many.
        if (taken > HEADER_BLOCK_LIMIT - blockBytes) {
            tooLarge = true;
            line.clear();
            return length;
        }
        blockBytes += taken;
        if (!dropping) {
            line.append(data + at, end - at);
            // A line of 4096 bytes is kept, one of 4097 dropped; its bytes still count towards the
            // block.
            if (line.size() > LINE_LIMIT) {
                line.clear();
                dropping = true;
            }
        }
        if (lf == nullptr)
            return length;
        at = end + 1;
        if (dropping)
            dropping = false;
        else
            takeLine(handler);
        line.clear();
    }
    return at;
}

void CGIHeaderScanner::takeLine(Handler& handler)
{
    // The text ends at the first CR or NUL.
    std::size_t cut = line.find_first_of(std::string("\r\0", 2));
    if (cut != std::string::npos)
        line.resize(cut);
    if (line.empty()) {
        done = true;
        return;
    }
    if (!statusTaken && line.size() >= 6 && strncasecmp(line.c_str(), "Status", 6) == 0) {
        statusTaken = true;
        std::size_t colon = line.find(':');
        handler.statusLine(colon != std::string::npos ? line.c_str() + colon + 1 : "");
        return;
    }
    handler.headerLine(line.c_str());
}

int CGIHeaderScanner::statusCode(const char* value)
{
    errno = 0;
    char* end = nullptr;
    long code = std::strtol(value, &end, 10);
    // "200 OK" gives 200, "abc" gives 0.
    if (end == value || errno == ERANGE || code < INT_MIN || code > INT_MAX)
        return 0;
    return static_cast<int>(code);
}
