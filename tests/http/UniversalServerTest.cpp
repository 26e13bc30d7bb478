// Listeners on loopback: round-robin connection numbers, a request waiting for a busy pool,
// connections of one address still sending a body counted against its limit, the buffer sizes of
// accepted connections, stopping (an idle listener and a waiting connection), rebinding and IPv6. The loops answer a
// request once its header block is complete: these clients send an empty one ("\r\n").

#include "TlsTestSupport.h"

#include "http/ZuHTTPServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>

using tlstest::NumberingWorker;
using tlstest::RecordingControl;

namespace {

class ListenerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        listener.stop(true, 1000);
        for (auto& worker : workers)
            worker->stop(true, 1000);
    }

    // Starts count workers and a plain listener on host (port 0) that uses them.
    void startPlain(int count, const char* host = "127.0.0.1",
                    const UniversalServerCFG& base = UniversalServerCFG())
    {
        for (int i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<NumberingWorker>());
            workers.back()->configure(&control, control.config);
            workers.back()->start();
        }
        UniversalServerCFG settings = base;
        settings.host = host;
        settings.port = 0;
        listener.configure(&control, settings);
        for (auto& worker : workers)
            listener.addWorker(worker.get());
        listener.start();
        ASSERT_TRUE(listener.isActive());
    }
    bool allIdle()
    {
        for (auto& worker : workers)
            if (worker->isBusy())
                return false;
        return true;
    }
    // Connects, sends an empty header block, and returns everything the server sent before
    // closing.
    std::string exchange()
    {
        int fd = tlstest::connectLoopback(listener.getLocalPort());
        tlstest::sendAll(fd, "\r\n");
        std::string answer = tlstest::receiveAll(fd);
        ::close(fd);
        return answer;
    }

    tlstest::WorkDir dir;
    RecordingControl control;
    std::deque<std::unique_ptr<NumberingWorker>> workers;
    ZuHTTPServer listener;
};

// The send and receive buffer sizes of a socket (SO_SNDBUF, SO_RCVBUF).
struct BufferSizes {
    int send = -1;
    int receive = -1;
};

BufferSizes bufferSizesOf(int fd)
{
    BufferSizes sizes;
    socklen_t length = sizeof sizes.send;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sizes.send, &length);
    length = sizeof sizes.receive;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sizes.receive, &length);
    return sizes;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process that is the accepted end of the loopback connection client
// (its own address is the client's peer, its peer the client); -1 when there is none.
int acceptedEndOf(int client)
{
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof theirs;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length);
    int found = -1;
    DIR* folder = ::opendir("/proc/self/fd");
    while (folder != nullptr && found < 0) {
        dirent* entry = ::readdir(folder);
        if (entry == nullptr)
            break;
        int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (entry->d_name[0] != '.' && fd != client &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            localLength == sizeof local && peerLength == sizeof peer &&
            sameAddress(local, theirs) && sameAddress(peer, mine))
            found = fd;
    }
    if (folder != nullptr)
        ::closedir(folder);
    return found;
}

// The buffer sizes a loopback connection gets when it is accepted from a plain listening socket
// that was given size for both buffers (0: none given, the system decides).
BufferSizes systemBufferSizes(int size)
{
    int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (size > 0) {
        ::setsockopt(listening, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    BufferSizes sizes;
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listening, 1) == 0 &&
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        int client = tlstest::connectLoopback(ntohs(address.sin_port));
        int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0)
            sizes = bufferSizesOf(accepted);
        ::close(accepted);
        ::close(client);
    }
    ::close(listening);
    return sizes;
}

}  // namespace

TEST_F(ListenerTest, ConsecutiveConnectionsGoRoundRobin)
{
    startPlain(3);
    std::string numbers;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(tlstest::waitFor([this] { return allIdle(); }));
        numbers += exchange();
    }
    EXPECT_EQ(numbers, "#1\n#2\n#3\n#1\n#2\n");
}

TEST_F(ListenerTest, ARequestWaitsForABusyPoolAndGoesToTheWorkerThatFrees)
{
    startPlain(1);
    // The first request holds the only worker until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    workers[0]->handler = [&](OutputBuffer& output, const ConnectionInfo& info) {
        int call = ++calls;
        if (call == 1)
            released.wait();
        std::string text = "answer " + std::to_string(call) + " #" +
                           std::to_string(info.connectionNumber) + "\n";
        output.write(text.data(), text.size(), true);
    };
    int first = tlstest::connectLoopback(listener.getLocalPort());
    tlstest::sendAll(first, "\r\n");
    ASSERT_TRUE(tlstest::waitFor([this] { return workers[0]->isBusy(); }));
    int second = tlstest::connectLoopback(listener.getLocalPort());
    tlstest::sendAll(second, "\r\n");
    timeval shortWait{0, 200000};
    ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    char byte;
    EXPECT_LT(::recv(second, &byte, 1, 0), 0) << "served although the pool was busy";
    timeval longWait{5, 0};
    ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);

    release.set_value();
    EXPECT_EQ(tlstest::receiveAll(first), "answer 1 #1\n");
    EXPECT_EQ(tlstest::receiveAll(second), "answer 2 #1\n");
    EXPECT_EQ(workers[0]->served.load(), 2);
    ::close(first);
    ::close(second);
}

TEST_F(ListenerTest, AConnectionCountsAgainstItsAddressUntilItsBodyIsIn)
{
    // One worker and up to four connections: from the second on more than half are open, and
    // two of one address without a complete request are its limit.
    UniversalServerCFG limits;
    limits.maxConnections = 4;
    limits.maxPerAddress = 2;
    startPlain(1, "127.0.0.1", limits);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    workers[0]->bodyLength = 10;
    workers[0]->handler = [released](OutputBuffer& output, const ConnectionInfo&) {
        released.wait();
        output.write("done\n", 5, true);
    };
    const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    int senders[2];
    for (int& fd : senders) {
        fd = tlstest::connectLoopback(listener.getLocalPort());
        ASSERT_GE(fd, 0);
        tlstest::sendAll(fd, "\r\n");
        // Its header block was read: the loop waits for the body.
        std::string told(goOn.size(), '\0');
        ASSERT_EQ(::recv(fd, told.data(), told.size(), MSG_WAITALL),
                  static_cast<ssize_t>(told.size()));
        EXPECT_EQ(told, goOn);
        tlstest::sendAll(fd, "12345");
    }
    // Both still send their bodies: a third connection of the address is closed at once.
    int third = tlstest::connectLoopback(listener.getLocalPort());
    char byte;
    EXPECT_EQ(::recv(third, &byte, 1, 0), 0) << "a third connection was kept";
    ::close(third);
    // One body is in (a worker holds its request): the address has room again.
    tlstest::sendAll(senders[0], "67890");
    ASSERT_TRUE(tlstest::waitFor([this] { return workers[0]->isBusy(); }));
    int fourth = tlstest::connectLoopback(listener.getLocalPort());
    timeval shortWait{0, 300000};
    ::setsockopt(fourth, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    EXPECT_LT(::recv(fourth, &byte, 1, 0), 0) << "the fourth connection was closed";
    release.set_value();
    EXPECT_EQ(tlstest::receiveAll(senders[0]), "done\n");
    ::close(fourth);
    for (int fd : senders)
        ::close(fd);
}

// Without sizes given, accepted connections keep the system's buffers, which Linux grows with a
// connection's traffic (a fixed size would hold a download to one buffer per round trip); sizes
// given are applied.
TEST_F(ListenerTest, AcceptedConnectionsKeepTheSystemsBuffersUnlessSizesAreGiven)
{
    for (int size : {0, 100000}) {
        SCOPED_TRACE(size == 0 ? "no sizes given" : "sizes of 100000 bytes");
        if (listener.isActive())
            listener.stop(true, 1000);
        UniversalServerCFG settings;
        if (size > 0) {
            settings.sendBufSize = static_cast<ZuULong>(size);
            settings.recvBufSize = static_cast<ZuULong>(size);
        }
        startPlain(1, "127.0.0.1", settings);
        int client = tlstest::connectLoopback(listener.getLocalPort());
        ASSERT_GE(client, 0);
        int accepted = -1;
        ASSERT_TRUE(tlstest::waitFor([&] { return (accepted = acceptedEndOf(client)) >= 0; },
                                     10000));
        BufferSizes served = bufferSizesOf(accepted);
        BufferSizes expected = systemBufferSizes(size);
        EXPECT_EQ(served.send, expected.send);
        EXPECT_EQ(served.receive, expected.receive);
        ::close(client);
    }
}

TEST_F(ListenerTest, StopWakesTheLoopsAndDropsAWaitingConnection)
{
    startPlain(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    workers[0]->handler = [released](OutputBuffer&, const ConnectionInfo&) { released.wait(); };
    int holder = tlstest::connectLoopback(listener.getLocalPort());
    tlstest::sendAll(holder, "\r\n");
    ASSERT_TRUE(tlstest::waitFor([this] { return workers[0]->isBusy(); }));
    int waiting = tlstest::connectLoopback(listener.getLocalPort());

    auto start = std::chrono::steady_clock::now();
    listener.stop(true, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(listener.isActive());
    EXPECT_EQ(tlstest::receiveAll(waiting), "");
    // The connection whose request a worker still answers is closed as well.
    EXPECT_EQ(tlstest::receiveAll(holder), "");
    EXPECT_EQ(control.find("HTTP-Server stopped: Host=127.0.0.1, Port=0").size(), 1u);
    EXPECT_TRUE(control.find("Cannot accept").empty()) << control.all();
    release.set_value();
    ASSERT_TRUE(tlstest::waitFor([this] { return !workers[0]->isBusy(); }));
    ::close(waiting);
    ::close(holder);
}

TEST_F(ListenerTest, RestartRebindsTheSamePortAtOnce)
{
    startPlain(1);
    int port = listener.getLocalPort();
    EXPECT_EQ(exchange(), "#1\n");
    listener.stop(true, 1000);
    UniversalServerCFG settings = listener.getConfig();
    settings.port = port;
    listener.setConfig(settings);
    listener.addWorker(workers[0].get());
    listener.start();
    EXPECT_EQ(listener.getLocalPort(), port);
    ASSERT_TRUE(tlstest::waitFor([this] { return allIdle(); }));
    EXPECT_EQ(exchange(), "#1\n");
}

TEST_F(ListenerTest, ListensOnIPv6Loopback)
{
    startPlain(1, "::1");
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(listener.getLocalPort()));
    address.sin6_addr = in6addr_loopback;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    tlstest::sendAll(fd, "\r\n");
    EXPECT_EQ(tlstest::receiveAll(fd), "#1\n");
    ::close(fd);
}

TEST_F(ListenerTest, AddressInUseFailsTheStartAndTheWorkerTableIsBounded)
{
    startPlain(0);
    ZuHTTPServer second;
    UniversalServerCFG settings;
    settings.host = "127.0.0.1";
    settings.port = listener.getLocalPort();
    second.configure(&control, settings);
    EXPECT_THROW(second.start(), ZuSocketException);
    EXPECT_FALSE(second.isActive());

    std::deque<NumberingWorker> many(UniversalServer::MAX_WORKERS + 1);
    for (auto& worker : many)
        second.addWorker(&worker);
    EXPECT_EQ(second.getWorkerCount(), UniversalServer::MAX_WORKERS);
    second.setConfig(settings);
    EXPECT_EQ(second.getWorkerCount(), 0);
}
