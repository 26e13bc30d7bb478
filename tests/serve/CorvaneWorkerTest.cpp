// Worker lifecycle: refusing hand-offs without a running thread, the atomic claim, reloading,
// stopping a worker blocked in a read, and surviving a failed connection.

#include "http/TlsTestSupport.h"

#include "http/UniversalSocket.h"

#include "ZuException.h"
#include "ZuServerSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using tlstest::NumberingWorker;
using tlstest::RecordingControl;

namespace {

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { worker.configure(&control, control.config); }
    void TearDown() override { worker.stop(true, 1000); }

    tlstest::WorkDir dir;
    RecordingControl control;
    NumberingWorker worker;
    UniversalSocket nothing;  // a socket without a connection
};

}  // namespace

TEST_F(WorkerTest, RefusesHandOffsUntilItsThreadRuns)
{
    EXPECT_FALSE(worker.assign(nullptr, nothing, nullptr));
    EXPECT_FALSE(worker.isBusy());
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    EXPECT_TRUE(worker.assign(nullptr, nothing, nullptr));
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.served.load() == 1 && !worker.isBusy(); }));
    worker.stop(true, 1000);
    EXPECT_FALSE(worker.isActive());
    EXPECT_FALSE(worker.assign(nullptr, nothing, nullptr));
}

TEST_F(WorkerTest, StartOnARunningWorkerReloadsItsSetupAndItGoesBackToWaiting)
{
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 1; }));
    worker.start();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.setups.load() == 2; }));
    EXPECT_FALSE(worker.isBusy());
    EXPECT_TRUE(worker.assign(nullptr, nothing, nullptr));
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.served.load() == 1; }));
    EXPECT_EQ(worker.setups.load(), 2);
}

TEST_F(WorkerTest, TwoListenersClaimingAtOnceGetOneWorkerOnce)
{
    std::atomic<bool> release{false};
    worker.handler = [&release](UniversalSocket&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    worker.start();
    for (int round = 0; round < 50; ++round) {
        release = false;
        std::atomic<int> go{0};
        std::atomic<int> taken{0};
        auto claim = [&] {
            UniversalSocket socket;
            ++go;
            while (go < 2) {
            }
            if (worker.assign(nullptr, socket, nullptr))
                ++taken;
        };
        std::thread a(claim);
        std::thread b(claim);
        a.join();
        b.join();
        EXPECT_EQ(taken.load(), 1) << "round " << round;
        release = true;
        ASSERT_TRUE(tlstest::waitFor([&] { return worker.served.load() == round + 1 && !worker.isBusy(); }));
    }
}

TEST_F(WorkerTest, StopWakesAWorkerBlockedInARead)
{
    std::atomic<bool> returned{false};
    worker.handler = [&returned](UniversalSocket& client) {
        ZuString line;
        try {
            client.readln(line);
        } catch (ZuException&) {
        }
        returned = true;
    };
    worker.start();
    ZuServerSocket listening;
    listening.init("127.0.0.1", 0, true);
    listening.create(false);
    listening.bind();
    int silent = tlstest::connectLoopback(listening.getPort());
    UniversalSocket accepted;
    ASSERT_TRUE(listening.accept(accepted));
    ASSERT_TRUE(worker.assign(nullptr, accepted, nullptr));
    accepted = UniversalSocket();
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.served.load() == 1; }));

    auto start = std::chrono::steady_clock::now();
    worker.stop(true, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(returned.load()) << "the thread was given up instead of woken";
    EXPECT_FALSE(worker.isActive());
    EXPECT_FALSE(worker.isBusy());
    ::close(silent);
    listening.close();
}

TEST_F(WorkerTest, AFailedConnectionIsLoggedAndTheWorkerServesTheNext)
{
    worker.handler = [](UniversalSocket&) { throw ZuException("broken connection", -7); };
    worker.start();
    UniversalSocket socket;
    ConnectionInfo info;
    info.host = "h";
    info.port = 8;
    info.connectionNumber = 2;
    socket.setConnectionInfo(info);
    ASSERT_TRUE(worker.assign(nullptr, socket, nullptr));
    ASSERT_TRUE(tlstest::waitFor([this] { return !control.find("broken connection").empty(); }));
    auto lines = control.find("broken connection");
    EXPECT_EQ(lines[0].level, 2);
    ASSERT_TRUE(lines[0].hasInfo);
    EXPECT_EQ(lines[0].info.connectionNumber, 2);
    ASSERT_TRUE(tlstest::waitFor([this] { return !worker.isBusy(); }));
    EXPECT_TRUE(worker.isActive());
    EXPECT_TRUE(worker.assign(nullptr, socket, nullptr));
    ASSERT_TRUE(tlstest::waitFor([this] { return worker.served.load() == 2; }));
}
