#include "dns/ZuDNSTCPServer.h"

#include "dns/ZuDNSMessage.h"
#include "dns/ZuDNSStreamReader.h"

#include "ZuException.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int EVENTS_PER_WAIT = 64;
constexpr std::size_t READ_BYTES = 16384;
// After a failed accept (no descriptors left) the listener rests this long, so the loop does not
// spin on a connection it cannot take.
constexpr int ACCEPT_PAUSE_MS = 100;
// Connections taken in one turn of the loop: between turns the loop reads the queries of the new
// ones and writes the answers that came, so a burst of newcomers cannot push out a client
// before its answer has left.
constexpr int ACCEPTS_PER_TURN = 8;

// The client's address as bytes (4 for IPv4, 16 for IPv6), to count its connections.
std::string peerOf(const ZuSocket& client)
{
    if (client.isIPV6()) {
        in6_addr address = client.getIpAddressIPV6();
        return std::string(reinterpret_cast<const char*>(&address), sizeof address);
    }
    std::uint32_t address = static_cast<std::uint32_t>(client.getIpAddress());
    return std::string(reinterpret_cast<const char*>(&address), sizeof address);
}

}  // namespace

// The counter that wakes the loop when an answer is queued or a query has finished; shared with
// the connections, so a late answer never touches a closed descriptor.
struct ZuDNSTCPServer::Wakeup {
    Wakeup() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wakeup()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void signal()
    {
        std::uint64_t one = 1;
        if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
            // The counter is raised already: the loop wakes anyway.
        }
    }
    void drain()
    {
        std::uint64_t counter;
        while (fd >= 0 && ::read(fd, &counter, sizeof counter) > 0) {
        }
    }

    int fd;
};

struct ZuDNSTCPServer::Connection {
    // Touched by the server's thread only.
    ZuSocket socket;
    ZuDNSStreamReader reader;
    std::string peer;  // the client's address (see peerOf)
    // When the connection's present wait began: it opened, its last query was taken or its last
    // answer bytes written, or the first byte of the message it is sending came. Later bytes of
    // that message do not move it.
    Clock::time_point since;
    // When its present wait for answers began (meaningful while inFlight > 0).
    Clock::time_point waitingSince;
    bool peerClosed = false;
    std::uint32_t armed = 0;

    // Shared with the threads that answer.
    std::shared_ptr<Wakeup> wakeup;
    std::mutex lock;
    std::vector<unsigned char> output;  // framed answers not written yet
    int inFlight = 0;
    bool open = true;

    void reply(const unsigned char* data, int length)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!open || length <= 0 || length > ZuDNSMessage::MAX_TCP_SIZE)
                return;
            output.push_back(static_cast<unsigned char>(length >> 8));
            output.push_back(static_cast<unsigned char>(length));
            output.insert(output.end(), data, data + length);
        }
        wakeup->signal();
    }
    void finished()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            --inFlight;
        }
        wakeup->signal();
    }
};

// One query in flight: it ends when the last copy of its reply path is gone (answered, dropped
// as malformed, or dropped by a stopping forwarder).
struct ZuDNSTCPServer::Ticket {
    explicit Ticket(std::shared_ptr<Connection> connection) : connection(std::move(connection)) {}
    ~Ticket() { connection->finished(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    std::shared_ptr<Connection> connection;
};

ZuDNSTCPServer::ZuDNSTCPServer()
    : pollFd(-1), wakeup(std::make_shared<Wakeup>()), stopRequested(false), acceptPaused(false),
      idleTimeoutMs(IDLE_TIMEOUT_MS), graceMs(GRACE_MS)
{
}

ZuDNSTCPServer::~ZuDNSTCPServer()
{
    stop(3000);
    if (!active && pollFd >= 0)
        ::close(pollFd);
}

void ZuDNSTCPServer::open(const char* host, int port)
{
    listener.close();
    listener = ZuServerSocket(host, port, true);
    listener.setBacklog(MAX_CONNECTIONS);
    listener.open();
    listener.setNonBlocking(true);
}

void ZuDNSTCPServer::start(Dispatch dispatch)
{
    if (active)
        return;
    if (pollFd < 0)
        pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeup->fd;
    if (pollFd < 0 || wakeup->fd < 0 ||
        (::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeup->fd, &event) != 0 && errno != EEXIST))
        throw ZuException(ZuFormattedString("DNS-Server TCP: %s", std::strerror(errno)), -1);
    event.data.fd = listener.getHandle();
    if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, listener.getHandle(), &event) != 0)
        throw ZuException(ZuFormattedString("DNS-Server TCP: %s", std::strerror(errno)), -1);
    this->dispatch = std::move(dispatch);
    stopRequested = false;
    acceptPaused = false;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

void ZuDNSTCPServer::stop(ZuULong ms)
{
    if (active) {
        stopRequested = true;
        wakeup->signal();
        if (!thread.join(ms))
            return;
    }
    listener.close();
}

void ZuDNSTCPServer::run()
{
    epoll_event events[EVENTS_PER_WAIT];
    while (!stopRequested) {
        int count = ::epoll_wait(pollFd, events, EVENTS_PER_WAIT, checkTimers());
        // Newcomers are taken after the queries that came, which they might otherwise push out.
        bool acceptReady = false;
        for (int i = 0; i < count && !stopRequested; ++i) {
            int fd = events[i].data.fd;
            if (fd == wakeup->fd) {
                wakeup->drain();
                // An answer was queued or a query ended somewhere: every connection looks.
                std::vector<int> open;
                for (const auto& [connectionFd, connection] : connections)
                    open.push_back(connectionFd);
                for (int connectionFd : open)
                    service(connectionFd);
            } else if (fd == listener.getHandle()) {
                acceptReady = true;
            } else if (connections.count(fd) != 0) {
                Connection& connection = *connections[fd];
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !onReadable(connection))
                    continue;
                service(fd);
            }
        }
        if (acceptReady && !stopRequested)
            acceptAll();
    }
    closeAll();
}

void ZuDNSTCPServer::acceptAll()
{
    for (int turn = 0; turn < ACCEPTS_PER_TURN; ++turn) {
        ZuSocket client;
        try {
            if (!listener.accept(client))
                return;
        } catch (ZuSocketException&) {
            // Out of descriptors or memory: the listener rests and the clients wait in its queue.
            ::epoll_ctl(pollFd, EPOLL_CTL_DEL, listener.getHandle(), nullptr);
            acceptPaused = true;
            acceptResume = Clock::now() + std::chrono::milliseconds(ACCEPT_PAUSE_MS);
            return;
        }
        std::string peer = peerOf(client);
        if (!admit(peer)) {
            client.close();
            continue;
        }
        client.setNonBlocking(true);
        auto connection = std::make_shared<Connection>();
        connection->socket = client;
        connection->peer = std::move(peer);
        connection->wakeup = wakeup;
        connection->since = Clock::now();
        int fd = client.getHandle();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            client.close();
            continue;
        }
        connection->armed = EPOLLIN;
        connections[fd] = connection;
        // A client sends its query right after connecting: taken now, it is in flight before
        // the next newcomer looks for a connection to close.
        if (onReadable(*connection))
            service(fd);
    }
}

// Whether a new connection from peer may be held: not beyond the bound of its address. At the
// bound of all connections another one makes room for it when one can.
bool ZuDNSTCPServer::admit(const std::string& peer)
{
    int fromPeer = 0;
    for (const auto& [fd, connection] : connections) {
        if (connection->peer == peer)
            ++fromPeer;
    }
    if (fromPeer >= MAX_CONNECTIONS_PER_ADDRESS)
        return false;
    return static_cast<int>(connections.size()) < MAX_CONNECTIONS || makeRoom();
}

// Closes one connection for a newcomer. First goes the connection that has waited longest for an
// answer among those beyond the bound of waiting connections of their address, then among all
// when more than MAX_WAITING wait: connections that keep questions for a silent upstream server
// in flight cannot take every place. Within the bounds the connection without a query in flight
// whose present wait began first goes (a client that sends a message byte by byte counts as
// waiting since its first byte, so it goes before one that has just been answered), then the one
// that has waited longest for an answer. A connection quiet for less than graceMs (just opened
// or just answered) goes last: a stream of newcomers cannot close a client before it could send
// its query while others can make room. False when there is no connection to close.
bool ZuDNSTCPServer::makeRoom()
{
    struct Candidate {
        int fd;
        const std::string* peer;
        Clock::time_point since;
    };
    std::vector<Candidate> waiting;
    std::vector<Candidate> idle;
    std::map<std::string, int> waitingOf;
    for (const auto& [fd, connection] : connections) {
        bool inFlight;
        Clock::time_point waitingSince;
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            inFlight = connection->inFlight > 0;
            waitingSince = connection->waitingSince;
        }
        if (inFlight) {
            waiting.push_back({fd, &connection->peer, waitingSince});
            ++waitingOf[connection->peer];
        } else {
            idle.push_back({fd, &connection->peer, connection->since});
        }
    }
    const Clock::time_point young = Clock::now() - std::chrono::milliseconds(graceMs);
    // The candidate with the earliest time among those that pass the filter; -1 when none does.
    auto earliest = [](const std::vector<Candidate>& candidates, auto filter) {
        const Candidate* chosen = nullptr;
        for (const Candidate& candidate : candidates) {
            if (filter(candidate) && (chosen == nullptr || candidate.since < chosen->since))
                chosen = &candidate;
        }
        return chosen != nullptr ? chosen->fd : -1;
    };
    auto any = [](const Candidate&) { return true; };
    int victim = earliest(waiting, [&](const Candidate& c) { return waitingOf[*c.peer] > MAX_WAITING_PER_ADDRESS; });
    if (victim < 0 && static_cast<int>(waiting.size()) > MAX_WAITING)
        victim = earliest(waiting, any);
    if (victim < 0)
        victim = earliest(idle, [&](const Candidate& c) { return c.since < young; });
    if (victim < 0)
        victim = earliest(waiting, any);
    if (victim < 0)
        victim = earliest(idle, any);
    if (victim < 0)
        return false;
    closeConnection(victim);
    return true;
}

// Reads what the client sent; false when the connection was closed for good.
bool ZuDNSTCPServer::onReadable(Connection& connection)
{
    int fd = connection.socket.getHandle();
    unsigned char buffer[READ_BYTES];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (n < 0) {
        closeConnection(fd);
        return false;
    }
    if (n == 0) {
        connection.peerClosed = true;
        return true;
    }
    // The first byte of a message starts its time; the bytes after it do not.
    if (connection.reader.buffered() == 0)
        connection.since = Clock::now();
    connection.reader.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Takes the queries the connection may send now, writes its answers, and closes it when it is
// done or broken.
void ZuDNSTCPServer::service(int fd)
{
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    std::shared_ptr<Connection> connection = found->second;
    takeQueries(connection);
    if (!flush(*connection) || connection->reader.isBroken()) {
        closeConnection(fd);
        return;
    }
    bool idle;
    bool pendingOutput;
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        idle = connection->inFlight == 0;
        pendingOutput = !connection->output.empty();
    }
    // A client that has sent all its queries gets their answers, then the connection closes.
    if (connection->peerClosed && idle && !pendingOutput) {
        closeConnection(fd);
        return;
    }
    rearm(*connection);
}

void ZuDNSTCPServer::takeQueries(const std::shared_ptr<Connection>& connection)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            if (connection->inFlight >= MAX_QUERIES_IN_FLIGHT || connection->output.size() >= MAX_OUTPUT)
                return;
        }
        const unsigned char* data;
        int length;
        if (!connection->reader.next(data, length))
            return;
        // A whole query: any bytes behind it begin the next message, whose time starts now.
        connection->since = Clock::now();
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            if (connection->inFlight++ == 0)
                connection->waitingSince = connection->since;
        }
        auto ticket = std::make_shared<Ticket>(connection);
        Sender replyTo = [ticket](const unsigned char* answer, int size) { ticket->connection->reply(answer, size); };
        ticket.reset();
        if (!dispatch || !dispatch(data, length, std::move(replyTo)))
            return;
    }
}

// Writes the answers the connection has queued; false when the connection broke.
bool ZuDNSTCPServer::flush(Connection& connection)
{
    std::lock_guard<std::mutex> guard(connection.lock);
    std::size_t written = 0;
    while (written < connection.output.size()) {
        ssize_t n = ::send(connection.socket.getHandle(), connection.output.data() + written,
                           connection.output.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return false;
        written += static_cast<std::size_t>(n);
        connection.since = Clock::now();
    }
    connection.output.erase(connection.output.begin(), connection.output.begin() + static_cast<std::ptrdiff_t>(written));
    return true;
}

// Reads while the connection may send more queries; writes while it has answers queued.
void ZuDNSTCPServer::rearm(Connection& connection)
{
    std::uint32_t wanted = 0;
    {
        std::lock_guard<std::mutex> guard(connection.lock);
        if (!connection.peerClosed && connection.inFlight < MAX_QUERIES_IN_FLIGHT &&
            connection.output.size() < MAX_OUTPUT)
            wanted |= EPOLLIN;
        if (!connection.output.empty())
            wanted |= EPOLLOUT;
    }
    if (wanted == connection.armed)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = connection.socket.getHandle();
    if (::epoll_ctl(pollFd, EPOLL_CTL_MOD, event.data.fd, &event) == 0)
        connection.armed = wanted;
}

void ZuDNSTCPServer::closeConnection(int fd)
{
    auto found = connections.find(fd);
    if (found == connections.end())
        return;
    std::shared_ptr<Connection> connection = found->second;
    connections.erase(found);
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        connection->open = false;
        connection->output.clear();
    }
    // Closing the descriptor takes it out of the waiting set.
    connection->socket.close();
}

void ZuDNSTCPServer::closeAll()
{
    while (!connections.empty())
        closeConnection(connections.begin()->first);
}

// Closes the connections that have been quiet, or sending one message, too long and lets a
// resting listener accept again; returns the milliseconds until the next of these is due (-1:
// none).
int ZuDNSTCPServer::checkTimers()
{
    const Clock::time_point now = Clock::now();
    if (acceptPaused && now >= acceptResume) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener.getHandle();
        ::epoll_ctl(pollFd, EPOLL_CTL_ADD, event.data.fd, &event);
        acceptPaused = false;
    }
    long long next = acceptPaused
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(acceptResume - now).count() + 1
                         : -1;
    std::vector<int> quiet;
    for (const auto& [fd, connection] : connections) {
        bool waiting;
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            waiting = connection->inFlight > 0;
        }
        // A query in flight has its own deadline (the forwarder's); the connection waits for it.
        if (waiting)
            continue;
        Clock::time_point due = connection->since + std::chrono::milliseconds(idleTimeoutMs);
        if (due <= now) {
            quiet.push_back(fd);
            continue;
        }
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        if (next < 0 || left < next)
            next = left;
    }
    for (int fd : quiet)
        closeConnection(fd);
    // A connection whose last query just ended has its deadline counted from the start of its
    // wait, which the next wake-up or this cap brings back into view.
    if (!connections.empty() && (next < 0 || next > idleTimeoutMs))
        next = idleTimeoutMs;
    return static_cast<int>(next);
}
