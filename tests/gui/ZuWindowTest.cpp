// The window procedure, message queues, Send and Post across threads, timers and the message
// loop, driven headless.

#include "gui/GuiTestSupport.h"
#include "ZuException.h"
#include "ZuSystemInfo.h"
#include "gui/ZuWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every event it receives as one word.
class Recorder : public ZuWindow::EventHandler {
public:
    // Tests compare the whole list, so an extra, repeated or misplaced event fails them just as a
    // lost one does.
    std::vector<std::string> events;
    UINT swallow = 0;          // onWindowMessage answers 1 for this message
    bool throwOnCreate = false;
    std::thread::id userMessageThread;

    void onWindowCreate() override
    {
        // Recorded before the throw, so the list shows that the handler was reached even when
        // creation fails in it.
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
        // Keeps the thread that ran the handler, so that a test can tell it from the thread that
        // posted the message.
        userMessageThread = std::this_thread::get_id();
        // The tests pass small numbers cast to pointers, so the pointer is printed as a number: 7
        // gives "user 7".
        events.push_back("user " + std::to_string(reinterpret_cast<std::uintptr_t>(w)));
    }
    void onWindowRestoreNoClient(HDC dc) override
    {
        events.push_back("frame " + std::to_string(reinterpret_cast<std::uintptr_t>(dc)));
    }
    bool eraseAnswer = false;
    bool onWindowEraseBackground(HDC) override
    {
        events.push_back("erase");
        return eraseAnswer;
    }
    // This is asked before the specific event methods, and a non-zero answer ends the processing:
    // with swallow set to WM_CLOSE, onWindowClose is not called.
    long onWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM) override
    {
        if (message == WM_COMMAND && recordCommands) {
            // The low word is the command's id. The high word is 1 when an accelerator sent the
            // command, so Ctrl+S with id 501 is recorded as "command 501/1".
            events.push_back("command " + std::to_string(LOWORD(wParam)) + "/" + std::to_string(HIWORD(wParam)));
            return 1;
        }
        // The second test keeps the default of 0 from matching WM_NULL, whose number is also 0.
        return message == swallow && swallow != 0 ? 1 : 0;
    }
    bool recordCommands = false;
};

class ZuWindowTest : public ::testing::Test {
protected:
    void SetUp() override { guitest::startHeadless(); }

    // The handler must outlive the window, because the window's destructor still sends it
    // "destroy". The tests therefore declare the handler first, so that it is destroyed last.
    void create(ZuWindow& window, Recorder& handler)
    {
        window.create(nullptr, "test", &handler, ZuWindow::STYLE_APPLICATION, 10, 20, 300, 200);
    }

    // A window with a child window, each with its handler, their events so far forgotten.
    void createWithChild(ZuWindow& parent, Recorder& parentHandler, ZuWindow& child, Recorder& childHandler)
    {
        // The parent comes first because the child is created inside its window. Both lists are
        // cleared afterwards, since each creation has already recorded events.
        create(parent, parentHandler);
        child.create(&parent, "child", &childHandler, ZuWindow::STYLE_CHILD, 5, 5, 50, 20);
        parentHandler.events.clear();
        childHandler.events.clear();
    }
};

TEST_F(ZuWindowTest, EventsArriveInTheOrderOfTheirMessages)
{
    Recorder handler;
    {
        // The inner block ends the window's life before the comparison, so that "destroy" is part
        // of the expected list.
        ZuWindow window;
        create(window, handler);
        window.setTimer(1);
        // "create" is the first event, so a count of two means that the timer has ticked once.
        ASSERT_TRUE(guitest::pumpUntil([&] { return handler.events.size() >= 2; }));
        // The timer is stopped here so that no later tick slips in between the events below.
        ZuWindowSystem::killTimer(window, 0);
        window.createUserMessage(reinterpret_cast<void*>(7), nullptr);
        // A message sent from the window's own thread runs the procedure at once, while posted
        // ones wait for drain. That is why "key 65" comes before "user 7" although the user
        // message was created first.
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
    // Mouse coordinates are signed 16-bit halves of lParam: 0xFFFB is -5 and 0xFFFE is -2. The
    // move also gives "enter", because it is the first one the new window sees.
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
        // Each row gets its own handler and window, so the mouse starts outside and no state of
        // the row before can change the events.
        Recorder handler;
        ZuWindow window;
        create(window, handler);
        handler.events.clear();
        // Set after the creation, so that the answer affects the message under test and none of
        // those that create the window.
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
    // The second move gives no "enter" because the mouse is already inside, and the second leave
    // gives nothing because it is already outside. The last move enters again.
    for (UINT m : {WM_MOUSEMOVE, WM_MOUSEMOVE, WM_MOUSELEAVE, WM_MOUSELEAVE, WM_MOUSEMOVE})
        ZuWindowSystem::sendMessage(window, m, 0, MAKELPARAM(3, 4));
    std::vector<std::string> expected{"enter", "move 3,4", "move 3,4", "leave", "enter", "move 3,4"};
    EXPECT_EQ(handler.events, expected);
}

TEST_F(ZuWindowTest, WindowWithoutHandlerGetsDefaultProcessing)
{
    ZuWindow window;
    window.create(nullptr, "plain", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 50, 50);
    // The handle is copied while the window lives, so the last check does not depend on what the
    // object holds after the close.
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
    // The exception must not unbind the handler: this key still has to reach it after the failed
    // onWindowCreate.
    ZuWindowSystem::sendMessage(window, WM_KEYDOWN, 13, 0);
    // The parentheses around the vector are needed, because the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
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
            // The copy shares the handle but does not own the window, so the end of this block
            // must leave the window open. The end of the outer block, where the original goes,
            // destroys it.
            ZuWindow copy(window);
            EXPECT_EQ(static_cast<HWND>(copy), first);
        }
        EXPECT_TRUE(ZuWindowSystem::isWindow(first));
    }
    EXPECT_FALSE(ZuWindowSystem::isWindow(first));
    ZuWindow next;
    create(next, handler);
    // Handles grow from window to window, so a handle kept from a destroyed window cannot suddenly
    // name a new one.
    EXPECT_GT(static_cast<HWND>(next), first);
}

TEST_F(ZuWindowTest, PostFromAnotherThreadRunsOnTheWindowThread)
{
    Recorder handler;
    ZuWindow window;
    create(window, handler);
    std::thread poster([&] { window.createUserMessage(reinterpret_cast<void*>(5), nullptr); });
    // The join comes before any pumping, so posting must return without waiting for the window's
    // thread; otherwise the test would hang here.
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
        // The message carries a pointer, not a copy, so the text must stay valid until the send
        // returns. A literal does.
        ZuWindowSystem::sendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("from a thread"));
        length = ZuWindowSystem::sendMessage(window, WM_GETTEXTLENGTH, 0, 0);
        // Set last: once the pumping thread sees it, the length is already stored. Both are atomic
        // because two threads use them.
        done = true;
    });
    // The sender blocks until this thread serves its messages.
    EXPECT_TRUE(guitest::pumpUntil([&] { return done.load(); }));
    // The join must follow the pumping. Joined first, this thread would wait for the sender while
    // the sender waits for this thread to serve its message.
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
    // Starts at 1, so that the zero checked below can only come from the send.
    LRESULT result = 1;
    std::thread sender([&] { result = ZuWindowSystem::sendMessage(gone, WM_GETTEXTLENGTH, 0, 0); });
    // Nothing is pumped here, so the send must notice the dead handle and return by itself,
    // without waiting for an answer.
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
    // Asked for between the two posts on purpose: a quit that waited its turn in the queue would
    // end the loop before "user 2".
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
    // The cast value 9 is expected to get the same styles as STYLE_APPLICATION. The comparisons
    // below are exact, so a style bit too many fails as well.
    for (const Case& c : {Case{ZuWindow::STYLE_OVERLAPPED, WS_OVERLAPPED, 0},
                          Case{ZuWindow::STYLE_POPUP, WS_POPUP, WS_EX_CONTROLPARENT},
                          Case{ZuWindow::STYLE_APPLICATION, WS_OVERLAPPEDWINDOW, WS_EX_APPWINDOW},
                          Case{static_cast<ZuWindow::Style>(9), WS_OVERLAPPEDWINDOW, WS_EX_APPWINDOW}}) {
        ZuWindow window;
        window.create(nullptr, "", nullptr, c.style, 0, 0, 10, 10);
        ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
        EXPECT_EQ(record->style, c.windowStyle) << c.style;
        EXPECT_EQ(record->exStyle, c.exStyle) << c.style;
        // The class is the program name given to the (last) start-up.
        EXPECT_STREQ(record->className, g_systemInfo.getProgramName());
    }
}

TEST_F(ZuWindowTest, CreatingAChildOfAClosedWindowThrows)
{
    ZuWindowContext orphan;
    orphan.setWindowHandle(999999);
    ZuWindow child;
    // A try block and not EXPECT_THROW, because the message and the id of the exception are
    // checked too. FAIL leaves the test when nothing is thrown.
    try {
        child.create(&orphan, "", nullptr, ZuWindow::STYLE_CHILD, 0, 0, 1, 1);
        FAIL() << "no exception";
    } catch (const ZuSystemException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot create window.");
        EXPECT_EQ(e.getId(), -4);
    }
    // The failed creation must leave the object without a handle, as if create had never been
    // called.
    EXPECT_EQ(child.getWindowHandle(), 0u);
}

TEST_F(ZuWindowTest, TopmostAndForegroundStates)
{
    ZuWindow window;
    window.create(nullptr, "", nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
    // The three calls build on each other: false leaves the topmost bit clear, true sets it, and
    // setBackgroundWindow has to clear it again. The bit is masked out because an application
    // window has other extended styles.
    window.setForegroundWindow(false);
    EXPECT_EQ(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
    window.setForegroundWindow(true);
    EXPECT_NE(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
    window.setBackgroundWindow();
    EXPECT_EQ(ZuWindowSystem::getRecord(window)->exStyle & WS_EX_TOPMOST, 0u);
}

TEST_F(ZuWindowTest, SetCursorShowsTheLibrarysCurrentCursor)
{
    // A marker put on the pointer before the message is sent. If it is still there afterwards, the
    // window procedure did not set a cursor.
    constexpr HCURSOR UNTOUCHED = 77;
    struct Case {
        const char* name;
        ZuSystem::CursorType type;
        bool withHandler;
        UINT swallow;
        HCURSOR chosen;  // what setCurrentCursor returns
        HCURSOR shown;   // the pointer's shape afterwards
    };
    // A 0 in the last column is still a change: the pointer goes from 77 to the window's own
    // cursor, which is 0 here. In the last row the handler answers WM_SETCURSOR itself, so 77
    // stays although the hand was chosen.
    const Case cases[] = {
        {"the hand", ZuSystem::CURSOR_HAND, true, 0, ZuSystem::HAND_CURSOR, ZuSystem::HAND_CURSOR},
        {"a window without a handler too", ZuSystem::CURSOR_SIZEWE, false, 0, ZuSystem::SIZEWE_CURSOR,
         ZuSystem::SIZEWE_CURSOR},
        {"the arrow", ZuSystem::CURSOR_ARROW, true, 0, ZuSystem::ARROW_CURSOR, ZuSystem::ARROW_CURSOR},
        {"none: the window's own", ZuSystem::CURSOR_NONE, true, 0, 0, 0},
        {"an unknown type chooses none", static_cast<ZuSystem::CursorType>(7), true, 0, 0, 0},
        {"the handler's own answer comes first", ZuSystem::CURSOR_HAND, true, WM_SETCURSOR,
         ZuSystem::HAND_CURSOR, UNTOUCHED},
    };
    for (const Case& c : cases) {
        Recorder handler;
        handler.swallow = c.swallow;
        ZuWindow window;
        window.create(nullptr, "cursor", c.withHandler ? &handler : nullptr, ZuWindow::STYLE_APPLICATION, 0, 0, 10, 10);
        EXPECT_EQ(ZuSystem::setCurrentCursor(c.type), c.chosen) << c.name;
        EXPECT_EQ(ZuSystem::getSystemInfo().getCurrentCursorHandle(), c.chosen) << c.name;
        // Must come after setCurrentCursor, so that whatever that call does to the pointer is
        // overwritten and the message alone decides what is shown.
        ZuWindowSystem::setCursor(UNTOUCHED);
        // The low word of lParam is the hit-test result, here the client area, and the high word
        // is the mouse message that caused the request.
        LRESULT result = ZuWindowSystem::sendMessage(window, WM_SETCURSOR, window.getWindowHandle(),
                                                     MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_EQ(ZuWindowSystem::getCursor(), c.shown) << c.name;
        EXPECT_EQ(result, c.swallow != 0 ? 1 : 0) << c.name;
    }
    // The current cursor belongs to the library and not to a window, so it is reset for the tests
    // that follow. The cursor is also left switched on at the end.
    ZuSystem::setCurrentCursor(ZuSystem::CURSOR_NONE);
    ZuSystem::showCursor(false);
    EXPECT_FALSE(ZuSystem::isCursorActive());
    ZuSystem::showCursor(true);
    EXPECT_TRUE(ZuSystem::isCursorActive());
}

TEST_F(ZuWindowTest, AcceleratorsOfTheMessageLoop)
{
    constexpr ZuULong TABLE = 300;
    // Entries with FVIRTKEY match key codes in WM_KEYDOWN, VK_F1 + 4 being F5. The entry without
    // it matches the character in WM_CHAR, so "?" needs no knowledge of the keyboard layout.
    ZuWindowSystem::addAcceleratorTable(TABLE, {{FVIRTKEY | FCONTROL, 'S', 501},
                                                {FVIRTKEY, VK_F1 + 4, 502},
                                                {FVIRTKEY | FSHIFT | FCONTROL, VK_DELETE, 503},
                                                {0, '?', 504}});
    Recorder mainHandler;
    mainHandler.recordCommands = true;
    Recorder childHandler;
    ZuWindow main;
    ZuWindow child;
    createWithChild(main, mainHandler, child, childHandler);
    struct Input {
        UINT message;
        WPARAM key;
    };
    // The keyboard as the child would get it: Ctrl+S, then S alone, F5, Ctrl+Shift+Del and "?".
    const Input inputs[] = {{WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, 'S'}, {WM_KEYUP, VK_CONTROL},
                            {WM_KEYDOWN, 'S'}, {WM_KEYDOWN, VK_F1 + 4}, {WM_KEYDOWN, VK_SHIFT},
                            {WM_KEYDOWN, VK_CONTROL}, {WM_KEYDOWN, VK_DELETE}, {WM_KEYUP, VK_SHIFT},
                            {WM_KEYUP, VK_CONTROL}, {WM_CHAR, '?'}};
    // Posted and not sent, because the loop checks accelerators on the messages it takes from the
    // queue.
    for (const Input& input : inputs)
        ZuWindowSystem::postMessage(child, input.message, input.key, 0);
    // A key the view hands over directly is offered to the running loop's accelerators.
    bool filtered = false;
    struct Direct : ZuWindow::EventHandler {
        // Lets the test run its own code inside the running loop. It must be set before the user
        // message arrives, since calling an empty std::function throws.
        std::function<void()> run;
        void onWindowUserMessage(void*, void*) override { run(); }
    } direct;
    direct.run = [&] { filtered = ZuWindowSystem::filterInput(ZuMessage{child, WM_KEYDOWN, VK_F1 + 4, 0}); };
    ZuWindow helper;
    helper.create(nullptr, "helper", &direct, ZuWindow::STYLE_APPLICATION, 0, 0, 1, 1);
    // Posted after the keys, so the F5 given to filterInput comes last and explains the second
    // "command 502/1" at the end of the list.
    helper.createUserMessage(nullptr, nullptr);
    ZuWindowSystem::postQuitMessage(0);
    // The quit request is already pending, but the loop still handles the posted messages before
    // it returns. The commands go to main although the keys were posted to child.
    EXPECT_EQ(ZuSystem::messageLoop(main, TABLE), 0);
    std::vector<std::string> commands{"command 501/1", "command 502/1", "command 503/1", "command 504/1",
                                      "command 502/1"};
    EXPECT_EQ(mainHandler.events, commands) << "each accelerator reaches the main window once";
    std::vector<std::string> keys{"key 17", "key 83", "key 16", "key 17"};
    EXPECT_EQ(childHandler.events, keys) << "keys no accelerator takes reach the window";
    EXPECT_TRUE(filtered);
    EXPECT_FALSE(ZuWindowSystem::filterInput(ZuMessage{child, WM_KEYDOWN, VK_F1 + 4, 0}))
        << "the loop's accelerators end with it";
    // Without a table (or an unknown one) Ctrl+S is a plain key.
    for (ZuULong id : {ZuULong{0}, ZuULong{999}}) {
        childHandler.events.clear();
        ZuWindowSystem::postMessage(child, WM_KEYDOWN, VK_CONTROL, 0);
        ZuWindowSystem::postMessage(child, WM_KEYDOWN, 'S', 0);
        // Ctrl must be released in each round, or it would still count as held in the next one and
        // in the check after the loop.
        ZuWindowSystem::postMessage(child, WM_KEYUP, VK_CONTROL, 0);
        ZuWindowSystem::postQuitMessage(0);
        ZuSystem::messageLoop(main, id);
        EXPECT_EQ(childHandler.events, (std::vector<std::string>{"key 17", "key 83"})) << id;
    }
    EXPECT_EQ(ZuWindowSystem::getKeyState(VK_CONTROL), 0) << "the keys are up again";
}

TEST_F(ZuWindowTest, MouseLeavingAChildTellsTheParentWhereTheCursorIs)
{
    Recorder parentHandler;
    Recorder childHandler;
    ZuWindow parent;
    ZuWindow child;
    createWithChild(parent, parentHandler, child, childHandler);
    // The position differs from the 3,4 of the child's message, so "move 123,-45" in the parent's
    // list can only come from the cursor.
    ZuWindowSystem::setCursorPos(123, -45);
    // The child must be entered first, because a leave without an enter before it does nothing.
    ZuWindowSystem::sendMessage(child, WM_MOUSEMOVE, 0, MAKELPARAM(3, 4));
    ZuWindowSystem::sendMessage(child, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(childHandler.events, (std::vector<std::string>{"enter", "move 3,4", "leave"}));
    EXPECT_EQ(parentHandler.events, (std::vector<std::string>{"enter", "move 123,-45"}));
    // A top-level window has no parent to tell.
    parentHandler.events.clear();
    // The move passed on above has put the mouse inside the parent, so this leave counts. No
    // "enter" or "move" may follow it.
    ZuWindowSystem::sendMessage(parent, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(parentHandler.events, (std::vector<std::string>{"leave"}));
}

TEST_F(ZuWindowTest, FrameAndBackgroundPainting)
{
    Recorder handler;
    ZuWindow window;
    create(window, handler);
    handler.events.clear();
    // No drawing context of the frame outside the view's paint: nothing to paint with.
    ZuWindowSystem::sendMessage(window, WM_NCPAINT, 1, 0);
    EXPECT_TRUE(handler.events.empty());
    // While the view paints the frame, the handler gets its context.
    int canvas = 0;
    // The address of a local stands for a drawing context: it is compared and never drawn with. It
    // is taken back right after the message, so the record does not keep a pointer to the local.
    ZuWindowSystem::getRecord(window)->frameDC = &canvas;
    ZuWindowSystem::sendMessage(window, WM_NCPAINT, 1, 0);
    ZuWindowSystem::getRecord(window)->frameDC = nullptr;
    EXPECT_EQ(handler.events,
              (std::vector<std::string>{"frame " + std::to_string(reinterpret_cast<std::uintptr_t>(&canvas))}));
    handler.events.clear();
    EXPECT_EQ(ZuWindowSystem::sendMessage(window, WM_ERASEBKGND, 0, 0), 0) << "not erased";
    // The handler's answer becomes the result of the message: false gave 0 above and true gives 1.
    // The handler is asked both times.
    handler.eraseAnswer = true;
    EXPECT_EQ(ZuWindowSystem::sendMessage(window, WM_ERASEBKGND, 0, 0), 1) << "erased";
    EXPECT_EQ(handler.events, (std::vector<std::string>{"erase", "erase"}));
}

}  // namespace
