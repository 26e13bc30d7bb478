// DNS over TCP: several queries on one connection, each answer behind its length and in any
// order, the bound of queries in flight, quiet, slow and broken connections closed, and the bounds
// of connections per address and in all.

#include "dns/ZuDNSTCPServer.h"

#include "DnsTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace dnstest;

namespace {

using Clock = std::chrono::steady_clock;

// A server on a free loopback port whose dispatch keeps every query with its reply path; the
// test answers them.
class ZuDNSTCPServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.open("127.0.0.1", 0);
        port = server.getPort();
    }
    void start(bool answerAtOnce)
    {
        server.start([this, answerAtOnce](const unsigned char* data, int length, ZuDNSTCPServer::Sender replyTo) {
            Bytes query(data, data + length);
            if (answerAtOnce) {
                Bytes answer = query;
                answer[2] = static_cast<unsigned char>(answer[2] | 0x80);
                replyTo(answer.data(), static_cast<int>(answer.size()));
                return true;
            }
            std::lock_guard<std::mutex> guard(lock);
            held.emplace_back(std::move(query), std::move(replyTo));
            changed.notify_all();
            return true;
        });
    }
    // Waits until count queries are held (fewer after ten seconds); returns how many are.
    std::size_t waitHeld(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return held.size() >= count; });
        return held.size();
    }
    void answer(std::size_t index)
    {
        std::pair<Bytes, ZuDNSTCPServer::Sender> query;
        {
            std::lock_guard<std::mutex> guard(lock);
            query = held[index];
            held[index].second = nullptr;
        }
        query.first[2] = static_cast<unsigned char>(query.first[2] | 0x80);
        query.second(query.first.data(), static_cast<int>(query.first.size()));
    }

    ZuDNSTCPServer server;
    int port = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Bytes, ZuDNSTCPServer::Sender>> held;
};

TEST_F(ZuDNSTCPServerTest, SeveralQueriesOnOneConnectionEachComeBackWithTheirLength)
{
    start(true);
    TcpClient client(port);
    ASSERT_TRUE(client.connected);
    Bytes stream;
    for (std::uint16_t id = 1; id <= 3; ++id) {
        Bytes f = framed(query(id, {{"q.example", 1, 1}}));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // In pieces that cut through the lengths and the messages.
    client.send(Bytes(stream.begin(), stream.begin() + 1));
    client.send(Bytes(stream.begin() + 1, stream.begin() + 40));
    client.send(Bytes(stream.begin() + 40, stream.end()));
    for (std::uint16_t id = 1; id <= 3; ++id) {
        Bytes answer = client.message();
        ASSERT_EQ(answer.size(), query(id, {{"q.example", 1, 1}}).size()) << id;
        EXPECT_EQ(get16(answer, 0), id);
        EXPECT_EQ(answer[2] & 0x80, 0x80);
    }
}

TEST_F(ZuDNSTCPServerTest, AnswersComeInAnyOrderAndQueriesInFlightAreBounded)
{
    start(false);
    TcpClient client(port);
    const int total = ZuDNSTCPServer::MAX_QUERIES_IN_FLIGHT + 4;
    Bytes stream;
    for (int id = 1; id <= total; ++id) {
        Bytes f = framed(query(static_cast<std::uint16_t>(id), {{"q.example", 1, 1}}));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    client.send(stream);
    const std::size_t bound = ZuDNSTCPServer::MAX_QUERIES_IN_FLIGHT;
    // Never more than the bound unanswered: each answer lets one more query in. The newest is
    // answered first, so the answers leave in another order than the queries came.
    std::set<unsigned> ids;
    for (std::size_t answered = 0; answered < static_cast<std::size_t>(total); ++answered) {
        std::size_t expected = std::min(static_cast<std::size_t>(total), answered + bound);
        ASSERT_EQ(waitHeld(expected), expected);
        for (std::size_t i = expected; i-- > 0;) {
            bool open;
            {
                std::lock_guard<std::mutex> guard(lock);
                open = held[i].second != nullptr;
            }
            if (open) {
                answer(i);
                break;
            }
        }
        Bytes reply = client.message();
        ASSERT_FALSE(reply.empty());
        ids.insert(get16(reply, 0));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), static_cast<unsigned>(total));
}

TEST_F(ZuDNSTCPServerTest, QuietAndBrokenConnectionsAreClosed)
{
    server.setIdleTimeout(200);
    start(true);
    TcpClient quiet(port);
    EXPECT_TRUE(quiet.closedByServer());
    TcpClient broken(port);
    broken.send({0, 5, 'a', 'b', 'c', 'd', 'e'});
    EXPECT_TRUE(broken.closedByServer());
    // A client that has sent its queries and closed its side still gets the answers.
    TcpClient done(port);
    done.send(framed(query(4, {{"q.example", 1, 1}})));
    shutdown(done.fd, SHUT_WR);
    EXPECT_EQ(get16(done.message(), 0), 4u);
    EXPECT_TRUE(done.closedByServer());
}

// True when the client's query with this id is answered on its connection.
bool served(TcpClient& client, std::uint16_t id)
{
    client.send(framed(query(id, {{"q.example", 1, 1}})));
    Bytes reply = client.message();
    return !reply.empty() && get16(reply, 0) == id;
}

// The loopback address number n (127.0.0.n).
std::string loopback(int n)
{
    return "127.0.0." + std::to_string(n);
}

TEST_F(ZuDNSTCPServerTest, ConnectionsFromOneAddressAreBounded)
{
    // Longer than any wait of the test: only the bound closes a connection.
    server.setIdleTimeout(60000);
    start(true);
    std::vector<std::unique_ptr<TcpClient>> open;
    for (int i = 0; i < ZuDNSTCPServer::MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        open.push_back(std::make_unique<TcpClient>(port));
        ASSERT_TRUE(open.back()->connected);
        ASSERT_TRUE(served(*open.back(), static_cast<std::uint16_t>(i))) << i;
    }
    // One more from the same address is closed at once; another address is served beside.
    TcpClient extra(port);
    EXPECT_TRUE(extra.closedByServer());
    TcpClient other(port, "127.0.0.2");
    ASSERT_TRUE(other.connected);
    EXPECT_TRUE(served(other, 50));
    open.pop_back();
    // The address has a place again once the server has seen the close.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool again = false;
    while (!again && Clock::now() < deadline) {
        TcpClient next(port);
        again = served(next, 99);
    }
    EXPECT_TRUE(again);
}

TEST_F(ZuDNSTCPServerTest, WhenAllAreTakenTheConnectionIdleLongestMakesRoom)
{
    server.setIdleTimeout(60000);
    // Without a grace: every answered connection may make room at once.
    server.setGrace(0);
    start(false);
    const int perAddress = ZuDNSTCPServer::MAX_CONNECTIONS_PER_ADDRESS;
    const int total = ZuDNSTCPServer::MAX_CONNECTIONS;
    std::vector<std::unique_ptr<TcpClient>> open;
    for (int i = 0; i < total; ++i) {
        open.push_back(std::make_unique<TcpClient>(port, loopback(1 + i / perAddress).c_str()));
        ASSERT_TRUE(open.back()->connected) << i;
        open.back()->send(framed(query(static_cast<std::uint16_t>(i), {{"q.example", 1, 1}})));
        ASSERT_EQ(waitHeld(static_cast<std::size_t>(i) + 1), static_cast<std::size_t>(i) + 1);
    }
    // Every connection waits for an answer, more than the bounds allow: the one that has waited
    // longest (0) makes room for a newcomer, which is served.
    const std::string newcomerAddress = loopback(1 + total / perAddress);
    auto newcomer = std::make_unique<TcpClient>(port, newcomerAddress.c_str());
    newcomer->send(framed(query(400, {{"q.example", 1, 1}})));
    ASSERT_EQ(waitHeld(static_cast<std::size_t>(total) + 1), static_cast<std::size_t>(total) + 1);
    EXPECT_TRUE(open[0]->closedByServer());
    answer(static_cast<std::size_t>(total));
    EXPECT_EQ(get16(newcomer->message(), 0), 400u);
    // It keeps its place with a query in flight.
    newcomer->send(framed(query(401, {{"q.example", 1, 1}})));
    ASSERT_EQ(waitHeld(static_cast<std::size_t>(total) + 2), static_cast<std::size_t>(total) + 2);
    // Connection 5 is answered first, then the others: 5 has been idle longest.
    const int idlest = 5;
    answer(idlest);
    ASSERT_EQ(get16(open[idlest]->message(), 0), static_cast<unsigned>(idlest));
    for (int i = 1; i < total; ++i) {
        if (i == idlest)
            continue;
        answer(static_cast<std::size_t>(i));
        ASSERT_EQ(get16(open[i]->message(), 0), static_cast<unsigned>(i));
    }
    TcpClient next(port, newcomerAddress.c_str());
    next.send(framed(query(500, {{"q.example", 1, 1}})));
    ASSERT_EQ(waitHeld(static_cast<std::size_t>(total) + 3), static_cast<std::size_t>(total) + 3);
    answer(static_cast<std::size_t>(total) + 2);
    EXPECT_EQ(get16(next.message(), 0), 500u);
    EXPECT_TRUE(open[idlest]->closedByServer());
    // The others are still held.
    std::size_t count = static_cast<std::size_t>(total) + 3;
    for (int i : {1, idlest + 1, total - 1}) {
        open[i]->send(framed(query(static_cast<std::uint16_t>(600 + i), {{"q.example", 1, 1}})));
        ASSERT_EQ(waitHeld(count + 1), count + 1);
        answer(count++);
        EXPECT_EQ(get16(open[i]->message(), 0), static_cast<unsigned>(600 + i)) << i;
    }
}

TEST_F(ZuDNSTCPServerTest, WaitingConnectionsBeyondTheirBoundsMakeRoomAndNewOnesKeepTheirPlace)
{
    server.setIdleTimeout(60000);
    server.setGrace(60000);
    start(false);
    const int total = ZuDNSTCPServer::MAX_CONNECTIONS;
    const int bound = ZuDNSTCPServer::MAX_WAITING_PER_ADDRESS;
    // One address keeps bound + 2 connections waiting; every other place is taken by a
    // connection of an address of its own, and of these only the last four wait (fewer than the
    // bound in all).
    std::vector<std::unique_ptr<TcpClient>> open;
    std::size_t heldCount = 0;
    for (int i = 0; i < total; ++i) {
        std::string from = i < bound + 2 ? loopback(1) : loopback(2 + i);
        open.push_back(std::make_unique<TcpClient>(port, from.c_str()));
        ASSERT_TRUE(open.back()->connected) << i;
        if (i < bound + 2 || i >= total - 4) {
            open.back()->send(framed(query(static_cast<std::uint16_t>(i), {{"q.example", 1, 1}})));
            ++heldCount;
            ASSERT_EQ(waitHeld(heldCount), heldCount);
        }
    }
    // Two newcomers close the two longest waiting of the address beyond its bound; then no
    // connection waits beyond a bound, the idle ones have just opened and keep their place, and
    // a third newcomer closes the one that has waited longest.
    std::vector<std::unique_ptr<TcpClient>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(std::make_unique<TcpClient>(port, loopback(200 + i).c_str()));
        newcomers.back()->send(framed(query(static_cast<std::uint16_t>(300 + i), {{"q.example", 1, 1}})));
        ASSERT_EQ(waitHeld(heldCount + 1), heldCount + 1);
        answer(heldCount++);
        EXPECT_EQ(get16(newcomers.back()->message(), 0), static_cast<unsigned>(300 + i));
    }
    for (int i : {0, 1, 2})
        EXPECT_TRUE(open[i]->closedByServer()) << i;
    // The others still hold their places.
    for (int i : {3, bound + 1, bound + 2, total - 5, total - 4, total - 1}) {
        open[i]->send(framed(query(static_cast<std::uint16_t>(700 + i), {{"q.example", 1, 1}})));
        ASSERT_EQ(waitHeld(heldCount + 1), heldCount + 1) << i;
        answer(heldCount++);
        EXPECT_EQ(get16(open[i]->message(), 0), static_cast<unsigned>(700 + i)) << i;
    }
}

TEST_F(ZuDNSTCPServerTest, AMessageHasItsTimeFromItsFirstByteNotFromEachByte)
{
    const int timeoutMs = 1500;
    server.setIdleTimeout(timeoutMs);
    start(true);
    const Bytes message = framed(query(7, {{"slow.example", 1, 1}}));
    // Quiet for a while after the connect, then a message in two halves: it is answered,
    // although connect and answer lie further apart than the time-out.
    TcpClient patient(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs * 2 / 3));
    patient.send(Bytes(message.begin(), message.begin() + 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs / 2));
    patient.send(Bytes(message.begin() + 5, message.end()));
    EXPECT_EQ(get16(patient.message(), 0), 7u);
    // One byte every 100 ms: the message would take longer than the time-out, so the server
    // closes the connection before its last byte although no pause is long.
    TcpClient trickle(port);
    std::size_t sent = 0;
    bool closed = false;
    while (!closed && sent < message.size()) {
        trickle.send(Bytes(1, message[sent++]));
        // Readable means closed (nothing is answered before the message is whole): an end of
        // stream, or a reset when a byte came after the close.
        pollfd ready{trickle.fd, POLLIN, 0};
        unsigned char byte;
        if (poll(&ready, 1, 100) == 1)
            closed = recv(trickle.fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    ASSERT_GT(message.size() * 100, static_cast<std::size_t>(timeoutMs) * 3 / 2);
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, message.size());
}

}  // namespace
