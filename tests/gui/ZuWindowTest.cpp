// The window procedure, message queues, Send and Post across threads, timers and the message
// loop, driven headless.

#include "gui/GuiTestSupport.h"
#include "ZuException.h"
#include "gui/ZuWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every event it receives as one word.
class Recorder : public ZuWindow::EventHandler {
public:
    std::vector<std::string> events;
    UINT swallow = 0;          // onWindowMessage answers 1 for this message
    bool throwOnCreate = false;
    std::thread::id userMessageThread;

    void onWindowCreate() override
    {
        events.push_back("create");
        if (throwOnCreate)
            throw ZuException("create failed");
    }
    void onWindowMouseEnter() override { events.push_back("enter"); }
    void onWindowMouseLeave() override { events.push_back("leave"); }
    void onWindowMouseMove(int x, int y, void*) override
    {
        events.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    }
    void onWindowMouseLeftDown(int, int, void*) override { events.push_back("ldown"); }
    void onWindowKeyPressed(int key) override { events.push_back("key " + std::to_string(key)); }
    void onWindowRestore() override { events.push_back("restore"); }
    void onWindowResize(unsigned long w, unsigned long h) override
    {
        events.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    }
    void onWindowClose() override { events.push_back("close"); }
    void onWindowDestroy() override { events.push_back("destroy"); }
    void onWindowTimerTick() override { events.push_back("timer"); }
    void onWindowUserMessage(void* w, void*) override
    {
        userMessageThread = std::this_thread::get_id();
        events.push_back("user " + std::to_string(reinterpret_cast<std::uintptr_t>(w)));
    }
    long onWindowMessage(HWND, UINT message, WPARAM, LPARAM) override
    {
        return message == swallow && swallow != 0 ? 1 : 0;
    }
};

class ZuWindowTest : public ::testing::Test {
protected:
    void SetUp() override { guitest::startHeadless(); }

    void create(ZuWindow& window, Recorder& handler)
    {
        window.create(nullptr, "test", &handler, ZuWindow::STYLE_APPLICATION, 10, 20, 300, 200);
    }
};

TEST_F(ZuWindowTest, EventsArriveInTheOrderOfTheirMessages)
{
    Recorder handler;
    {
        ZuWindow window;
        create(window, handler);
        window.setTimer(1);
        ASSERT_TRUE(guitest::pumpUntil([&] { return handler.events.size() >= 2; }));
        ZuWindowSystem::killTimer(window, 0);
        window.createUserMessage(reinterpret_cast<void*>(7), nullptr);
        ZuWindowSystem::sendMessage(window, WM_KEYDOWN, 65, 0);
        ZuWindowSystem::postMessage(window, WM_CLOSE, 0, 0);
        guitest::drain();
        EXPECT_TRUE(ZuWindowSystem::isWindow(window)) << "a handled WM_CLOSE leaves the window";
    }
    std::vector<std::string> expected{"create", "timer", "key 65", "user 7", "close", "destroy"};
    EXPECT_EQ(handler.events, expected);
}

TEST_F(ZuWindowTest, MessageTableOfTheWindowProcedure)
{
    struct Case {
        const char* name;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        UINT swallow;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"restored size calls restore first", WM_SIZE, SIZE_RESTORED, MAKELPARAM(40, 30), 0,
         {"restore", "resize 40x30"}},
        {"minimised size only resizes", WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(0, 0), 0, {"resize 0x0"}},
        {"negative mouse coordinates stay negative", WM_MOUSEMOVE, 0, MAKELPARAM(0xFFFB, 0xFFFE), 0,
         {"enter", "move -5,-2"}},
        {"a handled WM_CLOSE never reaches onWindowClose", WM_CLOSE, 0, 0, WM_CLOSE, {}},
        {"WM_CLOSE without a handler answer", WM_CLOSE, 0, 0, 0, {"close"}},
        {"left button", WM_LBUTTONDOWN, 0, MAKELPARAM(1, 2), 0, {"ldown"}},
    };
    for (const Case& c : cases) {
        Recorder handler;
        ZuWindow window;
        create(window, handler);
        handler.events.clear();
        handler.swallow = c.swallow;
        ZuWindowSystem::sendMessage(window, c.message, c.wParam, c.lParam);
        EXPECT_EQ(handler.events, c.events) << c.name;
    }
}

TEST_F(ZuWindowTest, MouseEntersOnceUntilItLeaves)
{
    Recorder handler;
    ZuWindow window;
    create(window, handler);
    handler.events.clear();
    for (UINT m : {WM_MOUSEMOVE, WM_MOUSEMOVE, WM_MOUSELEAVE, WM_MOUSELEAVE, WM_MOUSEMOVE})
        ZuWindowSystem::sendMessage(window, m, 0, MAKELPARAM(3, 4));
    std::vector<std::string> expected{"enter", "move 3,4", "move 3,4", "leave", "enter", "move 3,4"};
    EXPECT_EQ(handler.events, expected);
}

TEST_F(ZuWindowTest, WindowWithoutHandlerGetsDefaultProcessing)
{
    ZuWindow window;
    window.create(nullptr, "plain", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 50, 50);
    HWND handle = window;
    window.setWindowText("renamed");
    EXPECT_STREQ(ZuWindowSystem::getWindowText(handle), "renamed");
    // The default procedure closes a window nobody handles.
    ZuWindowSystem::sendMessage(handle, WM_CLOSE, 0, 0);
    EXPECT_FALSE(ZuWindowSystem::isWindow(handle));
}

TEST_F(ZuWindowTest, HandlerExceptionIsSwallowedAndTheWindowStaysBound)
{
    Recorder handler;
    handler.throwOnCreate = true;
    ZuWindow window;
    EXPECT_NO_THROW(create(window, handler));
    ZuWindowSystem::sendMessage(window, WM_KEYDOWN, 13, 0);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"create", "key 13"}));
}

TEST_F(ZuWindowTest, CopiesNeverDestroyTheWindowAndHandlesAreNotReused)
{
    Recorder handler;
    HWND first;
    {
        ZuWindow window;
        create(window, handler);
        first = window;
        {
            ZuWindow copy(window);
            EXPECT_EQ(static_cast<HWND>(copy), first);
        }
        EXPECT_TRUE(ZuWindowSystem::isWindow(first));
    }
    EXPECT_FALSE(ZuWindowSystem::isWindow(first));
    ZuWindow next;
    create(next, handler);
    EXPECT_GT(static_cast<HWND>(next), first);
}

TEST_F(ZuWindowTest, PostFromAnotherThreadRunsOnTheWindowThread)
{
    Recorder handler;
    ZuWindow window;
    create(window, handler);
    std::thread poster([&] { window.createUserMessage(reinterpret_cast<void*>(5), nullptr); });
    poster.join();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !handler.events.empty() && handler.events.back() == "user 5"; }));
    EXPECT_EQ(handler.userMessageThread, std::this_thread::get_id());
}

TEST_F(ZuWindowTest, SendFromAnotherThreadWaitsForTheWindowThread)
{
    ZuWindow window;
    window.create(nullptr, "text", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
    std::atomic<bool> done{false};
    std::atomic<LRESULT> length{-1};
    std::thread sender([&] {
        ZuWindowSystem::sendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("from a thread"));
        length = ZuWindowSystem::sendMessage(window, WM_GETTEXTLENGTH, 0, 0);
        done = true;
    });
    // The sender blocks until this thread serves its messages.
    EXPECT_TRUE(guitest::pumpUntil([&] { return done.load(); }));
    sender.join();
    EXPECT_EQ(length.load(), 13);
    EXPECT_STREQ(ZuWindowSystem::getWindowText(window), "from a thread");
}

TEST_F(ZuWindowTest, SendToADestroyedWindowFromAnotherThreadReturnsZero)
{
    HWND gone;
    {
        ZuWindow window;
        window.create(nullptr, "x", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
        gone = window;
    }
    LRESULT result = 1;
    std::thread sender([&] { result = ZuWindowSystem::sendMessage(gone, WM_GETTEXTLENGTH, 0, 0); });
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ZuWindowSystem::postMessage(gone, WM_NULL, 0, 0));
}

TEST_F(ZuWindowTest, MessageLoopEndsWithTheQuitCodeAfterEarlierMessages)
{
    Recorder handler;
    ZuWindow window;
    create(window, handler);
    handler.events.clear();
    window.createUserMessage(reinterpret_cast<void*>(1), nullptr);
    ZuWindowSystem::postQuitMessage(42);
    window.createUserMessage(reinterpret_cast<void*>(2), nullptr);
    EXPECT_EQ(ZuSystem::messageLoop(0, 0), 42);
    // Posted messages come before the quit request, whenever they were posted.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"user 1", "user 2"}));
}

TEST_F(ZuWindowTest, StylesOfTheLibraryWindowClass)
{
    struct Case {
        ZuWindow::Style style;
        ZuULong windowStyle;
        ZuULong exStyle;
    };
    for (const Case& c : {Case{ZuWindow::STYLE_OVERLAPPED, WS_OVERLAPPED, 0},
                          Case{ZuWindow::STYLE_POPUP, WS_POPUP, WS_EX_CONTROLPARENT},
                          Case{ZuWindow::STYLE_APPLICATION, WS_OVERLAPPEDWINDOW, WS_EX_APPWINDOW},
                          Case{static_cast<ZuWindow::Style>(9), WS_OVERLAPPEDWINDOW, WS_EX_APPWINDOW}}) {
        ZuWindow window;
        window.create(nullptr, "", nullptr, c.style, 0, 0, 10, 10);
        ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
        EXPECT_EQ(record->style, c.windowStyle) << c.style;
        EXPECT_EQ(record->exStyle, c.exStyle) << c.style;
        EXPECT_STREQ(record->className, "zugui_tests");
    }
}

TEST_F(ZuWindowTest, CreatingAChildOfAClosedWindowThrows)
{
    ZuWindowContext orphan;
    orphan.setWindowHandle(999999);
    ZuWindow child;
    try {
        child.create(&orphan, "", nullptr, ZuWindow::STYLE_CHILD, 0, 0, 1, 1);
        FAIL() << "no exception";
    } catch (const ZuSystemException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot create window.");
        EXPECT_EQ(e.getId(), -4);
    }
    EXPECT_EQ(child.getWindowHandle(), 0u);
}

TEST_F(ZuWindowTest, TopmostAndForegroundStates)
{
    ZuWindow window;
    window.create(nullptr, "", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
    window.setForegroundWindow(false);
    EXPECT_EQ(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
    window.setForegroundWindow(true);
    EXPECT_NE(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
    window.setBackgroundWindow();
    EXPECT_EQ(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
}

}  // namespace
