#pragma once
// RequestErrorMapper: turns a failure raised anywhere in a request's handling (reading and
// parsing included) into its answer, by the kind of the failure, in this order:
//     HTTPHeaderException          logged (level 2); the error page of its status, message as
//                                  detail
//     ZuSocketException -5         keep-alive off; 408 "Max. <n> Seconds allowed." (read time-out)
//     other ZuSocketException      keep-alive off; no answer, and no access-log line
//     other ZuException            keep-alive off; logged as an exception; 500 with
//                                  INTERNAL_ERROR_DETAIL (its message names files and programs
//                                  of the server, which only the log shows)
//     ErrorPageException           the error document is served: the caller runs the request's
//                                  steps again on its URL with the same request and response
// These error pages are sent with swallow true: a client that went away while one is written
// ends the request quietly (a socket failure there also ends keep-alive and the log line).
//
// One mapper serves the requests of a connection on the worker's thread; it owns nothing.

#include "ZuString.h"

#include <functional>
#include <type_traits>

class CorvaneControl;
class HTTPIO;
struct ConnectionInfo;

class RequestErrorMapper {
public:
    static constexpr const char* INTERNAL_ERROR_DETAIL =
        "The server could not complete the request. Its error log tells why.";

    // How a request's handling ended.
    enum class Outcome {
        DONE,            // no failure
        REFUSED,         // an HTTPHeaderException was answered with its error page
        FAILED,          // a read time-out or another failure was answered (408, 500)
        SOCKET_FAILED,   // the connection failed: no answer, no access-log line
        ERROR_DOCUMENT   // an error document on this server is to be served (errorDocument)
    };

    // control (may be null) and info: log target and the connection's prefix; receiveTimeout:
    // the receive_timeout setting in milliseconds, named in the 408 page.
    RequestErrorMapper(CorvaneControl* control, const ConnectionInfo* info, int receiveTimeout);

    // The work a run calls: a reference to the caller's callable (nothing is copied or
    // allocated), which must outlive the run, as a lambda written in the call does.
    class Work {
    public:
        template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Work>>>
        Work(F&& work)  // converts implicitly, as std::function does
            : object(const_cast<void*>(static_cast<const void*>(&work))),
              call([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); })
        {
        }
        void operator()() const { call(object); }

    private:
        void* object;
        void (*call)(void*);
    };

    // Runs work and answers its failure on response. requestFramed false: the request was not
    // read to its end, so an HTTPHeaderException answer also ends keep-alive (where the next
    // request would start is unknown). With ERROR_DOCUMENT the document's path is in
    // errorDocument. Exceptions outside the families above pass through.
    Outcome run(HTTPIO& response, Work work, bool requestFramed,
                ZuString& errorDocument);

    // The detail of the 408 page: "Max. <receiveTimeout / 1000> Seconds allowed.".
    static void timeoutDetail(int receiveTimeout, ZuString& out);

private:
    static Outcome answer(HTTPIO& response, const std::function<void()>& answerFailure,
                          Outcome answered, ZuString& errorDocument);
    void log(const char* message, int level);

    CorvaneControl* control;
    const ConnectionInfo* info;
    int receiveTimeout;
};
