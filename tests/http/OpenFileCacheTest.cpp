/*
 * Drives OpenFileCache with real files in a temporary folder and a clock that moves only when a
 * test moves it. A typical test opens a path, changes the file behind the cache's back, and opens
 * it again before and after the check interval has passed. Comparing the returned pointers tells
 * whether the cached copy was served or a new one made. Files are normally given an older
 * modification time first, because the cache does not hold files changed just now. The last test
 * sets small limits to see what is let go first.
 */
#include "http/OpenFileCache.h"

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;
using Kind = OpenFileCache::Info::Kind;

// The cache's clock in these tests: moved by hand.
OpenFileCache::Clock::time_point testNow{};
// Handed to each cache as its time source, so a test passes an interval without sleeping.
OpenFileCache::Clock::time_point readTestClock()
{
    return testNow;
}

// Gives each test its own folder and cache. The check interval and testNow are shared by all
// tests, so SetUp sets both again before each one.
class OpenFileCacheTest : public ::testing::Test {
public:
    void SetUp() override
    {
        OpenFileCache::setCheckInterval(1000ms);
        testNow = OpenFileCache::Clock::time_point(100s);
    }
    // The interval is set for the class and not for one cache, so it would otherwise stay changed
    // for later users in the same process.
    void TearDown() override { OpenFileCache::setCheckInterval(OpenFileCache::DEFAULT_CHECK_INTERVAL); }

    // A file whose modification time lies a minute back, as a file that has settled.
    std::string settledFile(const std::string& name, const std::string& content) const
    {
        std::string path = dir.write(name, content);
        settle(path);
        return path;
    }
    // Uses the real time and not testNow, since the file system's times are real. Without this
    // step a new file counts as recently modified and is not held, and the checks for the same
    // copy would fail.
    static void settle(const std::string& path)
    {
        timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Puts a new file in place of path (a new inode), as editors and deployments do.
    void replace(const std::string& path, const std::string& content) const
    {
        // The new file is made in the same folder, so the rename stays within one file system and
        // swaps the file in one step.
        std::string fresh = settledFile("replacement.tmp", content);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
    }
    // Gives the content whichever way the file is held: from memory, or through its descriptor. A
    // null pointer becomes "(none)", which the tables of expected results use for a missing file.
    static std::string bodyOf(const std::shared_ptr<const OpenFileCache::File>& file)
    {
        if (file == nullptr)
            return "(none)";
        if (file->body() != nullptr)
            return *file->body();
        std::string text(file->info().size, '\0');
        // pread at offset 0 leaves the descriptor's own position alone, so the same file can be
        // read here repeatedly.
        ssize_t n = ::pread(file->descriptor(), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }
    // One millisecond more than the interval of 1000 ms, so the next access must check the file
    // again.
    void passInterval() { testNow += 1001ms; }

    httptest::TempDir dir;
    OpenFileCache cache{OpenFileCache::Limits(), &readTestClock};
};

}  // namespace

TEST_F(OpenFileCacheTest, SmallFileIsReadOnceAndServedFromMemory)
{
    std::string path = settledFile("page.html", std::string(1024, 'a'));
    auto first = cache.open(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->body(), nullptr);
    EXPECT_EQ(*first->body(), std::string(1024, 'a'));
    EXPECT_EQ(first->descriptor(), -1) << "a file held in memory holds no descriptor";
    EXPECT_EQ(first->info().size, 1024u);
    EXPECT_EQ(cache.heldBodyBytes(), 1024u);
    // At 999 ms the copy is still within its interval. passInterval then brings the clock to 2000
    // ms after the first open, which forces a check.
    testNow += 999ms;
    EXPECT_EQ(cache.open(path), first) << "within the interval the same copy is served";
    passInterval();
    EXPECT_EQ(cache.open(path), first) << "an unchanged file keeps its copy after the check";
}

TEST_F(OpenFileCacheTest, LargeFileIsHeldOpen)
{
    // One byte more than MAX_BODY is enough to have the file held by descriptor instead of in
    // memory.
    std::string content(OpenFileCache::MAX_BODY + 1, 'b');
    std::string path = settledFile("large.bin", content);
    auto file = cache.open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->body(), nullptr);
    EXPECT_GE(file->descriptor(), 0);
    EXPECT_EQ(bodyOf(file), content);
    EXPECT_EQ(cache.heldDescriptors(), 1u);
    EXPECT_EQ(cache.open(path), file);
    // The descriptor stays usable while a holder has it, also after the cache let it go.
    OpenFileCache::noteChange();
    // The status call after noteChange is what makes the cache look again and drop its hold, so it
    // must come before the count of 0. The descriptor stays open because file still shares it.
    EXPECT_EQ(cache.status(path).size, content.size());
    EXPECT_EQ(cache.heldDescriptors(), 0u);
    EXPECT_EQ(bodyOf(file), content);
}

TEST_F(OpenFileCacheTest, FileKeepsItsLastModifiedText)
{
    // A known modification time, for a small file held in memory and a large one held open.
    for (std::size_t size : {std::size_t{10}, OpenFileCache::MAX_BODY + 1}) {
        // The size is part of the name, so the second round starts with a path the cache has not
        // seen.
        std::string path = settledFile("dated-" + std::to_string(size), std::string(size, 'd'));
        timespec times[2] = {{784111777, 0}, {784111777, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        auto file = cache.open(path);
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file->lastModified(), "Sun, 06 Nov 1994 08:49:37 GMT") << size;
        // Taken afresh after a change, the file has the new time's text.
        times[0].tv_sec = times[1].tv_sec = 951782400;
        // The new time falls on 29 February 2000, a leap day in a century year, so the date
        // arithmetic is tested as well.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        passInterval();
        auto fresh = cache.open(path);
        ASSERT_NE(fresh, nullptr);
        EXPECT_STREQ(fresh->lastModified(), "Tue, 29 Feb 2000 00:00:00 GMT") << size;
    }
}

TEST_F(OpenFileCacheTest, ChangedFilesAreSeenAfterTheCheckInterval)
{
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the fixture is passed
        // as an argument.
        void (*change)(const OpenFileCacheTest& test, const std::string& path);
        const char* after;  // what is served after the interval ("(none)": nothing)
    };
    const Case cases[] = {
        {"replaced", [](const OpenFileCacheTest& t, const std::string& p) { t.replace(p, "new"); },
         "new"},
        {"removed", [](const OpenFileCacheTest&, const std::string& p) { std::remove(p.c_str()); },
         "(none)"},
        {"grown in place",
         [](const OpenFileCacheTest&, const std::string& p) {
             FILE* f = std::fopen(p.c_str(), "ab");
             std::fputs(" and more", f);
             std::fclose(f);
             // Sets the time back to a minute ago, which may equal the time before the change. The
             // size still differs, having grown from 3 to 12 bytes.
             settle(p);
         },
         "old and more"},
        {"rewritten in place with the same size",
         [](const OpenFileCacheTest&, const std::string& p) {
             // Mode "r+b" opens without cutting the file, so 3 bytes replace 3 bytes: the size and
             // the inode stay, and the modification time has to give the change away.
             FILE* f = std::fopen(p.c_str(), "r+b");
             std::fputs("OLD", f);
             std::fclose(f);
         },
         "OLD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = settledFile(std::string("file-") + c.name, "old");
        // Also fills the cache; the check within the interval depends on this copy.
        ASSERT_EQ(bodyOf(cache.open(path)), "old");
        c.change(*this, path);
        testNow += 500ms;
        EXPECT_EQ(bodyOf(cache.open(path)), "old") << "within the interval: the copy read";
        passInterval();
        EXPECT_EQ(bodyOf(cache.open(path)), c.after);
        EXPECT_EQ(cache.status(path).exists(), std::string(c.after) != "(none)");
    }
}

TEST_F(OpenFileCacheTest, StatusIsCachedForTheIntervalIncludingMissingPaths)
{
    std::string folder = dir.mkdir("folder");
    std::string file = settledFile("folder/file.txt", "x");
    std::string missing = dir.path() + "/later.txt";
    // Info describes the target in kind and the path itself in link. A link to a file is thus
    // REGULAR with link set, and one that leads nowhere is MISSING with link set.
    ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir.path() + "/dangling").c_str()), 0);
    struct Case {
        std::string path;
        Kind kind;
        bool link;
    };
    const Case cases[] = {
        {folder, Kind::DIRECTORY, false},
        {file, Kind::REGULAR, false},
        {missing, Kind::MISSING, false},
        {dir.path() + "/link", Kind::REGULAR, true},
        {dir.path() + "/dangling", Kind::MISSING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OpenFileCache::Info info = cache.status(c.path);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.link, c.link);
    }
    EXPECT_EQ(cache.open(folder), nullptr) << "a folder is not opened as a file";
    EXPECT_EQ(cache.open(missing), nullptr);

    // Creates the file without telling the cache, which keeps answering from the stored "missing"
    // until the interval is over.
    settledFile("later.txt", "now here");
    EXPECT_FALSE(cache.status(missing).exists()) << "a missing path is trusted for the interval";
    passInterval();
    EXPECT_TRUE(cache.status(missing).isRegular());
    EXPECT_EQ(bodyOf(cache.open(missing)), "now here");
}

TEST_F(OpenFileCacheTest, ChangesOfTheServerItselfAreSeenAtOnce)
{
    std::string path = settledFile("doc.txt", "before");
    ASSERT_EQ(bodyOf(cache.open(path)), "before");
    replace(path, "after");
    // The clock does not move in this test, so only this call can make the cache see the replaced
    // file before its interval ends.
    OpenFileCache::noteChange();
    EXPECT_EQ(bodyOf(cache.open(path)), "after");
}

TEST_F(OpenFileCacheTest, RecentlyModifiedFilesAreNotHeld)
{
    // Modified this very second: a second change within the file system's clock tick would not
    // show in its status, so it is read afresh each time.
    std::string path = dir.write("fresh.txt", "fresh");
    auto first = cache.open(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bodyOf(first), "fresh");
    // first is still alive here, so a new object can't get its address, and different pointers do
    // mean a second read.
    EXPECT_NE(cache.open(path), first);
    EXPECT_EQ(cache.heldBodyBytes(), 0u);
}

TEST_F(OpenFileCacheTest, ZeroIntervalAsksTheFileSystemEveryTime)
{
    // With no interval, changes show although the clock stands still and noteChange is not called.
    OpenFileCache::setCheckInterval(0ms);
    std::string path = settledFile("live.txt", "one");
    ASSERT_EQ(bodyOf(cache.open(path)), "one");
    replace(path, "two");
    EXPECT_EQ(bodyOf(cache.open(path)), "two");
    std::remove(path.c_str());
    EXPECT_FALSE(cache.status(path).exists());
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(OpenFileCacheTest, LimitsBoundEntriesBodiesAndDescriptors)
{
    std::string paths[5];
    // Each file holds 1000 bytes of its own digit, which makes the byte totals below easy to
    // follow.
    for (int i = 0; i < 5; ++i)
        paths[i] = settledFile("f" + std::to_string(i), std::string(1000, static_cast<char>('0' + i)));
    const std::string bigText(OpenFileCache::MAX_BODY + 10, 'L');
    std::string large[2] = {settledFile("large0", bigText), settledFile("large1", bigText)};

    OpenFileCache::Limits entries;
    entries.entries = 3;
    OpenFileCache fewEntries(entries, &readTestClock);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(fewEntries.open(paths[i]), nullptr);
    // Opening paths[0] again makes it the most recently used. The next two opens then push out
    // paths[1] and paths[2], leaving 0, 3 and 4 with 3 times 1000 bytes.
    auto touched = fewEntries.open(paths[0]);
    fewEntries.open(paths[3]);
    fewEntries.open(paths[4]);
    EXPECT_EQ(fewEntries.size(), 3u);
    EXPECT_EQ(fewEntries.heldBodyBytes(), 3000u);
    EXPECT_EQ(fewEntries.open(paths[0]), touched) << "the recently used entry stays";

    OpenFileCache::Limits bodies;
    // Two bodies of 1000 bytes fit into 2500. The third would make 3000, so the oldest is dropped
    // and 2000 remain.
    bodies.bodyBytes = 2500;
    OpenFileCache fewBodies(bodies, &readTestClock);
    auto oldest = fewBodies.open(paths[0]);
    fewBodies.open(paths[1]);
    auto newest = fewBodies.open(paths[2]);
    EXPECT_EQ(fewBodies.heldBodyBytes(), 2000u) << "the oldest body made room for the newest";
    EXPECT_EQ(fewBodies.open(paths[2]), newest);
    EXPECT_NE(fewBodies.open(paths[0]), oldest) << "a body let go is read again";
    EXPECT_EQ(*oldest->body(), std::string(1000, '0')) << "its holder still has it";
    // The body limit drops contents but not entries, so all three paths are still counted.
    EXPECT_EQ(fewBodies.size(), 3u) << "the status stays known";

    OpenFileCache::Limits descriptors;
    descriptors.descriptors = 1;
    OpenFileCache fewDescriptors(descriptors, &readTestClock);
    auto first = fewDescriptors.open(large[0]);
    // The second large file takes the only descriptor place. The first leaves the cache, but stays
    // open for as long as first refers to it.
    auto second = fewDescriptors.open(large[1]);
    EXPECT_EQ(fewDescriptors.heldDescriptors(), 1u);
    EXPECT_EQ(fewDescriptors.open(large[1]), second);
    EXPECT_EQ(bodyOf(first), bigText) << "a file the cache let go is still read by its holder";
}
