#pragma once
// ZuSemaphore: a counting semaphore (maximum count 0x7fffffff). Copies share one semaphore; it is
// released when the last copy closes it and no thread waits on it any more.

#include <memory>
#include <mutex>

namespace os {
class Semaphore;
}

class ZuSemaphore {
public:
    // No semaphore: wait returns false at once, signal does nothing.
    ZuSemaphore();
    // A semaphore holding initialCount. A count outside 0..0x7fffffff creates none.
    explicit ZuSemaphore(int initialCount);
    // Copies share the semaphore.
    ZuSemaphore(const ZuSemaphore& other);
    ZuSemaphore& operator=(const ZuSemaphore& other);
    // Closes this copy's handle.
    ~ZuSemaphore();

    // Closes the old semaphore, then creates one as the constructor does.
    void create(int initialCount);
    // False without a semaphore. ms below 1 waits without limit and returns true; otherwise true
    // when a count was taken within ms milliseconds, false on time-out. Thread-safe.
    bool wait(int ms);
    // Adds one count (up to the maximum) when there is a semaphore. Thread-safe.
    void signal();
    // Drops this copy's handle; a thread waiting on the semaphore keeps it until it wakes.
    void close();

private:
    std::shared_ptr<os::Semaphore> current() const;

    std::shared_ptr<os::Semaphore> handle;
    mutable std::mutex fieldLock;
};
