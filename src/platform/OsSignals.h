#pragma once
// The programs' stand-in for a console control handler and for the end of the desktop session:
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one thread of their own,
// which lets the program clean up and then hands the signal back to the system's default action,
// or, for the console's SIGTERM, lets the program stop in order.

#include <functional>

namespace os {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Threads started afterwards inherit the
// mask, so this is called first in main, before any thread starts.
void blockTerminationSignals();

// Starts the signal thread (detached). It waits for SIGINT, SIGTERM or SIGHUP. With onStop set,
// the first SIGTERM (what service managers and containers send to stop a program) calls
// onStop() on that thread; when it answers true the program stops in order by itself and the
// thread waits on. For any other of these signals (a second SIGTERM, or one onStop did not take
// in hand) it calls onSignal(signal number) on that thread, then restores the signal's
// default action, unblocks it in its own thread and raises it again, so the process ends as the
// default action says. Must be called once, after blockTerminationSignals. False when the thread
// could not be started.
bool startTerminationSignalThread(std::function<void(int)> onSignal,
                                  std::function<bool()> onStop = {});

// The desktop program's stand-in for the end of the desktop session: the signal thread (detached)
// calls onFirstSignal(signal number) for the first SIGINT, SIGTERM or SIGHUP and goes on waiting,
// so the program can end in its own order; a second one gets its default action as above (the
// process ends at once). Same preconditions as startTerminationSignalThread.
bool startSessionEndSignalThread(std::function<void(int)> onFirstSignal);

}  // namespace os
