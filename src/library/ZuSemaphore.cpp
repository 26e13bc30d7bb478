/*
 * Wraps a shared operating-system semaphore in a handle that can be replaced or closed while other
 * threads use it. The field lock covers only reading or swapping the handle, never a wait.
 */
#include "ZuSemaphore.h"

#include "OsSemaphore.h"

ZuSemaphore::ZuSemaphore() = default;

ZuSemaphore::ZuSemaphore(int initialCount)
{
    create(initialCount);
}

ZuSemaphore::ZuSemaphore(const ZuSemaphore& other) : handle(other.current()) {}

ZuSemaphore& ZuSemaphore::operator=(const ZuSemaphore& other)
{
    if (this != &other) {
        // The other's lock is already released here, so two objects assigned to each other by two
        // threads cannot deadlock.
        std::shared_ptr<os::Semaphore> shared = other.current();
        std::lock_guard<std::mutex> guard(fieldLock);
        handle = std::move(shared);
    }
    return *this;
}

ZuSemaphore::~ZuSemaphore() = default;

void ZuSemaphore::create(int initialCount)
{
    std::shared_ptr<os::Semaphore> created;
    // A count the semaphore could not hold creates none, as the system refuses it.
    if (initialCount >= 0)
        created = std::make_shared<os::Semaphore>(initialCount);
    std::lock_guard<std::mutex> guard(fieldLock);
    handle = std::move(created);
}

bool ZuSemaphore::wait(int ms)
{
    // The local reference keeps the semaphore alive if close or create replaces the handle during
    // the wait.
    std::shared_ptr<os::Semaphore> sem = current();
    if (sem == nullptr)
        return false;
    // Zero means no limit here, not a poll.
    if (ms < 1) {
        sem->wait(-1);
        return true;
    }
    return sem->wait(ms);
}

void ZuSemaphore::signal()
{
    std::shared_ptr<os::Semaphore> sem = current();
    if (sem != nullptr)
        sem->release();
}

void ZuSemaphore::close()
{
    std::lock_guard<std::mutex> guard(fieldLock);
    handle.reset();
}

std::shared_ptr<os::Semaphore> ZuSemaphore::current() const
{
    std::lock_guard<std::mutex> guard(fieldLock);
    return handle;
}
