// corvane: the desktop program's entry. One desktop program runs per user: a second start (or a
// start while a console program runs) shows a message and ends. The end of the desktop session
// (SIGTERM, SIGHUP, SIGINT) ends it the way a log-off does.

#include "desktop/DlgMain.h"
#include "desktop/DlgPassword.h"
#include "desktop/ShowRequest.h"
#include "gui/ZuGuiSystem.h"
#include "gui/ZuWindowSystem.h"
#include "http/KeyPasswordCache.h"
#include "runtime/InstanceLock.h"
#include "runtime/ProductInfo.h"
#include "runtime/ServerComponents.h"
#include "scripts/PHPModule.h"

#include "OsProcess.h"
#include "OsSignals.h"
#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <csignal>
#include <cstring>
#include <mutex>

namespace {

// The show state the desktop start-up takes (the system's default; not used on this platform).
constexpr int SHOW_DEFAULT = 10;

// The program's arguments as one command line: separated by blanks, an argument that holds a
// blank or is empty in double quotes.
ZuString commandLineOf(int argc, char** argv)
{
    ZuString line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += " ";
        bool quote = argv[i][0] == '\0' || std::strpbrk(argv[i], " \t") != nullptr;
        if (quote)
            line += "\"";
        line += argv[i];
        if (quote)
            line += "\"";
    }
    return line;
}

// Where the signal thread sends the end of the session: the main dialog while its message loop
// runs (a SessionEndTarget lives), nothing before and after.
std::mutex sessionEndLock;
HWND sessionEndWindow = 0;

struct SessionEndTarget {
    explicit SessionEndTarget(HWND window) { set(window); }
    ~SessionEndTarget() { set(0); }
    static void set(HWND window)
    {
        std::lock_guard<std::mutex> guard(sessionEndLock);
        sessionEndWindow = window;
    }
};

void onSessionEnd(int)
{
    std::lock_guard<std::mutex> guard(sessionEndLock);
    if (sessionEndWindow != 0)
        ZuWindowSystem::postMessage(sessionEndWindow, WM_QUERYENDSESSION, 0, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists (the view starts some), so that only the signal thread takes the
    // end of the session; a signal that comes before the dialog runs waits for it.
    os::blockTerminationSignals();
    // As in the console program: script answers' freed memory stays for the next request.
    os::keepFreedMemoryUpTo(1024 * 1024);
    ZuString lockPath = InstanceLock::defaultPath();
    InstanceLock instance(lockPath, true);
    ZuGuiSystem::install();
    try {
        ZuSystem::startup(PRODUCT_BANNER, os::programLoadAddress(), nullptr,
                          commandLineOf(argc, argv), SHOW_DEFAULT, 0);
        if (instance.alreadyExists()) {
            // A running desktop program shows its window; otherwise (a console program holds
            // the lock) the message tells why nothing starts.
            if (ShowRequest::send(ShowRequest::socketPath(lockPath))) {
                ZuSystem::shutdown();
                return 0;
            }
            ZuSystem::showMessage(nullptr,
                                  "Corvane is still running.\r\nPlease check the Taskbar Icon.",
                                  "Info", true);
            ZuSystem::shutdown();
            return 0;
        }
        // The desktop program has no console: the engine's own log messages are dropped.
        PHPModule::setConsoleLog(false);
        ServerComponents components = ServerComponents::builtIn();
        if (components.fastCgiPool != nullptr)
            components.fastCgiPool->createJobObject();
        ZuSystem::setCurrentDirectory(g_systemInfo.getProgramDirectory());

        DlgMain::Setup setup;
        setup.programDir = g_systemInfo.getProgramDirectory();
        setup.programFile = g_systemInfo.getProgramFilename();
        setup.commandLine = g_systemInfo.getCommandLine();
        DlgMain::registerTemplates();
        DlgPassword::registerTemplates();
        keyPasswordCache.setPrompt(&DlgPassword::ask);
        {
            DlgMain dialog(components, setup);
            dialog.show(false);
            ShowRequest showRequests;
            HWND window = dialog.getWindowHandle();
            if (instance.isHeld()) {
                showRequests.listen(ShowRequest::socketPath(lockPath), [window] {
                    ZuWindowSystem::postMessage(window, WM_COMMAND, DlgMain::CMD_SHOW, 0);
                });
            }
            SessionEndTarget sessionEnd(window);
            os::startSessionEndSignalThread(&onSessionEnd);
            ZuSystem::messageLoop(window, 0);
        }
    } catch (ZuException& e) {
        ZuException copy(e);
        ZuSystem::showMessage(nullptr, copy.toString(), "Error", true);
    } catch (...) {
    }
    try {
        ZuSystem::shutdown();
    } catch (...) {
    }
    return 0;
}
