// corvane: the desktop program's entry. One desktop program runs per user: a second start (or a
// start while a console program runs) shows a message and ends.

#include "desktop/DlgMain.h"
#include "desktop/DlgPassword.h"
#include "desktop/ShowRequest.h"
#include "gui/ZuGuiSystem.h"
#include "gui/ZuWindowSystem.h"
#include "http/KeyPasswordCache.h"
#include "runtime/InstanceLock.h"
#include "runtime/ProductInfo.h"
#include "runtime/ServerComponents.h"

#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    ZuString lockPath = InstanceLock::defaultPath();
    InstanceLock instance(lockPath, true);
    ZuGuiSystem::install();
    try {
        ZuSystem::startup(PRODUCT_BANNER);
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
        ServerComponents components = ServerComponents::builtIn();
        if (components.fastCgiPool != nullptr)
            components.fastCgiPool->createJobObject();
        ZuSystem::setCurrentDirectory(g_systemInfo.getProgramDirectory());

        DlgMain::Setup setup;
        setup.programDir = g_systemInfo.getProgramDirectory();
        setup.programFile = g_systemInfo.getProgramFilename();
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                setup.commandLine += " ";
            setup.commandLine += argv[i];
        }
        DlgMain::registerTemplates();
        DlgPassword::registerTemplates();
        keyPasswordCache.setPrompt(&DlgPassword::ask);
        {
            DlgMain dialog(components, setup);
            dialog.show(false);
            ShowRequest showRequests;
            if (instance.isHeld()) {
                HWND window = dialog.getWindowHandle();
                showRequests.listen(ShowRequest::socketPath(lockPath), [window] {
                    ZuWindowSystem::postMessage(window, WM_COMMAND, DlgMain::CMD_SHOW, 0);
                });
            }
            ZuSystem::messageLoop(dialog.getWindowHandle(), 0);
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
