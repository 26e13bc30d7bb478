#include "OsSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace os {

namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void waitAndHandOver(const std::function<void(int)>& onSignal, const std::function<bool()>& onStop)
{
    sigset_t set = terminationSignals();
    int signal = 0;
    bool stopAsked = false;
    for (;;) {
        if (sigwait(&set, &signal) != 0)
            continue;
        if (signal != SIGTERM || !onStop || stopAsked)
            break;
        stopAsked = true;
        if (!onStop())
            break;
    }
    if (onSignal)
        onSignal(signal);
    // Leave the event to the system: the default action of the signal ends the process.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
}

}  // namespace

void blockTerminationSignals()
{
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool startTerminationSignalThread(std::function<void(int)> onSignal,
                                  std::function<bool()> onStop)
{
    try {
        std::thread(waitAndHandOver, std::move(onSignal), std::move(onStop)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace os
