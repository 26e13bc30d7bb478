/*
 * Runs the server's desktop window: settings move between files, cfg and the dialog's controls,
 * and runCommand turns button, tray menu and posted commands into server calls. Reports travel the
 * other way: onStarted, onStopped and log may run on other threads, so they keep text under
 * statusLock and leave screen work to postUi, which brings it to the window's thread. For a
 * restart or a pending exit, onStopped starts a helper thread that waits for the server and then
 * posts Start or Exit. The controls must be bound in onDialogInit before loadSettings fills them.
 */
#include "desktop/DlgMain.h"

#include "desktop/AutostartEntry.h"
#include "desktop/DlgPassword.h"

#include "gui/ZuBitmap.h"
#include "gui/ZuTrayIcon.h"
#include "gui/ZuWindowSystem.h"
#include "gui/ZuWindowView.h"
#include "runtime/ProductInfo.h"

#include "OsText.h"
#include "ZuException.h"
#include "ZuSystem.h"

#include <chrono>
#include <cstdio>

namespace {

// Also the tray icon's tip until the first UI_STATUS update replaces it.
constexpr const char* WINDOW_TITLE = "Corvane with PHP 5.4.3";
// Stands in the status line for every message below level 0; the message itself goes to the log.
constexpr const char* ERROR_STATUS = "Error occurred. Please see error.log";
constexpr const char* PRODUCT_WEBSITE = "https://corvane.org/";
// The longest text of the status line and of the document path edit, in characters.
constexpr ZuULong MAX_TEXT = 4096;

}  // namespace

void DlgMain::registerTemplates()
{
    ZuDialogTemplate t;
    t.title = "Corvane 0.9";
    t.fontName = "MS Shell Dlg";
    t.points = 8;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.exStyle = WS_EX_APPWINDOW;
    t.width = 262;
    t.height = 126;
    const ZuULong edit = WS_TABSTOP | ES_AUTOHSCROLL;
    // Labels share the id 0xFFFF because no code looks them up; the status line is a STATIC with
    // an id of its own, as its text changes.
    t.items = {
        {0xFFFF, "STATIC", "Webserver Host / IP", 0, 0, 7, 7, 66, 8},
        {ID_HOST, "EDIT", "", edit, WS_EX_CLIENTEDGE, 7, 18, 102, 14},
        {0xFFFF, "STATIC", "HTTP-Port", 0, 0, 115, 7, 34, 8},
        {ID_HTTP_PORT, "EDIT", "", edit, WS_EX_CLIENTEDGE, 115, 18, 40, 14},
        {0xFFFF, "STATIC", "HTTPS-Port", 0, 0, 162, 7, 38, 8},
        {ID_HTTPS_PORT, "EDIT", "", edit, WS_EX_CLIENTEDGE, 162, 18, 40, 14},
        {ID_NO_HTTPS, "BUTTON", "No HTTPS", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 210, 20, 47, 10},
        {0xFFFF, "STATIC", "Document Path", 0, 0, 7, 39, 50, 8},
        {ID_DOC_PATH, "EDIT", "", edit, WS_EX_CLIENTEDGE, 7, 50, 215, 14},
        {CMD_BROWSE, "BUTTON", "...", WS_TABSTOP, 0, 225, 50, 30, 14},
        {ID_AUTOSTART, "BUTTON", "Start automatically when System starts up (no NT-Service!)",
         WS_TABSTOP | BS_AUTOCHECKBOX, 0, 8, 73, 206, 10},
        {ID_STATUS, "STATIC", "", 0, 0, 7, 90, 248, 8},
        {CMD_START, "BUTTON", "Start", WS_TABSTOP, 0, 7, 104, 50, 14},
        {CMD_STOP, "BUTTON", "Stop", WS_TABSTOP, 0, 62, 104, 50, 14},
    };
    ZuWindowSystem::addDialogTemplate(DIALOG_ID, t);
}

DlgMain::DlgMain(ServerComponents components, Setup setup)
    : ZuDialog(nullptr, DIALOG_ID)
    , ControlMapper(this)
    , setup(std::move(setup))
    , components(components)
    , server(components)
    , logWriter("log", stdout)
{
    // Nothing goes to a console: every level is below the console level.
    logWriter.setLevel(-100);
    // The factory may be absent. dnsServer then stays null, which is why each use tests it first.
    if (components.createDnsServer)
        dnsServer = components.createDnsServer();
}

// The order matters: the bindings go while the dialog still exists, the server is stopped before
// the join because run() itself waits for the server, and the window goes last because the helper
// thread posts to its handle.
DlgMain::~DlgMain()
{
    try {
        ControlMapper::clear();
    } catch (...) {
    }
    server.stop(true, 0xFFFFFFFF);
    reissueThread.join(0xFFFFFFFF);
    try {
        if (dnsServer)
            dnsServer->stop(true, 1000);
    } catch (...) {
    }
    // After exit() the flag is already false, so the icon is not removed twice.
    if (trayIconShown)
        ZuTrayIcon::remove(getWindowHandle(), TRAY_ICON_ID);
    ZuWindow::destroy();
}

bool DlgMain::hasCommandLineFlag(const char* flag) const
{
    // A plain substring search: the flag may stand anywhere in the command line, position 0
    // included.
    return setup.commandLine.indexOf(flag) >= 0;
}

void DlgMain::showMessageBox(const char* text, const char* caption)
{
    ZuSystem::showMessage(this, text, caption, false);
}

void DlgMain::showAndRaise()
{
    showWindow();
    setForegroundWindow(false);
}

// ---- initialisation and settings ----

void DlgMain::onDialogInit()
{
    // A ZuException from any step below is shown and then ends the program through exit(), so no
    // half-built window stays behind.
    try {
        setWindowText(WINDOW_TITLE);
        setIcon(ZuBitmap::PROGRAM_ICON);
        statusLabel.create(this, "status", ID_STATUS);
        trayItems.create();
        trayItems.addItem(CMD_SHOW, "Basic Configuration");
        trayItems.addItem(CMD_ADMIN_PANEL, "/cvadmin/ Panel");
        trayItems.addSeparator();
        trayItems.addItem(CMD_WEBSITE, "Website of Corvane");
        trayItems.addSeparator();
        trayItems.addItem(CMD_EXIT, "Exit Corvane");
        trayMenu.create();
        trayMenu.addSubMenu(trayItems, "");
        startButton.create(this, "btSart", CMD_START);
        stopButton.create(this, "btStop", CMD_STOP);
        stopButton.enableWindow(false);

        // The mapper keeps the addresses of these members. The ports go through unsigned members
        // because cfg holds them in another type; loadSettings and start convert them. The
        // document path has no binding: getDocPath and setDocPath carry it.
        addText(ID_HOST, &cfg.httpHost);
        addUnsigned(ID_HTTP_PORT, &httpPort);
        addUnsigned(ID_HTTPS_PORT, &httpsPort);
        addCheck(ID_AUTOSTART, &autostart);
        addCheck(ID_NO_HTTPS, &cfg.noHTTPS);
        setRequired(ID_HOST, true);
        setRequired(ID_HTTP_PORT, true);
        // Must follow the bindings, since writeAll fills just the controls bound so far.
        loadSettings();

        // The tray icon; further attempts run from a timer, so the window never freezes.
        tryAddTrayIcon();
        // With the attempt above counted, five attempts at 2000 ms intervals put the last one
        // about 8 seconds after the first.
        if (!trayIconShown)
            ZuWindowSystem::setTimer(getWindowHandle(), TRAY_TIMER, TRAY_RETRY_MS);

        cfg.autostarted = hasCommandLineFlag("-autostart");
        if (cfg.enableDNSServer && dnsServer) {
            try {
                dnsServer->setControl(this);
                dnsServer->start();
                dnsStarted = true;
            } catch (const ZuSocketException&) {
                // On an automatic start the network may not be ready yet, so a socket failure is
                // retried from onWindowTimerTick. On a start by the user it goes to the outer
                // catch and ends the program.
                if (!cfg.autostarted)
                    throw;
                setTimer(DNS_RETRY_MS);
            }
        }
        if (cfg.autostarted) {
            runCommand(CMD_START);
            // Without a tray the window would be out of reach: it shows, minimised.
            if (!trayIconShown && trayAttempts >= TRAY_ATTEMPTS) {
                showWindow();
                minimizeWindow();
            }
            // An automatic start leaves the window hidden; the tray icon brings it up.
            return;
        }
        if (cfg.forceGUIAutostart)
            runCommand(CMD_START);
        showAndRaise();
    } catch (const ZuException& e) {
        ZuSystem::showException(this, e);
        exit();
    }
}

void DlgMain::tryAddTrayIcon()
{
    ++trayAttempts;
    trayIconShown = ZuTrayIcon::add(getWindowHandle(), TRAY_ICON_ID, TRAY_MESSAGE,
                                    ZuBitmap::findIconResource(ZuBitmap::PROGRAM_ICON),
                                    WINDOW_TITLE, trayMenu);
}

void DlgMain::loadSettings()
{
    // Comes first because cfg/ and log/ are found relative to the current directory.
    if (setup.programDir.length() > 0)
        ZuSystem::setCurrentDirectory(setup.programDir);
    cfg.readDesktopConfig(this);
    // With "-firststart" the box is ticked although no entry exists yet; the next saveSettings
    // then creates the entry.
    autostart = AutostartEntry::exists() || hasCommandLineFlag("-firststart");
    httpPort = static_cast<unsigned>(cfg.httpPort);
    httpsPort = static_cast<unsigned>(cfg.httpsPort);
    // Before the window exists just the variables are loaded; there are no controls to fill.
    if (getWindowHandle() != 0) {
        ZuWindowSystem::enableWindow(ZuWindowSystem::getDlgItem(getWindowHandle(), ID_HTTPS_PORT),
                                     !cfg.noHTTPS);
        writeAll();
        setDocPath();
    }
}

void DlgMain::saveSettings()
{
    // Failures are swallowed so that a start or an exit goes on. A failed config write also skips
    // the autostart entry. cfg.docPath is written as the last load, folder choice or getDocPath
    // left it.
    try {
        readAll();
        cfg.httpPort = static_cast<int>(httpPort);
        cfg.httpsPort = static_cast<int>(httpsPort);
        cfg.writeDesktopConfig();
        if (autostart)
            AutostartEntry::write(setup.programFile);
        else
            AutostartEntry::remove();
    } catch (const ZuException&) {
    }
}

void DlgMain::getDocPath()
{
    ZuString text = ZuWindowSystem::getWindowText(
        ZuWindowSystem::getDlgItem(getWindowHandle(), ID_DOC_PATH));
    cfg.docPath = text;
}

void DlgMain::setDocPath()
{
    // Checked before the edit is touched, so a rejected path leaves the old text on screen.
    if (!os::isUsablePath(cfg.docPath) || cfg.docPath.length() > MAX_TEXT)
        throw ZuException("Invalid UTF8 characters in path or path too long", -1);
    ZuWindowSystem::setWindowText(ZuWindowSystem::getDlgItem(getWindowHandle(), ID_DOC_PATH),
                                  cfg.docPath);
}

void DlgMain::setStatusText()
{
    ZuString text = getStatusText();
    // The limit is 4096 * 4 = 16384; a longer text leaves the label as it was.
    if (text.length() <= MAX_TEXT * 4)
        statusLabel.setText(text);
}

ZuString DlgMain::getStatusText()
{
    // log() replaces the text on other threads. The returned string is built while the lock is
    // still held.
    std::lock_guard<std::mutex> guard(statusLock);
    return statusText;
}

// ---- commands and window messages ----

void DlgMain::onDialogClose()
{
    // Closing just hides the window; the program goes on until an Exit command or the end of the
    // session.
    hideWindow();
}

void DlgMain::onPanelCommand(unsigned long id, unsigned long, ZuControl*)
{
    runCommand(id);
}

void DlgMain::runCommand(unsigned long id)
{
    try {
        switch (id) {
        case CMD_SHOW:
            showAndRaise();
            break;
        case CMD_START:
            // After a restart request the files are read again, and loadSettings also rewrites the
            // controls, so that start(), which reads the controls, picks up the new values. The
            // flag falls after the load: if loading throws, the next Start loads again.
            if (restartRequested) {
                loadSettings();
                restartRequested = false;
            }
            start();
            break;
        case CMD_STOP:
            stop();
            break;
        case CMD_BROWSE:
            browseDocPath();
            break;
        case ID_NO_HTTPS: {
            // Asks the control itself, because cfg.noHTTPS follows the tick no earlier than the
            // next readAll.
            bool ticked = ZuWindowSystem::sendMessage(
                              ZuWindowSystem::getDlgItem(getWindowHandle(), ID_NO_HTTPS),
                              BM_GETCHECK, 0, 0) == BST_CHECKED;
            ZuWindowSystem::enableWindow(ZuWindowSystem::getDlgItem(getWindowHandle(), ID_HTTPS_PORT),
                                         !ticked);
            break;
        }
        case CMD_EXIT:
            requestExit();
            break;
        case CMD_WEBSITE:
            zuOpenWithDesktop(PRODUCT_WEBSITE);
            break;
        case CMD_ADMIN_PANEL: {
            const char* host = cfg.httpHost.equals("all") ? "127.0.0.1"
                                                          : static_cast<const char*>(cfg.httpHost);
            zuOpenWithDesktop(ZuFormattedString("http://%s:%u/cvadmin/", host,
                                                static_cast<unsigned>(cfg.httpPort)));
            break;
        }
        default:
            break;
        }
    } catch (const ZuException& e) {
        ZuException copy(e);
        log(copy.getMessage(), -1, server.getConnectionInfo());
        showMessageBox(copy.getMessage(), "Information");
    }
}

long DlgMain::onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_QUERYENDSESSION) {
        // The desktop session ends (the program's signal thread reports SIGTERM, SIGHUP or
        // SIGINT this way): the settings are saved and the program ends; the server stops as the
        // dialog goes.
        exit();
    } else if (message == TRAY_MESSAGE) {
        // For tray messages lParam carries the mouse event.
        if (lParam == WM_LBUTTONDBLCLK) {
            showAndRaise();
        } else if (lParam == WM_RBUTTONDOWN) {
            showTrayMenu();
            return 1;
        }
    } else if (message == WM_TIMER && wParam == TRAY_TIMER) {
        tryAddTrayIcon();
        // Ends the retries on success or after the fifth attempt.
        if (trayIconShown || trayAttempts >= TRAY_ATTEMPTS) {
            ZuWindowSystem::killTimer(window, TRAY_TIMER);
            // An automatic start without a tray would leave the window out of reach.
            if (!trayIconShown && cfg.autostarted && !ZuWindowSystem::isWindowVisible(window)) {
                showWindow();
                minimizeWindow();
            }
        }
        return 1;
    }
    return ZuDialog::onWindowMessage(window, message, wParam, lParam);
}

void DlgMain::onWindowTimerTick()
{
    try {
        // Once the DNS server has started, further ticks do nothing.
        if (cfg.enableDNSServer && dnsServer && !dnsStarted) {
            dnsServer->start();
            dnsStarted = true;
        }
    } catch (const ZuException& e) {
        // Failures 1 to 20 stay silent. The 21st, after about 21 * 14 s = 294 s, is shown, and the
        // timer is first pushed out to 0x7FFFFFFF ms, almost 25 days.
        if (++dnsRetryCount > DNS_RETRY_LIMIT) {
            setTimer(0x7FFFFFFF);
            ZuSystem::showException(this, e);
        }
    }
}

void DlgMain::showTrayMenu()
{
    // On Windows a tray menu closes on a click elsewhere only if its owner is the foreground
    // window.
    setForegroundWindow(false);
    trayMenu.showPopup(*this);
}

void DlgMain::browseDocPath()
{
    if (!os::isUsablePath(cfg.docPath))
        throw ZuException("Invalid UTF8 characters in document path", -1);
    ZuFileSelectDialog chooser(this);
    chooser.setInitialPath(cfg.docPath);
    if (chooser.showFolderDialog("Select Document Path")) {
        cfg.docPath = chooser.getFilename();
        setDocPath();
    }
}

void DlgMain::requestExit()
{
    if (!server.isActive()) {
        exit();
        return;
    }
    // The flag is set before the shutdown, so that onStopped finds it however soon it is called.
    exitRequested = true;
    server.shutdown();
}

void DlgMain::exit()
{
    if (exited)
        return;
    // Set before anything else: messages handled while waiting below can lead here again, and the
    // flag also ends the message box loop in onWindowUserMessage.
    exited = true;
    endPassPhraseQuestions();
    saveSettings();
    if (trayIconShown) {
        ZuTrayIcon::remove(getWindowHandle(), TRAY_ICON_ID);
        trayIconShown = false;
    }
    try {
        server.stopAllWorkers();
    } catch (...) {
    }
    try {
        if (dnsServer && dnsStarted)
            dnsServer->stop(true, 200);
    } catch (...) {
    }
    hideWindow();
    ZuSystem::exit(0);
}

// A pass-phrase question still open would hold the server's stop until its time-out: it is
// answered as refused, and its dialog, which ends on its listener's thread, is given the view's
// thread (this one) until it has gone.
void DlgMain::endPassPhraseQuestions()
{
    DlgPassword::endQuestions();
    ZuWindowView* view = ZuWindowSystem::getView();
    // Without a view, or on another thread, there is nothing to pump, so the wait is left out.
    if (view == nullptr || !view->isViewThread())
        return;
    // The steady clock keeps the 5000 ms limit independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUESTION_END_MS);
    while (DlgPassword::questionsOpen() && std::chrono::steady_clock::now() < deadline)
        view->wait(20);
}

// ---- updates from other threads ----

void DlgMain::postUi(UiUpdate update)
{
    if (getWindowHandle() == 0)
        return;
    // On the window's thread the update runs at once, before postUi returns; from other threads it
    // is queued. Callers must not hold statusLock, because the handler takes it itself.
    if (ZuWindowSystem::isWindowThread(getWindowHandle()))
        onWindowUserMessage(reinterpret_cast<void*>(update), nullptr);
    else
        createUserMessage(reinterpret_cast<void*>(update), nullptr);
}

void DlgMain::onWindowUserMessage(void* wParam, void*)
{
    switch (reinterpret_cast<unsigned long>(wParam)) {
    case UI_STATUS: {
        setStatusText();
        if (trayIconShown)
            ZuTrayIcon::setTip(getWindowHandle(), TRAY_ICON_ID, getStatusText());
        break;
    }
    case UI_RUNNING:
        setButtons(true);
        break;
    case UI_STOPPED:
        setButtons(false);
        break;
    case UI_MESSAGES:
        // Once the program ends nothing waits for the user: the lines are in log/error.log.
        while (!exited) {
            ZuString text;
            {
                // The lock covers taking one message and is released before the box opens, so
                // other threads can go on logging meanwhile. One update empties the queue; a later
                // one may find nothing and leaves the loop.
                std::lock_guard<std::mutex> guard(statusLock);
                if (pendingMessages.empty())
                    break;
                text = pendingMessages.front();
                pendingMessages.pop_front();
            }
            showMessageBox(text, "Information");
        }
        break;
    default:
        break;
    }
}

void DlgMain::setButtons(bool running)
{
    startButton.enableWindow(!running);
    stopButton.enableWindow(running);
}

// ---- CorvaneControl ----

bool DlgMain::start()
{
    if (!validateAll()) {
        showMessageBox("Please check marked fields.", "Information");
        return false;
    }
    // Must precede saveSettings, or a path typed into the edit would be missing from the saved
    // file.
    getDocPath();
    saveSettings();
    // Unlike the same call inside saveSettings, a ZuException here reaches the caller.
    readAll();
    cfg.httpPort = static_cast<int>(httpPort);
    cfg.httpsPort = static_cast<int>(httpsPort);
    cfg.httpsHost = cfg.httpHost;
    // With the server running, the new settings are saved but not handed over; they take effect at
    // the next start.
    if (server.isActive())
        return true;
    log("Webserver starting ...", 1, nullptr);
    server.setConfig(this, cfg);
    bool running = server.start();
    setButtons(true);
    return running;
}

bool DlgMain::stop()
{
    if (!server.isActive())
        return false;
    log("Webserver stopping ...", 1, nullptr);
    // Does not wait; the buttons change when onStopped reports the end.
    server.stop(false, 0);
    return true;
}

void DlgMain::restart()
{
    // Just marks the wish. Once the server stops, onStopped starts the helper thread, run() posts
    // CMD_START, and runCommand reloads the settings and starts again.
    restartRequested = true;
    log("Restart signal received", 1, nullptr);
}

void DlgMain::onStarted()
{
    try {
        postUi(UI_RUNNING);
        log(ZuFormattedString("%s running ...", PRODUCT_NAME), 1, nullptr);
    } catch (...) {
    }
}

void DlgMain::onStopped()
{
    try {
        postUi(UI_STOPPED);
        log("Webserver stopped", 1, nullptr);
        if (exitRequested) {
            // This Exit may arrive while the server still counts as active and then merely asks
            // for the shutdown again; the one from run() follows after the server's end. If the
            // first already ended the program, the exited flag stops the second.
            ZuWindowSystem::postMessage(getWindowHandle(), WM_COMMAND, CMD_EXIT, 0);
            startReissueThread();
        } else if (restartRequested) {
            startReissueThread();
        }
    } catch (...) {
    }
}

void DlgMain::startReissueThread()
{
    // A thread of an earlier stop has posted its command and ends at once.
    reissueThread.join(0xFFFFFFFF);
    reissueThread.start(this);
}

void DlgMain::run()
{
    // Wait for the end of the manager's run, however long its shutdown takes.
    server.stop(true, 0xFFFFFFFF);
    // Posted rather than called, because start() and exit() work on controls and belong on the
    // window's thread.
    ZuWindowSystem::postMessage(getWindowHandle(), WM_COMMAND,
                                restartRequested ? CMD_START : CMD_EXIT, 0);
}

void DlgMain::logException(const ZuException& e, const ConnectionInfo* info)
{
    try {
        ZuException copy(e);
        log(copy.toString(), -1, info);
    } catch (...) {
    }
}

void DlgMain::log(const char* message, int level, const ConnectionInfo* info)
{
    try {
        // Levels outside -2 to 1 are dropped. Level 0 goes to the log alone, level 1 also becomes
        // the status line, and negative levels put ERROR_STATUS there. For example, -2 is written
        // to the log as -1, changes the status and queues the message for a box.
        if (level < -2 || level > 1)
            return;
        logWriter.write(message, level < 0 ? -1 : level, info);
        if (level == 0)
            return;
        {
            // The block ends before postUi, which may run the handler directly; that handler locks
            // the same non-recursive mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> guard(statusLock);
            statusText = level == 1 ? ZuString(message) : ZuString(ERROR_STATUS);
            if (level == -2)
                pendingMessages.push_back(message);
        }
        postUi(UI_STATUS);
        if (level == -2)
            postUi(UI_MESSAGES);
    } catch (...) {
    }
}

void DlgMain::doCommand(int type)
{
    // Other types are ignored, and the results of start and stop are dropped.
    if (type == 1)
        start();
    else if (type == 2)
        stop();
}

void DlgMain::onRequestDone()
{
}
