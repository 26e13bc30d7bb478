#include "dns/ZuDNSServer.h"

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
#include <mutex>

using namespace dnstest;

namespace {

using Clock = std::chrono::steady_clock;

// Records every log line.
class RecordingControl : public ConfigControl {
public:
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::to_string(level) + " " + message);
    }
    std::vector<std::string> logged()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
    int count(const std::string& line)
    {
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
    explicit Udp(const char* addr = "127.0.0.1", int port = 0) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a = address(addr, port);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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
    ASSERT_EQ(r.size(), 33u);
    EXPECT_EQ(r[1], 0x77);
    EXPECT_EQ(r[3] & 0x0F, 3);
    // A second start while running changes nothing and logs nothing.
    std::size_t lines = control.logged().size();
    server.start();
    EXPECT_EQ(control.logged().size(), lines);
    auto began = Clock::now();
    server.stop(true, 1000);
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1000));
    EXPECT_FALSE(server.isActive());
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
    server.start();
    server.stop(true, 1000);
    server.start();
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

TEST_F(ZuDNSServerTest, ABusyPoolHoldsTheNextQueryAndSaysSoOnce)
{
    Udp silentUpstream("127.0.0.2", 53);
    ASSERT_TRUE(silentUpstream.bound);
    control.config.dnsForwardTo = "127.0.0.2";
    server.start();
    Udp client;
    const int queries = 6;
    for (int i = 0; i < queries; ++i)
        client.send(query(static_cast<std::uint16_t>(i), {{"silent.example", 1, 1}}), "127.0.0.1");
    // Two workers wait a second each on the upstream: every query is still answered, SERVFAIL.
    for (int i = 0; i < queries; ++i) {
        Bytes r = client.receive();
        ASSERT_EQ(r.size(), 32u) << i;
        EXPECT_EQ(r[3] & 0x0F, 2);
    }
    EXPECT_EQ(control.count("2 DNS-Server is busy"), 1);
}

}  // namespace
