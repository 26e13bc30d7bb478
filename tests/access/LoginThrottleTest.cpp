// The table of failed logins by client address: when an address is paused, how the pause grows,
// what a success and quiet time forget, which addresses count as one, the bound on its size, and
// the refusal of a paused client's login (no password check, a 401 at once, one log line).

#include "access/LoginThrottle.h"

#include "access/Base64.h"
#include "access/HTTPLogin.h"
#include "access/UserDB.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"

#include "../http/HttpConnection.h"
#include "../http/HttpTestSupport.h"
#include "AccessTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::seconds;

// The process's table is shared by every login of a test program: each test starts with it empty.
class EmptyThrottleTable : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { LoginThrottle::instance().clear(); }
};
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyThrottleTable);
    return true;
}();

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(24);

// Records n failures of address, one a second from start; the pause the last one started.
seconds fail(LoginThrottle& table, const char* address, int n, Clock::time_point start)
{
    seconds pause{0};
    for (int i = 0; i < n; ++i)
        pause = table.recordFailure(address, start + seconds(i));
    return pause;
}

}  // namespace

TEST(LoginThrottleTest, TenFailuresInAMinutePauseTheAddressForAGrowingTime)
{
    LoginThrottle table;
    EXPECT_EQ(fail(table, "192.0.2.1", 9, T0), seconds(0));
    EXPECT_FALSE(table.isPaused("192.0.2.1", T0 + seconds(9)));
    EXPECT_EQ(table.recordFailure("192.0.2.1", T0 + seconds(9)), seconds(60));
    EXPECT_TRUE(table.isPaused("192.0.2.1", T0 + seconds(68)));
    EXPECT_FALSE(table.isPaused("192.0.2.2", T0 + seconds(68)));
    // Failures while paused are no guesses (the logins were not checked): they count not.
    EXPECT_EQ(fail(table, "192.0.2.1", 20, T0 + seconds(10)), seconds(0));
    EXPECT_FALSE(table.isPaused("192.0.2.1", T0 + seconds(69)));

    // Each further pause is twice as long, up to 15 minutes.
    Clock::time_point at = T0 + seconds(69);
    for (int expected : {120, 240, 480, 900, 900}) {
        EXPECT_EQ(fail(table, "192.0.2.1", 10, at), seconds(expected));
        at += seconds(9);
        EXPECT_TRUE(table.isPaused("192.0.2.1", at + seconds(expected - 1)));
        at += seconds(expected);
        EXPECT_FALSE(table.isPaused("192.0.2.1", at));
    }
}

TEST(LoginThrottleTest, FailuresCountWithinTheirMinuteOnly)
{
    LoginThrottle table;
    EXPECT_EQ(fail(table, "192.0.2.1", 9, T0), seconds(0));
    // The tenth comes a minute after the first: a new count starts.
    EXPECT_EQ(table.recordFailure("192.0.2.1", T0 + seconds(60)), seconds(0));
    EXPECT_EQ(fail(table, "192.0.2.1", 8, T0 + seconds(61)), seconds(0));
    EXPECT_EQ(table.recordFailure("192.0.2.1", T0 + seconds(69)), seconds(60));
}

TEST(LoginThrottleTest, SuccessAndQuietTimeForgetTheAddress)
{
    struct Case {
        const char* name;
        int failuresBefore;       // then a success at successAt
        int successAt;            // seconds after T0
        int failuresAfter;        // one a second from successAt + 1
        int expectedPause;        // the pause the last failure started
    } cases[] = {
        // A success after the failures' minute forgets them.
        {"success after the minute", 9, 70, 9, 0},
        // A success within the minute leaves the failures counted: logins to an account of
        // one's own between guesses do not clear them.
        {"success within the minute", 9, 20, 1, 60},
        {"successes between every guess", 5, 6, 5, 60},
    };
    for (const Case& c : cases) {
        LoginThrottle table;
        fail(table, "192.0.2.9", c.failuresBefore, T0);
        table.recordSuccess("192.0.2.9", T0 + seconds(c.successAt));
        seconds pause{0};
        for (int i = 0; i < c.failuresAfter; ++i) {
            Clock::time_point at = T0 + seconds(c.successAt + 1 + i);
            pause = table.recordFailure("192.0.2.9", at);
            table.recordSuccess("192.0.2.9", at);
        }
        EXPECT_EQ(pause, seconds(c.expectedPause)) << c.name;
    }

    // After a pause, a success forgets its length: the next pause is short again.
    LoginThrottle table;
    EXPECT_EQ(fail(table, "192.0.2.9", 10, T0), seconds(60));
    table.recordSuccess("192.0.2.9", T0 + seconds(70));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(fail(table, "192.0.2.9", 10, T0 + seconds(71)), seconds(60));
    // So does a quiet quarter of an hour after a pause ended.
    EXPECT_EQ(fail(table, "192.0.2.9", 10, T0 + seconds(140)), seconds(120));
    Clock::time_point end = T0 + seconds(149 + 120);
    EXPECT_EQ(fail(table, "192.0.2.9", 10, end + seconds(899)), seconds(240));
    end += seconds(899 + 9 + 240);
    EXPECT_EQ(fail(table, "192.0.2.9", 10, end + seconds(900)), seconds(60));
}

TEST(LoginThrottleTest, AddressesCountByTheirOwner)
{
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginThrottle::keyOf(c.address), c.key) << c.address;

    // Guesses from several addresses of one /64 share their count.
    LoginThrottle table;
    for (int i = 0; i < 9; ++i)
        table.recordFailure(("2001:db8:1:2::" + std::to_string(i + 1)).c_str(), T0);
    EXPECT_EQ(table.recordFailure("2001:db8:1:2:ffff::", T0), seconds(60));
    EXPECT_TRUE(table.isPaused("2001:db8:1:2::abcd", T0));
    EXPECT_FALSE(table.isPaused("2001:db8:1:3::1", T0));
    // Without an address nothing is counted.
    EXPECT_EQ(fail(table, "", 20, T0), seconds(0));
    EXPECT_FALSE(table.isPaused("", T0));
}

TEST(LoginThrottleTest, TheTableKeepsItsBoundAndItsPausedAddresses)
{
    LoginThrottle table(3);
    EXPECT_EQ(fail(table, "192.0.2.1", 10, T0), seconds(60));
    for (int i = 2; i < 50; ++i)
        table.recordFailure(("192.0.2." + std::to_string(i)).c_str(), T0 + seconds(i));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.isPaused("192.0.2.1", T0 + seconds(50)));
    // The newest addresses stay; the quiet ones went first.
    EXPECT_EQ(fail(table, "192.0.2.49", 9, T0 + seconds(51)), seconds(60));
}

TEST(LoginThrottleTest, ConcurrentFailuresStartOnePause)
{
    LoginThrottle table;
    std::vector<std::thread> threads;
    std::atomic<int> pauses{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (table.recordFailure("192.0.2.5", T0) > seconds(0))
                ++pauses;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_TRUE(table.isPaused("192.0.2.5", T0));
}

// A paused client gets the 401 of a wrong password at once, also with the right one, and the
// start of the pause is logged once.
TEST(LoginThrottleTest, APausedClientIsRefusedWithoutACheck)
{
    std::optional<std::string> hash = accesstest::sha512Hash("alice-pw", "saltAAAA");
    if (!hash)
        GTEST_SKIP() << "neither openssl nor python3 crypt can make a SHA-512 hash";
    httptest::TempDir dir;
    UserDB users;
    users.load(dir.write("cfg/ftpuser.txt", "alice;" + *hash + ";/srv/alice\n").c_str(), "/srv");
    httptest::RecordingControl control;
    auto login = [&](const std::string& password, const char* address) {
        httptest::Connection connection;
        HTTPIO io(&control, &connection.socket());
        HTTPRequest request(&control, &io);
        io.reset();
        io.setRequest(&request);
        request.remoteAddr = address;
        std::string credentials = "alice:" + password;
        int count = static_cast<int>(credentials.size());
        std::vector<char> encoded(static_cast<std::size_t>(base64EncodeLen(count)));
        base64Encode(encoded.data(), reinterpret_cast<const uchar*>(credentials.data()), count);
        request.headers.put("AUTHORIZATION", (std::string("Basic ") + encoded.data()).c_str());
        HTTPLogin check(&request, &users);
        bool accepted = check.check("Realm", "alice");
        io.finish();
        if (!accepted) {
            httptest::Response r = httptest::parseResponse(connection.received());
            EXPECT_EQ(r.statusLine, "HTTP/1.1 401 Unauthorized");
            EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Realm\"");
        }
        return accepted;
    };
    EXPECT_TRUE(login("alice-pw", "198.51.100.7"));
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(login("guess" + std::to_string(i), "198.51.100.7"));
    EXPECT_FALSE(login("alice-pw", "198.51.100.7"));
    EXPECT_TRUE(login("alice-pw", "198.51.100.8"));  // another client is not paused
    EXPECT_EQ(control.count(-1, "Logins from "), 1);
    EXPECT_TRUE(control.logged(
        -1, "Logins from 198.51.100.7 refused for 60 seconds after 10 failed logins"));
}
