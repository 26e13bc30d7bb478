#pragma once
// os::Thread: one operating-system thread (POSIX) as the library's ZuThread uses it. Copies of a
// ZuThread share one os::Thread through a std::shared_ptr; the running thread holds a reference of
// its own, so the record outlives every handle and the thread itself.
//
// Threads are never cancelled or killed: a thread that must be given up is detached and left to
// end on its own. The last reference reaps a thread that has ended and detaches one that has not.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace os {

class Thread {
public:
    using Body = void (*)(void* arg);

    // Starts body(arg) on a new thread with the default stack size. Returns once the new thread's
    // id is known. On failure returns null and sets error to the errno value; nothing was started.
    static std::shared_ptr<Thread> start(Body body, void* arg, int& error);

    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The kernel's id of the thread (gettid), never 0.
    std::uint32_t id() const { return tid; }
    // Waits up to ms milliseconds (below 0: without limit) for body to return; true when it has.
    // Thread-safe; any number of callers may wait.
    bool join(std::int64_t ms);
    // Gives the thread up: it runs on and its resources are released when it ends. join still
    // reports its end. Never blocks. Thread-safe; later calls do nothing.
    void detach();
    // Sets the thread's nice value (-20..19). 0 on success, else the errno value (EPERM or
    // EACCES for a missing privilege, ESRCH when the thread is gone).
    int setNice(int nice);
    // The processors this process may run on (its affinity mask), at least 1.
    static int usableProcessors();

private:
    Thread() = default;
    static void* entry(void* launch);
    void publishId(std::uint32_t id);
    void markEnded();

    pthread_t handle{};
    std::uint32_t tid = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    bool released = false;  // joined or detached: the pthread handle is spent
};

}  // namespace os
