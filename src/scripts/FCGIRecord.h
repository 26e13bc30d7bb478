#pragma once
// FCGIRecord: the FastCGI 1.0 record layer that the client speaks: building the records of one
// responder request and reading the responder's record stream back.
//
// A record is an 8-byte header (version, type, request id, content length, padding length,
// reserved; multi-byte fields big-endian) followed by its content and padding. Every record of a
// request carries request id 1: id 0 is reserved for management records, and responders other
// than PHP's refuse it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class FCGIRecord {
public:
    static constexpr std::uint8_t VERSION = 1;
    static constexpr std::uint8_t BEGIN_REQUEST = 1;
    static constexpr std::uint8_t END_REQUEST = 3;
    static constexpr std::uint8_t PARAMS = 4;
    static constexpr std::uint8_t STDIN = 5;
    static constexpr std::uint8_t STDOUT = 6;
    static constexpr std::uint8_t STDERR = 7;
    static constexpr std::uint16_t REQUEST_ID = 1;
    static constexpr std::uint16_t RESPONDER = 1;
    // BEGIN_REQUEST flag: the responder keeps the connection open after the request.
    static constexpr std::uint8_t KEEP_CONN = 1;
    static constexpr std::size_t HEADER_LENGTH = 8;
    // The largest content of one record (the length field has 16 bits).
    static constexpr std::size_t MAX_CONTENT = 65535;

    struct Header {
        std::uint8_t version = 0;
        std::uint8_t type = 0;
        std::uint16_t requestId = 0;
        std::uint16_t contentLength = 0;
        std::uint8_t paddingLength = 0;
    };

    // Appends a record header of type for content bytes of content and no padding.
    static void appendHeader(std::string& out, std::uint8_t type, std::size_t content);
    // Appends BEGIN_REQUEST for the responder role with flags 0 (the responder closes the
    // connection after the request), or KEEP_CONN when keepConnection is set.
    static void appendBeginRequest(std::string& out, bool keepConnection = false);
    // Appends length bytes of data as records of type, each at most MAX_CONTENT bytes; nothing for
    // length 0 (the empty record that ends a stream is appendStreamEnd).
    static void appendStream(std::string& out, std::uint8_t type, const char* data,
                             std::size_t length);
    // Appends the empty record that ends the stream of type.
    static void appendStreamEnd(std::string& out, std::uint8_t type);
    // The fields of an 8-byte header.
    static Header parseHeader(const unsigned char* bytes);
};

// Pulls records from a byte source that may hand them out split anywhere.
class FCGIRecordReader {
public:
    // Reads at most length bytes into buffer; returns the count, 0 at the end of the stream.
    // May throw (a time-out, a broken connection); the reader passes that on.
    using Source = std::function<std::size_t(void* buffer, std::size_t length)>;

    explicit FCGIRecordReader(Source source) : source(std::move(source)) {}

    // Reads the next header. False at the end of the stream (also when it ends inside a header).
    // Skips what is left of the record before, content and padding.
    bool next(FCGIRecord::Header& header);
    // Reads up to length bytes of the current record's content; 0 when the content is used up
    // or the stream ended inside it.
    std::size_t readContent(void* buffer, std::size_t length);
    // Reads and drops what is left of the current record (content and padding); false when the
    // stream ends first.
    bool finishRecord();
    // The stream ended inside a record (its header, content or padding).
    bool isTruncated() const { return truncated; }

private:
    bool readFully(void* buffer, std::size_t length);
    bool skip(std::size_t length);

    Source source;
    std::size_t contentLeft = 0;
    std::size_t paddingLeft = 0;
    bool truncated = false;
};
