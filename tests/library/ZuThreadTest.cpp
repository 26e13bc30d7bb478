/*
 * Runs real threads through ZuThread and checks starting, joining, signalling, killing, copying
 * and priorities, partly by wall-clock bounds. A test gives TestRunable a body, starts it through
 * a ZuThread and steers it with release(), signal() or an atomic flag. It then joins, or polls the
 * runable's own flag where the thread object no longer holds the thread. Bodies capture test
 * locals by reference, so those locals are declared before the runable and outlive its destructor,
 * which waits for the body. Log lines go to a shared vector that the fixture empties before each
 * test.
 */
#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates: 99.9 ms counts as 99, so a lower bound of 100 passes only after 100 full
// milliseconds.
std::int64_t elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Waits until condition holds, for at most 5 seconds.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so one that already holds returns at once
    // without sleeping.
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A runable whose body the test supplies. `release` frees a body blocked in holdUntilReleased.
class TestRunable : public ZuRunable {
public:
    explicit TestRunable(std::function<void(TestRunable&)> body = {}) : body(std::move(body)) {}
    ~TestRunable() override
    {
        // The test must have let the body end; never destroy a runable under a running thread.
        release();
        // Polls the flag instead of joining, because after kill() the thread member has nothing
        // left to join.
        eventually([this] { return !ownFlag(); });
    }

    void run() override
    {
        // Counted before the body is called, so a body can tell which run it is in: the second
        // start reads 2.
        ++runs;
        // The kernel's thread ID, the same number that getThreadId() is compared with.
        runnerId = static_cast<ZuULong>(gettid());
        if (body)
            body(*this);
    }

    // The flag stays set once released, so a later run would pass straight through unless the test
    // stores false again.
    void holdUntilReleased()
    {
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void release() { released.store(true); }
    // The runable's flag, separate from thread.isActive(): after kill() the thread object reports
    // inactive while this one stays set until the body has ended.
    bool ownFlag() const { return active.load(); }

    using ZuRunable::thread;
    // Not synchronised, so replace it only while no thread is running it.
    std::function<void(TestRunable&)> body;
    std::atomic<bool> released{false};
    std::atomic<int> runs{0};
    std::atomic<ZuULong> runnerId{0};
};

std::mutex g_logLock;
std::vector<std::string> g_logged;

// Copies the text, so the pointer need only be valid during the call; the lock allows calls from
// several threads.
void collectLog(const char* line)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logged.emplace_back(line);
}

class ZuThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_logged.clear();
        ZuSystem::setLogHandler(&collectLog);
    }
    void TearDown() override { ZuSystem::setLogHandler(nullptr); }
};

TEST_F(ZuThreadTest, StartRunsTheBodyOnANewThreadAndJoinWaitsForIt)
{
    TestRunable runable([](TestRunable&) {
        // Keeps the body alive long enough for the isActive() check that follows start(); an empty
        // body could have ended by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_FALSE(runable.thread.isActive());
    ASSERT_TRUE(runable.thread.start(&runable));
    EXPECT_TRUE(runable.thread.isActive());
    const ZuULong id = runable.thread.getThreadId();
    EXPECT_NE(0U, id);
    EXPECT_NE(static_cast<ZuULong>(gettid()), id);

    EXPECT_TRUE(runable.thread.join(5000));
    EXPECT_FALSE(runable.thread.isActive());
    EXPECT_EQ(1, runable.runs.load());
    EXPECT_EQ(id, runable.runnerId.load());
    EXPECT_TRUE(runable.thread.join(0));  // an ended thread stays joinable
}

TEST_F(ZuThreadTest, StartWhileRunningIsRefusedAndChangesNothing)
{
    TestRunable runable([](TestRunable& self) { self.holdUntilReleased(); });
    ASSERT_TRUE(runable.thread.start(&runable));
    const ZuULong id = runable.thread.getThreadId();
    // Leaves one count in the semaphore before the refused start. A start that replaced the
    // semaphore would lose it, and the wait(10) below would time out.
    runable.thread.signal();

    EXPECT_FALSE(runable.thread.start(&runable));
    EXPECT_EQ(id, runable.thread.getThreadId());
    EXPECT_TRUE(runable.thread.isActive());
    EXPECT_TRUE(runable.thread.wait(10));  // the semaphore was not replaced: the signal is there

    runable.release();
    EXPECT_TRUE(runable.thread.join(5000));
    EXPECT_EQ(1, runable.runs.load());
}

TEST_F(ZuThreadTest, ARunableStartsAgainAfterItEndedAndOldSignalsAreDropped)
{
    // -1 means the second run never stored a result, 0 that its wait timed out, 1 that the old
    // signal reached it.
    std::atomic<int> lateSignalSeen{-1};
    TestRunable runable([&](TestRunable& self) {
        if (self.runs.load() == 2)
            lateSignalSeen.store(self.thread.wait(100) ? 1 : 0);
    });
    ASSERT_TRUE(runable.thread.start(&runable));
    ASSERT_TRUE(runable.thread.join(5000));
    runable.thread.signal();  // sent to the ended thread's semaphore

    ASSERT_TRUE(runable.thread.start(&runable));
    ASSERT_TRUE(runable.thread.join(5000));
    EXPECT_EQ(2, runable.runs.load());
    EXPECT_EQ(0, lateSignalSeen.load());
}

// Covers ZuException, a standard exception and a plain int, which no handler for an exception
// class would catch. An exception leaving the thread's function would end the whole test process.
TEST_F(ZuThreadTest, ABodyThatThrowsEndsNormally)
{
    TestRunable zuThrower([](TestRunable&) { throw ZuException("failed inside run"); });
    TestRunable stdThrower([](TestRunable&) { throw std::runtime_error("failed"); });
    TestRunable intThrower([](TestRunable&) { throw 42; });
    for (TestRunable* runable : {&zuThrower, &stdThrower, &intThrower}) {
        ASSERT_TRUE(runable->thread.start(runable));
        EXPECT_TRUE(runable->thread.join(5000));
        EXPECT_FALSE(runable->thread.isActive());
        EXPECT_FALSE(runable->ownFlag());
    }
}

TEST_F(ZuThreadTest, AThreadThatNeverStartedHasNothingToWaitFor)
{
    ZuThread thread;
    const auto start = Clock::now();
    EXPECT_FALSE(thread.join(100));
    EXPECT_FALSE(thread.wait(100));
    thread.signal();
    EXPECT_FALSE(thread.kill());
    EXPECT_FALSE(thread.isActive());
    EXPECT_EQ(0U, thread.getThreadId());
    // Had either call above used up its 100 ms limit, the total would be at least 100.
    EXPECT_LT(elapsedMs(start), 100);
}

TEST_F(ZuThreadTest, JoinTimesOutWhileTheBodyRuns)
{
    TestRunable runable([](TestRunable& self) { self.holdUntilReleased(); });
    ASSERT_TRUE(runable.thread.start(&runable));
    const auto start = Clock::now();
    EXPECT_FALSE(runable.thread.join(100));
    const std::int64_t waited = elapsedMs(start);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 2000);
    EXPECT_TRUE(runable.thread.isActive());
    runable.release();
    // The largest 32-bit limit must still wait for the body to notice the release; one that
    // overflowed into a tiny timeout could fail here.
    EXPECT_TRUE(runable.thread.join(0xFFFFFFFFU));
}

TEST_F(ZuThreadTest, SignalsAreCountedAndWaitsTimeOut)
{
    std::atomic<bool> go{false};
    // Plain arrays suffice: the body writes them and the test reads them only after a successful
    // join.
    bool results[3] = {};
    std::int64_t took[3] = {};
    TestRunable runable([&](TestRunable& self) {
        // Holds the body back until both signals are sent, so the first two waits find a count of
        // 2 and return quickly, and the third runs out its 500 ms.
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            results[i] = self.thread.wait(500);
            took[i] = elapsedMs(start);
        }
    });
    ASSERT_TRUE(runable.thread.start(&runable));
    // Both signals arrive before the body waits: neither is lost.
    runable.thread.signal();
    runable.thread.signal();
    go.store(true);
    ASSERT_TRUE(runable.thread.join(5000));

    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_LT(took[0], 250);
    EXPECT_LT(took[1], 250);
    EXPECT_GE(took[2], 500);
    EXPECT_LT(took[2], 2500);
}

TEST_F(ZuThreadTest, WaitWithoutLimitBlocksUntilSignalled)
{
    std::atomic<bool> result{false};
    std::atomic<std::int64_t> took{0};
    TestRunable runable([&](TestRunable& self) {
        const auto start = Clock::now();
        // For wait(), 0 means no limit, unlike join(0), which only asks whether the thread has
        // ended.
        result.store(self.thread.wait(0));
        took.store(elapsedMs(start));
    });
    ASSERT_TRUE(runable.thread.start(&runable));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(runable.thread.isActive());
    runable.thread.signal();
    ASSERT_TRUE(runable.thread.join(5000));
    EXPECT_TRUE(result.load());
    // Slightly under the 150 ms sleep, because the body takes its start time only once its thread
    // is running, which may be after the sleep began.
    EXPECT_GE(took.load(), 140);
}

TEST_F(ZuThreadTest, KillOfAnEndedRunableIsRefusedAndKeepsTheHandles)
{
    TestRunable runable;
    ASSERT_TRUE(runable.thread.start(&runable));
    ASSERT_TRUE(runable.thread.join(5000));
    const ZuULong id = runable.thread.getThreadId();

    // Refusal must leave the ID and the joinable state intact and write no log line.
    EXPECT_FALSE(runable.thread.kill());
    EXPECT_EQ(id, runable.thread.getThreadId());
    EXPECT_TRUE(runable.thread.join(0));
    EXPECT_TRUE(g_logged.empty());
}

TEST_F(ZuThreadTest, KillGivesARunningThreadUpWithoutEndingIt)
{
    TestRunable runable([](TestRunable& self) { self.holdUntilReleased(); });
    ASSERT_TRUE(runable.thread.start(&runable));
    // Taken before kill(), which resets the ID to 0; the log line is searched for it.
    const ZuULong id = runable.thread.getThreadId();

    EXPECT_TRUE(runable.thread.kill());
    EXPECT_FALSE(runable.thread.isActive());
    EXPECT_EQ(0U, runable.thread.getThreadId());
    EXPECT_FALSE(runable.thread.join(0));
    EXPECT_FALSE(runable.thread.wait(1));
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        // Must be an ASSERT, since the next lines index the first element.
        ASSERT_EQ(1U, g_logged.size());
        EXPECT_NE(std::string::npos, g_logged[0].find(std::to_string(id)));
        EXPECT_NE(std::string::npos, g_logged[0].find("detached"));
    }

    // The thread was not ended: it finishes its body, and only then drops the runable's flag.
    EXPECT_TRUE(runable.ownFlag());
    runable.release();
    // Join has no thread to wait for after kill(), so the flag is the only sign that the body
    // ended.
    EXPECT_TRUE(eventually([&] { return !runable.ownFlag(); }));

    // The runable can be started again on the emptied thread object.
    runable.released.store(false);
    // Only valid now that the flag has dropped: the earlier thread no longer runs the old body.
    // The empty one lets the second run end at once.
    runable.body = {};
    ASSERT_TRUE(runable.thread.start(&runable));
    EXPECT_TRUE(runable.thread.join(5000));
    EXPECT_EQ(2, runable.runs.load());
}

TEST_F(ZuThreadTest, DestroyingAThreadObjectWhileItRunsDetachesIt)
{
    TestRunable runable([](TestRunable& self) {
        self.holdUntilReleased();
        self.thread.signal();  // the body may still use its own thread object
    });
    {
        // A separate object starts the runable, so leaving this block destroys it while the body
        // is still held.
        ZuThread owner;
        ASSERT_TRUE(owner.start(&runable));
    }
    EXPECT_EQ(1U, g_logged.size());
    EXPECT_TRUE(runable.ownFlag());
    runable.release();
    EXPECT_TRUE(eventually([&] { return !runable.ownFlag(); }));
}

TEST_F(ZuThreadTest, CopiesShareTheThreadAndItsSemaphore)
{
    std::atomic<bool> signalled{false};
    TestRunable runable([&](TestRunable& self) { signalled.store(self.thread.wait(5000)); });
    ASSERT_TRUE(runable.thread.start(&runable));
    {
        ZuThread copy(runable.thread);
        ZuThread assigned;
        assigned = copy;
        EXPECT_TRUE(assigned.isActive());
        EXPECT_EQ(runable.thread.getThreadId(), assigned.getThreadId());
        // Sent through a copy of a copy, yet it must wake the body, which waits on the runable's
        // own thread object.
        assigned.signal();
        EXPECT_TRUE(copy.join(5000));
        EXPECT_FALSE(copy.isActive());
    }
    // The copies are gone; the original still owns the ended thread.
    EXPECT_TRUE(signalled.load());
    EXPECT_TRUE(runable.thread.join(0));
}

int niceOfCallingThread()
{
    errno = 0;
    // On Linux each thread has its own nice value, and PRIO_PROCESS with a thread ID reads that
    // thread's.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST_F(ZuThreadTest, StoredPriorityIsAppliedToTheNextThread)
{
    // Outside the nice range of -20 to 19, so a body that never stored its value is noticed.
    std::atomic<int> nice{100};
    TestRunable runable([&](TestRunable& self) {
        self.thread.wait(5000);  // until the start has applied the priority
        nice.store(niceOfCallingThread());
    });
    runable.thread.setPriority(ZuThread::PRIORITY_IDLE);
    EXPECT_EQ(ZuThread::PRIORITY_IDLE, runable.thread.getPriority());
    ASSERT_TRUE(runable.thread.start(&runable));
    // Sent only after start() has returned, so the body reads its nice value once the priority is
    // in place.
    runable.thread.signal();
    ASSERT_TRUE(runable.thread.join(5000));
    EXPECT_EQ(19, nice.load());

    // Raising it needs a privilege: applied when the process has it, else silently kept.
    const int ownNice = niceOfCallingThread();
    runable.thread.setPriority(ZuThread::PRIORITY_HIGHEST);
    ASSERT_TRUE(runable.thread.start(&runable));
    runable.thread.signal();
    ASSERT_TRUE(runable.thread.join(5000));
    // A new Linux thread inherits its creator's nice value, so a refused raise leaves it at
    // ownNice.
    EXPECT_TRUE(nice.load() == -10 || nice.load() == ownNice) << nice.load();

    // After the thread ended the value is only stored.
    EXPECT_NO_THROW(runable.thread.setPriority(ZuThread::PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(ZuThread::PRIORITY_TIME_CRITICAL, runable.thread.getPriority());
}

TEST_F(ZuThreadTest, SuspendAndResumeAreRefused)
{
    // Held so that both refusals concern a running thread, not one that has already ended.
    TestRunable runable([](TestRunable& self) { self.holdUntilReleased(); });
    ASSERT_TRUE(runable.thread.start(&runable));
    EXPECT_FALSE(runable.thread.suspend());
    EXPECT_FALSE(runable.thread.resume());
    runable.release();
    EXPECT_TRUE(runable.thread.join(5000));
}

}  // namespace
