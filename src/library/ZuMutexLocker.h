#pragma once
// ZuMutexLocker: holds one lock, a critical section or a ZuMutex, for the extent of a scope and
// releases exactly what it took on every path out of it.

class ZuCriticalSection;
class ZuMutex;

class ZuMutexLocker {
public:
    // Holds nothing; lock() takes a lock later.
    ZuMutexLocker();
    // Enters the critical section.
    explicit ZuMutexLocker(ZuCriticalSection& section);
    // Waits without limit for the mutex.
    explicit ZuMutexLocker(ZuMutex& mutex);
    ZuMutexLocker(const ZuMutexLocker&) = delete;
    ZuMutexLocker& operator=(const ZuMutexLocker&) = delete;
    // Leaves the critical section, or else releases the mutex.
    ~ZuMutexLocker();

    // Take a lock. A locker holds at most one: a lock it held is released after the new one is
    // taken.
    void lock(ZuCriticalSection& section);
    void lock(ZuMutex& mutex);

private:
    void release();

    ZuCriticalSection* criticalSection;
    ZuMutex* mutex;
};
