/*
 * Runs a ZuRunable's run() on a system thread and lets other threads wait for it, signal it or
 * give it up. start() raises the runable's active flag before the thread exists and startRoutine
 * lowers it after run(); start(), isActive(), kill() and setPriority() all decide by that flag.
 * fieldsLock guards the fields, but join(), wait() and signal() only copy a shared pointer under
 * it and use the copy outside, so a sleeping thread does not keep signal() out.
 */
#include "ZuThread.h"

#include "OsSemaphore.h"
#include "OsThread.h"
#include "ZuException.h"
#include "ZuSystem.h"

#include <cerrno>
#include <string>

namespace {

constexpr ZuULong JOIN_WITHOUT_LIMIT = 0xFFFFFFFFU;
constexpr ZuULong LONGEST_TIMED_WAIT = 0x7FFFFFFFU;

// Linux nice values for the priorities: 5 nice steps per priority step, within -20..19.
int niceOf(ZuThread::Priority p)
{
    // The range is wider than nice accepts: PRIORITY_TIME_CRITICAL gives -75 and ends at -20,
    // PRIORITY_IDLE gives 75 and ends at 19.
    const long nice = -5L * static_cast<long>(p);
    if (nice < -20)
        return -20;
    if (nice > 19)
        return 19;
    return static_cast<int>(nice);
}

}  // namespace

ZuThread::ZuThread() : threadId(0), runable(nullptr), priority(PRIORITY_NORMAL) {}

// The mutex is not copied: the new object has its own, and only the source needs locking.
ZuThread::ZuThread(const ZuThread& other)
{
    std::lock_guard<std::mutex> guard(other.fieldsLock);
    threadId = other.threadId;
    handle = other.handle;
    runable = other.runable;
    semaphore = other.semaphore;
    priority = other.priority;
}

ZuThread& ZuThread::operator=(const ZuThread& other)
{
    if (this == &other)
        return *this;
    // Takes both mutexes without deadlock, even if another thread assigns the other way round; the
    // test above keeps one mutex from being locked twice.
    std::scoped_lock guard(fieldsLock, other.fieldsLock);
    threadId = other.threadId;
    handle = other.handle;
    runable = other.runable;
    semaphore = other.semaphore;
    priority = other.priority;
    return *this;
}

ZuThread::~ZuThread()
{
    try {
        terminate();
    } catch (...) {
        // Giving a thread up cannot be refused; nothing may leave a destructor.
    }
    std::lock_guard<std::mutex> guard(fieldsLock);
    semaphore.reset();
}

bool ZuThread::start(ZuRunable* newRunable)
{
    if (newRunable == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> guard(fieldsLock);
        // A runable that has finished is still stored here, so the flag and not the pointer
        // decides whether a new start is allowed.
        if (runable != nullptr && runable->active.load())
            return false;
        handle.reset();
        semaphore.reset();
        threadId = 0;
        runable = nullptr;

        semaphore = std::make_shared<os::Semaphore>(0);
        runable = newRunable;
        // Must come before the thread is created: a run() that returns at once clears the flag,
        // and setting it afterwards would leave it true for good.
        newRunable->active.store(true);
        int error = 0;
        handle = os::Thread::start(&ZuThread::startRoutine, newRunable, error);
        if (handle == nullptr) {
            newRunable->active.store(false);
            errno = error;
            throw ZuThreadException("Cannot create new thread.", -1);
        }
        threadId = handle->id();
    }
    // Outside the block because setPriority() takes fieldsLock itself and std::mutex is not
    // recursive. If it throws, the new thread is already running.
    setPriority(getPriority());
    return true;
}

void ZuThread::startRoutine(void* argument)
{
    auto* body = static_cast<ZuRunable*>(argument);
    try {
        body->run();
    } catch (...) {
        // Failures inside run are the runable's own to report; the thread ends normally.
    }
    // The last use of body. The flag falls shortly before the system thread itself ends, so only
    // join() tells that the thread is gone.
    body->active.store(false);
}

bool ZuThread::isActive() const
{
    std::lock_guard<std::mutex> guard(fieldsLock);
    return runable != nullptr && runable->active.load();
}

bool ZuThread::join(ZuULong ms)
{
    std::shared_ptr<os::Thread> thread;
    {
        std::lock_guard<std::mutex> guard(fieldsLock);
        thread = handle;
    }
    if (thread == nullptr)
        return false;
    // The local shared pointer keeps the thread record alive if start() or kill() resets handle
    // during the wait. The value -1 stands for no limit, while ms of 0 is passed on as 0.
    return thread->join(ms == JOIN_WITHOUT_LIMIT ? -1 : static_cast<std::int64_t>(ms));
}

bool ZuThread::kill()
{
    // Saved for the log line, since close() sets threadId to 0; the line is written after the lock
    // is released.
    ZuULong id = 0;
    {
        std::lock_guard<std::mutex> guard(fieldsLock);
        if (runable == nullptr || !runable->active.load())
            return false;
        id = threadId;
        // Never cancelled: the thread runs on detached, and everything it uses stays alive
        // (its runable belongs to the owner, the thread record and semaphore are shared).
        if (handle != nullptr)
            handle->detach();
        close();
    }
    const std::string line = "Thread " + std::to_string(id)
                             + " did not end when asked; it is detached and left running.";
    ZuSystem::logMessage(line.c_str());
    return true;
}

void ZuThread::setPriority(Priority p)
{
    std::lock_guard<std::mutex> guard(fieldsLock);
    priority = p;
    if (runable == nullptr || !runable->active.load() || handle == nullptr)
        return;
    const int error = handle->setNice(niceOf(p));
    // Raising a priority needs a privilege a server usually lacks, and a thread that has just
    // ended has nothing left to set: both leave the thread as it is.
    if (error == 0 || error == EPERM || error == EACCES || error == ESRCH)
        return;
    errno = error;
    throw ZuThreadException("Cannot set the priority of thread.", -2);
}

ZuThread::Priority ZuThread::getPriority() const
{
    std::lock_guard<std::mutex> guard(fieldsLock);
    return priority;
}

bool ZuThread::suspend()
{
    return false;
}

bool ZuThread::resume()
{
    return false;
}

bool ZuThread::wait(ZuULong ms)
{
    std::shared_ptr<os::Semaphore> sem;
    {
        std::lock_guard<std::mutex> guard(fieldsLock);
        // This copy keeps the semaphore alive for the sleeper when close() drops the thread
        // object's own reference.
        sem = semaphore;
    }
    if (sem == nullptr)
        return false;
    if (ms == 0 || ms > LONGEST_TIMED_WAIT) {
        sem->wait(-1);
        return true;
    }
    return sem->wait(static_cast<std::int64_t>(ms));
}

void ZuThread::signal()
{
    std::shared_ptr<os::Semaphore> sem;
    {
        std::lock_guard<std::mutex> guard(fieldsLock);
        sem = semaphore;
    }
    if (sem != nullptr)
        sem->release();
}

ZuULong ZuThread::getThreadId() const
{
    std::lock_guard<std::mutex> guard(fieldsLock);
    return threadId;
}

void ZuThread::close()
{
    handle.reset();
    semaphore.reset();
    threadId = 0;
    runable = nullptr;
    priority = PRIORITY_NORMAL;
}

bool ZuThread::terminate()
{
    // kill() takes the lock itself, so it is called before the lock below. When it returns false
    // it has emptied nothing, which leaves that to close().
    if (kill())
        return true;
    std::lock_guard<std::mutex> guard(fieldsLock);
    close();
    return false;
}

ZuRunable::ZuRunable() : active(false) {}

// std::atomic cannot be copied, so the flag is passed on as a plain value.
ZuRunable::ZuRunable(const ZuRunable& other) : active(other.active.load()), thread(other.thread) {}

ZuRunable& ZuRunable::operator=(const ZuRunable& other)
{
    active.store(other.active.load());
    thread = other.thread;
    return *this;
}

ZuRunable::~ZuRunable() = default;
