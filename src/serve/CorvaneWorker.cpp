#include "CorvaneWorker.h"

#include "AccessLog.h"
#include "HTTPConnection.h"

#include "http/HandOffQueue.h"
#include "http/HTTPHeaderReader.h"
#include "http/UniversalServer.h"

#include "access/ModRewrite.h"

#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuMutexLocker.h"

CorvaneWorker::CorvaneWorker()
    : control(nullptr), server(nullptr), stopFlag(false), busy(false), reload(false),
      pending(false), semaphore(0), nextControl(nullptr)
{
}

CorvaneWorker::~CorvaneWorker()
{
    stop(true, 1000);
    client.closeConnection(true);
    semaphore.close();
}

void CorvaneWorker::configure(CorvaneControl* newControl, const ServerCFG& newConfig)
{
    ZuMutexLocker locker(lock);
    nextConfig = newConfig;
    nextControl = newControl;
}

void CorvaneWorker::start()
{
    if (thread.isActive()) {
        if (stopFlag)
            return;
        reload = true;
        semaphore.signal();
        return;
    }
    // Reset here, not on the new thread, so that neither a stop nor a hand-off right after the
    // start is lost.
    stopFlag = false;
    reload = false;
    pending = false;
    busy = false;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

bool CorvaneWorker::assign(UniversalServer* listener, UniversalSocket& socket, SSLContext* context)
{
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true))
        return false;
    // Nobody would serve the connection: a worker that is not running refuses it.
    if (stopFlag || !thread.isActive()) {
        busy = false;
        return false;
    }
    try {
        ZuMutexLocker locker(lock);
        server = listener;
        client.closeConnection(true);
        client = socket;
        if (context != nullptr) {
            client.createSSL(context);
            client.initFrom(client, 0);
        }
    } catch (...) {
        client.closeConnection(true);
        busy = false;
        throw;
    }
    pending = true;
    semaphore.signal();
    return true;
}

void CorvaneWorker::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return;
    stopFlag = true;
    semaphore.signal();
    {
        // Wakes a thread blocked in a read of the connection.
        ZuMutexLocker locker(lock);
        client.ZuSocket::close();
    }
    if (join && !thread.join(ms))
        thread.kill();
    busy = false;
}

void CorvaneWorker::run()
{
    try {
        for (;;) {
            // Cleared before the configuration is taken, so a start that comes in between
            // makes another reload instead of being lost.
            reload = false;
            {
                ZuMutexLocker locker(lock);
                config = nextConfig;
                control = nextControl;
            }
            setupThread();
            bool reloading = false;
            while (!stopFlag && !reloading) {
                if (reload)
                    reloading = true;
                else if (pending.exchange(false) || takeQueued(false))
                    serveConnections();
                else
                    waitForWork();
            }
            teardownThread();
            if (!reloading)
                break;
        }
    } catch (ZuException& e) {
        if (control != nullptr)
            control->logException(e, nullptr);
    } catch (...) {
    }
    ZuMutexLocker locker(lock);
    client.closeConnection(true);
}

void CorvaneWorker::waitForWork()
{
    // Nothing to do: the access-log lines gathered go out before the wait.
    AccessLog::flushThread();
    semaphore.wait(0);
}

// Serves the connection handed over, then every connection queued for this worker, until the
// queue has none (the worker is idle then) or a stop or reload is asked for.
void CorvaneWorker::serveConnections()
{
    do {
        serveConnection();
        if (stopFlag || reload) {
            busy = false;
            return;
        }
    } while (takeQueued(true));
}

bool CorvaneWorker::takeQueued(bool finishing)
{
    UniversalSocket next;
    UniversalServer* listener = nullptr;
    if (!HandOffQueue::instance().take(this, busy, finishing, next, listener))
        return false;
    ZuMutexLocker locker(lock);
    server = listener;
    client.closeConnection(true);
    client = next;
    return true;
}

void CorvaneWorker::serveConnection()
{
    try {
        if (!client.isSSL() || completeHandshake())
            handleConnection();
    } catch (ZuException& e) {
        // One connection's failure never ends the worker.
        log(e.toString(), 2);
    } catch (...) {
    }
    ZuMutexLocker locker(lock);
    client.closeConnection(false);
}

bool CorvaneWorker::completeHandshake()
{
    try {
        if (client.acceptSSL())
            return true;
        log(ZuFormattedString("Client cannot open SSL connection. %s",
                              static_cast<const char*>(client.getPeerAddress())),
            2);
    } catch (ZuException& e) {
        log(e.toString(), 2);
    }
    client.closeConnection(false);
    return false;
}

void CorvaneWorker::setupThread()
{
    auto hosts = std::make_unique<VHostTable>();
    hosts->build(config, control);
    vHosts = std::move(hosts);
    modRewrite = std::make_unique<ModRewrite>();
}

void CorvaneWorker::teardownThread()
{
    modRewrite.reset();
    vHosts.reset();
}

void CorvaneWorker::handleConnection()
{
    if (vHosts == nullptr) {
        client.closeConnection(true);
        return;
    }
    HTTPConnection connection(client, server, control, config, *vHosts, modRewrite.get());
    while (connection.serveRequest()) {
        if (isStopRequested() || isReloadRequested()) {
            connection.close();
            return;
        }
        // A worker serves what is complete; the reception waits for the rest. A client that
        // sends its next request at once is waited for a moment while nobody else waits.
        if (!connection.hasBufferedRequest() && server != nullptr &&
            !(HandOffQueue::instance().looksEmpty() && connection.awaitRequest(KEEP_ALIVE_LINGER_MS))) {
            handBack(connection.getAnswered());
            return;
        }
    }
}

void CorvaneWorker::handBack(int answered)
{
    client.setRequestCount(answered);
    client.setWaitExpired(false);
    server->handBack(client, static_cast<ZuULong>(config.keep_alive_timeout));
    // The reception owns the connection now: this copy lets go without closing it.
    ZuMutexLocker locker(lock);
    client = UniversalSocket();
}

void CorvaneWorker::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, &client.getConnectionInfo());
}
