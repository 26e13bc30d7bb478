#include "UniversalServer.h"

#include "ConnectionHandler.h"
#include "EventLoop.h"
#include "HandOffQueue.h"
#include "UniversalWorker.h"

#include "OsThread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// How long a stopping listener waits for each of its other loops (they never block for long).
constexpr ZuULong LOOP_JOIN_MS = 5000;

// One loop per processor the process may use, unless the settings say otherwise.
int loopCount(int setting)
{
    return std::min(setting > 0 ? setting : os::Thread::usableProcessors(), 256);
}

}  // namespace

UniversalServer::UniversalServer()
    : handOffIndex(0),
      connectionTurn(0),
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
    bindGroup(loopCount(config.eventLoops));
    // Cleared here, not on the new thread, so that a stop right after start is never lost.
    stopFlag = false;
    try {
        thread.start(this);
    } catch (...) {
        closeSockets();
        throw;
    }
    thread.setPriority(ZuThread::PRIORITY_TIME_CRITICAL);
}

// One listening socket per loop, all bound to one address and port with SO_REUSEPORT. A socket
// without that option is bound first and let go: it fails, as any bind would, when someone
// holds the port, also a program that shares it (SO_REUSEPORT would let that one in).
void UniversalServer::bindGroup(int count)
{
    const char* host = config.host.equals("all") ? "" : static_cast<const char*>(config.host);
    int port = config.port;
    {
        ZuServerSocket probe;
        probe.init(host, port, false);
        probe.setBacklog(1);
        probe.open();
        port = probe.getPort();
        probe.close();
    }
    listeningSockets.clear();
    try {
        for (int i = 0; i < count; ++i) {
            listeningSockets.emplace_back();
            ZuServerSocket& socket = listeningSockets.back();
            socket.init(host, port, false);
            socket.setBacklog(config.backlog);
            socket.create(false);
            int on = 1;
            ::setsockopt(socket.getHandle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            // Accepted connections inherit their buffer sizes and TCP_NODELAY from here: no
            // system calls for them per connection. Buffers not given stay the system's, which
            // grow with a connection's traffic.
            if (config.sendBufSize > 0)
                socket.setSendBufSize(config.sendBufSize);
            if (config.recvBufSize > 0)
                socket.setRecvBufSize(config.recvBufSize);
            ::setsockopt(socket.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            socket.bind();
            socket.setNonBlocking(true);
        }
    } catch (...) {
        closeSockets();
        throw;
    }
    localPort = port;
}

void UniversalServer::closeSockets()
{
    for (ZuServerSocket& socket : listeningSockets)
        socket.close();
    listeningSockets.clear();
}

void UniversalServer::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return;
    stopFlag = true;
    {
        std::lock_guard<std::mutex> guard(loopsLock);
        for (auto& loop : loops)
            loop->wake();
    }
    if (join && !thread.join(ms))
        thread.kill();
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
        connectionTurn = 0;
        runLoops();
    } catch (ZuException& e) {
        onException(e);
    } catch (...) {
    }
    try {
        HandOffQueue::instance().dropAll(this);
        defaultContext.freeCTX();
        closeSockets();
    } catch (...) {
    }
    try {
        onStop();
    } catch (...) {
    }
}

// The first loop runs on this thread, the others on threads of their own; when the first ends
// (the listener stops, or accepting failed) the others are told and waited for.
void UniversalServer::runLoops()
{
    std::vector<std::unique_ptr<EventLoop>> made;
    for (std::size_t i = 0; i < listeningSockets.size(); ++i) {
        made.push_back(std::make_unique<EventLoop>(*this, i == 0 ? nullptr : made[0].get()));
        made.back()->open(listeningSockets[i].getHandle(), makeHandler());
    }
    {
        std::lock_guard<std::mutex> guard(loopsLock);
        loops = std::move(made);
    }
    // However the first loop ends, the others end with it.
    struct Joiner {
        UniversalServer& server;
        ~Joiner()
        {
            server.stopFlag = true;
            std::lock_guard<std::mutex> guard(server.loopsLock);
            for (std::size_t i = 1; i < server.loops.size(); ++i) {
                server.loops[i]->wake();
                // Never killed: a loop still running keeps its objects (left behind).
                if (!server.loops[i]->join(LOOP_JOIN_MS))
                    server.loops[i].release();
            }
            server.loops.clear();
        }
    } joiner{*this};
    for (std::size_t i = 1; i < loops.size(); ++i)
        loops[i]->startThread();
    onStart();
    loops[0]->run();
}

std::unique_ptr<ConnectionHandler> UniversalServer::makeHandler()
{
    // Every worker of the pool has the same configuration: the first one makes the handlers.
    return workerCount > 0 ? workers[0]->createConnectionHandler() : nullptr;
}

int UniversalServer::nextConnectionNumber()
{
    if (workerCount <= 0)
        return 0;
    return static_cast<int>(connectionTurn.fetch_add(1) % static_cast<unsigned>(workerCount)) + 1;
}

// ---- hand-off -----------------------------------------------------------------------------------

bool UniversalServer::handOff(std::shared_ptr<WorkerTask> task)
{
    HandOffQueue& queue = HandOffQueue::instance();
    std::lock_guard<std::mutex> guard(queue.getLock());
    for (int step = 0; step < workerCount; ++step) {
        if (handOffIndex >= workerCount)
            handOffIndex = 0;
        UniversalWorker* worker = workers[handOffIndex];
        handOffIndex = (handOffIndex + 1) % workerCount;
        // A worker counts as free only when it says so twice.
        if (worker->isBusy() || worker->isBusy())
            continue;
        if (worker->assign(this, task))
            return true;
    }
    if (workerCount > 0 && queue.size() < static_cast<std::size_t>(std::max(config.maxQueued, 0))) {
        queue.push(this, std::move(task));
        return true;
    }
    return false;
}
