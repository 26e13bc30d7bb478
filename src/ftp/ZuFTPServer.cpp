#include "ftp/ZuFTPServer.h"

#include "ftp/FtpLoginBound.h"

#include "http/SSLCertificateGenerator.h"
#include "http/SSLException.h"
#include "http/UniversalSocket.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSocketGroup.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace {

constexpr int BACKLOG = 15;
constexpr ZuULong RESTART_JOIN_MS = 1000;
constexpr ZuULong WORKER_JOIN_MS = 250;
constexpr ZuULong CONTROL_TIMEOUT_MS = 30000;
constexpr long long LOGIN_CHECK_MS = 1000;
// The client addresses remembered for having had a session ended before its login: enough for
// a flood from thousands of addresses, a bound on the memory beyond that.
constexpr std::size_t MAX_NOTED_ADDRESSES = 4096;
// How long a newcomer without a free worker waits for a session that was just ended before its
// login to free its worker: first for its 421 reply and close, then, once its connection was
// cut off, for its end.
constexpr ZuULong ENDING_REPLY_WAIT_MS = 200;
constexpr ZuULong ENDING_SESSION_WAIT_MS = 1000;
constexpr const char* CERTIFICATE_FILE = "cfg/ssl/ftp_server.crt";
constexpr const char* KEY_FILE = "cfg/ssl/key/ftp_server.key";

}  // namespace

ZuFTPServer::ZuFTPServer()
    : stopRequested(false), control(nullptr), handOffPosition(0), boundPort(0)
{
}

ZuFTPServer::ZuFTPServer(CorvaneControl* control, const ZuFTPServerCFG& settings) : ZuFTPServer()
{
    configure(control, settings);
}

ZuFTPServer::~ZuFTPServer()
{
    stop(true, RESTART_JOIN_MS);
}

void ZuFTPServer::configure(CorvaneControl* control, const ZuFTPServerCFG& settings)
{
    this->settings = settings;
    this->control = control;
}

void ZuFTPServer::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, nullptr);
}

void ZuFTPServer::start()
{
    if (thread.isActive() && !stop(true, RESTART_JOIN_MS))
        return;
    log(ZuFormattedString("FTP document path: %s", static_cast<const char*>(settings.docPath)), 1);
    log(ZuFormattedString("Start FTP-Server: Host=%s, Port=%u",
                          static_cast<const char*>(settings.ftpHost),
                          static_cast<unsigned>(settings.ftpPort)),
        1);
    // PASV announces IPv4 addresses only, so a name that has both is bound by its IPv4 address.
    listener = ZuServerSocket();
    listener.init(settings.ftpHost.equals("all") ? "" : static_cast<const char*>(settings.ftpHost),
                  settings.ftpPort, true);
    listener.setBacklog(BACKLOG);
    listener.open();
    boundPort = listener.getPort();
    resolveListenAddress();
    log(ZuFormattedString("Listening on [%s]:%u %s", static_cast<const char*>(settings.listenIP),
                          static_cast<unsigned>(boundPort),
                          static_cast<const char*>(settings.listenName)),
        1);
    // Cleared here, not on the new thread, so that a stop right after start is never lost.
    stopRequested = false;
    try {
        thread.start(this);
    } catch (...) {
        listener.close();
        throw;
    }
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

void ZuFTPServer::resolveListenAddress()
{
    settings.listenName.clear();
    if (listener.isIPV6()) {
        in6_addr address = listener.getIpAddressIPV6();
        try {
            if (IN6_IS_ADDR_UNSPECIFIED(&address))
                ZuSocketUtils::resolveHost("", address, ZuFormattedString("%u", boundPort));
            ZuSocketUtils::ipAddr2String(address, settings.listenIP);
            ZuSocketUtils::resolveIpAddress(address, settings.listenName, boundPort);
        } catch (ZuUnknownHostException&) {
            // Without a name the address stands for itself.
        }
    } else {
        ZuULong address = listener.getIpAddress();
        try {
            if (address == 0)
                address = ZuSocketUtils::resolveHost("");
            ZuSocketUtils::ipAddr2String(address, settings.listenIP);
            ZuSocketUtils::resolveIpAddress(address, settings.listenName, boundPort);
        } catch (ZuUnknownHostException&) {
            if (settings.listenIP.length() == 0)
                ZuSocketUtils::ipAddr2String(address, settings.listenIP);
        }
    }
    if (settings.listenName.length() == 0)
        settings.listenName = settings.listenIP;
}

bool ZuFTPServer::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return true;
    stopRequested = true;
    // Closing the listener from this thread wakes its blocked accept.
    listener.close();
    if (!join)
        return false;
    if (thread.join(ms))
        return true;
    thread.kill();
    return false;
}

void ZuFTPServer::run()
{
    try {
        // What a run that was killed left behind, before any upload of this run begins.
        int removed = uploadJournal.removeLeftovers();
        if (removed > 0)
            log(ZuFormattedString("FTP-Server: removed %d temporary upload files of an earlier run",
                                  removed),
                1);
        ensureCertificate();
        startWorkers();
        acceptLoop();
    } catch (ZuException& e) {
        if (control != nullptr)
            control->logException(e, nullptr);
        ZuSystem::showMessage(nullptr, e.getMessage(), "Information", false);
    } catch (...) {
    }
    try {
        stopWorkers();
        listener.close();
    } catch (...) {
    }
    log(ZuFormattedString("FTP-Server stopped: Host=%s, Port=%u",
                          static_cast<const char*>(settings.ftpHost),
                          static_cast<unsigned>(settings.ftpPort)),
        1);
}

// The server's own pair is made when its key is missing, and made anew (with its old CN) when it
// is one this program made before certificates carried subjectAltName, which clients that check
// the name never accept. A pair the user put in its place is never touched.
void ZuFTPServer::ensureCertificate()
{
    std::string commonName;
    if (ZuSystem::existsFile(KEY_FILE, false)) {
        if (!SSLCertificateGenerator::isOwnWithoutAltNames(CERTIFICATE_FILE, commonName))
            return;
        log(ZuFormattedString("Self signed SSL certificate %s has no subjectAltName: made anew",
                              CERTIFICATE_FILE),
            1);
    }
    int failure = SSLCertificateGenerator::create(
        CERTIFICATE_FILE, KEY_FILE,
        commonName.empty() ? static_cast<const char*>(settings.ftpHost) : commonName.c_str());
    if (failure & SSLCertificateGenerator::KEY_FILE_FAILED)
        log(ZuFormattedString("Cannot create new FTP-Server SSL key: %s", KEY_FILE), -1);
    if (failure & SSLCertificateGenerator::CERTIFICATE_FILE_FAILED)
        log(ZuFormattedString("Cannot create new FTP-Server SSL certificate: %s",
                              CERTIFICATE_FILE),
            -1);
    if (failure != SSLCertificateGenerator::NO_FAILURE)
        throw SSLException("FTP-Server SSL Certificate could not been created.", -1);
}

void ZuFTPServer::startWorkers()
{
    workers.clear();
    handOffPosition = 0;
    for (int i = 0; i < settings.parallelRequests; ++i) {
        workers.push_back(std::make_unique<ZuFTPServerWorker>());
        workers.back()->init(control, &settings, i);
        workers.back()->setUploadJournal(&uploadJournal);
        workers.back()->start();
    }
}

void ZuFTPServer::acceptLoop()
{
    while (!stopRequested) {
        // The wait ends at the next login deadline, so a session that has not logged in in time
        // is ended whether or not other clients come.
        ZuSocketGroup pending;
        pending.add(listener.getHandle());
        int ready = pending.wait(endLateLogins());
        if (stopRequested)
            return;
        if (ready == 0)
            continue;
        // A fresh socket for every connection: the worker keeps a copy of the last one.
        UniversalSocket client;
        try {
            if (!listener.accept(client))
                continue;
        } catch (ZuSocketException&) {
            if (stopRequested)
                return;
            throw;
        }
        if (stopRequested) {
            client.closeConnection(false);
            return;
        }
        client.setRecvTimeout(CONTROL_TIMEOUT_MS);
        if (mayWaitForLogin(client) && (handOff(client) || handOffToEndingSession(client)))
            continue;
        // No queue: a client beyond the pool hears so at once.
        try {
            client.write("421 Too many connections\r\n");
        } catch (ZuException&) {
        }
        client.closeConnection(false);
    }
}

// Sessions before their login are bounded in number, in all and per client address, so that
// connections that never log in leave the other sessions to the users. When the bound of all is
// full, a client beyond its own address's bound is refused; any other newcomer displaces a waiting
// session (FtpLoginBound), a silent one before one that has sent a command, so that such
// connections, however fast and from however many addresses they come back, cannot keep a user
// who logs in at once out.
bool ZuFTPServer::mayWaitForLogin(const UniversalSocket& client)
{
    std::string address = ZuFTPServerWorker::addressKey(client);
    std::vector<FtpLoginBound::WaitingSession> waiting;
    std::vector<ZuFTPServerWorker*> waitingWorkers;
    int fromAddress = 0;
    for (const auto& worker : workers) {
        // A session already ended before its login only sends its reply and closes.
        if (!worker->isBusy() || worker->isLoggedIn() || worker->isLoginEnded())
            continue;
        waiting.push_back({worker->getClientAddress(), worker->getSessionStart(),
                           !worker->isCheckingLogin(), worker->getLastCommand(),
                           endedBeforeLoginLately(worker->getClientAddress())});
        waitingWorkers.push_back(worker.get());
        if (worker->getClientAddress() == address)
            ++fromAddress;
    }
    // Room for all: clients that open several connections at once (rclone, FileZilla) all get
    // in. Only a newcomer that would make another session give way is held to its address's
    // bound, so that one address cannot push the others' sessions out.
    if (static_cast<int>(waiting.size()) < settings.loginSessionBound())
        return true;
    if (fromAddress >= settings.parallelLoginsPerIP)
        return false;
    int chosen = FtpLoginBound::chooseDisplaced(waiting);
    if (chosen < 0 || !waitingWorkers[chosen]->displace())
        return false;
    noteEndedBeforeLogin(waiting[chosen].address);
    return true;
}

void ZuFTPServer::noteEndedBeforeLogin(const std::string& address)
{
    const auto now = std::chrono::steady_clock::now();
    if (endedBeforeLogin.size() >= MAX_NOTED_ADDRESSES) {
        const auto timeout = std::chrono::seconds(settings.loginTimeout);
        std::erase_if(endedBeforeLogin,
                      [&](const auto& entry) { return entry.second + timeout <= now; });
    }
    // Beyond the bound (a flood from more addresses than that within the login time) the
    // addresses noted so far keep their mark and the rest are told apart as before.
    if (endedBeforeLogin.size() < MAX_NOTED_ADDRESSES || endedBeforeLogin.count(address) > 0)
        endedBeforeLogin[address] = now;
}

bool ZuFTPServer::endedBeforeLoginLately(const std::string& address) const
{
    auto found = endedBeforeLogin.find(address);
    const auto timeout = std::chrono::seconds(settings.loginTimeout);
    return found != endedBeforeLogin.end()
           && found->second + timeout > std::chrono::steady_clock::now();
}

// Without a free worker, a session that was ended before its login (displaced just now, or out
// of time) frees one within moments: the newcomer takes its worker. A client that reads none of
// its replies can hold its session in a write; its connection is then cut off, so that such
// sessions cannot pile up in the pool.
bool ZuFTPServer::handOffToEndingSession(const UniversalSocket& client)
{
    for (const auto& worker : workers) {
        if (!worker->isBusy() || worker->isLoggedIn() || !worker->isLoginEnded())
            continue;
        if (!worker->waitUntilIdle(ENDING_REPLY_WAIT_MS))
            worker->cutOff();
        return worker->waitUntilIdle(ENDING_SESSION_WAIT_MS) && worker->assign(client);
    }
    return false;
}

int ZuFTPServer::endLateLogins()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto timeout = std::chrono::seconds(settings.loginTimeout);
    long long nextMs = -1;
    for (const auto& worker : workers) {
        if (!worker->isBusy() || worker->isLoggedIn())
            continue;
        Clock::time_point deadline = worker->getSessionStart() + timeout;
        if (deadline <= now) {
            worker->endLogin();
            noteEndedBeforeLogin(worker->getClientAddress());
            continue;
        }
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (nextMs < 0 || left < nextMs)
            nextMs = left;
    }
    // A session that logs in meanwhile is seen at the next deadline; a second is the longest
    // wait, so that one that ends its session early does not keep an old deadline alive.
    return static_cast<int>(nextMs < 0 || nextMs > LOGIN_CHECK_MS ? LOGIN_CHECK_MS : nextMs);
}

// Round robin from where the last hand-off stopped, so the passive ports take turns.
bool ZuFTPServer::handOff(const UniversalSocket& client)
{
    int count = static_cast<int>(workers.size());
    for (int step = 0; step < count; ++step) {
        ZuFTPServerWorker& worker = *workers[handOffPosition];
        handOffPosition = (handOffPosition + 1) % count;
        if (!worker.isBusy() && worker.assign(client))
            return true;
    }
    return false;
}

void ZuFTPServer::stopWorkers()
{
    // Every worker is told first, so that their sessions end side by side.
    for (auto& worker : workers)
        worker->stop(false, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WORKER_JOIN_MS);
    for (auto& worker : workers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!worker->join(static_cast<ZuULong>(std::max<long long>(left.count(), 1)))) {
            // Its thread still runs on this worker: it is given up, never destroyed under it.
            (void)worker.release();
        }
    }
    workers.clear();
}
