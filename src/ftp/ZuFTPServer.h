#pragma once
// ZuFTPServer: the FTP server's listener. One thread runs the reception (FtpReception), an
// event loop that accepts control connections and serves them up to their login, and hands each
// session whose login is checked to an idle session worker of a fixed pool (parallelRequests
// workers). When no worker is free a client is told "421 Too many connections" at once, without
// a queue. Sessions before their login hold no worker: they wait on the reception, bounded in
// time (loginTimeout), in number (parallelLogins) and per client address (parallelLoginsPerIP).
// Only a session that asks for a data connection before its login (or that works anonymously)
// goes to a worker without a login; at most half of the workers serve such sessions, and they too
// end at their login time. The server also makes sure that its own TLS certificate pair
// (cfg/ssl/ftp_server.crt, cfg/ssl/key/ftp_server.key) exists, so that clients can switch to TLS
// with AUTH TLS.
//
// The server manager configures and starts it on every start of the server and stops it at
// shutdown; configure, start and stop are called from that one thread.

#include "ftp/FtpReception.h"
#include "ftp/FtpUploadJournal.h"
#include "ftp/ZuFTPServerCFG.h"
#include "ftp/ZuFTPServerWorker.h"
#include "http/SSLContext.h"

#include "ZuServerSocket.h"
#include "ZuThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

class CorvaneControl;
class UniversalSocket;

class ZuFTPServer : public ZuRunable, private FtpReception::Pool {
public:
    // Default settings, no control, not running.
    ZuFTPServer();
    ZuFTPServer(CorvaneControl* control, const ZuFTPServerCFG& settings);
    // Stops a running server (joined for a second).
    ~ZuFTPServer() override;
    ZuFTPServer(const ZuFTPServer&) = delete;
    ZuFTPServer& operator=(const ZuFTPServer&) = delete;

    // Copies the settings and keeps the control (not owned; may be null).
    void configure(CorvaneControl* control, const ZuFTPServerCFG& settings);
    // Stops a running server first (joined for a second; when it does not end, nothing else
    // happens), logs the start, binds the listener (backlog 15), fills listenName and listenIP of
    // the server's settings and starts the thread. Throws the ZuSocketException of the socket
    // when the listener cannot be created or bound; the thread is not started then.
    void start();
    // Ends the thread: wakes the reception, which closes the sessions waiting for their login;
    // the thread stops every worker and closes the listener before it ends. With join waits up
    // to ms milliseconds. Returns whether the thread has ended (true when it was not running);
    // when it has not, the listener is closed and the thread is given up and still uses this
    // object, which the owner must then keep alive.
    bool stop(bool join, ZuULong ms);
    bool isActive() const { return thread.isActive(); }
    // True until run() has returned, also for a thread that stop gave up: once false, the thread
    // no longer uses this object. Thread-safe.
    bool isRunning() const { return active.load(); }
    // Creates the certificate pair (folders included) when the key file is missing. Throws
    // SSLException "FTP-Server SSL Certificate could not been created." (-1) when a file cannot
    // be written.
    void ensureCertificate();
    // The thread body: makes and starts the workers and accepts until stopped.
    void run() override;

    const ZuFTPServerCFG& getSettings() const { return settings; }
    // The port the listener is bound to (the system's choice when ftpPort is 0).
    int getPort() const { return boundPort; }

private:
    void startWorkers();
    // FtpReception::Pool, on the listener's thread.
    bool hasFreeWorker() const override;
    bool handOver(const UniversalSocket& socket,
                  const ZuFTPServerWorker::Arrival& arrival) override;
    // Ends every session in a worker whose login time is over, and cuts off those ended so
    // earlier that still wait in a write to a client that reads nothing.
    void tick() override;
    void stopWorkers();
    void resolveListenAddress();
    void log(const char* message, int level);

    ZuFTPServerCFG settings;
    FtpUploadJournal uploadJournal;
    ZuServerSocket listener;
    std::atomic<bool> stopRequested;
    std::vector<std::unique_ptr<ZuFTPServerWorker>> workers;
    CorvaneControl* control;
    int handOffPosition;
    int boundPort;
    // The TLS context of AUTH TLS on the reception, and of the data connections of its sessions.
    SSLContext tlsContext;
    // Made by start for each run of the thread (stop wakes it from another thread).
    std::unique_ptr<FtpReception> reception;
};
