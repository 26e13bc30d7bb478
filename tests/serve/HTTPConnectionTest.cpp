// A worker serving raw requests over loopback: keep-alive and its request count, the idle 408,
// the single deadline of a header block, limits and hostile requests (each followed by a request
// that is still served), request bodies nobody read, "Expect: 100-continue", and keep-alive over
// TLS.

#include "ServingTestSupport.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/SSLContextCache.h"

#include "ZuServerSocket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using servingtest::RawClient;
using servingtest::Reply;
using servingtest::ServingTest;

namespace {

// Whole body expected for both / and /index.html. Comparing it in full means an error page, or
// bytes left over from a neighbouring answer, cannot pass as a good one.
const char HOME[] = "<p>home</p>";

// The Connection option is spelled out because this server closes after an HTTP/1.1 request that
// does not carry it. The request has no body and ends with its blank line, so several can be
// joined into one stream.
std::string keepAliveGet(const std::string& path = "/index.html")
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
}

}  // namespace

TEST_F(ServingTest, AKeepAliveConnectionCountsItsRequestsAndTheLastAnswerCloses)
{
    // Settings are filled in before start(). The limit of 10 equals the number of requests sent
    // below, so the last of them is the one that reaches it.
    control.config.keep_alive_max_requests = 10;
    control.config.keep_alive_timeout = 5000;
    start();
    RawClient client(port);
    // Pipelined: every request follows the previous one in the same stream.
    std::string all;
    for (int i = 0; i < 10; ++i)
        all += keepAliveGet();
    // Everything is sent before the first answer is read, so the server must keep the bytes it has
    // received past one request and parse the next request from them.
    ASSERT_TRUE(client.send(all));
    for (int i = 1; i <= 10; ++i) {
        Reply reply = client.next();
        ASSERT_TRUE(reply.complete) << "answer " << i;
        EXPECT_EQ(reply.status, 200) << "answer " << i;
        EXPECT_EQ(reply.body, HOME) << "answer " << i;
        // Answers 1 to 9 announce keep-alive and answer 10 announces close. "max" stays at the
        // configured 10 in each of them and does not count down, and the 5000 ms time-out is
        // written in seconds as 5.
        if (i < 10) {
            EXPECT_EQ(reply.header("Connection"), "keep-alive") << "answer " << i;
            EXPECT_EQ(reply.header("Keep-Alive"), "timeout=5, max=10") << "answer " << i;
        } else {
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_EQ(reply.header("Keep-Alive"), "");
        }
    }
    // The announcement alone is not enough: the socket must really end after the tenth answer.
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServingTest, OnlyAKeepAliveOptionKeepsTheConnectionOpen)
{
    start();
    const char* requests[] = {
        "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
    };
    // Each request gets a connection of its own, because the server is expected to end it after
    // the answer. The three cases are no Connection header, an explicit close, and HTTP/1.0
    // without any option.
    for (const char* request : requests) {
        RawClient client(port);
        ASSERT_TRUE(client.send(request));
        Reply reply = client.next();
        EXPECT_EQ(reply.status, 200) << request;
        EXPECT_EQ(reply.header("Connection"), "close") << request;
        EXPECT_TRUE(client.closedByServer()) << request;
    }
    // The keep-alive option in any letter case keeps the connection for a second request.
    RawClient client(port);
    // The second turn uses the same socket, so it succeeds only if the first answer really left
    // the connection open.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\n\r\n"));
        Reply reply = client.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Connection"), "keep-alive");
    }
}

TEST_F(ServingTest, AKeepAliveConnectionLeftIdleGets408AndCloses)
{
    // The two time-outs are set far apart so that the measured wait tells which one ran: 300 ms
    // between requests, 2000 ms for receiving.
    control.config.keep_alive_timeout = 300;
    control.config.receive_timeout = 2000;
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send(keepAliveGet()));
    ASSERT_EQ(client.next().status, 200);
    auto idleSince = std::chrono::steady_clock::now();
    // Nothing is sent before this read. The 408 comes from the server by itself when the idle time
    // is over.
    Reply reply = client.next();
    long waited = servingtest::elapsedMs(idleSince);
    EXPECT_EQ(reply.status, 408);
    EXPECT_NE(reply.body.find("Max. 2 Seconds allowed."), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("Connection"), "close");
    // The lower bound is 50 ms under the configured 300 because the client's clock starts only
    // after it has read the first answer, when the server may already be waiting. The upper bound
    // of 1800 stays below the receive time-out of 2000, so a server that waited for that one would
    // fail.
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 1800);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServingTest, AHeaderBlockSentByteByByteMustStillArriveWithinOneTimeOut)
{
    control.config.receive_timeout = 1000;
    start();
    RawClient client(port);
    auto begin = std::chrono::steady_clock::now();
    // The block stops in the middle of a header line, without a line end or the closing blank
    // line, so it stays incomplete however many bytes follow.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
    // Every byte comes well within the receive time-out; only the whole block is too slow.
    pollfd p{client.handle(), POLLIN, 0};
    // poll() returns 0 after 150 ms without an answer, and then one more byte goes out. If each
    // byte restarted the 1000 ms time-out, it would never expire and the loop would run to its
    // 4000 ms end, which the 2500 ms bound below rejects.
    while (servingtest::elapsedMs(begin) < 4000 && ::poll(&p, 1, 150) == 0)
        client.send("x");
    Reply reply = client.next();
    EXPECT_EQ(reply.status, 408);
    EXPECT_LT(servingtest::elapsedMs(begin), 2500);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServingTest, LimitsAndHostileRequestsAreRefusedAndTheNextRequestIsServed)
{
    // The refused requests built with these lines ask for keep-alive, so the "close" checked later
    // is the server's own decision and not the client's wish.
    const std::string host = "Host: localhost\r\nConnection: keep-alive\r\n";
    std::string hundredLines;
    // With the request line, Host and Connection these 99 lines make 102, just over the 100
    // allowed.
    for (int i = 0; i < 99; ++i)
        hundredLines += "X-N: " + std::to_string(i) + "\r\n";
    std::string bigLines;
    // Each line has 7907 characters and a line end, which is under the limit for one line. Nine of
    // them are 71181 bytes, so the limit of 65536 for the whole block is the one that is hit.
    for (int i = 0; i < 9; ++i)
        bigLines += "X-Big: " + std::string(7900, 'b') + "\r\n";
    // Each row should break one rule, and detail is a piece of the error page that shows which
    // rule refused it. The two texts with NUL bytes are built with explicit lengths, 12 and 11,
    // because a plain C string would end at the first NUL. The target of 4096 letters is one byte
    // too long through its leading slash, and 18446744073709551616 is 2 to the power of 64, the
    // first value that 64 bits cannot hold.
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* detail;
    } cases[] = {
        {"request line over 8 KiB", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         414, "Request line too long"},
        {"target over 4096 bytes", "GET /" + std::string(4096, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         414, "4096 Bytes allowed."},
        {"header line over 8 KiB", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(8200, 'l') + "\r\n\r\n",
         400, "Header line too long"},
        {"over 100 lines", "GET / HTTP/1.1\r\n" + host + hundredLines + "\r\n", 400,
         "Too many lines"},
        {"block over 64 KiB", "GET / HTTP/1.1\r\n" + host + bigLines + "\r\n", 400,
         "Header block too large"},
        {"NUL in a header", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400,
         "Control character"},
        {"lone CR in a header", "GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400,
         "Control character"},
        {"Content-Length with a letter", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12a\r\n\r\n",
         400, "Invalid Content-Length."},
        {"negative Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
         400, "Invalid Content-Length."},
        {"Content-Length over 64 bits",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n", 400,
         "Invalid Content-Length."},
        {"two Content-Lengths",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         "Conflicting Content-Length headers."},
        {"Content-Length and Transfer-Encoding",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400, "Content-Length together with Transfer-Encoding."},
        {"coding before chunked",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         501, "Transfer-Encoding gzip is not supported."},
        {"TLS handshake on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         400, "Invalid request line."},
        {"folded header line", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n  b\r\n\r\n", 400,
         "Folded header lines"},
        {"blank before the colon", "GET / HTTP/1.1\r\n" + host + "X-A : a\r\n\r\n", 400,
         "Invalid header name."},
        {"two Host lines", "GET / HTTP/1.1\r\n" + host + "Host: other\r\n\r\n", 400,
         "Multiple Host headers."},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 400,
         "Host-Header for HTTP/1.1 and higher required."},
        {"unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", 400,
         "Unknown HTTP method BREW."},
        {"no version", "GET /\r\n" + host + "\r\n", 505, "No HTTP version number sent."},
        {"header without colon", "GET / HTTP/1.1\r\n" + host + "Nonsense\r\n\r\n", 400,
         "Header delimiter ':' not found."},
    };
    // Every refusal is logged with the client's address, also one made while the block is read.
    control.config.enableLog = true;
    control.config.logFile = root("access.log").c_str();
    start();
    for (const Case& c : cases) {
        {
            // The inner block ends this client before the follow-up request is made.
            RawClient client(port);
            ASSERT_TRUE(client.connected());
            // The result is not checked: the server may refuse and close before it has taken the
            // whole request, so a failed send is no error here. The answer decides.
            client.send(c.request);
            Reply reply = client.next();
            ASSERT_TRUE(reply.complete) << c.name;
            EXPECT_EQ(reply.status, c.status) << c.name;
            EXPECT_NE(reply.body.find(c.detail), std::string::npos) << c.name << ": " << reply.body;
            EXPECT_EQ(reply.header("Connection"), "close") << c.name;
            EXPECT_TRUE(client.closedByServer()) << c.name;
        }
        // An ordinary request after each refusal shows that the worker survived it and carried no
        // state over.
        Reply good = get("/");
        EXPECT_EQ(good.status, 200) << "after " << c.name;
        EXPECT_EQ(good.body, HOME) << "after " << c.name;
    }
    // A worker writes its lines when it runs out of work: they are waited for.
    std::vector<std::string> lines;
    // The file is read again from its start on each attempt, so the lines of the attempt before
    // are dropped first. Each case leads to two log lines, the refusal and the good request: 21
    // cases make 42.
    ASSERT_TRUE(tlstest::waitFor([&] {
        lines.clear();
        std::ifstream log(root("access.log"));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines.size() >= 2 * std::size(cases);
    }));
    // The wait ends at "at least" the expected number; this check also catches a request that was
    // logged twice.
    EXPECT_EQ(lines.size(), 2 * std::size(cases));
    // rfind() from position 0 can match only at the start, so this is a prefix test. The failure
    // text is cut to 120 characters because some logged requests are thousands of bytes long.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line.substr(0, 120);
}

TEST_F(ServingTest, RequestsAtTheLimitsAreServed)
{
    start();
    // 100 lines: the request line, Host, Connection, 96 more and one of exactly 8192 bytes.
    std::string lines;
    // Counterpart of the refusals above: values exactly on the limit must pass, so an off-by-one
    // in the parser shows up in one of the two tests.
    for (int i = 0; i < 96; ++i)
        lines += "X-N: " + std::to_string(i) + "\r\n";
    RawClient client(port);
    // "X-Long: " takes 8 characters, so 8192 - 8 letters give a line of exactly 8192 without its
    // line end.
    ASSERT_TRUE(client.send("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                            + lines + "X-Long: " + std::string(8192 - 8, 'l') + "\r\n\r\n"));
    Reply reply = client.next();
    EXPECT_EQ(reply.status, 200);
    // The same Content-Length twice is one length, and a bare LF ends a line too.
    ASSERT_TRUE(client.send("POST /index.html HTTP/1.1\nHost: localhost\nConnection: keep-alive\n"
                            "Content-Length: 3\nContent-Length: 3\n\nabc"
                            + keepAliveGet()));
    EXPECT_EQ(client.next().status, 200);
    // This answer is right only if exactly the three bytes "abc" were skipped. One byte more or
    // less would damage the request line that follows them.
    reply = client.next();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, HOME);
}

TEST_F(ServingTest, ABodyNobodyReadIsSkippedBeforeTheNextRequest)
{
    start();
    RawClient client(port);
    std::string body(5000, 'p');
    // The inserted text is 20 bytes long and replaces 20, so the body keeps its declared 5000
    // bytes. A server that took body bytes for a request would find this line in them.
    body.replace(100, 20, "GET /evil HTTP/1.1\r\n");
    ASSERT_TRUE(client.send("POST /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                            "Content-Length: 5000\r\n\r\n" + body + keepAliveGet()));
    Reply first = client.next();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, HOME);
    // Two good answers with the home page mean that the whole body was passed over and nothing
    // inside it was answered.
    Reply second = client.next();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, HOME);
    EXPECT_EQ(second.header("Connection"), "keep-alive");
}

TEST_F(ServingTest, ABodyTooLargeToSkipEndsTheConnectionAfterTheAnswer)
{
    start();
    RawClient client(port);
    // 2000000 bytes are declared but only 65536 are sent. A server that insisted on skipping the
    // rest would wait for bytes that never come, so it has to answer and give the connection up.
    ASSERT_TRUE(client.send("POST /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                            "Content-Length: 2000000\r\n\r\n" + std::string(65536, 'p')));
    Reply reply = client.next();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, HOME);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServingTest, AnAnswerGivenBeforeAnExpectedBodyWasAskedForClosesTheConnection)
{
    start();
    RawClient client(port);
    // The client holds its 10 bytes back. Once a final answer is sent without asking for them, the
    // server cannot tell whether the next bytes are that body or a new request, so the connection
    // cannot be used again.
    ASSERT_TRUE(client.send("POST /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                            "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    // No "100 Continue": the static file does not read the body.
    Reply reply = client.next();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServingTest, KeepAliveWorksOverTLS)
{
    // The paths are relative, so the certificate pair is written below the current working
    // directory, and before the TLS listener starts.
    std::filesystem::create_directories("cfg/ssl/key");
    tlstest::writeTestPair("cfg/ssl/default.crt", "cfg/ssl/key/default.key", "localhost");
    // The worker is configured and started by hand here, since the test sets up a listener of its
    // own and hands it this worker.
    worker.configure(&control, control.config);
    worker.start();
    UniversalServerCFG settings;
    settings.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; the client asks the listener for the real number.
    settings.port = 0;
    settings.ssl = true;
    ZuHTTPServer tlsListener;
    tlsListener.configure(&control, settings);
    tlsListener.addWorker(&worker);
    tlsListener.start();
    ASSERT_TRUE(tlsListener.isActive());
    {
        tlstest::TlsClient client(tlsListener.getLocalPort(), "localhost");
        ASSERT_TRUE(client.handshake());
        // The second request has no keep-alive option, so the server closes after it. readAll()
        // depends on that to come to an end.
        ASSERT_TRUE(client.write(keepAliveGet() + "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        std::string all = client.readAll();
        // The second search starts one character after the first hit, so it needs another status
        // line and thus two answers on one TLS connection.
        std::size_t first = all.find("HTTP/1.1 200 OK\r\n");
        ASSERT_NE(first, std::string::npos) << all;
        EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n", first + 1), std::string::npos) << all;
        EXPECT_NE(all.find("Keep-Alive: timeout=5, max=10"), std::string::npos) << all;
        EXPECT_EQ(all.substr(all.size() - std::strlen(HOME)), HOME);
    }
    // The client is gone when its block ends; then the listener stops, and the cached TLS contexts
    // are released last.
    tlsListener.stop(true, 1000);
    sslContextCache.freeAll();
}

// The response object's body reader: "100 Continue" before the first read, and never a byte
// past the request's Content-Length.
TEST(HTTPIOBodyTest, ReadingAnExpectedBodyAsksForItAndStopsAtItsLength)
{
    tlstest::WorkDir dir;
    ZuServerSocket listening;
    listening.init("127.0.0.1", 0, true);
    listening.create(false);
    listening.bind();
    // The connection is made before accept() on the same thread. That works because the system
    // completes it while it waits in the queue of the listening socket.
    int peer = tlstest::connectLoopback(listening.getPort());
    ASSERT_GE(peer, 0);
    UniversalSocket server;
    ASSERT_TRUE(listening.accept(server));

    HTTPIO response(nullptr, &server);
    response.reset();
    HTTPRequest request(nullptr, &response);
    // No header block is parsed in this test, so the length and the expectation are set by hand.
    request.contentLength = 5;
    response.setRequest(&request);
    response.setExpectContinue(true);

    std::string interim;
    // The peer waits for the interim answer before it sends anything, so it needs a thread beside
    // the reader. It sends nine bytes at once: five of body and four that belong to what follows.
    std::thread client([&] {
        char buffer[64];
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n > 0)
            interim.assign(buffer, static_cast<std::size_t>(n));
        tlstest::sendAll(peer, "helloNEXT");
    });
    std::string body;
    char buffer[64];
    int n;
    // The buffer could hold all nine bytes, so the limit of five must come from the reader and not
    // from the size passed in.
    while (body.size() < 5 && (n = response.read(buffer, sizeof buffer)) > 0)
        body.append(buffer, static_cast<std::size_t>(n));
    // The thread writes interim, so it must have ended before the text is compared.
    client.join();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(body, "hello");
    // Four bytes are still waiting on the socket, yet the body is used up, so the read reports its
    // end with 0 instead of taking them.
    EXPECT_EQ(response.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(response.getBodyBytesRead(), 5u);
    // The bytes after the body are still there for the next request.
    ::close(peer);
    ZuString rest;
    // "NEXT" has no line end. The peer was closed first, so the end of the stream ends the line
    // and readln() does not wait for more.
    server.readln(rest, 100);
    EXPECT_EQ(std::string(static_cast<const char*>(rest)), "NEXT");
    server.close();
    listening.close();
}
