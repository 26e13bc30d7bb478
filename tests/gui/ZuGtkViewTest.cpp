// The GTK view under a virtual X server (Xvfb) that the test starts on a free display: a
// dialog is shown, typed into with xdotool, its button clicked, and a screenshot taken with
// ImageMagick's import is checked to show something.

#include "gui/GuiTestSupport.h"
#include "gui/XScreenTools.h"
#include "gui/ZuBitmap.h"
#include "gui/ZuControls.h"
#include "gui/ZuDisplay.h"
#include "ZuException.h"
#include "gui/ZuGuiSystem.h"
#include "gui/ZuMenu.h"
#include "gui/ZuPanel.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"
#include "gui/ZuTrayIcon.h"
#include "gui/ZuWindowSystem.h"
#include "gui/ZuWindowView.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ids of the template that SetUpTestSuite registers once for all tests. ViewDialog binds controls
// to the edit, the check box and the list; START stays unbound and is looked up by its id.
constexpr ZuULong DIALOG = 950;
constexpr ZuULong EDIT = 100;
constexpr ZuULong CHECK = 101;
constexpr ZuULong LIST = 102;
constexpr ZuULong START = 1;

// The server's process id, or -1 when there is none to stop. Whoever waits for its end sets it
// back to -1, so the number is never signalled after the system may have given it to another
// process.
pid_t xvfb = -1;

// Starts a program that ends with this process, however the test ends; fd, when not -1, becomes
// its descriptor 3.
pid_t startChild(const std::vector<std::string>& args, int fd)
{
    // Taken before the fork, so the child can compare it with its parent's id later.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child != 0)
        return child;
    // The death signal works from this call on. If the parent ended between fork and prctl, no
    // signal would ever come, so the child checks that its parent is still the same and otherwise
    // leaves.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    // The pipe's ends are opened close-on-exec. The copy made by dup2 does not have that flag, so
    // descriptor 3 stays open in the new program.
    if (fd != -1)
        dup2(fd, 3);
    // The pointers lead into the strings of args, which live until execvp replaces the process.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed. _exit leaves out the exit handlers and the buffered output
    // that the fork copied from the test; 127 is the shell's code for a command that was not
    // found.
    _exit(127);
}

// Waits for the end, so no zombie remains, and sets the caller's variable to -1. A second call
// then does nothing; without the check for a positive id, kill would treat -1 as every process it
// may signal.
void stopChild(pid_t& child)
{
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    child = -1;
}

using Clock = std::chrono::steady_clock;

// Starts Xvfb on a display number it picks itself and tells through a pipe; "" when it told
// one before the deadline, else what went wrong. The server never resets: without -noreset it
// starts over whenever its last client leaves (as the test's own short X connections do),
// dropping the key it was given and refusing a client that comes meanwhile.
std::string startXvfb(Clock::time_point deadline)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe for Xvfb's display number";
    xvfb = startChild({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, fds[1]);
    // The test must give up its own writing end. Otherwise the pipe would never report its end
    // when Xvfb dies before telling a number.
    close(fds[1]);
    std::string number;
    bool told = false;
    // Waits in steps of half a second, so the deadline is looked at even when nothing arrives.
    while (xvfb > 0 && !told && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        char c;
        // Reads one character at a time up to the line feed: "57\n" leaves "57". A read of zero
        // bytes means that the server closed the pipe, and the loop ends without a number.
        if (read(fds[0], &c, 1) != 1)
            break;
        told = c == '\n';
        if (!told)
            number += c;
    }
    close(fds[0]);
    if (!told || number.empty())
        return "Xvfb told no display number (it ended or took too long)";
    // The number becomes a display name such as ":57". GTK, the X helpers and the started programs
    // all find the server through this variable.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
}

// Waits until the display accepts a client; "" then, else what went wrong.
std::string waitForDisplay(Clock::time_point deadline)
{
    while (!displayAcceptsClients()) {
        int status = 0;
        // With WNOHANG the call returns 0 while the server runs and its id once it has ended. It
        // is collected by then, so xvfb is reset and stopChild will not signal it.
        if (waitpid(xvfb, &status, WNOHANG) == xvfb) {
            xvfb = -1;
            return std::string("Xvfb on ") + std::getenv("DISPLAY") + " ended before it took a client";
        }
        if (Clock::now() >= deadline)
            return std::string("Xvfb on ") + std::getenv("DISPLAY") + " took no client in time";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Starts a virtual X server that takes clients, a new one when one fails (a few times); ""
// when one runs.
std::string startDisplay(Clock::time_point deadline)
{
    // This is the text returned when the deadline has passed before the first attempt.
    std::string failure = "no time left to start Xvfb";
    // At most five servers, all under the caller's one deadline; a failed one is stopped and
    // collected before the next starts.
    for (int attempt = 0; attempt < 5 && Clock::now() < deadline; ++attempt) {
        failure = startXvfb(deadline);
        if (failure.empty())
            failure = waitForDisplay(deadline);
        if (failure.empty())
            return "";
        stopChild(xvfb);
    }
    return failure;
}

// GTK opens the display for the library (which finds it open), retried until the deadline;
// "" when it is open.
std::string openGtkDisplay(Clock::time_point deadline)
{
    // gtk_init_check reports a failure, where gtk_init would end the program, so opening can be
    // tried again.
    while (!gtk_init_check(nullptr, nullptr)) {
        if (Clock::now() >= deadline)
            return std::string("GTK could not open ") + std::getenv("DISPLAY") + ", which takes clients";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// The virtual display, GTK and the window layer with its GTK view; "" when all run, else the
// step that failed.
std::string startView()
{
    // One minute for all steps together. Each step runs only while failure is empty, so the first
    // thing that went wrong is what the tests report.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string failure = startDisplay(deadline);
    // The pass-phrase and letter-case tests type an "é" and an "É".
    if (failure.empty() && !(bindKeysymToSpareKey("eacute") && bindKeysymToSpareKey("Eacute")))
        failure = "no spare key for the typed characters";
    if (failure.empty())
        failure = openGtkDisplay(deadline);
    if (!failure.empty())
        return failure;
    ZuGuiSystem::install();
    ZuSystem::startup("zugui_view_tests");
    // The start of the library may succeed without a view, so this is asked separately; without a
    // view every test here would wait in vain.
    return ZuGuiSystem::isGraphical() ? "" : "the window layer started without its GTK view";
}

// Runs a command to its end on another thread while this thread keeps the view running.
int runWhilePumping(const std::vector<std::string>& args, std::string* output = nullptr)
{
    // Returns the command's wait status: 0 when it ended well, -1 when it could not be started.
    // Blocking this thread instead would stop GTK, and a command that waits for a window or its
    // reaction would never finish.
    std::atomic<bool> done{false};
    int status = -1;
    std::string captured;
    std::thread runner([&] {
        std::string line;
        // Each argument goes to the shell in single quotes, so blanks and signs such as "^" reach
        // the program unchanged. An argument must not contain a single quote itself.
        for (const std::string& a : args)
            line += "'" + a + "' ";
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe != nullptr) {
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                captured.append(buffer, n);
            // The output has been read to its end by now, so the command cannot hang on a full
            // pipe while pclose waits for it.
            status = pclose(pipe);
        }
        // status and captured are written before this and read after join(), so they need no lock.
        // wake() then ends the other thread's wait for a message at once.
        done = true;
        ZuWindowSystem::getView()->wake();
    });
    // The limit ends only the pumping; join() still waits for the command. That is why the
    // searches that wait for a window run under "timeout 20".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        ZuMessage message;
        // Waits at most 50 ms for a message. Only the result 1 brings one to dispatch; otherwise
        // the loop just looks at its conditions again.
        if (ZuWindowSystem::getMessage(message, 50) == 1)
            ZuWindowSystem::dispatchMessage(message);
    }
    runner.join();
    if (output != nullptr)
        *output = captured;
    return status;
}

// Keeps the view running until done() is true, or returns false after the time limit. done() is
// called between messages, again and again, so it must be repeatable. It is asked before the
// clock, so a condition met during the last wait still counts.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ZuMessage message;
        if (ZuWindowSystem::getMessage(message, 50) == 1)
            ZuWindowSystem::dispatchMessage(message);
    }
    return true;
}

class ViewDialog : public ZuDialog {
public:
    ViewDialog() : ZuDialog(nullptr, DIALOG) {}
    // The body of the destructor runs before the members are destroyed, so the window is closed
    // while the control objects still exist.
    ~ViewDialog() override { ZuWindow::destroy(); }
    std::vector<unsigned long> commands;
    ZuControlEdit edit;
    ZuControlButton check;
    ZuControlListBox list;
    ZuControlStatic status;

    void onDialogInit() override
    {
        // The controls are bound here because the template's items exist by now; the members are
        // still without a window when the dialog object is built.
        edit.create(this, "host", EDIT);
        check.create(this, "nohttps", CHECK);
        list.create(this, "log", LIST);
        status.create(this, "status", 103);
        for (const char* line : {"Server started", "Listening on 127.0.0.1:8080", "Ready"})
            list.addItem(line, nullptr);
        // Ticked at the start, so the single click in the test has to turn it off.
        check.setChecked(true);
        status.setText("Status: running");
    }
    // A close request does nothing; each test closes its dialog itself.
    void onDialogClose() override {}
    void onPanelCommand(unsigned long id, unsigned long, ZuControl*) override { commands.push_back(id); }
    std::vector<std::pair<int, int>> leftClicks;
    void onWindowMouseLeftDown(int x, int y, void*) override { leftClicks.emplace_back(x, y); }
};

class ZuGtkViewTest : public ::testing::Test {
protected:
    // Runs once for all tests here, which share one server, one GTK and one window layer. A
    // failure is kept in startFailure, because each test's SetUp has to report it.
    static void SetUpTestSuite()
    {
        // No session bus and no accessibility bridge: nothing outside the test answers.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zugui-bus", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // A value set in the caller's environment must not influence how the library starts.
        unsetenv("ZU_GUI");
        startFailure = startView();
        if (!startFailure.empty())
            return;
        ZuDialogTemplate t;
        t.title = "Zu view test";
        t.fontName = "MS Shell Dlg";
        t.points = 8;
        t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
        t.x = 10;
        t.y = 10;
        t.width = 262;
        t.height = 126;
        t.items = {
            {0xFFFF, "STATIC", "Webserver Host / IP", 0, 0, 7, 7, 66, 8},
            {EDIT, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 7, 18, 102, 14},
            {CHECK, "BUTTON", "No HTTPS", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 120, 20, 60, 10},
            {LIST, "LISTBOX", "", WS_TABSTOP, WS_EX_CLIENTEDGE, 7, 40, 248, 44},
            {103, "STATIC", "", 0, 0, 7, 90, 248, 8},
            {START, "BUTTON", "Start", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 7, 104, 50, 14},
        };
        ZuWindowSystem::addDialogTemplate(DIALOG, t);
    }

    static void TearDownTestSuite()
    {
        // The library and GTK stay as they are; the server is the one process started for the
        // whole suite.
        stopChild(xvfb);
    }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running without a display.
        if (!startFailure.empty())
            GTEST_FAIL() << "the view did not start: " << startFailure;
    }

    static inline std::string startFailure;
};

TEST_F(ZuGtkViewTest, TypeIntoAnEditClickAButtonAndTakeAScreenshot)
{
    ViewDialog dialog;
    dialog.show(false);
    dialog.showWindow();
    std::string found;
    // The search returns when a visible window with this title exists, or fails after 20 seconds.
    // Its output is one window id per line, of which the first is used.
    ASSERT_EQ(runWhilePumping({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "Zu view test"}, &found), 0);
    std::string window = found.substr(0, found.find('\n'));
    // No window manager runs on the virtual display, so nothing else would give the window the
    // keyboard.
    ASSERT_EQ(runWhilePumping({"xdotool", "windowfocus", "--sync", window}), 0);
    ASSERT_EQ(runWhilePumping({"xdotool", "type", "--delay", "30", "localhost"}), 0);
    ZuString text;
    // The end of the command only means that the keys were sent. Their way through GTK into the
    // edit takes further messages, so the text is polled.
    ASSERT_TRUE(pumpUntil([&] {
        dialog.edit.getText(text);
        return std::string(text) == "localhost";
    })) << "typed: " << static_cast<const char*>(text);

    // Click the middle of the Start button, in screen coordinates of its record.
    RECT button;
    ZuWindowSystem::getWindowRect(ZuWindowSystem::getDlgItem(dialog, START), button);
    std::string x = std::to_string((button.left + button.right) / 2);
    std::string y = std::to_string((button.top + button.bottom) / 2);
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", x, y, "click", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] {
        return std::find(dialog.commands.begin(), dialog.commands.end(), START) != dialog.commands.end();
    }));

    // A click on the dialog's own surface reaches its handler in client coordinates.
    RECT frame;
    ZuWindowSystem::getWindowRect(dialog, frame);
    // 12 pixels from the right edge and 8 below the top lies on no item of the template, so the
    // click belongs to the dialog itself.
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(frame.right - 12),
                               std::to_string(frame.top + 8), "click", "1"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return !dialog.leftClicks.empty(); }));
    // The handler's coordinates start at the window's corner: x is the width less 12, y is 8, each
    // within two pixels.
    EXPECT_NEAR(dialog.leftClicks.front().first, frame.right - frame.left - 12, 2);
    EXPECT_NEAR(dialog.leftClicks.front().second, 8, 2);

    // Unticking the check box through the mouse reaches the model.
    RECT check;
    ZuWindowSystem::getWindowRect(dialog.check, check);
    // Six pixels from the left edge, which is on the box itself and not in the middle of the wide
    // item.
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(check.left + 6),
                               std::to_string((check.top + check.bottom) / 2), "click", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return !dialog.check.isChecked(); }));

    // Kept beside the test program for a person to look at.
    std::string shot = "gui-view-screenshot.png";
    ASSERT_EQ(runWhilePumping({"import", "-window", "root", shot}), 0);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    // Not blank: the dialog brings many colours onto the black root window.
    std::set<unsigned> colours;
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    // A row may be longer in memory than its pixels, so rows are found by the stride and not by
    // width times channels.
    int stride = gdk_pixbuf_get_rowstride(image);
    int channels = gdk_pixbuf_get_n_channels(image);
    // Every second row and column is enough to tell a drawn dialog from an empty screen.
    for (int row = 0; row < gdk_pixbuf_get_height(image); row += 2) {
        for (int col = 0; col < gdk_pixbuf_get_width(image); col += 2) {
            const guchar* p = pixels + row * stride + col * channels;
            colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
        }
    }
    g_object_unref(image);
    EXPECT_GT(colours.size(), 20u);
    dialog.close(0);
}

// A modal pass-phrase dialog asked for by another thread: its windows belong to that thread,
// GTK runs on this one.
TEST_F(ZuGtkViewTest, ModalDialogOfAnotherThreadTakesTypingAndReturn)
{
    ZuDialogTemplate t;
    t.title = "Zu pass-phrase";
    t.fontName = "MS Shell Dlg";
    // WS_VISIBLE lets the dialog appear without a showWindow() call, which the asking thread could
    // not make while show(true) holds it.
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
    t.x = 300;
    t.y = 300;
    t.width = 186;
    t.height = 76;
    t.items = {
        {1013, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE, 12, 30, 162, 14},
        {IDOK, "BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 68, 55, 50, 14},
    };
    ZuWindowSystem::addDialogTemplate(960, t);
    // Static because the member functions of a local class cannot use the test's automatic
    // variables, and atomic because the asking thread writes it and this one reads it.
    static std::atomic<HWND> shownWindow{0};
    struct PassPhrase : ZuDialog {
        PassPhrase() : ZuDialog(nullptr, 960) {}
        ZuString answer;
        void onDialogInit() override { shownWindow = getWindowHandle(); }
        void onDialogClose() override {}
        void onPanelCommand(unsigned long id, unsigned long, ZuControl*) override
        {
            if (id != IDOK)
                return;
            // Bound for this one reading: the control object goes away at the end of the handler,
            // while the item's text has already been copied to answer.
            ZuControlEdit edit(this, "pass", 1013);
            edit.getText(answer);
            close(1);
        }
    };
    std::atomic<bool> done{false};
    int result = -1;
    ZuString answer;
    std::thread asker([&] {
        PassPhrase dialog;
        result = dialog.show(true);
        // Copied before the dialog ends with the thread's function. result and answer are written
        // before done and read after join().
        answer = dialog.answer;
        done = true;
        ZuWindowSystem::getView()->wake();
    });
    std::string found;
    // The result is kept instead of asserted. Leaving the test here would destroy a thread that
    // has not been joined, which ends the whole program.
    bool shown = runWhilePumping({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "Zu pass-phrase"}, &found) == 0;
    if (shown) {
        std::string window = found.substr(0, found.find('\n'));
        runWhilePumping({"xdotool", "windowfocus", "--sync", window});
        // The two bytes are "é" in UTF-8. The server types it with the spare key that startView
        // has bound.
        runWhilePumping({"xdotool", "type", "--delay", "30", "s3cr\xC3\xA9t"});
        // Return presses the default button IDOK, whose command reads the edit and closes with 1.
        runWhilePumping({"xdotool", "key", "Return"});
    }
    bool finished = pumpUntil([&] { return done.load(); });
    if (!finished) {
        // Ends the dialog, keeping the view running for the asking thread, so that the test ends.
        ZuWindowSystem::postMessage(shownWindow, WM_COMMAND, IDOK, 0);
        // The view must go on running here: the asking thread can finish only while its dialog is
        // served.
        pumpUntil([&] { return done.load(); });
    }
    asker.join();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(finished);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(answer, "s3cr\xC3\xA9t");
}

// The library's message box is a GTK dialog: the person's Return closes it.
TEST_F(ZuGtkViewTest, MessageBoxWaitsForThePerson)
{
    std::atomic<int> answered{-1};
    // The person needs a thread of its own, started before showMessage, because that call holds
    // this thread until the box is answered.
    std::thread person([&] {
        std::string line = "timeout 20 xdotool search --sync --onlyvisible --name '^Information$' "
                           "windowfocus --sync key Return";
        answered = std::system(line.c_str());
        // Whatever happened, this test's box does not stay open: the view thread answers it.
        g_idle_add([](gpointer) -> gboolean {
            // Added with g_idle_add, this runs on the thread that runs GTK and not on the
            // person's. A box still open after a failed command is closed here, or showMessage
            // would never return.
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                if (GTK_IS_MESSAGE_DIALOG(w->data) && title != nullptr && std::string(title) == "Information")
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            }
            g_list_free(windows);
            // Removes the source after one run.
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
    auto started = std::chrono::steady_clock::now();
    ZuSystem::showMessage(nullptr, "The server is running.", "Information", false);
    person.join();
    // The person's clean-up runs now, not in a later test.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(answered.load(), 0) << "the message box was not found or not answered";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

// A server thread's notice does not wait for the GUI thread, which may itself wait for that
// thread; it shows once the GUI thread runs again.
TEST_F(ZuGtkViewTest, NoticeFromAnotherThreadNeverBlocksIt)
{
    std::thread server([] { ZuSystem::showMessage(nullptr, "Cannot bind the FTP port.", "Notice", true); });
    server.join();  // this thread runs the view, and it is not running now
    // Looks for the notice and answers it in the same pass, so the box does not stay open for
    // later tests. A window that is not visible yet does not count, and the next pass looks again.
    auto shown = [] {
        bool found = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))
                && title != nullptr && std::string(title) == "Notice") {
                found = true;
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
            }
        }
        g_list_free(windows);
        return found;
    };
    EXPECT_TRUE(pumpUntil(shown));
}

TEST_F(ZuGtkViewTest, MenuBarShowsTheWindowsMenu)
{
    ZuWindow window;
    window.create(nullptr, "Zu menu bar", nullptr, ZuWindow::STYLE_APPLICATION, 50, 50, 200, 100);
    ZuMenu bar;
    ZuMenu file;
    bar.create();
    file.create();
    file.addItem(1, "Open");
    file.addItem(2, "Exit");
    bar.addSubMenu(file, "File");
    bar.addItem(3, "Help");
    window.setMenu(bar);
    window.showWindow();
    GtkWidget* menuBar = nullptr;
    // Every pass looks the window up afresh and takes the first child of its box as the menu bar.
    // The wait ends when that widget is mapped, not when it merely exists.
    bool shown = pumpUntil([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
            if (title == nullptr || std::string(title) != "Zu menu bar")
                continue;
            GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->data));
            GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
            // The widget stays valid after the list is freed: g_list_free releases the list's own
            // nodes, not what they point to.
            menuBar = GTK_WIDGET(parts->data);
            g_list_free(parts);
        }
        g_list_free(windows);
        return menuBar != nullptr && gtk_widget_get_mapped(menuBar);
    });
    ASSERT_TRUE(shown);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menuBar));
    ASSERT_EQ(g_list_length(items), 2u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "File");
    EXPECT_NE(gtk_menu_item_get_submenu(GTK_MENU_ITEM(items->data)), nullptr);
    // Choosing an item is a command of the window.
    gtk_menu_item_activate(GTK_MENU_ITEM(items->next->data));
    g_list_free(items);
    ZuMessage message;
    bool got = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Not done with pumpUntil, since the message itself has to be looked at before it is
    // dispatched.
    while (!got && std::chrono::steady_clock::now() < deadline) {
        if (ZuWindowSystem::getMessage(message, 50) != 1)
            continue;
        // The low word of wParam is the item's id and the high word 0 marks a menu, so "Help"
        // arrives as exactly 3.
        got = message.window == window.getWindowHandle() && message.message == WM_COMMAND && message.wParam == 3;
        ZuWindowSystem::dispatchMessage(message);
    }
    EXPECT_TRUE(got);
}

TEST_F(ZuGtkViewTest, DialogUnitsFollowTheRealFont)
{
    int cx = 0;
    int cy = 0;
    ZuWindowSystem::dialogBaseUnits("MS Shell Dlg", 8, cx, cy);
    // Lower limits only, because the size depends on the font the machine really has.
    EXPECT_GE(cx, 4);
    EXPECT_GE(cy, 9);
    int cx16 = 0;
    int cy16 = 0;
    ZuWindowSystem::dialogBaseUnits("MS Shell Dlg", 16, cx16, cy16);
    EXPECT_GT(cy16, cy) << "a bigger font gives bigger units";
}

TEST_F(ZuGtkViewTest, WithoutATrayAddingTheIconReportsFailure)
{
    ViewDialog dialog;
    dialog.show(false);
    // No tray program runs on the virtual display, so nothing can take the icon.
    EXPECT_FALSE(ZuTrayIcon::add(dialog, 102, 1026, nullptr, "Corvane"));
    dialog.close(0);
}

TEST_F(ZuGtkViewTest, TrayIconInAnXEmbedTrayReportsClicks)
{
    struct TrayDialog : ViewDialog {
        std::vector<LPARAM> clicks;
        long onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override
        {
            // The icon reports through the message number given to add(): wParam carries the
            // icon's id and lParam the mouse message.
            if (message == 1026 && wParam == 102) {
                clicks.push_back(lParam);
                return 1;
            }
            return ViewDialog::onWindowMessage(window, message, wParam, lParam);
        }
    } dialog;
    dialog.show(false);
    pid_t tray = startChild({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "32"}, -1);
    // The tray owns its selection a moment after it started.
    bool added = pumpUntil([&] { return ZuTrayIcon::add(dialog, 102, 1026, nullptr, "Corvane with PHP"); });
    std::string found;
    // This and the next results are kept and asserted at the end, after the icon is removed, the
    // tray stopped and the dialog closed. An early return would leave the tray on the shared
    // display.
    int searched = runWhilePumping({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--class", "trayer"}, &found);
    std::string geometry;
    if (searched == 0)
        runWhilePumping({"xdotool", "getwindowgeometry", "--shell", found.substr(0, found.find('\n'))}, &geometry);
    int x = -1;
    int y = -1;
    int width = 0;
    int height = 0;
    // "%*d" reads the window number without storing it. If the geometry is missing, width stays 0
    // and the click is left out.
    std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width, &height);
    // The icon is the tray's only one, so the middle of the tray's window hits it.
    if (width > 0)
        runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(x + width / 2),
                         std::to_string(y + height / 2), "click", "1"});
    bool clicked = pumpUntil([&] { return !dialog.clicks.empty(); });
    ZuTrayIcon::setTip(dialog, 102, "Corvane: running");
    ZuTrayIcon::remove(dialog, 102);
    stopChild(tray);
    dialog.close(0);
    ASSERT_TRUE(added);
    ASSERT_GT(width, 0) << geometry;
    ASSERT_TRUE(clicked);
    // A single click is expected as a double-click message.
    EXPECT_EQ(dialog.clicks.front(), static_cast<LPARAM>(WM_LBUTTONDBLCLK));
}

TEST_F(ZuGtkViewTest, DisplayModesOfTheVirtualScreen)
{
    ZuDisplayDeviceTable devices;
    ZuSystem::getDisplayDevices(devices);
    ASSERT_GE(devices.size(), 1u);
    ZuDisplayMode current;
    ZuSystem::getCurrentDisplayMode(current, ZULIB_DISPLAY_DEVICE_PRIMARY);
    // The size of the screen that startXvfb asks for.
    EXPECT_EQ(current.getXRes(), 1024u);
    EXPECT_EQ(current.getYRes(), 768u);
    ZuDisplayModeList modes;
    ZuSystem::getDisplayModes(modes, ZULIB_DISPLAY_DEVICE_PRIMARY, 1024, 768, 0, 0);
    EXPECT_GE(modes.size(), 1u);
    // A mode the screen does not offer is refused.
    EXPECT_THROW(ZuSystem::setDisplayMode(ZuDisplayMode(800, 600, 24, 60), ZULIB_DISPLAY_DEVICE_PRIMARY),
                 ZuSystemException);
}

// The virtual screen offers a second mode (added through the test's own X connection, which it
// lives as long as): the optimal mode for its width is set, then the mode from before again.
TEST_F(ZuGtkViewTest, DisplayModeChangesOnTheRandrScreenAndBack)
{
    RandrScreenMode offered(800, 600, 60);
    ASSERT_TRUE(offered.isAdded());
    const ZuDisplayDevice& primary = ZULIB_DISPLAY_DEVICE_PRIMARY;
    ZuDisplayModeList modes;
    ZuSystem::getDisplayModes(modes, primary, 800, 600, 0, 0);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes.nextValue().getFrequency(), 60u);
    ZuDisplayMode before;
    // The one mode of this size has 60 Hz, below the limit of 75, and is taken all the same. The
    // zero leaves the depth open.
    EXPECT_TRUE(ZuSystem::setOptimalDisplayMode(before, primary, 800, 600, 0, 75));
    EXPECT_EQ(before.getXRes(), 1024u) << "the mode before the change, to go back to";
    ZuDisplayMode now;
    ZuSystem::getCurrentDisplayMode(now, primary);
    EXPECT_EQ(now.getXRes(), 800u);
    EXPECT_EQ(now.getYRes(), 600u);
    EXPECT_EQ(offered.rootSize(), "800x600") << "the screen follows its mode";

    // Also restores the size that other tests on this display expect.
    ZuSystem::setDisplayMode(before, primary);
    ZuSystem::getCurrentDisplayMode(now, primary);
    EXPECT_EQ(now.getXRes(), 1024u);
    EXPECT_EQ(offered.rootSize(), "1024x768");
    // No mode of that width: nothing changes.
    EXPECT_FALSE(ZuSystem::setOptimalDisplayMode(before, primary, 640, 480, 0, 0));
    ZuSystem::getCurrentDisplayMode(now, primary);
    EXPECT_EQ(now.getXRes(), 1024u);
    // The screen keeps one colour depth.
    EXPECT_THROW(ZuSystem::setDisplayMode(ZuDisplayMode(800, 600, 16, 60), primary), ZuSystemException);
}

// ---- the window layer's own drawing and input, seen in the GTK widgets ----

// The shown top-level GTK window titled title, or null.
GtkWidget* topLevelTitled(const char* title)
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        // Windows not yet mapped are passed over. If several have the title, the last one in the
        // list is returned, so tests give their windows different titles.
        if (t != nullptr && std::string(t) == title && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            found = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    return found;
}

// The first widget of the type at or below widget, or null.
GtkWidget* findWidget(GtkWidget* widget, GType type)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        // Searches depth first, in the order of the children. Parts that a GTK container keeps as
        // internal are not listed here and so are not found.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
            found = findWidget(GTK_WIDGET(c->data), type);
        g_list_free(children);
    }
    return found;
}

// Shows the window and waits until GTK has mapped and sized its top level.
GtkWidget* showAndWait(ZuWindow& window, const char* title)
{
    window.showWindow();
    GtkWidget* top = nullptr;
    pumpUntil([&] {
        top = topLevelTitled(title);
        // GTK reports a width of 1 for a widget that has no size yet, so a larger one means that
        // the layout is done.
        return top != nullptr && gtk_widget_get_allocated_width(top) > 1;
    });
    // Null when no window of that title was mapped within the time limit; callers have to check.
    return top;
}

// What the view draws of a widget: a picture of its allocated size, to destroy.
cairo_surface_t* drawnPicture(GtkWidget* widget)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, gtk_widget_get_allocated_width(widget),
                                                          gtk_widget_get_allocated_height(widget));
    // The widget draws into memory, so windows lying over it on the screen do not change the
    // picture.
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    // Needed before the pixels are read directly, so that no drawing is still pending.
    cairo_surface_flush(surface);
    return surface;
}

// A pixel of such a picture, 0xRRGGBB.
std::uint32_t pixelAt(cairo_surface_t* picture, int x, int y)
{
    const unsigned char* row = cairo_image_surface_get_data(picture) + y * cairo_image_surface_get_stride(picture);
    // In this format a pixel is a 32-bit number whose top byte is undefined, hence the mask.
    return *reinterpret_cast<const std::uint32_t*>(row + 4 * x) & 0xFFFFFF;
}

// How many pixels of the area (the top level's coordinates) the view draws in the colour.
int pixelsOfColour(GtkWidget* top, const RECT& area, COLORREF colour)
{
    int width = gtk_widget_get_allocated_width(top);
    int height = gtk_widget_get_allocated_height(top);
    cairo_surface_t* surface = drawnPicture(top);
    int count = 0;
    // The area is cut to the picture, so a rectangle reaching beyond the window reads no foreign
    // memory.
    for (int y = std::max(0, area.top); y < std::min(height, area.bottom); ++y) {
        for (int x = std::max(0, area.left); x < std::min(width, area.right); ++x) {
            std::uint32_t p = pixelAt(surface, x, y);
            // A COLORREF has red in its lowest byte, the picture in its highest of three: pure red
            // is 0x0000FF here and 0xFF0000 there. RGB() rebuilds the pixel in the library's
            // order, and the match must be exact, so blended edges do not count.
            if (RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF) == colour)
                ++count;
        }
    }
    cairo_surface_destroy(surface);
    return count;
}

// A window's rectangle in its top level's coordinates.
RECT inTopLevel(HWND window)
{
    HWND topLevel = window;
    // Climbs from parent to parent until a window has none. The difference of the two screen
    // rectangles then gives the place within the top level's picture.
    while (ZuWindowRecord* r = ZuWindowSystem::getRecord(topLevel)) {
        if (r->parent == 0)
            break;
        topLevel = r->parent;
    }
    RECT area;
    RECT top;
    ZuWindowSystem::getWindowRect(window, area);
    ZuWindowSystem::getWindowRect(topLevel, top);
    return RECT{area.left - top.left, area.top - top.top, area.right - top.left, area.bottom - top.top};
}

// A solid picture of the colour.
GdkPixbuf* solid(int size, COLORREF colour)
{
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    // gdk_pixbuf_fill wants 0xRRGGBBAA, so the bytes are turned round and made opaque: RGB(0, 160,
    // 0) becomes 0x00A000FF.
    gdk_pixbuf_fill(picture, ((colour & 0xFF) << 24) | (((colour >> 8) & 0xFF) << 16) | (((colour >> 16) & 0xFF) << 8) | 0xFF);
    return picture;
}

// An image list of one solid picture of the colour, size pixels square.
void oneSolidImage(ZuImageList& list, int size, COLORREF colour)
{
    list.create(static_cast<unsigned long>(size), static_cast<unsigned long>(size), 1);
    GdkPixbuf* picture = solid(size, colour);
    list.addImage(picture);
    // Gives up the test's own reference; the image is still drawn from the list afterwards.
    g_object_unref(picture);
}

// A window's handler that erases its client area in red.
struct RedBackground : ZuWindow::EventHandler {
    bool onWindowEraseBackground(HDC dc) override
    {
        // Returning false says that nothing was erased. The view passes a cairo context as the
        // HDC, so the drawing below works only with that view.
        if (dc == nullptr)
            return false;
        // Pure red marks the window's own surface: where tests count it, no control has painted
        // over it.
        cairo_set_source_rgb(static_cast<cairo_t*>(dc), 1, 0, 0);
        cairo_paint(static_cast<cairo_t*>(dc));
        return true;
    }
};

// Where a point of a widget is on the screen.
void screenPoint(GtkWidget* widget, int x, int y, int& screenX, int& screenY)
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int tx = 0;
    int ty = 0;
    // First from the widget to its top level, then by the top level's origin on the screen. The
    // window must be shown, since before that it has no GDK window to ask.
    gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    screenX = ox + tx;
    screenY = oy + ty;
}

bool clickAt(int x, int y)
{
    return runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

// Gives the keyboard to the shown top-level window of the title through the X server.
bool focusWindowTitled(const char* title)
{
    // xdotool takes the title as a pattern and the first hit is used, so a title must not be part
    // of another window's title shown at the same time.
    std::string found;
    if (runWhilePumping({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title}, &found) != 0)
        return false;
    return runWhilePumping({"xdotool", "windowfocus", "--sync", found.substr(0, found.find('\n'))}) == 0;
}

TEST_F(ZuGtkViewTest, BackgroundAndFrameArePaintedThroughTheWindowProcedure)
{
    struct Painter : RedBackground {
        int frames = 0;
        bool frameContext = false;
        void onWindowRestoreNoClient(HDC dc) override
        {
            ++frames;
            // Stays true once a call has brought a context, whatever later calls bring.
            frameContext = frameContext || dc != nullptr;
        }
    } painter;
    ZuWindow window;
    window.create(nullptr, "Zu erase", &painter, ZuWindow::STYLE_APPLICATION, 30, 30, 120, 80);
    GtkWidget* top = showAndWait(window, "Zu erase");
    ASSERT_NE(top, nullptr);
    // At least 8640 of the 9600 pixels have to be red, which leaves room for what the theme draws
    // at the edges.
    EXPECT_GT(pixelsOfColour(top, RECT{0, 0, 120, 80}, RGB(255, 0, 0)), 120 * 80 * 9 / 10)
        << "WM_ERASEBKGND paints the client area";
    EXPECT_GT(painter.frames, 0);
    EXPECT_TRUE(painter.frameContext) << "WM_NCPAINT comes with the frame's drawing context";
}

TEST_F(ZuGtkViewTest, CursorFollowsTheLibraryCursorAndHides)
{
    ZuWindow window;
    window.create(nullptr, "Zu cursor", nullptr, ZuWindow::STYLE_APPLICATION, 200, 200, 120, 80);
    GtkWidget* top = showAndWait(window, "Zu cursor");
    ASSERT_NE(top, nullptr);
    // The client area is a GtkFixed inside the top level, and its GDK window carries the cursor.
    GtkWidget* client = findWidget(top, GTK_TYPE_FIXED);
    ASSERT_NE(client, nullptr);
    GdkWindow* area = gtk_widget_get_window(client);
    auto cursorType = [](GdkWindow* w) {
        GdkCursor* c = gdk_window_get_cursor(w);
        // A window without a cursor is given a type that none of the comparisons below expects.
        return c != nullptr ? gdk_cursor_get_cursor_type(c) : GDK_X_CURSOR;
    };
    ZuSystem::setCurrentCursor(ZuSystem::CURSOR_HAND);
    int x = 0;
    int y = 0;
    screenPoint(client, 60, 40, x, y);
    // Setting the cursor in the library is not enough: the view asks for it when the pointer moves
    // over the window.
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0);
    EXPECT_TRUE(pumpUntil([&] { return cursorType(area) == GDK_HAND2; })) << "WM_SETCURSOR sets the library's cursor";
    ZuSystem::showCursor(false);
    // Checked without pumping: hiding and showing have to take effect before showCursor returns.
    EXPECT_EQ(cursorType(area), GDK_BLANK_CURSOR);
    EXPECT_EQ(cursorType(gtk_widget_get_window(top)), GDK_BLANK_CURSOR);
    EXPECT_FALSE(ZuSystem::isCursorActive());
    ZuSystem::showCursor(true);
    EXPECT_EQ(cursorType(area), GDK_HAND2) << "shown again as it was";
    ZuSystem::setCurrentCursor(ZuSystem::CURSOR_NONE);
    // Five pixels further, because a pointer that does not move would bring no new WM_SETCURSOR.
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(x + 5), std::to_string(y)}), 0);
    EXPECT_TRUE(pumpUntil([&] { return gdk_window_get_cursor(area) == nullptr; })) << "the window's own cursor again";
}

TEST_F(ZuGtkViewTest, AcceleratorFromTheKeyboardReachesTheMainWindow)
{
    constexpr ZuULong TABLE = 960;
    // Ctrl+S becomes the command 700.
    ZuWindowSystem::addAcceleratorTable(TABLE, {{FVIRTKEY | FCONTROL, 'S', 700}});
    struct Main : ZuWindow::EventHandler {
        std::vector<WPARAM> commands;
        long onWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM) override
        {
            if (message != WM_COMMAND)
                return 0;
            commands.push_back(wParam);
            // Quit code 0 comes from the command and 1 from the timer, so the loop's result tells
            // which ended it.
            ZuWindowSystem::postQuitMessage(0);
            return 1;
        }
        // The test's deadline.
        void onWindowTimerTick() override { ZuWindowSystem::postQuitMessage(1); }
    } handler;
    ZuWindow window;
    window.create(nullptr, "Zu accelerators", &handler, ZuWindow::STYLE_APPLICATION, 100, 100, 160, 60);
    ASSERT_NE(showAndWait(window, "Zu accelerators"), nullptr);
    window.setTimer(20000);
    // Started as a process of its own, because messageLoop must run on this thread meanwhile.
    // xdotool waits for the window by itself before it sends the key.
    pid_t keys = startChild({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                             "Zu accelerators", "windowfocus", "--sync", "key", "ctrl+s"}, -1);
    int code = ZuSystem::messageLoop(window, TABLE);
    int status = 0;
    // Collects the child, which would otherwise remain as a zombie.
    waitpid(keys, &status, 0);
    EXPECT_EQ(code, 0) << "the deadline passed first";
    // The 1 in the high word marks a command that came from an accelerator; one from a menu has 0
    // there.
    EXPECT_EQ(handler.commands, (std::vector<WPARAM>{MAKEWPARAM(700, 1)}));
}

TEST_F(ZuGtkViewTest, RichTextShowsItsFormatsAndAClickOnATypedLinkSendsEnLink)
{
    struct Links : ZuWindow::EventHandler {
        std::vector<ZuLinkNotify> links;
        long onWindowMessage(HWND, UINT message, WPARAM, LPARAM lParam) override
        {
            // lParam points to an NMHDR at the start of every notification. The code has to be
            // checked first, since the cast below to the longer structure holds only for EN_LINK.
            if (message != WM_NOTIFY || reinterpret_cast<const NMHDR*>(lParam)->code != EN_LINK)
                return 0;
            links.push_back(*reinterpret_cast<const ZuLinkNotify*>(lParam));
            return 1;
        }
    } handler;
    ZuWindow window;
    window.create(nullptr, "Zu rich text", &handler, ZuWindow::STYLE_APPLICATION, 60, 60, 360, 170);
    ZuControlRichText rich(&window, "log", 10, 10, 340, 150, ZuControlRichText::STYLE_EDIT, true);
    GtkWidget* top = showAndWait(window, "Zu rich text");
    ASSERT_NE(top, nullptr);
    auto* view = GTK_TEXT_VIEW(findWidget(top, GTK_TYPE_TEXT_VIEW));
    ASSERT_NE(view, nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);

    // An RTF file shows its text, with its bold run in bold.
    std::string path = "gui-view-rich.rtf";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("{\\rtf1 Plain {\\b bold}\\par}", f);
    std::fclose(f);
    rich.loadFile(path.c_str(), true);
    // The control has read the file by now and does not need it again.
    std::remove(path.c_str());
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(shown, "Plain bold\n");
    g_free(shown);
    auto weightAt = [&](int offset) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        // Tags come in rising priority, so the last one that sets a weight is the one shown. Tags
        // that set other things have "weight-set" false and are passed over.
        int weight = PANGO_WEIGHT_NORMAL;
        GSList* tags = gtk_text_iter_get_tags(&at);
        for (GSList* t = tags; t != nullptr; t = t->next) {
            gboolean set = FALSE;
            int w = 0;
            g_object_get(t->data, "weight-set", &set, "weight", &w, nullptr);
            if (set)
                weight = w;
        }
        g_slist_free(tags);
        return weight;
    };
    // "Plain " takes the offsets 0 to 5, so 7 lies in "bold" and 2 in the plain part.
    EXPECT_EQ(weightAt(7), PANGO_WEIGHT_BOLD);
    EXPECT_EQ(weightAt(2), PANGO_WEIGHT_NORMAL);

    // The user types a link, and clicks it.
    rich.setText("");
    rich.setURLDetection(true);
    // Chooses the control within its window; the keyboard reaches the window itself only through
    // the windowfocus command below.
    rich.setFocusWindow(false, false);
    std::string found;
    ASSERT_EQ(runWhilePumping({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "Zu rich text"}, &found), 0);
    ASSERT_EQ(runWhilePumping({"xdotool", "windowfocus", "--sync", found.substr(0, found.find('\n'))}), 0);
    const std::string typed = "see http://example.org/x now";
    ASSERT_EQ(runWhilePumping({"xdotool", "type", "--delay", "20", typed}), 0);
    ZuString text;
    ASSERT_TRUE(pumpUntil([&] {
        rich.getText(text);
        return std::string(text) == typed;
    })) << static_cast<const char*>(text);
    // Read from the window's record, where the links found while typing are kept. The text must
    // yield exactly one.
    const auto& links = ZuWindowSystem::getRecord(rich)->control.rich.getLinks();
    ASSERT_EQ(links.size(), 1u);
    GtkTextIter inLink;
    // Three characters into the link. "see " is four long, so the link starts at 4 and the point
    // is at offset 7.
    gtk_text_buffer_get_iter_at_offset(buffer, &inLink, static_cast<int>(links[0].from) + 3);
    GdkRectangle place;
    // The place is in the buffer's coordinates, which scrolling and margins shift. It is converted
    // to the widget and then to the screen for the click; one pixel to the right lies safely
    // inside the character.
    gtk_text_view_get_iter_location(view, &inLink, &place);
    int wx = 0;
    int wy = 0;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, place.x + 1, place.y + place.height / 2, &wx, &wy);
    int x = 0;
    int y = 0;
    screenPoint(GTK_WIDGET(view), wx, wy, x, y);
    ASSERT_TRUE(clickAt(x, y));
    ASSERT_TRUE(pumpUntil([&] { return !handler.links.empty(); }));
    EXPECT_EQ(handler.links[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    ZuString url;
    // The notification carries the link's range and not its text, so the text is fetched from the
    // control.
    rich.getTextRange(url, handler.links[0].from, handler.links[0].to);
    EXPECT_STREQ(url, "http://example.org/x");
    rich.destroy();
}

TEST_F(ZuGtkViewTest, ListViewsShowTheirImageListsAndBackgroundImage)
{
    ZuWindow window;
    window.create(nullptr, "Zu list view", nullptr, ZuWindow::STYLE_APPLICATION, 80, 80, 420, 220);
    // Red, blue and green stand for the small image, the large image and the background, so a
    // count of one colour cannot be met by another picture.
    ZuImageList small;
    oneSolidImage(small, 16, RGB(255, 0, 0));
    ZuImageList large;
    oneSolidImage(large, 32, RGB(0, 0, 255));
    ZuControlListView report(&window, "report", 10, 10, 190, 120, ZuControlListView::STYLE_REPORT);
    report.insertColumn(0, 150, "Name", false);
    report.setImageListSmall(small);
    report.addItem(0, "red", nullptr);
    ZuControlListView icons(&window, "icons", 210, 10, 200, 120, ZuControlListView::STYLE_ICON);
    icons.setImageListLarge(large);
    icons.addItem(0, "blue", nullptr);
    // The process id keeps test programs that run at the same time from sharing the file.
    std::string background = std::string(g_get_tmp_dir()) + "/gui-view-back-" + std::to_string(getpid()) + ".png";
    GdkPixbuf* green = solid(8, RGB(0, 160, 0));
    ASSERT_TRUE(gdk_pixbuf_save(green, background.c_str(), "png", nullptr, nullptr));
    g_object_unref(green);
    ZuControlListView backed(&window, "backed", 10, 140, 190, 70, ZuControlListView::STYLE_REPORT);
    backed.setBkImage(background.c_str(), true);
    GtkWidget* top = showAndWait(window, "Zu list view");
    ASSERT_NE(top, nullptr);
    // Eight tenths of the picture are enough: 204 of 256 pixels for the small one, 819 of 1024 for
    // the large one.
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, inTopLevel(report), RGB(255, 0, 0)) >= 16 * 16 * 8 / 10; }))
        << "the small image beside the row's text";
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, inTopLevel(icons), RGB(0, 0, 255)) >= 32 * 32 * 8 / 10; }))
        << "the large image of the icon view";
    // 7600 of the control's 13300 pixels. One 8-pixel tile has only 64, so the picture must be
    // repeated to reach this.
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, inTopLevel(backed), RGB(0, 160, 0)) >= 190 * 40; }))
        << "the tiled background image";
    // Removed after the drawing has been seen, not right after setBkImage.
    std::remove(background.c_str());
}

TEST_F(ZuGtkViewTest, ToolbarButtonsAndRebarBandsAreDrawnAndClicked)
{
    guitest::CommandRecorder handler;
    ZuWindow window;
    window.create(nullptr, "Zu rebar", &handler, ZuWindow::STYLE_APPLICATION, 120, 120, 400, 60);
    ZuImageList images;
    oneSolidImage(images, 16, RGB(0, 0, 255));
    ZuControlToolbar toolbar(&window, "tools", 0);
    toolbar.setImageList(images, nullptr);
    toolbar.addButton(300, 0, "Run");
    ZuControlRebar rebar(&window, 0);
    rebar.adjust(0);
    rebar.setColor(RGB(255, 255, 255), RGB(0, 160, 0));
    rebar.addControl(toolbar, "Tools", 150, 80);
    GtkWidget* top = showAndWait(window, "Zu rebar");
    ASSERT_NE(top, nullptr);
    // The band's own part, before its control: grip and text on the band's colour.
    const ZuControlState::Band& first = ZuWindowSystem::getRecord(rebar)->control.bands[0];
    // The band's rectangles count from the rebar's corner, so they are moved by its place in the
    // window. The header runs from the band's left edge to where its control begins.
    RECT rebarArea = inTopLevel(rebar);
    RECT header{rebarArea.left + first.area.left, rebarArea.top + first.area.top, rebarArea.left + first.childArea.left,
                rebarArea.top + first.area.bottom};
    int headerPixels = (header.right - header.left) * (header.bottom - header.top);
    // Six tenths, since the grip and the text cover part of the band's colour.
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, header, RGB(0, 160, 0)) >= headerPixels * 6 / 10; }))
        << "the band in its colour";
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, inTopLevel(toolbar), RGB(0, 0, 255)) >= 16 * 16 * 8 / 10; }))
        << "the button's image";
    // The search starts below the toolbar, so a button elsewhere in the window cannot be taken by
    // mistake.
    GtkWidget* button = findWidget(findWidget(top, GTK_TYPE_TOOLBAR), GTK_TYPE_BUTTON);
    ASSERT_NE(button, nullptr);
    int x = 0;
    int y = 0;
    screenPoint(button, gtk_widget_get_allocated_width(button) / 2, gtk_widget_get_allocated_height(button) / 2, x, y);
    ASSERT_TRUE(clickAt(x, y));
    EXPECT_TRUE(pumpUntil([&] { return std::find(handler.ids.begin(), handler.ids.end(), 300u) != handler.ids.end(); }))
        << "the button's command, through the rebar to its parent";
    rebar.destroy();
}


// ---- operations that change only how a control looks ----

// The font a widget's text is drawn in, as text ("Monospace Bold Italic 20").
std::string shownFont(GtkWidget* widget)
{
    PangoFontDescription* font = nullptr;
    // The style gives a new font description each time, which has to be freed, as does its text.
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
    gchar* text = pango_font_description_to_string(font);
    std::string shown = text;
    g_free(text);
    pango_font_description_free(font);
    return shown;
}

TEST_F(ZuGtkViewTest, AnExplicitFontIsShownAndTheDefaultFontIsTheDesktops)
{
    ZuWindow window;
    window.create(nullptr, "Zu fonts", nullptr, ZuWindow::STYLE_APPLICATION, 40, 300, 300, 80);
    ZuControlEdit edit(&window, "edit", 10, 10, 130, 0, ZuControlEdit::STYLE_TEXT, true);
    ZuControlButton button(&window, "button", "Press", 150, 10, 130, 30, ZuControlButton::STYLE_PUSHBUTTON);
    GtkWidget* top = showAndWait(window, "Zu fonts");
    ASSERT_NE(top, nullptr);
    // The window holds one entry, so the first widget of that type is the edit.
    GtkWidget* entry = findWidget(top, GTK_TYPE_ENTRY);
    GtkWidget* pushButton = findWidget(top, GTK_TYPE_BUTTON);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(pushButton, nullptr);
    gchar* desktopName = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &desktopName, nullptr);
    PangoFontDescription* desktop = pango_font_description_from_string(desktopName);
    g_free(desktopName);
    // The library's 8 points are the desktop's size: 16 points are twice that.
    PangoFontDescription* wanted = pango_font_description_from_string("Monospace Bold Italic");
    // The test works with the desktop's real size: if that is 10 points, the library's 16 have to
    // appear as 20.
    pango_font_description_set_size(wanted, 2 * pango_font_description_get_size(desktop));
    gchar* text = pango_font_description_to_string(wanted);
    const std::string explicitLook = text;
    g_free(text);
    text = pango_font_description_to_string(desktop);
    const std::string desktopLook = text;
    g_free(text);
    pango_font_description_free(wanted);
    pango_font_description_free(desktop);
    // The weight 700 is bold, to match the description built above.
    ZuFont explicitFont("Monospace", 16, ZuFont::STYLE_ITALIC, 700, 0);
    struct Case {
        const char* what;
        std::function<void(const ZuFont&)> setFont;
        GtkWidget* shows;
    } cases[] = {
        {"edit", [&](const ZuFont& f) { edit.setFont(f); }, entry},
        // The button's text is its label's.
        {"button", [&](const ZuFont& f) { button.setFont(f); }, gtk_bin_get_child(GTK_BIN(pushButton))},
    };
    for (const Case& c : cases) {
        // Both controls must start with the desktop's font; otherwise going back to it below would
        // prove nothing.
        EXPECT_EQ(shownFont(c.shows), desktopLook) << c.what << " as created";
        // The view takes the font's look at once: the font object may go before the control.
        {
            ZuFont passing(explicitFont);
            c.setFont(passing);
        }
        EXPECT_TRUE(pumpUntil([&] { return shownFont(c.shows) == explicitLook; }))
            << c.what << ": " << shownFont(c.shows) << " instead of " << explicitLook;
        c.setFont(ZuFont::getDefaultFont());
        EXPECT_TRUE(pumpUntil([&] { return shownFont(c.shows) == desktopLook; }))
            << c.what << ": " << shownFont(c.shows) << " instead of " << desktopLook;
    }
}

TEST_F(ZuGtkViewTest, ListViewColoursAreShown)
{
    ZuWindow window;
    window.create(nullptr, "Zu list colours", nullptr, ZuWindow::STYLE_APPLICATION, 60, 320, 630, 100);
    struct Case {
        const char* what;
        ZuControlListView::Style style;
        // A pointer to the setter, so one loop can try each colour operation on a list view of its
        // own.
        void (ZuControlListView::*set)(unsigned long);
        COLORREF colour;
        // Text is thin and its edges are blended, so a few exact pixels do. The backgrounds need a
        // row's worth, 1200 or 720, or half of the view, 5600.
        int atLeast;  // pixels of the colour in the list view
    } cases[] = {
        {"text", ZuControlListView::STYLE_REPORT, &ZuControlListView::setTextColor, RGB(255, 0, 0), 5},
        {"text background", ZuControlListView::STYLE_REPORT, &ZuControlListView::setTextBkColor, RGB(255, 255, 0), 100 * 12},
        {"background", ZuControlListView::STYLE_REPORT, &ZuControlListView::setBkColor, RGB(0, 0, 160), 140 * 80 / 2},
        {"icon view text background", ZuControlListView::STYLE_ICON, &ZuControlListView::setTextBkColor, RGB(255, 255, 0), 60 * 12},
    };
    std::vector<std::unique_ptr<ZuControlListView>> views;
    int x = 10;
    for (const Case& c : cases) {
        views.push_back(std::make_unique<ZuControlListView>(&window, c.what, x, 10, 140, 80, c.style));
        views.back()->insertColumn(0, 120, "Name", false);
        views.back()->addItem(0, "Sample text HHH", nullptr);
        (views.back().get()->*c.set)(c.colour);
        // Each view is 140 wide and gets a gap of 10. The fourth starts at 460 and ends at 600,
        // within the window's 630.
        x += 150;
    }
    GtkWidget* top = showAndWait(window, "Zu list colours");
    ASSERT_NE(top, nullptr);
    for (size_t i = 0; i < views.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, inTopLevel(*views[i]), c.colour) >= c.atLeast; }))
            << c.what << ": " << pixelsOfColour(top, inTopLevel(*views[i]), c.colour);
    }
}

TEST_F(ZuGtkViewTest, TextTypedIntoAnUppercaseEditIsUppercase)
{
    ZuWindow window;
    window.create(nullptr, "Zu uppercase", nullptr, ZuWindow::STYLE_APPLICATION, 80, 340, 220, 50);
    ZuControlEdit edit(&window, "name", 10, 10, 200, 0, ZuControlEdit::STYLE_TEXT, true);
    edit.setUppercase(true);
    GtkWidget* top = showAndWait(window, "Zu uppercase");
    ASSERT_NE(top, nullptr);
    GtkWidget* entry = findWidget(top, GTK_TYPE_ENTRY);
    ASSERT_NE(entry, nullptr);
    // Two kinds of focus are needed for typing: this picks the edit within its window, and
    // focusWindowTitled gives that window the keyboard.
    edit.setFocusWindow(false, false);
    ASSERT_TRUE(focusWindowTitled("Zu uppercase"));
    ASSERT_EQ(runWhilePumping({"xdotool", "type", "--delay", "30", "web host"}), 0);
    ZuString text;
    EXPECT_TRUE(pumpUntil([&] {
        edit.getText(text);
        return std::string(text) == "WEB HOST";
    })) << static_cast<const char*>(text);
    // The edit's text and the GTK entry are separate, so both are compared. A caret that jumped
    // when a letter was changed would show here as a wrong order.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "WEB HOST") << "shown as the edit holds it, in typing order";
}

// The text a GTK entry or text view shows.
std::string shownText(GtkWidget* widget)
{
    // The entry's text belongs to the widget and is just copied, while the buffer hands out a new
    // string that has to be freed.
    if (GTK_IS_ENTRY(widget))
        return gtk_entry_get_text(GTK_ENTRY(widget));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string shown = text;
    g_free(text);
    return shown;
}

TEST_F(ZuGtkViewTest, EveryTypedLetterTakesTheEditsCaseWhereTheCaretIs)
{
    // Two letters, the caret back between them, two more: they go in where the caret is.
    struct Case {
        ZuControlEdit::Style style;
        bool upper;
        const char* first;
        // The string literals in the cases are split because a hex escape takes all following hex
        // digits: written in one piece, the "c" would become part of the number.
        const char* then;
        const char* text;
    } cases[] = {
        {ZuControlEdit::STYLE_TEXT, true, "ab", "\xC3\xA9" "c", "A\xC3\x89" "CB"},
        {ZuControlEdit::STYLE_MULTILINE, true, "ab", "\xC3\xA9" "c", "A\xC3\x89" "CB"},
        {ZuControlEdit::STYLE_TEXT, false, "AB", "\xC3\x89" "C", "a\xC3\xA9" "cb"},
        {ZuControlEdit::STYLE_MULTILINE, false, "AB", "\xC3\x89" "C", "a\xC3\xA9" "cb"},
    };
    int row = 0;
    // In the first case "ab" is shown as "AB", Left puts the caret between them, and "éc" goes in
    // there as "ÉC", which gives "AÉCB". Text appended at the end would give "ABÉC".
    for (const Case& c : cases) {
        // A title for each round, so the search cannot find the window of the round before.
        std::string title = "Zu letter case " + std::to_string(++row);
        ZuWindow window;
        window.create(nullptr, title.c_str(), nullptr, ZuWindow::STYLE_APPLICATION, 80, 340, 220, 80);
        ZuControlEdit edit(&window, "name", 10, 10, 200, c.style == ZuControlEdit::STYLE_MULTILINE ? 60 : 0, c.style, true);
        edit.setUppercase(c.upper);
        // Both settings are given each time, one on and one off, so a case names its direction
        // completely.
        edit.setLowercase(!c.upper);
        GtkWidget* top = showAndWait(window, title.c_str());
        ASSERT_NE(top, nullptr);
        GtkWidget* shown = findWidget(top, c.style == ZuControlEdit::STYLE_MULTILINE ? GTK_TYPE_TEXT_VIEW : GTK_TYPE_ENTRY);
        ASSERT_NE(shown, nullptr);
        edit.setFocusWindow(false, false);
        ASSERT_TRUE(focusWindowTitled(title.c_str()));
        // xdotool takes whatever follows "type" as text: one command each.
        ASSERT_EQ(runWhilePumping({"xdotool", "type", "--delay", "30", c.first}), 0);
        ASSERT_EQ(runWhilePumping({"xdotool", "key", "Left"}), 0);
        ASSERT_EQ(runWhilePumping({"xdotool", "type", "--delay", "30", c.then}), 0);
        ZuString text;
        EXPECT_TRUE(pumpUntil([&] {
            edit.getText(text);
            // Waits until the edit's own text and the widget's text agree with the case, since the
            // two could differ for a moment.
            return std::string(text) == c.text && shownText(shown) == c.text;
        })) << title << ": holds " << static_cast<const char*>(text) << ", shows " << shownText(shown);
        if (c.style == ZuControlEdit::STYLE_MULTILINE) {
            // The edit's caret is the view's: after the last letter typed.
            LRESULT selection = ZuWindowSystem::sendMessage(edit, EM_GETSEL, 0, 0);
            // Positions are bytes of UTF-8. "AÉCB" has five, and the caret stands before the final
            // "B", so the low word is 4.
            EXPECT_EQ(LOWORD(selection), std::string(c.text).size() - 1) << title;
        }
    }
}

// The columns of the picture's rows from top to bottom in which something differs from the
// colour of the row's first pixel, counted as runs of neighbouring columns.
int markRuns(GtkWidget* widget, int top, int bottom)
{
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    cairo_surface_t* surface = drawnPicture(widget);
    // Each pixel is compared with the first one of its own row, so a background that changes from
    // top to bottom is not taken for a mark.
    auto pixel = [&](int x, int y) { return pixelAt(surface, x, y); };
    int runs = 0;
    bool inRun = false;
    for (int x = 0; x < width; ++x) {
        bool marked = false;
        for (int y = std::max(0, top); y < std::min(height, bottom); ++y)
            marked = marked || pixel(x, y) != pixel(0, y);
        // Counts where a marked column follows an unmarked one, so a mark two pixels wide counts
        // once. Marks that touch each other would count as one.
        runs += marked && !inRun ? 1 : 0;
        inRun = marked;
    }
    cairo_surface_destroy(surface);
    return runs;
}

// A trackbar of 0..100 with style 0 and the tick frequency, alone in a window of the title,
// shown; scale is its GTK widget (null when none is shown).
struct ShownTrackbar {
    // Declared before the trackbar, so the trackbar is destroyed first, while its window still
    // exists.
    ZuWindow window;
    ZuControlTrackbar trackbar;
    GtkWidget* scale = nullptr;

    ShownTrackbar(const char* title, int y, unsigned long tickFrequency)
    {
        window.create(nullptr, title, nullptr, ZuWindow::STYLE_APPLICATION, 100, y, 340, 60);
        trackbar.create(&window, "trackbar", "", 10, 10, 320, 40, 0);
        trackbar.setRange(0, 100, tickFrequency);
        // A constructor cannot use ASSERT, so scale just stays null when the window did not
        // appear; each test has to check it.
        if (GtkWidget* top = showAndWait(window, title))
            scale = findWidget(top, GTK_TYPE_SCALE);
    }
};

TEST_F(ZuGtkViewTest, TrackbarShowsItsTickFrequency)
{
    ShownTrackbar shown("Zu trackbar", 360, 10);
    ZuControlTrackbar& trackbar = shown.trackbar;
    GtkWidget* scale = shown.scale;
    ASSERT_NE(scale, nullptr);
    // The marks lie below the slider, in the scale's lower third.
    int height = gtk_widget_get_allocated_height(scale);
    struct Case {
        unsigned long frequency;
        // Both ends have a mark, so the number is 100 / frequency + 1: every 25 gives 0, 25, 50,
        // 75 and 100, five marks.
        int marks;
    } cases[] = {{10, 11}, {25, 5}, {50, 3}};
    for (const Case& c : cases) {
        trackbar.setTickFreq(c.frequency);
        EXPECT_TRUE(pumpUntil([&] { return markRuns(scale, height * 2 / 3, height) == c.marks; }))
            << "every " << c.frequency << ": " << markRuns(scale, height * 2 / 3, height) << " marks";
    }
}

// Clicks a point of the widget (its own coordinates) through the X server.
bool clickWidget(GtkWidget* widget, int x, int y)
{
    int screenX = 0;
    int screenY = 0;
    screenPoint(widget, x, y, screenX, screenY);
    return clickAt(screenX, screenY);
}

TEST_F(ZuGtkViewTest, TrackbarMovesByItsPageSizeFromThePageKeysAndTheChannel)
{
    ShownTrackbar shown("Zu trackbar pages", 420, 25);
    ZuControlTrackbar& trackbar = shown.trackbar;
    GtkWidget* scale = shown.scale;
    ASSERT_NE(scale, nullptr);
    trackbar.setFocusWindow(false, false);
    ASSERT_TRUE(focusWindowTitled("Zu trackbar pages"));
    // The range's tick frequency is its page until it has a page size of its own.
    ASSERT_EQ(runWhilePumping({"xdotool", "key", "Next"}), 0);
    // setRange was given 25 as its tick frequency and no page size was set, so one Page Down moves
    // from 0 to 25.
    EXPECT_TRUE(pumpUntil([&] { return trackbar.getPos() == 25; })) << trackbar.getPos();
    // Ticks every 25, pages of 30: the thumb goes by the page, never to the next tick.
    trackbar.setPageSize(30);
    trackbar.setPos(0);
    struct Key {
        const char* name;
        // Each step starts from the one before. From 90 a page would lead to 120, so it stops at
        // the end, 100; going back counts from there, to 70 and 40.
        int position;  // after the key
    } keys[] = {{"Next", 30}, {"Next", 60}, {"Next", 90}, {"Next", 100}, {"Prior", 70}, {"Prior", 40}};
    for (const Key& k : keys) {
        ASSERT_EQ(runWhilePumping({"xdotool", "key", k.name}), 0);
        EXPECT_TRUE(pumpUntil([&] { return trackbar.getPos() == k.position; }))
            << k.name << " gave " << trackbar.getPos() << ", not " << k.position;
    }

    // The channel and the thumb (at 40 now), in the scale's coordinates.
    GdkRectangle channel;
    gtk_range_get_range_rect(GTK_RANGE(scale), &channel);
    int y = channel.y + channel.height / 2;
    // Spreads 0 to 100 evenly over the channel's width.
    auto xOf = [&](int position) { return channel.x + channel.width * position / 100; };
    // A press pages on while the button stays down until the thumb reaches the pointer: each
    // click here lies within a page of the thumb, so it moves one page however long it takes.
    struct Click {
        const char* where;
        int x;
        // The positions follow each other too: 40 and a page give 70, the far end gives 100, and a
        // click at 80, behind the thumb, brings it back to 70.
        int position;  // after the click
    } clicks[] = {
        // On the thumb nothing moves: the next click shows it, one page from 40.
        {"the thumb", xOf(40), 40},
        {"ahead of the thumb", xOf(60), 70},
        {"the far end", channel.x + channel.width - 2, 100},
        {"behind the thumb", xOf(80), 70},
    };
    for (const Click& c : clicks) {
        ASSERT_TRUE(clickWidget(scale, c.x, y));
        // Not checked here, because the position was 40 before the click as well and a check would
        // pass too early. Had the thumb moved, the next case would not reach 70.
        if (&c == &clicks[0])
            continue;
        EXPECT_TRUE(pumpUntil([&] { return trackbar.getPos() == c.position; }))
            << "a click at " << c.where << " gave " << trackbar.getPos() << ", not " << c.position;
    }

    // The thumb follows the mouse; after a press in the channel, moving the mouse moves nothing.
    struct Drag {
        const char* what;
        int fromX;
        int toX;
        // The second drag begins with the thumb at 0: the press at 20 pages it to 30, and moving
        // on to 90 with the button down must add nothing.
        int position;  // after the button's release
    } drags[] = {
        {"the thumb to the near end", xOf(70), channel.x, 0},
        {"from the channel ahead of the thumb on", xOf(20), xOf(90), 30},
    };
    for (const Drag& d : drags) {
        int fromX = 0;
        int toX = 0;
        int screenY = 0;
        screenPoint(scale, d.fromX, y, fromX, screenY);
        screenPoint(scale, d.toX, y, toX, screenY);
        // Press, movement and release go in one command, so no other step comes between them.
        ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(fromX), std::to_string(screenY), "mousedown", "1",
                                   "mousemove", "--sync", std::to_string(toX), std::to_string(screenY), "mouseup", "1"}), 0);
        EXPECT_TRUE(pumpUntil([&] { return trackbar.getPos() == d.position; }))
            << "dragging " << d.what << " gave " << trackbar.getPos() << ", not " << d.position;
    }

    // Held down at the far end, the button pages the thumb all the way there.
    trackbar.setPos(0);
    int farX = 0;
    int screenY = 0;
    screenPoint(scale, channel.x + channel.width - 2, y, farX, screenY);
    // No release in this command: the paging has to repeat by itself through 30, 60 and 90 up to
    // 100.
    ASSERT_EQ(runWhilePumping({"xdotool", "mousemove", "--sync", std::to_string(farX), std::to_string(screenY), "mousedown", "1"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return trackbar.getPos() == 100; })) << "held: " << trackbar.getPos();
    // The server is shared, so a button left down would disturb every later test that uses the
    // mouse.
    ASSERT_EQ(runWhilePumping({"xdotool", "mouseup", "1"}), 0);
}

TEST_F(ZuGtkViewTest, AComboBoxIsAOneLineFieldAtTheTopOfTheRoomOfItsList)
{
    // The red background shows each place that no control covers, which makes the empty room below
    // the field measurable.
    RedBackground red;
    ZuWindow window;
    window.create(nullptr, "Zu combo", &red, ZuWindow::STYLE_APPLICATION, 160, 300, 480, 220);
    // The height is the room of the drop-down list, as a dialog gives it.
    ZuControlComboBox combo(&window, "choice", 10, 10, 300, 200, CBS_DROPDOWNLIST);
    for (const char* item : {"First choice", "Second choice", "Third choice"})
        combo.addItem(item, nullptr);
    combo.selectItem(1);
    // A narrow one keeps its width whatever its texts: it never covers its neighbours.
    ZuControlComboBox narrow(&window, "narrow", 320, 10, 80, 100, CBS_DROPDOWNLIST);
    // The text needs more than the 80 pixels of the control, so a field that grew with its content
    // would be caught below.
    narrow.addItem("A choice with a rather long text", nullptr);
    narrow.selectItem(0);
    GtkWidget* top = showAndWait(window, "Zu combo");
    ASSERT_NE(top, nullptr);
    GtkWidget* field = findWidget(top, GTK_TYPE_COMBO_BOX);
    ASSERT_NE(field, nullptr);
    RECT area = inTopLevel(combo);
    // The field: one line at the top, as wide as the window; below it the window itself shows.
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_width(field) == 300; }));
    int height = gtk_widget_get_allocated_height(field);
    // The limits allow for different themes but exclude the 200 pixels of the list's room.
    EXPECT_GT(height, 10);
    EXPECT_LT(height, 50);
    RECT fieldArea{area.left, area.top, area.right, area.top + height};
    EXPECT_LT(pixelsOfColour(top, fieldArea, RGB(255, 0, 0)), 300 * height / 2) << "the field is drawn at the top";
    // The theme's shadow may reach a few pixels beyond the field.
    RECT below{area.left, area.top + 60, area.right, area.bottom};
    // Every pixel of this area has to be red; a single one of another colour means that the combo
    // box reaches too far down.
    int room = (below.right - below.left) * (below.bottom - below.top);
    EXPECT_EQ(pixelsOfColour(top, below, RGB(255, 0, 0)), room) << "nothing of the combo box below its field";
    RECT narrowArea = inTopLevel(narrow);
    // From 5 pixels beyond the control's right edge to the window's width of 480, at the height of
    // the field.
    RECT beside{narrowArea.right + 5, narrowArea.top, 480, narrowArea.top + height};
    EXPECT_EQ(pixelsOfColour(top, beside, RGB(255, 0, 0)), (beside.right - beside.left) * height)
        << "nothing of the narrow combo box beside it";
}

TEST_F(ZuGtkViewTest, ABackgroundImageByARelativePathComesFromTheProgramFolder)
{
    ZuWindow window;
    window.create(nullptr, "Zu relative image", nullptr, ZuWindow::STYLE_APPLICATION, 120, 380, 220, 100);
    std::string name = "gui-view-relative-" + std::to_string(getpid()) + ".png";
    // The picture is written to the program's folder by its full path, while setBkImage gets just
    // the name.
    std::string file = std::string(g_systemInfo.getProgramDirectory()) + "/" + name;
    GdkPixbuf* green = solid(8, RGB(0, 160, 0));
    ASSERT_TRUE(gdk_pixbuf_save(green, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(green);
    ZuControlListView backed(&window, "backed", 10, 10, 200, 80, ZuControlListView::STYLE_REPORT);
    // Whatever the current directory is.
    char* before = getcwd(nullptr, 0);
    // Moves to a folder that does not hold the picture, so a name taken relative to the current
    // directory would not be found.
    ASSERT_EQ(chdir(g_get_tmp_dir()), 0);
    backed.setBkImage(name.c_str(), true);
    // Put back at once, since other tests write files by relative paths. EXPECT lets the test go
    // on to free the string that getcwd allocated.
    EXPECT_EQ(chdir(before), 0);
    free(before);
    GtkWidget* top = showAndWait(window, "Zu relative image");
    // Half of the control's 16000 pixels have to be green. The check for null comes first, because
    // a window that never appeared cannot be drawn.
    EXPECT_TRUE(top != nullptr && pumpUntil([&] { return pixelsOfColour(top, inTopLevel(backed), RGB(0, 160, 0)) >= 200 * 40; }));
    std::remove(file.c_str());
}

TEST_F(ZuGtkViewTest, AToolbarWithoutARebarDrawsNothingOverItsNeighbours)
{
    RedBackground red;
    ZuWindow window;
    window.create(nullptr, "Zu lone toolbar", &red, ZuWindow::STYLE_APPLICATION, 140, 400, 200, 80);
    ZuImageList images;
    oneSolidImage(images, 16, RGB(0, 0, 255));
    // The toolbar is given no place of its own and no rebar to put it in one.
    ZuControlToolbar toolbar(&window, "tools", 0);
    toolbar.setImageList(images, nullptr);
    toolbar.addButton(300, 0, "Run");
    toolbar.addButton(301, 0, "Stop");
    GtkWidget* top = showAndWait(window, "Zu lone toolbar");
    ASSERT_NE(top, nullptr);
    // The window's top left corner, where a toolbar without a place would be expected to show up.
    // The blue image and the buttons' faces would both replace red there.
    RECT corner{0, 0, 60, 60};
    // All but one of the 3600 pixels must show the window's background.
    EXPECT_TRUE(pumpUntil([&] { return pixelsOfColour(top, corner, RGB(255, 0, 0)) >= 60 * 60 - 1; }))
        << pixelsOfColour(top, corner, RGB(255, 0, 0)) << " of " << 60 * 60 << " pixels show the window";
}

}  // namespace
