#pragma once
// CorvaneWorker: an HTTP worker of the pool, for the answers that can block (scripts, WebDAV
// file methods). Its thread sleeps on the worker's semaphore until a listener's event loop hands
// it a request (a WorkerTask, its body already read), answers it, takes the next request queued
// for it (HandOffQueue) and goes back to sleep when there is none. A start while the thread runs
// makes it rebuild its per-thread setup from the configuration before its next request.
//
// The worker also makes the request answering of the listeners' event loops
// (createConnectionHandler): each loop gets a copy of the worker's configuration and builds the
// same per-thread setup on its own thread, so loops and workers answer alike.
//
// Stopping never kills the thread: stop sets the stop flag, wakes the semaphore and ends the
// current request's connection, so a thread waiting to write wakes up at once. Derived classes
// stop the worker in their destructor (the thread calls their hooks).

#include "HTTPConnection.h"
#include "VHostTable.h"

#include "http/UniversalWorker.h"

#include "runtime/ServerCFG.h"

#include "ZuCriticalSection.h"
#include "ZuSemaphore.h"
#include "ZuTypes.h"

#include <atomic>
#include <memory>

class CorvaneControl;
class ModRewrite;

class CorvaneWorker : public UniversalWorker {
public:
    // Default configuration, no control, not started.
    CorvaneWorker();
    // Stops a running thread (joined for a second).
    ~CorvaneWorker() override;
    CorvaneWorker(const CorvaneWorker&) = delete;
    CorvaneWorker& operator=(const CorvaneWorker&) = delete;

    // Keeps the control (log target, not owned) and a copy of the configuration, which the
    // thread takes over at its next setup (and event loops made from now on get). Called by the
    // server manager before every start.
    void configure(CorvaneControl* control, const ServerCFG& config);

    // Not running: starts the thread at the highest normal priority. Running: the thread rebuilds
    // its setup before its next request (nothing when the worker is being stopped).
    void start() override;
    bool assign(UniversalServer* listener, std::shared_ptr<WorkerTask> task) override;
    // Only when the thread runs: stop flag, wake-up, current request's connection ended; with
    // join waits up to ms milliseconds (and gives the thread up, detached, when it does not
    // end); then not busy.
    void stop(bool join, ZuULong ms) override;
    bool isBusy() const override { return busy; }
    // A loop's answering, from the configuration of the last configure.
    std::unique_ptr<ConnectionHandler> createConnectionHandler() override;
    // The thread runs.
    bool isActive() const { return thread.isActive(); }

    // On the worker's thread, for the task it runs: its per-thread setup is built, and the
    // state the road of a request needs.
    bool hasRoad() const { return vHosts != nullptr; }
    RoadState getRoad() { return RoadState{config, control, *vHosts, modRewrite.get()}; }

    // The thread body.
    void run() override;

protected:
    // Builds the per-thread state from config (on the worker's thread, at start and at every
    // reload): the virtual hosts with their directories, script handlers and MIME table, the
    // user table and the .htaccess engine (its cache starts empty). Throws the file exceptions
    // of a configuration file that cannot be read.
    virtual void setupThread();
    // Destroys what setupThread built.
    virtual void teardownThread();
    // Runs task on the worker's thread (task->run by default).
    virtual void runTask(WorkerTask& task);

    bool isStopRequested() const { return stopFlag; }
    bool isReloadRequested() const { return reload; }

    ServerCFG config;          // the thread's own copy, taken at every setup
    CorvaneControl* control;   // not owned
    UniversalServer* server;   // the listener of the current request; not owned

private:
    void waitForWork();
    void serveTasks();
    bool takeQueued(bool finishing);
    void serveTask();

    std::atomic<bool> stopFlag;
    std::atomic<bool> busy;
    std::atomic<bool> reload;
    // A request was handed over and waits to be served.
    std::atomic<bool> pending;
    ZuSemaphore semaphore;
    // Guards next, current, server and nextConfig against a hand-off or a stop on another
    // thread.
    ZuCriticalSection lock;
    std::shared_ptr<WorkerTask> next;
    std::shared_ptr<WorkerTask> current;
    ServerCFG nextConfig;
    CorvaneControl* nextControl;
    // The per-thread virtual hosts and .htaccess engine; only the worker's thread touches them.
    std::unique_ptr<VHostTable> vHosts;
    std::unique_ptr<ModRewrite> modRewrite;
};
