#pragma once
// FCGIAnswerSink: where the parts of a FastCGI responder's answer go (FCGIResponse calls it):
// the header lines and status into the HTTP answer, the body gathered and written out in
// pieces, the STDERR text kept for one log line. Used by the blocking client and by the event
// loop's exchange alike, one per request.

#include "FCGIResponse.h"

#include <chrono>
#include "ZuTypes.h"

#include <cstddef>
#include <string>

class HTTPIO;
class HTTPRequest;

class FCGIAnswerSink : public FCGIResponseSink {
public:
    using Clock = std::chrono::steady_clock;

    // STDERR text kept for the log, per request.
    static constexpr std::size_t MAX_ERROR_TEXT = 4096;

    // The header entries response holds now are not the script's.
    explicit FCGIAnswerSink(HTTPIO& response);

    void headerLine(const char* line) override;
    // An answer that is already an error (an error document being served) keeps its status.
    void status(int code) override;
    // Body bytes gathered before they are written out.
    static constexpr std::size_t GATHER_LIMIT = 256 * 1024;

    // Gathers body bytes; they go out when the responder pauses (flush), when GATHER_LIMIT bytes
    // are gathered or at the end (finish), so a fast answer leaves in few writes (one, framed by
    // its length, when it arrives whole before the responder pauses) and a slow one still
    // reaches the client as it is made. Throws ZuSocketException once the client is gone.
    void body(const char* data, std::size_t length) override;
    void errorText(const char* data, std::size_t length) override;

    // Writes the gathered bytes out; a failure marks the client gone and is thrown on.
    void flush();
    // The end of the exchange: the STDERR text is logged ("FCGI: <text>", level 2), the rest
    // of the body written (a body that arrived whole before anything went out is framed by its
    // length unless the script named one, so it leaves in one write without chunks), and an
    // answer without any output (hasOutput false) gets 204 "No Content". A client gone meanwhile
    // is no failure here.
    void end(HTTPRequest& request, bool hasOutput);

    // The exchange failed (a cut answer, a faulty one, a responder silent for the time-out):
    // logs "FastCGI script <file> at <address>: <fault>" as an error, then answers status (502
    // or 504, with detail) when the answer's header has not gone out, the script's header lines
    // dropped; after it, the body got so far goes out and ends without its end (no last chunk,
    // the connection closes), so the client never takes it for whole. A client gone meanwhile
    // gets nothing.
    void fail(HTTPRequest& request, const char* address, const char* fault, int status,
              const char* detail);

    bool hasPending() const { return !pending.empty(); }
    bool isGone() const { return gone; }
    // When the client went away (isGone).
    Clock::time_point getGoneAt() const { return goneAt; }

private:
    void finish();
    std::string errorLine() const;

    HTTPIO& response;
    ZuULong headerMark;         // header entries before the script's
    std::string pending;
    std::string errors;
    bool gone = false;
    Clock::time_point goneAt;
};
