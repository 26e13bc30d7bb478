#pragma once
// The console program's stand-in for a console control handler: SIGINT, SIGTERM and SIGHUP are
// blocked in every thread and taken by one thread of their own, which lets the program clean up
// and then hands the signal back to the system's default action.

#include <functional>

namespace os {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Threads started afterwards inherit the
// mask, so this is called first in main, before any thread starts.
void blockTerminationSignals();

// Starts the signal thread (detached). It waits for SIGINT, SIGTERM or SIGHUP; for the first
// that arrives it calls onSignal(signal number) on that thread, then restores the signal's
// default action, unblocks it in its own thread and raises it again, so the process ends as the
// default action says. Must be called once, after blockTerminationSignals. False when the thread
// could not be started.
bool startTerminationSignalThread(std::function<void(int)> onSignal);

}  // namespace os
