// Worker lifecycle: refusing hand-offs without a running thread, the atomic claim, reloading,
// stopping a worker that waits to write to a slow client, and surviving a failed request.

#include "http/TlsTestSupport.h"

#include "http/ConnectionHandler.h"
#include "http/OutputBuffer.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using tlstest::NumberingWorker;
using tlstest::RecordingControl;

namespace {

// A request handed to a worker: runs body; cancel fails its output (as a connection's does).
class FunctionTask : public WorkerTask {
public:
    explicit FunctionTask(std::function<void()> body) : body(std::move(body)) {}
    void run(UniversalWorker&) override
    {
        // Counted before the body runs, so a count of 1 means started and not finished. Tests that
        // need the worker free again also wait for isBusy to turn false.
        ++runs;
        body();
    }
    void cancel() override
    {
        ++cancels;
        output.fail();
    }
    const ConnectionInfo* getConnectionInfo() const override { return &info; }

    std::function<void()> body;
    // The counters are atomic because the worker's thread raises them while the test's thread
    // polls them.
    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    OutputBuffer output{1, 0};  // no spool: a worker's write waits once a byte is pending
    ConnectionInfo info;
};

std::shared_ptr<FunctionTask> task(std::function<void()> body = [] {})
{
    return std::make_shared<FunctionTask>(std::move(body));
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { worker.configure(&control, control.config); }
    // Also runs after tests that have stopped the worker themselves, so stopping twice must do no
    // harm.
    void TearDown() override { worker.stop(true, 1000); }

    tlstest::WorkDir dir;
    RecordingControl control;
    // Declared last and therefore destroyed first, while the control and folder it was set up with
    // still exist.
    NumberingWorker worker;
};

}  // namespace

TEST_F(WorkerTest, RefusesHandOffsUntilItsThreadRuns)
{
    auto first = task();
    // A refused hand-off must leave no claim behind: the worker stays not busy, and the same task
    // can be offered again once the thread runs.
    EXPECT_FALSE(worker.assign(nullptr, first));
    EXPECT_FALSE(worker.isBusy());
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    EXPECT_TRUE(worker.assign(nullptr, first));
    ASSERT_TRUE(tlstest::waitFor([&] { return first->runs.load() == 1 && !worker.isBusy(); }));
    worker.stop(true, 1000);
    EXPECT_FALSE(worker.isActive());
    EXPECT_FALSE(worker.assign(nullptr, task()));
}

TEST_F(WorkerTest, StartOnARunningWorkerReloadsItsSetupAndItGoesBackToWaiting)
{
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 2; }));
    EXPECT_FALSE(worker.isBusy());
    auto request = task();
    EXPECT_TRUE(worker.assign(nullptr, request));
    ASSERT_TRUE(tlstest::waitFor([&] { return request->runs.load() == 1; }));
    // Still 2 after a request was served, so a hand-off does not trigger another setup.
    EXPECT_EQ(worker.setups.load(), 2);
}

TEST_F(WorkerTest, TwoListenersClaimingAtOnceGetOneWorkerOnce)
{
    std::atomic<bool> release{false};
    worker.start();
    std::atomic<int> served{0};
    for (int round = 0; round < 50; ++round) {
        release = false;
        std::atomic<int> go{0};
        std::atomic<int> taken{0};
        auto claim = [&] {
            auto request = task([&] {
                // The winning task keeps the worker occupied until both threads have made their
                // attempt. If it ended at once, the second claim could rightly succeed as well and
                // taken would be 2.
                ASSERT_TRUE(tlstest::waitFor([&] { return release.load(); }));
                ++served;
            });
            ++go;
            // Spins until both threads have arrived, so that their claims fall as close together
            // as possible.
            while (go < 2) {
            }
            if (worker.assign(nullptr, request))
                ++taken;
        };
        std::thread a(claim);
        std::thread b(claim);
        a.join();
        b.join();
        EXPECT_EQ(taken.load(), 1) << "round " << round;
        release = true;
        // The next round may start only when the worker is idle again; otherwise both of its
        // claims could be refused.
        ASSERT_TRUE(tlstest::waitFor([&] { return served.load() == round + 1 && !worker.isBusy(); }));
    }
}

TEST_F(WorkerTest, StopWakesAWorkerWaitingToWriteToASlowClient)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> writing{false};
    // Declared before it is assigned because the body refers to the very task that holds it. The
    // capture is by reference, so the body sees the finished pointer when it runs.
    std::shared_ptr<FunctionTask> request;
    request = task([&] {
        try {
            // Nobody sends the output: the second write waits for room that never comes.
            request->output.write("a", 1, true);
            writing = true;
            request->output.write("b", 1, true);
        } catch (ZuException&) {
        }
        // Reached whether the second write throws or returns, so it shows that the worker's thread
        // got out of the body.
        returned = true;
    });
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    ASSERT_TRUE(worker.assign(nullptr, request));
    ASSERT_TRUE(tlstest::waitFor([&] { return writing.load(); }));

    auto start = std::chrono::steady_clock::now();
    worker.stop(true, 2000);
    // The limit given to stop is 2000 ms. Returning in less than half of that shows the writer was
    // woken and the wait did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(returned.load()) << "the thread was given up instead of woken";
    EXPECT_GE(request->cancels.load(), 1);
    EXPECT_FALSE(worker.isActive());
    EXPECT_FALSE(worker.isBusy());
}

TEST_F(WorkerTest, AFailedRequestIsLoggedAndTheWorkerServesTheNext)
{
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    auto broken = task([] { throw ZuException("broken connection", -7); });
    // These values identify the connection, so the test can check that the log entry carries the
    // details of the failed request.
    broken->info.host = "h";
    broken->info.port = 8;
    broken->info.connectionNumber = 2;
    ASSERT_TRUE(worker.assign(nullptr, broken));
    ASSERT_TRUE(tlstest::waitFor([this] { return !control.find("broken connection").empty(); }));
    auto lines = control.find("broken connection");
    EXPECT_EQ(lines[0].level, 2);
    ASSERT_TRUE(lines[0].hasInfo);
    EXPECT_EQ(lines[0].info.connectionNumber, 2);
    // Its connection is ended, so its client is not left waiting.
    EXPECT_EQ(broken->cancels.load(), 1);
    // A busy worker refuses hand-offs, so the next request has to wait until the failed one is
    // fully put away.
    ASSERT_TRUE(tlstest::waitFor([this] { return !worker.isBusy(); }));
    EXPECT_TRUE(worker.isActive());
    auto next = task();
    EXPECT_TRUE(worker.assign(nullptr, next));
    ASSERT_TRUE(tlstest::waitFor([&] { return next->runs.load() == 1; }));
}
