/*
 * Exercises entry, re-entry, time-outs and release of ZuMutex and ZuCriticalSection, and the
 * scoped ZuMutexLocker that works over both. A thread that owns a lock may enter it again, so a
 * probe from the test's own thread would prove nothing. The canEnter helpers therefore try the
 * lock on a fresh thread and undo a successful entry on that same thread. A probe leaves the lock
 * as it found it and can be repeated between steps.
 */
#include "ZuCriticalSection.h"
#include "ZuMutex.h"
#include "ZuMutexLocker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Runs action on another thread and returns its result.
bool onOtherThread(const std::function<bool()>& action)
{
    // A plain bool is enough: join orders the other thread's write before the read below.
    bool result = false;
    std::thread other([&] { result = action(); });
    other.join();
    return result;
}

bool canEnter(ZuMutex& mutex, int ms = 0)
{
    return onOtherThread([&] {
        const bool entered = mutex.enter(ms);
        if (entered)
            mutex.leave();
        return entered;
    });
}

bool canEnter(ZuCriticalSection& section)
{
    return onOtherThread([&] {
        const bool entered = section.tryEnter();
        if (entered)
            section.leave();
        return entered;
    });
}

TEST(ZuMutexTest, WithoutCreateThereIsNothingToEnter)
{
    ZuMutex mutex;
    ZuMutex flagged(true);
    // Neither constructor makes a mutex, not even with the flag set, so enter fails until create
    // is called.
    EXPECT_FALSE(mutex.enter(0));
    EXPECT_FALSE(flagged.enter(10));
    mutex.leave();
}

TEST(ZuMutexTest, OwnerMayReenterOthersWaitAndTimeOut)
{
    ZuMutex mutex;
    mutex.create(false);
    // Entries are counted: two enters here need two leaves, so the probe after the first leave
    // still fails and the one after the second succeeds.
    EXPECT_TRUE(mutex.enter(0));
    EXPECT_TRUE(mutex.enter(0));

    const auto start = Clock::now();
    EXPECT_FALSE(canEnter(mutex, 100));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The lower bound proves that the limit was really waited out; the upper one is loose to allow
    // for a busy machine.
    EXPECT_GE(waited.count(), 100);
    EXPECT_LT(waited.count(), 2000);

    onOtherThread([&] {
        mutex.leave();  // not the owner: nothing happens
        return true;
    });
    mutex.leave();
    EXPECT_FALSE(canEnter(mutex));
    mutex.leave();
    EXPECT_TRUE(canEnter(mutex));

    mutex.close();
    EXPECT_FALSE(mutex.enter(0));
}

TEST(ZuMutexTest, CreateWithInitialOwnerHoldsItForTheCaller)
{
    ZuMutex mutex;
    mutex.create(true);
    EXPECT_FALSE(canEnter(mutex));
    mutex.create(false);  // one exists already: nothing changes
    EXPECT_FALSE(canEnter(mutex));
    mutex.leave();
    EXPECT_TRUE(canEnter(mutex));
}

TEST(ZuMutexTest, AWaiterGetsTheMutexWhenItIsLeft)
{
    ZuMutex mutex;
    mutex.create(true);
    bool entered = false;
    std::thread waiter([&] {
        entered = mutex.enter(5000);
        if (entered)
            mutex.leave();
    });
    // Gives the waiter time to block first. If it starts late, it finds the mutex free and the
    // test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mutex.leave();
    waiter.join();
    EXPECT_TRUE(entered);
}

TEST(ZuMutexTest, LockerReleasesExactlyWhatItTook)
{
    ZuCriticalSection section;
    ZuMutex mutex;
    mutex.create(false);
    {
        ZuMutexLocker locker(section);
        EXPECT_FALSE(canEnter(section));
        EXPECT_TRUE(canEnter(mutex));
    }
    EXPECT_TRUE(canEnter(section));
    {
        ZuMutexLocker locker(mutex);
        EXPECT_FALSE(canEnter(mutex));
        EXPECT_TRUE(canEnter(section));
    }
    EXPECT_TRUE(canEnter(mutex));

    // An empty locker takes a lock later; a second lock replaces the first.
    {
        ZuMutexLocker locker;
        EXPECT_TRUE(canEnter(section));
        locker.lock(section);
        EXPECT_FALSE(canEnter(section));
        locker.lock(mutex);
        EXPECT_TRUE(canEnter(section));
        EXPECT_FALSE(canEnter(mutex));
    }
    EXPECT_TRUE(canEnter(mutex));
    EXPECT_TRUE(canEnter(section));
}

TEST(ZuMutexTest, LockerReleasesWhenAnExceptionLeavesTheScope)
{
    ZuCriticalSection section;
    try {
        // Both lockers hold the same section on one thread. Unwinding must undo both entries, or
        // the probe below would fail.
        ZuMutexLocker outer(section);
        ZuMutexLocker inner(section);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(canEnter(section));
}

}  // namespace
