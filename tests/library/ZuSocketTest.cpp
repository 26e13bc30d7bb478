// Sockets against real peers on the loopback interface: line and block reads over the shared
// read buffer, time-outs, large writes, listening and accepting, waking blocked calls by close,
// copies sharing one descriptor, and socket groups.

#include "ZuException.h"
#include "ZuServerSocket.h"
#include "ZuSocket.h"
#include "ZuSocketGroup.h"
#include "ZuSocketUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Network byte order, the form that init takes and getIpAddress returns.
ZuULong loopback() {
    return htonl(INADDR_LOOPBACK);
}

ZuIPAddress loopbackPort(int port) {
    return ZuIPAddress(loopback(), port);
}

// Port 0 lets the system choose a free port, which getPort reports after bind. No separate listen
// call follows: bind also starts listening, so the backlog is set before it. Returning by value is
// fine because copies share one descriptor.
ZuServerSocket listenOn(const char* host) {
    ZuServerSocket server(host, 0, true);
    server.create(false);
    server.setBacklog(8);
    server.bind();
    server.setRecvTimeout(5000);  // a hanging accept gives up instead of blocking the run
    return server;
}

// A connected pair on 127.0.0.1: client made by connect, peer by accept.
struct Pair {
    // Declared first, so it is already listening when the constructor body asks for its port.
    ZuServerSocket server = listenOn("127.0.0.1");
    ZuSocket client;
    ZuSocket peer;

    // One thread can do both ends: the system completes the handshake into the backlog, so connect
    // returns before accept is called.
    Pair() {
        client.init(loopback(), server.getPort());
        client.create(false);
        client.connect();
        EXPECT_TRUE(server.accept(peer));
        // Bounds every read of a test that goes wrong.
        client.setRecvTimeout(5000);
        peer.setRecvTimeout(5000);
    }

    // Sends raw bytes from the peer's side, bypassing the class under test.
    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a signal
        // that would end the whole test run.
        ASSERT_EQ(::send(peer.getHandle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// Gives the id of the ZuSocketException that action throws, or 0 if it throws nothing. Exceptions
// of other types pass through to the caller.
int idOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ZuSocketException& e) {
        return e.getId();
    }
    return 0;
}

TEST(ZuSocketTest, AddressIsChosenFromHostText) {
    struct Case {
        const char* host;
        int port;
        bool ipv6;
        const char* text;
    } cases[] = {
        {"", 8080, false, "0.0.0.0"},
        {"127.0.0.1", 80, false, "127.0.0.1"},
        {"10.1.2.3:99", 21, false, "10.1.2.3"},  // a port in the text is ignored
        {"::1", 443, true, "::1"},
        {"[fe80::1]:5", 25, true, "fe80::1"},
    };
    for (const Case& c : cases) {
        ZuSocket s(c.host, c.port, true);
        EXPECT_EQ(s.isIPV6(), c.ipv6) << c.host;
        EXPECT_EQ(s.getPort(), c.port) << c.host;
        ZuString text;
        if (c.ipv6) {
            ZuSocketUtils::ipAddr2String(s.getIpAddressIPV6(), text);
        } else {
            ZuSocketUtils::ipAddr2String(s.getIpAddress(), text);
        }
        EXPECT_STREQ(text, c.text) << c.host;
        // Constructing a socket settles its address but opens no descriptor; that is left to
        // create.
        EXPECT_EQ(s.getHandle(), ZU_INVALID_SOCKET);
        EXPECT_FALSE(s.isConnected());
    }
}

TEST(ZuSocketTest, NamesResolveToTheFirstOrTheFirstIPv4Result) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    // The order of results for localhost depends on the machine, so the expected family is taken
    // from the resolver itself.
    ASSERT_EQ(::getaddrinfo("localhost", "631", &hints, &results), 0);
    const bool firstIsIPv6 = results->ai_family == AF_INET6;
    ::freeaddrinfo(results);

    ZuSocket any("localhost", 631, false);
    EXPECT_EQ(any.isIPV6(), firstIsIPv6);
    EXPECT_EQ(any.getPort(), 631);

    // With true the first IPv4 result is taken, even where an IPv6 one comes before it.
    ZuSocket v4("localhost", 631, true);
    ASSERT_FALSE(v4.isIPV6());
    EXPECT_EQ(v4.getIpAddress(), loopback());
    EXPECT_EQ(v4.getPort(), 631);
}

TEST(ZuSocketTest, UnknownHostThrowsUnknownHostException) {
    try {
        // Names under .invalid are reserved and never resolve. The constructor does the lookup, so
        // it is the constructor that throws.
        ZuSocket s("no-such-host.invalid", 80, true);
        FAIL() << "resolved a name under .invalid";
    } catch (const ZuUnknownHostException& e) {
        EXPECT_EQ(e.getId(), -1);
        EXPECT_STREQ(e.getMessage(), "Cannot resolve IP address for no-such-host.invalid:80");
    }
}

TEST(ZuSocketTest, ReadlnAssemblesLinesAcrossSeparateSends) {
    Pair p;
    // Each inner list is sent piece by piece with a pause, so the reader sees split arrivals.
    const std::vector<std::vector<std::string>> sends = {
        {"a\rb\n"},
        {"GET / HT", "TP/1.", "1\r", "\n"},
        {"\r\n"},
        {"plain lf\n", "two\nlines\r\n"},
        {std::string("nul\0byte\n", 9)},
    };
    // The five inner lists make seven lines, as the fourth holds three. A carriage return is
    // dropped even inside a line, so "a\rb\n" gives "ab", and "1\r" followed later by "\n" still
    // ends one line.
    const std::vector<std::string> expected = {
        "ab", "GET / HTTP/1.1", "", "plain lf", "two", "lines", std::string("nul\0byte", 8)};
    std::thread writer([&] {
        for (const auto& pieces : sends) {
            for (const std::string& piece : pieces) {
                p.send(piece);
                std::this_thread::sleep_for(5ms);
            }
        }
    });
    for (const std::string& want : expected) {
        ZuString line;
        ASSERT_TRUE(p.client.readln(line));
        // Compared by length, since a C string comparison would stop at the embedded zero byte and
        // miss "byte".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.getBuf()), line.length()), want);
    }
    writer.join();
}

TEST(ZuSocketTest, ReadlnAtEndOfStreamGivesFalseAndClosesTheSocket) {
    Pair p;
    p.send("a");
    p.send("b");
    p.peer.close();
    ZuString line;
    // The stream ends without a line end: the result is false, yet the text gathered so far stays
    // in line. Callers that need the last unfinished line must look at it despite the false.
    EXPECT_FALSE(p.client.readln(line));
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(p.client.getHandle(), ZU_INVALID_SOCKET);
    // After the end, readln goes on returning false, whereas read reports the same state by
    // throwing.
    EXPECT_FALSE(p.client.readln(line));
    EXPECT_EQ(idOf([&] {
                  char c;
                  p.client.read(&c, 1, false);
              }),
              ZuSocketIO::ERR_CLOSED);
}

TEST(ZuSocketTest, ReadlnEnforcesTheMaximumLineLength) {
    Pair p;
    // Exactly at the limit: 600 characters pass with a maximum of 600, so the line end does not
    // count towards it.
    const std::string exact(600, 'x');
    const std::string tooLong(150, 'y');
    p.send(exact + "\r\n" + tooLong + "\nrest\n");
    ZuString line;
    ASSERT_TRUE(p.client.readln(line, 600));
    EXPECT_EQ(line.length(), 600u);
    EXPECT_STREQ(line, exact.c_str());

    try {
        p.client.readln(line, 100);
        FAIL() << "an over-long line was accepted";
    } catch (const ZuSocketException& e) {
        EXPECT_EQ(e.getId(), ZuSocketIO::ERR_LINE_TOO_LONG);
        EXPECT_STREQ(e.getMessage(), "Line too long (more than 100 bytes).");
    }
    // The error comes once the line exceeds the limit, with 101 of the 150 bytes already moved
    // into line. The other 49 stay unread, which is why the next readln returns a line of 49.
    EXPECT_STREQ(line, tooLong.substr(0, 101).c_str());
    // The connection stays usable: the caller can still answer or skip the rest.
    EXPECT_NE(p.client.getHandle(), ZU_INVALID_SOCKET);
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_EQ(line.length(), 49u);
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "rest");
}

TEST(ZuSocketTest, LongLinesBeyondTheBufferStayWhole) {
    Pair p;
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The running alphabet makes a lost, repeated or swapped piece visible in the comparison,
        // which a single repeated letter would not.
        big[i] = static_cast<char>('a' + i % 26);
    }
    // Sent from a second thread because a blocking send of 70001 bytes may have to wait until the
    // reader takes some of them.
    std::thread writer([&] { p.send(big + "\n"); });
    ZuString line;
    ASSERT_TRUE(p.client.readln(line, 100000));
    writer.join();
    ASSERT_EQ(line.length(), big.size());
    EXPECT_EQ(std::memcmp(line.getBuf(), big.data(), big.size()), 0);
}

TEST(ZuSocketTest, ReadAfterReadlnGetsTheBufferedBytesFirstAlsoThroughACopy) {
    Pair p;
    p.send("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nBODY12345");
    ZuString line;
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "POST / HTTP/1.1");
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "Content-Length: 9");
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "");

    // The copy shares the read buffer as well as the descriptor. Of the nine body bytes it peeks
    // at four and takes two, "BO"; the original then gets the remaining seven.
    ZuSocket copy(p.client);
    char body[64] = {};
    EXPECT_EQ(copy.read(body, 4, true), 4);  // a peek leaves the bytes for the next read
    EXPECT_EQ(copy.read(body, 2, false), 2);
    EXPECT_EQ(std::string(body, 2), "BO");
    // Asks for 64 bytes and gets 7: with false as the last argument read returns what is there and
    // does not wait to fill the block.
    EXPECT_EQ(p.client.read(body, sizeof body, false), 7);
    EXPECT_EQ(std::string(body, 7), "DY12345");
    EXPECT_EQ(p.client.getBufferedCount(), 0u);
}

// Receives until count bytes are buffered (the peer's bytes may come in pieces).
void receiveUntil(ZuSocket& socket, ZuULong count) {
    // A result of 0 or less fails the assertion and leaves the loop, so a closed connection cannot
    // keep it spinning.
    while (socket.getBufferedCount() < count) {
        ASSERT_GT(socket.receive(true, 65536), 0);
    }
}

TEST(ZuSocketTest, AnEmptyReadBufferIsGivenUpAndTakenAgainForTheNextBytes) {
    Pair p;
    const std::string first = "GET /a HTTP/1.1\r\n\r\n";
    p.send(first + "GET /b");
    // The first request is 19 bytes and "GET /b" is 6, so 25 must be buffered before the steps
    // below can count on both.
    receiveUntil(p.client, first.size() + 6);
    ZuULong room = 0;
    // Kept only to compare addresses later; it is not read through once the buffer has been given
    // up.
    const char* held = p.client.getBufferedData();
    ASSERT_NE(held, nullptr);

    // Bytes still buffered (the start of a pipelined request) are kept.
    p.client.consumeBuffered(first.size());
    // Has no effect while bytes are buffered: the 6 left after consuming 19 must survive it.
    p.client.releaseBuffer();
    ASSERT_EQ(p.client.getBufferedCount(), 6u);
    EXPECT_EQ(std::string(p.client.getBufferedData(), 6), "GET /b");

    // Once nothing is buffered the socket holds no buffer; another socket of the same thread
    // takes the one given up.
    p.client.consumeBuffered(6);
    p.client.releaseBuffer();
    EXPECT_EQ(p.client.getBufferedData(), nullptr);
    Pair other;
    // The same address as before shows that the released buffer was reused, not a new one
    // allocated.
    EXPECT_EQ(other.client.prepareBuffer(1, 65536, room), held);
    EXPECT_GT(room, 0u);

    // The next bytes come whole into a buffer taken again; reads go on as before.
    p.send(" HTTP/1.1\r\n\r\n");
    // 13 is the length of the rest of the second request: a space, the 8 characters of the version
    // and two line ends.
    receiveUntil(p.client, 13);
    EXPECT_EQ(std::string(p.client.getBufferedData(), 13), " HTTP/1.1\r\n\r\n");
    p.client.consumeBuffered(13);
    p.client.releaseBuffer();
    p.send("tail\n");
    ZuString line;
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "tail");
}

TEST(ZuSocketTest, ReadTimeoutKeepsTheSocketUsable) {
    Pair p;
    ASSERT_TRUE(p.client.setRecvTimeout(300));
    p.send("par");
    ZuString line;
    auto start = Clock::now();
    // The wait is 300 ms after the last byte came. The lower bound of 250 ms leaves some slack for
    // timer precision.
    EXPECT_EQ(idOf([&] { p.client.readln(line); }), ZuSocketIO::ERR_READ_TIMEOUT);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    EXPECT_STREQ(line, "par");  // what came before the time-out is not lost
    EXPECT_NE(p.client.getHandle(), ZU_INVALID_SOCKET);
    p.send("late\n");
    // The partial "par" was handed over with the time-out and is no longer buffered, so this line
    // is "late" and not "parlate". A caller that retries must keep the first part itself.
    ASSERT_TRUE(p.client.readln(line));
    EXPECT_STREQ(line, "late");
}

TEST(ZuSocketTest, ReadAfterThePeerClosedThrowsClosed) {
    Pair p;
    p.peer.close();
    char c;
    // At the end of the stream read throws, where readln would return false.
    EXPECT_EQ(idOf([&] { p.client.read(&c, 1, false); }), ZuSocketIO::ERR_CLOSED);
}

TEST(ZuSocketTest, WriteSendsLargeBuffersWhole) {
    std::vector<char> data(1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a block
        // displaced by 256 bytes no longer matches.
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    // A non-blocking socket takes only part of the block per send: the rest must follow.
    for (bool nonBlocking : {false, true}) {
        Pair p;
        ASSERT_TRUE(p.client.setNonBlocking(nonBlocking));
        // A small send buffer makes it likely that the megabyte goes out in many partial sends.
        ASSERT_TRUE(p.client.setSendBufSize(4096));
        auto received = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(50ms);  // let the sender fill the socket first
            std::vector<char> got;
            char chunk[65536];
            for (;;) {
                ssize_t n = ::recv(p.peer.getHandle(), chunk, sizeof chunk, 0);
                // Reads until the end of the stream, so the client must be closed before the
                // result is fetched; otherwise both sides would wait.
                if (n <= 0) {
                    return got;
                }
                got.insert(got.end(), chunk, chunk + n);
            }
        });
        // Success is reported as 0, not as the number of bytes written.
        EXPECT_EQ(p.client.write(data.data(), static_cast<ZuULong>(data.size())), 0);
        EXPECT_EQ(p.client.writeln("x"), 0);
        p.client.close();
        std::vector<char> got = received.get();
        ASSERT_EQ(got.size(), data.size() + 2) << nonBlocking;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << nonBlocking;
        EXPECT_EQ(std::string(got.end() - 2, got.end()), "x\n");
    }
}

TEST(ZuSocketTest, WritelnEndsTheLineWithASingleLf) {
    Pair p;
    const std::string longText(3000, 'L');
    EXPECT_EQ(p.client.writeln("x"), 0);
    // An empty string still produces a line end, while the plain write below adds none.
    EXPECT_EQ(p.client.writeln(ZuString("")), 0);
    EXPECT_EQ(p.client.writeln(longText.c_str()), 0);
    EXPECT_EQ(p.client.write(ZuString("tail", 4)), 0);
    p.client.close();
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(p.peer.getHandle(), chunk, sizeof chunk, 0)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "x\n\n" + longText + "\ntail");
}

TEST(ZuSocketTest, WriteToAVanishedPeerThrowsInsteadOfRaisingSigpipe) {
    ZuSocketUtils::startup();
    Pair p;
    p.peer.close();
    std::vector<char> block(65536, 'z');
    int id = 0;
    // The first writes may succeed, because the system accepts bytes before it learns that the
    // peer is gone. The loop repeats until one fails, at most 200 times.
    for (int i = 0; i < 200 && id == 0; ++i) {
        id = idOf([&] { p.client.write(block.data(), static_cast<ZuULong>(block.size())); });
    }
    // A failed send is reported under this id, not under ERR_CLOSED as a read would be.
    EXPECT_EQ(id, ZuSocketIO::ERR_CREATE);
}

TEST(ZuSocketTest, BindToPortZeroReportsTheChosenPortAndConflictsThrow) {
    ZuServerSocket server = listenOn("127.0.0.1");
    EXPECT_NE(server.getPort(), 0);

    ZuServerSocket second("127.0.0.1", server.getPort(), true);
    second.create(false);
    try {
        second.bind();
        FAIL() << "bound a port that is already listening";
    } catch (const ZuSocketException& e) {
        // Bind failures share their id with connect failures; the message tells them apart, and
        // getSysErrCode carries the system's own error.
        EXPECT_EQ(e.getId(), ZuSocketIO::ERR_CONNECT);
        EXPECT_EQ(std::string(e.getMessage()),
                  "Cannot bind to 127.0.0.1:" + std::to_string(server.getPort()));
        EXPECT_NE(e.getSysErrCode(), 0u);
    }
}

TEST(ZuSocketTest, ConnectToAClosedPortThrowsAndPingTellsTheSame) {
    int port;
    {
        // Listening once and closing again gives a port that was just free, and the ping in
        // between shows that it could be reached until then.
        ZuServerSocket gone = listenOn("127.0.0.1");
        port = gone.getPort();
        ZuSocket probe(loopbackPort(port));
        EXPECT_NO_THROW(ZuSocketUtils::ping(probe));
        gone.close();
    }
    ZuSocket client;
    client.init(loopback(), port);
    client.create(false);
    try {
        client.connect();
        FAIL() << "connected to a closed port";
    } catch (const ZuSocketException& e) {
        EXPECT_EQ(e.getId(), ZuSocketIO::ERR_CONNECT);
        EXPECT_EQ(std::string(e.getMessage()), "Cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_FALSE(client.isConnected());
    // Ping works on the address the socket already holds, so the one whose connect failed can be
    // reused for it.
    EXPECT_EQ(idOf([&] { ZuSocketUtils::ping(client); }), ZuSocketIO::ERR_CONNECT);
}

TEST(ZuSocketTest, NonBlockingAcceptWithoutAPendingConnectionGivesFalse) {
    ZuServerSocket server = listenOn("127.0.0.1");
    ASSERT_TRUE(server.setNonBlocking(true));
    ZuSocket out;
    // No pending connection is an ordinary outcome here: accept returns false without throwing and
    // leaves out without a descriptor.
    EXPECT_FALSE(server.accept(out));
    EXPECT_EQ(out.getHandle(), ZU_INVALID_SOCKET);
}

TEST(ZuSocketTest, CloseFromAnotherThreadWakesBlockedAcceptAndRead) {
    ZuServerSocket server = listenOn("127.0.0.1");
    auto accepting = std::async(std::launch::async, [&] {
        ZuSocket out;
        return idOf([&] { server.accept(out); });
    });
    // Gives the other thread time to block inside accept, so that close has a waiting call to
    // wake.
    std::this_thread::sleep_for(100ms);
    server.close();
    ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(accepting.get(), ZuSocketIO::ERR_ACCEPT);
    EXPECT_EQ(server.getHandle(), ZU_INVALID_SOCKET);

    Pair p;
    // A copy shares the descriptor, so closing through p.client must both end the read blocked in
    // reader and invalidate reader's handle.
    ZuSocket reader(p.client);
    auto reading = std::async(std::launch::async, [&] {
        char c;
        return idOf([&] { reader.read(&c, 1, false); });
    });
    std::this_thread::sleep_for(100ms);
    p.client.close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), ZuSocketIO::ERR_CLOSED);
    EXPECT_EQ(reader.getHandle(), ZU_INVALID_SOCKET);
}

TEST(ZuSocketTest, CloseWakesABlockedDatagramReceive) {
    ZuSocket udp(loopbackPort(0));
    udp.create(true);
    udp.setRecvTimeout(5000);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = loopback();
    // Bound to a port nobody sends to, so that only the close or the receive time-out can end the
    // read.
    ASSERT_EQ(::bind(udp.getHandle(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    auto reading = std::async(std::launch::async, [&] {
        char buffer[512];
        return idOf([&] { udp.read(buffer, sizeof buffer, false); });
    });
    std::this_thread::sleep_for(100ms);
    // Closes through a temporary copy, which acts on the shared descriptor and so wakes the read
    // on udp.
    ZuSocket(udp).close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), ZuSocketIO::ERR_CLOSED);
}

TEST(ZuSocketTest, CopiesShareOneDescriptorThatTheLastCopyCloses) {
    ZuSocketHandle fd;
    {
        Pair p;
        fd = p.client.getHandle();
        {
            ZuSocket copy;
            copy = p.client;
            // The same number, not a duplicate: destroying this copy at the end of the block must
            // leave p.client's descriptor open.
            EXPECT_EQ(copy.getHandle(), fd);
            EXPECT_TRUE(copy.isConnected());
        }
        // The copy is gone; the descriptor still works.
        EXPECT_EQ(p.client.writeln("still open"), 0);
        ZuString line;
        ASSERT_TRUE(p.peer.readln(line));
        EXPECT_STREQ(line, "still open");

        ZuSocket copy(p.client);
        // An explicit close differs from destroying a copy: it closes the descriptor for all
        // copies at once.
        copy.close();
        EXPECT_EQ(p.client.getHandle(), ZU_INVALID_SOCKET);
        EXPECT_FALSE(p.client.isConnected());
        p.client.close();  // a second close is harmless
        // The client's descriptor is closed already, so the peer's is watched instead: nobody
        // closes that one explicitly, and after the block fcntl can fail only if destruction did
        // it.
        fd = p.peer.getHandle();
    }
    // The last copy of the accepted socket went with the pair.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(ZuSocketTest, PeerNamesAndSamePeerComparison) {
    ZuServerSocket server = listenOn("127.0.0.1");
    ZuSocket a(loopbackPort(server.getPort())), b(loopbackPort(server.getPort()));
    a.create(false);
    a.connect();
    b.create(false);
    b.connect();
    ZuSocket peerA, peerB;
    // Connections wait in the order they were made, so peerA belongs to a, which connected first.
    ASSERT_TRUE(server.accept(peerA));
    ASSERT_TRUE(server.accept(peerB));

    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The port the system gave to a is the one that peerA must report for its peer. It is stored
    // in network order, hence the ntohs below.
    ASSERT_EQ(::getsockname(a.getHandle(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    ZuString ip, port;
    peerA.getPeerName(ip, port);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_STREQ(port, std::to_string(ntohs(local.sin_port)).c_str());
    EXPECT_FALSE(peerA.isConnected());  // accepted sockets are not marked connected

    // The two peers have different ports, so this shows that only the addresses are compared.
    EXPECT_TRUE(peerA.isSamePeerIP(peerB));
    ZuSocket unconnected;
    EXPECT_FALSE(peerA.isSamePeerIP(unconnected));
    ZuString untouchedIp("keep"), untouchedPort("keep");
    // Without a peer both strings keep their old contents, so callers should not take them as a
    // sign of success.
    unconnected.getPeerName(untouchedIp, untouchedPort);
    EXPECT_STREQ(untouchedIp, "keep");
    EXPECT_STREQ(untouchedPort, "keep");
}

TEST(ZuSocketTest, IPv6LoopbackConnection) {
    ZuServerSocket server("::1", 0, false);
    try {
        // A machine without IPv6 fails here or in bind; the test is then skipped, not failed.
        server.create(false);
        server.bind();
    } catch (const ZuSocketException&) {
        GTEST_SKIP() << "::1 is not available";
    }
    ASSERT_TRUE(server.isIPV6());
    ZuSocket client("::1", server.getPort(), false);
    client.create(false);
    client.connect();
    ZuSocket peer;
    ASSERT_TRUE(server.accept(peer));
    // The accepted socket takes over the address family, which getPeerName needs to give "::1".
    ASSERT_TRUE(peer.isIPV6());
    EXPECT_EQ(client.writeln("over six"), 0);
    ZuString line, ip, port;
    ASSERT_TRUE(peer.readln(line));
    EXPECT_STREQ(line, "over six");
    peer.getPeerName(ip, port);
    EXPECT_STREQ(ip, "::1");
    int v6only = 0;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(::getsockopt(server.getHandle(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    // The listener takes IPv6 connections only, so IPv4 clients do not reach it through mapped
    // addresses.
    EXPECT_EQ(v6only, 1);
}

TEST(ZuSocketTest, GroupWaitKeepsOnlyTheReadySockets) {
    ZuServerSocket busy = listenOn("127.0.0.1");
    ZuServerSocket idle = listenOn("127.0.0.1");
    ZuSocketGroup group;
    group.add(idle.getHandle());
    group.add(busy.getHandle());
    group.add(busy.getHandle());  // already held
    EXPECT_EQ(group.getCount(), 2u);
    EXPECT_EQ(group.wait(50), 0);  // time-out: the set is emptied
    EXPECT_EQ(group.getCount(), 0u);

    ZuSocket client(loopbackPort(busy.getPort()));
    client.create(false);
    client.connect();
    // Both must be added again, because the wait that timed out emptied the set. Any loop around
    // wait has to refill the group each time.
    group.add(idle.getHandle());
    group.add(busy.getHandle());
    // A connection waiting to be accepted counts as an event on the listening socket. The idle one
    // is dropped from the set, which leaves a count of 1.
    EXPECT_EQ(group.wait(2000), 1);
    EXPECT_TRUE(group.isEvent(busy.getHandle()));
    EXPECT_FALSE(group.isEvent(idle.getHandle()));
    EXPECT_EQ(group.getCount(), 1u);

    ZuSocketGroup empty;
    EXPECT_EQ(empty.wait(-1), -1);  // nothing to wait for must not hang
}

TEST(ZuSocketTest, GroupHoldsAtMost64AndCopiesByValue) {
    ZuSocketGroup group;
    // Adds 65 numbers, 100 to 164. The first 64 fill the group and the last, 164, is ignored
    // without an error. They need not be open descriptors, as wait is not called.
    for (int s = 100; s < 165; ++s) {
        group.add(s);
    }
    EXPECT_EQ(group.getCount(), 64u);
    EXPECT_TRUE(group.isEvent(163));
    EXPECT_FALSE(group.isEvent(164));
    group.remove(101);
    // 7 was never added, so removing it changes nothing and the count drops only from 64 to 63.
    group.remove(7);
    EXPECT_EQ(group.getCount(), 63u);
    // Removing 101 freed one place, so the number refused before is now accepted.
    group.add(164);
    EXPECT_TRUE(group.isEvent(164));
    ZuSocketGroup copy(group);
    // Unlike copies of a socket, copies of a group are independent: the original still holds 100.
    copy.remove(100);
    EXPECT_TRUE(group.isEvent(100));
    EXPECT_FALSE(copy.isEvent(100));
}

}  // namespace
