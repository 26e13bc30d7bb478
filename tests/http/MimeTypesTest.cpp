/*
 * Loads extension tables into MimeTypes and looks types up in them, first from the built-in list,
 * which serves when the file is missing, then from a file written for the test. Lookups that find
 * nothing answer text/plain, so that value also stands for "not in the table". The second test
 * goes on to reload and copy the table, to show that each object keeps its own entries.
 */
#include "http/MimeTypes.h"

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(MimeTypesTest, BuiltInListWhenNoFileExists)
{
    httptest::TempDir dir;
    MimeTypes mime;
    mime.load((dir.path() + "/mime.txt").c_str());
    EXPECT_EQ(mime.size(), 127u);  // 128 extensions, "rtf" twice

    std::string list = MimeTypes::builtInList();
    // Line ends separate the entries and none follows the last, so 88 entries have 87 of them.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n') + 1, 88);
    // The last entry is 18 characters long: 14 for the type, one tab and 3 for the extension.
    // Finding it at size minus 18 shows that nothing follows it.
    EXPECT_EQ(list.rfind("video/x-ms-wmv\twmv"), list.size() - 18);

    // Lookup is case-sensitive: "html" is found but "HTML" gets the default, as does the empty
    // extension.
    struct Case {
        const char* extension;
        const char* type;
    } cases[] = {
        {"html", "text/html"},      {"htm", "text/html"},        {"jpg", "image/jpeg"},
        {"jpe", "image/jpeg"},      {"svg", "image/svg+xml"},    {"rtf", "text/rtf"},
        {"wmv", "video/x-ms-wmv"},  {"class", "application/octet-stream"},
        {"js", "application/x-javascript"},                      {"f4v", "video/x-flv"},
        {"ice", "x-conference/x-cooltalk"},                      {"php", "text/plain"},
        {"HTML", "text/plain"},     {"", "text/plain"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(mime.getType(c.extension), c.type) << c.extension;
}

TEST(MimeTypesTest, FileFormat)
{
    httptest::TempDir dir;
    // Five extensions remain: html, htm, txt, PNG and ext. Indented comments and a type without
    // extensions add nothing, txt counts once with its later type, and the last line needs no line
    // end.
    std::string path = dir.write("mime.txt",
                                 "# comment line\r\n"
                                 "\t  text/html \t html\t\thtm  \r\n"
                                 "   # indented comment text/x-c c\n"
                                 "\n"
                                 "application/x-lonely\n"
                                 "text/x-old txt\n"
                                 "text/x-new txt\n"
                                 "image/png PNG\n"
                                 "application/last ext");
    MimeTypes mime;
    mime.load(path.c_str());
    EXPECT_EQ(mime.size(), 5u);
    EXPECT_STREQ(mime.getType("html"), "text/html");
    EXPECT_STREQ(mime.getType("htm"), "text/html");
    EXPECT_STREQ(mime.getType("txt"), "text/x-new");
    EXPECT_STREQ(mime.getType("ext"), "application/last");
    EXPECT_STREQ(mime.getType("c"), "text/plain");
    EXPECT_STREQ(mime.getType("png"), "text/plain");
    EXPECT_STREQ(mime.getType("PNG"), "image/png");
    EXPECT_STREQ(mime.getType("application/x-lonely"), "text/plain");

    // A copy takes the whole table; loading again replaces the table.
    MimeTypes copy;
    copy = mime;
    EXPECT_STREQ(copy.getType("htm"), "text/html");
    // Rewrites the same path as an empty file. It exists, so the built-in list does not step in
    // and the table ends up with 0 entries.
    mime.load(dir.write("mime.txt", "").c_str());
    EXPECT_EQ(mime.size(), 0u);
    EXPECT_STREQ(mime.getType("html"), "text/plain");
    EXPECT_STREQ(copy.getType("html"), "text/html");
    // A copy made from a copy answers after its source was emptied.
    MimeTypes second(copy);
    copy = MimeTypes();
    EXPECT_STREQ(copy.getType("txt"), "text/plain");
    EXPECT_STREQ(second.getType("txt"), "text/x-new");
    EXPECT_STREQ(second.getType("missing"), "text/plain");
}
