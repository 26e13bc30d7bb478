#pragma once
// UniversalServer: a listener of one host and port. It runs its connections on event loops
// (EventLoop): one loop per core (the settings' eventLoops), the first on the listener's own
// thread, each with a listening socket of its own in one SO_REUSEPORT group (the system spreads
// new connections over them) and owning the connections it accepts for their whole life. The loops answer what cannot block themselves and hand the
// rest (scripts, WebDAV file methods) to the shared worker pool: round-robin to an idle worker of
// the worker table, or into the process's HandOffQueue while every worker is busy (503 when the
// queue is full). The limits of UniversalServerCFG are applied by the loops. A derived class
// supplies the reporting hooks and the certificate loader.
//
// The worker table is changed only while the listener is not running. Derived classes stop the
// listener in their destructor (the thread calls their hooks).

#include "runtime/ConnectionInfo.h"
#include "SSLCertificateLoader.h"
#include "SSLContext.h"
#include "runtime/UniversalServerCFG.h"

#include "ZuException.h"
#include "ZuServerSocket.h"
#include "ZuThread.h"
#include "ZuTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class ConnectionHandler;
class EventLoop;
class UniversalWorker;
class WorkerTask;

class UniversalServer : public ZuRunable, public SSLCertificateLoader {
public:
    static constexpr int MAX_WORKERS = 256;

    // Default settings, no workers, not running.
    UniversalServer();
    // Stops a running listener (joined for a second).
    ~UniversalServer() override;

    // Copies the settings and empties the worker table (the workers are added again after every
    // configuration).
    void setConfig(const UniversalServerCFG& config);
    const UniversalServerCFG& getConfig() const { return config; }
    // Appends a worker (not owned); beyond MAX_WORKERS the call is ignored.
    void addWorker(UniversalWorker* worker);
    int getWorkerCount() const { return workerCount; }
    // The position of worker in the table; -1 when it is not there.
    int indexOf(const UniversalWorker* worker) const;
    // Gives task to the next idle worker from the hand-off index, or queues it while every
    // worker is busy. False when the queue is full (the caller answers 503). Thread-safe.
    bool handOff(std::shared_ptr<WorkerTask> task);

    // Binds the listening sockets (host "all": every address) and starts the loops at
    // time-critical priority. Nothing when the listener runs. A port another socket holds is
    // refused, even one whose owner allows port sharing. Throws the ZuSocketException (or
    // ZuUnknownHostException) of the listening socket; the thread is then not started.
    void start();
    // Stops accepting: sets the stop flag and wakes the loops. With join waits up to ms
    // milliseconds for the thread and gives it up (detached) when it does not end in time. Every
    // connection is closed (a worker still answering one finds its output failed).
    void stop(bool join, ZuULong ms);
    // The listener runs (its loops accept).
    bool isActive() const { return thread.isActive(); }
    // The port the listening sockets are bound to (the chosen one for port 0); 0 when not bound.
    int getLocalPort() const { return localPort; }

    // The listener's thread: its first loop (thread body).
    void run() override;

protected:
    // Called on the listener's thread once it accepts (after the default certificate is loaded).
    virtual void onStart() = 0;
    // A failure that ended the loops (accepting failed). Any loop's thread.
    virtual void onException(const ZuException& e) = 0;
    // A failure of one connection (it was dropped) or of a loop's setup. Any loop's thread.
    virtual void onLog(const char* message) = 0;
    // A connection that ended in a loop (a failed TLS handshake): message at level with the
    // connection's info. Nothing by default. Any loop's thread.
    virtual void onConnectionLog(const char* message, int level, const ConnectionInfo& info);
    // Called last on the listener's thread, in every case.
    virtual void onStop() = 0;

    // The listener's own info: host and port of the settings.
    const ConnectionInfo& getListenerInfo() const { return connectionInfo; }

    UniversalServerCFG config;

private:
    friend class EventLoop;

    void runLoops();
    void bindGroup(int count);
    void closeSockets();
    std::unique_ptr<ConnectionHandler> makeHandler();
    // The number of the next connection: the worker table's positions in turn, from 1.
    int nextConnectionNumber();

    std::mutex loopsLock;  // guards loops against stop() on another thread
    std::vector<std::unique_ptr<EventLoop>> loops;
    int handOffIndex;
    std::atomic<unsigned> connectionTurn;
    ConnectionInfo connectionInfo;
    SSLContext defaultContext;
    std::vector<ZuServerSocket> listeningSockets;  // one per loop, bound while running
    std::atomic<bool> stopFlag;
    std::atomic<int> localPort;
    UniversalWorker* workers[MAX_WORKERS];
    int workerCount;
};
