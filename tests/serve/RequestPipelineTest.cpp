// The pieces of the folder walk: the folder of a path, its levels up to the document root, the
// "forbidden" marker files and the hidden ".ht" names.

#include "serve/RequestPipeline.h"

#include "http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// The result has no slash at its end, and the document root is "". Backslashes count as slashes,
// and "." and ".." are resolved: /pub/media/../get.php amounts to /pub/get.php, hence /pub.
// Climbing above the root, as /a/../../x does, stops at "".
TEST(RequestPipelineTest, TheFolderOfAScriptPath)
{
    struct Case {
        const char* scriptPath;
        const char* directory;
    } cases[] = {
        {"/a/b/x.php", "/a/b"}, {"/a/b/", "/a/b"}, {"/x.php", ""},
        {"/", ""},              {"", ""},          {"/a\\b\\c.txt", "/a/b"},
        {"/pub/media/../get.php", "/pub"},         {"/a/./b//c/x", "/a/b/c"},
        {"/a/../../x", ""},
    };
    for (const Case& c : cases) {
        ZuString out;
        RequestPipeline::directoryOf(c.scriptPath, out);
        EXPECT_STREQ(static_cast<const char*>(out), c.directory) << c.scriptPath;
    }
}

static bool hasMarker(const char* folder)
{
    bool htaccess = false;
    return RequestPipeline::hasMarkerFile(folder, htaccess);
}

// hasMarkerFile() answers two questions in one call; here its result is dropped and the flag it
// sets through the second argument counts.
static bool mayHoldHtaccess(const char* folder)
{
    bool htaccess = false;
    RequestPipeline::hasMarkerFile(folder, htaccess);
    return htaccess;
}

// The deepest folder comes first and "", the document root, last; the root path itself gives that
// one level, not two.
TEST(RequestPipelineTest, LevelsRunFromTheFolderUpToTheRootOnce)
{
    using Levels = std::vector<std::string>;
    EXPECT_EQ(RequestPipeline::levelsOf("/a/b/c"), (Levels{"/a/b/c", "/a/b", "/a", ""}));
    EXPECT_EQ(RequestPipeline::levelsOf("/a"), (Levels{"/a", ""}));
    EXPECT_EQ(RequestPipeline::levelsOf(""), (Levels{""}));
}

// Each spelling has a folder of its own, so a row depends on one name. The whole name must match,
// and a folder that does not exist has no marker.
TEST(RequestPipelineTest, MarkerFilesCountInAnyCaseButFoldersNever)
{
    httptest::TempDir dir;
    dir.write("lower/forbidden", "");
    dir.write("upper/FORBIDDEN", "");
    dir.write("mixed/ForBidden", "");
    dir.mkdir("folder/Forbidden");
    dir.write("other/forbidden.txt", "");
    struct Case {
        const char* folder;
        bool marker;
    } cases[] = {{"lower", true},  {"upper", true},   {"mixed", true},
                 {"folder", false}, {"other", false}, {"missing", false}};
    for (const Case& c : cases) {
        std::string folder = dir.path() + "/" + c.folder;
        EXPECT_EQ(hasMarker(folder.c_str()), c.marker) << c.folder;
    }
}

TEST(RequestPipelineTest, AMarkerOrHtaccessAddedLaterIsSeen)
{
    httptest::TempDir dir;
    std::string folder = dir.mkdir("site");
    // A folder unchanged for long is remembered after its first look-up ...
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
    EXPECT_FALSE(hasMarker(folder.c_str()));
    EXPECT_FALSE(hasMarker(folder.c_str()));
    EXPECT_FALSE(mayHoldHtaccess(folder.c_str()));
    // ... until a new entry changes its time.
    dir.write("site/Forbidden", "");
    EXPECT_TRUE(hasMarker(folder.c_str()));
    EXPECT_FALSE(mayHoldHtaccess(folder.c_str()));
    // The write that follows moves the folder's time on again, so the last look-up cannot rest on
    // what was remembered for the old time.
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
    dir.write("site/.htaccess", "");
    EXPECT_TRUE(mayHoldHtaccess(folder.c_str()));
    // A folder that changed just now is looked at again every time.
    std::string fresh = dir.mkdir("fresh");
    EXPECT_FALSE(hasMarker(fresh.c_str()));
    dir.write("fresh/forbidden", "");
    // Sets the time to now, so the folder still counts as just changed. Two changes close together
    // can carry the same time stamp, so the time alone might not show the second one.
    ASSERT_EQ(utimensat(AT_FDCWD, fresh.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(hasMarker(fresh.c_str()));
}

// A name is hidden when it begins with ".ht" in any case; ".ht" alone is enough, while ".h" is too
// short and "a.htaccess" has it in the wrong place.
TEST(RequestPipelineTest, HiddenNames)
{
    for (const char* name : {".htaccess", ".htpasswd", ".HTACCESS", ".Ht", ".ht"})
        EXPECT_TRUE(RequestPipeline::isHiddenName(name)) << name;
    for (const char* name : {"", ".h", "htaccess", "a.htaccess", ".hx"})
        EXPECT_FALSE(RequestPipeline::isHiddenName(name)) << name;
}
