// The window statics of ZuSystem that the desktop start-up brings: the program's window class,
// the window of a context and the end of the calling thread's message loop, driven headless.

#include "gui/GuiTestSupport.h"
#include "gui/ZuWindow.h"
#include "ZuSystemInfo.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class ZuSystemWindowTest : public ::testing::Test {
protected:
    void SetUp() override { guitest::startHeadless(); }
};

TEST_F(ZuSystemWindowTest, TheDesktopStartupRegistersTheProgramsWindowClass)
{
    const char* name = "Corvane window class test";
    ASSERT_FALSE(ZuWindowSystem::isClassRegistered(name));
    int anchor = 0;
    ZuSystem::startup(name, &anchor, nullptr, "-autostart", 10, 0);
    EXPECT_TRUE(ZuWindowSystem::isClassRegistered(name));
    EXPECT_EQ(ZuSystem::getInstance(), &anchor);
    EXPECT_STREQ(g_systemInfo.getCommandLine(), "-autostart");
    // A window of the class runs through the library's procedure.
    HWND window = ZuWindowSystem::createWindow(name, "test", 0, 0, 0, 0, 10, 10, 0, 0, nullptr);
    EXPECT_NE(window, 0u);
    ZuWindowSystem::destroyWindow(window);
}

TEST_F(ZuSystemWindowTest, TheWindowOfAContext)
{
    EXPECT_EQ(ZuSystem::getContextWindowHandle(nullptr), 0u);
    ZuWindowContext context;
    EXPECT_EQ(ZuSystem::getContextWindowHandle(&context), 0u);
    context.setWindowHandle(42);
    EXPECT_EQ(ZuSystem::getContextWindowHandle(&context), 42u);
}

TEST_F(ZuSystemWindowTest, ExitEndsTheCallingThreadsLoopWithItsCode)
{
    ZuSystem::exit(7);
    EXPECT_EQ(ZuSystem::messageLoop(0, 0), 7);
    // Another thread's exit ends only that thread's loop.
    int code = -1;
    std::thread other([&code] {
        ZuSystem::exit(3);
        code = ZuSystem::messageLoop(0, 0);
    });
    other.join();
    EXPECT_EQ(code, 3);
}

}  // namespace
