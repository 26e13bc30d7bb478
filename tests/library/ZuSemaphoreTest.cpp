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

TEST(ZuSemaphoreTest, WithoutASemaphoreWaitFailsAtOnce)
{
    const auto start = Clock::now();
    for (ZuSemaphore* semaphore : {new ZuSemaphore(), new ZuSemaphore(-1)}) {
        EXPECT_FALSE(semaphore->wait(0));
        EXPECT_FALSE(semaphore->wait(50));
        semaphore->signal();
        EXPECT_FALSE(semaphore->wait(1));
        delete semaphore;
    }
    EXPECT_LT(elapsedMs(start), 50);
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
    EXPECT_TRUE(two.wait(1000));
    EXPECT_TRUE(two.wait(1000));
    EXPECT_TRUE(two.wait(1000));
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_FALSE(two.wait(10));

    two.create(1);  // a fresh semaphore replaces the old one
    EXPECT_TRUE(two.wait(10));
    EXPECT_FALSE(two.wait(10));
}

TEST(ZuSemaphoreTest, WaitWithoutLimitBlocksUntilAnotherThreadSignals)
{
    for (int ms : {0, -1}) {
        ZuSemaphore semaphore(0);
        std::atomic<std::int64_t> took{-1};
        std::thread waiter([&] {
            const auto start = Clock::now();
            EXPECT_TRUE(semaphore.wait(ms));
            took.store(elapsedMs(start));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(-1, took.load());
        semaphore.signal();
        waiter.join();
        EXPECT_GE(took.load(), 110);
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
