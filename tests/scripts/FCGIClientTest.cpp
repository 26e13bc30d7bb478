/*
 * Checks both directions of a FastCGI request: the records a scripted responder receives on a
 * local socket, and the HTTP answer that reaches the client. The request takes one of two roads,
 * the blocking FCGIClient::execute() or an FCGIExchange stepped by a poll loop, and shared case
 * tables hold both to the same result. In each such test the Responder must exist before the
 * request runs, and Exchange::finish() comes after it, since that completes the output and parses
 * what the client end received. The answer sink and the address parser are also tested directly,
 * without a responder.
 */
#include "scripts/FCGIAnswerSink.h"
#include "scripts/FCGIClient.h"
#include "scripts/FCGIExchange.h"
#include "scripts/FCGIResponse.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/OutputBuffer.h"
#include "http/RequestBody.h"

#include "FCGITestSupport.h"
#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

using fcgitest::endRequest;
using fcgitest::record;
using fcgitest::Responder;
using fcgitest::stdoutRecord;

namespace {

// One request on a fresh client connection, answered through an FCGIClient.
class Exchange {
public:
    // The members are initialized in the order of their declaration, control, connection, io,
    // request, and each uses only earlier ones. io therefore can't be given the request here and
    // learns of it in the last line of the body.
    explicit Exchange(const char* method = "GET")
        : io(&control, &connection.socket()), request(&control, &io)
    {
        request.method = method;
        request.protocol = "HTTP/1.1";
        request.uri = "/app/index.php/extra?a=1";
        request.query = "a=1";
        request.scriptURI = "/app/index.php";
        request.scriptFile = "/srv/www/app/index.php";
        request.scriptExtension = ".php";
        request.pathInfo = "/extra";
        request.documentRoot = "/srv/www";
        io.reset();
        io.setRequest(&request);
    }
    // Reads the client end only after io.finish(), so output completed by that call is part of the
    // parsed answer.
    httptest::Response finish()
    {
        io.finish();
        return httptest::parseResponse(connection.received());
    }

    httptest::RecordingControl control;
    httptest::Connection connection;
    HTTPIO io;
    HTTPRequest request;
};

// Runs the request through an FCGIExchange as an event loop does: each step, then a wait for
// what it asked (its descriptor, for room too while it wants it, or its deadline) until it is
// done.
void runOnLoop(Exchange& x, const std::string& gateway, RequestBody* body = nullptr,
               int timeoutMs = 20000)
{
    OutputBuffer output;  // the answer goes to the test connection's socket; nothing waits here
    // Takes the output and the body from outside; both are declared ahead of the exchange or by
    // the caller and so outlive it.
    FCGIExchange exchange(x.request, x.io, output, body, [] {});
    exchange.setTimeout(timeoutMs);
    FCGIExchange::Wait wait = exchange.start(gateway.c_str());
    // The limit on turns ends a run in which the exchange keeps asking for its descriptor without
    // getting done; the assertion after the loop then fails.
    for (int turn = 0; wait == FCGIExchange::Wait::DESCRIPTOR && turn < 10000; ++turn) {
        // Input is watched even while the request is still being sent, so an early answer or a
        // close is noticed. POLLOUT is added only on demand, because a socket with room would
        // otherwise make every poll return at once.
        short events = POLLIN | (exchange.wantsRoom() ? POLLOUT : 0);
        pollfd p{exchange.getDescriptor(), events, 0};
        std::uint64_t deadline = exchange.deadlineMs();  // 0: none
        // poll takes -1 as a wait without limit, so a deadline of 0 has to be translated; passed
        // on as it is, it would mean not waiting at all.
        int ready = ::poll(&p, 1, deadline == 0 ? -1 : static_cast<int>(deadline));
        wait = ready > 0 ? exchange.onReady() : exchange.onTimeout();
    }
    ASSERT_EQ(wait, FCGIExchange::Wait::DONE);
    exchange.finish();
}

// A name sent twice keeps its last value and the order is lost, so this suits checks of single
// values only.
std::map<std::string, std::string> pairMap(const std::string& params)
{
    std::map<std::string, std::string> map;
    for (const auto& pair : fcgitest::decodePairs(params))
        map[pair.first] = pair.second;
    return map;
}

class FCGIClientTest : public ::testing::Test {
protected:
    // The folder is new for each test. Within a test, cases reuse the path one after another, each
    // Responder leaving its scope before the next is made.
    std::string socketPath() const { return dir.path() + "/responder.sock"; }

    httptest::TempDir dir;
};

}  // namespace

TEST_F(FCGIClientTest, RequestGoesOutAsRecordsOfRequestIdOne)
{
    Exchange x("POST");
    // More than the 65535 bytes one record can carry, so the body has to be split.
    std::string body(70000, 'p');
    x.request.contentLength = static_cast<std::int64_t>(body.size());
    x.connection.clientSend(body);
    // More header bytes than one record holds: every header must still arrive.
    for (int i = 0; i < 40; ++i)
        x.request.headers.put(ZuFormattedString("X-BIG-%d", i), std::string(2000, 'h').c_str());
    x.request.headers.put("X-FORWARDED-FOR", "1.2.3.4");
    x.request.headers.put("PROXY", "http://evil.example/");
    x.request.headers.put("X_UNDERSCORE", "collides");
    // The script sends no output at all, only the end of the request, which is why the answer
    // expected below is 204 with an empty body.
    Responder responder(socketPath(), {endRequest()});
    FCGIClient client;
    client.execute(socketPath().c_str(), x.request);

    auto records = fcgitest::splitRecords(responder.request());
    ASSERT_GE(records.size(), 6u);
    EXPECT_EQ(records.front().header.type, FCGIRecord::BEGIN_REQUEST);
    // An outside responder closes the connection after the request (flags 0).
    EXPECT_EQ(records.front().content, std::string("\0\1\0\0\0\0\0\0", 8));
    std::string params;
    std::vector<std::uint8_t> types;
    std::vector<std::size_t> stdinLengths;
    for (const auto& r : records) {
        EXPECT_EQ(r.header.requestId, 1);
        types.push_back(r.header.type);
        if (r.header.type == FCGIRecord::PARAMS)
            params += r.content;
        if (r.header.type == FCGIRecord::STDIN)
            stdinLengths.push_back(r.content.size());
    }
    // BEGIN_REQUEST, the PARAMS stream with its empty end, then the STDIN stream.
    auto firstStdin = std::find(types.begin(), types.end(), FCGIRecord::STDIN);
    // Position 0 is BEGIN_REQUEST, so the records between it and the first STDIN number one less
    // than firstStdin's index. If all of those are PARAMS, nothing else was mixed into the stream.
    EXPECT_EQ(std::count(types.begin(), firstStdin, FCGIRecord::PARAMS), firstStdin - types.begin() - 1);
    // The 40 headers alone bring 80000 bytes of values, which need at least two records; the empty
    // record that ends the stream makes three.
    EXPECT_GE(firstStdin - types.begin() - 1, 3) << "several PARAMS records and the empty one";
    EXPECT_EQ(records[static_cast<std::size_t>(firstStdin - types.begin() - 1)].content.size(), 0u);
    // 70000 bytes are one full record of 65535 and a rest of 4465. The empty record tells the
    // responder that the body is complete.
    EXPECT_EQ(stdinLengths, (std::vector<std::size_t>{65535, 4465, 0}));

    auto vars = pairMap(params);
    EXPECT_EQ(vars["CONTENT_LENGTH"], "70000");
    EXPECT_EQ(vars["QUERY_STRING"], "a=1");
    EXPECT_EQ(vars["REQUEST_METHOD"], "POST");
    EXPECT_EQ(vars["SCRIPT_FILENAME"], "/srv/www/app/index.php");
    EXPECT_EQ(vars["PATH_TRANSLATED"], "/srv/www/app/extra");
    EXPECT_EQ(vars["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_EQ(vars["HTTP_X_FORWARDED_FOR"], "1.2.3.4");
    EXPECT_EQ(vars["HTTP_X_BIG_39"], std::string(2000, 'h'));
    // count() is used for absent names because operator[] would insert them.
    EXPECT_EQ(vars.count("HTTP_PROXY"), 0u);
    EXPECT_EQ(vars.count("HTTP_X_UNDERSCORE"), 0u);

    httptest::Response r = x.finish();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.body, "");
}

TEST_F(FCGIClientTest, ResponderOutputBecomesTheAnswer)
{
    struct Case {
        const char* name;
        // Each piece is a write of its own and need not end where a record ends. The split case
        // cuts after 5 bytes, inside the 8-byte record header, so the reader has to keep an
        // incomplete header until the next read.
        std::vector<std::string> pieces;
        std::string statusLine;
        std::string body;
        std::string header;       // a header the answer must carry ("" for none)
        std::string logged;       // a level-2 log line ("" for none)
    };
    const std::vector<Case> cases = {
        {"Status 404 from the header block",
         {stdoutRecord("Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\ngone") + endRequest()},
         "HTTP/1.1 404 Not Found", "gone", "Content-Type: text/plain", ""},
        {"STDERR text is logged, never sent",
         {record(FCGIRecord::STDERR, "PHP Warning:  x\n") + stdoutRecord("X-A: b\r\n\r\nok") +
          endRequest()},
         "HTTP/1.1 200 OK", "ok", "X-A: b", "FCGI: PHP Warning:  x "},
        {"header block split over records and writes, padded",
         {stdoutRecord("X-Split: o", 3).substr(0, 5), stdoutRecord("X-Split: o", 3).substr(5),
          stdoutRecord("k\r\n\r\nbody", 7) + endRequest()},
         "HTTP/1.1 200 OK", "body", "X-Split: ok", ""},
        // No length is known, so the empty body is chunked: its last chunk alone.
        {"a redirect without body",
         {stdoutRecord("Status: 302 Found\r\nLocation: /next\r\n\r\n") + endRequest()},
         "HTTP/1.1 302 Moved Temporarily", "0\r\n\r\n", "Location: /next", ""},
    };
    for (const Case& c : cases) {
        // The worker's blocking client and the loop's exchange give the same answer.
        for (bool onLoop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onLoop ? ", on the loop" : ", blocking"));
            Exchange x;
            Responder responder(socketPath(), c.pieces);
            if (onLoop) {
                runOnLoop(x, socketPath());
            } else {
                FCGIClient client;
                client.execute(socketPath().c_str(), x.request);
            }
            httptest::Response r = x.finish();
            // The code comes from the script but the reason text is the server's own: Status: 302
            // Found leaves as 302 Moved Temporarily.
            EXPECT_EQ(r.statusLine, c.statusLine);
            EXPECT_EQ(r.body, c.body);
            EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), c.header), r.headers.end());
            if (!c.logged.empty()) {
                // The line break at the end of the STDERR text is logged as a blank, hence the
                // trailing space in the expected line.
                EXPECT_TRUE(x.control.logged(2, c.logged));
            }
            EXPECT_EQ(r.body.find("PHP Warning"), std::string::npos);
        }
    }
}

// An answer cut short or unusable is never sent as whole, on either road: before its header went
// out the client gets 502 without the script's header lines; after it, a chunked body without
// its last chunk and a closing connection. Each fault is logged as an error naming the script.
TEST_F(FCGIClientTest, BrokenAnswersAreNeverSentAsWhole)
{
    // Longer than the sink gathers, so the header must have gone out before the responder closes
    // the connection.
    const std::string big(FCGIAnswerSink::GATHER_LIMIT + 4096, 'b');
    std::string hugeHeader;
    // Each line has 1012 bytes, so with a bound of 262144 the loop stops after 260 lines, at
    // 263120 bytes.
    while (hugeHeader.size() <= FCGIResponse::HEADER_BLOCK_LIMIT)
        hugeHeader += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // text as STDOUT records of the largest content.
    auto records = [](const std::string& text) {
        std::string out;
        // substr() shortens the last piece to what is left. Empty text gives no record, which
        // matters because an empty STDOUT record would mark the end of the stream.
        for (std::size_t at = 0; at < text.size(); at += FCGIRecord::MAX_CONTENT)
            out += stdoutRecord(text.substr(at, FCGIRecord::MAX_CONTENT));
        return out;
    };
    struct Case {
        const char* name;
        std::string stream;
        bool headerSent;       // the header had gone out when the fault came
        std::string fault;     // the end of the logged line
    };
    // In the second case the record announces 120 bytes of content, but the cut at 50 leaves its
    // 8-byte header and 42 bytes, so the close falls inside the record.
    const std::vector<Case> cases = {
        {"closed before END_REQUEST, header block only", stdoutRecord("X-Script: 1\r\n\r\n"),
         false, "the responder closed the connection before the end of the answer"},
        {"closed inside a record",
         stdoutRecord("X-Script: 1\r\nX-Cut: " + std::string(100, 'c')).substr(0, 50),
         false, "the responder closed the connection inside a record"},
        {"an interim Status",
         stdoutRecord("X-Script: 1\r\nStatus: 103\r\n\r\nSCRIPT-BODY") + endRequest(), false,
         "Status 103 is no final answer"},
        {"a header block over the bound",
         records("X-Script: 1\r\n" + hugeHeader + "\r\nSCRIPT-BODY") + endRequest(), false,
         "header block of more than 262144 bytes"},
        {"closed mid-body after the header went out", records("X-Script: 1\r\n\r\n" + big), true,
         "the responder closed the connection before the end of the answer"},
    };
    for (const Case& c : cases) {
        for (bool onLoop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onLoop ? ", on the loop" : ", blocking"));
            Exchange x;
            // Switched on beforehand, so the check after the run shows whether the fault turned it
            // off.
            x.io.setKeepAlive(true);
            Responder responder(socketPath(), {c.stream});
            if (onLoop) {
                runOnLoop(x, socketPath());
            } else {
                FCGIClient client;
                client.execute(socketPath().c_str(), x.request);
            }
            // Read before finish(), to see the state in which the request itself left the
            // connection.
            bool keptAlive = x.io.isKeepAlive();
            httptest::Response r = x.finish();
            EXPECT_TRUE(x.control.logged(-1, "FastCGI script /srv/www/app/index.php at " +
                                                 socketPath() + ": " + c.fault));
            if (c.headerSent) {
                EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
                EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
                // Starts as the opposite of what is expected, so the check can't pass unless
                // dechunk() sets it.
                bool terminated = true;
                EXPECT_EQ(httptest::dechunk(r.body, terminated), big);
                EXPECT_FALSE(terminated);
                EXPECT_FALSE(keptAlive);
            } else {
                EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway");
                // X-Script had arrived intact before the fault, so its absence shows that header
                // lines already received are dropped for the 502. That answer is complete in
                // itself, which lets the connection stay open.
                EXPECT_EQ(r.header("X-Script"), "");
                EXPECT_EQ(r.body.find("SCRIPT-BODY"), std::string::npos);
                EXPECT_TRUE(keptAlive);
            }
        }
    }
}

// An answer whose body arrives whole before the responder pauses leaves framed by its length
// (one write, no chunks) up to the sink's gather limit; a longer one goes out chunked as it comes.
TEST_F(FCGIClientTest, AnAnswerThatArrivesWholeIsFramedByItsLengthUpToTheGatherLimit)
{
    const std::string piece(4096, 'b');  // PHP's usual record size
    for (std::size_t size : {std::size_t(200000), FCGIAnswerSink::GATHER_LIMIT + piece.size()}) {
        SCOPED_TRACE(size);
        Exchange x;
        x.io.setKeepAlive(true);  // a closing connection would end the answer without chunks
        FCGIAnswerSink sink(x.io);
        sink.headerLine("Content-Type: text/plain");
        // 200000 is no multiple of 4096: 48 full pieces make 196608 bytes and the last one carries
        // 3392. The second size goes past the gather limit by exactly one piece.
        for (std::size_t given = 0; given < size; given += piece.size())
            sink.body(piece.data(), std::min(piece.size(), size - given));
        sink.end(x.request, true);
        httptest::Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        if (size <= FCGIAnswerSink::GATHER_LIMIT) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
            EXPECT_EQ(r.header("Transfer-Encoding"), "");
            // Compared inside EXPECT_TRUE, so a mismatch reports only false and doesn't print two
            // bodies of this length.
            EXPECT_TRUE(r.body == std::string(size, 'b'));
        } else {
            EXPECT_EQ(r.header("Content-Length"), "");
            EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
            bool terminated = false;
            EXPECT_TRUE(httptest::dechunk(r.body, terminated) == std::string(size, 'b'));
            EXPECT_TRUE(terminated);
        }
    }
}

// The loop's exchange sends the records the blocking client sends, its body read from a file,
// and times out as it does.
TEST_F(FCGIClientTest, LoopExchangeSendsTheBodyAndTimesOutAsTheClientDoes)
{
    {
        Exchange x("POST");
        std::string text(70000, 'p');
        RequestBody body;
        body.append(text.data(), text.size());
        // The case is about a body read from a file. Were these 70000 bytes still held in memory,
        // the run would pass without touching that path.
        ASSERT_TRUE(body.inFile());
        x.request.contentLength = static_cast<std::int64_t>(text.size());
        // The output begins with the empty line, so the header block has no lines, the status
        // defaults to 200 and the body is ok.
        Responder responder(socketPath(), {stdoutRecord("\r\nok") + endRequest()});
        runOnLoop(x, socketPath(), &body);
        std::vector<std::size_t> stdinLengths;
        std::string received;
        for (const auto& r : fcgitest::splitRecords(responder.request())) {
            if (r.header.type == FCGIRecord::STDIN) {
                stdinLengths.push_back(r.content.size());
                received += r.content;
            }
        }
        EXPECT_EQ(stdinLengths, (std::vector<std::size_t>{65535, 4465, 0}));
        EXPECT_EQ(received, text);
        httptest::Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "ok");
    }
    {
        Exchange x;
        // The responder has nothing to send and must keep the connection open: a close would end
        // in 502, as in the broken answers above, while 504 shows that the deadline ended the
        // wait.
        Responder responder(socketPath(), {}, true);
        runOnLoop(x, socketPath(), nullptr, 1000);
        httptest::Response r = x.finish();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 504 Gateway Timeout");
        EXPECT_NE(r.body.find("Max. 1 Seconds"), std::string::npos);
    }
}

TEST_F(FCGIClientTest, SilentResponderGivesGatewayTimeout)
{
    Exchange x;
    Responder responder(socketPath(), {}, true);
    FCGIClient client;
    // Given in milliseconds and set before execute(), which blocks until the answer or the
    // timeout; the error page names it in seconds, 1000 as 1.
    client.setTimeout(1000);
    client.execute(socketPath().c_str(), x.request);
    httptest::Response r = x.finish();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 504 Gateway Timeout");
    EXPECT_NE(r.body.find("Max. 1 Seconds"), std::string::npos);
}

TEST_F(FCGIClientTest, UnreachableTcpResponderThrows)
{
    // A port that was free a moment ago: nothing listens there.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The port was left at 0 for bind(), which lets the system choose a free one, so the number
    // has to be asked for here, while the socket is still open.
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    std::string port = std::to_string(ntohs(address.sin_port));

    Exchange x;
    FCGIClient client;
    try {
        client.execute(("127.0.0.1:" + port).c_str(), x.request);
        // Reached only if execute() returns. FAIL() records the failure and leaves the test
        // without throwing, so the handler below doesn't catch it.
        FAIL() << "no exception";
    } catch (ZuException& e) {
        // A failed connection is reported to the caller as an exception carrying the address, not
        // as an answer to the client.
        EXPECT_EQ(std::string(e.getMessage()), "FCGI connection via TCP/IP failed: 127.0.0.1:" + port);
    }
}

TEST(FCGIClientAddressTest, AddressForms)
{
    struct Case {
        const char* text;
        bool local;
        const char* path;
        const char* host;
        const char* port;
        const char* named;  // in the log
    };
    // A leading slash makes a local path even with a colon in the name, and so does text without a
    // colon. Otherwise the text is host and port, with blanks around either removed. The fields of
    // the form not used are empty strings.
    const Case cases[] = {
        {"127.0.0.1:9000", false, "", "127.0.0.1", "9000", "127.0.0.1:9000"},
        {" localhost : 9000 ", false, "", "localhost", "9000", "localhost:9000"},
        {"[::1]:9001", false, "", "::1", "9001", "[::1]:9001"},
        {"/run/php/php8.2-fpm.sock", true, "/run/php/php8.2-fpm.sock", "", "",
         "/run/php/php8.2-fpm.sock"},
        {"/tmp/odd:name.sock", true, "/tmp/odd:name.sock", "", "", "/tmp/odd:name.sock"},
        {"relative.sock", true, "relative.sock", "", "", "relative.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FCGIClient::Address a = FCGIClient::parseAddress(c.text);
        EXPECT_EQ(a.local, c.local);
        EXPECT_STREQ(a.path, c.path);
        EXPECT_STREQ(a.host, c.host);
        EXPECT_STREQ(a.port, c.port);
        // Brackets are stripped from an IPv6 host for use and put back here, since ::1:9001 would
        // not show where the port begins.
        EXPECT_EQ(a.toString(), c.named);
    }
}
