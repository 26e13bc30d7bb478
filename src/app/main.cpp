// corvane_cmd: the console program's entry.

#include "runtime/ConsoleProgram.h"
#include "runtime/InstanceLock.h"
#include "runtime/ServerComponents.h"

#include "OsProcess.h"
#include "OsSignals.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask and only the signal thread
    // takes SIGINT, SIGTERM and SIGHUP.
    os::blockTerminationSignals();
    // Answers are built and sent in blocks of up to hundreds of KiB: their freed memory stays
    // with the allocator for the next request rather than going back to the system and being
    // faulted in again (an idle server gives it back: os::releaseFreedMemory).
    os::keepFreedMemoryUpTo(1024 * 1024);
    // Held for the whole run: a desktop program started meanwhile finds it and ends.
    InstanceLock instance(InstanceLock::defaultPath(), false);
    return runConsoleProgram(argc, argv, ServerComponents::builtIn());
}
