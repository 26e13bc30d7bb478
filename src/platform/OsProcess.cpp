#include "OsProcess.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

extern char** environ;

namespace os {

namespace {

// posix_spawn's attributes and file actions, released on every path out.
class SpawnSetup {
public:
    explicit SpawnSetup(bool newSession)
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession)
            flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void nullDevice(int fd, int flags)
    {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0);
    }
    void inputFrom(int fd) { posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO); }

    // Starts the program; returns the pid or -1, error = the errno value.
    pid_t spawn(const std::string& program, const std::vector<std::string>& argv, bool search,
                int& error)
    {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
        if (rc != 0) {
            error = rc;
            return -1;
        }
        error = 0;
        return pid;
    }

private:
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

bool waitFor(pid_t pid, int& status)
{
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Waits for pid's end on a thread of its own, so the child does not stay a zombie.
void reapInBackground(pid_t pid)
{
    try {
        std::thread([pid] {
            int status = 0;
            waitFor(pid, status);
        }).detach();
    } catch (...) {
        // No thread to reap it: the child stays a zombie until this process ends.
    }
}

void writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the child closed its input early; it will report through its exit code
        done += static_cast<std::size_t>(n);
    }
}

// ---- startChild's child side: only async-signal-safe calls between vfork and exec. The child
// borrows the parent's memory until it execs: it writes nothing but its own stack, its
// descriptors and the report pipe, so a large server is not copied page by page for every
// program it starts.

[[noreturn]] void failChild(int report, int error)
{
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void runChild(const ChildLaunch& launch, int report, int nullFd, pid_t parent)
{
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // Ignored signals (SIGPIPE in the server) would stay ignored across exec.
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &defaults, nullptr);
    }
    if (setpgid(0, 0) != 0)
        failChild(report, errno);
    if (launch.deathSignal != 0) {
        if (prctl(PR_SET_PDEATHSIG, launch.deathSignal) != 0)
            failChild(report, errno);
        // The parent may have ended before the death signal was armed.
        if (getppid() != parent)
            failChild(report, ESRCH);
    }
    // Moved above 2 first, so that a source that already is 0, 1 or 2 is not overwritten
    // before it is used.
    int sources[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = fcntl(sources[i] >= 0 ? sources[i] : nullFd, F_DUPFD, 3);
        if (moved[i] < 0)
            failChild(report, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(moved[i], i) < 0)
            failChild(report, errno);
    }
    // Only 0 to 2 reach the program, whatever a library opened without close-on-exec.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(launch.path, launch.argv, launch.envp != nullptr ? launch.envp : environ);
    failChild(report, errno);
}

int exitCodeOf(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    return 128 + info.si_status;
}

}  // namespace

int startChild(const ChildLaunch& launch, ChildHandle& child)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    // No signal handler of this process may run in the child before its actions are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid == 0)
        runChild(launch, report[1], nullFd, parent);
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(report[1]);
    close(nullFd);
    if (pid < 0) {
        close(report[0]);
        return forkError;
    }
    // Also here, so the group exists when this returns whichever side runs first.
    setpgid(pid, pid);
    int childError = 0;
    ssize_t n;
    while ((n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        waitFor(pid, status);
        return childError != 0 ? childError : ECHILD;
    }
    child.pid = pid;
    child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return 0;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool findProgram(const std::string& name, std::string& path)
{
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos) {
        path = name;
        return true;
    }
    const char* variable = getenv("PATH");
    std::string folders = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        // An empty entry means the current directory.
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (isExecutableFile(candidate)) {
            path = candidate;
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool childHasEnded(const ChildHandle& child)
{
    if (child.pid < 0)
        return true;
    if (child.pidfd >= 0) {
        struct pollfd p = {child.pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
           || info.si_pid != 0;
}

bool waitForChildEnd(const ChildHandle& child, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (!childHasEnded(child)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (child.pidfd >= 0) {
            struct pollfd p = {child.pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            // Without a pidfd there is nothing to sleep on: look again in short steps.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    return true;
}

int childExitCode(const ChildHandle& child)
{
    if (child.pid < 0)
        return -1;
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
        || info.si_pid == 0)
        return -1;
    return exitCodeOf(info);
}

int childEndSignal(const ChildHandle& child)
{
    if (child.pid < 0)
        return 0;
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
        || info.si_pid == 0 || info.si_code == CLD_EXITED)
        return 0;
    return info.si_status;
}

void killChildGroup(const ChildHandle& child)
{
    if (child.pid < 0)
        return;
    kill(-static_cast<pid_t>(child.pid), SIGKILL);
    kill(static_cast<pid_t>(child.pid), SIGKILL);
}

int reapChild(ChildHandle& child)
{
    int code = -1;
    if (child.pid >= 0) {
        siginfo_t info = {};
        int rc;
        while ((rc = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED)) != 0
               && errno == EINTR) {
        }
        if (rc == 0)
            code = exitCodeOf(info);
    }
    if (child.pidfd >= 0)
        close(child.pidfd);
    child = ChildHandle();
    return code;
}

void reapChildInBackground(ChildHandle& child)
{
    pid_t pid = static_cast<pid_t>(child.pid);
    if (child.pidfd >= 0)
        close(child.pidfd);
    child = ChildHandle();
    if (pid < 0)
        return;
    reapInBackground(pid);
}

long spawnDetached(const std::string& path, const std::vector<std::string>& argv, int& error)
{
    SpawnSetup setup(true);
    setup.nullDevice(STDIN_FILENO, O_RDONLY);
    setup.nullDevice(STDOUT_FILENO, O_WRONLY);
    setup.nullDevice(STDERR_FILENO, O_WRONLY);
    return setup.spawn(path, argv, false, error);
}

bool spawnInBackground(const std::string& program, const std::vector<std::string>& argv)
{
    SpawnSetup setup(false);
    setup.nullDevice(STDIN_FILENO, O_RDONLY);
    setup.nullDevice(STDOUT_FILENO, O_WRONLY);
    setup.nullDevice(STDERR_FILENO, O_WRONLY);
    int error = 0;
    pid_t pid = setup.spawn(program, argv, program.find('/') == std::string::npos, error);
    if (pid < 0)
        return false;
    reapInBackground(pid);
    return true;
}

ChildResult runWithInput(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& input)
{
    ChildResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid;
    {
        SpawnSetup setup(false);
        setup.inputFrom(fds[0]);
        int error = 0;
        pid = setup.spawn(program, argv, program.find('/') == std::string::npos, error);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return result;
    }
    result.started = true;
    writeAll(fds[1], input);
    close(fds[1]);
    int status = 0;
    if (waitFor(pid, status) && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

unsigned long processId()
{
    return static_cast<unsigned long>(getpid());
}

const void* programLoadAddress()
{
    // The first object the dynamic linker reports is the executable itself. Its first loadable
    // segment maps the file from its start, so the file's header (offset 0) lies at the load
    // bias plus that segment's address minus its offset (for a position-independent program
    // the bias is the whole address, for another it is 0).
    const void* address = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    *static_cast<const void**>(data) = reinterpret_cast<const void*>(
                        info->dlpi_addr + info->dlpi_phdr[i].p_vaddr - info->dlpi_phdr[i].p_offset);
                    break;
                }
            }
            return 1;  // the executable only
        },
        &address);
    return address;
}

bool residentMemoryBytes(std::uint64_t& bytes)
{
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%llu", &kib) == 1) {
            bytes = static_cast<std::uint64_t>(kib) * 1024u;
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

namespace {

// The trim threshold keepFreedMemoryUpTo fixed (0: the allocator's own).
std::atomic<std::size_t> keptFreedBytes{0};

}  // namespace

void releaseFreedMemory()
{
    ::malloc_trim(0);
}

// Two kinds of freed memory of a thread are out of malloc_trim's reach in glibc:
// - the thread's cache of freed small blocks (tcache: up to 7 of each of the 64 sizes up to
//   1032 bytes), which counts as used. After a burst its blocks lie scattered over the memory the
//   burst used, each holding its page. Taking more blocks of every size than the cache holds and
//   freeing them lowest address first leaves in the cache those that lie lowest (among the
//   thread's long-lived data) and gives the others back to the arena.
// - the free top of a thread's arena (of every arena but the process's first), which only a free
//   of 64 KiB or more gives back, and only when the top is above the trim threshold: with the
//   threshold lowered for a moment, one such free gives it back.
void releaseThreadMemory()
{
    constexpr std::size_t SIZES = 64;
    constexpr std::size_t TAKEN_PER_SIZE = 48;
    constexpr std::size_t TRIM_TRIGGER = 128 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(SIZES * TAKEN_PER_SIZE);
    for (std::size_t size = 0; size < SIZES; ++size) {
        for (std::size_t i = 0; i < TAKEN_PER_SIZE; ++i) {
            // The request that fills a block of the size exactly.
            if (void* block = std::malloc(24 + 16 * size))
                blocks.push_back(block);
        }
    }
    std::sort(blocks.begin(), blocks.end(), std::less<void*>());
    for (void* block : blocks)
        std::free(block);
    std::vector<void*>().swap(blocks);

    std::size_t kept = keptFreedBytes.load();
    if (kept > 0)
        ::mallopt(M_TRIM_THRESHOLD, 0);
    std::free(std::malloc(TRIM_TRIGGER));
    if (kept > 0)
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept));
}

bool keepFreedMemoryUpTo(std::size_t bytes)
{
    if (bytes > static_cast<std::size_t>(INT_MAX))
        return false;
    if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) != 1 ||
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)) != 1)
        return false;
    keptFreedBytes = bytes;
    return true;
}

std::uint64_t raiseDescriptorLimit(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted
                                                          : std::min<rlim_t>(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace os
