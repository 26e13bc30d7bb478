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
    for (;;) {
        for (int slot = 0; slot < maxProcesses; ++slot) {
            Process* process = takeSlot(slotText(commands, slot), slotText(addresses, slot));
            if (process != nullptr) {
                address = process->address.c_str();
                return process;
            }
        }
        if (slotFreed.wait_until(guard, deadline) == std::cv_status::timeout)
            return nullptr;
    }
}

// The slot's process when it is idle (marked busy), a new one when the slot has none or a dead
// one, else null (busy, or its address belongs to another command line).
FCGIProcessPool::Process* FCGIProcessPool::takeSlot(const std::string& command,
                                                    const std::string& address)
{
    auto found = processes.find(command);
    if (found != processes.end()) {
        Process& process = *found->second;
        // A lent process belongs to its borrower until it is given back, even when it ended.
        if (process.busy)
            return nullptr;
        if (!os::childEnded(process.pid)) {
            process.busy = true;
            return &process;
        }
        // Ended by itself (PHP's own request limit, a crash): start it again.
        endProcess(process);
        processes.erase(found);
        started.erase(address);
        return startSlot(command, address);
    }
    if (started.count(address) != 0)
        return nullptr;
    return startSlot(command, address);
}

FCGIProcessPool::Process* FCGIProcessPool::startSlot(const std::string& command,
                                                     const std::string& address)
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
    auto process = std::make_unique<Process>();
    process->pid = pid;
    process->busy = true;
    process->command = command;
    process->address = address;
    Process* lent = process.get();
    processes[command] = std::move(process);
    started[address] = command;
    return lent;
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
    {
        Lock guard(lock);
        if (process->stopped) {
            delete process;
        } else if (clean && (requestLimit == 0 || ++process->served < requestLimit)) {
            process->busy = false;
        } else {
            endProcess(*process);
            started.erase(process->address);
            processes.erase(process->command);
        }
    }
    slotFreed.notify_all();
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
    }
    slotFreed.notify_all();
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
