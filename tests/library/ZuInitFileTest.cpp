/*
 * Checks ZuInitFile, a table of keys and values that is read from text files and written back.
 * Tests fill the table with open or putValue, then look values up or save the table and compare
 * the file byte by byte, which also proves the order of the keys. A key keeps the place where it
 * first appeared, even when its value is replaced later. The last tests look at the file system:
 * save must keep permissions and links, and a save that fails must leave the old file and its
 * folder as they were.
 */
#include "ZuException.h"
#include "ZuInitFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class ZuInitFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zuinit-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string writeFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    }
    static std::string contentOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The system lists a folder in no fixed order, so callers compare the number of names or a
    // list with a single name.
    std::vector<std::string> folderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename());
        return names;
    }

    std::string dir;
};

TEST_F(ZuInitFileTest, ReadsKeyValueLinesAndSavesThemBackInFirstOrder)
{
    // The separator is the first "=" in a line, and blanks around key and value are dropped, so
    // the tabbed line gives key "k" and value "v=w". Blank lines, lines starting with "#" and
    // lines without a separator are ignored. The last line counts even without a line end.
    const std::string path = writeFile("init.txt",
                                       "  port = 8080  \r\n"
                                       "a=1\n"
                                       "#x=1\n"
                                       "y=1 # note\n"
                                       "no separator here\n"
                                       "\n"
                                       "\t \r\n"
                                       "=v\n"
                                       "\tk\t=\tv=w\t\n"
                                       "a=2\n"
                                       "empty=\n"
                                       "Port=1");
    ZuInitFile init;
    init.open(path.c_str(), "=");
    EXPECT_EQ(init.getIntValue("port", 0), 8080);
    EXPECT_STREQ(init.getValue("Port", ""), "1");   // keys keep their case
    EXPECT_STREQ(init.getValue("a", ""), "2");
    EXPECT_STREQ(init.getValue("y", ""), "1 # note");
    // A line that starts with the separator is kept under an empty key.
    EXPECT_STREQ(init.getValue("", ""), "v");
    EXPECT_STREQ(init.getValue("k", ""), "v=w");
    EXPECT_FALSE(init.isParam("#x"));
    EXPECT_FALSE(init.isParam("no separator here"));
    EXPECT_TRUE(init.isParam("empty"));
    EXPECT_STREQ(init.getValue("missing", "dflt"), "dflt");

    init.putValue("new", "n");
    init.putValue("a", "3");   // keeps its first place
    init.save(path.c_str(), "=");
    // Only the table is written: comments and ignored lines are gone, and each entry ends in CR
    // LF. The key "a" stays second although it was set three times.
    EXPECT_EQ(contentOf(path), "port=8080\r\na=3\r\ny=1 # note\r\n=v\r\nk=v=w\r\nempty=\r\nPort=1\r\nnew=n\r\n");

    // Reading the saved file gives the same table back.
    ZuInitFile again;
    again.open(path.c_str(), "=");
    again.save((dir + "/copy.txt").c_str(), "=");
    EXPECT_EQ(contentOf(dir + "/copy.txt"), contentOf(path));
}

TEST_F(ZuInitFileTest, TypedLookups)
{
    ZuInitFile init;
    struct IntCase {
        const char* value;
        int expected;
    };
    // Reading stops at the first character that is no digit. A present value without digits gives
    // 0, not the default, and numbers out of range are clamped to the limits of int.
    for (const IntCase& c : std::vector<IntCase>{{"12abc", 12}, {"abc", 0}, {"-5", -5}, {"+7", 7},
                                                  {"", 0}, {"99999999999", INT_MAX},
                                                  {"-99999999999", INT_MIN}}) {
        init.putValue("n", c.value);
        EXPECT_EQ(init.getIntValue("n", 99), c.expected) << c.value;
    }
    EXPECT_EQ(init.getIntValue("absent", 99), 99);

    struct FlagCase {
        const char* value;
        bool expected;
    };
    // Letter case does not matter, but the whole value must match. putValue stores "yes " with its
    // blank, so that one is false.
    for (const FlagCase& c : std::vector<FlagCase>{{"Yes", true}, {"ON", true}, {"true", true},
                                                    {"TRUE", true}, {"1", false}, {"y", false},
                                                    {"", false}, {"yes ", false}}) {
        init.putValue("f", c.value);
        // The default is the opposite of the expected result, so falling back to it would fail the
        // test.
        EXPECT_EQ(init.getFlagValue("f", !c.expected), c.expected) << c.value;
    }
    EXPECT_TRUE(init.getFlagValue("absent", true));
    EXPECT_FALSE(init.getFlagValue("absent", false));
}

TEST_F(ZuInitFileTest, PutValueFormatsEachType)
{
    ZuInitFile init;
    // The last argument is the number of decimals, so 2.5 becomes "2.50". A negative number acts
    // like 0: -1.5 is rounded to "-2".
    init.putValue("d", 2.5, 2);
    init.putValue("round", 2.345, 0);
    init.putValue("neg", -1.5, -1);
    init.putValue("b", false);
    init.putValue("t", true);
    init.putValue("i", -3);
    // The value is larger than INT_MAX and would come out negative if it passed through int.
    init.putValue("u", ZuULong{4000000000u});
    init.putValue("s", "text");
    const std::string path = dir + "/put.txt";
    init.save(path.c_str(), ":");
    EXPECT_EQ(contentOf(path), "d:2.50\r\nround:2\r\nneg:-2\r\nb:false\r\nt:true\r\ni:-3\r\nu:4000000000\r\ns:text\r\n");

    ZuInitFile copy(init);
    ZuInitFile assigned;
    // This entry must vanish: assignment replaces the table and does not merge into it.
    assigned.putValue("z", 1);
    assigned = init;
    copy.save((dir + "/copy.txt").c_str(), ":");
    assigned.save((dir + "/assigned.txt").c_str(), ":");
    EXPECT_EQ(contentOf(dir + "/copy.txt"), contentOf(path));
    EXPECT_EQ(contentOf(dir + "/assigned.txt"), contentOf(path));
    // close empties this table only; the copy has its own entries and keeps them.
    init.close();
    EXPECT_FALSE(init.isParam("d"));
    EXPECT_TRUE(copy.isParam("d"));
}

TEST_F(ZuInitFileTest, OpenAddsToTheTableAndAMissingFileChangesNothing)
{
    ZuInitFile init;
    init.open(writeFile("one.txt", "a=1\nb=2\n").c_str(), "=");
    // A second open adds to the table: "b" gets the new value in its old place and "c" goes to the
    // end.
    init.open(writeFile("two.txt", "b=3\nc=4\n").c_str(), "=");
    try {
        init.open((dir + "/missing.txt").c_str(), "=");
        FAIL() << "opened a missing file";
    } catch (const ZuFileNotFoundException& e) {
        EXPECT_EQ(std::string(e.getMessage()), "File not found: " + dir + "/missing.txt");
    }
    EXPECT_THROW(init.open((dir + "/nofolder/x.txt").c_str(), "="), ZuFileException);
    const std::string path = dir + "/out.txt";
    init.save(path.c_str(), "=");
    // Neither of the two failed opens has cleared or changed the entries.
    EXPECT_EQ(contentOf(path), "a=1\r\nb=3\r\nc=4\r\n");
}

TEST_F(ZuInitFileTest, SaveKeepsTheModeAndFollowsLinks)
{
    const std::string path = writeFile("secret.txt", "old=1\r\n");
    chmod(path.c_str(), 0600);
    // The link target is relative and is resolved from the folder of the link, so it leads to the
    // file next to it.
    symlink("secret.txt", (dir + "/link.txt").c_str());
    ZuInitFile init;
    init.putValue("new", 2);
    init.save((dir + "/link.txt").c_str(), "=");
    struct stat st;
    // lstat examines the link itself, while stat below follows it. Together they show that save
    // wrote to the target and did not put a file in the link's place.
    ASSERT_EQ(lstat((dir + "/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contentOf(path), "new=2\r\n");
    EXPECT_EQ(folderNames().size(), 2u);   // no temporary file left
}

TEST_F(ZuInitFileTest, AFailedSaveLeavesTheOldFileWhole)
{
    const std::string path = writeFile("init.txt", "keep=1\r\n");
    ZuInitFile init;
    // 64 KiB, well above the limit set below, so the save cannot finish.
    init.putValue("big", std::string(64 * 1024, 'v').c_str());

    // The write fails half way: the file-size limit stops it after 1 KiB.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The process may raise it again up to the hard limit without
    // special rights.
    small.rlim_cur = 1024;
    // By default this signal ends the process. When it is ignored, the write fails with EFBIG
    // instead, which save can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        init.save(path.c_str(), "=");
        // FAIL would return at once and leave the limit and the signal handler changed for the
        // tests that follow.
        ADD_FAILURE() << "save succeeded";
    } catch (const ZuFileException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot write file.");
        EXPECT_EQ(e.getId(), -3);
        EXPECT_EQ(e.getSysErrCode(), static_cast<ZuULong>(EFBIG));
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(contentOf(path), "keep=1\r\n");
    // The half-written data must not stay behind under another name either.
    EXPECT_EQ(folderNames(), std::vector<std::string>{"init.txt"});

    // A target that cannot be replaced: a folder, or a folder that is missing.
    mkdir((dir + "/folder").c_str(), 0755);
    for (const std::string& target : {dir + "/folder", dir + "/missing/init.txt"}) {
        try {
            init.save(target.c_str(), "=");
            ADD_FAILURE() << "saved to " << target;
        } catch (const ZuFileException& e) {
            EXPECT_EQ(std::string(e.getMessage()), "Cannot open file: " + target);
            EXPECT_EQ(e.getId(), -2);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder"));
    // A refused save must not drop a file inside the folder that it was pointed at.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/folder"));
}

}  // namespace
