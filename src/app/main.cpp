// corvane_cmd: the console program's entry.

#include "runtime/ConsoleProgram.h"
#include "runtime/InstanceLock.h"
#include "runtime/ServerComponents.h"

#include "OsSignals.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask and only the signal thread
    // takes SIGINT, SIGTERM and SIGHUP.
    os::blockTerminationSignals();
    // Held for the whole run: a desktop program started meanwhile finds it and ends.
    InstanceLock instance(InstanceLock::defaultPath(), false);
    return runConsoleProgram(argc, argv, ServerComponents::builtIn());
}
