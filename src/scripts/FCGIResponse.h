#pragma once
// FCGIResponse: turns the record stream of a FastCGI responder into the parts of an HTTP answer:
// the CGI header lines of the STDOUT stream, the Status it asks for, the body, and the STDERR text.
//
// The answer ends on END_REQUEST, on an empty STDOUT record or at the end of the stream; an
// empty STDERR record does not end it. Records of other request ids (management records) and of
// other types are read and dropped. The header block may arrive split across records anywhere:
// lines are joined across records, and the header block ends at its empty line.
//
// An answer whose header block is no final answer (a Status below 200, RFC 9110 section 15.2)
// or outgrows HEADER_BLOCK_LIMIT is faulty (getFault): from there on nothing more reaches the
// sink, but the stream is still taken to its end, so the responder's connection stays in step.
//
// Two ways to take the stream, with the same answer: read pulls it from a reader (a worker's
// blocking exchange), feed takes it in pieces as they arrive (an event loop's exchange).

#include "CGIHeaderScanner.h"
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

    // What makes a well-framed answer unusable.
    enum class Fault {
        NONE,
        INTERIM_STATUS,    // its Status is 100 to 199: no final answer
        HEADER_TOO_LARGE,  // its header block has more than HEADER_BLOCK_LIMIT bytes
    };

    // Header lines longer than this are cut to it.
    static constexpr std::size_t MAX_LINE = 16384;
    // Bytes of a header block, line ends included: as for CGI programs.
    static constexpr std::size_t HEADER_BLOCK_LIMIT = CGIHeaderScanner::HEADER_BLOCK_LIMIT;

    explicit FCGIResponse(FCGIResponseSink& sink) : sink(sink) {}

    // Reads records until the answer ends. Exceptions of the reader's source are passed on;
    // exceptions of the sink's body are caught (see clientGone).
    End read(FCGIRecordReader& reader);

    // After read ended COMPLETE: reads on to the end of the END_REQUEST record (an empty STDOUT
    // record comes before it), so that the connection stands where the next request's answer
    // starts. False when the stream ends first or the records do not fit.
    bool readToEnd(FCGIRecordReader& reader);

    // Push form of read and readToEnd together: takes the bytes of the stream as they arrive
    // and returns how many it used. It uses everything up to the end of the END_REQUEST record
    // (STDERR text and other requests' records between the end of the answer and END_REQUEST
    // included) and nothing after it; after more output past the end of the answer it uses
    // nothing more (isOutOfStep). Exceptions of the sink's body are caught (see clientGone).
    std::size_t feed(const char* data, std::size_t length);
    // feed saw the end of the answer (END_REQUEST or an empty STDOUT record).
    bool isAnswerDone() const { return answerDone; }
    // feed used the whole END_REQUEST record: the stream stands where the next answer starts.
    bool isEndRead() const { return endRecordDone; }
    // feed met output after the end of the answer: the stream cannot be used again.
    bool isOutOfStep() const { return outOfStep; }
    // feed stopped inside a record (the stream ended there: truncated).
    bool isInsideRecord() const { return headerHave > 0 || contentLeft > 0 || paddingLeft > 0; }

    // STDOUT bytes arrived.
    bool hasOutput() const { return output; }
    // The header block ended with its empty line.
    bool isHeaderDone() const { return headerDone; }
    // The sink's body threw; later body bytes were dropped.
    bool isClientGone() const { return clientGone; }
    // The answer is faulty (see Fault); getInterimStatus gives the Status of INTERIM_STATUS.
    Fault getFault() const { return fault; }
    int getInterimStatus() const { return interimStatus; }

private:
    void stdoutPiece(const char* data, std::size_t length);
    void takeLine();
    void passBody(const char* data, std::size_t length);
    void takeHeader();
    std::size_t feedContent(const char* data, std::size_t length);

    FCGIResponseSink& sink;
    std::string line;
    bool output = false;
    bool headerDone = false;
    bool statusTaken = false;
    bool clientGone = false;
    Fault fault = Fault::NONE;
    int interimStatus = 0;
    std::size_t headerBlockBytes = 0;
    bool endRequestRead = false;   // read ended at the END_REQUEST record's header
    // feed's place in the stream.
    unsigned char headerBytes[FCGIRecord::HEADER_LENGTH] = {};
    std::size_t headerHave = 0;
    FCGIRecord::Header current;
    std::size_t contentLeft = 0;
    std::size_t paddingLeft = 0;
    bool answerDone = false;
    bool endRecordDone = false;
    bool outOfStep = false;
};
