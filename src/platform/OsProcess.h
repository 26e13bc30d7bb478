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

// This process's id.
unsigned long processId();

// The resident memory of this process in bytes (VmRSS of /proc/self/status); false when the
// system does not tell it.
bool residentMemoryBytes(std::uint64_t& bytes);

// Raises this process's limit of open descriptors to at least wanted (as far as the hard limit
// allows). Returns the limit in force afterwards.
std::uint64_t raiseDescriptorLimit(std::uint64_t wanted);

}  // namespace os
