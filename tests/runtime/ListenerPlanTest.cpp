/*
 * Checks how planListeners() turns the comma-separated host lists of a ServerCFG into settings for
 * the HTTP and HTTPS listeners. The fixture's plan() puts the lists into cfg, next to the ports a
 * test has set before, and passes a control that collects the log lines. The helper listeners()
 * reduces the result to host, port and address, so that whole lists can be compared in order.
 * Empty or covered entries are skipped with a warning, while bad ports and unknown hosts throw.
 */
#include "RuntimeTestSupport.h"

#include "common/SilentControl.h"
#include "runtime/ListenerPlan.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"

#include <string>
#include <vector>

namespace {

// Keeps the log lines; every other operation does nothing.
class RecordingControl : public testsupport::SilentControl {
public:
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        lines.push_back(std::to_string(level) + " " + message);
    }

    std::vector<std::string> lines;
};

struct Listener {
    std::string host;
    int port;
    std::string address;
    bool operator==(const Listener&) const = default;
};

// Checks portText and hostName of each entry on the way, so a test that compares through it covers
// these fields too.
std::vector<Listener> listeners(const std::vector<UniversalServerCFG>& settings)
{
    std::vector<Listener> out;
    for (const UniversalServerCFG& s : settings) {
        EXPECT_EQ(std::string(s.portText), std::to_string(s.port));
        EXPECT_GT(s.hostName.length(), 0u);
        out.push_back({std::string(s.host), s.port, std::string(s.addressText)});
    }
    return out;
}

// GoogleTest finds this function through the namespace of Listener and uses it to print a mismatch
// in readable form.
void PrintTo(const Listener& l, std::ostream* os)
{
    *os << l.host << ":" << l.port << " (" << l.address << ")";
}

class ListenerPlanTest : public ::testing::Test {
protected:
    // A second call in the same test replaces the lists and the switch, but the ports and the
    // lines in control stay.
    ListenerPlan plan(const char* http, const char* https, bool noHTTPS = false)
    {
        cfg.httpHost = http;
        cfg.httpsHost = https;
        cfg.noHTTPS = noHTTPS;
        return planListeners(cfg, &control);
    }

    ServerCFG cfg;
    RecordingControl control;
};

TEST_F(ListenerPlanTest, EntriesGiveHostAndPort)
{
    cfg.httpPort = 8080;
    cfg.httpsPort = 8443;
    cfg.receive_timeout = 1234;
    cfg.event_loops = 3;
    // An entry without a port takes the one from cfg, so the last ::1 gets 8080. An IPv6 address
    // needs brackets to carry a port, as in [::1]:9090; without them its colons belong to the
    // address.
    ListenerPlan p = plan("127.0.0.1, [::1]:9090, 127.0.0.2:8081, ::1", "127.0.0.3");
    EXPECT_EQ(listeners(p.http), (std::vector<Listener>{{"127.0.0.1", 8080, "127.0.0.1"},
                                                        {"::1", 9090, "::1"},
                                                        {"127.0.0.2", 8081, "127.0.0.2"},
                                                        {"::1", 8080, "::1"}}));
    EXPECT_EQ(listeners(p.https), (std::vector<Listener>{{"127.0.0.3", 8443, "127.0.0.3"}}));
    EXPECT_FALSE(p.http[0].ssl);
    EXPECT_TRUE(p.https[0].ssl);
    EXPECT_EQ(p.http[0].recvTimeout, 1234u);
    EXPECT_EQ(p.https[0].eventLoops, 3);
    EXPECT_TRUE(plan("127.0.0.1", "127.0.0.3", true).https.empty());
}

TEST_F(ListenerPlanTest, DuplicatesOfEitherKindAreSkippedAndFiveIsTheLimit)
{
    cfg.httpPort = 8080;
    cfg.httpsPort = 8080;
    ListenerPlan p = plan("127.0.0.1,127.0.0.1:8080,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,"
                          "127.0.0.6",
                          "127.0.0.2");
    // The first five entries, minus the duplicate; the HTTPS entry repeats an HTTP key.
    EXPECT_EQ(p.http.size(), 4u);
    EXPECT_EQ(p.https.size(), 0u);
    EXPECT_EQ(plan("127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7",
                   "127.0.0.9")
                  .http.size(),
              5u);
}

TEST_F(ListenerPlanTest, EqualListsIgnoreTheirPortsForHttps)
{
    cfg.httpsPort = 8443;
    // With the same text in both lists, HTTPS takes 8443 from cfg in place of the 8080 written
    // there. Once the texts differ, the written 9443 counts.
    ListenerPlan same = plan("127.0.0.1:8080", "127.0.0.1:8080");
    EXPECT_EQ(listeners(same.http), (std::vector<Listener>{{"127.0.0.1", 8080, "127.0.0.1"}}));
    EXPECT_EQ(listeners(same.https), (std::vector<Listener>{{"127.0.0.1", 8443, "127.0.0.1"}}));
    ListenerPlan different = plan("127.0.0.1:8080", "127.0.0.1:9443");
    EXPECT_EQ(different.https[0].port, 9443);
}

TEST_F(ListenerPlanTest, EmptyEntriesAreSkippedWithAWarning)
{
    cfg.httpPort = 8080;
    // The trailing comma makes a second, empty entry.
    ListenerPlan p = plan("127.0.0.1,", "127.0.0.1", true);
    EXPECT_EQ(listeners(p.http), (std::vector<Listener>{{"127.0.0.1", 8080, "127.0.0.1"}}));
    ASSERT_EQ(control.lines.size(), 1u);
    EXPECT_EQ(control.lines[0], "1 Warning: empty entry in the host list \"127.0.0.1,\" skipped");
}

TEST_F(ListenerPlanTest, AllCoversTheOtherIpv4HostsOfItsPort)
{
    cfg.httpPort = 8080;
    ListenerPlan p = plan("127.0.0.1, all, 127.0.0.2:9000, ::1", "127.0.0.1", true);
    ASSERT_EQ(p.http.size(), 3u);
    EXPECT_STREQ(p.http[0].host, "all");
    EXPECT_EQ(p.http[0].port, 8080);
    EXPECT_GT(p.http[0].addressText.length(), 0u);  // the machine's own address
    EXPECT_STREQ(p.http[1].host, "127.0.0.2");
    EXPECT_STREQ(p.http[2].host, "::1");
    ASSERT_EQ(control.lines.size(), 1u);
    EXPECT_NE(control.lines[0].find("host 127.0.0.1 skipped"), std::string::npos);
}

TEST_F(ListenerPlanTest, BadPortsAndUnknownHostsFailTheStart)
{
    // 0 and 65536 lie just outside the valid range, and 80x has text behind its number.
    const char* const refused[] = {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80x",
                                   "[::1]:-1"};
    for (const char* host : refused)
        EXPECT_THROW(plan(host, host, true), ZuException) << host;
    // The ending .invalid is reserved and does not resolve.
    EXPECT_THROW(plan("no-such-host.invalid", "x", true), ZuUnknownHostException);
}

}  // namespace
