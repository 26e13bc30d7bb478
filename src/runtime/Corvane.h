#pragma once
// Corvane: the server manager. One object per front end; every start runs a thread that configures
// and starts the HTTP and HTTPS listeners, the worker pool, the FastCGI pool limit, the FTP server
// and the scheduler, then supervises them once a second (the "stop" and "restart" files in the
// program folder, the status file log/current_status.log) and finally shuts them down in a fixed
// order. It reports through the front end's CorvaneControl.

#include "runtime/ConnectionInfo.h"
#include "runtime/ListenerPlan.h"
#include "runtime/ServerCFG.h"
#include "runtime/ServerComponents.h"

#include "ZuDate.h"
#include "ZuSemaphore.h"
#include "ZuThread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZuSocketException;

class Corvane : public ZuRunable {
public:
    // The most listeners of each kind.
    static constexpr int MAX_LISTENERS = ListenerPlan::MAX_PER_KIND;
    // The supervision loop's wait.
    static constexpr ZuULong TICK_MS = 1000;
    // A desktop program started with "-autostart" retries listeners that cannot start (a port
    // still taken while the system starts up): every START_RETRY_WAIT_MS, until it has waited
    // START_RETRY_LIMIT_SECONDS in all.
    static constexpr int START_RETRY_WAIT_MS = 15000;
    static constexpr int START_RETRY_LIMIT_SECONDS = 180;

    // Starts the embedded PHP engine and initialises OpenSSL; components are the subsystems the
    // manager drives (their empty slots are skipped).
    explicit Corvane(ServerComponents components);
    // Waits for a run that is still shutting down, stops the workers and shuts PHP down.
    ~Corvane() override;
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    // Keeps control (must be set before start) and a copy of the configuration for the next run.
    void setConfig(CorvaneControl* control, const ServerCFG& config);
    // Starts the manager's thread; a running thread is left alone. True when it runs.
    bool start();
    // When the thread is active: ends its supervision and wakes it; with join waits up to ms
    // milliseconds (0xFFFFFFFF: without limit) for the run to end. A run that does not end in time
    // is left to finish its shutdown steps, each of which ends on its own.
    void stop(bool join, ZuULong ms);
    // Stops every worker of the pool (join 100 ms each), ignoring failures.
    void stopAllWorkers();
    // Stops the workers too at the end of the run (the desktop program's exit); does not wait.
    void shutdown();
    // Stops the run as a "stop" file in the program folder does (its log line, the jobs of
    // every stop), from any thread and also before the run reached its supervision, which then
    // ends at once. Does not wait. Holds for the rest of the object's life.
    void requestStop();
    // The manager's thread is running.
    bool isActive() const { return thread.isActive(); }
    // True when the last run ended because of a failure ("Finished with errors").
    bool hasFailed() const { return failed; }
    // The manager's own connection info (the host and port of the listener started last).
    const ConnectionInfo* getConnectionInfo() const { return &connectionInfo; }
    // Writes log/current_status.log (through a temporary file); failures are ignored.
    void writeStatus(const ZuDate& startTime);

protected:
    // The thread body: start, supervision, shutdown.
    void run() override;

private:
    void log(const char* message, int level);
    void startRun();
    void configureListeners(bool https, const std::vector<UniversalServerCFG>& settings);
    void configureWorkers();
    void startPass();
    void startListeners(bool https);
    void startFtp();
    void startScheduler();
    static std::string listenerURL(const UniversalServerCFG& settings);
    [[noreturn]] static void rethrowListenFailure(const ZuSocketException& e, const char* port,
                                                  const char* host);
    void openStartURL();
    void supervise(const ZuDate& startTime);
    void shutdownRun();
    ZuString statusText(const ZuDate& startTime);
    unsigned busyWorkers() const;

    ServerComponents components;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> stopWorkers{false};
    std::atomic<bool> autostart{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopSignal{false};  // requestStop was called
    std::atomic<bool> failed{false};
    ServerCFG config;
    std::unique_ptr<JobScheduler> scheduler;
    std::unique_ptr<FtpService> ftpServer;
    std::vector<std::unique_ptr<HttpListener>> httpListeners;
    std::vector<std::unique_ptr<HttpListener>> httpsListeners;
    int httpServerCount = 0;
    int httpsServerCount = 0;
    std::vector<std::unique_ptr<HttpWorker>> workers;
    bool workerPoolCreated = false;
    ListenerPlan plan;
    CorvaneControl* control = nullptr;
    ZuSemaphore semaphore;
    ConnectionInfo connectionInfo;
    bool firstRun = true;
};
