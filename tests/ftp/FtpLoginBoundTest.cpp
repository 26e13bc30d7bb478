#include "ftp/FtpLoginBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using Session = FtpLoginBound::WaitingSession;

// A session from address that began seconds after a fixed start and, unless lastCommand is
// negative, sent its last command lastCommand seconds after that start.
Session waiting(const char* address, int seconds, bool displaceable = true, int lastCommand = -1)
{
    static const auto start = std::chrono::steady_clock::now();
    Session session{address, start + std::chrono::seconds(seconds), displaceable, std::nullopt,
                    false};
    if (lastCommand >= 0)
        session.lastCommand = start + std::chrono::seconds(lastCommand);
    return session;
}

// A session that sent its last command at spoke (seconds after the start).
Session speaking(const char* address, int seconds, int spoke)
{
    return waiting(address, seconds, true, spoke);
}

// A session whose address had a session ended before its login lately.
Session marked(Session session)
{
    session.addressEndedLately = true;
    return session;
}

struct Case {
    const char* name;
    std::vector<Session> waiting;
    int expected;
};

}  // namespace

TEST(FtpLoginBoundTest, ChoosesTheOldestOfTheAddressWithTheMostWaitingSessions)
{
    const std::vector<Case> cases = {
        {"nothing waits", {}, -1},
        {"one address: the oldest", {waiting("a", 3), waiting("a", 1), waiting("a", 2)}, 1},
        {"the busiest address before an older one",
         {waiting("user", 0), waiting("b", 5), waiting("b", 4), waiting("c", 1)}, 2},
        {"equal addresses: the oldest of all", {waiting("a", 2), waiting("b", 1)}, 1},
        {"a PASS being checked is never chosen",
         {waiting("a", 0, false), waiting("a", 1, false), waiting("b", 9)}, 2},
        {"checked sessions count for their address",
         {waiting("a", 0, false), waiting("a", 5), waiting("b", 1)}, 1},
        {"only sessions being checked", {waiting("a", 0, false), waiting("b", 1, false)}, -1},
        {"the user among many single addresses is chosen only when oldest",
         {waiting("x1", 3), waiting("user", 2), waiting("x2", 4), waiting("x3", 1)}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtpLoginBound::chooseDisplaced(c.waiting), c.expected) << c.name;
}

TEST(FtpLoginBoundTest, ChoosesSilentSessionsBeforeThoseThatSentACommand)
{
    const std::vector<Case> cases = {
        {"a silent session before an older one that sent a command",
         {speaking("user", 0, 1), waiting("x", 5)}, 1},
        {"the user who sent USER among many silent single addresses keeps its place",
         {waiting("x1", 3), speaking("user", 1, 2), waiting("x2", 4), waiting("x3", 2)}, 3},
        {"a silent single address before the busiest address that speaks",
         {speaking("b", 0, 1), speaking("b", 1, 2), waiting("c", 9)}, 2},
        {"silent ones: the busiest address first, as among all",
         {speaking("user", 0, 1), waiting("c", 1), waiting("d", 6), waiting("d", 7)}, 2},
        {"all have spoken: the oldest last command, not the oldest session",
         {speaking("a", 0, 9), speaking("b", 5, 6)}, 1},
        {"all have spoken: the busiest address first",
         {speaking("a", 0, 1), speaking("b", 5, 8), speaking("b", 6, 7)}, 2},
        {"a silent session whose PASS is checked is never chosen",
         {waiting("a", 0, false), speaking("b", 1, 2)}, 1},
        {"a speaking session whose PASS is checked is never chosen",
         {waiting("a", 0, false, 0), speaking("b", 1, 2)}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtpLoginBound::chooseDisplaced(c.waiting), c.expected) << c.name;
}

TEST(FtpLoginBoundTest, ChoosesAddressesThatEndedSessionsBeforeTheirLoginLatelyFirst)
{
    const std::vector<Case> cases = {
        {"a marked address before the oldest silent session",
         {waiting("user", 0), marked(waiting("x1", 5)), marked(waiting("x2", 3))}, 2},
        {"a marked address before the busiest address",
         {waiting("b", 0), waiting("b", 1), marked(waiting("x", 5))}, 2},
        {"a silent session before a marked one that has spoken",
         {marked(speaking("x", 0, 1)), waiting("user", 5)}, 1},
        {"all spoken: a marked address before the oldest last command",
         {speaking("user", 0, 1), marked(speaking("x", 5, 6))}, 1},
        {"a marked session whose PASS is checked is never chosen",
         {marked(waiting("x", 0, false)), waiting("user", 5)}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtpLoginBound::chooseDisplaced(c.waiting), c.expected) << c.name;
}
