#include "UniversalServer.h"

#include "HTTPHeaderReader.h"
#include "HTTPIO.h"
#include "HandOffQueue.h"
#include "SSLException.h"
#include "UniversalSocket.h"
#include "UniversalWorker.h"

#include "ZuString.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Connections in the reception of every listener of the process.
std::atomic<int> receptionCount{0};

// Accepting pauses this long when the process ran out of descriptors or memory.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

bool isResourceShortage(ZuULong error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The client's address as a key for the per-address count.
std::string addressKey(const ZuSocket& socket)
{
    if (!socket.isIPV6()) {
        ZuULong ip = socket.getIpAddress();
        return std::string(reinterpret_cast<const char*>(&ip), sizeof ip);
    }
    in6_addr ip = socket.getIpAddressIPV6();
    return std::string(reinterpret_cast<const char*>(&ip), sizeof ip);
}

}  // namespace

// The epoll loop of one listener and the connections it holds. Only the listener's thread
// touches it, except the inbox of connections that workers hand back.
struct UniversalServer::Reception {
    using Clock = std::chrono::steady_clock;
    using Timers = std::multimap<Clock::time_point, int>;

    struct Waiting {
        UniversalSocket socket;
        Timers::iterator timer;
        bool handshaking = false;
        bool counted = false;  // counts against its address: no complete request yet
        std::string address;
    };

    explicit Reception(UniversalServer& server) : server(server)
    {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Reception()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wake()
    {
        std::uint64_t one = 1;
        if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
            // The counter is already raised (EAGAIN): the loop wakes anyway.
        }
    }

    void run();
    void open();
    void closeAll();
    void acceptAll();
    void admit(UniversalSocket& socket);
    void takeInbox();
    void readmit(UniversalSocket& socket, ZuULong timeoutMs);
    void startWaiting(std::unique_ptr<Waiting> waiting, ZuULong timeoutMs, bool registered);
    void onEvent(int fd);
    void receive(int fd, Waiting& waiting);
    void expire();
    int nextTimeout() const;
    void arm(int fd, std::uint32_t events, bool added);
    std::unique_ptr<Waiting> release(int fd);
    void dispatch(int fd, bool expired);
    void drop(int fd);
    void failHandshake(int fd, const char* message);

    UniversalServer& server;
    int epollFd = -1;
    int wakeFd = -1;
    std::unordered_map<int, std::unique_ptr<Waiting>> waiting;
    Timers timers;
    std::unordered_map<std::string, int> perAddress;
    Clock::time_point acceptPausedUntil{};
    bool acceptPaused = false;

    std::mutex inboxLock;
    bool running = false;
    std::vector<std::pair<UniversalSocket, ZuULong>> inbox;
};

UniversalServer::UniversalServer()
    : reception(std::make_unique<Reception>(*this)),
      handOffIndex(0),
      stopFlag(false),
      localPort(0),
      workers{},
      workerCount(0)
{
}

UniversalServer::~UniversalServer()
{
    stop(true, 1000);
}

void UniversalServer::setConfig(const UniversalServerCFG& newConfig)
{
    config = newConfig;
    workerCount = 0;
}

void UniversalServer::addWorker(UniversalWorker* worker)
{
    if (workerCount < MAX_WORKERS && worker != nullptr)
        workers[workerCount++] = worker;
}

int UniversalServer::indexOf(const UniversalWorker* worker) const
{
    for (int i = 0; i < workerCount; ++i) {
        if (workers[i] == worker)
            return i;
    }
    return -1;
}

void UniversalServer::start()
{
    if (thread.isActive())
        return;
    listeningSocket.init(config.host.equals("all") ? "" : static_cast<const char*>(config.host),
                         config.port, false);
    listeningSocket.setBacklog(config.backlog);
    listeningSocket.create(false);
    try {
        listeningSocket.bind();
        listeningSocket.setNonBlocking(true);
    } catch (...) {
        listeningSocket.close();
        throw;
    }
    localPort = listeningSocket.getPort();
    // Cleared here, not on the new thread, so that a stop right after start is never lost.
    stopFlag = false;
    try {
        thread.start(this);
    } catch (...) {
        listeningSocket.close();
        throw;
    }
    thread.setPriority(ZuThread::PRIORITY_TIME_CRITICAL);
}

void UniversalServer::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return;
    stopFlag = true;
    reception->wake();
    if (join && !thread.join(ms))
        thread.kill();
}

void UniversalServer::handBack(const UniversalSocket& client, ZuULong timeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(reception->inboxLock);
        if (reception->running) {
            reception->inbox.emplace_back(client, timeoutMs);
            if (reception->inbox.size() > 1)
                return;  // the loop was woken for the first one already
        } else {
            UniversalSocket(client).closeConnection(true);
            return;
        }
    }
    reception->wake();
}

void UniversalServer::onConnectionLog(const char*, int, const ConnectionInfo&) {}

void UniversalServer::run()
{
    try {
        connectionInfo = ConnectionInfo();
        connectionInfo.host = config.host;
        connectionInfo.port = config.port;
        defaultContext.setLoader(this);
        if (config.ssl) {
            defaultContext.create();
            // A listener whose certificate failed still accepts (the loader has reported it);
            // the handshakes of its connections then fail.
            loadCertificate(&defaultContext, "");
        }
        handOffIndex = 0;
        reception->open();
        onStart();
        reception->run();
    } catch (ZuException& e) {
        onException(e);
    } catch (...) {
    }
    try {
        reception->closeAll();
        HandOffQueue::instance().dropAll(this);
        defaultContext.freeCTX();
        listeningSocket.close();
    } catch (...) {
    }
    try {
        onStop();
    } catch (...) {
    }
}

// ---- hand-off -----------------------------------------------------------------------------------

void UniversalServer::handOff(UniversalSocket& client)
{
    HandOffQueue& queue = HandOffQueue::instance();
    {
        std::lock_guard<std::mutex> guard(queue.getLock());
        for (int step = 0; step < workerCount; ++step) {
            if (handOffIndex >= workerCount)
                handOffIndex = 0;
            int taken = handOffIndex;
            UniversalWorker* worker = workers[taken];
            handOffIndex = (handOffIndex + 1) % workerCount;
            // A worker counts as free only when it says so twice.
            if (worker->isBusy() || worker->isBusy())
                continue;
            client.setConnectionNumber(taken + 1);
            try {
                if (worker->assign(this, client, nullptr))
                    return;
            } catch (ZuException& e) {
                onLog(e.toString());
                client.closeConnection(true);
                return;
            }
        }
        if (queue.size() < static_cast<std::size_t>(std::max(config.maxQueued, 0))) {
            queue.push(this, client);
            return;
        }
    }
    refuseBusy(client);
}

// Every worker is busy and the queue is full: the client is told so and may come back.
void UniversalServer::refuseBusy(UniversalSocket& client)
{
    try {
        HTTPIO response(nullptr, &client);
        response.reset();
        response.setHeader("Retry-After", "1");
        response.sendError(httpStatus(503), "Too many requests are waiting.", true);
        response.finish();
    } catch (...) {
    }
    client.closeConnection(true);
}

// ---- the reception loop -------------------------------------------------------------------------

void UniversalServer::Reception::open()
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0)
        throw ZuSocketException("Cannot accept socket.", ZuSocketIO::ERR_ACCEPT);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    event.data.fd = server.listeningSocket.getHandle();
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, event.data.fd, &event);
    acceptPaused = false;
    std::lock_guard<std::mutex> guard(inboxLock);
    running = true;
}

void UniversalServer::Reception::run()
{
    constexpr int MAX_EVENTS = 256;
    epoll_event events[MAX_EVENTS];
    int listenFd = server.listeningSocket.getHandle();
    while (!server.stopFlag) {
        int count = ::epoll_wait(epollFd, events, MAX_EVENTS, nextTimeout());
        if (count < 0 && errno != EINTR)
            throw ZuSocketException("Cannot accept socket.", ZuSocketIO::ERR_ACCEPT);
        for (int i = 0; i < count && !server.stopFlag; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd)
                acceptAll();
            else if (fd == wakeFd)
                takeInbox();
            else
                onEvent(fd);
        }
        expire();
    }
}

void UniversalServer::Reception::closeAll()
{
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        running = false;
        for (auto& entry : inbox)
            entry.first.closeConnection(true);
        inbox.clear();
    }
    while (!waiting.empty())
        drop(waiting.begin()->first);
    if (epollFd >= 0)
        ::close(epollFd);
    epollFd = -1;
    std::uint64_t value = 0;
    if (::read(wakeFd, &value, sizeof value) < 0) {
        // Nothing was pending.
    }
}

void UniversalServer::Reception::acceptAll()
{
    for (int round = 0; round < 256 && !server.stopFlag; ++round) {
        UniversalSocket client;
        client.setConnectionInfo(server.connectionInfo);
        try {
            if (!server.listeningSocket.accept(client))
                return;
        } catch (ZuSocketException& e) {
            if (server.stopFlag)
                return;
            if (!isResourceShortage(e.getSysErrCode()))
                throw;
            // Out of descriptors: accepting pauses instead of spinning or ending the listener.
            acceptPaused = true;
            acceptPausedUntil = Clock::now() + ACCEPT_PAUSE;
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, server.listeningSocket.getHandle(), nullptr);
            return;
        }
        admit(client);
    }
}

void UniversalServer::Reception::admit(UniversalSocket& client)
{
    const UniversalServerCFG& config = server.config;
    int open = receptionCount.load() + server.workerCount;
    auto waitingConnection = std::make_unique<Waiting>();
    waitingConnection->address = addressKey(client);
    int& fromAddress = perAddress[waitingConnection->address];
    if (open >= config.maxConnections ||
        (config.maxPerAddress > 0 && fromAddress >= config.maxPerAddress)) {
        if (fromAddress == 0)
            perAddress.erase(waitingConnection->address);
        client.closeConnection(false);
        return;
    }
    ++fromAddress;
    waitingConnection->counted = true;
    client.setSendBufSize(config.sendBufSize);
    client.setRecvBufSize(config.recvBufSize);
    client.setRecvTimeout(config.recvTimeout);
    // A client that stops reading (or vanished without a word) must not hold a worker in a
    // write for ever: writes get the same time-out, and a minimum rate.
    client.setSendTimeout(config.recvTimeout);
    client.setMinSendRate(config.minSendRate, config.recvTimeout);
    // Answers go out at once; a body sent from a file is corked by its writer.
    int on = 1;
    ::setsockopt(client.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    waitingConnection->socket = client;
    if (config.ssl) {
        try {
            waitingConnection->socket.createSSL(&server.defaultContext);
            waitingConnection->socket.initFrom(waitingConnection->socket, 1);
        } catch (ZuException& e) {
            server.onLog(e.toString());
            --fromAddress;
            waitingConnection->socket.closeConnection(true);
            return;
        }
        waitingConnection->socket.setNonBlocking(true);
        waitingConnection->handshaking = true;
    }
    startWaiting(std::move(waitingConnection), config.recvTimeout, false);
}

void UniversalServer::Reception::takeInbox()
{
    std::uint64_t value = 0;
    if (::read(wakeFd, &value, sizeof value) < 0) {
        // Woken by a stop, or the counter was read already.
    }
    std::vector<std::pair<UniversalSocket, ZuULong>> items;
    {
        std::lock_guard<std::mutex> guard(inboxLock);
        items.swap(inbox);
    }
    for (auto& item : items)
        readmit(item.first, item.second);
}

void UniversalServer::Reception::readmit(UniversalSocket& client, ZuULong timeoutMs)
{
    if (client.getHandle() < 0)
        return;
    auto waitingConnection = std::make_unique<Waiting>();
    waitingConnection->socket = client;
    if (client.isSSL())
        waitingConnection->socket.setNonBlocking(true);
    bool buffered = client.getPendingCount() > 0;
    int fd = client.getHandle();
    startWaiting(std::move(waitingConnection), timeoutMs, true);
    // Bytes already taken from the system (a pipelined request, a decrypted record) raise no
    // event of their own.
    if (buffered)
        onEvent(fd);
}

void UniversalServer::Reception::startWaiting(std::unique_ptr<Waiting> waitingConnection,
                                              ZuULong timeoutMs, bool registered)
{
    int fd = waitingConnection->socket.getHandle();
    if (timeoutMs == 0)
        timeoutMs = server.config.recvTimeout;
    Clock::time_point deadline = timeoutMs == 0 ? Clock::time_point::max()
                                                : Clock::now() + std::chrono::milliseconds(timeoutMs);
    waitingConnection->timer = timers.emplace(deadline, fd);
    auto [it, added] = waiting.try_emplace(fd, std::move(waitingConnection));
    if (!added) {
        // A stale entry of the same descriptor number cannot exist; be safe all the same.
        timers.erase(it->second->timer);
        it->second = std::move(waitingConnection);
    } else {
        ++receptionCount;
    }
    arm(fd, EPOLLIN, !registered);
}

void UniversalServer::Reception::arm(int fd, std::uint32_t events, bool add)
{
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.fd = fd;
    if (add) {
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
        return;
    }
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

void UniversalServer::Reception::onEvent(int fd)
{
    auto it = waiting.find(fd);
    if (it == waiting.end())
        return;
    Waiting& connection = *it->second;
    try {
        if (connection.handshaking) {
            switch (connection.socket.continueHandshake()) {
            case UniversalSocket::HANDSHAKE_DONE:
                connection.handshaking = false;
                break;
            case UniversalSocket::HANDSHAKE_WANT_READ:
                arm(fd, EPOLLIN, false);
                return;
            case UniversalSocket::HANDSHAKE_WANT_WRITE:
                arm(fd, EPOLLOUT, false);
                return;
            case UniversalSocket::HANDSHAKE_FAILED:
                failHandshake(fd, ZuFormattedString("Client cannot open SSL connection. %s",
                                                    static_cast<const char*>(
                                                        connection.socket.getPeerAddress())));
                return;
            }
        }
        receive(fd, connection);
    } catch (SSLException& e) {
        failHandshake(fd, e.toString());
    } catch (ZuException&) {
        drop(fd);
    }
}

// Takes what arrived; hands the connection off once its header block is complete.
void UniversalServer::Reception::receive(int fd, Waiting& connection)
{
    bool tls = connection.socket.isSSL();
    for (;;) {
        int n = connection.socket.receive(false, HTTPHeaderReader::BUFFER_LIMIT);
        if (n == 0) {
            // The peer closed: a cut block is still answered, silence is not.
            if (connection.socket.getBufferedCount() > 0)
                dispatch(fd, false);
            else
                drop(fd);
            return;
        }
        if (n < 0 || !tls)
            break;
    }
    if (HTTPHeaderReader::isBlockReady(connection.socket.getBufferedData(),
                                       connection.socket.getBufferedCount()))
        dispatch(fd, false);
    else
        arm(fd, EPOLLIN, false);
}

void UniversalServer::Reception::expire()
{
    Clock::time_point now = Clock::now();
    if (acceptPaused && now >= acceptPausedUntil) {
        acceptPaused = false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = server.listeningSocket.getHandle();
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, event.data.fd, &event);
    }
    while (!timers.empty() && timers.begin()->first <= now) {
        int fd = timers.begin()->second;
        auto it = waiting.find(fd);
        if (it == waiting.end()) {
            timers.erase(timers.begin());
            continue;
        }
        Waiting& connection = *it->second;
        if (connection.handshaking) {
            failHandshake(fd, ZuFormattedString("Client cannot open SSL connection. %s",
                                                static_cast<const char*>(
                                                    connection.socket.getPeerAddress())));
        } else if (connection.socket.isSSL()) {
            // Over TLS a time-out ends the connection without an answer.
            drop(fd);
        } else {
            // A plain connection is answered 408 by a worker.
            dispatch(fd, true);
        }
    }
}

int UniversalServer::Reception::nextTimeout() const
{
    Clock::time_point next = Clock::time_point::max();
    if (!timers.empty())
        next = timers.begin()->first;
    if (acceptPaused)
        next = std::min(next, acceptPausedUntil);
    if (next == Clock::time_point::max())
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::unique_ptr<UniversalServer::Reception::Waiting>
UniversalServer::Reception::release(int fd)
{
    auto it = waiting.find(fd);
    std::unique_ptr<Waiting> connection = std::move(it->second);
    waiting.erase(it);
    timers.erase(connection->timer);
    --receptionCount;
    if (connection->counted) {
        auto count = perAddress.find(connection->address);
        if (count != perAddress.end() && --count->second <= 0)
            perAddress.erase(count);
    }
    return connection;
}

void UniversalServer::Reception::dispatch(int fd, bool expired)
{
    std::unique_ptr<Waiting> connection = release(fd);
    if (connection->socket.isSSL())
        connection->socket.setNonBlocking(false);
    connection->socket.setWaitExpired(expired);
    server.handOff(connection->socket);
}

void UniversalServer::Reception::drop(int fd)
{
    release(fd)->socket.closeConnection(true);
}

void UniversalServer::Reception::failHandshake(int fd, const char* message)
{
    std::unique_ptr<Waiting> connection = release(fd);
    // The line names the worker next in turn, as if it had run the handshake, and the turn
    // passes on: connection numbers go round as they did when workers ran the handshakes.
    ConnectionInfo info = connection->socket.getConnectionInfo();
    if (server.workerCount > 0) {
        server.handOffIndex %= server.workerCount;
        info.connectionNumber = server.handOffIndex + 1;
        server.handOffIndex = (server.handOffIndex + 1) % server.workerCount;
    }
    server.onConnectionLog(message, 2, info);
    connection->socket.closeConnection(true);
}
