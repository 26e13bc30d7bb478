/*
 * Sends real datagrams over loopback to check a round trip, the refusal of a port already bound, a
 * close that ends a blocked receive, and the peer filter of a connected socket. The tests build on
 * sockets bound to port 0, so the system picks free ports and parallel runs don't collide. The
 * chosen port is read back and used to address one socket from another, and the sender recorded by
 * a receive becomes the address of the reply.
 */
#include "dns/ZuDatagramSocket.h"

#include "ZuException.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

namespace {

// The port the system gave the bound socket.
int boundPort(const ZuDatagramSocket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket.getHandle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct BoundSocket {
    BoundSocket() : socket(ZuIPAddress("127.0.0.1", 0))
    {
        socket.create();
        socket.bind();
        // Port 0 was asked for, so the real number exists only after bind has returned.
        port = boundPort(socket);
    }
    ZuDatagramSocket socket;
    int port;
};

TEST(ZuDatagramSocketTest, ReceivesWholeDatagramsAndAnswersTheirSender)
{
    BoundSocket server;
    BoundSocket client;
    unsigned char data[40];
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<unsigned char>(i);
    client.socket.setPeer(ZuIPAddress("127.0.0.1", server.port));
    EXPECT_EQ(client.socket.sendTo(data, 40), 40);
    unsigned char buffer[512];
    // The buffer is far larger than 40 bytes, so the result is the datagram's own length and not a
    // cut at the buffer's end.
    ASSERT_EQ(server.socket.receiveFrom(buffer, sizeof buffer), 40);
    EXPECT_EQ(std::memcmp(buffer, data, 40), 0);
    EXPECT_EQ(ntohs(server.socket.getPeer().sin6_port), client.port);
    // The answer goes back to the sender recorded by the receive.
    EXPECT_EQ(server.socket.sendTo("ok", 2, server.socket.getPeer()), 2);
    EXPECT_EQ(client.socket.receiveFrom(buffer, sizeof buffer), 2);
}

TEST(ZuDatagramSocketTest, ASecondSocketCannotTakeABoundPort)
{
    BoundSocket first;
    ZuDatagramSocket second(ZuIPAddress("127.0.0.1", first.port));
    second.create();
    try {
        second.bind();
        FAIL() << "the port was bound twice";
    } catch (ZuSocketException& e) {
        EXPECT_EQ(std::string(e.getMessage()), "Cannot bind to 127.0.0.1:" + std::to_string(first.port));
        EXPECT_EQ(e.getId(), -2);
    }
}

TEST(ZuDatagramSocketTest, CloseWakesAReceiveBlockedInAnotherThread)
{
    BoundSocket server;
    // Forces a real thread: a deferred task would not run until get(), and the close would meet no
    // receive. The future is declared after the server, so its destructor, which waits for the
    // task, runs while the socket still exists.
    auto receiving = std::async(std::launch::async, [&server] {
        unsigned char buffer[512];
        try {
            server.socket.receiveFrom(buffer, sizeof buffer);
            return std::string("received");
        } catch (ZuSocketException& e) {
            return std::string(e.getMessage()) + " " + std::to_string(e.getId());
        }
    });
    // The receive may not have begun yet: closing before it must fail it just the same.
    EXPECT_EQ(receiving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    server.socket.close();
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(receiving.get(), "Cannot receive from datagram socket -4");
    EXPECT_EQ(server.socket.getHandle(), ZU_INVALID_SOCKET);
}

TEST(ZuDatagramSocketTest, AConnectedSocketTakesOnlyItsPeersDatagrams)
{
    BoundSocket upstream;
    BoundSocket stranger;
    ZuDatagramSocket asking(ZuIPAddress("127.0.0.1", upstream.port));
    asking.create();
    asking.connect();
    asking.write("q", 1);
    unsigned char buffer[512];
    ASSERT_EQ(upstream.socket.receiveFrom(buffer, sizeof buffer), 1);
    sockaddr_in6 askingAddress = upstream.socket.getPeer();
    // The text has six bytes like the genuine answer, so the last check compares the content: a
    // length of 6 alone could not tell the two apart.
    stranger.socket.sendTo("forged", 6, askingAddress);
    EXPECT_EQ(asking.receive(buffer, sizeof buffer, 200), -1);
    upstream.socket.sendTo("answer", 6, askingAddress);
    EXPECT_EQ(asking.receive(buffer, sizeof buffer, 5000), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "answer");
}

}  // namespace
