#pragma once
// Process: one child program started from a command line, with its standard input, output and
// error on pipes (or on /dev/null), that can be asked whether it still runs, waited for with a
// time-out and killed. The CGI gateway runs one program per request with it, the FastCGI process
// pool keeps its PHP processes in it and the scheduler runs its command jobs with it.
//
// The command line is split into an argument vector (splitCommandLine) and the program is started
// directly, never through a shell: the first word names the program (searched in PATH when it
// holds no "/"). The child runs in a process group of its own, so kill reaches every process it
// started that stayed in that group.
//
// The object owns every handle it holds: a descriptor is closed exactly once and set back to -1.
// getPipes gives callers the handle block itself, so the gateways can read and write the pipe
// ends directly and close single ends early (whoever closes an end sets it to -1). Used by one
// thread at a time; takes no lock.

#include "ZuString.h"

#include <string>
#include <vector>

class Process {
public:
    // The handle block. The three pipes have the parent's end and the child's end; the parent
    // keeps its copies of the child's ends after start until a caller closes them (so that a
    // read of the child's output ends when the child ends, the reader closes stdOutWr and
    // stdErrWr first). processFd is a pidfd on the child (-1 where the system has none); pid is
    // the child's process id until it is reaped. -1 means closed or none.
    struct Handles {
        int stdInRd = -1;
        int stdInWr = -1;
        int stdOutRd = -1;
        int stdOutWr = -1;
        int stdErrRd = -1;
        int stdErrWr = -1;
        int processFd = -1;
        long pid = -1;
    };

    // Where the child's standard streams go.
    enum class Streams {
        PIPES,        // three pipes, ends in the handle block
        NULL_DEVICE,  // input from and output to /dev/null; no pipes are made
    };

    // Start options, kept across starts until changed.
    struct Options {
        Streams streams = Streams::PIPES;
        // A signal the child gets when the thread that started it ends (0: none). A pool that
        // wants its children to die with the server starts them from one long-lived thread.
        int deathSignal = 0;
    };

    // Nothing started, every handle -1, not busy, empty command line.
    Process();
    // As above, then start(commandLine, nullptr); throws what start throws.
    explicit Process(const char* commandLine);
    // kill, then closes every handle still open.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void setOptions(const Options& options) { this->options = options; }
    const Options& getOptions() const { return options; }

    // Starts the program of commandLine (UTF-8). environment is a block of NUL-terminated
    // "name=value" entries closed by an empty entry, which replaces the environment entirely, or
    // null for the server's own. A child this object still runs is killed first and every handle
    // closed. Returns true; throws ZuException (id -1) "Cannot create process: %s" (the command
    // line) when the program cannot be started (empty command line, program not found or not
    // executable, argument list too long for the system), or one of the pipe messages
    // "Cannot create StdOutRd pipe.", "Cannot create StdErrRd pipe.", "Cannot create StdIn pipe."
    // The handles made before a failure stay held until the next start, close or the destructor.
    bool start(const char* commandLine, const char* environment);

    // True while a child is held and has not ended.
    bool isRunning() const;
    // Waits up to timeoutMs milliseconds for a running child to end (returns at once when none
    // runs). Throws ZuException (id -1) "Process Timeout: %s" (the command line) when it still
    // runs then; the child is left running.
    void wait(int timeoutMs);
    // When the child runs: SIGKILL to its whole process group, waits without limit for the
    // child's end, then closes every handle. When it ended by itself (not yet reaped), only what
    // it left running in its group is killed; the handles stay. Otherwise nothing.
    void kill();
    // The child's exit code once it ended: its exit status, or 128 + the signal that ended it
    // (a child ended by kill gives 137); -1 while it runs or when nothing was started.
    int getExitCode() const;
    // Waits up to timeoutMs milliseconds for the child to end; then the signal that ended it (a
    // crash, a kill), or 0 when it exited by itself, still runs or is not held.
    int waitForEndSignal(int timeoutMs) const;
    // The child's process id; -1 when none is held.
    long getProcessId() const { return handles.pid; }

    // Same as closeHandles.
    void close();
    // Closes, each only when open, stdin read, stdin write, stdout read, stdout write, stderr
    // write, stderr read, then releases the child: an ended child is reaped now; a running one
    // keeps running and is reaped in the background when it ends.
    void closeHandles();
    // Forgets every handle without closing it (a caller took them over).
    void clearHandles();

    // Marks a pooled process that serves a request (the FastCGI pool).
    void setBusy(bool busy) { this->busy = busy; }
    bool isBusy() const { return busy; }

    // The handle block itself.
    Handles& getPipes() { return handles; }
    const ZuString& getCommandLine() const { return commandLine; }

    // Throws ZuException(message, -1).
    [[noreturn]] static void raiseError(const char* message);

    // The words of a command line: words are separated by spaces and TABs; a double quote starts
    // or ends a quoted part, in which spaces and TABs belong to the word; 2n backslashes before a
    // double quote stand for n backslashes (the quote then opens or closes), 2n + 1 backslashes
    // before it for n backslashes and a literal double quote; other backslashes are literal.
    // "" gives an empty word.
    static std::vector<std::string> splitCommandLine(const char* commandLine);
    // The word as one quoted command-line word that splitCommandLine reads back unchanged.
    static ZuString quoteArgument(const char* word);

private:
    void createPipes();
    static void closeHandle(int& fd);

    Handles handles;
    bool busy;
    ZuString commandLine;
    Options options;
    int exitCode;  // of the child reaped last; -1 when none
};
