#include "ZuSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A wait that must not block is given a long limit: blocking would take all of it, while a busy
// machine delays a quick return by far less than half of it.
constexpr int LONG_LIMIT_MS = 5000;

TEST(ZuSemaphoreTest, WithoutASemaphoreWaitFailsAtOnce)
{
    const auto start = Clock::now();
    for (ZuSemaphore* semaphore : {new ZuSemaphore(), new ZuSemaphore(-1)}) {
        EXPECT_FALSE(semaphore->wait(0));
        EXPECT_FALSE(semaphore->wait(LONG_LIMIT_MS));
        semaphore->signal();
        EXPECT_FALSE(semaphore->wait(1));
        delete semaphore;
    }
    EXPECT_LT(elapsedMs(start), LONG_LIMIT_MS / 2);
}

TEST(ZuSemaphoreTest, CountsSignalsAndTimesOut)
{
    ZuSemaphore empty(0);
    auto start = Clock::now();
    EXPECT_FALSE(empty.wait(1));
    EXPECT_FALSE(empty.wait(100));
    EXPECT_GE(elapsedMs(start), 100);

    ZuSemaphore two(2);
    EXPECT_TRUE(two.wait(10));
    EXPECT_TRUE(two.wait(10));
    EXPECT_FALSE(two.wait(10));
    two.signal();
    two.signal();
    two.signal();
    start = Clock::now();
    EXPECT_TRUE(two.wait(LONG_LIMIT_MS));
    EXPECT_TRUE(two.wait(LONG_LIMIT_MS));
    EXPECT_TRUE(two.wait(LONG_LIMIT_MS));
    EXPECT_LT(elapsedMs(start), LONG_LIMIT_MS / 2);
    EXPECT_FALSE(two.wait(10));

    two.create(1);  // a fresh semaphore replaces the old one
    EXPECT_TRUE(two.wait(10));
    EXPECT_FALSE(two.wait(10));
}

// A wait without limit returns only after the signal, however late either thread runs: the
// waiter checks that the signal was given before its wait returned.
TEST(ZuSemaphoreTest, WaitWithoutLimitBlocksUntilAnotherThreadSignals)
{
    for (int ms : {0, -1}) {
        ZuSemaphore semaphore(0);
        std::atomic<bool> started{false};
        std::atomic<bool> signalled{false};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            started.store(true);
            EXPECT_TRUE(semaphore.wait(ms));
            EXPECT_TRUE(signalled.load());
            returned.store(true);
        });
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!started.load() && Clock::now() < deadline)
            std::this_thread::yield();
        // Room for a wrong early return to show; the checks hold whatever the scheduling.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned.load());
        signalled.store(true);
        semaphore.signal();
        waiter.join();
        EXPECT_TRUE(returned.load());
    }
}

TEST(ZuSemaphoreTest, CopiesShareOneSemaphore)
{
    ZuSemaphore original(0);
    ZuSemaphore copy(original);
    ZuSemaphore assigned;
    assigned = copy;
    copy.signal();
    EXPECT_TRUE(assigned.wait(10));
    EXPECT_FALSE(original.wait(10));

    copy.close();  // closing one copy leaves the others working
    EXPECT_FALSE(copy.wait(10));
    original.signal();
    EXPECT_TRUE(assigned.wait(10));
}

TEST(ZuSemaphoreTest, AWaiterOutlivesTheClosingOfTheLastCopy)
{
    auto* semaphore = new ZuSemaphore(0);
    std::atomic<bool> result{true};
    std::thread waiter([&] { result.store(semaphore->wait(300)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    semaphore->close();
    waiter.join();
    delete semaphore;
    EXPECT_FALSE(result.load());
}

}  // namespace
