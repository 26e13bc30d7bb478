#pragma once
// EventLoop: one of a listener's event loops, each on a thread of its own with its own epoll set
// and its own listening socket of the listener's SO_REUSEPORT group (the system spreads new
// connections over the loops). A loop owns every connection it accepts for the connection's
// whole life: the TLS handshake, the header blocks, the answers, the keep-alive waits and the close, all without
// blocking. A request whose answer can block is handed to a worker (ConnectionHandler.h); its
// body is read here first, and its answer drains through the connection's output buffer. A
// session whose answer waits only on descriptors of its own (a script's FastCGI exchange) goes
// on here over later turns instead: the loop watches its descriptor, keeps its deadline and
// takes notes for it from any thread (LoopConnection::watch and the calls beside it). A
// connection whose client fails meanwhile closes once that session's wait ends (it finishes its
// work with its responder first); a loop that stops ends every connection at once.
//
// Limits, from the listener's settings: open connections (process-wide, workers counted as
// connections they may hold), connections of one client address without a complete request
// (its header block, and the body a worker is to get; only while more than half of the open
// connections are used), the time a header block, a body read or a TLS handshake may take, and
// the slowest a client may read an answer (min_send_rate over the receive time-out), the disk its
// answers may take in the spool (SpoolBudget, in all and per client address), and the workers
// that may wait for their clients at once (ClientWaits, half of them).
//
// LoopConnection is one connection as the sessions and worker tasks see it.
//
// A loop's state belongs to its thread; LoopConnection's output, taskDone and abort may be used
// from any thread.

#include "ChunkedDecoder.h"
#include "ClientWaits.h"
#include "ConnectionHandler.h"
#include "OutputBuffer.h"
#include "RequestBody.h"
#include "SpoolBudget.h"
#include "UniversalSocket.h"

#include "runtime/ConnectionInfo.h"

#include "ZuString.h"
#include "ZuThread.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class EventLoop;
class UniversalServer;
struct UniversalServerCFG;

class LoopConnection : public std::enable_shared_from_this<LoopConnection> {
public:
    LoopConnection(const LoopConnection&) = delete;
    LoopConnection& operator=(const LoopConnection&) = delete;
    ~LoopConnection();

    // The socket, with its read buffer (the current header block at its front). Loop thread.
    UniversalSocket& getSocket() { return socket; }
    // Where answers go. Any thread.
    OutputBuffer& getOutput() { return output; }
    // The connection's log prefix: client address, listener host and port, number.
    const ConnectionInfo& getInfo() const { return info; }
    // The client's address and port as text.
    const ZuString& getRemoteAddress() const { return remoteAddress; }
    const ZuString& getRemotePort() const { return remotePort; }
    // The settings of the listener that accepted it.
    const UniversalServerCFG& getListenerSettings() const;
    bool isSSL() const { return tls; }

    // From a worker: the handed-off request is answered; keepAlive: the connection carries
    // another. Thread-safe.
    void taskDone(bool keepAlive);
    // The connection is to end at once (its output fails first, so a writer stops). Thread-safe.
    void abort();
    // A function that aborts the connection from any thread, nothing once it is gone.
    std::function<void()> ender();

    // ---- a session that waits on the loop (RequestStep::Next::WAIT), on the loop's thread -----

    // Watches fd (the session's, not owned; one at a time) for input, and for room as well when
    // forRoom, edge-triggered: on READY the session reads (and writes) until the system says it
    // would wait. Input already there is reported too. Room, once asked for, stays watched while
    // fd is; nothing else changes when fd is watched already. False when the system refuses it.
    bool watch(int fd, bool forRoom);
    // Stops watching it (before the session closes it or gives it away).
    void unwatch();
    // The session's deadline, ms from now (0: none): then TIMEOUT.
    void setTaskDeadline(std::uint64_t ms);
    // Sends the session a NOTE from any thread, in a later turn of its loop (never within the
    // call); nothing once the connection ended. The function may outlive the connection and its
    // loop.
    std::function<void()> waker();
    // ROOM once the output holds less than below bytes.
    void waitForRoom(std::uint64_t below);

private:
    friend class EventLoop;

    enum class Phase { HANDSHAKE, HEADER, BODY, WORKER, TASK, SENDING, SKIP, LINGER, CLOSED };
    enum class AfterOutput { NOTHING, NEXT_REQUEST, CLOSE };
    using Clock = std::chrono::steady_clock;
    struct Mailbox;

    LoopConnection(EventLoop& loop, std::uint64_t id, const UniversalSocket& accepted,
                   std::shared_ptr<Mailbox> mailbox);

    EventLoop& loop;
    const std::uint64_t id;
    UniversalSocket socket;
    OutputBuffer output;
    ConnectionInfo info;
    ZuString remoteAddress;
    ZuString remotePort;
    bool tls = false;
    std::shared_ptr<Mailbox> mailbox;
    std::unique_ptr<ConnectionSession> session;

    Phase phase = Phase::HEADER;
    AfterOutput afterOutput = AfterOutput::NOTHING;
    RequestStep step;              // the step that follows the output
    std::size_t addressSlot = 0;
    bool counted = false;          // counts as a connection of its address without a complete
                                   // request (header block, or a worker's body, still coming)
    bool inputEnded = false;       // the client closed its side
    bool drained = false;          // the last read emptied the socket
    bool hungUp = false;           // the system told that the client closed its side
    bool runnable = false;         // queued to be looked at again
    Clock::time_point deadline = Clock::time_point::max();   // of the phase
    Clock::time_point sendCheck = Clock::time_point::max();  // end of the current send window
    Clock::time_point timerAt = Clock::time_point::max();    // the live timer entry's time
    std::multimap<Clock::time_point, std::uint64_t>::iterator timerEntry;  // valid with timerAt
    std::uint64_t sentAtWindow = 0;
    std::uint64_t readTimeoutMs = 0;

    // BODY and SKIP
    BodyFraming framing;
    std::uint64_t left = 0;
    std::uint64_t bodyLimit = 0;
    std::unique_ptr<RequestBody> body;
    std::unique_ptr<ChunkedDecoder> decoder;
    bool tooLarge = false;

    // TASK
    int watchedFd = -1;
    bool watchedForRoom = false;
    std::uint64_t roomBelow = 0;   // ROOM is due once the output holds less than this
    bool roomCame() const;         // ROOM is due now
    bool clientGone = false;       // the client failed meanwhile: closed when the task ends
};

class EventLoop : public ZuRunable {
public:
    // Connections an event loop counts in all loops of the process.
    static int getOpenConnections();

    // A loop of listener; first: the listener's first loop (null for that one), woken when
    // this one fails.
    EventLoop(UniversalServer& listener, EventLoop* first);
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Prepares the epoll set with the loop's listening socket (not owned) and takes the loop's
    // request answering (null: connections are refused). Throws ZuSocketException "Cannot
    // accept socket." when the system gives no epoll set.
    void open(int listenFd, std::unique_ptr<ConnectionHandler> handler);
    // The loop, until the listener stops; then every connection is closed. A failing accept
    // throws its ZuSocketException (the listener then stops). Runs as the body of the loop's own
    // thread, or on the listener's thread.
    void run() override;
    // Runs the loop on a thread of its own.
    void startThread();
    // Waits up to ms milliseconds for that thread; false (the thread given up, still running)
    // when it did not end.
    bool join(ZuULong ms);
    // Wakes the loop (it then sees the listener's stop flag). Thread-safe.
    void wake();
    // The loop ended with this failure (after run returned on its own thread).
    bool hasFailed() const { return failed; }

private:
    friend class LoopConnection;
    using Clock = std::chrono::steady_clock;
    using Phase = LoopConnection::Phase;

    struct Event;

    void loop();
    void closeAll();
    void takeMail();
    void watchListener();
    void acceptSome();
    void admit(int fd, const void* address, unsigned length);
    bool refusedByLimits(std::size_t slot) const;
    void onEvent(LoopConnection& c, std::uint32_t events);
    void lookAt(LoopConnection& c, bool peerClosed);
    void resume(LoopConnection& c);
    void runQueued();
    void runNoted();

    void handshake(LoopConnection& c);
    void failHandshake(LoopConnection& c, const char* message);
    int receiveOnce(LoopConnection& c, std::size_t limit);
    static bool blockReady(LoopConnection& c);
    static bool bodyDone(const LoopConnection& c);
    void readHeader(LoopConnection& c);
    void serve(LoopConnection& c, bool expired);
    void advance(LoopConnection& c, const RequestStep& step);
    void startBody(LoopConnection& c, const RequestStep& step);
    void readBody(LoopConnection& c);
    std::size_t feedBody(LoopConnection& c, const char* data, std::size_t length);
    void bodyFailed(LoopConnection& c, BodyFailure failure);
    void bodyComplete(LoopConnection& c);
    void handToWorker(LoopConnection& c);
    void taskEvent(std::uint64_t id, TaskEvent event);
    void taskEvent(LoopConnection& c, TaskEvent event);
    void afterTaskStep(LoopConnection& c, const RequestStep& step);
    void nextRequest(LoopConnection& c);
    void skipBody(LoopConnection& c);
    void lingerRead(LoopConnection& c);
    void flushOutput(LoopConnection& c);
    void afterFlush(LoopConnection& c, OutputBuffer::Flush result);
    void finishClose(LoopConnection& c);
    void close(LoopConnection& c);
    void closeFinally(LoopConnection& c);
    void uncount(LoopConnection& c);

    void schedule(LoopConnection& c);
    void setDeadline(LoopConnection& c, std::uint64_t ms);
    // Drops the connection's timer entry (when it is closed).
    void unschedule(LoopConnection& c);
    void runTimers();
    void onTimer(LoopConnection& c, Clock::time_point now);
    int nextWait() const;
    // A request was answered: the idle work becomes due after its delay.
    void noteAnswered();
    // After answers and a quiet time: the memory freed meanwhile goes back to the system.
    void releaseWhenQuiet();

    UniversalServer& listener;
    EventLoop* first;
    int listenFd = -1;
    bool ownThread = false;
    std::unique_ptr<ConnectionHandler> handler;
    int epollFd = -1;
    std::shared_ptr<LoopConnection::Mailbox> mailbox;
    std::unordered_map<std::uint64_t, std::shared_ptr<LoopConnection>> connections;
    std::multimap<Clock::time_point, std::uint64_t> timers;
    // Connections to look at again (resume), and to be sent a NOTE (a waker called on this
    // loop's thread), in the next turn; each with a spare list for the turn that runs it, so
    // that neither allocates once it has grown.
    std::vector<std::uint64_t> queued;
    std::vector<std::uint64_t> queuedNow;
    std::vector<std::uint64_t> noted;
    std::vector<std::uint64_t> notedNow;
    std::uint64_t nextId;
    Clock::time_point acceptPausedUntil{};
    bool acceptPaused = false;
    bool answered = false;  // a request was answered since the idle work was last done
    Clock::time_point idleAt{};  // when the idle work is due (while answered)
    Clock::time_point releaseAt = Clock::time_point::max();  // when freed memory goes back
    bool failed = false;
    bool closingAll = false;  // close ends connections even while their session waits
};
