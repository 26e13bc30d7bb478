// The single-instance guard: shared holders let each other run, the desktop's exclusive probe
// finds any holder; the fallback file is private.

#include "runtime/InstanceLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the random part over the six X, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/corvane-lock-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/corvane.lock";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    std::string path;
};

TEST_F(InstanceLockTest, ProbesFindEveryHolder)
{
    {
        // The inner block ends the life of these locks before first asks for the path, which must
        // then be free.
        InstanceLock console1(path.c_str(), false);
        InstanceLock console2(path.c_str(), false);
        EXPECT_TRUE(console1.isHeld());
        EXPECT_TRUE(console2.isHeld()) << "console programs run side by side";
        InstanceLock desktop(path.c_str(), true);
        EXPECT_TRUE(desktop.alreadyExists()) << "a console program counts as an instance";
        EXPECT_FALSE(desktop.isHeld());
    }
    InstanceLock first(path.c_str(), true);
    EXPECT_FALSE(first.alreadyExists());
    EXPECT_TRUE(first.isHeld());
    InstanceLock second(path.c_str(), true);
    EXPECT_TRUE(second.alreadyExists());
    // Only exclusive probes are turned away; a shared request is granted even while first holds
    // the lock.
    InstanceLock console(path.c_str(), false);
    EXPECT_TRUE(console.isHeld()) << "a console program starts next to the desktop program";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, ALinkOrAForeignFileIsNotFollowed)
{
    std::string target = dir + "/elsewhere";
    // The link's target does not exist, so opening through the link would create it. The result is
    // neither a held lock nor a sign of another instance.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    InstanceLock lock(path.c_str(), true);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_FALSE(lock.alreadyExists());
    EXPECT_FALSE(std::filesystem::exists(target));

    // Cleared first, so the environment of the test run cannot change the default path.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(std::string(static_cast<const char*>(InstanceLock::defaultPath())),
              "/tmp/corvane-" + std::to_string(getuid()) + ".lock");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(InstanceLock::defaultPath())), path);
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
