#include "FCGIProcessPool.h"

#include "ZuException.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>

namespace {

// How long a new process may take until it accepts on its socket.
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto START_POLL = std::chrono::milliseconds(5);
// The variable through which php-cgi learns after how many requests it ends itself, and the
// value the pool gives it when the server's environment names none. php-cgi's own default of
// 500 would restart a busy pool's processes every few seconds, each restart a stall of its own.
constexpr const char* LIMIT_VARIABLE = "PHP_FCGI_MAX_REQUESTS";
constexpr const char* DEFAULT_LIMIT = "10000";
// Each slot's php-cgi runs as a master with one worker (PHP_FCGI_CHILDREN=1): the worker that
// served the limit ends and the master forks the next one at once, a copy of a started PHP. A
// fresh php-cgi costs tens of milliseconds of CPU (its extensions are loaded and linked) and
// its slot stays out of service meanwhile; a fork costs a fraction of that and keeps the
// compiled scripts in the slot's opcache.
constexpr const char* CHILDREN_VARIABLE = "PHP_FCGI_CHILDREN";

// pattern with every "%i" replaced by the slot number, as text (never a printf format).
std::string slotText(const std::string& pattern, int slot)
{
    std::string number = std::to_string(slot);
    std::string text;
    std::size_t start = 0;
    for (std::size_t at; (at = pattern.find("%i", start)) != std::string::npos; start = at + 2)
        text.append(pattern, start, at - start).append(number);
    return text.append(pattern, start, std::string::npos);
}

// A connection to the Unix socket at path is accepted (into its queue).
bool accepts(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Closes a kept connection to a pool process (nothing for -1) and marks it closed.
void closeConnection(int& connection)
{
    if (connection >= 0)
        ::close(connection);
    connection = -1;
}

// Whether slot command lines include command, found once per table of them: the waiters of one
// thread share their table, and a release looks at many waiters with the pool's lock held.
class UsableSlots {
public:
    explicit UsableSlots(std::string_view command) : command(command) {}
    bool in(const std::vector<std::string>& commands)
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (known[i].first == &commands)
                return known[i].second;
        }
        bool found = std::find(commands.begin(), commands.end(), command) != commands.end();
        if (count < known.size())
            known[count++] = {&commands, found};
        return found;
    }

private:
    std::string_view command;
    std::array<std::pair<const std::vector<std::string>*, bool>, 8> known{};
    std::size_t count = 0;
};

[[noreturn]] void cannotStart(const std::string& command)
{
    throw ZuException(ZuFormattedString("Cannot create process: %s", command.c_str()), -1);
}

}  // namespace

FCGIProcessPool& FCGIProcessPool::instance()
{
    static FCGIProcessPool pool;
    return pool;
}

FCGIProcessPool::FCGIProcessPool()
{
    const char* limit = std::getenv(LIMIT_VARIABLE);
    limitText = limit != nullptr && *limit != '\0' ? limit : DEFAULT_LIMIT;
    requestLimit = std::strtoul(limitText.c_str(), nullptr, 10);
}

// The server's environment with the request limit the pool counts with, so that PHP and the
// pool agree on when a process ends.
std::string FCGIProcessPool::processEnvironment() const
{
    const std::string entry = std::string(LIMIT_VARIABLE) + "=";
    const std::string children = std::string(CHILDREN_VARIABLE) + "=";
    std::string block;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, entry.c_str(), entry.size()) == 0 ||
            std::strncmp(*e, children.c_str(), children.size()) == 0)
            continue;
        block.append(*e).push_back('\0');
    }
    block.append(entry).append(limitText).push_back('\0');
    block.append(children).append("1").push_back('\0');
    return block;
}

FCGIProcessPool::~FCGIProcessPool()
{
    stopAll();
    {
        std::lock_guard<std::mutex> guard(starterLock);
        starterStop = true;
    }
    starterWake.notify_all();
    if (starter.joinable())
        starter.join();
}

void FCGIProcessPool::createJobObject()
{
    ensureStarter();
}

void FCGIProcessPool::setMaxProcesses(int count)
{
    maxProcesses.store(count);
}

ZuULong FCGIProcessPool::getProcessCount() const
{
    Lock guard(lock);
    return processes.size();
}

ZuString FCGIProcessPool::getSocketFolder()
{
    // A lock of its own: every request asks for the folder, and the pool's lock is busy.
    Lock guard(folderLock);
    if (socketFolder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/corvane-fcgi-XXXXXX";
        // mkdtemp makes the folder with mode 0700: only the server's user reaches the sockets.
        if (mkdtemp(pattern.data()) == nullptr)
            throw ZuException(ZuFormattedString("Cannot create the FastCGI socket folder: %s",
                                                pattern.c_str()),
                              -1);
        socketFolder = pattern;
    }
    return ZuString(socketFolder.c_str());
}

Process* FCGIProcessPool::acquire(const char* commandPattern, ZuString& address, int waitMs,
                                  KeptConnection* kept)
{
    std::string addresses(static_cast<const char*>(address));
    address = "";
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    Waiter waiter;
    waiter.wantsConnection = kept != nullptr;
    // The slots' names are made outside the lock, which every request takes.
    nameSlots(waiter, commandPattern, addresses.c_str(), maxProcesses.load());
    Lock guard(lock);
    for (;;) {
        std::size_t start = waiter.commands().size();
        Entry* entry = takeIdle(waiter, start);
        if (entry == nullptr && start < waiter.commands().size())
            entry = startSlot(guard, waiter.commands()[start], waiter.addresses()[start]);
        if (entry == nullptr)
            entry = waitForRelease(guard, waiter, deadline);
        if (entry != nullptr) {
            // A process handed over by a release comes without the lock held; its address and
            // process stay as they are while it is lent, and its connection came with it.
            address = entry->address.c_str();
            if (kept != nullptr && entry == waiter.given) {
                *kept = waiter.kept;
            } else if (kept != nullptr) {
                *kept = entry->takeConnection();
            }
            return entry->process.get();
        }
        if (!waiter.rescan)
            return nullptr;
        waiter.rescan = false;
    }
}

// The names are made once per thread and pair of patterns (a loop asks with the same patterns
// request after request) and shared by the requests that use them.
void FCGIProcessPool::nameSlots(Waiter& waiter, const char* commands, const char* addresses,
                                int slots)
{
    thread_local std::shared_ptr<const SlotNames> last;
    if (!last || last->commands.size() != static_cast<std::size_t>(slots) ||
        last->commandPattern != commands || last->addressPattern != addresses) {
        auto names = std::make_shared<SlotNames>();
        names->commandPattern = commands;
        names->addressPattern = addresses;
        for (int slot = 0; slot < slots; ++slot) {
            names->commands.push_back(slotText(names->commandPattern, slot));
            names->addresses.push_back(slotText(names->addressPattern, slot));
        }
        last = std::move(names);
    }
    waiter.names = last;
}

FCGIProcessPool::Lend FCGIProcessPool::lend(Claim& claim, const char* commandPattern,
                                            const char* addressPattern, Process*& process,
                                            ZuString& address, KeptConnection& kept)
{
    Waiter& waiter = claim.waiter;
    nameSlots(waiter, commandPattern, addressPattern, maxProcesses.load());
    waiter.wantsConnection = true;
    waiter.thread = std::this_thread::get_id();
    waiter.given = nullptr;
    waiter.rescan = false;
    waiter.woken = false;
    Lock guard(lock);
    std::size_t start = waiter.commands().size();
    if (Entry* entry = takeIdle(waiter, start)) {
        address = entry->address.c_str();
        kept = entry->takeConnection();
        process = entry->process.get();
        return Lend::LENT;
    }
    if (start < waiter.commands().size())
        return Lend::START_NEEDED;
    queue(waiter);
    claim.queued = true;
    return Lend::QUEUED;
}

Process* FCGIProcessPool::collect(Claim& claim, ZuString& address, KeptConnection& kept,
                                  bool& again)
{
    Waiter& waiter = claim.waiter;
    again = false;
    if (!claim.queued || !waiter.woken)
        return nullptr;  // only its owner changes queued; a note follows a wake
    claim.queued = false;
    if (waiter.given == nullptr) {
        // Woken for a change of the slots: it is still listed.
        Lock guard(lock);
        waiters.remove(&waiter);
        again = true;
        return nullptr;
    }
    // Handed a process: the giver took the claim off the list, and nobody else changes it.
    address = waiter.given->address.c_str();
    kept = waiter.kept;
    return waiter.given->process.get();
}

void FCGIProcessPool::withdraw(Claim& claim)
{
    Waiter& waiter = claim.waiter;
    Entry* given = nullptr;
    if (!claim.queued)
        return;  // only its owner changes that
    {
        Lock guard(lock);
        claim.queued = false;
        waiters.remove(&waiter);
        given = waiter.woken ? waiter.given : nullptr;
    }
    if (given != nullptr)
        release(given->process.get(), true, waiter.kept.fd, waiter.kept.timeoutMs);
}

// The first idle process of the waiter's slots, marked busy; else null, with start set to the
// first slot that needs a process (none, or one that ended by itself) when there is one.
FCGIProcessPool::Entry* FCGIProcessPool::takeIdle(const Waiter& waiter, std::size_t& start)
{
    for (std::size_t slot = 0; slot < waiter.commands().size(); ++slot) {
        auto found = processes.find(waiter.commands()[slot]);
        if (found == processes.end()) {
            if (start == waiter.commands().size() && started.count(waiter.addresses()[slot]) == 0)
                start = slot;
            continue;
        }
        Entry& entry = *found->second;
        // A lent process belongs to its borrower until it is given back, even when it ended.
        if (entry.process->isBusy())
            continue;
        if (entry.process->isRunning()) {
            entry.process->setBusy(true);
            return &entry;
        }
        // Ended by itself (a crash, a kill): its slot is started again.
        endProcess(entry);
        started.erase(entry.address);
        processes.erase(found);
        if (start == waiter.commands().size())
            start = slot;
    }
    return nullptr;
}

// Waits until a process is handed over, the slots change (rescan) or the deadline passes. A
// process handed over is returned with the lock released (the giver took the waiter off the
// list); otherwise the lock is held again.
FCGIProcessPool::Entry* FCGIProcessPool::waitForRelease(Lock& guard, Waiter& waiter,
                                                        Clock::time_point deadline)
{
    queue(waiter);
    guard.unlock();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    bool woke = waiter.wake.wait(std::max<std::int64_t>(left, 0));
    if (woke && waiter.given != nullptr)
        return waiter.given;
    guard.lock();
    // A wake that came with the time-out is taken, so it never counts for a later wait.
    if (!woke && waiter.woken)
        waiter.wake.wait(0);
    waiter.woken = false;
    waiters.remove(&waiter);
    return waiter.given;
}

// Wakes a waiter once; called with the lock held.
void FCGIProcessPool::wakeWaiter(Waiter& waiter)
{
    waiter.woken = true;
    if (waiter.ready)
        waiter.ready();
    else
        waiter.wake.release();
}

// Starts the slot's process without holding the lock: the slot is entered first, lent to this
// caller, so no other request takes or starts it meanwhile.
FCGIProcessPool::Entry* FCGIProcessPool::startSlot(Lock& guard, const std::string& command,
                                                   const std::string& address)
{
    auto made = std::make_unique<Entry>();
    Entry* entry = made.get();
    entry->process = std::make_unique<Process>();
    entry->process->setBusy(true);
    entry->address = address;
    entry->starting = true;
    processes[command] = std::move(made);
    started[address] = command;
    guard.unlock();
    std::exception_ptr failure;
    try {
        startProcess(*entry->process, command, address);
    } catch (ZuException&) {
        failure = std::current_exception();
    }
    guard.lock();
    entry->starting = false;
    bool orphan = false;
    entryOf(entry->process.get(), orphan);
    if (orphan) {
        // stopAll ran meanwhile: the new process goes too.
        endProcess(*entry);
        auto it = std::find_if(orphans.begin(), orphans.end(),
                               [entry](const auto& o) { return o.get() == entry; });
        orphans.erase(it);
        cannotStart(command);
    }
    if (failure) {
        started.erase(address);
        processes.erase(command);
        rescanAll();
        std::rethrow_exception(failure);
    }
    return entry;
}

// The entry of a lent process; orphan tells that stopAll took it out of the tables.
FCGIProcessPool::Entry* FCGIProcessPool::entryOf(Process* process, bool& orphan)
{
    auto found = processes.find(static_cast<const char*>(process->getCommandLine()));
    if (found != processes.end() && found->second->process.get() == process) {
        orphan = false;
        return found->second.get();
    }
    for (auto& entry : orphans) {
        if (entry->process.get() == process) {
            orphan = true;
            return entry.get();
        }
    }
    // Not started yet (its command line is still empty): look it up by object.
    for (auto& entry : processes) {
        if (entry.second->process.get() == process) {
            orphan = false;
            return entry.second.get();
        }
    }
    orphan = true;
    return nullptr;
}

void FCGIProcessPool::rescanAll()
{
    for (Waiter* waiter : waiters) {
        if (!waiter->woken) {
            waiter->rescan = true;
            wakeWaiter(*waiter);
        }
    }
}

// Starts the process on the starter thread and waits until it accepts on address.
void FCGIProcessPool::startProcess(Process& process, const std::string& command,
                                   const std::string& address)
{
    // A socket file left by an earlier process of the slot would make the bind fail.
    unlink(address.c_str());
    Process::Options options;
    options.streams = Process::Streams::NULL_DEVICE;
    // The master ends its worker (its whole process group) on SIGTERM; a SIGKILL would leave
    // the worker behind, listening.
    options.deathSignal = SIGTERM;
    process.setOptions(options);
    std::promise<void> result;
    const std::string environment = processEnvironment();
    {
        std::lock_guard<std::mutex> guard(starterLock);
        starterJobs.push_back([&process, &command, &environment, &result] {
            try {
                process.start(command.c_str(), environment.c_str());
                result.set_value();
            } catch (...) {
                result.set_exception(std::current_exception());
            }
        });
    }
    ensureStarter();
    starterWake.notify_all();
    result.get_future().get();
    waitUntilAccepting(process, address, command);
}

// Bounded wait until the new process accepts connections on its socket; a process that ends or
// does not listen in time is killed and counts as not started.
void FCGIProcessPool::waitUntilAccepting(Process& process, const std::string& address,
                                         const std::string& command)
{
    auto deadline = Clock::now() + START_LIMIT;
    while (!accepts(address)) {
        if (!process.isRunning() || Clock::now() >= deadline) {
            process.kill();
            process.close();
            unlink(address.c_str());
            cannotStart(command);
        }
        std::this_thread::sleep_for(START_POLL);
    }
}

void FCGIProcessPool::release(Process* process, bool clean, int connection,
                              int connectionTimeout)
{
    if (process == nullptr) {
        closeConnection(connection);
        return;
    }
    std::unique_ptr<Entry> ended;
    {
        Lock guard(lock);
        bool orphan = false;
        Entry* entry = entryOf(process, orphan);
        if (orphan) {
            closeConnection(connection);
            auto it = std::find_if(orphans.begin(), orphans.end(),
                                   [entry](const auto& o) { return o.get() == entry; });
            if (it != orphans.end())
                orphans.erase(it);
            return;
        }
        // One connection per process: a connection given back replaces one kept before (a
        // borrower that did not take it).
        if (connection >= 0) {
            closeConnection(entry->connection);
            entry->connection = connection;
            entry->connectionTimeout = connectionTimeout;
        }
        if (clean) {
            if (requestLimit != 0 && ++entry->served >= requestLimit) {
                // PHP's worker closed the connection after its last answer and ended; the
                // slot's master forks the next, which takes the next borrower's connection.
                entry->served = 0;
                closeConnection(entry->connection);
            }
            handOver(guard, *entry);
            return;
        }
        const std::string_view command(process->getCommandLine());
        auto found = processes.find(command);
        ended = std::move(found->second);
        processes.erase(found);
        started.erase(ended->address);
        // The slot is free to start again: the longest waiting request that can use it does.
        for (Waiter* waiter : waiters) {
            if (waiter->canUse(command)) {
                // One already woken looks again anyway.
                if (!waiter->woken) {
                    waiter->rescan = true;
                    wakeWaiter(*waiter);
                }
                break;
            }
        }
    }
    endProcess(*ended);
}

// Hands a process given back straight to the waiting request pickWaiter chooses, else marks it
// idle; called with the lock held, which it releases. A claim's note is sent after the lock is
// released (it makes a system call); the claim may be gone by then, its note not.
void FCGIProcessPool::handOver(Lock& guard, Entry& entry)
{
    auto it = pickWaiter(std::string_view(entry.process->getCommandLine()));
    if (it == waiters.end()) {
        entry.process->setBusy(false);
        return;
    }
    Waiter* waiter = *it;
    waiter->given = &entry;
    if (waiter->wantsConnection)
        waiter->kept = entry.takeConnection();
    waiters.erase(it);
    if (!waiter->ready) {
        wakeWaiter(*waiter);
        return;
    }
    waiter->woken = true;
    std::function<void()> note = waiter->ready;
    guard.unlock();
    note();
}

// The waiter a process of command given back goes to (see MAX_PASSED_OVER): the first claim of
// this thread that can use it when no waiter before it has been passed over the bound number of
// times, else the longest waiting one; every waiter passed over counts it. end() when none can
// use it. Called with the lock held.
std::list<FCGIProcessPool::Waiter*>::iterator FCGIProcessPool::pickWaiter(
    std::string_view command)
{
    const std::thread::id self = std::this_thread::get_id();
    UsableSlots usable(command);
    auto oldest = waiters.end();
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        Waiter& waiter = **it;
        if (waiter.woken || !usable.in(waiter.commands()))
            continue;
        if (waiter.thread == self) {
            for (auto before = oldest == waiters.end() ? it : oldest; before != it; ++before) {
                if (!(*before)->woken && usable.in((*before)->commands()))
                    ++(*before)->passedOver;
            }
            return it;
        }
        if (oldest == waiters.end())
            oldest = it;
        if (waiter.passedOver >= MAX_PASSED_OVER)
            break;
    }
    return oldest;
}

bool FCGIProcessPool::Waiter::canUse(std::string_view command) const
{
    return std::find(commands().begin(), commands().end(), command) != commands().end();
}

// Puts a waiter at the end of the queue; called with the lock held.
void FCGIProcessPool::queue(Waiter& waiter)
{
    waiter.passedOver = 0;
    waiters.push_back(&waiter);
}

std::size_t FCGIProcessPool::getWaitingCount() const
{
    Lock guard(lock);
    return waiters.size();
}

void FCGIProcessPool::stopAll()
{
    std::vector<std::unique_ptr<Entry>> ended;
    {
        Lock guard(lock);
        for (auto& entry : processes) {
            // A lent process stays with its borrower until it is given back.
            if (entry.second->process->isBusy())
                orphans.push_back(std::move(entry.second));
            else
                ended.push_back(std::move(entry.second));
        }
        processes.clear();
        started.clear();
        // A process still being started is ended by its starter, which finds it here.
        for (auto& entry : orphans) {
            if (!entry->starting)
                endProcess(*entry);
        }
        for (auto& entry : ended)
            endProcess(*entry);
        Lock folderGuard(folderLock);
        if (!socketFolder.empty()) {
            rmdir(socketFolder.c_str());
            socketFolder.clear();
        }
        rescanAll();
    }
}

void FCGIProcessPool::endProcess(Entry& entry)
{
    closeConnection(entry.connection);
    entry.process->kill();
    unlink(entry.address.c_str());
}

void FCGIProcessPool::ensureStarter()
{
    std::lock_guard<std::mutex> guard(starterLock);
    if (!starter.joinable() && !starterStop)
        starter = std::thread([this] { runStarter(); });
}

// The thread every pool process is started from: a process's parent-death signal follows the
// thread that started it, so this thread lives as long as the pool.
void FCGIProcessPool::runStarter()
{
    std::unique_lock<std::mutex> guard(starterLock);
    for (;;) {
        starterWake.wait(guard, [this] { return starterStop || !starterJobs.empty(); });
        if (starterJobs.empty())
            return;
        std::vector<std::function<void()>> jobs;
        jobs.swap(starterJobs);
        guard.unlock();
        for (auto& job : jobs)
            job();
        guard.lock();
    }
}
