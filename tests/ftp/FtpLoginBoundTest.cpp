#include "ftp/FtpLoginBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Session = FtpLoginBound::WaitingSession;

// A session from address that began seconds after a fixed start.
Session waiting(const char* address, int seconds, bool displaceable = true)
{
    static const auto start = std::chrono::steady_clock::now();
    return Session{address, start + std::chrono::seconds(seconds), displaceable};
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
