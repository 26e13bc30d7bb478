#pragma once
// The protocol side of the event loops: what a loop asks of the code that answers requests, and
// what it hands to a worker.
//
// A listener's loops own its connections for their whole life (EventLoop). Each loop has one
// ConnectionHandler, made for it by the worker pool and used only on the loop's thread, which
// opens a ConnectionSession for every connection. The loop calls the session whenever a request's
// header block is complete; the session answers into the connection's output (never waiting for
// the client) and says what comes next (RequestStep). An answer that can block (a script, a
// WebDAV file method) is handed off: the loop first reads the request body in full, then gives
// the session's WorkerTask to a worker of the pool, whose output goes through the same buffer.
//
// An answer that waits only on descriptors (a script's FastCGI exchange) can stay on the loop
// instead: the session asks for the body (READ_BODY), then goes on over later turns (WAIT), each
// woken by its own descriptor, its deadline, a note from another thread or room in the output
// (LoopConnection::watch, setTaskDeadline, waker, waitForRoom), until it says how the connection
// goes on.

#include <cstdint>
#include <memory>
#include <string>

class RequestBody;
class UniversalWorker;
struct ConnectionInfo;

// How a request body is framed (RFC 9112 section 6).
struct BodyFraming {
    enum class Kind { NONE, LENGTH, CHUNKED };
    Kind kind = Kind::NONE;
    std::uint64_t length = 0;  // LENGTH: the Content-Length
};

// What a loop does after a session answered (or did not answer) a request.
struct RequestStep {
    enum class Next {
        // The answer is in the output; the connection carries another request, which may take
        // timeoutMs to arrive (after `body`, which nobody read, was dropped).
        CONTINUE,
        // The connection closes once its output is sent; with linger the client's unread input
        // is drained a moment first (RFC 9112 section 9.6), so the answer is not lost to a reset.
        CLOSE,
        // A worker answers: `body` is read first (each read waiting at most timeoutMs, the whole
        // at most bodyLimit bytes when that is not 0, a file of it in spoolFolder), "100
        // Continue" first when expectContinue; then ConnectionSession::makeTask.
        HAND_OFF,
        // The session goes on with the request on the loop: `body` is read first (as for
        // HAND_OFF), then ConnectionSession::onBody gives the next step.
        READ_BODY,
        // The session waits for what it asked of the connection (a watched descriptor, its
        // deadline, a note, room in the output): then ConnectionSession::onTaskEvent gives the
        // next step. Until then the connection reads nothing more of its client.
        WAIT
    };

    Next next = Next::CLOSE;
    BodyFraming body;
    std::uint64_t timeoutMs = 0;  // 0: no time-out
    bool linger = false;
    bool expectContinue = false;
    std::uint64_t bodyLimit = 0;
    std::string spoolFolder;
};

// Why reading a request body failed.
enum class BodyFailure {
    TOO_LARGE,   // past the body limit (413)
    TIMED_OUT,   // the client stopped sending (408)
    MALFORMED,   // a chunked body that breaks the coding (400)
    NO_STORAGE   // the body could not be stored (507)
};

// What woke a session that waits (RequestStep::Next::WAIT).
enum class TaskEvent {
    READY,    // the watched descriptor is ready (or may be): try its reads and writes
    TIMEOUT,  // the deadline passed
    NOTE,     // a note came (LoopConnection::waker)
    ROOM      // the output has room again (LoopConnection::waitForRoom)
};

// Answers a handed-off request on a worker's thread.
class WorkerTask {
public:
    virtual ~WorkerTask() = default;
    // Runs the request on worker (the pool's worker whose thread calls it).
    virtual void run(UniversalWorker& worker) = 0;
    // The task will not run, or must end soon (the worker or the listener stops): its
    // connection is ended, so that a write it waits in fails. Any thread.
    virtual void cancel() = 0;
    // The log prefix of the task's connection (null: none).
    virtual const ConnectionInfo* getConnectionInfo() const { return nullptr; }
};

// One connection's requests, on its loop's thread.
class ConnectionSession {
public:
    virtual ~ConnectionSession() = default;
    // A request's header block is in the connection's read buffer: answer it. expired: the
    // block's time ran out (what is buffered is all it gets); endOfInput: the client closed its
    // side, nothing more comes.
    virtual RequestStep onRequest(bool expired, bool endOfInput) = 0;
    // The body of the request handed off is read: the task that answers it.
    virtual std::shared_ptr<WorkerTask> makeTask(std::unique_ptr<RequestBody> body) = 0;
    // Reading that body failed: answer why (the connection then closes).
    virtual void onBodyFailed(BodyFailure failure) = 0;
    // No worker is free and the queue is full: answer so (the connection then closes).
    virtual void onBusy() = 0;
    // A worker answered the request handed off; keepAlive: its answer keeps the connection.
    // The step that follows (CONTINUE or CLOSE).
    virtual RequestStep onTaskDone(bool keepAlive) = 0;
    // The body asked for with READ_BODY is read: the next step. HAND_OFF hands the request to a
    // worker with body (which the session then leaves alone), as after a HAND_OFF step.
    virtual RequestStep onBody(std::unique_ptr<RequestBody>& body)
    {
        (void)body;
        RequestStep step;
        step.next = RequestStep::Next::HAND_OFF;
        return step;
    }
    // A session that waits was woken: the next step (WAIT again, CONTINUE or CLOSE). When the
    // client went away meanwhile, the output fails and the connection closes after the step
    // that ends the wait.
    virtual RequestStep onTaskEvent(TaskEvent event)
    {
        (void)event;
        return RequestStep();
    }
};

class LoopConnection;

// The request answering of one loop.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    // On the loop's thread, before its first connection: builds what the loop's answers need.
    // A failure is thrown (the loop then refuses connections).
    virtual void setup() {}
    // A session for a new connection.
    virtual std::unique_ptr<ConnectionSession> open(LoopConnection& connection) = 0;
    // The loop is about to wait: what was gathered (log lines) may go out.
    virtual void idle() {}
};
