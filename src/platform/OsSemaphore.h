#pragma once
// os::Semaphore: a process-local counting semaphore (POSIX sem_t) with millisecond time-outs
// measured on the monotonic clock. The library's ZuThread and ZuSemaphore share one through a
// std::shared_ptr, so a waiter keeps it alive while it waits.

#include <semaphore.h>

#include <cstdint>

namespace os {

class Semaphore {
public:
    // The largest count a semaphore holds; a signal beyond it is refused.
    static constexpr std::int64_t MAX_COUNT = 0x7fffffff;

    // A semaphore holding initialCount (0..MAX_COUNT, clamped).
    explicit Semaphore(std::int64_t initialCount);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes one count, waiting up to ms milliseconds for one (ms below 0: without limit; 0: only
    // a count already there). True when a count was taken, false on time-out. Thread-safe.
    bool wait(std::int64_t ms);
    // Adds one count, waking one waiter; false when the count is already MAX_COUNT. Thread-safe.
    bool release();

private:
    sem_t sem;
};

}  // namespace os
