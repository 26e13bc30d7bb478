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

int waitForTermination()
{
    sigset_t set = terminationSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

// Leaves the event to the system: the default action of the signal ends the process.
void handOver(int signal)
{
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

// The first SIGTERM that onStop takes in hand lets the program stop in order; any other signal
// (and a second SIGTERM) ends it.
void waitAndHandOver(const std::function<void(int)>& onSignal, const std::function<bool()>& onStop)
{
    int signal = waitForTermination();
    if (signal == SIGTERM && onStop && onStop())
        signal = waitForTermination();
    if (onSignal)
        onSignal(signal);
    handOver(signal);
}

void waitTwice(const std::function<void(int)>& onFirstSignal)
{
    int signal = waitForTermination();
    if (onFirstSignal)
        onFirstSignal(signal);
    handOver(waitForTermination());
}

template <typename... Callbacks>
bool startSignalThread(void (*body)(const Callbacks&...), Callbacks... callbacks)
{
    try {
        std::thread(body, std::move(callbacks)...).detach();
        return true;
    } catch (...) {
        return false;
    }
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
    return startSignalThread(waitAndHandOver, std::move(onSignal), std::move(onStop));
}

bool startSessionEndSignalThread(std::function<void(int)> onFirstSignal)
{
    return startSignalThread(waitTwice, std::move(onFirstSignal));
}

}  // namespace os
