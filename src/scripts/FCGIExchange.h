#pragma once
// FCGIExchange: one script request through a FastCGI responder on an event loop, whose thread
// never waits. It does what FCGIClient does on a worker, in steps: a pooled process is claimed
// without waiting (FCGIProcessPool::lend; when every process is busy the claim waits in the
// pool's queue and the pool's note wakes the loop), the connection (the one kept with the
// process, else a new one) is made without blocking, the request's records go out as the socket
// takes them (a body spooled in a file is read from it piece by piece), and the answer's records
// are parsed as they arrive (FCGIResponse::feed) and written into the response, so streamed
// output reaches the client as it is made. After each step the loop waits for what the step
// returned; DONE means finish() ends it.
//
// On the answer's end the process goes back to the pool at once, with its connection when the
// stream stands exactly after the END_REQUEST record. The time-out (setTimeout, per wait as the
// blocking client's socket time-outs are) bounds the wait for a busy pool's process (504 "Max.
// <n> Seconds", "FCGI is busy." logged) and every wait on an outside responder (logged; 504
// before the answer's header went out, else the body is cut); a pooled process's script runs
// as long as PHP lets it. An answer cut short or faulty is never sent as whole
// (FCGIClient::endAnswer). A client that went away meanwhile is not written to any more: the
// responder's answer is read to its end (an outside responder's for at most the time-out after
// the client left), so its process serves again.
//
// What cannot be done without waiting (a process to start, a host name to resolve, a socket
// path that does not answer) is left to the blocking client: start returns WORKER before
// anything was sent. One exchange per request, on the loop's thread.

#include "FCGIAnswerSink.h"
#include "FCGIProcessPool.h"
#include "FCGIResponse.h"

#include "ZuString.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class HTTPIO;
class HTTPRequest;
class OutputBuffer;
class RequestBody;

class FCGIExchange {
public:
    // What the exchange waits for after a step.
    enum class Wait {
        DESCRIPTOR,  // getDescriptor() to be ready (or the time-out)
        PROCESS,     // the pool's note (or the time-out)
        ROOM,        // the output to hold less than roomBelow() bytes
        DONE,        // the exchange is over: call finish()
        WORKER       // start only: this request needs the blocking client
    };

    // The request with its response, whose output is output; body: the request body read in
    // advance (null: none); note: called from any thread when the pool hands the request a
    // process.
    FCGIExchange(HTTPRequest& request, HTTPIO& response, OutputBuffer& output, RequestBody* body,
                 std::function<void()> note);
    // An exchange that did not end gives its process back as unclean (the process is ended).
    ~FCGIExchange();
    FCGIExchange(const FCGIExchange&) = delete;
    FCGIExchange& operator=(const FCGIExchange&) = delete;

    // The time-out of every wait, in ms (fcgi_gateway_timeout).
    void setTimeout(int ms) { timeout = ms; }

    // Begins the exchange with gateway as FCGIClient::execute takes it. Throws ZuException
    // "FCGI connection via TCP/IP failed: %s:%s" when a TCP responder refuses the connection
    // (also from a later step); other failures before the answer's header went out are thrown
    // as ZuException too.
    Wait start(const char* gateway, FCGIProcessPool& pool = FCGIProcessPool::instance());
    // The descriptor is ready.
    Wait onReady();
    // The pool's note came.
    Wait onNote();
    // The output has room again.
    Wait onRoom();
    // The deadline passed (deadlineMs() after the last step). A TCP connection still being
    // made throws as start does.
    Wait onTimeout();
    // Ends the exchange after DONE: the process goes back, the answer is completed.
    void finish();

    // The descriptor to watch (-1: none), for input always, and for room while wantsRoom (a
    // connection being made, or request bytes the socket did not take yet).
    int getDescriptor() const { return fd; }
    bool wantsRoom() const;
    // Milliseconds from now until the current wait times out.
    std::uint64_t deadlineMs() const;
    // ROOM: the output size to wait for.
    std::uint64_t roomBelow() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { CLAIMING, CONNECTING, EXCHANGING, ENDED };

    Wait startPooled();
    Wait takeProcess(Process* process, const ZuString& address,
                     const FCGIProcessPool::KeptConnection& kept);
    Wait connectTo(const char* gateway);
    Wait connected();
    void fillRequest();
    bool sendSome();
    Wait receiveSome();
    Wait step();
    bool answerEnded() const;
    [[noreturn]] void failConnect();
    void closeDescriptor();
    void progress();

    HTTPRequest& request;
    HTTPIO& response;
    OutputBuffer& output;
    RequestBody* body;
    FCGIProcessPool* pool = nullptr;
    FCGIProcessPool::Claim claim;
    std::string commands;            // a pooled gateway's command and address patterns
    std::string addresses;
    ZuString host;                   // a TCP responder, for the failure message
    ZuString port;
    std::string peer;                // the responder's address, for the log
    FCGIAnswerSink sink;
    FCGIResponse parser;
    Stage stage = Stage::CLAIMING;
    int fd = -1;
    int timeout = 30000;
    bool keepConnection = false;     // a pooled process: its connection may serve again
    bool reusable = true;            // nothing broke the stream's record boundaries
    Process* lent = nullptr;
    std::string out;                 // request bytes not yet sent, from outAt
    std::size_t outAt = 0;
    bool bodyDone = false;           // the last STDIN record is in out
    bool sendClosed = false;         // the responder stopped taking the request
    bool streamEnded = false;        // the responder closed its side
    bool timedOut = false;           // the responder stayed silent for the time-out
    Clock::time_point deadline = Clock::time_point::max();
};
