/*
 * Walks real temporary folders and checks which entries come back, in what order and with what
 * details. The fixture makes a fresh folder for each test and removes it afterwards, so the
 * expected lists are exact. Tests fill that folder, open a ZuDirectoryEntries with a path and a
 * pattern, and call nextEntry until it returns false. An empty pattern switches from listing a
 * folder to describing the path itself.
 */
#include "ZuDirectoryEntries.h"
#include "ZuFileInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class ZuDirectoryEntriesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/zudir-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void writeFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }
    // Reads from the current position to the end, so entries already taken are missing from the
    // result and the walk is used up afterwards.
    static std::vector<std::string> namesOf(ZuDirectoryEntries& entries)
    {
        std::vector<std::string> names;
        ZuFileInfo info;
        while (entries.nextEntry(info)) {
            // The reported length must agree with the terminated text, so no stale length survives
            // from a longer name read earlier into the same object.
            EXPECT_EQ(info.getFilename().length(), std::strlen(info.getFilename()));
            names.emplace_back(info.getFilename());
        }
        return names;
    }
    std::vector<std::string> list(const char* pattern) const
    {
        ZuDirectoryEntries entries(dir.c_str(), pattern);
        return namesOf(entries);
    }

    std::string dir;
};

using Names = std::vector<std::string>;

TEST_F(ZuDirectoryEntriesTest, PatternsFilterNamesWithoutCaseAndEntriesComeSorted)
{
    for (const char* name : {"b.txt", "A.TXT", "c", ".hidden", "readme", "x.tar.gz", "\xc3\xa9.md"})
        writeFile(name, "12345");
    writeFile("bad\xff.bin", "");   // not UTF-8: never listed
    mkdir((dir + "/sub").c_str(), 0755);
    struct Case {
        const char* pattern;
        Names names;
    };
    // "*.*" also matches names without a dot. "?" stands for one character, not one byte, so
    // "?.md" finds the name that starts with a two-byte letter. Patterns with a slash, a backslash
    // or two adjacent dots match nothing.
    const std::vector<Case> cases = {
        {"*.*", {".", "..", ".hidden", "A.TXT", "b.txt", "c", "readme", "sub", "x.tar.gz", "\xc3\xa9.md"}},
        {"*", {".", "..", ".hidden", "A.TXT", "b.txt", "c", "readme", "sub", "x.tar.gz", "\xc3\xa9.md"}},
        {"*.txt", {"A.TXT", "b.txt"}},
        {"B.*", {"b.txt"}},
        {"?", {".", "c"}},
        {"?.md", {"\xc3\xa9.md"}},
        {"*.gz", {"x.tar.gz"}},
        {"*a*e*", {"readme"}},
        {"SUB", {"sub"}},
        {"nothing*", {}},
        {"../*", {}},
        {"sub/*", {}},
        {"*\\*", {}},
        {"*..*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(list(c.pattern), c.names);
    }
}

TEST_F(ZuDirectoryEntriesTest, EntriesCarryAttributesSizeAndTimes)
{
    writeFile("hello", "12345");
    writeFile("locked", "");
    chmod((dir + "/locked").c_str(), 0444);
    writeFile(".secret", "s");
    mkdir((dir + "/sub").c_str(), 0755);
    symlink("sub", (dir + "/link").c_str());
    symlink("gone", (dir + "/dangling").c_str());
    // The first element is the access time and the second the modification time.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/hello").c_str(), times, 0), 0);

    struct Expected {
        const char* name;
        ZuULong attributes;
        std::int64_t size;
    };
    // The rows follow the sorted order of the walk. A link to a folder counts as a folder of size
    // 0, while the broken link reports 4, the length of its target text "gone".
    const std::vector<Expected> expected = {
        {".", ZuFileInfo::ATTRIBUTE_DIRECTORY, 0},
        {"..", ZuFileInfo::ATTRIBUTE_DIRECTORY, 0},
        {".secret", ZuFileInfo::ATTRIBUTE_HIDDEN, 1},
        {"dangling", ZuFileInfo::ATTRIBUTE_NORMAL, 4},   // the link itself
        {"hello", ZuFileInfo::ATTRIBUTE_NORMAL, 5},
        {"link", ZuFileInfo::ATTRIBUTE_DIRECTORY, 0},
        {"locked", ZuFileInfo::ATTRIBUTE_READONLY, 0},
        {"sub", ZuFileInfo::ATTRIBUTE_DIRECTORY, 0},
    };
    ZuDirectoryEntries entries(dir.c_str(), "*.*");
    ZuFileInfo info;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(entries.nextEntry(info));
        EXPECT_STREQ(info.getFilename(), e.name);
        EXPECT_EQ(info.getFileType(), e.attributes);
        EXPECT_EQ(info.getFileSize(), e.size);
        if (std::string(e.name) == "hello") {
            EXPECT_EQ(info.getFilename().length(), 5u);
            EXPECT_EQ(info.getTimeLastAccess(), 1000000000u);
            EXPECT_EQ(info.getTimeLastModified(), 1200000000u);
            // utimensat cannot set a creation time, so it is checked only against the present.
            EXPECT_LE(info.getTimeCreation(), static_cast<std::uint64_t>(time(nullptr)));
        }
    }
    EXPECT_FALSE(entries.nextEntry(info));
    // Asking again after the end must stay false and not restart the walk.
    EXPECT_FALSE(entries.nextEntry(info));
}

TEST_F(ZuDirectoryEntriesTest, MissingOrUnusableFoldersGiveNothing)
{
    writeFile("file", "x");
    // In turn: an absent path, a plain file, a name that is not UTF-8, an empty path and one
    // longer than Linux accepts.
    const std::vector<std::string> folders = {
        dir + "/missing", dir + "/file", dir + "/bad\xff", "", std::string(5000, 'a')};
    for (const std::string& folder : folders) {
        ZuDirectoryEntries entries(folder.c_str(), "*.*");
        ZuFileInfo info;
        EXPECT_FALSE(entries.nextEntry(info)) << folder;
    }
}

TEST_F(ZuDirectoryEntriesTest, EmptyPatternDescribesThePathItself)
{
    mkdir((dir + "/sub").c_str(), 0755);
    writeFile("sub/inner.txt", "abc");
    struct Case {
        std::string path;
        Names names;
    };
    // A trailing slash leaves no last name to describe, so the third path yields nothing although
    // the folder exists.
    const std::vector<Case> cases = {
        {dir + "/sub", {"sub"}},
        {dir + "/sub/inner.txt", {"inner.txt"}},
        {dir + "/sub/", {}},
        {dir + "/missing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ZuDirectoryEntries entries(c.path.c_str(), "");
        EXPECT_EQ(namesOf(entries), c.names);
    }
    ZuDirectoryEntries entries((dir + "/sub").c_str(), "");
    ZuFileInfo info;
    ASSERT_TRUE(entries.nextEntry(info));
    EXPECT_EQ(info.getFileType(), ZuFileInfo::ATTRIBUTE_DIRECTORY);
}

TEST_F(ZuDirectoryEntriesTest, ACopyContinuesTheWalkOnItsOwn)
{
    for (const char* name : {"a", "b", "c"})
        writeFile(name, name);
    ZuDirectoryEntries entries(dir.c_str(), "?");
    ZuFileInfo info;
    ASSERT_TRUE(entries.nextEntry(info));
    EXPECT_STREQ(info.getFilename(), ".");
    ASSERT_TRUE(entries.nextEntry(info));
    EXPECT_STREQ(info.getFilename(), "a");
    // Copied after "." and "a" were taken, so "b" and "c" remain. Draining the original must not
    // move the copy.
    ZuDirectoryEntries copy(entries);
    EXPECT_EQ(namesOf(entries), (Names{"b", "c"}));
    ZuDirectoryEntries assigned(dir.c_str(), "*.*");
    // Assignment has to replace the pattern and position too; otherwise "*.*" would start again
    // from the first entry. It comes before the copy is drained.
    assigned = copy;
    EXPECT_EQ(namesOf(copy), (Names{"b", "c"}));
    EXPECT_EQ(namesOf(assigned), (Names{"b", "c"}));
}

}  // namespace
