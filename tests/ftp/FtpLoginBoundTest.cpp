/*
 * Checks, case by case, which waiting session gives way: the result is its index in the list, or
 * -1 when none may. Age against the pause decides who can be chosen, but younger sessions still
 * add to the count of their address.
 */
#include "ftp/FtpLoginBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Session = FtpLoginBound::WaitingSession;
using std::chrono::seconds;

// Taken once and used both to build the start times and as the present time of the call, so an age
// of exactly 30 seconds stays exact however long the run takes.
const auto NOW = std::chrono::steady_clock::now();
// The pause of a person between the greeting and the login, as the cases assume it.
constexpr auto PAUSE = std::chrono::milliseconds(30000);

// A session from address that has waited age seconds.
Session waited(const char* address, int age)
{
    return Session{address, NOW - seconds(age)};
}

struct Case {
    const char* name;
    std::vector<Session> waiting;
    int expected;
};

}  // namespace

TEST(FtpLoginBoundTest, ChoosesTheOldestOfTheBusiestAddressAmongThoseOlderThanAPause)
{
    // With b at 1, 2 and 31 seconds and user at 50, b counts three sessions against one, and only
    // its index 2 has passed the 30 seconds: 2 is expected although user has waited longer.
    const std::vector<Case> cases = {
        {"nothing waits", {}, -1},
        {"every session is younger than a pause: none",
         {waited("a", 29), waited("a", 1), waited("b", 0)}, -1},
        {"exactly a pause old may give way", {waited("a", 30)}, 0},
        {"one address: its oldest", {waited("a", 40), waited("a", 50), waited("a", 45)}, 1},
        {"the busiest address before an older single one",
         {waited("user", 59), waited("b", 31), waited("b", 35), waited("c", 40)}, 2},
        {"equal addresses: the oldest of all", {waited("a", 31), waited("b", 32)}, 1},
        {"young sessions count for their address but are never chosen",
         {waited("b", 1), waited("b", 2), waited("b", 31), waited("user", 50)}, 2},
        {"a busy address whose sessions are all young leaves the older ones",
         {waited("b", 1), waited("b", 2), waited("b", 3), waited("user", 40)}, 3},
        {"a person within the pause is never displaced by a flood of fresh addresses",
         {waited("x1", 10), waited("user", 25), waited("x2", 5), waited("x3", 29)}, -1},
        {"among fresh addresses past the pause the oldest goes, not the youngest",
         {waited("x1", 31), waited("user", 45), waited("x2", 60), waited("x3", 5)}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtpLoginBound::chooseDisplaced(c.waiting, NOW, PAUSE), c.expected) << c.name;
}
