#include "FCGIResponse.h"

#include "ZuException.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// "Status" as a whole header name, in any case, blanks before the colon allowed.
bool isStatusName(const std::string& line, std::size_t colon)
{
    std::size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    return end == 6 && strncasecmp(line.c_str(), "Status", 6) == 0;
}

// The number at the start of a Status value ("404 Not Found"), or 0 when there is none.
int statusCode(const char* value)
{
    while (*value == ' ' || *value == '\t')
        ++value;
    if (!std::isdigit(static_cast<unsigned char>(*value)))
        return 0;
    long code = std::strtol(value, nullptr, 10);
    return code >= 0 && code <= 999 ? static_cast<int>(code) : 0;
}

}  // namespace

FCGIResponse::End FCGIResponse::read(FCGIRecordReader& reader)
{
    char buffer[FCGIRecord::MAX_CONTENT];
    FCGIRecord::Header header;
    while (reader.next(header)) {
        bool ours = header.requestId == FCGIRecord::REQUEST_ID;
        if (ours && header.type == FCGIRecord::END_REQUEST) {
            endRequestRead = true;
            return End::COMPLETE;
        }
        if (ours && header.type == FCGIRecord::STDOUT && header.contentLength == 0)
            return End::COMPLETE;
        if (!ours || (header.type != FCGIRecord::STDOUT && header.type != FCGIRecord::STDERR))
            continue;
        std::size_t n;
        while ((n = reader.readContent(buffer, sizeof buffer)) > 0) {
            if (header.type == FCGIRecord::STDOUT)
                stdoutPiece(buffer, n);
            else
                sink.errorText(buffer, n);
        }
    }
    return reader.isTruncated() ? End::TRUNCATED : End::STREAM_END;
}

bool FCGIResponse::readToEnd(FCGIRecordReader& reader)
{
    FCGIRecord::Header header;
    while (!endRequestRead) {
        if (!reader.next(header))
            return false;
        if (header.requestId != FCGIRecord::REQUEST_ID)
            continue;
        if (header.type == FCGIRecord::END_REQUEST) {
            endRequestRead = true;
        } else if (header.type == FCGIRecord::STDERR) {
            char buffer[4096];
            std::size_t n;
            while ((n = reader.readContent(buffer, sizeof buffer)) > 0)
                sink.errorText(buffer, n);
        } else if (header.type != FCGIRecord::STDOUT || header.contentLength != 0) {
            return false;  // more output after the end: the stream is out of step
        }
    }
    return reader.finishRecord();
}

std::size_t FCGIResponse::feed(const char* data, std::size_t length)
{
    std::size_t used = 0;
    while (used < length && !endRecordDone && !outOfStep) {
        if (contentLeft > 0) {
            used += feedContent(data + used, length - used);
        } else if (paddingLeft > 0) {
            std::size_t n = std::min(paddingLeft, length - used);
            paddingLeft -= n;
            used += n;
        } else {
            std::size_t n = std::min(FCGIRecord::HEADER_LENGTH - headerHave, length - used);
            std::memcpy(headerBytes + headerHave, data + used, n);
            headerHave += n;
            used += n;
            if (headerHave == FCGIRecord::HEADER_LENGTH)
                takeHeader();
        }
        // The END_REQUEST record ends with its content and padding.
        if (endRequestRead && contentLeft == 0 && paddingLeft == 0 && headerHave == 0)
            endRecordDone = true;
    }
    return used;
}

// A whole record header arrived: decides what its content is, as read and readToEnd do.
void FCGIResponse::takeHeader()
{
    headerHave = 0;
    current = FCGIRecord::parseHeader(headerBytes);
    contentLeft = current.contentLength;
    paddingLeft = current.paddingLength;
    if (current.requestId != FCGIRecord::REQUEST_ID)
        return;
    if (current.type == FCGIRecord::END_REQUEST) {
        answerDone = true;
        endRequestRead = true;
    } else if (current.type == FCGIRecord::STDOUT && current.contentLength == 0) {
        answerDone = true;
    } else if (answerDone && current.type != FCGIRecord::STDERR) {
        outOfStep = true;  // more output after the end: the stream is out of step
    }
}

std::size_t FCGIResponse::feedContent(const char* data, std::size_t length)
{
    std::size_t n = std::min(contentLeft, length);
    contentLeft -= n;
    if (current.requestId != FCGIRecord::REQUEST_ID)
        return n;
    if (current.type == FCGIRecord::STDOUT)
        stdoutPiece(data, n);
    else if (current.type == FCGIRecord::STDERR)
        sink.errorText(data, n);
    return n;
}

// The CGI header block (lines ended by LF) up to its empty line,
// then the body.
void FCGIResponse::stdoutPiece(const char* data, std::size_t length)
{
    output = true;
    if (fault != Fault::NONE)
        return;
    std::size_t pos = 0;
    while (!headerDone && pos < length) {
        const char* lf = static_cast<const char*>(std::memchr(data + pos, '\n', length - pos));
        std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - data) : length;
        std::size_t taken = end - pos + (lf != nullptr ? 1 : 0);
        if (taken > HEADER_BLOCK_LIMIT - headerBlockBytes) {
            fault = Fault::HEADER_TOO_LARGE;
            return;
        }
        headerBlockBytes += taken;
        std::size_t room = MAX_LINE - line.size();
        line.append(data + pos, std::min(room, end - pos));
        pos = end;
        if (lf == nullptr)
            break;
        ++pos;
        takeLine();
        if (fault != Fault::NONE)
            return;
    }
    if (headerDone && pos < length)
        passBody(data + pos, length - pos);
}

void FCGIResponse::takeLine()
{
    // A CR or a NUL ends the line's text (a line that starts with one is the empty line).
    std::size_t cr = line.find_first_of(std::string("\r\0", 2));
    if (cr != std::string::npos)
        line.resize(cr);
    if (line.empty()) {
        headerDone = true;
        return;
    }
    std::size_t colon = line.find(':');
    if (!statusTaken && colon != std::string::npos && isStatusName(line, colon)) {
        // RFC 3875 section 6.3.3: a three-digit code; a value outside 100..599 is ignored.
        int code = statusCode(line.c_str() + colon + 1);
        if (code >= 100 && code <= 199) {
            // An interim answer (RFC 9110 section 15.2) cannot stand for the answer, and a
            // client that got it would wait for the final one.
            fault = Fault::INTERIM_STATUS;
            interimStatus = code;
        } else if (code >= 200 && code <= 599) {
            statusTaken = true;
            sink.status(code);
        }
    } else {
        sink.headerLine(line.c_str());
    }
    line.clear();
}

void FCGIResponse::passBody(const char* data, std::size_t length)
{
    if (clientGone)
        return;
    try {
        sink.body(data, length);
    } catch (ZuException&) {
        clientGone = true;
    }
}
