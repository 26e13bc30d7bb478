/*
 * Runs a request's work in one try block and turns what it throws into an outcome for the caller.
 * The catch blocks log, set keep-alive and store the reply as a closure; answer() sends it later
 * in a try block of its own, since sending can throw too. An error document is not served here:
 * its URL goes back through errorDocument, whether the work or the error page raised it.
 */
#include "RequestErrorMapper.h"

#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"

#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSocketIO.h"

namespace {

constexpr HTTPStatus HTTP_STATUS_REQUEST_TIMEOUT{408, "Request Timeout"};

}  // namespace

RequestErrorMapper::RequestErrorMapper(CorvaneControl* control, const ConnectionInfo* info,
                                       int receiveTimeout)
    : control(control), info(info), receiveTimeout(receiveTimeout)
{
}

void RequestErrorMapper::timeoutDetail(int receiveTimeout, ZuString& out)
{
    // Whole seconds, rounded down: 30000 gives 30, 1500 gives 1, and less than 1000 gives 0.
    out = ZuFormattedString("Max. %u Seconds allowed.", static_cast<unsigned>(receiveTimeout / 1000));
}

RequestErrorMapper::Outcome RequestErrorMapper::run(HTTPIO& response, Work work,
                                                    bool requestFramed, ZuString& errorDocument)
{
    // Stays empty only on the paths that return early, so answer() always gets a callable.
    std::function<void()> answerFailure;
    Outcome answered = Outcome::FAILED;
    try {
        work();
        return Outcome::DONE;
    } catch (ErrorPageException& e) {
        errorDocument = e.getURL();
        return Outcome::ERROR_DOCUMENT;
    } catch (HTTPHeaderException& e) {
        // The level is asked first so that no text is built for a line that would not be written.
        if (control != nullptr && control->isLogged(2))
            log(e.toString(), 2);
        if (!requestFramed)
            response.setKeepAlive(false);
        answered = Outcome::REFUSED;
        HTTPStatus status = e.getStatus();
        ZuString message(e.getMessage());
        // Status and message are captured by value: e no longer exists when the closure runs.
        answerFailure = [&response, status, message] {
            response.sendError(status, message, true);
        };
    } catch (ZuSocketException& e) {
        response.setKeepAlive(false);
        if (e.getId() != ZuSocketIO::ERR_READ_TIMEOUT)
            return Outcome::SOCKET_FAILED;
        ZuString detail;
        timeoutDetail(receiveTimeout, detail);
        answerFailure = [&response, detail] {
            response.sendError(HTTP_STATUS_REQUEST_TIMEOUT, detail, true);
        };
    } catch (ZuException& e) {
        response.setKeepAlive(false);
        if (control != nullptr)
            control->logException(e, info);
        answerFailure = [&response] {
            response.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR, INTERNAL_ERROR_DETAIL, true);
        };
    }
    // Answered outside the catch blocks: an error document thrown by the answer is no nested
    // exception.
    return answer(response, answerFailure, answered, errorDocument);
}

RequestErrorMapper::Outcome RequestErrorMapper::answer(HTTPIO& response,
                                                       const std::function<void()>& answerFailure,
                                                       Outcome answered, ZuString& errorDocument)
{
    try {
        answerFailure();
        return answered;
    } catch (ErrorPageException& e) {
        // This replaces the outcome passed in: a REFUSED request whose error page raises this ends
        // as ERROR_DOCUMENT.
        errorDocument = e.getURL();
        return Outcome::ERROR_DOCUMENT;
    } catch (ZuSocketException&) {
        response.setKeepAlive(false);
        return Outcome::SOCKET_FAILED;
    } catch (ZuException&) {
        // The error page itself failed (its compression, say): the connection ends after it.
        response.setKeepAlive(false);
        response.failBody();
        return answered;
    }
}

void RequestErrorMapper::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, info);
}
