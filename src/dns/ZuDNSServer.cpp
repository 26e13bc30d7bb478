#include "dns/ZuDNSServer.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "OsProcess.h"
#include "ZuException.h"
#include "ZuIPAddress.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

constexpr std::uint64_t CHECK_INTERVAL = 14;         // seconds between reload checks
constexpr std::uint64_t AUTOSTART_PERIOD = 120;      // every check reloads after an automatic start
constexpr std::uint64_t DAILY_RELOAD = 86400;
constexpr int BUSY_WAIT_MS = 20;
constexpr int IDLE_WAIT_MS = 100;
constexpr int FAILURES_BEFORE_PAUSE = 100;
constexpr ZuULong PART_STOP_MS = 1000;   // the TCP server's and the forwarder's threads
constexpr ZuULong STOP_GRACE_MS = 5000;

std::uint64_t now()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

}  // namespace

std::unique_ptr<DnsService> createDnsService()
{
    return std::make_unique<ZuDNSServer>();
}

ZuDNSServer::ZuDNSServer() : forwarder(&cache)
{
    resetState();
}

ZuDNSServer::~ZuDNSServer()
{
    try {
        stop(true, 100);
    } catch (...) {
    }
    deleteWorkers();
}

void ZuDNSServer::resetState()
{
    stopRequested = false;
    workerCount = 5;
    control = nullptr;
    config = nullptr;
    listenAddress = 0;
    nextWorker = 0;
    busyLogArmed = true;
    errorLogArmed = true;
    lastCheck = startTime = lastDailyReload = 0;
}

void ZuDNSServer::setControl(CorvaneControl* control)
{
    this->control = control;
    config = control != nullptr ? control->getConfig() : nullptr;
}

void ZuDNSServer::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, nullptr);
}

void ZuDNSServer::workerBecameIdle()
{
    // The lock orders this call after the server's check of the workers, so no wake-up is lost.
    { std::lock_guard<std::mutex> guard(idleLock); }
    idleChanged.notify_all();
}

template <class Ready>
void ZuDNSServer::waitForWorkers(int ms, Ready ready)
{
    std::unique_lock<std::mutex> lock(idleLock);
    idleChanged.wait_for(lock, std::chrono::milliseconds(ms), [this, &ready] { return stopRequested || ready(); });
}

void ZuDNSServer::reload()
{
    try {
        cache.purge();
        // A scratch load checks the file first, so a broken edit leaves the running records.
        ZuDNSDatabase scratch;
        loadDatabase(scratch);
        database.clear();
        loadDatabase(database);
        errorLogArmed = true;
    } catch (ZuException& e) {
        if (errorLogArmed)
            log(ZuFormattedString("DNS-Server: %s", e.toString()), -1);
        errorLogArmed = false;
    }
}

void ZuDNSServer::start()
{
    if (active)
        return;
    if (config == nullptr)
        throw ZuException("DNS-Server: no configuration", -1);
    log(ZuFormattedString("Start DNS-Server: Host=%s, Port=%u, Second NS=%s",
                          static_cast<const char*>(config->dnsServerIP), PORT,
                          config->dnsForwardTo.length() > 0 ? static_cast<const char*>(config->dnsForwardTo)
                                                            : "DHCP NS"),
        1);
    // The listen address stays what this start used, whatever the front end reads later.
    listenHost = config->dnsServerIP;
    ZuIPAddress local(listenHost.equals("all") ? "" : static_cast<const char*>(listenHost), PORT);
    listenAddress = static_cast<std::uint32_t>(local.getIpAddress());
    // A start after a stop or a failed start loads the same file again: its records are not
    // appended a second time.
    database.clear();
    loadDatabase(database);
    socket = std::make_unique<ZuDatagramSocket>(local);
    openSocket();
    try {
        // TCP on the same address and port: where clients ask again for a truncated answer.
        tcp.open(listenHost.equals("all") ? "" : static_cast<const char*>(listenHost), PORT);
    } catch (...) {
        socket->close();
        throw;
    }
    // Every forwarded question holds a socket while it waits, every TCP client one more.
    static std::once_flag raised;
    std::call_once(raised, [] {
        os::raiseDescriptorLimit(os::raiseDescriptorLimit(0) + ZuDNSForwarder::DEFAULT_MAX_PENDING +
                                 ZuDNSTCPServer::MAX_CONNECTIONS);
    });
    stopRequested = false;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

void ZuDNSServer::openSocket()
{
    socket->close();
    socket->create();
    try {
        socket->bind();
    } catch (ZuSocketException& e) {
        if (e.getSysErrCode() == EACCES || e.getSysErrCode() == EPERM)
            log(ZuFormattedString("DNS-Server: %s: port %d needs root or the CAP_NET_BIND_SERVICE "
                                  "capability (setcap cap_net_bind_service=+ep corvane_cmd)",
                                  e.getMessage(), PORT),
                -1);
        throw;
    }
}

void ZuDNSServer::loadDatabase(ZuDNSDatabase& target)
{
    target.setListenAddress(listenAddress);
    target.load(config->dnsForwardTo, config->defaultTTL, config->dnsPublicResolver);
}

void ZuDNSServer::stop(bool join, ZuULong ms)
{
    if (!active)
        return;
    stopRequested = true;
    // shutdown() wakes the receive that the thread is blocked in.
    if (socket)
        socket->close();
    workerBecameIdle();
    if (join && !thread.join(ms)) {
        // The thread stops the TCP server, the workers and the forwarder, each within a second.
        thread.join(STOP_GRACE_MS);
    }
}

void ZuDNSServer::run()
{
    bool normalEnd = false;
    try {
        busyLogArmed = true;
        errorLogArmed = true;
        lastCheck = startTime = lastDailyReload = now();
        startWorkers();
        forwarder.start();
        tcp.start([this](const unsigned char* data, int length, ZuDNSServerWorker::Sender replyTo) {
            return handOffStream(data, length, std::move(replyTo));
        });
        serve();
        normalEnd = true;
    } catch (ZuException& e) {
        log(ZuFormattedString("DNS-Server: %s", e.toString()), -1);
    } catch (...) {
    }
    try {
        stopRequested = true;
        workerBecameIdle();
        tcp.stop(PART_STOP_MS);
        if (normalEnd)
            stopWorkers();
        // Questions still waiting for the upstream server get no answer.
        forwarder.stop(PART_STOP_MS);
        deleteWorkers();
    } catch (...) {
    }
    log(ZuFormattedString("DNS-Server stopped: Host=%s, Port=%u", static_cast<const char*>(listenHost), PORT), 1);
}

void ZuDNSServer::startWorkers()
{
    workerCount = config->dnsServerThreads > 0 ? config->dnsServerThreads : 5;
    workers = std::make_unique<ZuDNSServerWorker[]>(static_cast<std::size_t>(workerCount));
    for (int i = 0; i < workerCount; ++i) {
        workers[i].init(control, &database, &cache, i, [this] { workerBecameIdle(); });
        workers[i].setForwarder(&forwarder);
        workers[i].start();
    }
    nextWorker = 0;
    localAnswers.init(control, &database, &cache, -1);
}

void ZuDNSServer::stopWorkers()
{
    if (!workers)
        return;
    // All are told first, so their waits for the upstream server overlap.
    for (int i = 0; i < workerCount; ++i)
        workers[i].stop(false, 0);
    for (int i = 0; i < workerCount; ++i)
        workers[i].stop(true, 250);
}

void ZuDNSServer::deleteWorkers()
{
    try {
        workers.reset();
    } catch (...) {
    }
}

void ZuDNSServer::serve()
{
    unsigned char buffer[ZuDNSMessage::MAX_UDP_SIZE];
    int failures = 0;
    while (!stopRequested) {
        int length;
        try {
            length = socket->receiveFrom(buffer, sizeof buffer);
            failures = 0;
        } catch (ZuSocketException&) {
            if (stopRequested)
                break;
            if (++failures > FAILURES_BEFORE_PAUSE)
                waitForWorkers(BUSY_WAIT_MS, [] { return false; });
            openSocket();
            continue;
        }
        handOff(buffer, length, socket->getPeer());
        checkReload();
    }
}

void ZuDNSServer::handOff(const unsigned char* data, int length, const sockaddr_in6& client)
{
    std::lock_guard<std::mutex> guard(handOffLock);
    giveToWorker([&](ZuDNSServerWorker& worker) { worker.assign(socket.get(), data, length, client); });
}

bool ZuDNSServer::handOffStream(const unsigned char* data, int length, ZuDNSServerWorker::Sender replyTo)
{
    std::lock_guard<std::mutex> guard(handOffLock);
    // Names of the records and answers in the cache are answered at once, on the TCP server's
    // thread: however many connections wait for the upstream server, and however busy the
    // workers are, such a question is answered in the turn that read it. The lock keeps a
    // reload of the database away meanwhile.
    try {
        if (localAnswers.handleRequest(data, length, replyTo, true, true))
            return true;
    } catch (ZuException&) {
        // A malformed query is dropped without an answer, as a worker drops it.
        return true;
    }
    return giveToWorker([&](ZuDNSServerWorker& worker) { worker.assignStream(data, length, std::move(replyTo)); });
}

template <class Assign>
bool ZuDNSServer::giveToWorker(Assign assign)
{
    // One query is held at a time; the ones behind it wait in the sockets' system buffers.
    while (!stopRequested) {
        for (int tries = 0; tries < workerCount; ++tries) {
            ZuDNSServerWorker& worker = workers[nextWorker];
            nextWorker = (nextWorker + 1) % workerCount;
            if (!worker.isBusy()) {
                assign(worker);
                return true;
            }
        }
        if (busyLogArmed) {
            log("DNS-Server is busy", 2);
            busyLogArmed = false;
        }
        // A worker that becomes idle wakes this thread at once.
        waitForWorkers(BUSY_WAIT_MS, [this] {
            for (int i = 0; i < workerCount; ++i) {
                if (!workers[i].isBusy())
                    return true;
            }
            return false;
        });
    }
    return false;
}

void ZuDNSServer::checkReload()
{
    std::lock_guard<std::mutex> guard(handOffLock);
    std::uint64_t time = now();
    if (time - lastCheck < CHECK_INTERVAL)
        return;
    bool forced = config->autostarted && time - startTime < AUTOSTART_PERIOD;
    if (time - lastDailyReload > DAILY_RELOAD) {
        forced = true;
        lastDailyReload = time;
    }
    lastCheck = time;
    busyLogArmed = true;
    if (!database.recordFileChanged() && !forced)
        return;
    // The workers read the database without a lock: it changes only while all of them are idle,
    // and only this thread gives them work.
    if (!waitForIdleWorkers())
        return;
    reload();
}

bool ZuDNSServer::waitForIdleWorkers()
{
    auto allIdle = [this] {
        for (int i = 0; i < workerCount; ++i) {
            if (workers[i].isBusy())
                return false;
        }
        return true;
    };
    while (!allIdle()) {
        if (stopRequested)
            return false;
        waitForWorkers(IDLE_WAIT_MS, allIdle);
    }
    return true;
}
