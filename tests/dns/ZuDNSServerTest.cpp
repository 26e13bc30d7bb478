/*
 * Runs the whole DNS server on port 53 and talks to it over real UDP and TCP sockets. The fixture
 * moves the test into a fresh network namespace, brings loopback up and prepares the
 * configuration; a test then adjusts the configuration or record file before it calls start(), and
 * plays client and, where needed, a silent upstream on other loopback addresses. Socket time-outs
 * turn a missing answer into a failed check instead of a hang. Creating the namespace needs root,
 * and without it the tests are skipped.
 */
#include "dns/ZuDNSServer.h"
#include "dns/ZuDNSTCPServer.h"

#include "DnsTestSupport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

using namespace dnstest;

namespace {

using Clock = std::chrono::steady_clock;

// Records every log line.
class RecordingControl : public ConfigControl {
public:
    // The server may log from its own threads while the test reads, so both sides take the lock.
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::to_string(level) + " " + message);
    }
    std::vector<std::string> logged()
    {
        std::lock_guard<std::mutex> guard(lock);
        // The lines are copied out under the lock, so the caller can compare them while logging
        // goes on.
        return lines;
    }
    int count(const std::string& line)
    {
        // logged() takes the lock itself. count() must not hold it at this point, since a
        // std::mutex cannot be locked twice by the same thread.
        std::vector<std::string> all = logged();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

// A UDP socket of the test on addr:port with a receive time-out.
class Udp {
public:
    // Port 0 lets the kernel choose a free port, which suits a client; a test that plays the
    // upstream passes 53 and checks bound.
    explicit Udp(const char* addr = "127.0.0.1", int port = 0) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a = address(addr, port);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Ten seconds without a datagram end recv() with an error, which receive() reports as
        // empty bytes.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { close(fd); }
    static sockaddr_in address(const char* addr, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        return a;
    }
    void send(const Bytes& data, const char* addr, int port = 53)
    {
        sockaddr_in a = address(addr, port);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Bytes receive()
    {
        unsigned char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n < 0 ? Bytes() : Bytes(buffer, buffer + n);
    }
    int fd;
    bool bound;
};

// Each test runs in a network namespace of its own, where port 53 is free.
class ZuDNSServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unshare() moves the calling thread, and threads created later inherit its namespace. The
        // server must therefore be started from the test after this point. SetUp() runs before
        // each test, so a port left in use by one test does not disturb the next.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace (needs root)";
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        ioctl(s, SIOCGIFFLAGS, &loopback);
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &loopback), 0);
        close(s);
        ServerCFG& cfg = control.config;
        cfg.dnsServerIP = "127.0.0.1";
        cfg.dnsForwardTo = "false";
        cfg.dnsPublicResolver = "false";
        cfg.dnsServerThreads = 2;
        server.setControl(&control);
    }

    // Declared before the server, which is given a pointer to it: members are destroyed in reverse
    // order, so the control outlives the server.
    RecordingControl control;
    ZuDNSServer server;
};

TEST_F(ZuDNSServerTest, AnswersUntilAStopWakesItsReceive)
{
    server.start();
    ASSERT_TRUE(server.isActive());
    Udp client;
    client.send(query(0x77, {{"nothing.invalid", 1, 1}}), "127.0.0.1");
    Bytes r = client.receive();
    // The reply is the header and the question with no records: 12 + 17 for nothing.invalid + 4 =
    // 33 bytes. Response code 3 is NXDOMAIN.
    ASSERT_EQ(r.size(), 33u);
    EXPECT_EQ(r[1], 0x77);
    EXPECT_EQ(r[3] & 0x0F, 3);
    // A second start while running changes nothing and logs nothing.
    std::size_t lines = control.logged().size();
    server.start();
    EXPECT_EQ(control.logged().size(), lines);
    // No client sends anything now, so the receiving threads are idle. Finishing in less than the
    // 1000 ms passed to stop() shows that they were woken.
    auto began = Clock::now();
    server.stop(true, 1000);
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1000));
    EXPECT_FALSE(server.isActive());
    // The whole log is compared, so an extra line from the second start or from the shutdown fails
    // the test too.
    EXPECT_EQ(control.logged(), (std::vector<std::string>{"1 Start DNS-Server: Host=127.0.0.1, Port=53, Second NS=false",
                                                          "1 DNS-Server stopped: Host=127.0.0.1, Port=53"}));
}

TEST_F(ZuDNSServerTest, ARestartServesTheRecordFileOnce)
{
    // The server reads cfg/dnsrecord.txt of the current folder, the program folder.
    TempFolder folder;
    std::filesystem::create_directory(folder.path + "/cfg");
    folder.write("cfg/dnsrecord.txt", "web.example. IN A 10.0.0.1\n");
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    // The file is loaded on both starts. Records kept from the first run would show up as an
    // answer count of 2.
    server.start();
    server.stop(true, 1000);
    server.start();
    // The current folder belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    std::filesystem::current_path(previous);
    Udp client;
    client.send(query(0x78, {{"web.example", 1, 1}}), "127.0.0.1");
    Bytes r = client.receive();
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(get16(r, 6), 1u);
}

TEST_F(ZuDNSServerTest, AllListensOnEveryLocalAddress)
{
    control.config.dnsServerIP = "all";
    server.start();
    for (const char* address : {"127.0.0.1", "127.0.0.9"}) {
        Udp client;
        client.send(query(1, {{"nothing.invalid", 1, 1}}), address);
        EXPECT_EQ(client.receive().size(), 33u) << address;
    }
}

// Starts the server in a program folder whose cfg/dnsrecord.txt holds records.
class ZuDNSServerRecordsTest : public ZuDNSServerTest {
protected:
    // The configuration must be complete before this call, since it starts the server.
    void startWith(const std::string& records)
    {
        std::filesystem::create_directory(folder.path + "/cfg");
        folder.write("cfg/dnsrecord.txt", records);
        std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.path);
        server.start();
        std::filesystem::current_path(previous);
    }

    TempFolder folder;
};

TEST_F(ZuDNSServerRecordsTest, ForwardedQuestionsHoldNoWorker)
{
    Udp silentUpstream("127.0.0.2", 53);
    ASSERT_TRUE(silentUpstream.bound);
    control.config.dnsForwardTo = "127.0.0.2";
    startWith("web.example. IN A 10.0.0.1\n");
    Udp client;
    // Two workers and forty questions the upstream never answers: held workers would take
    // twenty seconds for them, longer than the client waits for any answer.
    const int silent = 40;
    for (int i = 0; i < silent; ++i) {
        std::string name = std::to_string(i) + ".silent.example";
        client.send(query(static_cast<std::uint16_t>(i), {{name, 1, 1}}), "127.0.0.1");
    }
    // The local question goes last, behind all the silent ones. Its id 0x4242 lies outside their
    // range of 0 to 39.
    client.send(query(0x4242, {{"web.example", 1, 1}}), "127.0.0.1");
    int servfail = 0;
    int local = 0;
    // One reply is due for each of the 41 questions, in no fixed order, so they are counted by
    // kind. A silent question must end in SERVFAIL, not in no reply.
    for (int i = 0; i <= silent; ++i) {
        Bytes r = client.receive();
        ASSERT_GE(r.size(), 12u) << i;
        if (get16(r, 0) == 0x4242 && get16(r, 6) == 1)
            ++local;
        else if ((r[3] & 0x0F) == 2)
            ++servfail;
    }
    EXPECT_EQ(local, 1);
    EXPECT_EQ(servfail, silent);
}

TEST_F(ZuDNSServerRecordsTest, TcpOnTheSamePortGivesTheWholeAnswer)
{
    std::string records;
    // The header and question take 30 bytes and an A record 16, so 60 records need 990 bytes, well
    // over the 512 of a plain UDP answer.
    for (int i = 1; i <= 60; ++i)
        records += "many.example. IN A 10.1.0." + std::to_string(i) + "\n";
    startWith(records);
    Bytes q = query(7, {{"many.example", 1, 1}});
    Udp udp;
    udp.send(q, "127.0.0.1");
    Bytes cut = udp.receive();
    ASSERT_GE(cut.size(), 12u);
    // Bit 0x02 of the third byte is TC, which tells a client to ask again over TCP.
    EXPECT_EQ(cut[2] & 0x02, 0x02);
    EXPECT_LE(cut.size(), 512u);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address = Udp::address("127.0.0.1", 53);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Two queries on one connection.
    Bytes stream = framed(query(7, {{"many.example", 1, 1}}));
    Bytes second = framed(query(8, {{"many.example", 1, 1}}));
    stream.insert(stream.end(), second.begin(), second.end());
    // Both queries leave in one write, so the server has to separate them by their two-byte length
    // prefixes. MSG_NOSIGNAL turns a closed connection into an error instead of a signal that ends
    // the test program.
    send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
    std::set<unsigned> ids;
    for (int i = 0; i < 2; ++i) {
        unsigned char prefix[2];
        // TCP may deliver a message in pieces; MSG_WAITALL waits for the full prefix and then for
        // the full body.
        ASSERT_EQ(recv(fd, prefix, 2, MSG_WAITALL), 2);
        Bytes whole(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        ASSERT_EQ(recv(fd, whole.data(), whole.size(), MSG_WAITALL), static_cast<ssize_t>(whole.size()));
        EXPECT_EQ(get16(whole, 6), 60u);
        EXPECT_EQ(whole[2] & 0x02, 0);
        // The two answers may come in either order, so the ids are collected in a set.
        ids.insert(get16(whole, 0));
    }
    EXPECT_EQ(ids, (std::set<unsigned>{7, 8}));
    close(fd);
}

TEST_F(ZuDNSServerRecordsTest, OverTcpALocalNameIsAnsweredWhileEveryConnectionWaitsForASilentUpstream)
{
    // The upstream takes TCP connections into its queue and never answers.
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in upstreamAddress = Udp::address("127.0.0.2", 53);
    ASSERT_EQ(bind(upstream, reinterpret_cast<sockaddr*>(&upstreamAddress), sizeof upstreamAddress), 0);
    // The kernel completes connections for a listening socket even though accept() is never
    // called, so the server connects and sends without an error and then waits.
    ASSERT_EQ(listen(upstream, 128), 0);
    control.config.dnsForwardTo = "127.0.0.2";
    startWith("web.example. IN A 10.0.0.1\n");
    // Every place taken, 4 connections from each of 16 addresses, each with a silent question
    // in flight: the local question behind it is answered, so the silent one has been taken.
    std::vector<std::unique_ptr<TcpClient>> flood;
    for (int i = 0; i < ZuDNSTCPServer::MAX_CONNECTIONS; ++i) {
        std::string from = "127.0.1." + std::to_string(1 + i / 4);
        flood.push_back(std::make_unique<TcpClient>(53, from.c_str()));
        ASSERT_TRUE(flood.back()->connected) << i;
        flood.back()->send(framed(query(static_cast<std::uint16_t>(i), {{std::to_string(i) + ".silent.example", 1, 1}})));
        flood.back()->send(framed(query(0x4000, {{"web.example", 1, 1}})));
        // The first message back must be the local answer, although the silent question was sent
        // before it on the same connection. The silent ids stay far below 0x4000, so the two
        // cannot be confused.
        ASSERT_EQ(get16(flood.back()->message(), 0), 0x4000u) << i;
    }
    // Newcomers from other addresses are each answered at once.
    for (int i = 0; i < 5; ++i) {
        std::string from = "127.0.2." + std::to_string(1 + i);
        TcpClient probe(53, from.c_str());
        ASSERT_TRUE(probe.connected);
        probe.send(framed(query(static_cast<std::uint16_t>(0x5000 + i), {{"web.example", 1, 1}})));
        Bytes r = probe.message();
        ASSERT_GE(r.size(), 12u) << i;
        EXPECT_EQ(get16(r, 0), static_cast<unsigned>(0x5000 + i));
        EXPECT_EQ(get16(r, 6), 1u);
    }
    // The upstream is closed after the stop: closing a listening socket resets the connections in
    // its queue, which would end the silence while questions are still pending.
    server.stop(true, 3000);
    close(upstream);
}

}  // namespace
