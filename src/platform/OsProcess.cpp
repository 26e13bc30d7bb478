#include "OsProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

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

}  // namespace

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
    try {
        std::thread([pid] {
            int status = 0;
            waitFor(pid, status);
        }).detach();
    } catch (...) {
        // No thread to reap it: the child stays a zombie until this process ends.
    }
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
