#pragma once
// FCGIProcessPool: the PHP FastCGI processes the server runs itself (handler "PHPFCGI"). Each
// slot is one process listening on its own Unix-domain socket in a private folder of this run
// (made with mkdtemp, mode 0700); a request borrows an idle slot for its whole FastCGI exchange
// and gives it back. Processes start on first need, are restarted when found dead and all end
// when the server stops.
//
// A slot i (0 to maxProcesses - 1) is named by its command line and its socket address: the two
// patterns of acquire with every "%i" replaced by the number i, as text. An address belongs to
// the first command line that started it, so hosts with different php.ini files use different
// slots.
//
// Each slot's process is a php-cgi master with one PHP worker it forks (PHP_FCGI_CHILDREN=1 in
// its environment): the worker that served PHP's request limit ends and the master forks the
// next, so a slot is not started afresh for it.
//
// Every process is started from one long-lived thread of the pool, in a process group of its own
// and with SIGTERM as its parent-death signal, so it ends with the server even when the server is
// killed (the master ends its process group on SIGTERM; PHP's own children survive a SIGKILL of
// their parent alone); stopAll kills each whole group. All operations are thread-safe.

#include "Process.h"

#include "OsSemaphore.h"

#include "runtime/ServerComponents.h"

#include "ZuString.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class FCGIProcessPool : public FastCgiPool {
public:
    // The program's one pool.
    static FCGIProcessPool& instance();

    // Empty tables, maxProcesses 15; no process and no folder yet.
    FCGIProcessPool();
    // stopAll, then ends the starter thread.
    ~FCGIProcessPool() override;
    FCGIProcessPool(const FCGIProcessPool&) = delete;
    FCGIProcessPool& operator=(const FCGIProcessPool&) = delete;

    // Starts the thread that starts the processes (also started on first need).
    void createJobObject() override;
    void setMaxProcesses(int count) override;
    int getMaxProcesses() const { return maxProcesses.load(); }
    // Kills every process group and forgets every slot; a process lent at that moment is deleted
    // when its borrower gives it back. Removes the socket folder.
    void stopAll() override;
    ZuULong getProcessCount() const override;

    // The socket folder of this run, made on first use. Throws ZuException
    // "Cannot create the FastCGI socket folder: %s" when it cannot be made.
    ZuString getSocketFolder();

    // Lends the process of the first idle slot (marked busy), starting or restarting a slot's
    // process as needed, and sets address to the slot's socket address. When every slot is busy,
    // waits up to waitMs for one to be given back; then returns null with address "". A process
    // that cannot be started throws ZuException ("Cannot create process: %s" with the command
    // line); its slot stays free for the next try.
    //
    // kept (when given) receives the connection kept with the process at its last release, now
    // the caller's, and its time-out (ms); fd -1 when there is none.
    struct KeptConnection {
        int fd = -1;
        int timeoutMs = 0;
    };
    Process* acquire(const char* commandPattern, ZuString& address, int waitMs,
                     KeptConnection* kept = nullptr);
    // Gives a lent process back. clean: the exchange ended properly and the process may serve
    // again; otherwise it is killed and its slot started afresh by a later acquire. When the
    // slot's PHP worker has served PHP's request limit, its connection is closed here (the
    // worker ends after its last answer) and the next borrower connects afresh, to the worker
    // the master forks next. The limit is PHP_FCGI_MAX_REQUESTS of the server's environment
    // when set (0: none), else 10000; the processes get it in their environment.
    //
    // connection: the borrower's open connection to the process, which the responder was asked
    // to keep (-1: none), with the receive and send time-out it was given (ms). The pool keeps it
    // for the process's next borrower when the process may serve again, and closes it otherwise
    // (also when the process ends). A connection kept before and not taken by this borrower
    // stays unless another one is given back.
    void release(Process* process, bool clean, int connection = -1, int connectionTimeout = 0);

private:
    using Lock = std::unique_lock<std::mutex>;
    using Clock = std::chrono::steady_clock;

    // One slot's process with what the pool knows of it.
    struct Entry {
        std::unique_ptr<Process> process;
        std::string address;
        unsigned long served = 0;   // exchanges that ended cleanly
        int connection = -1;        // kept open by the last borrower, or -1
        int connectionTimeout = 0;  // that connection's time-out (ms)
        bool starting = false;      // its process is being started outside the lock

        // The kept connection, now the caller's; the entry keeps none.
        KeptConnection takeConnection()
        {
            KeptConnection taken{connection, connectionTimeout};
            connection = -1;
            return taken;
        }
    };

    // The command lines and addresses of the slots of one pair of patterns.
    struct SlotNames {
        std::string commandPattern;
        std::string addressPattern;
        std::vector<std::string> commands;
        std::vector<std::string> addresses;
    };

    // A request in acquire: the slots it may use, and what a release hands it. It waits without
    // the lock and is woken once (woken): from then on nobody else changes it, so a request
    // handed a process goes on without taking the lock again.
    struct Waiter {
        std::shared_ptr<const SlotNames> names;
        const std::vector<std::string>& commands() const { return names->commands; }
        const std::vector<std::string>& addresses() const { return names->addresses; }
        bool canUse(std::string_view command) const;
        // A claim's: the thread it was made on (an event loop's); acquire's: none.
        std::thread::id thread;
        unsigned passedOver = 0;  // times a younger waiter was handed a process first
        bool wantsConnection = false;
        Entry* given = nullptr;
        KeptConnection kept;     // the given process's kept connection, when wanted
        bool rescan = false;     // the slots changed: look again
        // Set last by whoever wakes it: a waiter that finds it set may use given and kept.
        std::atomic<bool> woken{false};
        os::Semaphore wake{0};
        std::function<void()> ready;  // a claim's note instead of the semaphore
    };
    static void wakeWaiter(Waiter& waiter);
    void handOver(Lock& guard, Entry& entry);
    std::list<Waiter*>::iterator pickWaiter(std::string_view command);
    void queue(Waiter& waiter);

public:
    // A process given back goes to the longest waiting request that can use it, unless a younger
    // claim made on the giving thread (the event loop that just ended an exchange) can: that one
    // gets it, noted on its own thread with no other thread woken and no process idle meanwhile.
    // So that nobody waits long for it, a waiter is passed over (a younger one served first) at
    // most this often; then it comes first. A busy pool passes over a few waiters per release,
    // so the bound is what a wait may grow by: this many hand-overs. With 8, about two thirds of
    // a busy pool's hand-overs stay on their thread (one in the number of loops otherwise) and
    // the longest waits grow by about a tenth; 4 keeps half.
    static constexpr unsigned MAX_PASSED_OVER = 8;
    // Requests waiting for a process given back (acquire's and queued claims).
    std::size_t getWaitingCount() const;

    // ---- for an event loop, whose thread never waits -------------------------------------------

    // A request's claim on a process: it may wait in the pool's queue (as acquire does) without
    // holding its thread. ready is called once per wait, from any thread (the claim's own too)
    // and maybe with the pool's lock held (it may only post a note), when a process was handed
    // to the claim or the slots changed. The claim belongs to the thread that lends with it.
    class Claim {
    public:
        explicit Claim(std::function<void()> ready) { waiter.ready = std::move(ready); }

    private:
        friend class FCGIProcessPool;
        Waiter waiter;
        bool queued = false;
    };
    enum class Lend {
        LENT,          // a process is lent: process, address and kept are set
        QUEUED,        // every slot's process is busy: the claim waits for a release
        START_NEEDED   // a slot has no running process: only acquire starts one (it waits)
    };
    // As acquire, but never waiting and never starting a process (see Lend). kept receives the
    // process's kept connection (fd -1: none). A claim queued must be collected or withdrawn.
    Lend lend(Claim& claim, const char* commandPattern, const char* addressPattern,
              Process*& process, ZuString& address, KeptConnection& kept);
    // After the claim's ready note: the process handed to it (address and kept set), or null.
    // With null, again tells that the slots changed (the claim left the queue: lend again);
    // otherwise the claim still waits.
    Process* collect(Claim& claim, ZuString& address, KeptConnection& kept, bool& again);
    // The claim leaves the queue; a process handed to it meanwhile goes back to the pool.
    void withdraw(Claim& claim);

private:
    static void nameSlots(Waiter& waiter, const char* commands, const char* addresses,
                          int slots);

    Entry* takeIdle(const Waiter& waiter, std::size_t& start);
    Entry* waitForRelease(Lock& guard, Waiter& waiter, Clock::time_point deadline);
    Entry* startSlot(Lock& guard, const std::string& command, const std::string& address);
    Entry* entryOf(Process* process, bool& orphan);
    void rescanAll();
    void startProcess(Process& process, const std::string& command, const std::string& address);
    void waitUntilAccepting(Process& process, const std::string& address,
                            const std::string& command);
    std::string processEnvironment() const;
    static void endProcess(Entry& entry);
    void runStarter();
    void ensureStarter();

    mutable std::mutex lock;
    std::list<Waiter*> waiters;                              // longest waiting first
    // command line -> its process; address -> its command line (looked up without copies)
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> processes;
    std::map<std::string, std::string, std::less<>> started;
    std::vector<std::unique_ptr<Entry>> orphans;             // stopped while lent
    std::atomic<int> maxProcesses{15};
    // Requests after which PHP ends a process by itself (PHP_FCGI_MAX_REQUESTS; 0: no limit),
    // as a number and as the text the processes get.
    unsigned long requestLimit = 0;
    std::string limitText;
    std::mutex folderLock;       // guards socketFolder (taken after lock when both are)
    std::string socketFolder;

    // The starter thread and its queue of jobs.
    std::mutex starterLock;
    std::condition_variable starterWake;
    std::vector<std::function<void()>> starterJobs;
    std::thread starter;
    bool starterStop = false;
};
