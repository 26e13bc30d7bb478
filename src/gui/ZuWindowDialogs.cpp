// ZuWindowSystem: dialogs built from template tables, the modal loop and the dialog keyboard.

#include "ZuWindowSystem.h"

#include "ZuBitmap.h"
#include "ZuSystemControls.h"
#include "ZuWindowView.h"

namespace {

// Climbs the parent links from window upward; window itself counts. Owner links are not followed,
// so a popup owned by the dialog does not belong to it.
bool belongsTo(HWND window, HWND dialog)
{
    for (HWND w = window; w != 0;) {
        if (w == dialog)
            return true;
        ZuWindowRecord* record = ZuWindowSystem::getRecord(w);
        w = record != nullptr ? record->parent : 0;
    }
    return false;
}

// The direct child of dialog that contains window (window itself when it is one).
HWND dialogChildOf(HWND window, HWND dialog)
{
    HWND w = window;
    // Started at the dialog itself, the walk climbs past it and ends with 0, which makes
    // getNextTabItem begin at the first child.
    while (w != 0) {
        ZuWindowRecord* record = ZuWindowSystem::getRecord(w);
        if (record == nullptr || record->parent == dialog)
            return w;
        w = record->parent;
    }
    return 0;
}

// Searches the direct children in creation order. The button type is a number in the low style
// bits, not a flag, hence the mask before the comparison.
HWND findDefaultButton(HWND dialog)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(dialog);
    if (record == nullptr)
        return 0;
    for (HWND child : record->children) {
        ZuWindowRecord* c = ZuWindowSystem::getRecord(child);
        if (c != nullptr && c->className.equals("BUTTON")
            && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            return child;
    }
    return 0;
}

// A disabled button makes Return do nothing. With neither a default button nor an IDOK control,
// IDOK is still sent, with control handle 0.
void pressReturn(HWND dialog)
{
    HWND button = findDefaultButton(dialog);
    if (button == 0)
        button = ZuWindowSystem::getDlgItem(dialog, IDOK);
    if (button != 0 && !ZuWindowSystem::isWindowEnabled(button))
        return;
    ZuULong id = button != 0 ? ZuWindowSystem::getRecord(button)->id : IDOK;
    ZuWindowSystem::sendMessage(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                static_cast<LPARAM>(button));
}

// A dialog's background is filled with the brush its procedure answers to WM_CTLCOLORDLG; the
// view's own background shows without one.
LRESULT eraseWithDialogBrush(HWND dialog, HDC dc)
{
    // The question runs through dialogProc; when the dialog's own procedure answers 0,
    // defWindowProc answers 0 as well and the brush is null.
    auto* brush = reinterpret_cast<const ZuBrush*>(
        ZuWindowSystem::sendMessage(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), static_cast<LPARAM>(dialog)));
    if (brush == nullptr)
        return 0;
    RECT area;
    ZuWindowSystem::getClientRect(dialog, area);
    brush->fill(dc, area);
    return 1;
}

}  // namespace

// The procedure stored in the record goes first and a non-zero answer is final. For WM_INITDIALOG
// even 0 is returned, because createDialog reads it as "leave the focus alone".
LRESULT ZuSystemControls::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
    if (record != nullptr && record->dialogProc != nullptr) {
        LRESULT result = record->dialogProc(window, message, wParam, lParam);
        if (result != 0 || message == WM_INITDIALOG)
            return result;
    }
    // Closing becomes an IDCANCEL command, so it takes the same path as Escape or a Cancel button.
    // The dialog stays open unless its procedure reacts to that command.
    if (message == WM_CLOSE) {
        ZuWindowSystem::postMessage(window, WM_COMMAND, IDCANCEL, 0);
        return 0;
    }
    if (message == WM_ERASEBKGND)
        return eraseWithDialogBrush(window, reinterpret_cast<HDC>(wParam));
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}


// Returns 0 when the template is unknown, a window cannot be created, or the dialog is destroyed
// while it handles WM_INITDIALOG.
HWND ZuWindowSystem::createDialog(ZuULong resourceId, HWND owner, WNDPROC dialogProc, LPARAM param)
{
    const ZuDialogTemplate* tpl = findDialogTemplate(resourceId);
    if (tpl == nullptr)
        return 0;
    int cx = 0;
    int cy = 0;
    dialogBaseUnits(tpl->fontName, tpl->points, cx, cy);
    // Horizontal units are quarters of cx, vertical ones eighths of cy. With cx 6 and cy 13, 200 x
    // 100 units become 300 x 162 pixels (162.5 cut).
    auto px = [cx](int units) { return units * cx / 4; };
    auto py = [cy](int units) { return units * cy / 8; };
    int width = px(tpl->width);
    int height = py(tpl->height);
    int x = px(tpl->x);
    int y = py(tpl->y);
    if ((tpl->style & DS_CENTER) != 0) {
        int screenWidth = 1024;
        int screenHeight = 768;
        if (ZuWindowView* view = getView())
            view->screenSize(screenWidth, screenHeight);
        x = (screenWidth - width) / 2;
        y = (screenHeight - height) / 2;
    }
    // Created hidden even if the template says visible, so that it appears only after its controls
    // exist and WM_INITDIALOG has run.
    HWND dialog = createWindow("#32770", tpl->title, tpl->style & ~static_cast<ZuULong>(WS_VISIBLE),
                               tpl->exStyle, x, y, width, height, owner, 0, nullptr);
    if (dialog == 0)
        return 0;
    ZuWindowRecord* record = getRecord(dialog);
    record->isDialog = true;
    // The order of the items becomes the order of the children and so the Tab order. One item that
    // fails takes the whole dialog down.
    for (const ZuDialogItem& item : tpl->items) {
        HWND child = createWindow(item.className, item.text, item.style | WS_CHILD | WS_VISIBLE,
                                  item.exStyle, px(item.x), py(item.y), px(item.width),
                                  py(item.height), dialog, item.id, nullptr);
        if (child == 0) {
            destroyWindow(dialog);
            return 0;
        }
    }
    // Set only now, so that messages sent while the controls are created do not reach the
    // procedure; WM_INITDIALOG comes first.
    record->dialogProc = dialogProc;
    HWND first = getNextTabItem(dialog, 0);
    LRESULT focusDefault = sendMessage(dialog, WM_INITDIALOG, first, param);
    // The handler may have destroyed the dialog or the first control, so both handles are tested
    // again and record is not used from here on.
    if (!isWindow(dialog))
        return 0;
    if (focusDefault != 0 && first != 0 && isWindow(first))
        setFocus(first);
    if ((tpl->style & WS_VISIBLE) != 0)
        showWindow(dialog, true);
    return dialog;
}

LRESULT ZuWindowSystem::dialogBox(ZuULong resourceId, HWND owner, WNDPROC dialogProc, LPARAM param)
{
    HWND dialog = createDialog(resourceId, owner, dialogProc, param);
    if (dialog == 0)
        return -1;
    ZuWindowRecord* record = getRecord(dialog);
    record->modal = true;
    // The owner is enabled again at the end only if this call disabled it; an owner that was
    // already disabled stays so.
    bool disableOwner = owner != 0 && isWindowEnabled(owner);
    if (disableOwner)
        enableWindow(owner, false);
    if (!record->ended)
        showWindow(dialog, true);
    // A modal dialog's own loop knows no accelerators: those of an outer loop rest meanwhile.
    InputFilterScope noAccelerators(nullptr);
    LRESULT result = 0;
    for (;;) {
        // Looked up anew in each round: a handler can destroy the dialog, which frees the record.
        // The result is then 0.
        record = getRecord(dialog);
        if (record == nullptr)
            break;
        if (record->ended) {
            result = record->result;
            break;
        }
        ZuMessage message;
        if (!getMessage(message)) {
            // WM_QUIT was taken from the queue here, so it is posted again for the outer loop to
            // end as well.
            postQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (!isDialogMessage(dialog, message))
            dispatchMessage(message);
    }
    if (disableOwner)
        enableWindow(owner, true);
    destroyWindow(dialog);
    return result;
}

// Only marks the dialog as ended. A modal one is destroyed by dialogBox once its loop sees the
// mark; one that is not modal, or not yet, is hidden and continues to exist.
bool ZuWindowSystem::endDialog(HWND dialog, LRESULT result)
{
    ZuWindowRecord* record = getRecord(dialog);
    if (record == nullptr || !record->isDialog)
        return false;
    record->ended = true;
    record->result = result;
    if (!record->modal)
        showWindow(dialog, false);
    // Wakes a modal loop that waits for its next message.
    postMessage(dialog, WM_NULL, 0, 0);
    return true;
}

// True means the message is finished, dispatched or consumed, and the caller must not dispatch it
// again. False means it does not belong to this dialog.
bool ZuWindowSystem::isDialogMessage(HWND dialog, const ZuMessage& message)
{
    if (dialog == 0 || message.window == 0 || !belongsTo(message.window, dialog))
        return false;
    bool navigationKey = message.wParam == VK_TAB || message.wParam == VK_RETURN
        || message.wParam == VK_ESCAPE;
    if ((message.message == WM_KEYDOWN || message.message == WM_CHAR) && navigationKey
        && message.window != dialog) {
        // The control is asked first: one that answers DLGC_WANTALLKEYS gets Tab, Return and
        // Escape itself instead of the dialog navigation.
        LRESULT code = sendMessage(message.window, WM_GETDLGCODE, message.wParam,
                                   reinterpret_cast<LPARAM>(&message));
        if ((code & DLGC_WANTALLKEYS) != 0) {
            dispatchMessage(message);
            return true;
        }
    }
    if (message.message == WM_KEYDOWN && navigationKey) {
        if (message.wParam == VK_TAB) {
            HWND next = getNextTabItem(dialog, dialogChildOf(message.window, dialog));
            if (next != 0)
                setFocus(next);
        } else if (message.wParam == VK_RETURN) {
            pressReturn(dialog);
        } else {
            HWND cancel = getDlgItem(dialog, IDCANCEL);
            sendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                        static_cast<LPARAM>(cancel));
        }
        return true;
    }
    // The key-down already did the work; dispatching its character too would hand the control a
    // Tab or Return as text.
    if (message.message == WM_CHAR && navigationKey)
        return true;
    dispatchMessage(message);
    return true;
}
