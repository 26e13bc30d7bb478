// The connection socket over real loopback connections: line reading on plain and TLS
// connections, line ends written, TLS handshakes and TLS failures.

#include "TlsTestSupport.h"

#include "http/SSLContext.h"
#include "http/SSLException.h"
#include "http/UniversalSocket.h"

#include "ZuServerSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

using tlstest::TlsClient;

namespace {

// A listening socket on 127.0.0.1 with a free port.
class Listener {
public:
    // Port 0 lets the system choose a free port, so port() is useful only after bind. Once
    // constructed, the socket takes connections, and clients may connect before accept is called.
    Listener()
    {
        ZuSocketUtils::startup();
        socket.init("127.0.0.1", 0, true);
        socket.create(false);
        socket.bind();
    }
    ~Listener() { socket.close(); }
    int port() const { return socket.getPort(); }
    // A failed ASSERT leaves only this function, not the calling test, which would go on with an
    // unconnected socket.
    void accept(UniversalSocket& out) { ASSERT_TRUE(socket.accept(out)); }

private:
    ZuServerSocket socket;
};

// A plain connection: the server side as a UniversalSocket, the client side a raw descriptor.
class PlainPair {
public:
    // Connecting first works in a single thread because the kernel completes a loopback connection
    // while it still waits in the listening queue.
    PlainPair()
    {
        client = tlstest::connectLoopback(listener.port());
        listener.accept(server);
    }
    ~PlainPair()
    {
        // closeClient may already have closed the descriptor; closing the same number twice could
        // hit an unrelated descriptor opened since.
        if (client >= 0)
            ::close(client);
        server.closeConnection(true);
    }
    void send(const std::string& bytes) { tlstest::sendAll(client, bytes); }
    void closeClient()
    {
        ::close(client);
        client = -1;
    }

    Listener listener;
    UniversalSocket server;
    int client = -1;
};

// A TLS server context with a quick test pair, in a temporary current directory.
class TlsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file names are relative; the dir member is constructed before SetUp runs, so the
        // pair lands in its temporary folder.
        tlstest::writeTestPair("server.crt", "server.key", "server.test");
        context.load("server.crt", "server.key");
    }
    void TearDown() override { server.closeConnection(true); }

    // Accepts the client's connection and attaches a TLS handle as a worker does.
    void acceptTls()
    {
        // This only prepares the server side. The handshake runs in acceptSSL, which each test
        // calls itself, and until then the client's own handshake can't finish.
        listener.accept(server);
        server.createSSL(&context);
        server.initFrom(server, 0);
    }
    // The handshake's outcome: true, false, or false after an SSLException.
    bool handshakeOutcome()
    {
        // A refused handshake may show as a false result or as an SSLException; tests that only
        // need it not to complete treat both alike.
        try {
            return server.acceptSSL();
        } catch (SSLException&) {
            return false;
        }
    }

    // Members are destroyed in reverse order, so the socket goes before the context it uses, and
    // the temporary folder goes last.
    tlstest::WorkDir dir;
    SSLContext context;
    Listener listener;
    UniversalSocket server;
};

}  // namespace

TEST(UniversalSocketPlain, ReadsLinesDroppingEveryCarriageReturn)
{
    PlainPair pair;
    std::string longLine(5000, 'x');
    pair.send("GET / HTTP/1.1\r\n\r\na\rb\n" + longLine + "\nlast");
    // The bytes already sent stay readable after the close. The end of the stream is what lets
    // "last", which has no line feed, come back with a false result instead of waiting for more.
    pair.closeClient();
    const std::vector<std::pair<std::string, bool>> expected = {
        {"GET / HTTP/1.1", true}, {"", true}, {"ab", true}, {longLine, true}, {"last", false}};
    for (const auto& [text, complete] : expected) {
        ZuString line;
        EXPECT_EQ(pair.server.readln(line), complete);
        EXPECT_EQ(std::string(line, line.length()), text);
    }
}

TEST(UniversalSocketPlain, PeerClosingBeforeAnyByteGivesFalseAndEmptyLine)
{
    PlainPair pair;
    pair.closeClient();
    // Starting with text in the line shows that readln empties it even when no byte arrives.
    ZuString line("stale");
    EXPECT_FALSE(pair.server.readln(line));
    EXPECT_EQ(line.length(), 0u);
}

TEST(UniversalSocketPlain, NeverReadsPastTheLineEnd)
{
    PlainPair pair;
    // Both parts arrive together, yet the bytes after the line feed must be left for the following
    // read, as a request body follows its header lines.
    pair.send("line\r\nBODY");
    ZuString line;
    ASSERT_TRUE(pair.server.readln(line));
    char body[5] = {0};
    EXPECT_EQ(pair.server.read(body, 4, false), 4);
    EXPECT_STREQ(body, "BODY");
}

TEST(UniversalSocketPlain, LineLongerThanTheLimitIsRefused)
{
    PlainPair pair;
    // 13 characters come before the line feed, three more than the limit of 10 passed below.
    pair.send("0123456789ABC\n");
    ZuString line;
    try {
        pair.server.readln(line, 10);
        FAIL() << "no exception";
    } catch (ZuSocketException& e) {
        // The id separates this refusal from other socket errors, which use the same exception
        // type.
        EXPECT_EQ(e.getId(), ZuSocketIO::ERR_LINE_TOO_LONG);
    }
}

TEST(UniversalSocketPlain, WritelnEndsWithLineFeedAndConnectionInfoCarriesThePeer)
{
    PlainPair pair;
    // ipAddress is left unset on purpose: the peer's address expected below has to come from the
    // socket, not from this structure.
    ConnectionInfo info;
    info.host = "h";
    info.port = 5;
    info.connectionNumber = 3;
    pair.server.setConnectionInfo(info);
    // A plain connection returns 0 here, while the TLS test below gets the number of bytes
    // written, so callers can't read the result the same way for both.
    EXPECT_EQ(pair.server.writeln("abc"), 0);
    EXPECT_FALSE(pair.server.isSSL());
    const ConnectionInfo& seen = pair.server.getConnectionInfo();
    EXPECT_EQ(seen.ipAddress, inet_addr("127.0.0.1"));
    EXPECT_EQ(std::string(seen.host), "h");
    EXPECT_EQ(seen.port, 5);
    EXPECT_EQ(seen.connectionNumber, 3);
    pair.server.closeConnection(false);
    EXPECT_EQ(tlstest::receiveAll(pair.client), "abc\n");
}

TEST_F(TlsFixture, HandshakeThenLinesInAndCarriageReturnLineFeedOut)
{
    TlsClient client(listener.port());
    std::string received;
    // A TLS handshake needs both ends to answer each other, so the client runs in its own thread
    // while this one accepts.
    std::thread peer([&] {
        if (client.handshake() && client.write("GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"))
            received = client.readAll();
    });
    acceptTls();
    ASSERT_TRUE(server.acceptSSL());
    EXPECT_TRUE(server.isSSL());
    const std::vector<std::string> expected = {"GET / HTTP/1.1", "Host: ab", ""};
    for (const std::string& text : expected) {
        ZuString line;
        EXPECT_TRUE(server.readln(line));
        EXPECT_EQ(std::string(line, line.length()), text);
    }
    // Over TLS the line ends with a carriage return and a line feed, so three characters count as
    // five bytes; write adds nothing.
    EXPECT_EQ(server.writeln("abc"), 5);
    EXPECT_EQ(server.write(ZuString("xy")), 2);
    // The close must come before the join: the client reads until the stream ends, so joining
    // first would wait for a thread that is itself waiting. received is read only after the join,
    // when the thread no longer writes it.
    server.closeConnection(true);
    peer.join();
    EXPECT_EQ(received, "abc\r\nxy");
    EXPECT_FALSE(server.isSSL());
}

TEST_F(TlsFixture, PeerClosingInTheMiddleOfALineGivesFalseWithTheBytesBefore)
{
    TlsClient client(listener.port());
    std::thread peer([&] {
        if (client.handshake() && client.write("par"))
            client.close();
    });
    acceptTls();
    ASSERT_TRUE(server.acceptSSL());
    ZuString line;
    // Three bytes and then the end of the stream: the result is false, but the partial line is
    // kept, as on a plain connection.
    EXPECT_FALSE(server.readln(line));
    EXPECT_EQ(std::string(line, line.length()), "par");
    peer.join();
}

TEST_F(TlsFixture, PlainTextAndOldProtocolsNeverCompleteTheHandshake)
{
    {
        int plain = tlstest::connectLoopback(listener.port());
        tlstest::sendAll(plain, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        acceptTls();
        EXPECT_FALSE(handshakeOutcome());
        // The fixture has one server socket, so the first connection is closed before acceptTls
        // uses it for the next client.
        server.closeConnection(true);
        ::close(plain);
    }
    TlsClient old(listener.port(), nullptr, TLS1_1_VERSION);
    // Starts as true so that the final check passes only if the client's handshake really reported
    // failure.
    bool clientDone = true;
    std::thread peer([&] { clientDone = old.handshake(); });
    acceptTls();
    EXPECT_FALSE(handshakeOutcome());
    // Closing first releases a client that might still be waiting for an answer; the join then
    // can't hang on it.
    server.closeConnection(true);
    peer.join();
    EXPECT_FALSE(clientDone);
}

TEST_F(TlsFixture, WriteToAVanishedPeerThrowsAndClosesTheConnection)
{
    TlsClient client(listener.port());
    std::thread peer([&] { client.handshake(); });
    acceptTls();
    ASSERT_TRUE(server.acceptSSL());
    // The client must be through its handshake before its socket is changed from this thread.
    peer.join();
    // Closing with unread data makes the kernel reset the connection.
    linger abort{1, 0};
    ::setsockopt(client.handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(client.handle(), SHUT_RDWR);
    std::string block(65536, 'z');
    bool thrown = false;
    // The first writes may still succeed, because the kernel buffers them before the loss of the
    // peer is noticed. Up to 200 blocks of 65536 bytes, about 13 MB, give the error time to
    // appear, and each write that succeeds must take its whole block.
    for (int i = 0; i < 200 && !thrown; ++i) {
        try {
            EXPECT_EQ(server.write(block.data(), static_cast<ZuULong>(block.size())), 65536);
        } catch (ZuSocketException&) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    // The failed write has to close the descriptor too, so the caller is left with no half-open
    // connection.
    EXPECT_EQ(server.getHandle(), ZU_INVALID_SOCKET);
}

TEST_F(TlsFixture, HandleFromAContextWithoutOpenSSLContextIsRefused)
{
    int peer = tlstest::connectLoopback(listener.port());
    listener.accept(server);
    // load is never called on this context, so it has nothing to make a TLS handle from.
    SSLContext empty;
    EXPECT_THROW(server.createSSL(&empty), SSLException);
    EXPECT_FALSE(server.isSSL());
    // The refusal also closes the accepted connection, so it can't go on as a plain one. A later
    // acceptSSL then returns false instead of throwing.
    EXPECT_EQ(server.getHandle(), ZU_INVALID_SOCKET);
    EXPECT_FALSE(server.acceptSSL());
    ::close(peer);
}
