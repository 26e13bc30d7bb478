/*
 * Writes FastCGI records to the end of a string and reads them back from a byte source. On the
 * writing side, each record is a header followed by unpadded content. On the reading side, next
 * must come before readContent: it skips what is left of the previous record, then sets the
 * content and padding counts that readContent and finishRecord work from. A source that returns 0
 * has ended, and truncated tells an end inside a record from one between records.
 */
#include "FCGIRecord.h"

#include <algorithm>

// Only the low 16 bits of content are stored, high byte first (300 becomes 1, 44), so callers must
// keep it within 65535.
void FCGIRecord::appendHeader(std::string& out, std::uint8_t type, std::size_t content)
{
    const char header[HEADER_LENGTH] = {
        static_cast<char>(VERSION),
        static_cast<char>(type),
        static_cast<char>(REQUEST_ID >> 8),
        static_cast<char>(REQUEST_ID & 0xFF),
        static_cast<char>((content >> 8) & 0xFF),
        static_cast<char>(content & 0xFF),
        0,
        0,
    };
    out.append(header, HEADER_LENGTH);
}

void FCGIRecord::appendBeginRequest(std::string& out, bool keepConnection)
{
    appendHeader(out, BEGIN_REQUEST, 8);
    const char body[8] = {static_cast<char>(RESPONDER >> 8), static_cast<char>(RESPONDER & 0xFF),
                          static_cast<char>(keepConnection ? KEEP_CONN : 0), 0, 0, 0, 0, 0};
    out.append(body, sizeof body);
}

// Empty data appends nothing, because a record without content would end the stream;
// appendStreamEnd does that explicitly.
void FCGIRecord::appendStream(std::string& out, std::uint8_t type, const char* data,
                              std::size_t length)
{
    while (length > 0) {
        std::size_t piece = std::min(length, MAX_CONTENT);
        appendHeader(out, type, piece);
        out.append(data, piece);
        data += piece;
        length -= piece;
    }
}

void FCGIRecord::appendStreamEnd(std::string& out, std::uint8_t type)
{
    appendHeader(out, type, 0);
}

FCGIRecord::Header FCGIRecord::parseHeader(const unsigned char* bytes)
{
    Header header;
    header.version = bytes[0];
    header.type = bytes[1];
    header.requestId = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    header.contentLength = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    header.paddingLength = bytes[6];
    return header;
}

bool FCGIRecordReader::next(FCGIRecord::Header& header)
{
    if (!finishRecord())
        return false;
    unsigned char bytes[FCGIRecord::HEADER_LENGTH];
    if (!readFully(bytes, sizeof bytes))
        return false;
    header = FCGIRecord::parseHeader(bytes);
    contentLeft = header.contentLength;
    paddingLeft = header.paddingLength;
    return true;
}

bool FCGIRecordReader::finishRecord()
{
    if (!skip(contentLeft + paddingLeft))
        return false;
    contentLeft = 0;
    paddingLeft = 0;
    return true;
}

// May return fewer bytes than asked, so callers repeat until 0, which means the content is used
// up, the source ended or length was 0.
std::size_t FCGIRecordReader::readContent(void* buffer, std::size_t length)
{
    length = std::min(length, contentLeft);
    if (length == 0)
        return 0;
    std::size_t n = source(buffer, length);
    if (n == 0) {
        truncated = true;
        contentLeft = 0;
        paddingLeft = 0;
        return 0;
    }
    contentLeft -= n;
    return n;
}

// True when all length bytes arrived; a stream that ends after some of them is truncated.
bool FCGIRecordReader::readFully(void* buffer, std::size_t length)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = source(bytes + done, length - done);
        if (n == 0) {
            // An end before the first byte falls between records and is no truncation; after 3
            // header bytes it is.
            truncated = truncated || done > 0;
            return false;
        }
        done += n;
    }
    return true;
}

bool FCGIRecordReader::skip(std::size_t length)
{
    unsigned char scratch[4096];
    while (length > 0) {
        // Never asks for more than length, since further bytes belong to the next header.
        std::size_t n = source(scratch, std::min(length, sizeof scratch));
        if (n == 0) {
            truncated = true;
            return false;
        }
        length -= n;
    }
    return true;
}
