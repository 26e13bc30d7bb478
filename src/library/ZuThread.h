#pragma once
// ZuRunable and ZuThread: every long-running activity is an object derived from ZuRunable whose
// run() is the body of a thread. The ZuThread embedded in each runable starts that body on a new
// system thread, waits for it, gives it up, sets its priority and carries a counting semaphore on
// which the runable sleeps until another thread signals it.
//
// Threads are never killed: kill() and the destruction of a thread object whose thread still runs
// detach the thread, log it through ZuSystem::logMessage and leave it running to its end.

#include "ZuTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace os {
class Semaphore;
class Thread;
}  // namespace os

class ZuRunable;

class ZuThread {
public:
    // Thread priorities, on the scale the library's callers use. On Linux they become nice values
    // of the thread (see setPriority).
    enum Priority : std::int32_t {
        PRIORITY_IDLE = -15,
        PRIORITY_LOWEST = -2,
        PRIORITY_BELOW_NORMAL = -1,
        PRIORITY_NORMAL = 0,
        PRIORITY_ABOVE_NORMAL = 1,
        PRIORITY_HIGHEST = 2,
        PRIORITY_TIME_CRITICAL = 15
    };

    // Empty: no thread, no semaphore, normal priority.
    ZuThread();
    // Copies share the system thread and the semaphore with the original.
    ZuThread(const ZuThread& other);
    ZuThread& operator=(const ZuThread& other);
    // A thread still running is given up as by kill() (detached, logged, left running); the
    // semaphore is released when no copy and no waiter uses it any more.
    ~ZuThread();

    // Starts runable->run() on a new thread. False (and nothing changes) for a null runable or
    // while the current runable is still active. Otherwise drops the old thread and semaphore
    // (signals sent before are lost), creates a fresh semaphore with count 0, marks runable
    // active, starts the thread, applies the stored priority and returns true. Throws
    // ZuThreadException "Cannot create new thread." (id -1) when the system cannot create it;
    // runable is then inactive again. An exception leaving run() is dropped; the runable turns
    // inactive when run() returns. Called by the owning thread.
    bool start(ZuRunable* runable);
    // The runable's active flag; false without a runable. Thread-safe.
    bool isActive() const;
    // Waits up to ms milliseconds (0xFFFFFFFF: without limit) for the thread to end. True when it
    // has ended, false on time-out or without a thread.
    bool join(ZuULong ms);
    // False when there is no runable or it is not active. Otherwise gives the thread up: logs it,
    // detaches it (it runs on, the objects it uses stay alive), empties every field and returns
    // true; isActive() is false afterwards.
    bool kill();
    // Stores p for the next start and, while the runable is active, applies it to the running
    // thread as its nice value (-5 per step above normal, +5 per step below, clamped to -20..19;
    // so 2 gives -10, 15 gives -20, -15 gives 19). Best effort: a missing privilege or a thread
    // that has just ended is not an error. Throws ZuThreadException
    // "Cannot set the priority of thread." (id -2) only for any other refusal.
    void setPriority(Priority p);
    // The priority stored for the next start.
    Priority getPriority() const;
    // Linux offers no safe way to stop another thread at an arbitrary point: both are refused
    // and return false.
    bool suspend();
    bool resume();
    // Waits on the thread's semaphore: ms of 0 or above 0x7FFFFFFF waits without limit and
    // returns true; otherwise true when a signal arrived within ms, false on time-out. False at
    // once when there is no semaphore. Called by the runable's own thread.
    bool wait(ZuULong ms);
    // Releases the semaphore once; the count keeps unconsumed signals. Nothing without a
    // semaphore. Thread-safe.
    void signal();
    // The system's id of the thread, 0 when none.
    ZuULong getThreadId() const;

private:
    // Drops the thread and the semaphore and empties every field. Caller holds fieldsLock.
    void close();
    // kill(), and close() when kill found nothing to end. Returns kill's result.
    bool terminate();
    static void startRoutine(void* runable);
    void applyPriority();

    ZuULong threadId;
    std::shared_ptr<os::Thread> handle;
    ZuRunable* runable;
    std::shared_ptr<os::Semaphore> semaphore;
    Priority priority;
    mutable std::mutex fieldsLock;  // the runable's thread and its owner use the fields at once
};

// Base of every thread body. A derived class starts its thread with thread.start(this) and
// implements run(); it stops and joins its thread before it is destroyed.
class ZuRunable {
public:
    // The thread body. An exception leaving it is dropped: a runable catches and reports its own
    // failures.
    virtual void run() = 0;

protected:
    // Inactive, with an empty thread.
    ZuRunable();
    // Copy the active flag and the thread (the copies then refer to the same system thread).
    ZuRunable(const ZuRunable& other);
    ZuRunable& operator=(const ZuRunable& other);
    // Destroys the embedded thread: a thread still running is given up (see ~ZuThread).
    virtual ~ZuRunable();

    // True from the start of the thread until run() returns. Read by any thread.
    std::atomic<bool> active;
    ZuThread thread;

private:
    friend class ZuThread;
};
