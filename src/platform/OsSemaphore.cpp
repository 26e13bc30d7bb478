/*
 * Wraps a POSIX sem_t so that a count is taken by one of three calls, picked by the sign of the
 * time-out, each repeated when a signal handler interrupts it (EINTR).
 */
#include "OsSemaphore.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace os {

static_assert(SEM_VALUE_MAX == Semaphore::MAX_COUNT, "the count limit is the kernel's");

namespace {

timespec deadlineAfter(std::int64_t ms)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms after 10.7 s gives 11 s and
    // 1200000000 ns, which becomes 12.2 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

Semaphore::Semaphore(std::int64_t initialCount)
{
    // Clamped before the cast to unsigned, which would turn -1 into 4294967295, a count sem_init
    // refuses.
    if (initialCount < 0)
        initialCount = 0;
    if (initialCount > MAX_COUNT)
        initialCount = MAX_COUNT;
    sem_init(&sem, 0, static_cast<unsigned>(initialCount));
}

Semaphore::~Semaphore()
{
    sem_destroy(&sem);
}

bool Semaphore::wait(std::int64_t ms)
{
    if (ms < 0) {
        while (sem_wait(&sem) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    if (ms == 0) {
        while (sem_trywait(&sem) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    // An absolute deadline keeps the total wait bounded when a signal interrupts it.
    const timespec deadline = deadlineAfter(ms);
    while (sem_clockwait(&sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool Semaphore::release()
{
    // Linux's SEM_VALUE_MAX is MAX_COUNT: sem_post refuses (EOVERFLOW) at the limit.
    return sem_post(&sem) == 0;
}

}  // namespace os
