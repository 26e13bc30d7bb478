#pragma once
// Child processes and process facts for the runtime: starting a program with an argument vector
// (never through a shell), in the background or with input on its standard input, and this
// process's id and memory use.
//
// Every child starts with an empty signal mask and the default action for SIGINT, SIGTERM, SIGHUP
// and SIGPIPE, whatever the parent blocks or ignores.

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// Starts path (a file path, no PATH search) with argv in a session of its own, its standard
// input, output and error on /dev/null. The caller does not wait for it. Returns the child's
// process id, or -1 with the errno value in error.
long spawnDetached(const std::string& path, const std::vector<std::string>& argv, int& error);

// Starts program (looked up in PATH when it holds no "/") with argv, its standard input, output
// and error on /dev/null; a background thread waits for its end so it leaves no zombie. False
// when it could not be started.
bool spawnInBackground(const std::string& program, const std::vector<std::string>& argv);

// The outcome of runWithInput.
struct ChildResult {
    bool started = false;   // the program could be started
    bool exited = false;    // it ended normally (not by a signal), so exitCode is its code
    int exitCode = 0;
};

// Runs program (looked up in PATH when it holds no "/") with argv, writes input to its standard
// input and closes it, and waits without limit for its end. Its standard output and error are
// the caller's.
ChildResult runWithInput(const std::string& program, const std::vector<std::string>& argv,
                         const std::string& input);

// ---- Child processes owned by one object (the script gateways, the FastCGI pool, the scheduler)

// What startChild starts. Every pointer stays owned by the caller and must live until startChild
// returns.
struct ChildLaunch {
    const char* path = nullptr;        // the program file (already searched, see findProgram)
    char* const* argv = nullptr;       // the argument vector, closed by a null pointer
    char* const* envp = nullptr;       // the environment, closed by a null pointer; null = ours
    int stdinFd = -1;                  // the descriptors that become the child's 0, 1 and 2;
    int stdoutFd = -1;                 // -1 puts that stream on /dev/null
    int stderrFd = -1;
    int deathSignal = 0;               // sent to the child when the starting thread ends; 0 none
};

// A started child: its process id and a pidfd on it (-1 when the system offers none). The child
// stays unreaped until reapChild, so its id (and the process group of the same number) cannot be
// taken by another process while the caller holds it.
struct ChildHandle {
    long pid = -1;
    int pidfd = -1;
};

// Starts the child in a process group of its own (group id = its process id), with an empty
// signal mask and every signal at its default action, only descriptors 0 to 2 inherited (every
// other one is marked close-on-exec in the child), and the current directory of this process.
// Never runs a shell: a file that is not executable fails. Returns 0 and fills child, or the
// errno value of the failure (fork, group, descriptors or exec).
int startChild(const ChildLaunch& launch, ChildHandle& child);

// True when path names a regular file (a link followed) that this process may execute.
bool isExecutableFile(const std::string& path);
// path := the program file that name stands for: name itself when it holds a "/", else the first
// executable regular file name in a folder of PATH (of this process; "/usr/local/bin:/usr/bin:/bin"
// when unset). False when there is none.
bool findProgram(const std::string& name, std::string& path);

// True when the child (not reaped yet) has ended. Does not reap it.
bool childHasEnded(const ChildHandle& child);
// Waits up to timeoutMs milliseconds for the child to end (not reaping it); true when it ended.
bool waitForChildEnd(const ChildHandle& child, int timeoutMs);
// The exit code of an ended, unreaped child: its status, or 128 + the signal that ended it; -1
// while it runs.
int childExitCode(const ChildHandle& child);
// The signal that ended an ended, unreaped child (a crash, a kill); 0 when it exited by itself
// or still runs.
int childEndSignal(const ChildHandle& child);
// Sends SIGKILL to the child's process group (and to the child itself, should it have left it).
void killChildGroup(const ChildHandle& child);
// Waits without limit for the child's end, reaps it, closes the pidfd and clears the handle;
// returns the exit code as childExitCode does.
int reapChild(ChildHandle& child);
// Hands the child to a background thread that reaps it when it ends (the caller no longer waits
// for it); closes the pidfd and clears the handle.
void reapChildInBackground(ChildHandle& child);

// This process's id.
unsigned long processId();

// The address the program's executable file is loaded at (its lowest loaded segment), the
// stand-in of a program's instance handle; null when the system does not tell it.
const void* programLoadAddress();

// The resident memory of this process in bytes (VmRSS of /proc/self/status); false when the
// system does not tell it.
bool residentMemoryBytes(std::uint64_t& bytes);

// Lets each of the allocator's arenas keep up to bytes of freed memory at its top for the next
// allocations instead of giving it back to the system at once, and serves blocks below bytes from
// the arenas rather than mapping and unmapping each one (fixing one limit switches off the
// allocator's own adjustment of the other, which would leave every block of 128 KiB or more
// mapped anew). Answers of tens or hundreds of KiB would otherwise have their pages released and
// faulted in anew, and every unmapping interrupts the other cores to flush their address caches.
// Call before the threads start; false when the allocator refuses a value.
bool keepFreedMemoryUpTo(std::size_t bytes);
// Gives the memory the allocator holds freed back to the system, also pages inside its arenas
// (not only at their tops). Takes a moment: for pauses, not for every request.
void releaseFreedMemory();
// Readies what the allocator keeps freed for the calling thread alone for releaseFreedMemory: the
// free top of the thread's arena goes back to the system at once, and most of its cache of small
// blocks goes back to the arena (those lying lowest, among its long-lived data, stay cached). For
// a thread that has gone quiet after a burst, before releaseFreedMemory. Takes a moment (some
// thousand allocations).
void releaseThreadMemory();

// Raises this process's limit of open descriptors to at least wanted (as far as the hard limit
// allows). Returns the limit in force afterwards.
std::uint64_t raiseDescriptorLimit(std::uint64_t wanted);

}  // namespace os
