#pragma once
// The console program's stand-in for a console control handler: SIGINT, SIGTERM and SIGHUP are
// blocked in every thread and taken by one thread of their own, which lets the program clean up
// and then hands the signal back to the system's default action, or, for SIGTERM, lets the
// program stop in order.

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

}  // namespace os
