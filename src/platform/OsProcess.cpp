#include "OsProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

namespace {

// The file program names: itself when it holds a "/", else the first executable match in PATH.
bool findProgram(const std::string& program, std::string& path)
{
    if (program.find('/') != std::string::npos) {
        path = program;
        return true;
    }
    const char* search = std::getenv("PATH");
    std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        path = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(path.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeGroupLeader(pid_t parent, int nullFd, const char* path, char** args,
                                    int errorPipe)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        signal(sig, SIG_DFL);
    dup2(nullFd, STDIN_FILENO);
    dup2(nullFd, STDOUT_FILENO);
    dup2(nullFd, STDERR_FILENO);
    execve(path, args, environ);
    int error = errno;
    ssize_t written = write(errorPipe, &error, sizeof error);
    (void)written;
    _exit(127);
}

}  // namespace

long spawnGroupLeader(const std::string& program, const std::vector<std::string>& argv,
                      int& error)
{
    std::string path;
    if (!findProgram(program, path)) {
        error = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int errorPipe[2];
    if (nullFd < 0 || pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = errno;
        if (nullFd >= 0)
            close(nullFd);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        becomeGroupLeader(parent, nullFd, path.c_str(), args.data(), errorPipe[1]);
    error = errno;
    close(nullFd);
    close(errorPipe[1]);
    if (pid > 0) {
        // Set on both sides, so the group exists whichever runs first.
        setpgid(pid, pid);
        // The pipe closes on a successful exec; an exec failure sends its errno first.
        int childError = 0;
        ssize_t n;
        do {
            n = read(errorPipe[0], &childError, sizeof childError);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof childError)) {
            int status = 0;
            waitFor(pid, status);
            error = childError;
            pid = -1;
        }
    }
    close(errorPipe[0]);
    return pid;
}

bool childEnded(long pid)
{
    int status = 0;
    pid_t result = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    return result == static_cast<pid_t>(pid) || (result < 0 && errno == ECHILD);
}

void killGroupAndReap(long pid)
{
    if (pid <= 0)
        return;
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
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

}  // namespace os
