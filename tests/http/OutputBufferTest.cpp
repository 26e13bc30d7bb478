// A connection's output buffer over loopback: blocks and file ranges in order, flushing a
// socket that is full, a worker's back-pressure (it waits while the buffer is full and goes on
// as the loop sends), the wake-up of an unwatched loop, a failed connection and the client watch.

#include "TlsTestSupport.h"

#include "http/OutputBuffer.h"
#include "http/UniversalSocket.h"

#include "ZuException.h"
#include "ZuServerSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A loopback connection: the server end as a non-blocking UniversalSocket, the client end as a
// raw descriptor; both with small socket buffers.
class OutputBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listening.init("127.0.0.1", 0, true);
        listening.create(false);
        listening.bind();
        client = tlstest::connectLoopback(listening.getPort());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(listening.accept(server));
        server.setNonBlocking(true);
        // Small enough that a few megabytes fill them (the flush blocks), large enough for the
        // loopback's segments (smaller windows stall on TCP's persist timer).
        int size = 65536;
        ::setsockopt(server.getHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void TearDown() override
    {
        if (client >= 0)
            ::close(client);
        server.close();
        listening.close();
    }

    // Flushes while the client reads, until expected bytes arrived (or 30 seconds passed); what
    // the client received.
    std::string drain(OutputBuffer& output, std::size_t expected)
    {
        std::string received;
        char chunk[65536];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
            OutputBuffer::Flush result = output.flush(server);
            EXPECT_NE(result, OutputBuffer::Flush::FAILED);
            if (result == OutputBuffer::Flush::FAILED)
                break;
            // Waits a moment until the client can read or the server can send again (a worker
            // may also be about to write more).
            pollfd ready[2] = {{client, POLLIN, 0}, {server.getHandle(), POLLOUT, 0}};
            ::poll(ready, result == OutputBuffer::Flush::BLOCKED ? 2 : 1, 20);
            ssize_t n;
            while ((n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                received.append(chunk, static_cast<std::size_t>(n));
            if (n == 0)
                break;
        }
        EXPECT_EQ(output.flush(server), OutputBuffer::Flush::EMPTY);
        return received;
    }

    tlstest::WorkDir dir;
    ZuServerSocket listening;
    UniversalSocket server;
    int client = -1;
};

std::string pattern(std::size_t size, int seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return text;
}

}  // namespace

TEST_F(OutputBufferTest, BlocksAndFileRangesGoOutInOrder)
{
    std::string content = pattern(300000, 5);
    {
        int fd = ::open("file.bin", O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    OutputBuffer output;
    output.write("head:", 5, false);
    output.writeFile(::open("file.bin", O_RDONLY | O_CLOEXEC), 1000, 250000, false);
    output.write(":tail", 5, false);
    EXPECT_EQ(output.pendingBytes(), 250010u);
    EXPECT_TRUE(output.hasFile());
    std::string received = drain(output, 250010);
    EXPECT_TRUE(received == "head:" + content.substr(1000, 250000) + ":tail")
        << received.size() << " bytes";
    EXPECT_EQ(output.getSentBytes(), 250010u);
    EXPECT_EQ(output.pendingBytes(), 0u);
    EXPECT_FALSE(output.hasFile());
}

TEST_F(OutputBufferTest, AFullSocketBlocksTheFlushUntilTheClientReads)
{
    OutputBuffer output;
    std::string big = pattern(4 << 20, 9);
    output.write(big.data(), big.size(), false);
    // Nobody reads: the socket takes what its buffers hold, the rest waits.
    EXPECT_EQ(output.flush(server), OutputBuffer::Flush::BLOCKED);
    EXPECT_GT(output.pendingBytes(), 0u);
    EXPECT_LT(output.pendingBytes(), big.size());
    EXPECT_TRUE(drain(output, big.size()) == big);
}

TEST_F(OutputBufferTest, AWorkerWaitsWhileTheBufferIsFullAndGoesOnAsTheLoopSends)
{
    OutputBuffer output(64 * 1024);
    std::atomic<int> wakeUps{0};
    output.setWakeUp([&wakeUps] { ++wakeUps; });
    std::string all = pattern(1 << 20, 3);
    std::atomic<std::uint64_t> mostPending{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (std::size_t at = 0; at < all.size(); at += 16384) {
            output.write(all.data() + at, 16384, true);
            std::uint64_t pending = output.pendingBytes();
            if (pending > mostPending)
                mostPending = pending;
        }
        done = true;
    });
    // The first write finds the buffer unwatched: the loop is told.
    ASSERT_TRUE(tlstest::waitFor([&] { return wakeUps.load() >= 1; }));
    // Nobody sends: the worker stops at the limit.
    ASSERT_TRUE(tlstest::waitFor([&] { return output.pendingBytes() >= 64 * 1024; }));
    EXPECT_FALSE(done.load());
    std::string received = drain(output, all.size());
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(received == all) << received.size() << " bytes";
    // The worker never ran further ahead than the limit and one write.
    EXPECT_LE(mostPending.load(), 64u * 1024 + 16384);
}

TEST_F(OutputBufferTest, AFailedConnectionReleasesAWaitingWorkerAndRefusesWrites)
{
    OutputBuffer output(1024);
    int watch = output.clientWatch();
    ASSERT_GE(watch, 0);
    pollfd before{watch, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&before, 1, 0), 0);
    std::atomic<bool> threw{false};
    output.write(std::string(1024, 'x').data(), 1024, true);
    std::thread worker([&] {
        try {
            output.write("more", 4, true);
        } catch (ZuSocketException&) {
            threw = true;
        }
    });
    output.fail();
    worker.join();
    EXPECT_TRUE(threw.load());
    EXPECT_TRUE(output.isFailed());
    EXPECT_EQ(output.pendingBytes(), 0u);
    EXPECT_THROW(output.write("x", 1, false), ZuSocketException);
    EXPECT_EQ(output.flush(server), OutputBuffer::Flush::FAILED);
    // A worker polling the watch learns that the client is gone.
    pollfd after{watch, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&after, 1, 0), 1);
    EXPECT_NE(after.revents & POLLHUP, 0);
}

TEST_F(OutputBufferTest, APeerThatClosedItsSideHangsTheWatchUpButWritesGoOn)
{
    OutputBuffer output;
    int watch = output.clientWatch();
    output.peerClosed();
    pollfd after{watch, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&after, 1, 0), 1);
    EXPECT_NE(after.revents & POLLHUP, 0);
    output.write("still", 5, false);
    EXPECT_EQ(drain(output, 5), "still");
}

TEST_F(OutputBufferTest, AClosedClientFailsTheFlush)
{
    OutputBuffer output;
    ::close(client);
    client = -1;
    std::string big = pattern(1 << 20, 1);
    output.write(big.data(), big.size(), false);
    OutputBuffer::Flush result = OutputBuffer::Flush::BLOCKED;
    ASSERT_TRUE(tlstest::waitFor([&] {
        result = output.flush(server);
        return result != OutputBuffer::Flush::BLOCKED;
    }));
    EXPECT_EQ(result, OutputBuffer::Flush::FAILED);
    EXPECT_TRUE(output.isFailed());
}
