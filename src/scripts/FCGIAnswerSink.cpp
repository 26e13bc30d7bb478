/*
 * Passes a script's status and header lines straight to the HTTP answer, while body bytes and
 * error text collect in two buffers. The first failed write marks the client as gone for good;
 * from then on body refuses data and flush does nothing. The exchange closes through either end or
 * fail, which log and settle what the client still gets.
 */
#include "FCGIAnswerSink.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSocketIO.h"

#include <algorithm>

// The mark must be taken before the first headerLine call; fail hands it to failAnswer to tell the
// script's entries from earlier ones.
FCGIAnswerSink::FCGIAnswerSink(HTTPIO& response)
    : response(response), headerMark(response.getHeaders().size())
{
}

void FCGIAnswerSink::headerLine(const char* line)
{
    response.addHeaderLine(line);
}

void FCGIAnswerSink::status(int code)
{
    if (response.getStatus() == 200)
        response.setStatusCode(code);
}

void FCGIAnswerSink::body(const char* data, std::size_t length)
{
    if (gone)
        throw ZuSocketException("Connection was closed.", ZuSocketIO::ERR_CLOSED);
    pending.append(data, length);
    // The limit is a trigger, not a cap: 250 KiB gathered plus a 10 KiB piece leave as one write
    // of 260 KiB.
    if (pending.size() >= GATHER_LIMIT)
        flush();
}

void FCGIAnswerSink::flush()
{
    if (pending.empty() || gone)
        return;
    try {
        response.write(pending.data(), pending.size(), false, true);
    } catch (ZuException&) {
        // Emptied before rethrowing, so hasPending turns false and no later call retries these
        // bytes.
        pending.clear();
        gone = true;
        goneAt = Clock::now();
        throw;
    }
    pending.clear();
}

void FCGIAnswerSink::finish()
{
    if (pending.empty() || gone)
        return;
    // With the header unsent no body byte has left, so pending is the whole body and its size the
    // true length. This has to precede flush, whose write needs the header.
    if (!response.isHeaderSent() && !response.containsHeader("CONTENT-LENGTH"))
        response.setHeader("Content-Length", std::to_string(pending.size()).c_str());
    flush();
}

void FCGIAnswerSink::errorText(const char* data, std::size_t length)
{
    // The inner min keeps the unsigned subtraction from wrapping. With 4000 bytes kept and 300
    // arriving, room is 96 and the rest is dropped.
    std::size_t room = MAX_ERROR_TEXT - std::min(MAX_ERROR_TEXT, errors.size());
    errors.append(data, std::min(room, length));
}

// The STDERR text as one log line (control bytes as blanks).
std::string FCGIAnswerSink::errorLine() const
{
    std::string line(errors);
    for (char& c : line) {
        // Without the unsigned cast, bytes from 0x80 up, as in UTF-8 text, could count as negative
        // and be blanked.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return line;
}

void FCGIAnswerSink::end(HTTPRequest& request, bool hasOutput)
{
    std::string text = errorLine();
    if (!text.empty() && request.control != nullptr)
        request.control->log(ZuFormattedString("FCGI: %s", text.c_str()), 2, nullptr);
    try {
        finish();
    } catch (ZuException&) {
        // The client is gone; the exchange with the responder still ended as it did.
    }
    // Still unsent here means there was no body to write, as with a redirect made of header lines
    // alone.
    if (!response.isHeaderSent() && !gone) {
        if (!hasOutput)
            response.setStatus(HTTP_STATUS_NO_CONTENT);
        response.sendHeaders();
    }
}

void FCGIAnswerSink::fail(HTTPRequest& request, const char* address, const char* fault,
                          int status, const char* detail)
{
    if (request.control != nullptr)
        request.control->log(ZuFormattedString("FastCGI script %s at %s: %s",
                                               static_cast<const char*>(request.scriptFile),
                                               address, fault),
                             -1, response.getConnectionInfo());
    if (gone)
        return;
    if (response.isHeaderSent()) {
        try {
            flush();
        } catch (ZuException&) {
            // The client is gone as well.
        }
    }
    // With the header unsent, the gathered body is discarded so that it cannot mix with the error
    // answer.
    pending.clear();
    response.failAnswer(httpStatus(status), detail, headerMark);
}
