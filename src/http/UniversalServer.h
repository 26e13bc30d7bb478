#pragma once
// UniversalServer: a listener. It owns one listening TCP socket on one host and port, accepts on
// a thread of its own, and hands every connection round-robin to an idle worker of its worker
// table, with its default TLS context when it is an HTTPS listener. It does no protocol work.
// A derived class supplies the four reporting hooks and the certificate loader.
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

class UniversalSocket;
class UniversalWorker;

class UniversalServer : public ZuRunable, public SSLCertificateLoader {
public:
    static constexpr int MAX_WORKERS = 256;
    // Pause between two passes over a worker table whose workers are all busy.
    static constexpr ZuULong HAND_OFF_RETRY_MS = 50;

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
    // Binds the listening socket (host "all": every address) and starts the accept loop at
    // time-critical priority. Nothing when the listener runs. Throws the ZuSocketException (or
    // ZuUnknownHostException) of the listening socket; the thread is then not started.
    void start();
    // Stops accepting: sets the stop flag and closes the listening socket, which wakes a blocked
    // accept. With join waits up to ms milliseconds for the thread and gives it up (detached)
    // when it does not end in time. A connection still waiting for a worker is dropped.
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
    // Called last on the listener's thread, in every case.
    virtual void onStop() = 0;

    // The listener's own info: host and port of the settings.
    const ConnectionInfo& getListenerInfo() const { return connectionInfo; }

    UniversalServerCFG config;

private:
    void acceptLoop();
    // Gives client to the next idle worker, waiting while all are busy. False when the
    // connection was not handed off (it is then closed).
    bool handOff(UniversalSocket& client, int& index);

    ConnectionInfo connectionInfo;
    SSLContext defaultContext;
    ZuServerSocket listeningSocket;
    std::atomic<bool> stopFlag;
    std::atomic<int> localPort;
    UniversalWorker* workers[MAX_WORKERS];
    int workerCount;
};
