// A connection's output buffer over loopback: blocks and file ranges in order, no memory held
// once everything was sent (and the next answer served as the first), flushing a socket that is
// full, a worker's spool (writes past the memory limit never wait and go to an unnamed file,
// sent in order and freed), its back-pressure at the spool limit (it waits and goes on as the
// loop sends), a spool that cannot be written, the wake-up of an unwatched loop, a failed
// connection and the client watch.

#include "TlsTestSupport.h"

#include "http/ClientWaits.h"
#include "http/OutputBuffer.h"
#include "http/SpoolBudget.h"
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
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Writes content as the file at path (in the test's folder); false when it cannot.
bool writeFile(const char* path, const std::string& content)
{
    int fd = ::open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, content.data(), content.size()) ==
                   static_cast<ssize_t>(content.size());
    ::close(fd);
    return written;
}

// The files this process holds open whose path starts with prefix.
std::vector<std::string> openFilesUnder(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(prefix, 0) == 0)
            found.push_back(target);
    }
    return found;
}

// Sets TMPDIR for one test.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& path)
    {
        const char* old = std::getenv("TMPDIR");
        hadOld = old != nullptr;
        if (hadOld)
            previous = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TemporaryFolder()
    {
        if (hadOld)
            ::setenv("TMPDIR", previous.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    bool hadOld = false;
    std::string previous;
};

}  // namespace

TEST_F(OutputBufferTest, BlocksAndFileRangesGoOutInOrder)
{
    std::string content = pattern(300000, 5);
    ASSERT_TRUE(writeFile("file.bin", content));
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

TEST_F(OutputBufferTest, ABufferThatSentEverythingHoldsNoStorageAndServesTheNextAnswer)
{
    std::string content = pattern(70000, 3);
    ASSERT_TRUE(writeFile("file.bin", content));
    OutputBuffer output;
    EXPECT_FALSE(output.holdsStorage());
    // Two answers, one after the other, as a kept-alive connection sends them.
    for (int answer = 0; answer < 2; ++answer) {
        std::string head = "answer " + std::to_string(answer) + ":";
        output.write(head.data(), head.size(), false);
        output.writeFile(::open("file.bin", O_RDONLY | O_CLOEXEC), 0, content.size(), false);
        EXPECT_TRUE(output.holdsStorage());
        std::string received = drain(output, head.size() + content.size());
        EXPECT_TRUE(received == head + content) << received.size() << " bytes";
        EXPECT_FALSE(output.holdsStorage());
    }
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

TEST_F(OutputBufferTest, AWorkerNeverWaitsPastTheMemoryLimitItsBytesGoToOneUnnamedFile)
{
    std::filesystem::create_directory("spool");
    std::string spoolFolder = dir.path() + "/spool";
    TemporaryFolder tmp(spoolFolder);
    const std::size_t memory = 64 * 1024;
    OutputBuffer output(memory);
    std::string all = pattern(2 << 20, 7);
    // Nobody flushes: every write of the worker returns at once all the same.
    auto worker = std::async(std::launch::async, [&] {
        for (std::size_t at = 0; at < all.size(); at += 10000)
            output.write(all.data() + at, std::min<std::size_t>(10000, all.size() - at), true);
    });
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    worker.get();
    EXPECT_EQ(output.pendingBytes(), all.size());
    EXPECT_LE(output.memoryBytes(), memory);
    EXPECT_TRUE(output.hasFile());
    // The spooled writes grew one file, in the temporary folder, without a name.
    std::vector<std::string> spools = openFilesUnder(spoolFolder);
    ASSERT_EQ(spools.size(), 1u);
    EXPECT_NE(spools[0].find("(deleted)"), std::string::npos) << spools[0];
    EXPECT_TRUE(std::filesystem::is_empty(spoolFolder));
    std::string received = drain(output, all.size());
    EXPECT_TRUE(received == all) << received.size() << " bytes";
    // Sent: the file is closed, and so gone.
    EXPECT_FALSE(output.hasFile());
    EXPECT_TRUE(openFilesUnder(spoolFolder).empty());
    // A later answer that fits the memory limit stays in memory.
    output.write("next", 4, true);
    EXPECT_FALSE(output.hasFile());
    EXPECT_EQ(drain(output, 4), "next");
}

TEST_F(OutputBufferTest, AWorkerWaitsAtTheSpoolLimitAndGoesOnAsTheLoopSends)
{
    OutputBuffer output(64 * 1024, 128 * 1024);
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
    // Nobody sends: the worker stops at both limits together.
    ASSERT_TRUE(tlstest::waitFor([&] { return output.pendingBytes() >= 192 * 1024; }));
    EXPECT_FALSE(done.load());
    std::string received = drain(output, all.size());
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(received == all) << received.size() << " bytes";
    // The worker never ran further ahead than the limits and one write.
    EXPECT_LE(mostPending.load(), 192u * 1024 + 16384);
}

TEST_F(OutputBufferTest, ASpoolThatCannotBeWrittenFailsTheConnection)
{
    OutputBuffer output(16 * 1024);
    std::string all = pattern(1 << 20, 4);
    bool threw = false;
    {
        httptest::FileSizeLimit full(100 * 1024);
        ASSERT_TRUE(full.isActive());
        try {
            for (std::size_t at = 0; at < all.size(); at += 8192)
                output.write(all.data() + at, 8192, true);
        } catch (ZuFileException&) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(output.isFailed());
    EXPECT_EQ(output.pendingBytes(), 0u);
    EXPECT_FALSE(output.hasFile());
    EXPECT_THROW(output.write("x", 1, true), ZuSocketException);
    EXPECT_EQ(output.flush(server), OutputBuffer::Flush::FAILED);
}

TEST_F(OutputBufferTest, AFailedConnectionReleasesAWaitingWorkerAndRefusesWrites)
{
    OutputBuffer output(1024, 1024);
    int watch = output.clientWatch();
    ASSERT_GE(watch, 0);
    pollfd before{watch, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&before, 1, 0), 0);
    std::atomic<bool> threw{false};
    output.write(std::string(2048, 'x').data(), 2048, true);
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

// ---- the spool's budget -------------------------------------------------------------------------

TEST_F(OutputBufferTest, PastItsAddressPartAnAnswerWaitsInMemoryAndComesWholeInOrder)
{
    SpoolBudget budget([] { return std::int64_t(1) << 40; });
    budget.configure(1 << 20, 256 * 1024);
    const std::size_t memory = 64 * 1024;
    // Another connection of the same address holds half of the part; one of another address
    // spools beside them.
    std::string filler = pattern(memory + 128 * 1024, 2);
    auto fill = [&](OutputBuffer& buffer) {
        buffer.write(filler.data(), memory, true);
        buffer.write(filler.data() + memory, filler.size() - memory, true);
    };
    OutputBuffer sameAddress(memory);
    sameAddress.setSpoolBudget(&budget, "10.0.0.1");
    fill(sameAddress);
    EXPECT_EQ(budget.getUsedBy("10.0.0.1"), 128u * 1024);
    OutputBuffer output(memory);
    output.setSpoolBudget(&budget, "10.0.0.1");
    EXPECT_EQ(output.roomLimit(), memory + OutputBuffer::SPOOL_LIMIT);

    // The loop writes as a script's answer arrives: past the memory limit the part's remaining
    // 128 KiB are spooled, the rest stays in memory after them.
    std::string all = pattern(1 << 20, 8);
    std::size_t at = 0;
    for (; at < 512 * 1024; at += 16384)
        output.writeSpooled(all.data() + at, 16384);
    EXPECT_EQ(budget.getUsedBy("10.0.0.1"), 256u * 1024);
    EXPECT_EQ(output.memoryBytes(), 384u * 1024);
    // The loop's writer stops at the memory limit now; a worker waits there.
    EXPECT_EQ(output.roomLimit(), memory);
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        output.write(all.data() + at, all.size() - at, true);
        workerDone = true;
    });
    // The other address still spools.
    OutputBuffer otherAddress(memory);
    otherAddress.setSpoolBudget(&budget, "10.0.0.2");
    fill(otherAddress);
    EXPECT_EQ(budget.getUsedBy("10.0.0.2"), 128u * 1024);
    EXPECT_TRUE(otherAddress.hasFile());
    EXPECT_FALSE(workerDone.load());

    // The client reads: the spool file, once sent, gives its bytes back; the worker's write
    // then spools what the part takes and keeps the rest in memory. Everything arrives in order.
    std::string received = drain(output, all.size());
    worker.join();
    EXPECT_TRUE(received == all) << received.size() << " bytes";
    EXPECT_EQ(budget.getUsedBy("10.0.0.1"), 128u * 1024);
    // Connections that end give back what they held.
    sameAddress.fail();
    otherAddress.fail();
    EXPECT_EQ(budget.getUsed(), 0u);
}

TEST_F(OutputBufferTest, ASpoolFileThatSentItsShareTakesNoMoreSoItsDiskGoesBackOnceSent)
{
    std::filesystem::create_directory("spool");
    std::string spoolFolder = dir.path() + "/spool";
    TemporaryFolder tmp(spoolFolder);
    SpoolBudget budget([] { return std::int64_t(1) << 40; });
    budget.configure(0, 0);
    const std::size_t memory = 64 * 1024;
    OutputBuffer output(memory);
    output.setSpoolBudget(&budget, "10.0.0.3");
    const std::size_t first = memory + OutputBuffer::SPOOL_FILE_SENT + 512 * 1024;
    std::string all = pattern(first + 65536, 6);
    for (std::size_t at = 0; at < first; at += 65536)
        output.write(all.data() + at, 65536, true);
    EXPECT_EQ(budget.getUsed(), first - memory);
    // The client takes more than SPOOL_FILE_SENT of the file; the next bytes start a new one.
    std::string received;
    char chunk[65536];
    ASSERT_TRUE(tlstest::waitFor([&] {
        output.flush(server);
        ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            received.append(chunk, static_cast<std::size_t>(n));
        return received.size() >= memory + OutputBuffer::SPOOL_FILE_SENT + 64 * 1024;
    }, 30000));
    ASSERT_LT(output.getSentBytes(), first);
    output.write(all.data() + first, 65536, true);
    EXPECT_EQ(openFilesUnder(spoolFolder).size(), 2u);
    EXPECT_EQ(budget.getUsed(), first - memory + 65536);
    received += drain(output, all.size() - received.size());
    EXPECT_TRUE(received == all) << received.size() << " bytes";
    EXPECT_TRUE(openFilesUnder(spoolFolder).empty());
    EXPECT_EQ(budget.getUsed(), 0u);
}

TEST_F(OutputBufferTest, WorkersWaitingForClientsPastTheirShareEndTheLongestWait)
{
    // Two buffers whose clients read nothing, their workers waiting at the memory limit (no
    // spool); one may wait.
    ClientWaits waits;
    std::atomic<int> ended[2] = {0, 0};
    std::unique_ptr<OutputBuffer> outputs[2];
    for (int i = 0; i < 2; ++i) {
        outputs[i] = std::make_unique<OutputBuffer>(1024, 0);
        OutputBuffer* buffer = outputs[i].get();
        std::atomic<int>* count = &ended[i];
        outputs[i]->setClientWaits(&waits, 1, [buffer, count] {
            ++*count;
            buffer->fail();
        });
    }
    std::string block(2048, 'x');
    std::atomic<bool> threw[2] = {false, false};
    auto work = [&](int i) {
        try {
            outputs[i]->write(block.data(), block.size(), true);
            outputs[i]->write(block.data(), block.size(), true);
        } catch (ZuSocketException&) {
            threw[i] = true;
        }
    };
    std::thread first(work, 0);
    ASSERT_TRUE(tlstest::waitFor([&] { return waits.getWaiting() == 1; }));
    std::thread second(work, 1);
    // Past the grace the first, longer wait ends: its worker is free, the other one waits on.
    first.join();
    EXPECT_TRUE(threw[0].load());
    EXPECT_EQ(ended[0].load(), 1);
    EXPECT_EQ(ended[1].load(), 0);
    EXPECT_EQ(waits.getWaiting(), 1u);
    // Its client reads: the second worker goes on.
    outputs[1]->flush(server);
    std::string received;
    ASSERT_TRUE(tlstest::waitFor([&] {
        outputs[1]->flush(server);
        char chunk[8192];
        ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            received.append(chunk, static_cast<std::size_t>(n));
        return received.size() == 2 * block.size();
    }));
    second.join();
    EXPECT_FALSE(threw[1].load());
    EXPECT_EQ(waits.getWaiting(), 0u);
}
