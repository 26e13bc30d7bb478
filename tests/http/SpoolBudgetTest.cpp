// The spool's budget: its bounds from the settings and the free space (the spool's own bytes
// counted as free), the accounting of what each address took and gave back, and a new
// measurement of the free space.

#include "http/SpoolBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(SpoolBudgetTest, BoundsFollowTheSettingsAndHalfTheFreeSpace)
{
    struct Case {
        const char* name;
        std::int64_t free;
        std::uint64_t total;
        std::uint64_t perAddress;
        std::uint64_t limit;
        std::uint64_t addressLimit;
    } cases[] = {
        {"half the free space, an eighth of it per address", 800 * MIB, 0, 0, 400 * MIB,
         50 * MIB},
        {"a configured total below half the free space", 800 * MIB, 100 * MIB, 0, 100 * MIB,
         100 * MIB / 8},
        {"a configured total above it is cut", 800 * MIB, 4000 * MIB, 0, 400 * MIB, 50 * MIB},
        {"a configured part per address", 800 * MIB, 0, 10 * MIB, 400 * MIB, 10 * MIB},
        {"a part larger than the total is the total", 800 * MIB, 100 * MIB, 500 * MIB,
         100 * MIB, 100 * MIB},
        {"a full disk takes nothing", 0, 0, 0, 0, 0},
        {"unknown free space: only the settings bound", -1, 64 * MIB, 0, 64 * MIB, 8 * MIB},
        {"unknown free space and no settings", -1, 0, 0, ANY, ANY},
    };
    for (const Case& c : cases) {
        std::int64_t free = c.free;
        SpoolBudget budget([free] { return free; });
        budget.configure(c.total, c.perAddress);
        EXPECT_EQ(budget.getLimit(), c.limit) << c.name;
        EXPECT_EQ(budget.getAddressLimit(), c.addressLimit) << c.name;
        EXPECT_EQ(budget.hasRoom("192.0.2.1"), c.addressLimit > 0) << c.name;
    }
}

TEST(SpoolBudgetTest, EachAddressTakesUpToItsPartAndAllTogetherUpToTheTotal)
{
    SpoolBudget budget([] { return std::int64_t(1) << 40; });
    budget.configure(10 * MIB, 4 * MIB);
    EXPECT_EQ(budget.take("192.0.2.1", 3 * MIB), 3 * MIB);
    // Past the part: what fits is taken, then nothing.
    EXPECT_EQ(budget.take("192.0.2.1", 2 * MIB), MIB);
    EXPECT_EQ(budget.take("192.0.2.1", 1), 0u);
    EXPECT_FALSE(budget.hasRoom("192.0.2.1"));
    EXPECT_EQ(budget.getUsedBy("192.0.2.1"), 4 * MIB);
    EXPECT_EQ(budget.take("192.0.2.2", 4 * MIB), 4 * MIB);
    // Two addresses hold 8 MiB of 10: a third gets the rest of the total, not its whole part.
    EXPECT_EQ(budget.take("192.0.2.3", 3 * MIB), 2 * MIB);
    EXPECT_FALSE(budget.hasRoom("192.0.2.4"));
    EXPECT_EQ(budget.take("192.0.2.4", MIB), 0u);
    EXPECT_EQ(budget.getUsed(), 10 * MIB);
    // What an address gives back is its own again, and everyone's.
    budget.give("192.0.2.1", 3 * MIB);
    EXPECT_EQ(budget.getUsedBy("192.0.2.1"), MIB);
    EXPECT_TRUE(budget.hasRoom("192.0.2.4"));
    EXPECT_EQ(budget.take("192.0.2.1", 3 * MIB), 3 * MIB);
    // Giving back more than was taken, or for an address that took nothing, changes nothing
    // else.
    budget.give("192.0.2.2", 9 * MIB);
    budget.give("192.0.2.9", MIB);
    EXPECT_EQ(budget.getUsedBy("192.0.2.2"), 0u);
    EXPECT_EQ(budget.getUsed(), 6 * MIB);
}

TEST(SpoolBudgetTest, TheFreeSpaceIsMeasuredAgainWithTheSpoolCountedAsFree)
{
    std::int64_t free = 100 * MIB;
    SpoolBudget budget([&free] { return free; });
    budget.configure(0, 0);
    EXPECT_EQ(budget.getLimit(), 50 * MIB);
    EXPECT_EQ(budget.take("192.0.2.1", 6 * MIB), 6 * MIB);
    // The spool's own 6 MiB are no longer free on the disk, but they count as the budget's.
    free -= 6 * MIB;
    budget.measure();
    EXPECT_EQ(budget.getLimit(), 50 * MIB);
    // Another program fills the disk: the budget shrinks, and nothing more is taken past it.
    free = 4 * MIB;
    budget.measure();
    EXPECT_EQ(budget.getLimit(), 5 * MIB);
    EXPECT_FALSE(budget.hasRoom("192.0.2.2"));
    budget.give("192.0.2.1", 6 * MIB);
    free = 10 * MIB;
    budget.measure();
    EXPECT_EQ(budget.take("192.0.2.2", MIB), 5 * MIB / 8);
}
