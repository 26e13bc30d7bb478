#include "OsThread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace os {

namespace {

struct Launch {
    std::shared_ptr<Thread> self;
    Thread::Body body;
    void* arg;
};

}  // namespace

std::shared_ptr<Thread> Thread::start(Body body, void* arg, int& error)
{
    std::shared_ptr<Thread> thread(new Thread());
    auto* launch = new Launch{thread, body, arg};
    const int rc = pthread_create(&thread->handle, nullptr, &Thread::entry, launch);
    if (rc != 0) {
        delete launch;
        error = rc;
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(thread->lock);
    thread->changed.wait(guard, [&] { return thread->tid != 0; });
    error = 0;
    return thread;
}

void* Thread::entry(void* argument)
{
    auto* launch = static_cast<Launch*>(argument);
    launch->self->publishId(static_cast<std::uint32_t>(gettid()));
    launch->body(launch->arg);
    launch->self->markEnded();
    delete launch;  // may drop the last reference: the destructor then detaches this thread
    return nullptr;
}

void Thread::publishId(std::uint32_t id)
{
    std::lock_guard<std::mutex> guard(lock);
    tid = id;
    changed.notify_all();
}

void Thread::markEnded()
{
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
}

Thread::~Thread()
{
    if (released)
        return;
    // Joining here is quick (the body has returned); a thread still running, or this very thread
    // dropping its own last reference, is detached instead.
    if (ended && !pthread_equal(handle, pthread_self()))
        pthread_join(handle, nullptr);
    else
        pthread_detach(handle);
}

bool Thread::join(std::int64_t ms)
{
    std::unique_lock<std::mutex> guard(lock);
    if (ms < 0)
        changed.wait(guard, [this] { return ended; });
    else if (!changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return ended; }))
        return false;
    if (released)
        return true;
    released = true;
    guard.unlock();
    // The body has returned; the thread only unwinds its start routine, so this wait is short.
    pthread_join(handle, nullptr);
    return true;
}

void Thread::detach()
{
    std::lock_guard<std::mutex> guard(lock);
    if (released)
        return;
    released = true;
    pthread_detach(handle);
}

int Thread::usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int Thread::setNice(int nice)
{
    errno = 0;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0)
        return errno != 0 ? errno : EPERM;
    return 0;
}

}  // namespace os
