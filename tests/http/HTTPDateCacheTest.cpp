#include "http/HTTPDateCache.h"

#include <gtest/gtest.h>

#include <string>

TEST(HTTPDateCacheTest, TextChangesWithTheSecond)
{
    HTTPDateCache cache;
    const char* first = cache.text(784111777);
    EXPECT_STREQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same second: the same text in the same place.
    EXPECT_EQ(cache.text(784111777), first);
    EXPECT_STREQ(cache.text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The next second, and a step back of the clock, each give their own text.
    EXPECT_STREQ(cache.text(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
    EXPECT_STREQ(cache.text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(cache.text(784111837), "Sun, 06 Nov 1994 08:50:37 GMT");
}

TEST(HTTPDateCacheTest, FirstCallAtTheEpochIsMade)
{
    // The cache starts without a text: second 0 is formatted, not taken as already made.
    HTTPDateCache cache;
    EXPECT_STREQ(cache.text(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(cache.text(1), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(HTTPDateCacheTest, CurrentDateIsNow)
{
    const char* now = currentHTTPDate();
    ASSERT_EQ(std::string(now).size(), HTTP_DATE_LENGTH);
    // Between two reads of the clock, the text is one of their seconds.
    std::time_t before = std::time(nullptr);
    std::string text = currentHTTPDate();
    std::time_t after = std::time(nullptr);
    HTTPDateCache expected;
    std::string atBefore = expected.text(before);
    std::string atAfter = expected.text(after);
    EXPECT_TRUE(text == atBefore || text == atAfter) << text;
}
