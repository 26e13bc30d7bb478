#include "EventLoop.h"

#include "HTTPHeaderReader.h"
#include "SSLException.h"
#include "UniversalServer.h"

#include "OsProcess.h"

#include "ZuException.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Connections the loops of every listener hold.
std::atomic<int> openConnections{0};

// Connections without a complete request, by client address (a hash of it: two addresses that
// share a slot share its count, which only matters while the server is under pressure).
constexpr std::size_t ADDRESS_SLOTS = 16384;
std::atomic<int> waitingByAddress[ADDRESS_SLOTS];

// Event ids of the epoll set; connections count from FIRST_CONNECTION.
constexpr std::uint64_t WAKE_ID = 0;
constexpr std::uint64_t LISTEN_ID = 1;
constexpr std::uint64_t FIRST_CONNECTION = 2;
// The descriptor a waiting session watches has its connection's id with this bit.
constexpr std::uint64_t TASK_BIT = std::uint64_t(1) << 63;

constexpr int MAX_EVENTS = 256;
// New connections taken per turn, and pipelined requests of one connection served per turn:
// then the loop's other connections come first.
constexpr int ACCEPT_BURST = 16;
constexpr int REQUEST_BURST = 8;
// Accepting pauses this long when the process ran out of descriptors or memory.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// The next request of a connection is taken while less than this waits to be sent, so
// pipelined answers go out together but a client that reads nothing stops its requests.
constexpr std::uint64_t OUTPUT_LOW_WATER = 64 * 1024;
// A body being read is taken from the system in pieces of this size.
constexpr std::size_t BODY_PIECE = 64 * 1024;
// The handler's idle work (writing out the gathered access-log lines) is done at most this long
// after the first answer it covers, and only when nothing is ready: a loop under load writes
// the lines of many answers at once instead of a few at every pause.
constexpr auto IDLE_WORK_DELAY = std::chrono::milliseconds(10);
// A loop that stays this long without a request after answering some gives the memory freed
// meanwhile back to the system: the buffers of a burst of connections (TLS records above all)
// lie scattered in the allocator's arenas, which would keep them. Each loop readies what the
// allocator keeps for its thread alone; the release itself runs once per such time at most in
// the whole process, as one covers every loop's arena.
constexpr auto QUIET_RELEASE = std::chrono::seconds(1);
std::atomic<Clock::rep> lastRelease{0};
// Before a connection with unread input closes, its input is drained for at most this long and
// this much, so the answer is not destroyed by a reset (RFC 9112 section 9.6).
constexpr std::uint64_t LINGER_MS = 2000;
constexpr std::uint64_t LINGER_BYTES = 1 << 20;
// A dropped chunked body may take at most this many bytes (its length is unknown beforehand).
constexpr std::uint64_t MAX_SKIPPED_CHUNKED = 1 << 20;

const char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::size_t addressSlotOf(const ZuSocket& socket)
{
    unsigned char bytes[16];
    std::size_t length;
    if (socket.isIPV6()) {
        in6_addr ip = socket.getIpAddressIPV6();
        std::memcpy(bytes, &ip, sizeof ip);
        length = sizeof ip;
    } else {
        ZuULong ip = socket.getIpAddress();
        std::uint32_t v4 = static_cast<std::uint32_t>(ip);
        std::memcpy(bytes, &v4, sizeof v4);
        length = sizeof v4;
    }
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return static_cast<std::size_t>(hash % ADDRESS_SLOTS);
}

Clock::time_point after(std::uint64_t ms)
{
    return ms == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// What workers post to a loop: output to send, a task that ended, a connection to end. The
// loop's wake-up descriptor lives here, so a worker may post after the loop has gone; so does
// the thread the loop runs on (while it runs), which a waker asks.
struct LoopConnection::Mailbox {
    enum class Kind { FLUSH, TASK_DONE, ABORT, NOTE };
    struct Letter {
        std::shared_ptr<LoopConnection> connection;
        Kind kind;
        bool keepAlive;
    };

    Mailbox() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Mailbox()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void post(std::shared_ptr<LoopConnection> connection, Kind kind, bool keepAlive)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!open)
            return;
        letters.push_back(Letter{std::move(connection), kind, keepAlive});
        if (letters.size() == 1)
            wake();
    }
    void wake()
    {
        std::uint64_t one = 1;
        if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
            // The counter is raised already: the loop wakes anyway.
        }
    }
    std::vector<Letter> take()
    {
        std::uint64_t value = 0;
        if (::read(wakeFd, &value, sizeof value) < 0) {
            // Woken for a stop, or read already.
        }
        std::vector<Letter> taken;
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(letters);
        return taken;
    }
    void close()
    {
        std::vector<Letter> dropped;
        std::lock_guard<std::mutex> guard(lock);
        open = false;
        dropped.swap(letters);
    }

    // The calling thread runs the loop now. Only the loop's thread sets or clears runner, so
    // no other thread ever finds its own id there.
    bool runsHere() const
    {
        return runner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    std::mutex lock;
    int wakeFd = -1;
    bool open = true;
    std::vector<Letter> letters;
    std::atomic<std::thread::id> runner{};
};

// ---- LoopConnection ---------------------------------------------------------------------------

LoopConnection::LoopConnection(EventLoop& loop, std::uint64_t id, const UniversalSocket& accepted,
                               std::shared_ptr<Mailbox> mailbox)
    : loop(loop), id(id), socket(accepted), mailbox(std::move(mailbox))
{
}

LoopConnection::~LoopConnection() = default;

const UniversalServerCFG& LoopConnection::getListenerSettings() const
{
    return loop.listener.getConfig();
}

void LoopConnection::taskDone(bool keepAlive)
{
    mailbox->post(shared_from_this(), Mailbox::Kind::TASK_DONE, keepAlive);
}

void LoopConnection::abort()
{
    output.fail();
    mailbox->post(shared_from_this(), Mailbox::Kind::ABORT, false);
}

std::function<void()> LoopConnection::ender()
{
    std::weak_ptr<LoopConnection> weak = weak_from_this();
    return [weak] {
        if (std::shared_ptr<LoopConnection> strong = weak.lock())
            strong->abort();
    };
}

bool LoopConnection::watch(int fd, bool forRoom)
{
    // Watched already: its next edge comes by itself.
    if (fd == watchedFd && (watchedForRoom || !forRoom))
        return true;
    // Room is watched only when asked for: a socket has room at once, and every such edge
    // would wake the session for nothing.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    if (forRoom)
        event.events |= EPOLLOUT;
    event.data.u64 = id | TASK_BIT;
    if (fd == watchedFd)
        return watchedForRoom = ::epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, fd, &event) == 0;
    unwatch();
    if (::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    watchedFd = fd;
    watchedForRoom = forRoom;
    return true;
}

void LoopConnection::unwatch()
{
    if (watchedFd >= 0)
        ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, watchedFd, nullptr);
    watchedFd = -1;
}

void LoopConnection::setTaskDeadline(std::uint64_t ms)
{
    loop.setDeadline(*this, ms);
}

std::function<void()> LoopConnection::waker()
{
    std::weak_ptr<LoopConnection> weak = weak_from_this();
    std::shared_ptr<Mailbox> box = mailbox;
    return [weak, box] {
        std::shared_ptr<LoopConnection> strong = weak.lock();
        if (!strong)
            return;
        // On the loop's own thread (another of its connections gave its PHP process to this
        // one) the note waits for the next turn without the mailbox: no lock, no wake-up.
        if (box->runsHere())
            strong->loop.noted.push_back(strong->id);
        else
            box->post(std::move(strong), Mailbox::Kind::NOTE, false);
    };
}

void LoopConnection::waitForRoom(std::uint64_t below)
{
    roomBelow = below;
}

bool LoopConnection::roomCame() const
{
    return roomBelow > 0 && output.pendingBytes() < roomBelow;
}

// ---- EventLoop: life ----------------------------------------------------------------------------

int EventLoop::getOpenConnections()
{
    return openConnections.load();
}

EventLoop::EventLoop(UniversalServer& listener, EventLoop* first)
    : listener(listener),
      first(first),
      mailbox(std::make_shared<LoopConnection::Mailbox>()),
      nextId(FIRST_CONNECTION)
{
}

EventLoop::~EventLoop()
{
    closeAll();
    if (epollFd >= 0)
        ::close(epollFd);
}

void EventLoop::open(int listening, std::unique_ptr<ConnectionHandler> newHandler)
{
    listenFd = listening;
    handler = std::move(newHandler);
    SpoolBudget::instance().configure(listener.config.maxSpool,
                                      listener.config.maxSpoolPerAddress);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || mailbox->wakeFd < 0)
        throw ZuSocketException("Cannot accept socket.", ZuSocketIO::ERR_ACCEPT);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_ID;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, mailbox->wakeFd, &event);
    watchListener();
}

void EventLoop::watchListener()
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTEN_ID;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
}

void EventLoop::startThread()
{
    ownThread = true;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_TIME_CRITICAL);
}

bool EventLoop::join(ZuULong ms)
{
    if (!thread.isActive() || thread.join(ms))
        return true;
    thread.kill();
    return false;
}

void EventLoop::wake()
{
    mailbox->wake();
}

void EventLoop::run()
{
    // Wakers called on this thread from now on note their connections directly.
    struct Running {
        LoopConnection::Mailbox& box;
        explicit Running(LoopConnection::Mailbox& box) : box(box)
        {
            box.runner.store(std::this_thread::get_id());
        }
        ~Running() { box.runner.store(std::thread::id()); }
    } running(*mailbox);
    try {
        if (handler)
            handler->setup();
    } catch (ZuException& e) {
        // Without its setup the loop cannot answer: it refuses connections.
        listener.onLog(e.toString());
        handler.reset();
    }
    try {
        loop();
    } catch (ZuException& e) {
        failed = true;
        closeAll();
        if (!ownThread)
            throw;
        // Accepting failed: the listener stops, as it would for its first loop.
        listener.onException(e);
        listener.stopFlag = true;
        if (first != nullptr)
            first->wake();
        return;
    }
    closeAll();
}

void EventLoop::loop()
{
    epoll_event events[MAX_EVENTS];
    while (!listener.stopFlag) {
        runQueued();
        runNoted();
        // The handler's idle work (writing out gathered access-log lines) waits until its delay
        // has passed and nothing is ready: a busy loop gathers many answers into one write.
        bool idleDue = answered && handler && queued.empty() && noted.empty() &&
                       Clock::now() >= idleAt;
        int count = ::epoll_wait(epollFd, events, MAX_EVENTS, idleDue ? 0 : nextWait());
        if (count == 0 && idleDue) {
            answered = false;
            handler->idle();
            releaseAt = Clock::now() + QUIET_RELEASE;
            count = ::epoll_wait(epollFd, events, MAX_EVENTS, nextWait());
        }
        if (count == 0)
            releaseWhenQuiet();
        if (count < 0 && errno != EINTR)
            throw ZuSocketException("Cannot accept socket.", ZuSocketIO::ERR_ACCEPT);
        for (int i = 0; i < count && !listener.stopFlag; ++i) {
            std::uint64_t id = events[i].data.u64;
            if (id == WAKE_ID) {
                takeMail();
            } else if (id == LISTEN_ID) {
                acceptSome();
            } else if ((id & TASK_BIT) != 0) {
                taskEvent(id & ~TASK_BIT, TaskEvent::READY);
            } else {
                auto it = connections.find(id);
                if (it == connections.end())
                    continue;
                std::shared_ptr<LoopConnection> keep = it->second;
                onEvent(*keep, events[i].events);
            }
        }
        runTimers();
    }
}

void EventLoop::closeAll()
{
    closingAll = true;
    while (!connections.empty()) {
        std::shared_ptr<LoopConnection> keep = connections.begin()->second;
        close(*keep);
    }
    mailbox->close();
    queued.clear();
    noted.clear();
    timers.clear();
    if (handler)
        handler->idle();
}

void EventLoop::takeMail()
{
    for (auto& letter : mailbox->take()) {
        LoopConnection* c = letter.connection.get();
        if (c == nullptr || c->phase == Phase::CLOSED)
            continue;
        switch (letter.kind) {
        case LoopConnection::Mailbox::Kind::FLUSH: flushOutput(*c); break;
        case LoopConnection::Mailbox::Kind::TASK_DONE:
            if (c->phase == Phase::WORKER) {
                c->phase = Phase::SENDING;
                advance(*c, c->session->onTaskDone(letter.keepAlive));
            }
            break;
        case LoopConnection::Mailbox::Kind::ABORT: close(*c); break;
        case LoopConnection::Mailbox::Kind::NOTE:
            if (c->phase == Phase::TASK)
                taskEvent(*c, TaskEvent::NOTE);
            break;
        }
    }
}

// ---- accepting ----------------------------------------------------------------------------------

void EventLoop::acceptSome()
{
    for (int round = 0; round < ACCEPT_BURST && !listener.stopFlag; ++round) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, &peer, length);
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (isResourceShortage(error)) {
            // Out of descriptors: accepting pauses instead of spinning or ending the listener.
            acceptPaused = true;
            acceptPausedUntil = Clock::now() + ACCEPT_PAUSE;
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            return;
        }
        // A connection that failed before it was taken is that client's problem.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
            error == ENETDOWN || error == ENETUNREACH || error == EHOSTDOWN ||
            error == EHOSTUNREACH || error == ENONET || error == ENOPROTOOPT ||
            error == EOPNOTSUPP || error == ETIMEDOUT)
            continue;
        ZuSocketUtils::throwError(error, "Cannot accept socket.", ZuSocketIO::ERR_ACCEPT);
    }
}

bool EventLoop::refusedByLimits(std::size_t slot) const
{
    const UniversalServerCFG& config = listener.config;
    // A worker may hold a connection's request: the pool counts as that many connections.
    int open = openConnections.load() + listener.workerCount;
    if (open >= config.maxConnections)
        return true;
    // Only while more than half of the connections are used does one address get no more than
    // its share of connections without a request: a benchmark or an office behind one address
    // is served, an attacker from one address is bounded when it matters.
    return config.maxPerAddress > 0 && open > config.maxConnections / 2 &&
           waitingByAddress[slot].load() >= config.maxPerAddress;
}

void EventLoop::admit(int fd, const void* address, unsigned length)
{
    UniversalSocket client;
    client.init(fd, *static_cast<const sockaddr*>(address), static_cast<int>(length));
    std::size_t slot = addressSlotOf(client);
    if (refusedByLimits(slot)) {
        client.closeConnection(false);
        return;
    }
    const UniversalServerCFG& config = listener.config;
    // The buffer sizes and TCP_NODELAY (answers go out at once; a header block followed by a
    // file waits for it with MSG_MORE) come from the listening socket.

    std::shared_ptr<LoopConnection> c(new LoopConnection(*this, nextId++, client, mailbox));
    connections.emplace(c->id, c);
    ++openConnections;
    ++waitingByAddress[slot];
    c->counted = true;
    c->addressSlot = slot;
    c->info = listener.connectionInfo;
    c->info.ipAddress = c->socket.getIpAddress();
    c->info.connectionNumber = listener.nextConnectionNumber();
    c->socket.setConnectionInfo(c->info);
    // Taken from the accepted address: no system call per connection or request.
    if (c->socket.isIPV6())
        ZuSocketUtils::ipAddr2String(c->socket.getIpAddressIPV6(), c->remoteAddress);
    else
        ZuSocketUtils::ipAddr2String(c->socket.getIpAddress(), c->remoteAddress);
    char port[8];
    auto printed = std::to_chars(port, port + sizeof port, c->socket.getPort());
    c->remotePort.assign(port, static_cast<ZuULong>(printed.ptr - port));
    std::weak_ptr<LoopConnection> weak = c;
    std::shared_ptr<LoopConnection::Mailbox> box = mailbox;
    c->output.setSpoolBudget(&SpoolBudget::instance(),
                             std::string(static_cast<const char*>(c->remoteAddress)));
    c->output.setClientWaits(&ClientWaits::workers(),
                             ClientWaits::shareOf(listener.workerCount),
                             c->ender());
    c->output.setWakeUp([weak, box] {
        if (std::shared_ptr<LoopConnection> strong = weak.lock())
            box->post(strong, LoopConnection::Mailbox::Kind::FLUSH, false);
    });
    c->phase = config.ssl ? Phase::HANDSHAKE : Phase::HEADER;
    try {
        if (config.ssl) {
            c->tls = true;
            c->socket.createSSL(&listener.defaultContext);
            c->socket.readAhead();
            c->socket.initFrom(c->socket, 1);
        }
        if (handler)
            c->session = handler->open(*c);
    } catch (ZuException& e) {
        listener.onLog(e.toString());
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = c->id;
    if (!c->session || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(*c);
        return;
    }
    setDeadline(*c, config.recvTimeout);
}

// ---- events -------------------------------------------------------------------------------------

void EventLoop::onEvent(LoopConnection& c, std::uint32_t events)
{
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        close(c);
        return;
    }
    if ((events & EPOLLIN) != 0)
        c.drained = false;
    if ((events & EPOLLOUT) != 0 || c.output.wantsRead())
        flushOutput(c);
    if (c.phase == Phase::CLOSED)
        return;
    bool peerClosed = (events & EPOLLRDHUP) != 0;
    if (peerClosed)
        c.hungUp = true;
    if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 || c.phase == Phase::HANDSHAKE)
        lookAt(c, peerClosed);
}

// Whatever the connection's phase does with input.
void EventLoop::lookAt(LoopConnection& c, bool peerClosed)
{
    switch (c.phase) {
    case Phase::HANDSHAKE: handshake(c); break;
    case Phase::HEADER: readHeader(c); break;
    case Phase::BODY: readBody(c); break;
    case Phase::SKIP: skipBody(c); break;
    case Phase::LINGER: lingerRead(c); break;
    case Phase::TASK:
        if (peerClosed)
            c.output.peerClosed();
        if (c.roomCame()) {
            c.roomBelow = 0;
            taskEvent(c, TaskEvent::ROOM);
        }
        break;
    case Phase::WORKER:
    case Phase::SENDING:
        // The next request waits until this answer is out; a client that closed its side is
        // told to a script that watches for it.
        if (peerClosed)
            c.output.peerClosed();
        break;
    case Phase::CLOSED: break;
    }
}

// Looked at again after the current event (instead of deeper in the stack).
void EventLoop::resume(LoopConnection& c)
{
    if (c.runnable)
        return;
    c.runnable = true;
    queued.push_back(c.id);
}

// Once per turn: what is queued now (a connection queued again waits for the next turn).
void EventLoop::runQueued()
{
    queuedNow.clear();
    queuedNow.swap(queued);
    for (std::uint64_t id : queuedNow) {
        auto it = connections.find(id);
        if (it == connections.end())
            continue;
        std::shared_ptr<LoopConnection> keep = it->second;
        keep->runnable = false;
        lookAt(*keep, false);
    }
}

// Once per turn: the notes of wakers called on this thread since the last turn, as takeMail
// gives those of other threads.
void EventLoop::runNoted()
{
    notedNow.clear();
    notedNow.swap(noted);
    for (std::uint64_t id : notedNow)
        taskEvent(id, TaskEvent::NOTE);
}

// ---- reading ------------------------------------------------------------------------------------

void EventLoop::handshake(LoopConnection& c)
{
    try {
        switch (c.socket.continueHandshake()) {
        case UniversalSocket::HANDSHAKE_DONE:
            c.phase = Phase::HEADER;
            readHeader(c);
            return;
        case UniversalSocket::HANDSHAKE_WANT_READ:
        case UniversalSocket::HANDSHAKE_WANT_WRITE: return;
        case UniversalSocket::HANDSHAKE_FAILED: break;
        }
        failHandshake(c, ZuFormattedString("Client cannot open SSL connection. %s",
                                           static_cast<const char*>(c.socket.getPeerAddress())));
    } catch (SSLException& e) {
        failHandshake(c, e.toString());
    } catch (ZuException&) {
        close(c);
    }
}

void EventLoop::failHandshake(LoopConnection& c, const char* message)
{
    listener.onConnectionLog(message, 2, c.info);
    close(c);
}

// One receive of up to limit buffered bytes: what it took, 0 at the end of input, -1 when
// nothing more is there now (or the buffer is full). A short read means the socket was drained:
// a later byte raises a new event.
int EventLoop::receiveOnce(LoopConnection& c, std::size_t limit)
{
    bool drained = false;
    int n = c.socket.receiveSome(limit, drained);
    // A short read empties the socket, but the client's close may have come with the data: once
    // it is known, reading goes on until the end shows (no further edge would tell of it).
    c.drained = drained && !(n > 0 && c.hungUp);
    if (n == 0)
        c.inputEnded = true;
    return n;
}

bool EventLoop::blockReady(LoopConnection& c)
{
    return c.socket.getBufferedCount() > 0 &&
           HTTPHeaderReader::isBlockReady(c.socket.getBufferedData(), c.socket.getBufferedCount());
}

void EventLoop::readHeader(LoopConnection& c)
{
    for (int served = 0; c.phase == Phase::HEADER; ++served) {
        if (served == REQUEST_BURST) {
            resume(c);  // a client that pipelines many requests waits for its next turn
            return;
        }
        while (!blockReady(c) && !c.inputEnded && !c.drained) {
            try {
                if (receiveOnce(c, HTTPHeaderReader::BUFFER_LIMIT) < 0)
                    break;
            } catch (ZuException&) {
                close(c);
                return;
            }
        }
        if (!blockReady(c) && !c.inputEnded) {
            // The rest of the block comes later; a connection that waits for its next request
            // holds no read buffer meanwhile.
            c.socket.releaseBuffer();
            return;
        }
        if (c.socket.getBufferedCount() == 0) {
            close(c);  // the client closed without a request: no answer
            return;
        }
        serve(c, false);
    }
}

void EventLoop::serve(LoopConnection& c, bool expired)
{
    c.deadline = Clock::time_point::max();
    RequestStep step;
    try {
        step = c.session->onRequest(expired, c.inputEnded);
    } catch (...) {
        close(c);
        return;
    }
    // A request whose body is still to come keeps counting against its address until the body
    // is in: a body sent slowly holds its buffer or file as a header sent slowly holds its.
    if (step.next != RequestStep::Next::HAND_OFF && step.next != RequestStep::Next::READ_BODY)
        uncount(c);
    noteAnswered();
    advance(c, step);
}

void EventLoop::advance(LoopConnection& c, const RequestStep& step)
{
    if (c.phase == Phase::CLOSED)
        return;
    c.step = step;
    if (step.next == RequestStep::Next::HAND_OFF || step.next == RequestStep::Next::READ_BODY) {
        startBody(c, step);
        return;
    }
    if (step.next == RequestStep::Next::WAIT) {
        c.phase = Phase::TASK;
        // What the session wrote so far goes out while it waits.
        flushOutput(c);
        return;
    }
    c.afterOutput = step.next == RequestStep::Next::CONTINUE ? LoopConnection::AfterOutput::NEXT_REQUEST
                                                             : LoopConnection::AfterOutput::CLOSE;
    c.phase = Phase::SENDING;
    flushOutput(c);
}

// ---- request bodies -----------------------------------------------------------------------------

void EventLoop::startBody(LoopConnection& c, const RequestStep& step)
{
    c.framing = step.body;
    c.left = step.body.length;
    c.bodyLimit = step.bodyLimit;
    c.readTimeoutMs = step.timeoutMs;
    c.tooLarge = false;
    c.phase = Phase::BODY;
    if (step.body.kind == BodyFraming::Kind::LENGTH && step.bodyLimit > 0 &&
        step.body.length > step.bodyLimit) {
        bodyFailed(c, BodyFailure::TOO_LARGE);
        return;
    }
    c.body = std::make_unique<RequestBody>(step.spoolFolder);
    c.decoder.reset();
    if (step.body.kind == BodyFraming::Kind::CHUNKED)
        c.decoder = std::make_unique<ChunkedDecoder>();
    setDeadline(c, step.timeoutMs);
    // RFC 9110 section 10.1.1: a client that waits for "100 Continue" gets it before its body
    // is read (unless the body came with the request already).
    bool arrived = step.body.kind == BodyFraming::Kind::LENGTH
                       ? c.socket.getBufferedCount() >= step.body.length
                       : c.socket.getBufferedCount() > 0;
    if (step.expectContinue && !arrived && step.body.kind != BodyFraming::Kind::NONE) {
        c.output.write(CONTINUE_LINE, sizeof CONTINUE_LINE - 1, false);
        flushOutput(c);
        if (c.phase == Phase::CLOSED)
            return;
    }
    readBody(c);
}

bool EventLoop::bodyDone(const LoopConnection& c)
{
    if (c.framing.kind == BodyFraming::Kind::CHUNKED)
        return c.decoder->isDone();
    return c.left == 0;
}

void EventLoop::readBody(LoopConnection& c)
{
    for (;;) {
        if (c.socket.getBufferedCount() > 0 && !bodyDone(c)) {
            std::size_t used = 0;
            try {
                used = feedBody(c, c.socket.getBufferedData(), c.socket.getBufferedCount());
            } catch (ZuException&) {
                bodyFailed(c, BodyFailure::NO_STORAGE);
                return;
            }
            c.socket.consumeBuffered(used);
            if (c.decoder && c.decoder->isFailed()) {
                bodyFailed(c, BodyFailure::MALFORMED);
                return;
            }
            if (c.tooLarge) {
                bodyFailed(c, BodyFailure::TOO_LARGE);
                return;
            }
        }
        if (bodyDone(c)) {
            bodyComplete(c);
            return;
        }
        if (c.inputEnded) {
            close(c);  // the client went away before its body was in
            return;
        }
        if (c.drained)
            return;
        try {
            if (receiveOnce(c, BODY_PIECE) > 0)
                setDeadline(c, c.readTimeoutMs);  // every read waits at most the time-out
        } catch (ZuException&) {
            close(c);
            return;
        }
    }
}

std::size_t EventLoop::feedBody(LoopConnection& c, const char* data, std::size_t length)
{
    if (c.framing.kind != BodyFraming::Kind::CHUNKED) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, c.left));
        c.body->append(data, take);
        c.left -= take;
        return take;
    }
    RequestBody& into = *c.body;
    std::size_t used = c.decoder->decode(data, length, [&into](const char* piece, std::size_t n) {
        into.append(piece, n);
    });
    if (c.bodyLimit > 0 && c.decoder->getDecodedSize() > c.bodyLimit)
        c.tooLarge = true;
    return used;
}

void EventLoop::bodyFailed(LoopConnection& c, BodyFailure failure)
{
    uncount(c);
    c.body.reset();
    c.decoder.reset();
    c.session->onBodyFailed(failure);
    noteAnswered();
    RequestStep step;
    step.next = RequestStep::Next::CLOSE;
    // The rest of the body may still come: it is drained a moment so the answer arrives.
    step.linger = failure != BodyFailure::TIMED_OUT;
    advance(c, step);
}

void EventLoop::bodyComplete(LoopConnection& c)
{
    uncount(c);
    c.decoder.reset();
    c.deadline = Clock::time_point::max();
    if (c.step.next == RequestStep::Next::READ_BODY) {
        c.phase = Phase::TASK;
        RequestStep next;
        try {
            next = c.session->onBody(c.body);
        } catch (...) {
            closeFinally(c);
            return;
        }
        afterTaskStep(c, next);
        return;
    }
    handToWorker(c);
}

void EventLoop::handToWorker(LoopConnection& c)
{
    c.phase = Phase::WORKER;
    std::shared_ptr<WorkerTask> task = c.session->makeTask(std::move(c.body));
    if (!task) {
        close(c);
        return;
    }
    if (listener.handOff(std::move(task)))
        return;
    c.phase = Phase::SENDING;
    c.session->onBusy();
    noteAnswered();
    RequestStep step;
    step.next = RequestStep::Next::CLOSE;
    advance(c, step);
}

// The body of a request answered without it is dropped before the next request.
void EventLoop::skipBody(LoopConnection& c)
{
    for (;;) {
        std::size_t count = c.socket.getBufferedCount();
        if (count > 0 && !bodyDone(c)) {
            std::size_t used;
            if (c.decoder) {
                used = c.decoder->decode(c.socket.getBufferedData(), count, nullptr);
                if (c.decoder->isFailed() || used > c.left) {
                    close(c);
                    return;
                }
            } else {
                used = static_cast<std::size_t>(std::min<std::uint64_t>(count, c.left));
            }
            c.left -= used;
            c.socket.consumeBuffered(used);
        }
        if (bodyDone(c)) {
            c.decoder.reset();
            c.phase = Phase::HEADER;
            setDeadline(c, c.readTimeoutMs);
            readHeader(c);
            return;
        }
        if (c.inputEnded) {
            close(c);
            return;
        }
        if (c.drained)
            return;
        try {
            if (receiveOnce(c, BODY_PIECE) > 0)
                setDeadline(c, c.readTimeoutMs);
        } catch (ZuException&) {
            close(c);
            return;
        }
    }
}

void EventLoop::lingerRead(LoopConnection& c)
{
    for (;;) {
        std::size_t count = c.socket.getBufferedCount();
        c.socket.consumeBuffered(count);
        if (count >= c.left || c.inputEnded) {
            close(c);
            return;
        }
        c.left -= count;
        if (c.drained)
            return;
        try {
            receiveOnce(c, BODY_PIECE);
        } catch (ZuException&) {
            close(c);
            return;
        }
    }
}

// ---- writing ------------------------------------------------------------------------------------

void EventLoop::flushOutput(LoopConnection& c)
{
    if (c.phase == Phase::CLOSED || c.phase == Phase::HANDSHAKE)
        return;
    afterFlush(c, c.output.flush(c.socket));
}

void EventLoop::afterFlush(LoopConnection& c, OutputBuffer::Flush result)
{
    if (result == OutputBuffer::Flush::FAILED) {
        close(c);
        return;
    }
    ZuULong window = listener.config.recvTimeout;
    if (result == OutputBuffer::Flush::EMPTY) {
        c.sendCheck = Clock::time_point::max();
    } else if (c.sendCheck == Clock::time_point::max() && window > 0) {
        // The client must take the answer at least at the minimum rate, window by window.
        c.sendCheck = Clock::now() + std::chrono::milliseconds(window);
        c.sentAtWindow = c.output.getSentBytes();
        schedule(c);
    }
    if (c.phase == Phase::TASK && c.roomCame())
        resume(c);  // the waiting session gets its ROOM after this event
    if (c.phase != Phase::SENDING)
        return;
    if (c.afterOutput == LoopConnection::AfterOutput::CLOSE) {
        if (result == OutputBuffer::Flush::EMPTY)
            finishClose(c);
        return;
    }
    if (c.afterOutput == LoopConnection::AfterOutput::NEXT_REQUEST &&
        (result == OutputBuffer::Flush::EMPTY ||
         (c.output.pendingBytes() < OUTPUT_LOW_WATER && !c.output.hasFile())))
        nextRequest(c);
}

void EventLoop::nextRequest(LoopConnection& c)
{
    c.afterOutput = LoopConnection::AfterOutput::NOTHING;
    c.readTimeoutMs = c.step.timeoutMs;
    c.framing = c.step.body;
    c.decoder.reset();
    if (c.framing.kind == BodyFraming::Kind::NONE) {
        c.phase = Phase::HEADER;
    } else {
        c.phase = Phase::SKIP;
        c.left = c.framing.length;
        if (c.framing.kind == BodyFraming::Kind::CHUNKED) {
            c.decoder = std::make_unique<ChunkedDecoder>();
            c.left = MAX_SKIPPED_CHUNKED;
        }
    }
    setDeadline(c, c.readTimeoutMs);
    resume(c);
}

void EventLoop::finishClose(LoopConnection& c)
{
    if (c.step.linger && !c.tls && !c.inputEnded) {
        c.socket.shutdownSending();
        c.phase = Phase::LINGER;
        c.left = LINGER_BYTES;
        setDeadline(c, LINGER_MS);
        resume(c);
        return;
    }
    close(c);
}

// The connection of id, when it still waits, was woken: its session's next step.
void EventLoop::taskEvent(std::uint64_t id, TaskEvent event)
{
    auto it = connections.find(id);
    if (it == connections.end() || it->second->phase != Phase::TASK)
        return;
    std::shared_ptr<LoopConnection> keep = it->second;
    taskEvent(*keep, event);
}

// A waiting session was woken: its next step.
void EventLoop::taskEvent(LoopConnection& c, TaskEvent event)
{
    RequestStep step;
    try {
        step = c.session->onTaskEvent(event);
    } catch (...) {
        closeFinally(c);
        return;
    }
    afterTaskStep(c, step);
}

// How a session on the loop goes on after a step of its own (its body read, or a wake-up): it
// waits again (keeping the body it reads as it goes on), a worker takes the request with the
// body, or the connection goes on as after any answer.
void EventLoop::afterTaskStep(LoopConnection& c, const RequestStep& step)
{
    if (step.next != RequestStep::Next::WAIT) {
        c.unwatch();
        c.roomBelow = 0;
        c.deadline = Clock::time_point::max();
        noteAnswered();
    }
    if (step.next == RequestStep::Next::HAND_OFF) {
        handToWorker(c);  // with the body read before the wait
        return;
    }
    if (step.next != RequestStep::Next::WAIT)
        c.body.reset();
    advance(c, step);
}

void EventLoop::closeFinally(LoopConnection& c)
{
    c.unwatch();
    c.phase = Phase::SENDING;  // the session's wait is over
    close(c);
}

void EventLoop::close(LoopConnection& c)
{
    if (c.phase == Phase::CLOSED)
        return;
    if (c.phase == Phase::TASK && !closingAll) {
        // A session that waits on its own descriptors ends its work first (a script's
        // responder is read to its end, so its process serves again); the connection closes
        // with the step that ends the wait.
        c.clientGone = true;
        c.output.fail();
        if (c.roomCame())
            resume(c);  // a session waiting for the client learns at once that it is gone
        return;
    }
    c.unwatch();
    c.phase = Phase::CLOSED;
    c.output.fail();
    uncount(c);
    unschedule(c);
    c.body.reset();
    c.decoder.reset();
    c.session.reset();
    c.socket.closeConnection(true);
    --openConnections;
    connections.erase(c.id);
}

void EventLoop::uncount(LoopConnection& c)
{
    if (!c.counted)
        return;
    c.counted = false;
    --waitingByAddress[c.addressSlot];
}

// ---- time ---------------------------------------------------------------------------------------

void EventLoop::setDeadline(LoopConnection& c, std::uint64_t ms)
{
    c.deadline = after(ms);
    schedule(c);
}

// Each connection has at most one timer entry, at its earliest due time; an entry that is due
// later than needed is left to fire and be renewed, so a connection's ordinary progress costs
// no timer operation. An entry that must move earlier replaces the old one, and a closed
// connection takes its entry with it: a connection per request leaves nothing behind to fire.
void EventLoop::schedule(LoopConnection& c)
{
    Clock::time_point due = std::min(c.deadline, c.sendCheck);
    if (due == Clock::time_point::max())
        return;
    if (c.timerAt != Clock::time_point::max()) {
        if (c.timerAt <= due)
            return;
        timers.erase(c.timerEntry);
    }
    c.timerEntry = timers.emplace(due, c.id);
    c.timerAt = due;
}

void EventLoop::unschedule(LoopConnection& c)
{
    if (c.timerAt == Clock::time_point::max())
        return;
    timers.erase(c.timerEntry);
    c.timerAt = Clock::time_point::max();
}

void EventLoop::runTimers()
{
    Clock::time_point now = Clock::now();
    if (acceptPaused && now >= acceptPausedUntil) {
        acceptPaused = false;
        watchListener();
    }
    while (!timers.empty() && timers.begin()->first <= now) {
        Clock::time_point at = timers.begin()->first;
        std::uint64_t id = timers.begin()->second;
        timers.erase(timers.begin());
        auto it = connections.find(id);
        if (it == connections.end() || it->second->timerAt != at)
            continue;
        std::shared_ptr<LoopConnection> keep = it->second;
        keep->timerAt = Clock::time_point::max();
        onTimer(*keep, now);
        if (keep->phase != Phase::CLOSED)
            schedule(*keep);
    }
}

void EventLoop::onTimer(LoopConnection& c, Clock::time_point now)
{
    if (c.sendCheck <= now) {
        c.sendCheck = Clock::time_point::max();
        if (c.output.pendingBytes() > 0) {
            // The minimum rate over the window (at least one byte: a client that takes nothing
            // for a whole window is gone).
            ZuULong window = listener.config.recvTimeout;
            std::uint64_t need = std::max<std::uint64_t>(
                1, static_cast<std::uint64_t>(listener.config.minSendRate) * window / 1000);
            std::uint64_t sent = c.output.getSentBytes();
            if (sent - c.sentAtWindow < need) {
                // What the system still holds for this client (its send buffer grows to
                // megabytes) is dropped with a reset instead of trickling out after the close.
                linger off{1, 0};
                ::setsockopt(c.socket.getHandle(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
                close(c);
                return;
            }
            c.sentAtWindow = sent;
            c.sendCheck = now + std::chrono::milliseconds(window);
        }
    }
    if (c.deadline > now)
        return;
    c.deadline = Clock::time_point::max();
    switch (c.phase) {
    case Phase::HANDSHAKE:
        failHandshake(c, ZuFormattedString("Client cannot open SSL connection. %s",
                                           static_cast<const char*>(c.socket.getPeerAddress())));
        break;
    case Phase::HEADER:
        // A plain connection is answered 408; over TLS a time-out ends it without an answer.
        if (c.tls)
            close(c);
        else
            serve(c, true);
        break;
    case Phase::BODY: bodyFailed(c, BodyFailure::TIMED_OUT); break;
    case Phase::TASK: taskEvent(c, TaskEvent::TIMEOUT); break;
    case Phase::SKIP:
    case Phase::LINGER: close(c); break;
    default: break;
    }
}

void EventLoop::releaseWhenQuiet()
{
    Clock::time_point now = Clock::now();
    if (answered || releaseAt == Clock::time_point::max() || now < releaseAt)
        return;
    os::releaseThreadMemory();
    Clock::rep last = lastRelease.load();
    Clock::time_point lastAt{Clock::duration(last)};
    if (last != 0 && now < lastAt + QUIET_RELEASE) {
        releaseAt = lastAt + QUIET_RELEASE;  // another loop just did it: once more after that
        return;
    }
    releaseAt = Clock::time_point::max();
    if (lastRelease.compare_exchange_strong(last, now.time_since_epoch().count()))
        os::releaseFreedMemory();
}

void EventLoop::noteAnswered()
{
    if (!answered)
        idleAt = Clock::now() + IDLE_WORK_DELAY;
    answered = true;
}

int EventLoop::nextWait() const
{
    if (!queued.empty() || !noted.empty())
        return 0;
    Clock::time_point next = Clock::time_point::max();
    if (!timers.empty())
        next = timers.begin()->first;
    if (answered && handler)
        next = std::min(next, idleAt);
    if (!answered)
        next = std::min(next, releaseAt);
    if (acceptPaused)
        next = std::min(next, acceptPausedUntil);
    if (next == Clock::time_point::max())
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}
