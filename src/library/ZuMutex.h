#pragma once
// ZuMutex: a timed mutex that its owner may enter again (it leaves it as often). Unlike the
// critical section it can be waited for with a time-out. It is never shared between processes,
// and a thread that ends while holding it keeps it held.

#include <memory>

class ZuMutex {
public:
    // Both hold no mutex until create(); the flag is not used.
    ZuMutex();
    explicit ZuMutex(bool initialOwner);
    ZuMutex(const ZuMutex&) = delete;
    ZuMutex& operator=(const ZuMutex&) = delete;
    // Closes the mutex.
    ~ZuMutex();

    // Creates the mutex, held by the caller when initialOwner is true. Nothing when one exists.
    void create(bool initialOwner);
    // Waits up to ms milliseconds (below 0: without limit; 0: only when free) for the mutex.
    // True when the caller holds it (also when it held it already), false on time-out or when
    // there is no mutex. Thread-safe.
    bool enter(int ms);
    // Leaves the mutex once; nothing when the caller does not hold it.
    void leave();
    // Drops the mutex. No thread may hold or wait for it then.
    void close();

private:
    struct State;
    std::unique_ptr<State> state;
};
