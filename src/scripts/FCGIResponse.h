#pragma once
// FCGIResponse: turns the record stream of a FastCGI responder into the parts of an HTTP answer:
// the CGI header lines of the STDOUT stream, the Status it asks for, the body, and the STDERR text.
//
// The answer ends on END_REQUEST, on an empty STDOUT record or at the end of the stream; an
// empty STDERR record does not end it. Records of other request ids (management records) and of
// other types are read and dropped. The header block may arrive split across records anywhere:
// lines are joined across records, and the header block ends at its empty line.

#include "FCGIRecord.h"

#include <cstddef>
#include <string>

// Where a response goes. Calls arrive in stream order.
class FCGIResponseSink {
public:
    virtual ~FCGIResponseSink() = default;
    // A header line "Name: value" without its line end (a Status line that was taken is not
    // passed on).
    virtual void headerLine(const char* line) = 0;
    // The first Status line whose value starts with a number 100 to 599.
    virtual void status(int code) = 0;
    // Body bytes after the header block. May throw: the client is gone, and the rest of the
    // stream is then read and dropped.
    virtual void body(const char* data, std::size_t length) = 0;
    // STDERR text of the responder.
    virtual void errorText(const char* data, std::size_t length) = 0;
};

class FCGIResponse {
public:
    // How the stream ended.
    enum class End {
        COMPLETE,     // END_REQUEST or an empty STDOUT record: the exchange ended cleanly
        STREAM_END,   // the stream ended between records
        TRUNCATED,    // the stream ended inside a record
    };

    // Header lines longer than this are cut to it.
    static constexpr std::size_t MAX_LINE = 16384;

    explicit FCGIResponse(FCGIResponseSink& sink) : sink(sink) {}

    // Reads records until the answer ends. Exceptions of the reader's source are passed on;
    // exceptions of the sink's body are caught (see clientGone).
    End read(FCGIRecordReader& reader);

    // After read ended COMPLETE: reads on to the end of the END_REQUEST record (an empty STDOUT
    // record comes before it), so that the connection stands where the next request's answer
    // starts. False when the stream ends first or the records do not fit.
    bool readToEnd(FCGIRecordReader& reader);

    // STDOUT bytes arrived.
    bool hasOutput() const { return output; }
    // The header block ended with its empty line.
    bool isHeaderDone() const { return headerDone; }
    // The sink's body threw; later body bytes were dropped.
    bool isClientGone() const { return clientGone; }

private:
    void stdoutPiece(const char* data, std::size_t length);
    void takeLine();
    void passBody(const char* data, std::size_t length);

    FCGIResponseSink& sink;
    std::string line;
    bool output = false;
    bool headerDone = false;
    bool statusTaken = false;
    bool clientGone = false;
    bool endRequestRead = false;   // read ended at the END_REQUEST record's header
};
