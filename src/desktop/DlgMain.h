#pragma once
// DlgMain: the desktop program's main window. A modeless dialog to edit the host, the ports, the
// HTTPS switch, the document folder and the autostart switch, to start and stop the server and to
// read a one-line status; a tray icon with a small menu keeps the program running when the window
// is closed. It owns the server manager, the DNS server and the settings, and it is the desktop's
// CorvaneControl: the server's reports come back as button states, the status line, the tray
// tip, log files and message boxes.

#include "desktop/ControlMapper.h"

#include "gui/ZuControls.h"
#include "gui/ZuMenu.h"
#include "gui/ZuPanel.h"
#include "runtime/Corvane.h"
#include "runtime/CorvaneControl.h"
#include "runtime/LogWriter.h"
#include "runtime/ServerCFG.h"
#include "runtime/ServerComponents.h"

#include "ZuThread.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class DlgMain : public ZuDialog, public ControlMapper, public CorvaneControl, public ZuRunable {
public:
    // Dialog resource, item ids and commands.
    static constexpr unsigned long DIALOG_ID = 101;
    static constexpr unsigned long ID_HOST = 1002;
    static constexpr unsigned long ID_HTTP_PORT = 1003;
    static constexpr unsigned long ID_DOC_PATH = 1004;
    static constexpr unsigned long ID_HTTPS_PORT = 1005;
    static constexpr unsigned long ID_STATUS = 1007;
    static constexpr unsigned long ID_AUTOSTART = 1009;
    static constexpr unsigned long ID_NO_HTTPS = 1012;
    static constexpr unsigned long CMD_SHOW = 1000;
    static constexpr unsigned long CMD_START = 1001;
    static constexpr unsigned long CMD_STOP = 1008;
    static constexpr unsigned long CMD_BROWSE = 1010;
    static constexpr unsigned long CMD_EXIT = 1099;
    static constexpr unsigned long CMD_WEBSITE = 1100;
    static constexpr unsigned long CMD_ADMIN_PANEL = 1102;
    static constexpr unsigned long TRAY_ICON_ID = 102;
    static constexpr UINT TRAY_MESSAGE = 1026;
    // Timers: the DNS start retries (id 0) and the tray icon retries.
    static constexpr ZuULong TRAY_TIMER = 1;
    static constexpr int TRAY_ATTEMPTS = 5;
    static constexpr ZuULong TRAY_RETRY_MS = 2000;
    static constexpr ZuULong DNS_RETRY_MS = 14000;
    static constexpr int DNS_RETRY_LIMIT = 20;
    // How long the exit waits for an open pass-phrase question to end.
    static constexpr int QUESTION_END_MS = 5000;

    // Where the program runs: its folder (the current directory while it runs, with cfg/ and
    // log/), its file (for the autostart entry) and its command line ("-autostart",
    // "-firststart").
    struct Setup {
        ZuString programDir;
        ZuString programFile;
        ZuString commandLine;
    };

    // Registers the dialog resources (once per process).
    static void registerTemplates();

    // The dialog (not yet created), the server manager over components and the DNS server.
    DlgMain(ServerComponents components, Setup setup);
    // Stops the server manager and the DNS server, then destroys the window.
    ~DlgMain() override;

    // ZuDialog.
    void onDialogInit() override;
    void onDialogClose() override;
    void onPanelCommand(unsigned long id, unsigned long code, ZuControl* control) override;
    long onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void onWindowTimerTick() override;
    void onWindowUserMessage(void* wParam, void* lParam) override;

    // The settings: files -> cfg and controls; controls -> cfg -> cfg/init.txt and the autostart
    // entry.
    void loadSettings();
    void saveSettings();
    void getDocPath();
    void setDocPath();
    void setStatusText();
    void showTrayMenu();
    void browseDocPath();
    // Exit now, or once the running server has stopped.
    void requestExit();
    // Saves, removes the tray icon, stops the workers and the DNS server, closes the dialog and
    // ends the message loop.
    void exit();

    // CorvaneControl.
    bool start() override;
    bool stop() override;
    void restart() override;
    void onStarted() override;
    void onStopped() override;
    void logException(const ZuException& e, const ConnectionInfo* info) override;
    void log(const char* message, int level, const ConnectionInfo* info) override;
    void doCommand(int type) override;
    void onRequestDone() override;
    const ServerCFG* getConfig() override { return &cfg; }
    // Notices and header blocks are not written by the desktop program.
    bool isLogged(int level) const override { return level >= -2 && level <= 1; }

    // For the program and its tests.
    bool isServerActive() const { return server.isActive(); }
    bool hasTrayIcon() const { return trayIconShown; }
    bool isAutostartTicked() const { return autostart; }
    ZuString getStatusText();
    ServerCFG& settings() { return cfg; }

protected:
    // The re-issuing thread: waits for the server manager's run to end, then posts Start (after
    // a restart) or Exit to the dialog.
    void run() override;
    // A message box owned by the dialog (a line on standard error without a display).
    virtual void showMessageBox(const char* text, const char* caption);

private:
    enum UiUpdate : unsigned long { UI_STATUS = 1, UI_RUNNING, UI_STOPPED, UI_MESSAGES };

    bool hasCommandLineFlag(const char* flag) const;
    void setButtons(bool running);
    void postUi(UiUpdate update);
    void tryAddTrayIcon();
    void startReissueThread();
    void showAndRaise();
    void runCommand(unsigned long id);
    void endPassPhraseQuestions();

    Setup setup;
    ServerComponents components;
    ServerCFG cfg;
    Corvane server;
    std::unique_ptr<DnsService> dnsServer;
    bool dnsStarted = false;
    int dnsRetryCount = 0;
    bool autostart = false;
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> exitRequested{false};
    ZuControlButton startButton;
    ZuControlButton stopButton;
    ZuControlStatic statusLabel;
    std::mutex statusLock;
    ZuString statusText;
    std::deque<ZuString> pendingMessages;
    LogWriter logWriter;
    ZuMenu trayMenu;
    ZuMenu trayItems;
    bool trayIconShown = false;
    int trayAttempts = 0;
    bool exited = false;
    unsigned httpPort = 0;
    unsigned httpsPort = 0;
    ZuThread reissueThread;
};
