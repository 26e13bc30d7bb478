// corvane_cmd: the console program's entry.

#include "runtime/ConsoleProgram.h"
#include "runtime/ServerComponents.h"

#include "OsSignals.h"

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the mask and only the signal thread
    // takes SIGINT, SIGTERM and SIGHUP.
    os::blockTerminationSignals();
    return runConsoleProgram(argc, argv, ServerComponents::builtIn());
}
