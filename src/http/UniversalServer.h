#pragma once
// UniversalServer: a listener. It owns one listening TCP socket on one host and port and runs the
// reception of its connections on a thread of its own: an epoll loop that accepts, completes the
// TLS handshake of an HTTPS connection without blocking, and holds every connection while it has
// no complete request header block (before the first byte, between keep-alive requests, while a
// block arrives). A connection whose block is complete goes round-robin to an idle worker of the
// worker table, or waits in the process's HandOffQueue while every worker is busy; a worker gives
// a kept-alive connection back (handBack) when no further request is buffered. A connection that
// waits longer than its time-out goes to a worker all the same (plain: it answers 408) or is
// closed (TLS). The limits of UniversalServerCFG (open connections, connections per address
// without a request, queued requests) are applied here. A derived class supplies the reporting
// hooks and the certificate loader.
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

class UniversalSocket;
class UniversalWorker;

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
    // For a worker: client (a connection of this listener, its request answered and kept alive)
    // waits in the reception again for its next header block, at most timeoutMs milliseconds
    // (0: the receive time-out). The worker lets its own copy go without closing it. A listener
    // that is not running closes the connection. Thread-safe.
    void handBack(const UniversalSocket& client, ZuULong timeoutMs);

    // Binds the listening socket (host "all": every address) and starts the accept loop at
    // time-critical priority. Nothing when the listener runs. Throws the ZuSocketException (or
    // ZuUnknownHostException) of the listening socket; the thread is then not started.
    void start();
    // Stops accepting: sets the stop flag and wakes the loop. With join waits up to ms
    // milliseconds for the thread and gives it up (detached) when it does not end in time. Every
    // connection still in the reception or waiting for a worker is dropped.
    void stop(bool join, ZuULong ms);
    // The accept loop runs.
    bool isActive() const { return thread.isActive(); }
    // The port the listening socket is bound to (the chosen one for port 0); 0 when not bound.
    int getLocalPort() const { return localPort; }

    // The accept loop (thread body).
    void run() override;

protected:
    // Called on the listener's thread once it accepts (after the default certificate is loaded).
    virtual void onStart() = 0;
    // A failure that ended the accept loop.
    virtual void onException(const ZuException& e) = 0;
    // A failure of one hand-off (the connection was dropped).
    virtual void onLog(const char* message) = 0;
    // A connection that ended in the reception (a failed TLS handshake): message at level with
    // the connection's info. Nothing by default.
    virtual void onConnectionLog(const char* message, int level, const ConnectionInfo& info);
    // Called last on the listener's thread, in every case.
    virtual void onStop() = 0;

    // The listener's own info: host and port of the settings.
    const ConnectionInfo& getListenerInfo() const { return connectionInfo; }

    UniversalServerCFG config;

private:
    struct Reception;
    friend struct Reception;

    // Gives client (its header block complete) to the next idle worker from the hand-off index,
    // or queues it when every worker is busy; answers 503 and closes it when the queue is full.
    void handOff(UniversalSocket& client);
    void refuseBusy(UniversalSocket& client);

    std::unique_ptr<Reception> reception;
    int handOffIndex;
    ConnectionInfo connectionInfo;
    SSLContext defaultContext;
    ZuServerSocket listeningSocket;
    std::atomic<bool> stopFlag;
    std::atomic<int> localPort;
    UniversalWorker* workers[MAX_WORKERS];
    int workerCount;
};
