/*
 * Runs the web server on a manager thread: start() launches run(), which sets up listeners and
 * workers from the configuration, opens the ports, starts the scheduler, supervises until
 * something asks for an end, and then takes the run down in a fixed order. Other threads steer it
 * through stopFlag, stopSignal and stopWorkers, with a semaphore that wakes the manager early.
 * setConfig() has to come before start(). Listeners, workers, the FTP server and the scheduler are
 * kept after a run and reused by the next start(). The subsystems come from components, and one
 * that was not supplied is skipped.
 */
#include "runtime/Corvane.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ProductInfo.h"

#include "OsProcess.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuInitFile.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

namespace {

// These limits are handed to each object's stop() in turn, so they add up: three listeners are
// given 3 x 1000 ms, one after the other.
constexpr ZuULong LISTENER_STOP_MS = 1000;
constexpr ZuULong FTP_STOP_MS = 1000;
constexpr ZuULong WORKER_STOP_MS = 2000;

// The folders whose content is never served, even when the document root is the program folder.
const char* const PROTECTED_FOLDERS[] = {"cfg", "cfg/ssl/key", "log"};

// Puts an empty "forbidden" file into each protected folder that exists. The paths are relative,
// so the working directory must already be the program folder. A failure in one folder does not
// keep the loop from the next.
void ensureForbiddenMarkers()
{
    for (const char* folder : PROTECTED_FOLDERS) {
        if (!ZuSystem::existsFile(folder, true))
            continue;
        ZuString marker(folder);
        marker += "/forbidden";
        if (ZuSystem::existsFile(marker, false))
            continue;
        try {
            ZuFile file;
            file.create(marker, true);
            file.close();
        } catch (ZuException&) {
            // The marker is a safeguard; a folder we cannot write to keeps what it has.
        }
    }
}

// Runs from the constructor, before this object has any manager or worker thread. OpenSSL lets its
// initialisation be repeated, so the overlapping calls do no harm.
void initOpenSsl()
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace

// The parameter hides the member of the same name and is empty after the move, so the body has to
// reach the member through this->components.
Corvane::Corvane(ServerComponents components)
    : components(std::move(components))
{
    // A plain substring search over the whole command line: "--autostart" matches as well. The
    // flag only matters to startPass(), which then retries ports that are taken.
    autostart = g_systemInfo.getCommandLine().indexOf("-autostart") >= 0;
    if (this->components.scriptEngine != nullptr)
        this->components.scriptEngine->startup();
    initOpenSsl();
    semaphore.create(0);
}

Corvane::~Corvane()
{
    // Threads are never killed: a run that is still shutting down is waited for, its steps end
    // on their own.
    if (isActive())
        stop(true, 0xFFFFFFFF);
    // Worker threads outlive an ordinary run, because shutdownRun() stops them only after
    // shutdown() was called. They have to be stopped here, before the script engine is shut down.
    // A second call after shutdownRun() simply goes through the same workers again.
    stopAllWorkers();
    try {
        if (components.scriptEngine != nullptr)
            components.scriptEngine->shutdown();
        semaphore.close();
    } catch (...) {
    }
}

// Call it while no run is active: the manager thread reads both fields without a lock. newControl
// may be null, in which case log messages are dropped and the start, stop and restart notices are
// left out.
void Corvane::setConfig(CorvaneControl* newControl, const ServerCFG& newConfig)
{
    config = newConfig;
    control = newControl;
}

// Starting an active server counts as success and changes nothing. stopSignal is not cleared here,
// so a requestStop() that arrives between two runs still ends the new one at its first supervision
// pass.
bool Corvane::start()
{
    if (isActive())
        return true;
    // Reset here, before the thread exists, so that a stop right after the start is not lost.
    stopFlag = false;
    stopRequested = false;
    semaphore.create(0);
    return thread.start(this);
}

// The flag is set before the semaphore is signalled, so the manager finds it when it wakes.
// Clearing autostart also ends the waiting for busy ports. With join false the call returns at
// once; with join true it waits at most ms and logs if the thread is still running by then.
void Corvane::stop(bool join, ZuULong ms)
{
    if (!isActive())
        return;
    stopFlag = true;
    semaphore.signal();
    autostart = false;
    if (join && !thread.join(ms))
        log("The server manager is still stopping", 2);
}

void Corvane::stopAllWorkers()
{
    // Every worker is told first, so they all wind down at once; then each is waited for. A
    // thread is never killed, so the wait is generous: one that is only slow (a busy machine)
    // ends cleanly instead of being left running beside the objects being torn down.
    for (auto& worker : workers) {
        try {
            worker->stop(false, 0);
        } catch (...) {
        }
    }
    for (auto& worker : workers) {
        try {
            worker->stop(true, WORKER_STOP_MS);
        } catch (...) {
        }
    }
}

// Unlike stop(), this leaves stopFlag alone. supervise() sees stopSignal, logs the stop and sets
// stopRequested, which shutdownRun() passes on to the scheduler. It does not wait for the run to
// end.
void Corvane::requestStop()
{
    stopSignal = true;
    semaphore.signal();
}

// stopWorkers must be set before stop() wakes the manager, otherwise shutdownRun() could read the
// old value and leave the workers running. The call does not wait for the manager thread.
void Corvane::shutdown()
{
    stopWorkers = true;
    stop(false, 0);
}

void Corvane::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, nullptr);
}

// The body of the manager thread. An exception from start-up or supervision is logged and
// remembered in failed, and shutdownRun() follows either way, so a half-started run is taken down
// too. onStarted() is called only when startRun() succeeded, onStopped() after failed runs as
// well.
void Corvane::run()
{
    bool error = false;
    ZuDate startTime;
    connectionInfo = ConnectionInfo();
    // The counts say how many entries of the kept listener vectors belong to this run. Starting
    // from zero lets configureListeners() fill the vectors from the front again.
    httpServerCount = 0;
    httpsServerCount = 0;
    log(ZuFormattedString("Document path: %s", static_cast<const char*>(config.docPath)), 1);
    if (!ZuSystem::existsFile(config.docPath, true))
        log(ZuFormattedString("Warning: the document root %s (docPath in cfg/init.txt, or "
                              "--docpath) does not exist: every request to the default host "
                              "answers 404 until it is made",
                              static_cast<const char*>(config.docPath)),
            1);
    // A "stop" file left from an earlier run would end this one at its first supervision pass.
    std::remove("stop");
    ensureForbiddenMarkers();
    try {
        startRun();
        if (control != nullptr)
            control->onStarted();
        writeStatus(startTime);
        supervise(startTime);
    } catch (ZuException& e) {
        error = true;
        log(e.getMessage(), -1);
    } catch (std::exception& e) {
        error = true;
        log(e.what(), -1);
    }
    failed = error;
    shutdownRun();
    writeStatus(startTime);
    if (control != nullptr)
        control->onStopped();
    if (error)
        log("Finished with errors. See log/error.log", 0);
}

// The order matters: listeners are configured first because workers are attached to them, and
// workers are attached before startPass() opens the ports, so an accepted connection finds a
// worker. The scheduler and the start URL come last, when the server can answer them.
void Corvane::startRun()
{
    // Every open connection takes a descriptor; files, pipes and logs need some more.
    std::uint64_t wanted = static_cast<std::uint64_t>(config.max_connections) + 1024;
    std::uint64_t limit = os::raiseDescriptorLimit(wanted);
    if (limit < wanted)
        log(ZuFormattedString("Warning: at most %u open files allowed; max_connections=%u may not "
                              "be reached",
                              static_cast<unsigned>(limit),
                              static_cast<unsigned>(config.max_connections)),
            1);
    // The plan is kept in a member because startFtp() falls back on its first HTTP entry when no
    // listener was created.
    plan = planListeners(config, control);
    configureListeners(false, plan.http);
    configureListeners(true, plan.https);
    if (!components.createListener)
        log("HTTP listeners are not part of this build: no host is listened on", 1);
    configureWorkers();
    if (components.fastCgiPool != nullptr)
        components.fastCgiPool->setMaxProcesses(config.fcgi_processes);
    startPass();
    startScheduler();
    openStartURL();
}

// Reuses the listener objects of earlier runs and creates one only when the vector is used up. If
// the last run had two and this one needs three, entries 0 and 1 are configured anew and entry 2
// is created. When fewer are needed, the surplus objects stay in the vector beyond count and are
// not touched.
void Corvane::configureListeners(bool https, const std::vector<UniversalServerCFG>& settings)
{
    auto& listeners = https ? httpsListeners : httpListeners;
    int& count = https ? httpsServerCount : httpServerCount;
    if (!components.createListener)
        return;
    for (const UniversalServerCFG& entry : settings) {
        if (static_cast<std::size_t>(count) == listeners.size())
            listeners.push_back(components.createListener());
        listeners[count]->configure(control, entry);
        ++count;
    }
}

// The pool is created once, with the thread count of the first run that gets here. A later
// configuration can use fewer workers but not more: with a pool of 8, threads=4 uses four and
// threads=16 still uses eight.
void Corvane::configureWorkers()
{
    if (!workerPoolCreated && components.createWorker) {
        for (int i = 0; i < config.threads; ++i)
            workers.push_back(components.createWorker());
        workerPoolCreated = true;
    }
    std::size_t inUse = std::min(workers.size(), static_cast<std::size_t>(config.threads));
    for (std::size_t i = 0; i < inUse; ++i) {
        HttpWorker* worker = workers[i].get();
        worker->configure(control, config);
        worker->start();
        for (int k = 0; k < httpServerCount; ++k)
            httpListeners[k]->addWorker(worker);
        if (!config.noHTTPS) {
            for (int k = 0; k < httpsServerCount; ++k)
                httpsListeners[k]->addWorker(worker);
        }
    }
}

// Opens the FTP, HTTP and HTTPS ports in that order. Only a ZuSocketException leads to another
// try, and each try starts again from the FTP server; other exceptions leave at once.
void Corvane::startPass()
{
    int waitedSeconds = 0;
    for (;;) {
        try {
            startFtp();
            startListeners(false);
            if (!config.noHTTPS)
                startListeners(true);
            // Once the ports were opened, the patience is used up: a later run of the same object
            // fails at its first socket error.
            autostart = false;
            return;
        } catch (ZuSocketException& e) {
            // Only a desktop program started with the system waits for its ports to come free.
            if (!autostart)
                throw;
            // Waiting on the semaphore instead of sleeping lets stop() cut the pause short;
            // stopFlag is then set and the socket error is passed on. The seconds are counted from
            // the planned waits, not measured.
            semaphore.wait(START_RETRY_WAIT_MS);
            waitedSeconds += START_RETRY_WAIT_MS / 1000;
            if (waitedSeconds >= START_RETRY_LIMIT_SECONDS || stopFlag) {
                autostart = false;
                throw;
            }
            log(e.getMessage(), -1);
            log("Webserver starting ...", 1);
        }
    }
}

// Loads cfg/ftp.txt at each start, so changed settings take effect with the next run. The default
// host is that of the first HTTP listener, else the first planned one, else httpHost from the
// configuration.
void Corvane::startFtp()
{
    const char* defaultHost = httpServerCount > 0 ? static_cast<const char*>(
                                                        httpListeners[0]->getConfig().host)
                              : !plan.http.empty() ? static_cast<const char*>(plan.http[0].host)
                                                   : static_cast<const char*>(config.httpHost);
    if (components.createFtpServer) {
        if (!ftpServer)
            ftpServer = components.createFtpServer();
        std::vector<ZuString> warnings;
        bool enabled = ftpServer->load("cfg/ftp.txt", defaultHost, config.docPath, warnings);
        for (const ZuString& warning : warnings)
            log(warning, 1);
        if (!enabled)
            return;
        try {
            ftpServer->start(control);
        } catch (ZuSocketException& e) {
            rethrowListenFailure(e, "ftpPort in cfg/ftp.txt", "ftpHost in cfg/ftp.txt");
        }
        return;
    }
    // Without an FTP server the file is still required, as it is at every start.
    ZuInitFile settings;
    settings.open("cfg/ftp.txt", "=");
    if (settings.getFlagValue("enableFTPServer", false))
        log("Warning: cfg/ftp.txt enables the FTP server, which is not part of this build", 1);
}

void Corvane::startListeners(bool https)
{
    auto& listeners = https ? httpsListeners : httpListeners;
    int count = https ? httpsServerCount : httpServerCount;
    for (int i = 0; i < count; ++i) {
        const UniversalServerCFG& settings = listeners[i]->getConfig();
        log(ZuFormattedString(https ? "Start HTTPS-Server: Host=%s, Port=%u ..."
                                    : "Start HTTP-Server: Host=%s, Port=%u ...",
                              static_cast<const char*>(settings.host),
                              static_cast<unsigned>(settings.port)),
            1);
        // Recorded before the start, so that after a failure connectionInfo names the endpoint
        // that was being opened.
        connectionInfo.host = settings.host;
        connectionInfo.port = settings.port;
        try {
            listeners[i]->start();
        } catch (ZuSocketException& e) {
            rethrowListenFailure(e,
                                 https ? "httpsPort in cfg/init.txt or --https-port=<port>"
                                       : "httpPort in cfg/init.txt or --http-port=<port>",
                                 https ? "httpsHost in cfg/init.txt" : "httpHost in cfg/init.txt");
        }
        ZuString folder;
        ZuSystem::getCurrentDirectory(folder);
        log(ZuFormattedString("Listening on [%s]:%u %s: %s (logs in %s/log/)",
                              static_cast<const char*>(settings.addressText),
                              static_cast<unsigned>(settings.port),
                              static_cast<const char*>(settings.hostName),
                              listenerURL(settings).c_str(), static_cast<const char*>(folder)),
            1);
    }
}

// A listener that cannot listen: the system's reason and what to do about it, in one line, for
// the reasons a user can mend; port and host name the settings that choose the listener's port
// and address.
void Corvane::rethrowListenFailure(const ZuSocketException& e, const char* port,
                                   const char* host)
{
    int code = static_cast<int>(e.getSysErrCode());
    std::string reason;
    if (code == EADDRINUSE)
        reason = std::string("the address is already in use (another program, or another "
                             "Corvane, listens there): stop it, or choose another port with ") +
                 port;
    else if (code == EACCES)
        reason = std::string("permission denied (ports below 1024 need root or the "
                             "CAP_NET_BIND_SERVICE capability): choose a port from 1024 up with ") +
                 port;
    else if (code == EADDRNOTAVAIL)
        reason = std::string("the address is none of this machine's: check ") + host;
    else
        throw e;  // the message says all that is known
    std::string message = std::string(e.getMessage()) + ": " + reason;
    // The string work above may have changed errno, so the listener's own code is put back before
    // the new exception is built.
    errno = code;
    throw ZuSocketException(message.c_str(), e.getId());
}

// The address a browser on this machine opens for a listener: its host as configured ("all":
// localhost; an IPv6 address in brackets), the port unless it is the scheme's own.
std::string Corvane::listenerURL(const UniversalServerCFG& settings)
{
    std::string host = static_cast<const char*>(settings.host);
    std::string url = settings.ssl ? "https://" : "http://";
    if (host == "all" || host.empty())
        url.append("localhost");
    else if (host.find(':') != std::string::npos && host.front() != '[')
        url.append("[").append(host).append("]");
    else
        url.append(host);
    if (settings.port != (settings.ssl ? 443 : 80))
        url.append(":").append(std::to_string(settings.port));
    return url.append("/");
}

void Corvane::startScheduler()
{
    if (!components.createScheduler)
        return;
    if (!scheduler)
        scheduler = components.createScheduler();
    scheduler->setControl(control);
    scheduler->setTimeout(config.cronjob_timeout);
    scheduler->setHTTPTimeout(config.cronjob_http_timeout);
    // firstRun is cleared after the scheduler's first start, so the scheduler can tell a later run
    // in the same process from the first one.
    scheduler->start(firstRun);
    firstRun = false;
}

void Corvane::openStartURL()
{
    if (config.startURL.length() == 0)
        return;
    // Opening the browser is a convenience: a missing opener is no failure.
    os::spawnInBackground("xdg-open", {"xdg-open", std::string(config.startURL)});
}

// Each pass waits up to TICK_MS, or less when the semaphore is signalled, and then looks at the
// flags and marker files. A stop goes before a restart when both are asked for. The status file is
// rewritten every tenth pass.
void Corvane::supervise(const ZuDate& startTime)
{
    int tick = 0;
    int statusCount = 0;
    while (!stopFlag) {
        semaphore.wait(static_cast<int>(TICK_MS));
        if (stopFlag)
            break;
        // A "restart" file left from the run before is removed, not honoured.
        if (tick == 3)
            std::remove("restart");
        if (stopSignal || ZuSystem::existsFile("stop", false)) {
            log("Stop signal received", 1);
            stopFlag = true;
            stopRequested = true;
        } else if (tick > 3 && ZuSystem::existsFile("restart", false)) {
            // The control is told before stopFlag ends the loop, so the restart request is already
            // known when the run winds down. stopRequested stays false, which lets the scheduler
            // tell a restart from a final stop.
            if (control != nullptr)
                control->restart();
            stopFlag = true;
        }
        ++statusCount;
        ++tick;
        if (statusCount == 10) {
            writeStatus(startTime);
            statusCount = 0;
        }
    }
}

// Every step has its own try block, so that a failing one does not keep the later ones from
// running. This also runs after a failed start, when some listeners may be configured but not
// started.
void Corvane::shutdownRun()
{
    // The scheduler's stop jobs run first, while the listeners and workers still answer: a job
    // that calls a page of this server at its stop (a cache flush, a notice) reaches it.
    try {
        if (scheduler)
            scheduler->stop(stopWorkers || stopRequested);
    } catch (...) {
    }
    if (stopWorkers)
        stopAllWorkers();
    for (int i = 0; i < httpServerCount; ++i) {
        try {
            httpListeners[i]->stop(true, LISTENER_STOP_MS);
        } catch (...) {
        }
    }
    for (int i = 0; i < httpsServerCount; ++i) {
        try {
            httpsListeners[i]->stop(true, LISTENER_STOP_MS);
        } catch (...) {
        }
    }
    try {
        // The TLS registry is emptied only after the listeners were told to stop and given their
        // time to end.
        if (components.tlsRegistry != nullptr)
            components.tlsRegistry->freeAll();
    } catch (ZuException& e) {
        log(e.getMessage(), -1);
    }
    try {
        if (components.fastCgiPool != nullptr)
            components.fastCgiPool->stopAll();
    } catch (...) {
    }
    try {
        if (ftpServer)
            ftpServer->stop(true, FTP_STOP_MS);
    } catch (...) {
    }
}

// "<name>(<n>) = <host>:<port>" for each listener in use, numbered from 1.
static void appendListenerLines(ZuString& text, const char* name,
                                const std::vector<std::unique_ptr<HttpListener>>& listeners,
                                int count)
{
    for (int i = 0; i < count; ++i) {
        const UniversalServerCFG& s = listeners[i]->getConfig();
        text += ZuFormattedString("%s(%i) = %s:%u\r\n", name, i + 1,
                                  static_cast<const char*>(s.host), static_cast<unsigned>(s.port));
    }
}

// Counts only the workers this run uses, not surplus ones from a larger pool. Scripts run by event
// loops come on top, so the result can exceed the thread count: with threads=8, three busy workers
// and seven loop scripts give 10.
unsigned Corvane::busyWorkers() const
{
    unsigned working = 0;
    std::size_t inUse = std::min(workers.size(), static_cast<std::size_t>(config.threads));
    for (std::size_t i = 0; i < inUse; ++i) {
        if (workers[i]->isBusy())
            ++working;
    }
    // A script that an event loop runs is work as a worker's would be.
    if (components.countLoopScripts)
        working += static_cast<unsigned>(components.countLoopScripts());
    return working;
}

ZuString Corvane::statusText(const ZuDate& startTime)
{
    ZuDate now;
    ZuString text;
    text += ZuFormattedString("status_date = %s\r\n", now.format(ZuDate::TIME_FORMAT_ASCII));
    text += ZuFormattedString("server_software = %s\r\n", PRODUCT_BANNER);
    appendListenerLines(text, "http_host", httpListeners, httpServerCount);
    appendListenerLines(text, "https_host", httpsListeners, httpsServerCount);
    if (config.enableDNSServer)
        text += ZuFormattedString("dns_server_ip = %s\r\n",
                                  static_cast<const char*>(config.dnsServerIP));
    text += ZuFormattedString("process_id = %lu\r\n", os::processId());
    std::uint64_t memory = 0;
    if (os::residentMemoryBytes(memory))
        text += ZuFormattedString("process_memory = %llu\r\n",
                                  static_cast<unsigned long long>(memory));
    ZuDate since(startTime);
    text += ZuFormattedString("running_since = %s\r\n", since.format(ZuDate::TIME_FORMAT_ASCII));
    // If the clock was set back since the start, the result is 0 instead of a huge number from an
    // unsigned subtraction: a start at 1000 and a present time of 990 give 0.
    ZuUInt64 seconds = now.getTime() >= startTime.getTime() ? now.getTime() - startTime.getTime()
                                                            : 0;
    text += ZuFormattedString("running_since_sec = %llu\r\n",
                              static_cast<unsigned long long>(seconds));
    text += ZuFormattedString("threads_total = %u\r\n", static_cast<unsigned>(config.threads));
    text += ZuFormattedString("threads_working = %u\r\n", busyWorkers());
    ZuULong processes =
        components.fastCgiPool != nullptr ? components.fastCgiPool->getProcessCount() : 0;
    text += ZuFormattedString("fcgi_processes = %u\r\n", processes);
    return text;
}

// Writes the text to a temporary file in the same folder and renames it over the old one, so a
// reader sees either the previous status or the new one, not a half-written file. The file is
// closed before the rename so that its content is complete by then.
void Corvane::writeStatus(const ZuDate& startTime)
{
    static const char* const PATH = "log/current_status.log";
    ZuString temporary(PATH);
    temporary += ".tmp";
    try {
        ZuString text = statusText(startTime);
        ZuFile file;
        file.create(temporary, false);
        file.write(text.getBuf(), text.length());
        file.close();
        if (std::rename(temporary, PATH) != 0)
            std::remove(temporary);
    } catch (...) {
        // The status file is informative: a missing "log" folder leaves it out, the server goes on.
        std::remove(temporary);
    }
}
