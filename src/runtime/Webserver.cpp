/*
 * Ties a console run together: loadAndStart resets the run's state, reads the settings, then
 * starts the DNS service on request and the server manager last. onStopped and restart only log
 * and set atomic flags, which another thread can poll, while onRequestDone counts requests and may
 * stop the server. Messages end in one log writer, including the library's own lines, which arrive
 * through a static handler and a mutex-guarded pointer to the current object.
 */
#include "runtime/Webserver.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/ProductInfo.h"
#include "runtime/SettingFiles.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <mutex>

namespace {

// The Webserver that receives the library's log lines; one at a time.
std::mutex libraryLogLock;
Webserver* libraryLogTarget = nullptr;

}  // namespace

Webserver::Webserver(ServerComponents components, std::FILE* console)
    : components(components)
    , logWriter("log", console)
    , manager(components)
{
    if (components.createDnsServer)
        dnsServer = components.createDnsServer();
    std::lock_guard<std::mutex> guard(libraryLogLock);
    // A newer object takes the library's lines over from an older one.
    libraryLogTarget = this;
    ZuSystem::setLogHandler(&Webserver::libraryLog);
}

Webserver::~Webserver()
{
    // The manager's thread logs through this object: wait for the end of its run.
    manager.stop(true, 0xFFFFFFFF);
    // An exception leaving a destructor would end the process.
    try {
        if (dnsServer)
            dnsServer->stop(true, 1000);
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(libraryLogLock);
    // If a Webserver constructed later has taken the lines over, its handler stays installed.
    if (libraryLogTarget == this) {
        ZuSystem::setLogHandler(nullptr);
        libraryLogTarget = nullptr;
    }
}

void Webserver::libraryLog(const char* line)
{
    // Held during the write, so the destructor cannot finish while a line is still going to its
    // object.
    std::lock_guard<std::mutex> guard(libraryLogLock);
    if (libraryLogTarget != nullptr)
        libraryLogTarget->log(line, -1, nullptr);
}

void Webserver::loadAndStart(const ConsoleOptions& options)
{
    // Cleared before the manager starts, so flags left by an earlier run are not taken for this
    // one's.
    finished = false;
    restartRequested = false;
    logWriter.setLevel(options.logLevel);
    requestCount = 0;
    log(ZuFormattedString("%s V2.0 starting ...", PRODUCT_NAME), 1, nullptr);
    // Without the folder every settings file would be missing: say what is wrong, not what
    // follows from it.
    if (!ZuSystem::existsFile("cfg", true)) {
        ZuString folder;
        ZuSystem::getCurrentDirectory(folder);
        throw SettingsException(ZuFormattedString(
            "The folder cfg is missing in %s: it holds the settings (init.txt, ftp.txt, ...); "
            "the build copies it there from dist/cfg of the source tree",
            static_cast<const char*>(folder)));
    }
    for (const ZuString& warning : config.readConsoleConfig(options, this))
        log(warning, 1, nullptr);
    for (const ZuString& warning : options.warnings)
        log(warning, 1, nullptr);
    if (options.withDnsServer) {
        if (dnsServer) {
            dnsServer->setControl(this);
            dnsServer->start();
        } else {
            log("The DNS server is not part of this build", -1, nullptr);
        }
    }
    manager.setConfig(this, config);
    manager.start();
}

bool Webserver::start()
{
    return manager.start();
}

bool Webserver::stop()
{
    // The wait is bounded, unlike the destructor's, and true is returned whatever came of it.
    manager.stop(true, 1000);
    return true;
}

void Webserver::restart()
{
    restartRequested = true;
    log("Restart signal received", 1, nullptr);
}

void Webserver::onStarted()
{
}

void Webserver::onStopped()
{
    // Logged before the flag is set, so whoever sees finished can rely on the stop line having
    // been passed to the log.
    log(ZuFormattedString("%s stopped", PRODUCT_NAME), 1, nullptr);
    finished = true;
}

void Webserver::logException(const ZuException& e, const ConnectionInfo* info)
{
    try {
        // toString() writes the exception's own buffer: format a copy.
        ZuException copy(e);
        log(copy.toString(), -1, info);
    } catch (...) {
    }
}

void Webserver::log(const char* message, int level, const ConnectionInfo* info)
{
    logWriter.write(message, level, info);
}

void Webserver::doCommand(int)
{
}

void Webserver::onRequestDone()
{
    std::int64_t done = ++requestCount;
    // Only a negative autoFinish sets a limit: -5 gives 5, so the fifth finished request stops the
    // server, while 0 or more never does.
    std::int64_t limit = -static_cast<std::int64_t>(config.autoFinish);
    if (limit > 0 && done >= limit) {
        log(ZuFormattedString("Auto finish after %lli request(s)", static_cast<long long>(limit)),
            1, nullptr);
        stop();
    }
}
