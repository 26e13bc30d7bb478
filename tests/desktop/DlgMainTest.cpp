// The main dialog, headless: settings through the real files, Start/Stop/Restart of a real server
// on a free port, the status line and log files, the autostart entry.

#include "desktop/DesktopTestSupport.h"

#include "desktop/AutostartEntry.h"
#include "gui/ZuWindowSystem.h"
#include "http/KeyPasswordCache.h"
#include "runtime/ServerComponents.h"

#include "ZuException.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using desktoptest::freePort;
using desktoptest::httpGet;

// Records its message boxes instead of showing them.
class TestDialog : public DlgMain {
public:
    using DlgMain::DlgMain;
    // The copy is taken under the lock, so a test can read it while another thread is still adding
    // a message.
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(lock);
        return shownMessages;
    }

protected:
    // Returns at once, so no test hangs on a box that nobody closes. The caption and text are
    // joined into one string, for example "Information: Please check marked fields.", which the
    // tests compare whole.
    void showMessageBox(const char* text, const char* caption) override
    {
        std::lock_guard<std::mutex> guard(lock);
        shownMessages.push_back(std::string(caption) + ": " + text);
    }

private:
    // Guards shownMessages. Tests log from worker threads and run real servers, so the reader and
    // the writer both take it.
    std::mutex lock;
    std::vector<std::string> shownMessages;
};

class DlgMainTest : public desktoptest::ProgramFolder {
protected:
    // Looks the control up by its ID on every call. The helpers below build on it, so none of them
    // keeps a handle from one dialog to the next.
    HWND item(DlgMain& dialog, unsigned long id)
    {
        return ZuWindowSystem::getDlgItem(dialog.getWindowHandle(), id);
    }
    std::string text(DlgMain& dialog, unsigned long id)
    {
        return std::string(static_cast<const char*>(ZuWindowSystem::getWindowText(item(dialog, id))));
    }
    void setText(DlgMain& dialog, unsigned long id, const std::string& value)
    {
        ZuWindowSystem::setWindowText(item(dialog, id), value.c_str());
    }
    // Asks the check box itself and not settings(), so a tick that has not been saved yet is seen
    // too.
    bool checked(DlgMain& dialog, unsigned long id)
    {
        return ZuWindowSystem::sendMessage(item(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    // Sends just the command with the control's ID and does not touch a check box's tick, so a
    // test that wants a new tick sets it with BM_SETCHECK first. The message is sent, not posted:
    // the tests look at the outcome on the very next line.
    void click(DlgMain& dialog, unsigned long id)
    {
        ZuWindowSystem::sendMessage(dialog.getWindowHandle(), WM_COMMAND, id, 0);
    }
    // The site answers on port within the deadline (messages are served meanwhile).
    bool siteAnswers(unsigned port)
    {
        // Looks for the text that writeSite puts into index.html, so an error page or an empty
        // response does not count as an answer. One probe can wait up to two seconds for data, the
        // receive timeout in httpGet, and messages are not served during that time.
        return guitest::pumpUntil(
            [&] { return httpGet(port, "/index.html").find("desktop site") != std::string::npos; },
            20000);
    }
    // The dialog's exit ended the message loop (WM_QUIT) within the deadline; other messages are
    // served meanwhile.
    static bool loopEnds()
    {
        // A loop of its own is needed because the result wanted here is WM_QUIT itself. getMessage
        // gives 0 for it and 1 for an ordinary message, which is dispatched so that the dialog can
        // go on with its exit. With any other result the loop just goes round and checks the
        // deadline again, which the 50 ms wait keeps possible when no message comes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            ZuMessage message;
            int got = ZuWindowSystem::getMessage(message, 50);
            if (got == 0)
                return true;
            if (got == 1)
                ZuWindowSystem::dispatchMessage(message);
        }
        return false;
    }
    // A site and settings for a server on port on loopback, plain HTTP only.
    void writeSite(unsigned port)
    {
        // The shipped settings have to be copied before init.txt is written, because the copy
        // overwrites existing files and could replace the test's own init.txt. Overwriting also
        // allows a second call in the same test, as the restart test makes to change the port.
        std::filesystem::copy(std::string(CORVANE_TEST_SOURCE_DIR) + "/../dist/cfg", dir + "/cfg",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        writeFile("www/index.html", "desktop site\n");
        // With noHTTPS set, one reserved port is enough for the server.
        writeFile("cfg/init.txt", "httpHost=127.0.0.1\r\nhttpPort=" + std::to_string(port) +
                                      "\r\nnoHTTPS=true\r\ndocPath=" + dir + "/www\r\n");
        // Puts a log folder in place; the tests later read status.log and error.log from it.
        writeFile("log/.keep", "");
    }
};

// Settings go from the files into the controls, are edited there, saved, and then read by a second
// dialog that shares nothing with the first but the folder.
TEST_F(DlgMainTest, SettingsRoundTripThroughTheFiles)
{
    // The values are chosen so that a rule of the reader shows up as a difference: the two hosts
    // differ, the HTTPS port is zero, threads is missing and docPath is relative. autoFinish and
    // startURL are there to be dropped by the save.
    writeFile("cfg/init.txt",
              "httpHost=example.test\r\nhttpPort=8080\r\nhttpsHost=other.test\r\nhttpsPort=0\r\n"
              "noHTTPS=true\r\ndocPath=site\r\nstartURL=http://x/\r\nautoFinish=5\r\n"
              "openURL=http://example.test/\r\n");
    writeFile("cfg/speed.txt", "receive_timeout=7000\r\n");
    TestDialog dialog(ServerComponents(), setup());
    dialog.show(false);

    // The reader's own rules: httpsHost follows httpHost, a zero HTTPS port is 443, a missing
    // threads key gives one worker, a relative document path becomes absolute.
    ServerCFG& cfg = dialog.settings();
    EXPECT_STREQ(cfg.httpsHost, "example.test");
    EXPECT_EQ(cfg.httpsPort, 443);
    EXPECT_EQ(cfg.threads, 1);
    EXPECT_EQ(cfg.receive_timeout, 7000);
    EXPECT_STREQ(cfg.startURL, "http://example.test/");
    EXPECT_EQ(text(dialog, DlgMain::ID_HOST), "example.test");
    EXPECT_EQ(text(dialog, DlgMain::ID_HTTP_PORT), "8080");
    EXPECT_EQ(text(dialog, DlgMain::ID_DOC_PATH), dir + "/site");
    EXPECT_TRUE(checked(dialog, DlgMain::ID_NO_HTTPS));
    EXPECT_FALSE(ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::ID_HTTPS_PORT)));
    EXPECT_FALSE(checked(dialog, DlgMain::ID_AUTOSTART));

    // Clearing "No HTTPS" enables the port edit at once.
    ZuWindowSystem::sendMessage(item(dialog, DlgMain::ID_NO_HTTPS), BM_SETCHECK, BST_UNCHECKED, 0);
    // BM_SETCHECK has changed the tick alone; this command is what gives the dialog the occasion
    // to enable the port edit.
    click(dialog, DlgMain::ID_NO_HTTPS);
    EXPECT_TRUE(ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::ID_HTTPS_PORT)));

    setText(dialog, DlgMain::ID_HOST, "changed.test");
    setText(dialog, DlgMain::ID_HTTPS_PORT, "8443");
    // Saves without starting a server. One host edit feeds both host keys, so changed.test must
    // turn up under httpHost and httpsHost.
    dialog.saveSettings();
    std::string saved = readFile("cfg/init.txt");
    EXPECT_NE(saved.find("httpHost=changed.test\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("httpsHost=changed.test\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("httpsPort=8443\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("noHTTPS=false\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("openURL=http://example.test/\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("autoFinish"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("startURL"), std::string::npos) << saved;

    // Read back by a second dialog.
    TestDialog again(ServerComponents(), setup());
    again.show(false);
    EXPECT_EQ(text(again, DlgMain::ID_HOST), "changed.test");
    EXPECT_EQ(again.settings().httpsPort, 8443);
    EXPECT_FALSE(again.settings().noHTTPS);
}

TEST_F(DlgMainTest, AutostartEntryFollowsTheCheckBox)
{
    // "-firststart" ticks the box; saving writes the entry, unticking removes it.
    writeFile("cfg/speed.txt", "");
    // No server is started here, so default components are enough; the tests that really run one
    // pass ServerComponents::builtIn().
    TestDialog dialog(ServerComponents(), setup("-firststart"));
    dialog.show(false);
    EXPECT_TRUE(checked(dialog, DlgMain::ID_AUTOSTART));
    dialog.saveSettings();
    // Has to stop the test on failure, as the next line reads the entry's file.
    ASSERT_TRUE(AutostartEntry::exists());
    // The entry lies inside the program folder because SetUp points XDG_CONFIG_HOME to its config
    // directory, so the user's real autostart folder is left alone.
    std::string entry = readFile("config/autostart/corvane.desktop");
    EXPECT_NE(entry.find("Exec=\"" + dir + "/corvane\" -autostart\n"), std::string::npos) << entry;

    // No command follows this tick, unlike with "No HTTPS": the save reads the box's state itself.
    ZuWindowSystem::sendMessage(item(dialog, DlgMain::ID_AUTOSTART), BM_SETCHECK, BST_UNCHECKED, 0);
    dialog.saveSettings();
    EXPECT_FALSE(AutostartEntry::exists());
}

TEST_F(DlgMainTest, ExecLineQuotesTheProgramPath)
{
    // Two layers of escaping are stacked. Inside the quotes a dollar sign, backtick, double quote
    // or backslash gets a backslash, and then every backslash is doubled for the string value of
    // the desktop file. So $ becomes \$ and then \\$, while a single backslash ends up as four. A
    // percent sign is doubled instead, since a lone one would begin a field code. The literals
    // below double the backslashes once more for C++.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/corvane/corvane", "\"/opt/corvane/corvane\" -autostart"},
        {"/home/a b/corvane", "\"/home/a b/corvane\" -autostart"},
        {"/x/$HOME`id`/c", "\"/x/\\\\$HOME\\\\`id\\\\`/c\" -autostart"},
        {"/x/50%/c\"q\\", "\"/x/50%%/c\\\\\"q\\\\\\\\\" -autostart"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(AutostartEntry::execValue(c.path), c.exec) << c.path;
    // A desktop entry holds one key per line, so a path with a line break is refused with an
    // exception and not written in a damaged form.
    EXPECT_THROW(AutostartEntry::execValue("/x/new\nline"), ZuException);
}

// One dialog goes through start, restart on another port and final stop, so the state left by one
// run is the starting point of the next.
TEST_F(DlgMainTest, StartStopAndRestartARealServer)
{
    unsigned port = freePort();
    writeSite(port);
    TestDialog dialog(ServerComponents::builtIn(), setup());
    dialog.show(false);

    click(dialog, DlgMain::CMD_START);
    ASSERT_TRUE(siteAnswers(port)) << readFile("log/error.log");
    // The port may answer before the dialog has handled the messages about it, so the button's
    // state is waited for and not read once.
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return !ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_START)); }));
    EXPECT_TRUE(ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_STOP)));
    ASSERT_TRUE(guitest::pumpUntil([&] {
        return text(dialog, DlgMain::ID_STATUS) == "Corvane with PHP 5.4.3 running ...";
    }));

    // A restart re-reads the settings once the run has ended: the server comes back on a new
    // port. (The manager reports a "restart" file this way and then ends its run.)
    unsigned second = freePort();
    // The running server keeps its old port; the rewritten file matters when the settings are read
    // again between the two runs.
    writeSite(second);
    // The wish to restart must be known before the run ends, so it comes before Stop. The same
    // Stop click further down, without restart() ahead of it, ends the server for good.
    dialog.restart();
    click(dialog, DlgMain::CMD_STOP);
    ASSERT_TRUE(siteAnswers(second)) << readFile("log/error.log") << readFile("log/status.log");
    // An empty response means that nobody listens on the first port any more, so the server has
    // moved and does not run twice.
    EXPECT_EQ(httpGet(port, "/index.html"), "");

    click(dialog, DlgMain::CMD_STOP);
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isServerActive(); }, 20000));
    EXPECT_EQ(httpGet(second, "/index.html"), "");
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_START)); }));
    EXPECT_FALSE(ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_STOP)));
    std::string status = readFile("log/status.log");
    EXPECT_NE(status.find("Webserver starting ..."), std::string::npos) << status;
    EXPECT_NE(status.find("Restart signal received"), std::string::npos) << status;
    EXPECT_NE(status.find("Webserver stopped"), std::string::npos) << status;
    // A normal start, restart and stop must not raise a message box.
    EXPECT_TRUE(dialog.messages().empty());
}

TEST_F(DlgMainTest, AnAutomaticStartWithoutATrayShowsTheWindowMinimised)
{
    // Headless there is no tray: after the last attempt the window must become reachable.
    unsigned port = freePort();
    writeSite(port);
    TestDialog dialog(ServerComponents::builtIn(), setup("-autostart"));
    dialog.show(false);
    // The "-autostart" option starts the server with no click, and the window stays hidden at
    // first.
    EXPECT_FALSE(ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()));
    ASSERT_TRUE(siteAnswers(port));
    // The whole time the dialog may spend trying for a tray icon: the number of attempts times the
    // pause between them, in milliseconds. Ten seconds are added below for a slow machine.
    const int attempts = DlgMain::TRAY_ATTEMPTS * static_cast<int>(DlgMain::TRAY_RETRY_MS);
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()); },
        attempts + 10000));
    EXPECT_FALSE(dialog.hasTrayIcon());
    // Visible and minimised hold together: the window can be reached, yet does not open over the
    // user's work.
    EXPECT_TRUE(ZuWindowSystem::getRecord(dialog.getWindowHandle())->minimized);
}

TEST_F(DlgMainTest, AnEmptyHostIsMarkedAndNothingIsSaved)
{
    TestDialog dialog(ServerComponents(), setup());
    dialog.show(false);
    setText(dialog, DlgMain::ID_HOST, "");
    click(dialog, DlgMain::CMD_START);
    EXPECT_FALSE(dialog.isServerActive());
    // The test has not written init.txt itself, so its existence would prove that the refused
    // start had saved something.
    EXPECT_FALSE(std::filesystem::exists(dir + "/cfg/init.txt"));
    // Stops the test when there is no message, because the next line takes the first one.
    ASSERT_EQ(dialog.messages().size(), 1u);
    EXPECT_EQ(dialog.messages()[0], "Information: Please check marked fields.");
}

TEST_F(DlgMainTest, LogLinesFromServerThreadsReachTheStatusLineAndFiles)
{
    writeFile("log/.keep", "");
    TestDialog dialog(ServerComponents(), setup());
    dialog.show(false);

    // The calls come from a thread that does not own the window. The level decides where a line
    // goes: level 1 is expected on the status line and in status.log, level 0 is looked for in the
    // file.
    std::thread worker([&] {
        dialog.log("worker says hello", 1, nullptr);
        dialog.log("quiet line", 0, nullptr);
    });
    // Joining first makes sure both calls have returned; the status line itself may still need
    // messages to be served, hence the wait after it.
    worker.join();
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return text(dialog, DlgMain::ID_STATUS) == "worker says hello"; }));
    std::string status = readFile("log/status.log");
    EXPECT_NE(status.find(": worker says hello\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find(": quiet line\r\n"), std::string::npos) << status;

    // A negative level marks an error: the text goes to a message box and to error.log, while the
    // status line shows a general hint to that file.
    std::thread failing([&] { dialog.log("Wrong pass-phrase for key.pem", -2, nullptr); });
    failing.join();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.messages().empty(); }));
    EXPECT_EQ(dialog.messages()[0], "Information: Wrong pass-phrase for key.pem");
    EXPECT_EQ(text(dialog, DlgMain::ID_STATUS), "Error occurred. Please see error.log");
    EXPECT_NE(readFile("log/error.log").find(": Wrong pass-phrase for key.pem\r\n"),
              std::string::npos);
    // Level 3 text must stay out of status.log.
    dialog.log("header block", 3, nullptr);
    EXPECT_EQ(readFile("log/status.log").find("header block"), std::string::npos);
}

TEST_F(DlgMainTest, ExitWhileTheServerRunsStopsItAndEndsTheLoop)
{
    unsigned port = freePort();
    writeSite(port);
    TestDialog dialog(ServerComponents::builtIn(), setup());
    dialog.show(false);
    click(dialog, DlgMain::CMD_START);
    ASSERT_TRUE(siteAnswers(port));

    // Exit asks the server to stop; once its run has ended the exit is carried out.
    click(dialog, DlgMain::CMD_EXIT);
    // The click alone does not end the loop while a server runs. Messages have to be served here
    // so that the dialog learns of the run's end and completes the exit.
    ASSERT_TRUE(loopEnds());
    EXPECT_FALSE(dialog.isServerActive());
    EXPECT_EQ(httpGet(port, "/index.html"), "");
    EXPECT_NE(readFile("log/status.log").find("Webserver stopped"), std::string::npos);
    EXPECT_NE(readFile("cfg/init.txt").find("httpPort=" + std::to_string(port)), std::string::npos);
}

TEST_F(DlgMainTest, TheEndOfTheSessionSavesStopsAndRefusesAnOpenPassPhraseQuestion)
{
    unsigned port = freePort();
    writeSite(port);
    // The added autoFinish line is a marker: it is gone from the file at the end only if the
    // dialog has really rewritten it.
    writeFile("cfg/init.txt", readFile("cfg/init.txt") + "autoFinish=5\r\n");
    // Held by pointer so that the test can destroy the dialog before its own end and check what
    // the destruction leaves behind.
    auto dialog = std::make_unique<TestDialog>(ServerComponents::builtIn(), setup("-autostart"));
    dialog->show(false);
    ASSERT_TRUE(siteAnswers(port));
    // A listener's question for a key pass-phrase is open when the session ends.
    keyPasswordCache.setPrompt(&DlgPassword::ask);
    // getPassword blocks until the question is answered or refused, so it needs a thread of its
    // own while this one serves the messages.
    auto question = std::async(std::launch::async, [] {
        ZuString passPhrase;
        return keyPasswordCache.getPassword("/keys/session.key", passPhrase);
    });
    // The question must be open before the session ends; otherwise the test would cover a question
    // that is refused from the start.
    ASSERT_TRUE(guitest::pumpUntil([] { return DlgPassword::openWindow() != 0; }));

    // What the program's signal thread posts for SIGTERM, SIGHUP and SIGINT.
    ZuWindowSystem::postMessage(dialog->getWindowHandle(), WM_QUERYENDSESSION, 0, 0);
    ASSERT_TRUE(loopEnds());
    // Checking readiness first keeps get() from blocking the test run if the question was not
    // released.
    ASSERT_EQ(question.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(question.get());
    // The key cache is shared by the whole process, so the test takes its entry out again.
    keyPasswordCache.remove("/keys/session.key");
    EXPECT_TRUE(dialog->messages().empty());
    // The settings are saved in the desktop program's own keys.
    std::string saved = readFile("cfg/init.txt");
    EXPECT_NE(saved.find("httpPort=" + std::to_string(port) + "\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("autoFinish"), std::string::npos) << saved;
    EXPECT_NE(saved.find("openURL="), std::string::npos) << saved;
    // The server stops as the dialog goes.
    dialog.reset();
    EXPECT_EQ(httpGet(port, "/index.html"), "");
    EXPECT_NE(readFile("log/status.log").find("Webserver stopped"), std::string::npos);
}

TEST_F(DlgMainTest, AFailedRunIsReportedAndStartIsOfferedAgain)
{
    // Without the shipped FTP settings the run ends with an error.
    unsigned port = freePort();
    // writeSite is not used here because it would copy the shipped settings, cfg/ftp.txt among
    // them, and the run would not fail.
    writeFile("log/.keep", "");
    writeFile("cfg/init.txt", "httpHost=127.0.0.1\r\nhttpPort=" + std::to_string(port) +
                                  "\r\nnoHTTPS=true\r\n");
    TestDialog dialog(ServerComponents::builtIn(), setup());
    dialog.show(false);
    click(dialog, DlgMain::CMD_START);
    ASSERT_TRUE(guitest::pumpUntil(
        [&] {
            // The end of the run and the button's return are awaited together, as they need not
            // happen at the same moment.
            return !dialog.isServerActive() &&
                   ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_START));
        },
        20000));
    EXPECT_NE(readFile("log/error.log").find("cfg/ftp.txt"), std::string::npos);
    EXPECT_FALSE(ZuWindowSystem::isWindowEnabled(item(dialog, DlgMain::CMD_STOP)));
}

TEST_F(DlgMainTest, UnreadableSettingsEndTheProgram)
{
    // The bytes FF and FE cannot occur in UTF-8 text, which makes the document path unreadable.
    writeFile("cfg/init.txt", "httpHost=127.0.0.1\r\ndocPath=bad\xFF\xFEpath\r\n");
    TestDialog dialog(ServerComponents(), setup());
    dialog.show(false);
    // No command is sent before this: the dialog has to end the message loop by itself.
    EXPECT_TRUE(loopEnds());
    EXPECT_FALSE(ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()));
}

TEST_F(DlgMainTest, CloseHidesAndExitEndsTheLoop)
{
    writeFile("cfg/speed.txt", "");
    TestDialog dialog(ServerComponents(), setup());
    dialog.show(false);
    EXPECT_TRUE(ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()));
    // The close box just hides the window; the dialog lives on, and CMD_SHOW brings the same
    // window back.
    ZuWindowSystem::sendMessage(dialog.getWindowHandle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()));
    click(dialog, DlgMain::CMD_SHOW);
    EXPECT_TRUE(ZuWindowSystem::isWindowVisible(dialog.getWindowHandle()));

    click(dialog, DlgMain::CMD_EXIT);
    EXPECT_TRUE(loopEnds());
    // The test wrote no init.txt, so localhost is the default host, and finding it shows that the
    // exit saved the settings.
    EXPECT_NE(readFile("cfg/init.txt").find("httpHost=localhost\r\n"), std::string::npos);
}

}  // namespace
