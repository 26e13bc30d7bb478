#pragma once
// Webserver: the console program's control object. It owns the configuration record, the server
// manager and the DNS server, writes the log (console, log/status.log, log/error.log), counts
// finished requests for --auto-finish and tells the console loop when the server stopped or asked
// for a restart. The library's own log lines are routed into its log while it exists.

#include "runtime/Corvane.h"
#include "runtime/CorvaneControl.h"
#include "runtime/LogWriter.h"
#include "runtime/ServerCFG.h"
#include "runtime/ServerComponents.h"

#include <atomic>
#include <cstdio>
#include <memory>

struct ConsoleOptions;

class Webserver : public CorvaneControl {
public:
    // Default configuration, a server manager over components (which starts the embedded PHP
    // engine) and the DNS server when it is built in. Log lines go to the log folder below the
    // current directory and to console.
    explicit Webserver(ServerComponents components, std::FILE* console = stdout);
    // Stops the server manager (waiting for a run that is still shutting down) and the DNS server.
    virtual ~Webserver();
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;

    // Clears the finished, restart and request-count state, logs the start line, reads the
    // configuration (options win over the files), starts the DNS server with --with-dns-server
    // and starts the server manager. Throws what the reader or the DNS start throws.
    void loadAndStart(const ConsoleOptions& options);
    // The server manager reported its stop (onStopped).
    bool isFinished() const { return finished; }
    // The server manager asked for a restart during the run that ended.
    bool isRestartRequested() const { return restartRequested; }
    // The server manager's thread runs.
    bool isManagerActive() const { return manager.isActive(); }
    // Waits until the server manager's run has ended completely.
    void waitForManager() { manager.stop(true, 0xFFFFFFFF); }
    // Stops the server as the "stop" file does (SIGTERM); does not wait.
    void requestStop() { manager.requestStop(); }
    // The last run ended because of a failure.
    bool hasFailed() const { return manager.hasFailed(); }
    // The server manager's own connection info.
    const ConnectionInfo* getManagerConnectionInfo() const { return manager.getConnectionInfo(); }

    // CorvaneControl.
    bool start() override;
    bool stop() override;
    void restart() override;
    void onStarted() override;
    void onStopped() override;
    void logException(const ZuException& e, const ConnectionInfo* info) override;
    void log(const char* message, int level, const ConnectionInfo* info) override;
    void doCommand(int type) override;
    void onRequestDone() override;
    const ServerCFG* getConfig() override { return &config; }
    bool isLogged(int level) const override { return logWriter.writes(level); }

private:
    static void libraryLog(const char* line);

    ServerComponents components;
    ServerCFG config;
    LogWriter logWriter;
    Corvane manager;
    std::unique_ptr<DnsService> dnsServer;
    std::atomic<std::int64_t> requestCount{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> restartRequested{false};
};
