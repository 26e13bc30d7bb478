// The forwarder of questions the records cannot answer: an upstream answer reaches the client
// with the client's ID and is cached, a forged one is ignored, a silent upstream gives SERVFAIL,
// a full table drops its oldest question, and a TCP client's question goes upstream over TCP
// and comes back whole, while a UDP client gets at most 512 bytes.

#include "dns/ZuDNSForwarder.h"

#include "dns/ZuDNSCache.h"

#include "DnsTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace dnstest;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A name server of the test on 127.0.0.1 (UDP or TCP), with a ten-second receive time-out.
class Upstream {
public:
    explicit Upstream(bool stream) : fd(socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (stream)
            listen(fd, 4);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        port = boundPort(fd);
    }
    ~Upstream() { close(fd); }
    // One query and its sender.
    Bytes receive(sockaddr_in& from)
    {
        unsigned char buffer[4096];
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return n < 0 ? Bytes() : Bytes(buffer, buffer + n);
    }
    void sendTo(const Bytes& data, const sockaddr_in& to)
    {
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd;
    int port;
};

// What the client was sent, in order, with a wait for the next one.
class Client {
public:
    ZuDNSForwarder::Sender sender()
    {
        return [this](const unsigned char* data, int length) {
            std::lock_guard<std::mutex> guard(lock);
            got.emplace_back(data, data + length);
            changed.notify_all();
        };
    }
    // The responses once there are count of them (fewer after ten seconds).
    std::vector<Bytes> wait(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return got.size() >= count; });
        return got;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> got;
};

// The question of name type A from a client whose query had the ID clientId; the upstream
// query carries upstreamId.
ZuDNSForwarder::Question question(int port, const std::string& name, std::uint16_t upstreamId,
                                  std::uint16_t clientId, ZuDNSForwarder::Sender send, bool stream = false)
{
    ZuDNSForwarder::Question q;
    q.upstream = loopback(port);
    q.query = query(upstreamId, {{name, 1, 1}}, {}, 0, 0x0100);
    q.clientId = htons(clientId);
    q.fallback = query(clientId, {{name, 1, 1}}, {}, 0, 0x8102);
    q.cacheName = name + ".";
    q.cacheType = 1;
    q.cache = true;
    q.stream = stream;
    q.send = std::move(send);
    return q;
}

// The upstream's answer to query: count A records of 10.0.0.n with TTL 60.
Bytes answerTo(const Bytes& query, int count)
{
    Bytes out = query;
    out[2] = static_cast<unsigned char>(out[2] | 0x80);
    out[7] = static_cast<unsigned char>(count);
    for (int i = 1; i <= count; ++i)
        out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, static_cast<unsigned char>(i >> 8),
                               static_cast<unsigned char>(i)});
    return out;
}

TEST(ZuDNSForwarderTest, TheMatchingAnswerReachesTheClientAndTheCache)
{
    Upstream upstream(false);
    ZuDNSCache cache;
    ZuDNSForwarder forwarder(&cache);
    forwarder.start();
    Client client;
    ASSERT_TRUE(forwarder.submit(question(upstream.port, "ext.example", 0x1111, 0x2222, client.sender())));
    sockaddr_in from{};
    Bytes asked = upstream.receive(from);
    ASSERT_EQ(asked, query(0x1111, {{"ext.example", 1, 1}}, {}, 0, 0x0100));
    // A stale ID and another question are ignored; the right answer is taken.
    Bytes forged = answerTo(asked, 1);
    forged[1] = 0x12;
    upstream.sendTo(forged, from);
    upstream.sendTo(answerTo(query(0x1111, {{"other.example", 1, 1}}), 1), from);
    Bytes answer = answerTo(asked, 2);
    upstream.sendTo(answer, from);
    std::vector<Bytes> got = client.wait(1);
    ASSERT_EQ(got.size(), 1u);
    Bytes expected = answer;
    expected[0] = 0x22;
    expected[1] = 0x22;
    EXPECT_EQ(got[0], expected);
    std::lock_guard<std::recursive_mutex> guard(cache.getLock());
    ZuDNSCache::_SDNSCache* entry = cache.get("ext.example.", 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ttl, 60);
    EXPECT_EQ(forwarder.pendingCount(), 0u);
}

TEST(ZuDNSForwarderTest, SilenceGivesServfailAndAFullTableDropsItsOldest)
{
    Upstream silent(false);
    ZuDNSForwarder forwarder(nullptr, 3, 200);
    forwarder.start();
    Client client;
    for (std::uint16_t id = 1; id <= 5; ++id) {
        std::string name = std::to_string(id) + ".example";
        ASSERT_TRUE(forwarder.submit(question(silent.port, name, id, id, client.sender())));
    }
    EXPECT_LE(forwarder.pendingCount(), 3u);
    // Every question is answered once with its fallback: the two oldest at once, the others
    // when their time is up.
    std::vector<Bytes> got = client.wait(5);
    ASSERT_EQ(got.size(), 5u);
    for (std::uint16_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(got[id - 1][1], id);
        EXPECT_EQ(got[id - 1][3] & 0x0F, 2);
    }
    EXPECT_EQ(forwarder.pendingCount(), 0u);
}

TEST(ZuDNSForwarderTest, AStreamQuestionComesBackWholeAndADatagramOneIsCut)
{
    Upstream listener(true);
    ZuDNSForwarder forwarder;
    forwarder.start();
    Client overTcp;
    Client overUdp;
    ASSERT_TRUE(forwarder.submit(question(listener.port, "many.example", 7, 8, overTcp.sender(), true)));
    int connection = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    unsigned char prefix[2];
    ASSERT_EQ(recv(connection, prefix, 2, MSG_WAITALL), 2);
    Bytes asked(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    ASSERT_EQ(recv(connection, asked.data(), asked.size(), MSG_WAITALL), static_cast<ssize_t>(asked.size()));
    Bytes answer = answerTo(asked, 100);  // about 1.6 KB
    Bytes whole = framed(answer);
    // Sent in two pieces: the answer is taken once it is whole.
    send(connection, whole.data(), 700, 0);
    send(connection, whole.data() + 700, whole.size() - 700, 0);
    std::vector<Bytes> got = overTcp.wait(1);
    close(connection);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), answer.size());
    EXPECT_EQ(get16(got[0], 6), 100u);
    EXPECT_EQ(get16(got[0], 0), 8u);

    // The same answer to a UDP client: its question with TC set, no records.
    Upstream datagrams(false);
    ASSERT_TRUE(forwarder.submit(question(datagrams.port, "many.example", 9, 10, overUdp.sender())));
    sockaddr_in from{};
    Bytes asked2 = datagrams.receive(from);
    datagrams.sendTo(answerTo(asked2, 100), from);
    got = overUdp.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), asked2.size());
    EXPECT_EQ(got[0][2] & 0x02, 0x02);
    EXPECT_EQ(get16(got[0], 6), 0u);
}

TEST(ZuDNSForwarderTest, AnUpstreamThatRefusesFailsAtOnceAndAStoppedForwarderTakesNothing)
{
    int closedPort;
    {
        Upstream gone(false);
        closedPort = gone.port;
    }
    ZuDNSForwarder forwarder(nullptr, 10, 60000);
    Client client;
    EXPECT_FALSE(forwarder.submit(question(closedPort, "x.example", 1, 1, client.sender())));
    forwarder.start();
    // The port's refusal (ICMP) ends the question long before its minute is up.
    ASSERT_TRUE(forwarder.submit(question(closedPort, "x.example", 1, 1, client.sender())));
    std::vector<Bytes> got = client.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][3] & 0x0F, 2);
    forwarder.stop(1000);
    EXPECT_FALSE(forwarder.submit(question(closedPort, "x.example", 2, 2, client.sender())));
}

}  // namespace
