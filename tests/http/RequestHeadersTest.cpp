/*
 * Checks how the texts of a request are held: in a header table, a list of lines and a text arena.
 * The table carries its own cursor, so a walk alternates hasMoreElements with getCurrentKey and
 * getCurrentValue, and a walk that ran to its end starts over at the first entry. Several tests
 * take pointers or views first, then add more texts or change the source, and compare only
 * afterwards, which exposes a text that moved or was never copied.
 */
#include "http/RequestHeaders.h"
#include "http/RequestLines.h"
#include "http/TextArena.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> walk(const RequestHeaders& table)
{
    std::vector<std::string> seen;
    while (table.hasMoreElements())
        seen.push_back(std::string(table.getCurrentKey()) + "=" + table.getCurrentValue());
    return seen;
}

}  // namespace

TEST(RequestHeadersTest, KeepsArrivalOrderReplacesInPlaceAndRemovesDuringAWalk)
{
    RequestHeaders table;
    table.put("HOST", "a.test");
    table.put(std::string_view("ACCEPT"), std::string_view("*/*"));
    table.put("COOKIE", "x=1");
    table.put("HOST", "b.test");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.containsKey("HOST"));
    EXPECT_FALSE(table.containsKey("host")) << "names are looked up as given";
    EXPECT_STREQ(table.get("HOST"), "b.test");
    EXPECT_STREQ(table.get("MISSING"), "");
    EXPECT_EQ(table.view("COOKIE"), "x=1");
    EXPECT_EQ(walk(table), (std::vector<std::string>{"HOST=b.test", "ACCEPT=*/*", "COOKIE=x=1"}));

    // The finished walk above left the cursor rewound, so two steps reach the second entry,
    // ACCEPT.
    ASSERT_TRUE(table.hasMoreElements());
    ASSERT_TRUE(table.hasMoreElements());
    EXPECT_STREQ(table.getCurrentKey(), "ACCEPT");
    // HOST lies before the cursor, so COOKIE moves from third to second place; a cursor that kept
    // its index would step past it and end the walk early.
    table.remove("HOST");
    ASSERT_TRUE(table.hasMoreElements());
    EXPECT_STREQ(table.getCurrentKey(), "COOKIE") << "the walk goes on with the next entry";
    EXPECT_FALSE(table.hasMoreElements());
}

TEST(RequestHeadersTest, TextsStayValidUntilClearAndCopiesOwnTheirTexts)
{
    RequestHeaders table;
    table.put("X", "first");
    const char* first = table.get("X");
    // Many and long values: the texts already handed out never move.
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "N%d", i);
        // The temporary string dies with this statement, so the table must hold its own copy; the
        // lengths run from 100 to 299.
        table.put(name, std::string(100 + i, 'v').c_str());
    }
    table.put("X", "second");
    EXPECT_STREQ(first, "first") << "a replaced value keeps its old text";
    EXPECT_STREQ(table.get("X"), "second");
    EXPECT_EQ(table.view("N199").size(), 299u);

    RequestHeaders copy(table);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.hasMoreElements());
    EXPECT_STREQ(copy.get("X"), "second");
    // X and N0 to N199 make 201; storing X a second time added no entry.
    EXPECT_EQ(copy.size(), 201u);
    table.put("Y", "after clear");
    EXPECT_EQ(walk(table), (std::vector<std::string>{"Y=after clear"}));
    copy = table;
    EXPECT_EQ(walk(copy), (std::vector<std::string>{"Y=after clear"}));
}

TEST(RequestHeadersTest, KeptTextsAreStoredWithoutAnotherCopy)
{
    RequestHeaders table;
    std::string_view name = table.keep("CONTENT-TYPE");
    std::string_view value = table.keep("text/plain");
    table.putCopied(name, value);
    // Both sides are char pointers, so this compares addresses: equal content in a second copy
    // would fail.
    EXPECT_EQ(table.get("CONTENT-TYPE"), value.data());
    EXPECT_EQ(value.data()[value.size()], '\0');
}

TEST(RequestLinesTest, KeepsLinesInOrderAndCopiesThem)
{
    RequestLines lines;
    EXPECT_STREQ(lines.first(), "");
    std::string line = "GET / HTTP/1.1";
    lines.add(line);
    line = "changed";
    lines.add("Host: a");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(lines.first(), "GET / HTTP/1.1");
    EXPECT_EQ(lines.at(1), "Host: a");
    RequestLines copy(lines);
    lines.clear();
    EXPECT_EQ(lines.size(), 0u);
    EXPECT_STREQ(copy.first(), "GET / HTTP/1.1");
}

TEST(TextArenaTest, CopiesAreTerminatedStableAndLongTextsGetABlockOfTheirOwn)
{
    TextArena arena;
    std::vector<std::string_view> copies;
    // Lengths cycle through 0 to 49 and letters through a to z: number 27 is 27 times b, number 50
    // is empty.
    for (int i = 0; i < 500; ++i)
        copies.push_back(arena.copy(std::string(i % 50, static_cast<char>('a' + i % 26))));
    std::string_view large = arena.copy(std::string(3 * TextArena::BLOCK_SIZE, 'L'));
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(copies[static_cast<std::size_t>(i)],
                  std::string(i % 50, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(copies[static_cast<std::size_t>(i)].data()[i % 50], '\0');
    }
    EXPECT_EQ(large.size(), 3 * TextArena::BLOCK_SIZE);
    EXPECT_EQ(arena.copy(""), "");
    arena.clear();
    EXPECT_EQ(arena.copy("again"), "again");
}
