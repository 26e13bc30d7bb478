/*
 * Asks for a pass-phrase in a modal dialog on the calling thread, while other threads may end the
 * question. ask() counts the question, shows the dialog and fetches the answer; OK closes it with
 * 1 and the timer path with 0, which ask() turns into true and false. The atomics are shared by
 * the whole process. registerTemplates() has to run first, because fitPrompt() looks the layout up
 * under DIALOG_ID.
 */
#include "desktop/DlgPassword.h"

#include "gui/ZuWindowSystem.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

std::atomic<ZuULong> timeoutMs{DlgPassword::DEFAULT_TIMEOUT_MS};
std::atomic<HWND> currentWindow{0};
std::atomic<bool> questionsEnded{false};
std::atomic<int> questionsAsked{0};  // questions between their start and their dialog's end

// Overwrites the whole buffer, not just the text's length. OPENSSL_cleanse is used because an
// optimiser may drop a plain memset on memory that is not read again.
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

void DlgPassword::endQuestions()
{
    // The flag goes up before the window is read, while onDialogInit stores the window before it
    // tests the flag. However the two threads interleave, at least one sees the other.
    questionsEnded = true;
    // The open question ends as its time-out would end it, on its own thread.
    if (HWND window = currentWindow.load())
        ZuWindowSystem::postMessage(window, WM_TIMER, 0, 0);
}

void DlgPassword::resumeQuestions()
{
    questionsEnded = false;
}

bool DlgPassword::questionsOpen()
{
    return questionsAsked.load() > 0;
}

// The counter is declared before the dialog and so destroyed after it: questionsOpen() stays true
// until the dialog's destructor has finished. passPhrase is written only after OK.
bool DlgPassword::ask(const char* prompt, ZuString& passPhrase)
{
    // Counted before the test, so that endQuestions either finds this question or this question
    // finds the end.
    struct Count {
        Count() { ++questionsAsked; }
        ~Count() { --questionsAsked; }
    } counted;
    if (questionsEnded)
        return false;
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
    // Clears the shared handle only while it still names this dialog; a handle stored by another
    // dialog stays.
    currentWindow.compare_exchange_strong(mine, 0);
    wipe(password);
    ZuWindow::destroy();
}

// Each count takes one byte and the continuation bytes after it: for the bytes 61 C3 A9, max 1
// ends at 1 and max 2 ends at 3.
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
        fitPrompt();
        setTimer(timeoutMs);
        currentWindow = getWindowHandle();
        // endQuestions may have run after the test in ask() but before the window was stored, and
        // then had nothing to post to. This second test catches that case.
        if (questionsEnded) {
            onWindowTimerTick();
            return;
        }
        showWindow();
        setForegroundWindow(true);
    } catch (const ZuException& e) {
        ZuSystem::showException(this, e);
    }
}

int DlgPassword::promptLines(const char* text, int labelWidth, int averageCharWidth)
{
    // Every character is taken as wide as the font's average (a path's characters are mostly
    // narrower), and each line may leave a word's room unused where it breaks.
    constexpr long BREAK_ROOM = 10;
    const long characters = static_cast<long>(zuUtf8Count(text, static_cast<ZuULong>(std::strlen(text))));
    // Both max calls keep the divisors at 1 or more. A 162-pixel label with 6-pixel characters
    // takes 27 a line, so 60 characters need (60 + 10 + 26) / 27 = 3 lines; an empty text gets 1.
    const long perLine = std::max(1L, static_cast<long>(labelWidth / std::max(1, averageCharWidth)));
    return static_cast<int>((characters + BREAK_ROOM + perLine - 1) / perLine);
}

void DlgPassword::fitPrompt()
{
    const ZuDialogTemplate* layout = ZuWindowSystem::findDialogTemplate(DIALOG_ID);
    ZuWindowRecord* dialog = ZuWindowSystem::getRecord(getWindowHandle());
    HWND label = ZuWindowSystem::getDlgItem(getWindowHandle(), ID_PROMPT);
    ZuWindowRecord* labelRecord = ZuWindowSystem::getRecord(label);
    if (layout == nullptr || dialog == nullptr || labelRecord == nullptr)
        return;
    int charWidth = 0;
    int lineHeight = 0;
    ZuWindowSystem::dialogBaseUnits(layout->fontName, layout->points, charWidth, lineHeight);
    const RECT area = labelRecord->rect;
    const int needed = promptLines(prompt, area.right - area.left, charWidth) * lineHeight;
    // With 39 pixels needed and 30 there, grow is 9: the controls below drop by 9, and the dialog
    // gets 9 taller with its top 4 higher, which keeps it about centred.
    const int grow = needed - (area.bottom - area.top);
    if (grow <= 0)
        return;
    // The label takes the lines; what lies below it, and the dialog's bottom, move down as much.
    ZuWindowSystem::moveWindow(label, area.left, area.top, area.right - area.left, needed);
    for (unsigned long id : {ID_PASSWORD, ID_OK}) {
        HWND item = ZuWindowSystem::getDlgItem(getWindowHandle(), id);
        if (ZuWindowRecord* r = ZuWindowSystem::getRecord(item))
            ZuWindowSystem::moveWindow(item, r->rect.left, r->rect.top + grow,
                                       r->rect.right - r->rect.left, r->rect.bottom - r->rect.top);
    }
    const RECT frame = dialog->rect;
    ZuWindowSystem::moveWindow(getWindowHandle(), frame.left, frame.top - grow / 2,
                               frame.right - frame.left, frame.bottom - frame.top + grow);
}

void DlgPassword::onDialogClose()
{
}

// Reached from the timer, from the message endQuestions posts and directly from onDialogInit. The
// handle is cleared first, so that endQuestions stops posting to a dialog that is closing.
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
        // Characters past MAX_CHARACTERS are dropped without a message.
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
