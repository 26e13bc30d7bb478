// Mapping of client paths below the home folder, and the check on disk that no symbolic link
// leads out of it.

#include "ftp/FtpPath.h"

#include "http/HttpTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Checks the two steps that keep a client below its home: mapFtpPath joins home, current directory
// and name as text, and staysInsideHome then follows the result on disk. The text step uses a home
// the test never creates, while the disk step builds real folders and links in a temporary folder.
TEST(FtpPathTest, VirtualPathsMapBelowTheHome)
{
    // Each ".." drops one folder and does nothing at the root: "/a/b" with "../../../../x" loses
    // b, then a, ignores the last two and ends as /home/ftp/x.
    struct Case {
        const char* directory;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/", "", "/home/ftp"},
        {"/", "..", "/home/ftp"},
        {"/", "../../../etc/passwd", "/home/ftp/etc/passwd"},
        {"/sub", "a.txt", "/home/ftp/sub/a.txt"},
        {"/sub/..", "x", "/home/ftp/x"},
        {"/..", "x", "/home/ftp/x"},
        {"/sub", "/top.txt", "/home/ftp/top.txt"},
        {"/sub", "\\top.txt", "/home/ftp/top.txt"},
        {"/", "../../..", "/home/ftp"},
        {"/", "..\\..\\etc", "/home/ftp/etc"},
        {"/", "a/./b//c/../d", "/home/ftp/a/b/d"},
        {"/a/b", "../../../../x", "/home/ftp/x"},
        {"/", "...", "/home/ftp/..."},
        {"/", "my file.txt", "/home/ftp/my file.txt"},
        {"/", "caf\xc3\xa9", "/home/ftp/caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        ZuString out;
        ASSERT_TRUE(mapFtpPath("/home/ftp", c.directory, c.name, out)) << c.name;
        EXPECT_STREQ(out, c.expected) << c.directory << " + " << c.name;
    }
}

TEST(FtpPathTest, TextThatCannotBeAPathIsRefused)
{
    // 0xFF never occurs in UTF-8, and 0xC0 0xAF is an overlong form of "/" that a lax decoder
    // would take for a separator.
    const char* names[] = {"bad\xff", "\xc0\xaf", "ctl\x01name", "tab\tname", "del\x7f"};
    for (const char* name : names) {
        ZuString out;
        EXPECT_FALSE(mapFtpPath("/home/ftp", "/", name, out)) << name;
        EXPECT_FALSE(mapFtpPath("/home/ftp", name, "x", out)) << name;
    }
    ZuString out;
    // Only the length can refuse this name: it exceeds the 4096 bytes Linux allows for a path.
    EXPECT_FALSE(mapFtpPath("/home/ftp", "/", std::string(5000, 'a').c_str(), out));
}

TEST(FtpPathTest, SymbolicLinksMustStayInside)
{
    httptest::TempDir dir;
    std::string home = dir.mkdir("home");
    dir.mkdir("home/sub");
    dir.write("outside/secret.txt", "secret");
    ASSERT_EQ(::symlink((dir.path() + "/outside").c_str(), (home + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (home + "/in").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/place", (home + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path() + "/outside/secret.txt").c_str(), (home + "/file").c_str()),
              0);
    // Paths that do not exist yet must pass too, or nothing new could be created.
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {home, true},
        {home + "/sub", true},
        {home + "/new/deeper/file", true},
        {home + "/in/x.txt", true},
        {home + "/out", false},
        {home + "/out/secret.txt", false},
        {home + "/out/new.txt", false},
        {home + "/dangling", false},
        {home + "/file", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(staysInsideHome(home.c_str(), c.path.c_str()), c.inside) << c.path;
    EXPECT_FALSE(staysInsideHome((dir.path() + "/missing").c_str(), home.c_str()));
}

}  // namespace
