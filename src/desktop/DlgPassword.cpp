#include "desktop/DlgPassword.h"

#include "gui/ZuWindowSystem.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <openssl/crypto.h>

#include <atomic>

namespace {

std::atomic<ZuULong> timeoutMs{DlgPassword::DEFAULT_TIMEOUT_MS};
std::atomic<HWND> currentWindow{0};

void wipe(ZuString& text)
{
    if (text.getBuf() != nullptr)
        OPENSSL_cleanse(text.getBuf(), text.getBufLength());
}

}  // namespace

void DlgPassword::registerTemplates()
{
    ZuDialogTemplate t;
    t.title = "Password for SSL Key";
    t.fontName = "MS Shell Dlg";
    t.points = 8;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | WS_VISIBLE;
    t.exStyle = WS_EX_TOPMOST;
    t.width = 186;
    t.height = 76;
    t.items = {
        {ID_PROMPT, "STATIC", "", 0, 0, 12, 6, 162, 18},
        {ID_PASSWORD, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE, 12,
         30, 162, 14},
        {ID_OK, "BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 68, 55, 50, 14},
    };
    ZuWindowSystem::addDialogTemplate(DIALOG_ID, t);
}

void DlgPassword::setTimeout(ZuULong ms)
{
    timeoutMs = ms;
}

HWND DlgPassword::openWindow()
{
    return currentWindow;
}

bool DlgPassword::ask(const char* prompt, ZuString& passPhrase)
{
    DlgPassword dialog(nullptr, prompt);
    if (dialog.show(true) == 0)
        return false;
    passPhrase = dialog.getPassword();
    return true;
}

DlgPassword::DlgPassword(ZuWindowContext* parent, const char* prompt)
    : ZuDialog(parent, DIALOG_ID), prompt(prompt)
{
}

DlgPassword::~DlgPassword()
{
    HWND mine = getWindowHandle();
    currentWindow.compare_exchange_strong(mine, 0);
    wipe(password);
    ZuWindow::destroy();
}

ZuString DlgPassword::cutCharacters(const ZuString& text, ZuULong max)
{
    ZuULong count = 0;
    ZuULong end = 0;
    const ZuULong length = text.length();
    while (end < length && count < max) {
        ++end;
        // Continuation bytes belong to the character before them.
        while (end < length && (text[end] & 0xC0) == 0x80)
            ++end;
        ++count;
    }
    return ZuString(static_cast<const char*>(text), end);
}

void DlgPassword::onDialogInit()
{
    try {
        HWND label = ZuWindowSystem::getDlgItem(getWindowHandle(), ID_PROMPT);
        ZuWindowSystem::setWindowText(label, prompt);
        setTimer(timeoutMs);
        currentWindow = getWindowHandle();
        showWindow();
        setForegroundWindow(true);
    } catch (const ZuException& e) {
        ZuSystem::showException(this, e);
    }
}

void DlgPassword::onDialogClose()
{
}

void DlgPassword::onWindowTimerTick()
{
    currentWindow = 0;
    close(0);
}

void DlgPassword::onPanelCommand(unsigned long id, unsigned long, ZuControl*)
{
    if (id != ID_OK)
        return;
    try {
        HWND edit = ZuWindowSystem::getDlgItem(getWindowHandle(), ID_PASSWORD);
        ZuString typed = ZuWindowSystem::getWindowText(edit);
        wipe(password);
        password = cutCharacters(typed, MAX_CHARACTERS);
        wipe(typed);
        ZuWindowSystem::setWindowText(edit, "");
        currentWindow = 0;
        close(1);
    } catch (const ZuException& e) {
        ZuException copy(e);
        ZuSystem::showMessage(this, copy.getMessage(), "Information", false);
    }
}
