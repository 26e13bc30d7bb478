#pragma once
// ZuCriticalSection: the library's critical section, a recursive lock that the thread holding it
// may enter again without blocking (it must leave it as often as it entered it).
//
// The lock is usable from construction to destruction; ZuSystem::initMutex and deleteMutex only
// mark the start and end of its use. It cannot be copied: code shares it by reference.

#include <mutex>

class ZuCriticalSection {
public:
    ZuCriticalSection() = default;
    ZuCriticalSection(const ZuCriticalSection&) = delete;
    ZuCriticalSection& operator=(const ZuCriticalSection&) = delete;

    // Blocks until the calling thread holds the lock (at once when it already holds it).
    void enter() { lock.lock(); }
    // Takes the lock when it is free or already held by the caller; false otherwise. Never blocks.
    bool tryEnter() { return lock.try_lock(); }
    // Leaves the lock once; the caller must hold it.
    void leave() { lock.unlock(); }

private:
    std::recursive_mutex lock;
};
