#include "ftp/ZuFTPServer.h"


#include "http/SSLCertificateGenerator.h"
#include "http/SSLException.h"
#include "http/UniversalSocket.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace {

constexpr int BACKLOG = 15;
constexpr ZuULong RESTART_JOIN_MS = 1000;
constexpr ZuULong WORKER_JOIN_MS = 250;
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
    reception = std::make_unique<FtpReception>(settings, control, static_cast<FtpReception::Pool&>(*this));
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
    reception->wake();
    if (!join)
        return false;
    if (thread.join(ms))
        return true;
    thread.kill();
    // The given-up thread accepts nothing more, and the port is free for the next start.
    listener.close();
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
        tlsContext.load(CERTIFICATE_FILE, KEY_FILE);
        startWorkers();
        reception->run(listener, &tlsContext, stopRequested);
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

bool ZuFTPServer::hasFreeWorker() const
{
    for (const auto& worker : workers)
        if (!worker->isBusy())
            return true;
    return false;
}

void ZuFTPServer::tick()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto timeout = std::chrono::seconds(settings.loginTimeout);
    for (const auto& worker : workers) {
        if (!worker->isBusy() || worker->isLoggedIn())
            continue;
        // Ended at an earlier tick and still here: its client reads none of the reply.
        if (worker->isLoginEnded())
            worker->cutOff();
        else if (worker->getSessionStart() + timeout <= now)
            worker->endLogin();
    }
}

// Round robin from where the last hand-off stopped, so the passive ports take turns. A session
// without a login (a PASV before it, or anonymous work) takes a worker only while at most half of
// them serve such sessions, so that they stay free for users who log in.
bool ZuFTPServer::handOver(const UniversalSocket& socket, const ZuFTPServerWorker::Arrival& arrival)
{
    if (!arrival.loggedIn && !arrival.anonymous) {
        int withoutLogin = 0;
        for (const auto& worker : workers)
            withoutLogin += worker->isBusy() && !worker->isLoggedIn();
        if (withoutLogin >= ZuFTPServerCFG::halfOf(settings.parallelRequests))
            return false;
    }
    int count = static_cast<int>(workers.size());
    for (int step = 0; step < count; ++step) {
        ZuFTPServerWorker& worker = *workers[handOffPosition];
        handOffPosition = (handOffPosition + 1) % count;
        if (!worker.isBusy() && worker.assign(socket, arrival))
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
