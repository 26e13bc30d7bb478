/*
 * Turns a command line into a running child process and manages that child until it is reaped.
 * start splits the line into words, finds the program, makes the pipes and hands everything to the
 * os layer, which does the launching, waiting, killing and reaping. The handle block and exitCode
 * are the shared state: while pid is 0 or more a child is held and its status is asked from the os
 * layer; once it is reaped, pid is -1 and exitCode holds the result. Failures surface as
 * exceptions through raiseError.
 */
#include "Process.h"

#include "OsProcess.h"
#include "ZuException.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// The result is a copy, so after a reap the caller must set handles.pid and handles.processFd to
// -1 itself.
os::ChildHandle childOf(const Process::Handles& handles)
{
    os::ChildHandle child;
    child.pid = handles.pid;
    child.pidfd = handles.processFd;
    return child;
}

[[noreturn]] void cannotCreateProcess(const ZuString& commandLine)
{
    Process::raiseError(ZuFormattedString("Cannot create process: %s",
                                          static_cast<const char*>(commandLine)));
}

// The entries of an environment block as a null-terminated vector of pointers into it.
std::vector<char*> environmentEntries(const char* block)
{
    // For "A=1", NUL, "B=2", NUL, NUL the loop steps 4 bytes per entry and yields two pointers
    // plus the closing null. The block must outlive the vector.
    std::vector<char*> entries;
    for (const char* p = block; *p != 0; p += std::strlen(p) + 1)
        entries.push_back(const_cast<char*>(p));
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

Process::Process() : busy(false), exitCode(-1) {}

// Because the delegated constructor has already completed, the destructor still runs when start
// throws, and closes pipes made before the failure.
Process::Process(const char* commandLine) : Process()
{
    start(commandLine, nullptr);
}

Process::~Process()
{
    // kill leaves the handles open when the child had already ended or none was held, so
    // closeHandles must follow.
    kill();
    closeHandles();
}

bool Process::start(const char* commandLine, const char* environment)
{
    kill();
    closeHandles();
    // Reset only after closeHandles, which may have stored the previous child's code here.
    exitCode = -1;
    this->commandLine = commandLine;
    if (options.streams == Streams::PIPES)
        createPipes();

    std::vector<std::string> words = splitCommandLine(commandLine);
    std::string program;
    if (words.empty() || !os::findProgram(words[0], program))
        cannotCreateProcess(this->commandLine);
    // argv points into the strings of words, so words must not change until startChild has
    // returned.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment != nullptr)
        envp = environmentEntries(environment);

    os::ChildLaunch launch;
    launch.path = program.c_str();
    launch.argv = argv.data();
    // An empty block still gives a non-null envp holding just the terminator, which is different
    // from null, the server's own environment.
    launch.envp = environment != nullptr ? envp.data() : nullptr;
    launch.stdinFd = handles.stdInRd;
    launch.stdoutFd = handles.stdOutWr;
    launch.stderrFd = handles.stdErrWr;
    launch.deathSignal = options.deathSignal;
    os::ChildHandle child;
    if (os::startChild(launch, child) != 0)
        cannotCreateProcess(this->commandLine);
    handles.pid = child.pid;
    handles.processFd = child.pidfd;
    return true;
}

// Output pipe first, then error, then input, each end close-on-exec: the child gets its own three
// ends as 0, 1 and 2 and nothing else, and no other child inherits them.
void Process::createPipes()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        raiseError("Cannot create StdOutRd pipe.");
    // Each pair is stored before the next pipe is made, so a later failure leaves no descriptor
    // without an owner.
    handles.stdOutRd = fds[0];
    handles.stdOutWr = fds[1];
    if (pipe2(fds, O_CLOEXEC) != 0)
        raiseError("Cannot create StdErrRd pipe.");
    handles.stdErrRd = fds[0];
    handles.stdErrWr = fds[1];
    if (pipe2(fds, O_CLOEXEC) != 0)
        raiseError("Cannot create StdIn pipe.");
    handles.stdInRd = fds[0];
    handles.stdInWr = fds[1];
}

bool Process::isRunning() const
{
    return handles.pid >= 0 && !os::childHasEnded(childOf(handles));
}

void Process::wait(int timeoutMs)
{
    if (!isRunning())
        return;
    if (!os::waitForChildEnd(childOf(handles), timeoutMs))
        raiseError(ZuFormattedString("Process Timeout: %s",
                                     static_cast<const char*>(commandLine)));
}

void Process::kill()
{
    if (handles.pid < 0)
        return;
    // The group also holds what the program started; an ended program may have left some behind.
    os::ChildHandle child = childOf(handles);
    // Read before the group is killed; afterwards a running child could no longer be told from one
    // that had ended by itself.
    bool running = !os::childHasEnded(child);
    os::killChildGroup(child);
    if (!running)
        return;
    exitCode = os::reapChild(child);
    // Cleared before closeHandles, which would otherwise reap the same child a second time.
    handles.pid = -1;
    handles.processFd = -1;
    closeHandles();
}

int Process::getExitCode() const
{
    if (handles.pid < 0)
        return exitCode;
    return os::childExitCode(childOf(handles));
}

int Process::waitForEndSignal(int timeoutMs) const
{
    if (handles.pid < 0)
        return 0;
    os::ChildHandle child = childOf(handles);
    if (!os::waitForChildEnd(child, timeoutMs))
        return 0;
    return os::childEndSignal(child);
}

void Process::close()
{
    closeHandles();
}

void Process::closeHandles()
{
    closeHandle(handles.stdInRd);
    closeHandle(handles.stdInWr);
    closeHandle(handles.stdOutRd);
    closeHandle(handles.stdOutWr);
    closeHandle(handles.stdErrWr);
    closeHandle(handles.stdErrRd);
    if (handles.pid < 0)
        return;
    os::ChildHandle child = childOf(handles);
    if (os::childHasEnded(child))
        exitCode = os::reapChild(child);
    else
        os::reapChildInBackground(child);
    // A child released while running leaves exitCode at the -1 set by start, as its later end is
    // not recorded here.
    handles.pid = -1;
    handles.processFd = -1;
}

void Process::clearHandles()
{
    handles = Handles();
}

void Process::closeHandle(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void Process::raiseError(const char* message)
{
    throw ZuException(message, -1);
}

std::vector<std::string> Process::splitCommandLine(const char* commandLine)
{
    std::vector<std::string> words;
    const char* p = commandLine != nullptr ? commandLine : "";
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == 0)
            return words;
        std::string word;
        bool quoted = false;
        // An unclosed quote runs to the end of the text, and the word is still kept.
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                std::size_t n = 0;
                while (p[n] == '\\')
                    ++n;
                if (p[n] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // and a quote give one backslash and toggle quoting.
                    word.append(n / 2, '\\');
                    if (n % 2 == 1)
                        word += '"';
                    else
                        quoted = !quoted;
                    p += n + 1;
                } else {
                    word.append(n, '\\');
                    p += n;
                }
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                word += *p++;
            }
        }
        words.push_back(std::move(word));
    }
}

ZuString Process::quoteArgument(const char* word)
{
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char* p = word; *p != 0; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            // For one backslash before a quote this writes three, which splitCommandLine halves to
            // one and reads the quote as literal.
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += *p;
    }
    // Before the closing quote every backslash is doubled so that it stays literal.
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return ZuString(quoted.c_str());
}
