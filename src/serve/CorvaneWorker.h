#pragma once
// CorvaneWorker: an HTTP worker of the pool. Its thread sleeps on the worker's semaphore until a
// listener hands it a connection whose request header block is complete, serves that request and
// every further complete request already buffered, gives a kept-alive connection back to the
// listener's reception, takes the next connection queued for it (HandOffQueue) and goes back to
// sleep when there is none. A start while the thread runs makes it rebuild its per-thread
// setup from the configuration before its next connection.
//
// Stopping never kills the thread: stop sets the stop flag, wakes the semaphore and shuts the
// current connection down, so a thread blocked in a read wakes up at once. Derived classes stop
// the worker in their destructor (the thread calls their hooks).

#include "http/UniversalSocket.h"
#include "http/UniversalWorker.h"
#include "VHostTable.h"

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
    // How long a worker waits for the next request of a kept-alive connection before it gives
    // the connection back to the reception (only while no request waits for a worker).
    static constexpr int KEEP_ALIVE_LINGER_MS = 2;

    // Default configuration, no control, not started.
    CorvaneWorker();
    // Stops a running thread (joined for a second), then frees the connection's TLS handle.
    ~CorvaneWorker() override;
    CorvaneWorker(const CorvaneWorker&) = delete;
    CorvaneWorker& operator=(const CorvaneWorker&) = delete;

    // Keeps the control (log target, not owned) and a copy of the configuration, which the
    // thread takes over at its next setup. Called by the server manager before every start.
    void configure(CorvaneControl* control, const ServerCFG& config);

    // Not running: starts the thread at the highest normal priority. Running: the thread rebuilds
    // its setup before its next connection (nothing when the worker is being stopped).
    void start() override;
    bool assign(UniversalServer* listener, UniversalSocket& socket, SSLContext* context) override;
    // Only when the thread runs: stop flag, wake-up, connection shut down; with join waits up to
    // ms milliseconds (and gives the thread up, detached, when it does not end); then not busy.
    void stop(bool join, ZuULong ms) override;
    bool isBusy() const override { return busy; }
    // The thread runs.
    bool isActive() const { return thread.isActive(); }

    // The thread body.
    void run() override;

protected:
    // Builds the per-thread state from config (on the worker's thread, at start and at every
    // reload): the virtual hosts with their directories, script handlers and MIME table, the
    // user table and the .htaccess engine (its cache starts empty). Throws the file exceptions of a configuration file that cannot be read.
    virtual void setupThread();
    // Destroys what setupThread built.
    virtual void teardownThread();
    // Serves the requests of the connection in client after its TLS handshake, until it ends
    // (HTTPConnection). Runs on the worker's thread; between two requests it ends the connection
    // when isStopRequested() or isReloadRequested() is true.
    virtual void handleConnection();

    bool isStopRequested() const { return stopFlag; }
    bool isReloadRequested() const { return reload; }

    ServerCFG config;          // the thread's own copy, taken at every setup
    UniversalSocket client;    // the connection being served
    CorvaneControl* control;   // not owned
    UniversalServer* server;   // the listener of the current connection; not owned

    // Gives the kept-alive connection in client back to its listener's reception, answered
    // requests counted; client is empty afterwards.
    void handBack(int answered);

private:
    void waitForWork();
    void serveConnections();
    bool takeQueued(bool finishing);
    void serveConnection();
    bool completeHandshake();
    void log(const char* message, int level);

    std::atomic<bool> stopFlag;
    std::atomic<bool> busy;
    std::atomic<bool> reload;
    // A connection was handed over and waits to be served.
    std::atomic<bool> pending;
    ZuSemaphore semaphore;
    // Guards client against a hand-off or a stop on another thread, and nextConfig.
    ZuCriticalSection lock;
    ServerCFG nextConfig;
    CorvaneControl* nextControl;
    // The per-thread virtual hosts and .htaccess engine; only the worker's thread touches them.
    std::unique_ptr<VHostTable> vHosts;
    std::unique_ptr<ModRewrite> modRewrite;
};
