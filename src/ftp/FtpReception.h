#pragma once
// FtpReception: the FTP sessions before their login, on the listener's thread. One event loop
// (epoll) accepts control connections, greets them, answers what a client may send before its
// login (USER, PASS, AUTH TLS with its handshake, FEAT, SYST, OPTS, QUIT ...) without ever
// waiting for a client (the TLS handshake too, driven by readiness), has passwords checked on
// threads of their own (FtpLoginChecks), and hands a session to a session worker of the pool once
// its login is checked, or once it asks for something only a worker does (PASV, EPSV, PORT, and
// with anonymous sessions any command below the login gate). So waiting for a login costs a
// connection and a few hundred bytes, never a worker: a person who pauses at the greeting or at
// the password keeps a place however many connections others open.
//
// Bounds: sessions that wait are closed after loginTimeout seconds; at most loginSessionBound()
// wait at once; once half of those wait, a client address with parallelLoginsPerIP waiting
// sessions is refused. When the bound is full a newcomer displaces a waiting session that has
// waited longer than a person's pause (FtpLoginBound), else it is refused. Refused and displaced
// clients are told "421 Too many connections".
//
// Everything but wake() runs on the thread that calls run().

#include "ftp/FtpLoginChecks.h"
#include "ftp/ZuFTPServerWorker.h"

#include "http/UniversalSocket.h"

#include "ZuString.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CorvaneControl;
class SSLContext;
class UserDB;
class ZuServerSocket;
struct ZuFTPServerCFG;

class FtpReception {
public:
    // What the reception needs of the worker pool it serves.
    class Pool {
    public:
        virtual ~Pool() = default;
        // Some worker could take a session now.
        virtual bool hasFreeWorker() const = 0;
        // Gives the session to a free worker; false when none takes it (for a session that has
        // not logged in: also when enough workers serve such sessions already).
        virtual bool handOver(const UniversalSocket& socket,
                              const ZuFTPServerWorker::Arrival& arrival) = 0;
        // About once a second, on the reception's thread.
        virtual void tick() = 0;
    };

    // The threads that check passwords.
    static constexpr int CHECKING_THREADS = 2;
    // The pause after a failed PASS, as the workers make it.
    static constexpr int FAILED_LOGIN_DELAY_MS = 1000;
    // A session that has waited less than this is never displaced (unless the login time is
    // shorter: then half of it).
    static constexpr int PERSON_PAUSE_MS = 30000;

    // settings, control (may be null) and pool are not owned and outlive the reception. Throws
    // ZuSocketException when the system gives no wake-up descriptor.
    FtpReception(const ZuFTPServerCFG& settings, CorvaneControl* control, Pool& pool);
    // Closes every session still waiting.
    ~FtpReception();
    FtpReception(const FtpReception&) = delete;
    FtpReception& operator=(const FtpReception&) = delete;

    // The user file whose table checks the logins (cfg/ftpuser.txt unless set).
    void setUserFile(const char* path) { userFile = path; }
    // Accepts from listener (not owned; made non-blocking here) and serves the sessions until
    // stopRequested is set and wake() called; then closes every waiting session. tls (not owned,
    // may be null: AUTH TLS then ends the session) makes the TLS handles of AUTH TLS; a session
    // handed to a worker keeps using it for its data connections, so it outlives the workers.
    // Throws ZuSocketException "Cannot accept socket." when the system gives no epoll set. A
    // failing accept (no descriptor left) is logged and accepting rests a moment.
    void run(ZuServerSocket& listener, SSLContext* tls, const std::atomic<bool>& stopRequested);
    // Wakes run (which then looks at its stop flag). Thread-safe.
    void wake();

private:
    using Clock = std::chrono::steady_clock;
    // One session that waits for its login.
    struct Waiting {
        enum class State {
            COMMANDS,   // reads command lines
            TLS_START,  // AUTH TLS answered: the handshake begins once the answer is out
            HANDSHAKE,  // the TLS handshake runs
            CHECKING,   // its PASS is being checked: nothing is read meanwhile
            PAUSED      // a failed PASS: nothing is read until its answer is due
        };

        std::uint64_t id = 0;
        UniversalSocket socket;
        std::string address;
        Clock::time_point since;
        State state = State::COMMANDS;
        ZuString out;                 // replies the socket has not taken yet, from outSent on
        ZuULong outSent = 0;
        bool writeWantsRead = false;  // a TLS write waits for input first
        bool handshakeWantsWrite = false;
        std::uint32_t events = 0;     // what epoll watches
        bool registered = false;
        ZuString userName;
        ZuString transferType = "I";
        bool utf8 = false;
        std::shared_ptr<const UserDB> users;
    };
    struct UserTable;

    void turn();
    int nextWaitMs(Clock::time_point now) const;
    void runTimers(Clock::time_point now);
    void watchListener(bool on);
    void acceptSome();
    void admit(UniversalSocket& client);
    bool makeRoomFor(const std::string& address);
    std::shared_ptr<const UserDB> currentUsers();
    void serve(Waiting& w);
    bool step(Waiting& w);
    bool stepHandshake(Waiting& w);
    bool takeLine(Waiting& w, ZuString& line);
    void execute(Waiting& w, const ZuString& line);
    void checkLogin(Waiting& w, const ZuString& password);
    void loginChecked(const FtpLoginChecks::Result& result);
    void handOver(Waiting& w, const ZuString& reply, const ZuString& line, bool loggedIn,
                  bool anonymous, const ZuString& home);
    void reply(Waiting& w, const char* text);
    void send(Waiting& w, const char* bytes);
    bool flush(Waiting& w);
    void finish(Waiting& w, const char* text);
    void watch(Waiting& w);
    // Leaves the reception (handed over, or closed by close).
    void release(Waiting& w);
    void close(Waiting& w);
    void closeAll();
    void log(const char* message, int level);

    const ZuFTPServerCFG& settings;
    CorvaneControl* control;
    Pool& pool;
    SSLContext* tls = nullptr;
    ZuString userFile;
    ZuServerSocket* listener = nullptr;
    bool acceptResting = false;
    Clock::time_point acceptRestsUntil;
    int epollFd = -1;
    int wakeFd = -1;
    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Waiting>> waiting;
    std::unordered_map<std::string, int> perAddress;
    // Sessions that left in this turn, destroyed at its end.
    std::vector<std::unique_ptr<Waiting>> ended;
    // Login deadlines and ends of failed-login pauses, each in the order they fall due (both
    // times are fixed lengths from when they were set); entries of closed sessions are skipped.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> loginDeadlines;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> pauseEnds;
    Clock::time_point nextTick;
    std::unique_ptr<UserTable> users;
    // Destroyed first: its threads wake this reception.
    std::unique_ptr<FtpLoginChecks> checks;
};
