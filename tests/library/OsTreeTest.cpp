// The file and tree operations that never replace a target and never follow a symbolic link.

#include "OsTree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder under /tmp. Names passed to at() and write() are relative to it,
// while read() and entries() take full paths.
class OsTreeTest : public ::testing::Test {
protected:
    void SetUp() override { dir = makeFolder("/tmp/ostree-XXXXXX"); }
    void TearDown() override
    {
        fs::remove_all(dir);
        // Set only by the test that moves between file systems, and empty when its folder could
        // not be made.
        if (!other.empty())
            fs::remove_all(other);
    }

    // Taken by value because mkdtemp writes the chosen name over the X characters in place.
    // Failure gives an empty string, which the file system test treats as a reason to skip.
    static std::string makeFolder(std::string pattern)
    {
        char* made = mkdtemp(pattern.data());
        return made != nullptr ? std::string(made) : std::string();
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Makes missing parent folders first, so "outside/secret.txt" works in one call. The temporary
    // stream is closed before the path is returned, so the content can be read at once.
    std::string write(const std::string& name, const std::string& content) const
    {
        fs::create_directories(fs::path(at(name)).parent_path());
        std::ofstream(at(name), std::ios::binary) << content;
        return at(name);
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The names in the folder, temporaries included.
    static std::size_t entries(const std::string& folder)
    {
        // Counts direct entries only: a sub-folder or a link counts as one, whatever lies behind
        // it.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder),
                                                      fs::directory_iterator()));
    }
    // A tree with a file, a sub-folder, a link to a folder outside and a link to a file outside.
    std::string makeTree(const std::string& name)
    {
        // The link targets are full paths outside the tree, so a copied or moved link still points
        // to the same place, and damage done through a link would show in this folder.
        write("outside/secret.txt", "secret");
        write(name + "/a.txt", "A");
        write(name + "/sub/b.txt", "B");
        fs::create_directory_symlink(at("outside"), at(name + "/sub/dirlink"));
        fs::create_symlink(at("outside/secret.txt"), at(name + "/filelink"));
        return at(name);
    }

    std::string dir;
    std::string other;
};

TEST_F(OsTreeTest, EntryKindsDoNotFollowLinks)
{
    write("f", "x");
    fs::create_directory(at("d"));
    fs::create_directory_symlink(at("d"), at("l"));
    struct Case {
        const char* name;
        os::EntryKind kind;
    } cases[] = {{"f", os::EntryKind::FILE}, {"d", os::EntryKind::DIRECTORY},
                 {"l", os::EntryKind::LINK}, {"none", os::EntryKind::NONE}};
    for (const Case& c : cases)
        EXPECT_EQ(os::entryKindOf(at(c.name).c_str()), c.kind) << c.name;
    // The byte 0xFF cannot occur in UTF-8; such a name is reported like a missing entry.
    EXPECT_EQ(os::entryKindOf("bad\xff"), os::EntryKind::NONE);
}

TEST_F(OsTreeTest, CopiesAndRenamesNeverReplaceATarget)
{
    write("a", "new");
    write("b", "old");
    fs::create_symlink(at("b"), at("link"));
    for (auto operation : {&os::copyEntryNoReplace, &os::renameNoReplace, &os::moveNoReplace}) {
        for (const char* target : {"b", "link"}) {
            // Cleared on each round so that EEXIST left by the round before cannot satisfy the
            // check.
            errno = 0;
            EXPECT_FALSE(operation(at("a").c_str(), at(target).c_str())) << target;
            EXPECT_EQ(errno, EEXIST) << target;
        }
    }
    EXPECT_EQ(read(at("a")), "new");
    EXPECT_EQ(read(at("b")), "old");
    EXPECT_TRUE(fs::is_symlink(at("link")));
    // The three are a, b and link.
    EXPECT_EQ(entries(dir), 3u);  // no temporary left behind
}

TEST_F(OsTreeTest, AFileCopyKeepsContentAndModeAndALinkIsCopiedAsALink)
{
    std::string data(200000, 'x');
    write("data.bin", data);
    // Set explicitly so that the expected mode does not depend on the umask.
    chmod(at("data.bin").c_str(), 0640);
    fs::create_symlink("data.bin", at("link"));
    ASSERT_TRUE(os::copyEntryNoReplace(at("data.bin").c_str(), at("copy.bin").c_str()));
    EXPECT_EQ(read(at("copy.bin")), data);
    struct stat st;
    ASSERT_EQ(stat(at("copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(os::copyEntryNoReplace(at("link").c_str(), at("link2").c_str()));
    // The relative target is copied as written, not resolved to a full path.
    EXPECT_EQ(fs::read_symlink(at("link2")), "data.bin");
    errno = 0;
    EXPECT_FALSE(os::copyEntryNoReplace(at("data.bin").c_str(), at("missing/x").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(os::copyEntryNoReplace(dir.c_str(), at("folder-copy").c_str()));
    // data.bin, link, copy.bin and link2: neither refused copy left anything behind.
    EXPECT_EQ(entries(dir), 4u);
}

TEST_F(OsTreeTest, ATreeCopyCopiesLinksAsLinksAndRefusesAnExistingTarget)
{
    std::string tree = makeTree("tree");
    ASSERT_TRUE(os::copyTree(tree.c_str(), at("copy").c_str()));
    EXPECT_EQ(read(at("copy/a.txt")), "A");
    EXPECT_EQ(read(at("copy/sub/b.txt")), "B");
    EXPECT_EQ(fs::read_symlink(at("copy/sub/dirlink")), at("outside"));
    EXPECT_EQ(fs::read_symlink(at("copy/filelink")), at("outside/secret.txt"));
    // Still just secret.txt, so nothing was written through the copied folder link.
    EXPECT_EQ(entries(at("outside")), 1u);
    EXPECT_FALSE(os::copyTree(tree.c_str(), at("copy").c_str()));
    // A link to a folder is no folder to copy from.
    EXPECT_FALSE(os::copyTree(at("tree/sub/dirlink").c_str(), at("copy2").c_str()));
    EXPECT_FALSE(fs::exists(at("copy2")));
    // A special file stops the copy; what was copied before stays.
    ASSERT_EQ(mkfifo(at("tree/sub/pipe").c_str(), 0600), 0);
    // The pipe lies in the sub-folder and a.txt above it, so the check below relies on a.txt being
    // copied before the pipe is met.
    EXPECT_FALSE(os::copyTree(tree.c_str(), at("copy3").c_str()));
    EXPECT_EQ(read(at("copy3/a.txt")), "A");
}

TEST_F(OsTreeTest, ATreeRemovalRemovesLinksButNeverTheirTargets)
{
    std::string tree = makeTree("tree");
    fs::create_directory_symlink(tree, at("treelink"));
    // Following this link would empty the real tree; the call has to refuse it and leave a.txt in
    // place.
    EXPECT_FALSE(os::removeTree(at("treelink").c_str()));
    EXPECT_TRUE(fs::exists(at("tree/a.txt")));
    ASSERT_TRUE(os::removeTree(tree.c_str()));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read(at("outside/secret.txt")), "secret");
    EXPECT_FALSE(os::removeFolder(at("outside").c_str()));  // not empty
    // The tree is gone by now, so this link points nowhere, yet it can still be removed as an
    // entry of its own.
    EXPECT_TRUE(os::removeFile(at("treelink").c_str()));
}

TEST_F(OsTreeTest, AMoveToAnotherFileSystemCopiesFirstAndRemovesAfter)
{
    other = makeFolder("/dev/shm/ostree-XXXXXX");
    struct stat here;
    struct stat there;
    // Equal device numbers mean both folders share a file system, where a plain rename would do
    // and the copying path would not be tested.
    if (other.empty() || stat(dir.c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string tree = makeTree("tree");
    ASSERT_TRUE(os::moveNoReplace(tree.c_str(), (other + "/tree").c_str()));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read(other + "/tree/sub/b.txt"), "B");
    EXPECT_TRUE(fs::is_symlink(other + "/tree/sub/dirlink"));
    write("f.txt", "F");
    ASSERT_TRUE(os::moveNoReplace(at("f.txt").c_str(), (other + "/f.txt").c_str()));
    EXPECT_FALSE(fs::exists(at("f.txt")));
    EXPECT_EQ(read(other + "/f.txt"), "F");
    write("g.txt", "G");
    // The target was filled by the move before. The source may go only after a successful copy, so
    // a refusal has to leave both files as they were.
    EXPECT_FALSE(os::moveNoReplace(at("g.txt").c_str(), (other + "/f.txt").c_str()));
    EXPECT_EQ(read(at("g.txt")), "G");
    EXPECT_EQ(read(other + "/f.txt"), "F");
}

TEST_F(OsTreeTest, AReplacingFileChangesTheTargetOnlyWhenCommitted)
{
    std::string target = write("doc.txt", "old");
    // An unusual mode, so that a replacement created with common default permissions would be
    // noticed after the commit.
    chmod(target.c_str(), 0604);
    {
        // The inner scope runs the destructor without a commit, which has to discard the written
        // half.
        os::ReplacingFile file;
        ASSERT_TRUE(file.open(target.c_str()));
        ASSERT_TRUE(file.write("half", 4));
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(entries(dir), 1u);  // the new content has no name yet
    }  // dropped without commit
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(dir), 1u);

    os::ReplacingFile file;
    ASSERT_TRUE(file.open(target.c_str()));
    ASSERT_TRUE(file.write("new content", 11));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(read(target), "new content");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(entries(dir), 1u);
}

TEST_F(OsTreeTest, AReplacingFileReplacesALinkItselfAndRefusesFolders)
{
    write("outside/secret.txt", "secret");
    fs::create_symlink(at("outside/secret.txt"), at("link"));
    os::ReplacingFile file;
    ASSERT_TRUE(file.open(at("link").c_str()));
    ASSERT_TRUE(file.write("mine", 4));
    ASSERT_TRUE(file.commit());
    // The link's own name now holds a regular file, and the file it pointed to keeps its content.
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(read(at("link")), "mine");
    EXPECT_EQ(read(at("outside/secret.txt")), "secret");
    errno = 0;
    // The same object is opened again after its commit. A folder is refused at open, before any
    // content could be written.
    EXPECT_FALSE(file.open(at("outside").c_str()));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(file.open(at("missing/x").c_str()));
}

}  // namespace
