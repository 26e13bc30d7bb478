// The table of answers whose producer waits for its client: past the share, the longest waits
// older than the grace end their connections, each once; a wait left is no longer counted.

#include "http/ClientWaits.h"

#include "TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

TEST(ClientWaitsTest, PastTheShareTheLongestWaitsOlderThanTheGraceEnd)
{
    ClientWaits waits;
    std::atomic<int> ended[4] = {0, 0, 0, 0};
    std::vector<std::unique_ptr<ClientWaits::Held>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(waits.enter([&ended, i] { ++ended[i]; }, 1));
    // Young waits are not ended, however many.
    EXPECT_EQ(waits.check(1), 0u);
    EXPECT_EQ(waits.getWaiting(), 3u);
    // Once they are older than the grace, the two oldest end; the youngest waits on.
    std::size_t count = 0;
    ASSERT_TRUE(tlstest::waitFor([&] { return (count += waits.check(1)) == 2; }, 10000));
    EXPECT_EQ(ended[0].load(), 1);
    EXPECT_EQ(ended[1].load(), 1);
    EXPECT_EQ(ended[2].load(), 0);
    EXPECT_EQ(waits.getWaiting(), 1u);
    EXPECT_TRUE(held[0]->isEnded());
    EXPECT_FALSE(held[2]->isEnded());
    // An ended wait is not ended again, and leaving it changes nothing.
    held[0].reset();
    EXPECT_EQ(waits.check(0), 1u);
    EXPECT_EQ(ended[0].load(), 1);
    EXPECT_EQ(ended[2].load(), 1);
    // A wait left in time is never ended.
    held.push_back(waits.enter([&ended] { ++ended[3]; }, 0));
    held.back().reset();
    EXPECT_EQ(waits.getWaiting(), 0u);
    EXPECT_EQ(waits.check(0), 0u);
    EXPECT_EQ(ended[3].load(), 0);
}
