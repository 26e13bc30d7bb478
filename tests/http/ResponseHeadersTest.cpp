/*
 * Checks the table of response header lines, where a key maps to a whole line and a built-in
 * cursor walks the entries in the order of their first store. put replaces a line, while lineOf
 * hands out the stored string itself, empty when the key is new, so a line can be built piece by
 * piece. Removal and clear are tested for their effect on order, cursor and leftover text.
 */
#include "http/ResponseHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> walk(const ResponseHeaders& table)
{
    std::vector<std::string> seen;
    while (table.hasMoreElements())
        seen.push_back(std::string(table.getCurrentKey()) + "=" +
                       static_cast<const char*>(table.getCurrentValue()));
    return seen;
}

}  // namespace

TEST(ResponseHeadersTest, KeepsFirstStoreOrderAndReplacesInPlace)
{
    ResponseHeaders table;
    table.put("DATE", "Date: a");
    table.put("CONTENT-TYPE", "Content-Type: text/html");
    table.put("TRANSFER-ENCODING-WITH-A-LONG-NAME", "X: 1");
    // DATE keeps its first place and the size stays 3: only its line changes.
    table.put("DATE", "Date: b");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.containsKey("DATE"));
    EXPECT_FALSE(table.containsKey("date")) << "keys are looked up as given";
    EXPECT_STREQ(table.get("DATE"), "Date: b");
    EXPECT_STREQ(table.get("MISSING"), "");
    const std::vector<std::string> expected = {"DATE=Date: b", "CONTENT-TYPE=Content-Type: text/html",
                                               "TRANSFER-ENCODING-WITH-A-LONG-NAME=X: 1"};
    EXPECT_EQ(walk(table), expected);
    EXPECT_EQ(walk(table), expected) << "the cursor rewinds after the end";

    table.remove("CONTENT-TYPE");
    table.remove("MISSING");
    EXPECT_EQ(walk(table), (std::vector<std::string>{"DATE=Date: b",
                                                     "TRANSFER-ENCODING-WITH-A-LONG-NAME=X: 1"}));
    table.put("CONTENT-TYPE", "Content-Type: text/plain");
    EXPECT_EQ(walk(table).back(), "CONTENT-TYPE=Content-Type: text/plain")
        << "a name stored again after its removal goes last";
}

TEST(ResponseHeadersTest, RemovalDuringAWalkKeepsTheNextEntry)
{
    ResponseHeaders table;
    for (const char* key : {"A", "B", "C"})
        table.put(key, key);
    ASSERT_TRUE(table.hasMoreElements());
    ASSERT_TRUE(table.hasMoreElements());
    EXPECT_STREQ(table.getCurrentKey(), "B");
    // Places go from A0 B1 C2 to B0 C1: the cursor must drop from 1 to 0 with B, or the next step
    // would land on 2 and miss C.
    table.remove("A");
    ASSERT_TRUE(table.hasMoreElements());
    EXPECT_STREQ(table.getCurrentKey(), "C");
    EXPECT_FALSE(table.hasMoreElements());
}

TEST(ResponseHeadersTest, ATableClearedForTheNextResponseHoldsNothingOfTheLast)
{
    ResponseHeaders table;
    table.put("DATE", "Date: a");
    table.put("CONTENT-LENGTH", "Content-Length: 5");
    table.lineOf("X-LONG").append(std::string(5000, 'x').c_str());
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.containsKey("DATE"));
    EXPECT_FALSE(table.hasMoreElements());
    ZuString& line = table.lineOf("ETAG");
    EXPECT_EQ(line.length(), 0u) << "a reused entry starts empty";
    line.append("ETag: 1");
    // DATE came first before the clear but is second now: order counts from the first store after
    // it.
    table.put("DATE", "Date: b");
    EXPECT_EQ(walk(table), (std::vector<std::string>{"ETAG=ETag: 1", "DATE=Date: b"}));
    // The append lands behind the kept text, since lineOf does not empty a line that exists.
    table.lineOf("ETAG").append(", 2");
    EXPECT_STREQ(table.get("ETAG"), "ETag: 1, 2") << "an existing entry is handed out as it is";
}
