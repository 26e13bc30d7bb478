#pragma once
// ZuFTPServer: the FTP server's listener. One thread accepts control connections and hands each
// to an idle session worker of a fixed pool (parallelRequests workers); when all are busy the
// client is told "421 Too many connections" at once, without a queue. Sessions that have not
// logged in yet are bounded: they end after loginTimeout seconds, and at most loginSessionBound()
// of them may wait at once. When that bound is full, a client that already has
// parallelLoginsPerIP sessions waiting is refused the same way, and any other newcomer displaces
// a waiting session (silent ones first, then those of addresses whose sessions ended before
// their login lately, from the address with the most waiting sessions, the one quiet longest),
// which is told "421 Too many connections". So the other workers stay free for users, and a user who
// logs in at once is never kept out by connections that do not. The server also makes
// sure that its own TLS certificate pair (cfg/ssl/ftp_server.crt, cfg/ssl/key/ftp_server.key)
// exists, so that clients can switch to TLS with AUTH TLS.
//
// The server manager configures and starts it on every start of the server and stops it at
// shutdown; configure, start and stop are called from that one thread.

#include "ftp/FtpUploadJournal.h"
#include "ftp/ZuFTPServerCFG.h"
#include "ftp/ZuFTPServerWorker.h"

#include "ZuServerSocket.h"
#include "ZuThread.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CorvaneControl;
class UniversalSocket;

class ZuFTPServer : public ZuRunable {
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
    // Ends the thread: closes the listener, which wakes the accept; the thread stops every worker
    // before it ends. With join waits up to ms milliseconds. Returns whether the thread has ended
    // (true when it was not running); when it has not, the thread is given up and still uses this
    // object, which the owner must then keep alive.
    bool stop(bool join, ZuULong ms);
    bool isActive() const { return thread.isActive(); }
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
    void acceptLoop();
    bool mayWaitForLogin(const UniversalSocket& client);
    bool handOffToEndingSession(const UniversalSocket& client);
    // Ends every session whose login time is over; returns the milliseconds until the next
    // login deadline (at most a second).
    int endLateLogins();
    bool handOff(const UniversalSocket& client);
    // Notes that a session from address was ended before its login (displaced or out of time).
    void noteEndedBeforeLogin(const std::string& address);
    // A session from address was ended before its login within the last loginTimeout seconds.
    bool endedBeforeLoginLately(const std::string& address) const;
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
    // noteEndedBeforeLogin's addresses and when; listener's thread only, at most
    // MAX_NOTED_ADDRESSES of them.
    std::map<std::string, std::chrono::steady_clock::time_point> endedBeforeLogin;
};
