// Failures of a request's handling and their answers, by the kind of the failure.

#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "serve/RequestErrorMapper.h"

#include "http/HttpConnection.h"

#include "ZuException.h"
#include "ZuSocketIO.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Outcome = RequestErrorMapper::Outcome;

// Keeps the messages of the exceptions reported to it, on top of what RecordingControl gathers, so
// a test can tell a failure that was only logged from one that was reported.
class CountingControl : public httptest::RecordingControl {
public:
    void logException(const ZuException& e, const ConnectionInfo*) override
    {
        // Appended, not assigned: a second report would give "Broken.Broken.", so comparing with
        // "Broken." also shows that it came once.
        exceptions += e.getMessage();
    }
    std::string exceptions;
};

struct Mapped {
    Outcome outcome;
    bool keepAlive;
    ZuString errorDocument;
    httptest::Response response;
};

// Runs work through a mapper on a fresh keep-alive response.
Mapped map(CountingControl& control, const std::function<void()>& work, bool framed = true,
           const std::function<void(HTTPIO&)>& prepare = nullptr)
{
    httptest::Connection connection;
    HTTPIO io(&control, &connection.socket());
    HTTPRequest request(&control, &io);
    request.method = "GET";
    io.reset();
    io.setRequest(&request);
    io.setKeepAlive(true);
    // Runs after reset() and before the mapper, so error documents added here are in place when
    // work fails.
    if (prepare)
        prepare(io);
    // 30000 is the read time-out in milliseconds; the 408 answer gives it in seconds, 30000 / 1000
    // = 30, as "Max. 30 Seconds allowed."
    RequestErrorMapper mapper(&control, nullptr, 30000);
    Mapped mapped;
    mapped.outcome = mapper.run(io, work, framed, mapped.errorDocument);
    // Read before finish(), so the value is the one the mapper left; the received bytes are parsed
    // after finish(), once the answer is ended.
    mapped.keepAlive = io.isKeepAlive();
    io.finish();
    mapped.response = httptest::parseResponse(connection.received());
    return mapped;
}

}  // namespace

// Of the failures in this table, just the framed header failure keeps the connection: the 400 row
// stays open, the unframed 414 row does not. A broken socket gets no answer at all, and the 500
// answer carries a fixed detail instead of the exception's message.
TEST(RequestErrorMapperTest, EachKindOfFailureGetsItsAnswer)
{
    struct Case {
        const char* name;
        std::function<void()> work;
        bool framed;
        Outcome outcome;
        const char* statusLine;  // "" when nothing is sent
        const char* detail;
        bool keepAlive;
    } cases[] = {
        {"none", [] {}, true, Outcome::DONE, "", "", true},
        {"header, framed", [] { throw HTTPHeaderException("Bad thing.", HTTP_STATUS_BAD_REQUEST); },
         true, Outcome::REFUSED, "HTTP/1.1 400 Bad Request", "Bad thing.", true},
        {"header, unframed",
         [] { throw HTTPHeaderException("Too long.", httpStatus(414)); }, false, Outcome::REFUSED,
         "HTTP/1.1 414 Request-URI Too Long", "Too long.", false},
        {"read time-out",
         [] { throw ZuSocketException("Read timeout", ZuSocketIO::ERR_READ_TIMEOUT); }, true,
         Outcome::FAILED, "HTTP/1.1 408 Request Timeout", "Max. 30 Seconds allowed.", false},
        {"socket", [] { throw ZuSocketException("Cannot write into socket.", -3); }, true,
         Outcome::SOCKET_FAILED, "", "", false},
        {"other", [] { throw ZuFileException("Cannot open file: /srv/www/x", -4); }, true,
         Outcome::FAILED, "HTTP/1.1 500 Internal Server Error",
         RequestErrorMapper::INTERNAL_ERROR_DETAIL, false},
    };
    for (const Case& c : cases) {
        CountingControl control;
        Mapped m = map(control, c.work, c.framed);
        EXPECT_EQ(m.outcome, c.outcome) << c.name;
        EXPECT_EQ(m.keepAlive, c.keepAlive) << c.name;
        EXPECT_EQ(m.response.statusLine, c.statusLine) << c.name;
        // An empty detail is found at position 0 of any body, so the rows without an answer check
        // nothing here.
        EXPECT_NE(m.response.body.find(c.detail), std::string::npos) << c.name;
        // The log tells the server's files; an answer never does.
        EXPECT_EQ(m.response.body.find("/srv/www"), std::string::npos) << c.name;
    }
}

// Both runs share one control, so their order counts: the reports must still be empty after the
// header failure and hold just "Broken." after the other one.
TEST(RequestErrorMapperTest, HeaderFailuresAreLoggedAndOtherFailuresReported)
{
    CountingControl control;
    map(control, [] { throw HTTPHeaderException("Unknown HTTP method BREW.",
                                                HTTP_STATUS_BAD_REQUEST); });
    // Built with the thrown message and status, so toString() yields the expected log text without
    // spelling out its format here.
    HTTPHeaderException sample("Unknown HTTP method BREW.", HTTP_STATUS_BAD_REQUEST);
    EXPECT_TRUE(control.logged(2, sample.toString()));
    EXPECT_EQ(control.exceptions, "");
    map(control, [] { throw ZuException("Broken.", -1); });
    EXPECT_EQ(control.exceptions, "Broken.");
}

// An error document comes back in two ways: an ErrorPageException carries its path, or a header
// failure has a status, here 400, for which the io holds a document.
TEST(RequestErrorMapperTest, ErrorDocumentsOnThisServerAreHandedBack)
{
    CountingControl control;
    Mapped thrown = map(control, [] { throw ErrorPageException("/errors/404.html", 404); });
    EXPECT_EQ(thrown.outcome, Outcome::ERROR_DOCUMENT);
    EXPECT_EQ(std::string(static_cast<const char*>(thrown.errorDocument)), "/errors/404.html");
    EXPECT_EQ(thrown.response.statusLine, "");

    // The error page of a failure names a local document: that one is served instead.
    Mapped answered = map(
        control, [] { throw HTTPHeaderException("Bad.", HTTP_STATUS_BAD_REQUEST); }, true,
        [](HTTPIO& io) { io.addErrorDocument(400, "/errors/400.html"); });
    EXPECT_EQ(answered.outcome, Outcome::ERROR_DOCUMENT);
    EXPECT_EQ(std::string(static_cast<const char*>(answered.errorDocument)), "/errors/400.html");
}
