#include "FCGIProcessPool.h"

#include "OsProcess.h"

#include "ZuException.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <future>

namespace {

// How long a new process may take until it accepts on its socket.
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto START_POLL = std::chrono::milliseconds(5);

// pattern with every "%i" replaced by the slot number, as text.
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
    // php-cgi reads the same variable from the environment it inherits.
    const char* limit = std::getenv("PHP_FCGI_MAX_REQUESTS");
    if (limit != nullptr && *limit != '\0')
        requestLimit = std::strtoul(limit, nullptr, 10);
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
    Lock guard(lock);
    maxProcesses = count;
}

ZuULong FCGIProcessPool::getProcessCount() const
{
    Lock guard(lock);
    return processes.size();
}

ZuString FCGIProcessPool::getSocketFolder()
{
    Lock guard(lock);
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

FCGIProcessPool::Process* FCGIProcessPool::acquire(const char* commandPattern, ZuString& address,
                                                   int waitMs)
{
    std::string commands(commandPattern);
    std::string addresses(static_cast<const char*>(address));
    address = "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    Lock guard(lock);
    Waiter waiter;
    for (int slot = 0; slot < maxProcesses; ++slot) {
        waiter.commands.push_back(slotText(commands, slot));
        waiter.addresses.push_back(slotText(addresses, slot));
    }
    for (;;) {
        std::size_t start = waiter.commands.size();
        Process* process = takeIdle(waiter, start);
        if (process == nullptr && start < waiter.commands.size())
            process = startSlot(guard, waiter.commands[start], waiter.addresses[start]);
        if (process == nullptr)
            process = waitForRelease(guard, waiter, deadline);
        if (process != nullptr) {
            address = process->address.c_str();
            return process;
        }
        if (!waiter.rescan)
            return nullptr;
        waiter.rescan = false;
    }
}

// The first idle process of the waiter's slots, marked busy; else null, with start set to the
// first slot that needs a process (none, or one that ended by itself) when there is one.
FCGIProcessPool::Process* FCGIProcessPool::takeIdle(const Waiter& waiter, std::size_t& start)
{
    for (std::size_t slot = 0; slot < waiter.commands.size(); ++slot) {
        const std::string& command = waiter.commands[slot];
        auto found = processes.find(command);
        if (found == processes.end()) {
            if (start == waiter.commands.size() && started.count(waiter.addresses[slot]) == 0)
                start = slot;
            continue;
        }
        Process& process = *found->second;
        // A lent process belongs to its borrower until it is given back, even when it ended.
        if (process.busy)
            continue;
        if (!os::childEnded(process.pid)) {
            process.busy = true;
            return &process;
        }
        // Ended by itself (a crash, a kill): its slot is started again.
        endProcess(process);
        started.erase(process.address);
        processes.erase(found);
        if (start == waiter.commands.size())
            start = slot;
    }
    return nullptr;
}

// Waits until a process is handed over, the slots change (rescan) or the deadline passes.
FCGIProcessPool::Process* FCGIProcessPool::waitForRelease(Lock& guard, Waiter& waiter,
                                                          Clock::time_point deadline)
{
    waiters.push_back(&waiter);
    while (waiter.given == nullptr && !waiter.rescan) {
        if (waiter.wake.wait_until(guard, deadline) == std::cv_status::timeout)
            break;
    }
    waiters.remove(&waiter);
    return waiter.given;
}

// Starts the slot's process without holding the lock: the slot is entered first, lent to this
// caller, so no other request takes or starts it meanwhile.
FCGIProcessPool::Process* FCGIProcessPool::startSlot(Lock& guard, const std::string& command,
                                                     const std::string& address)
{
    auto entry = std::make_unique<Process>();
    Process* process = entry.get();
    process->busy = true;
    process->command = command;
    process->address = address;
    processes[command] = std::move(entry);
    started[address] = command;
    guard.unlock();
    long pid = -1;
    try {
        pid = startProcess(command, address);
    } catch (ZuException&) {
        guard.lock();
        forget(process);
        rescanAll();
        throw;
    }
    guard.lock();
    if (process->stopped) {
        // stopAll ran meanwhile: the new process goes too.
        os::killGroupAndReap(pid);
        delete process;
        cannotStart(command);
    }
    process->pid = pid;
    return process;
}

// Removes a lent process from the tables and deletes it (one stopAll already took is left to
// its owner).
void FCGIProcessPool::forget(Process* process)
{
    if (process->stopped) {
        delete process;
        return;
    }
    started.erase(process->address);
    processes.erase(process->command);
}

void FCGIProcessPool::rescanAll()
{
    for (Waiter* waiter : waiters) {
        waiter->rescan = true;
        waiter->wake.notify_one();
    }
}

// Starts the program of command on the starter thread and waits until it accepts on address.
long FCGIProcessPool::startProcess(const std::string& command, const std::string& address)
{
    std::vector<std::string> argv = splitCommandLine(command);
    if (argv.empty())
        cannotStart(command);
    // A socket file left by an earlier process of the slot would make the bind fail.
    unlink(address.c_str());
    std::promise<long> result;
    {
        std::lock_guard<std::mutex> guard(starterLock);
        starterJobs.push_back([this, &argv, &result] { result.set_value(spawn(argv)); });
    }
    ensureStarter();
    starterWake.notify_all();
    long pid = result.get_future().get();
    if (pid < 0)
        cannotStart(command);
    waitUntilAccepting(pid, address, command);
    return pid;
}

long FCGIProcessPool::spawn(const std::vector<std::string>& argv)
{
    int error = 0;
    return os::spawnGroupLeader(argv[0], argv, error);
}

// Bounded wait until the new process accepts connections on its socket; a process that ends or
// does not listen in time is killed and counts as not started.
void FCGIProcessPool::waitUntilAccepting(long pid, const std::string& address,
                                         const std::string& command)
{
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (!accepts(address)) {
        if (os::childEnded(pid) || std::chrono::steady_clock::now() >= deadline) {
            os::killGroupAndReap(pid);
            unlink(address.c_str());
            cannotStart(command);
        }
        std::this_thread::sleep_for(START_POLL);
    }
}

void FCGIProcessPool::release(Process* process, bool clean)
{
    if (process == nullptr)
        return;
    std::unique_ptr<Process> ended;
    {
        Lock guard(lock);
        if (process->stopped) {
            delete process;
            return;
        }
        if (clean && (requestLimit == 0 || ++process->served < requestLimit)) {
            // Handed straight to the longest waiting request that can use it.
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                Waiter* waiter = *it;
                const auto& commands = waiter->commands;
                if (std::find(commands.begin(), commands.end(), process->command) != commands.end()) {
                    waiter->given = process;
                    waiters.erase(it);
                    waiter->wake.notify_one();
                    return;
                }
            }
            process->busy = false;
            return;
        }
        auto found = processes.find(process->command);
        ended = std::move(found->second);
        processes.erase(found);
        started.erase(process->address);
        rescanAll();
    }
    endProcess(*ended);
}

void FCGIProcessPool::stopAll()
{
    {
        Lock guard(lock);
        for (auto& entry : processes) {
            endProcess(*entry.second);
            if (entry.second->busy) {
                entry.second->stopped = true;
                static_cast<void>(entry.second.release());
            }
        }
        processes.clear();
        started.clear();
        if (!socketFolder.empty()) {
            rmdir(socketFolder.c_str());
            socketFolder.clear();
        }
        rescanAll();
    }
}

void FCGIProcessPool::endProcess(Process& process)
{
    os::killGroupAndReap(process.pid);
    unlink(process.address.c_str());
}

std::vector<std::string> FCGIProcessPool::splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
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
