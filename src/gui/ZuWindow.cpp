/*
 * Connects windows to their event handlers and runs the message loop. Creating a window sends it
 * ZU_WM_BIND, and a dialog gets WM_INITDIALOG; either message stores a Binding in the window's
 * user-data word, and from then on zuLibraryWindowProc turns messages into handler calls until
 * WM_DESTROY frees the record. The context and window methods mostly pass their handle on to
 * ZuWindowSystem. Open dialogs are kept in a table guarded by g_mutex, from which the message loop
 * refreshes its own list of windows for accelerators and dialog keys.
 */
#include "ZuWindow.h"

#include "ZuBitmap.h"
#include "ZuException.h"
#include "ZuHashtable.h"
#include "ZuMutexLocker.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"
#include "ZuWindowSystem.h"

#include <vector>

namespace {

// The binding record of one window, kept in its user-data word.
struct Binding {
    // Not owned: freeing the record leaves the handler alone, so it must outlive the binding. Null
    // is allowed and sends messages to the default processing.
    ZuWindow::EventHandler* handler = nullptr;
    // Set by the first WM_MOUSEMOVE and cleared by WM_MOUSELEAVE, so that enter and leave are
    // reported once per visit.
    bool mouseInside = false;
    bool isDialog = false;
};

// Null before the first bind and again after WM_DESTROY. The user-data word belongs to this code:
// any other value stored there would be used, and deleted, as a Binding.
Binding* bindingOf(HWND window)
{
    return reinterpret_cast<Binding*>(ZuWindowSystem::getWindowLong(window, GWL_USERDATA));
}

// Replaces an earlier record, so binding a window twice does not leak; mouseInside starts over as
// false. Pointers to the old record are invalid afterwards.
void bind(HWND window, ZuWindow::EventHandler* handler, bool isDialog)
{
    delete bindingOf(window);
    ZuWindowSystem::setWindowLong(window, GWL_USERDATA,
                                  reinterpret_cast<LPARAM>(new Binding{handler, false, isDialog}));
}

// The dialog-window registry: every ZuDialog window from WM_INITDIALOG to WM_DESTROY, in
// insertion order. Dialogs may be registered from other threads (a modal dialog asked for by a
// server thread), so every access takes g_mutex.
ZuHashtable<HWND, HWND>& dialogRegistry()
{
    static ZuHashtable<HWND, HWND> table;
    return table;
}

// Registers the library's window class under the program name unless that name is already taken,
// so it can be called before every window creation.
void ensureLibraryClass()
{
    const char* name = g_systemInfo.getProgramName();
    if (!ZuWindowSystem::isClassRegistered(name))
        ZuWindowSystem::registerClass(name, zuLibraryWindowProc);
}

// For a dialog, 0 means "not processed" and lets the dialog class run its own default handling;
// calling defWindowProc here as well would handle the message twice.
LRESULT defaultProcessing(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Binding* binding = bindingOf(window);
    if (binding != nullptr && binding->isDialog)
        return 0;
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}

// Mouse messages to handler slots 4 to 8.
bool mouseButton(ZuWindow::EventHandler& h, UINT message, int x, int y)
{
    switch (message) {
    case WM_LBUTTONDOWN: h.onWindowMouseLeftDown(x, y, nullptr); return true;
    case WM_LBUTTONDBLCLK: h.onWindowMouseLeftDoubleClick(x, y, nullptr); return true;
    case WM_LBUTTONUP: h.onWindowMouseLeftUp(x, y, nullptr); return true;
    case WM_RBUTTONDOWN: h.onWindowMouseRightDown(x, y, nullptr); return true;
    case WM_RBUTTONUP: h.onWindowMouseRightUp(x, y, nullptr); return true;
    default: return false;
    }
}

// WM_SETCURSOR: the library's current cursor, when one is chosen, is the shape the pointer
// shows (result 0); else the default processing chooses.
bool setLibraryCursor(LRESULT& result)
{
    HCURSOR cursor = g_systemInfo.getCurrentCursorHandle();
    if (cursor == 0)
        return false;
    ZuWindowSystem::setCursor(cursor);
    result = 0;
    return true;
}

// After the mouse left a child window its parent gets a WM_MOUSEMOVE with the cursor's screen
// position, so that it can track the mouse again.
void tellParentWhereTheMouseIs(HWND window)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
    if (record == nullptr || record->parent == 0)
        return;
    // MAKELPARAM keeps the low 16 bits of each coordinate. A screen x of -5 travels as 0xFFFB and
    // GET_X_LPARAM turns it back into -5.
    POINT position;
    ZuWindowSystem::getCursorPos(position);
    ZuWindowSystem::sendMessage(record->parent, WM_MOUSEMOVE, 0,
                                MAKELPARAM(static_cast<unsigned>(position.x), static_cast<unsigned>(position.y)));
}

// Step 2 of the procedure: the message table. Returns true with result set when the message is
// finished; false for default processing.
bool handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    if (message == WM_INITDIALOG) {
        auto* creation = reinterpret_cast<ZuDialogCreation*>(lParam);
        if (creation == nullptr)
            return false;
        // The record and the window object's handle are both in place before onWindowCreate runs,
        // so the handler can already use the window there.
        bind(window, creation->handler, true);
        if (creation->window != nullptr)
            creation->window->setWindowHandle(window);
        if (creation->handler != nullptr)
            creation->handler->onWindowCreate();
        result = 1;
        return true;
    }
    if (message == ZU_WM_BIND) {
        auto* handler = reinterpret_cast<ZuWindow::EventHandler*>(lParam);
        bind(window, handler, false);
        if (handler != nullptr)
            handler->onWindowCreate();
        // Binding does not finish the message; the default processing still sees it.
        return false;
    }
    // Handled ahead of the binding lookup, so the library cursor also applies to windows without a
    // handler.
    if (message == WM_SETCURSOR)
        return setLibraryCursor(result);
    // Looked up only after the two binding messages above, because bind deletes the previous
    // record.
    Binding* binding = bindingOf(window);
    if (binding != nullptr && binding->handler == nullptr && message == WM_DESTROY) {
        // A window bound to nothing still frees its record.
        delete binding;
        ZuWindowSystem::setWindowLong(window, GWL_USERDATA, 0);
        return false;
    }
    if (binding == nullptr || binding->handler == nullptr)
        return false;
    ZuWindow::EventHandler& h = *binding->handler;
    // The coordinates are signed 16-bit halves, so a position left of or above the origin arrives
    // negative. They are meaningful only in the mouse cases below.
    int x = GET_X_LPARAM(lParam);
    int y = GET_Y_LPARAM(lParam);
    switch (message) {
    case WM_DESTROY:
        h.onWindowDestroy();
        // Fetched again instead of using binding: if the callback bound the window anew, the old
        // pointer is already deleted and the new record is the one to free.
        delete bindingOf(window);
        // With the word cleared, later messages to the dying window find no record and go to the
        // default processing.
        ZuWindowSystem::setWindowLong(window, GWL_USERDATA, 0);
        result = 1;
        return true;
    // Finished here, so the default never sees the close request: the handler decides whether the
    // window goes away. For a dialog, the result 1 also keeps the dialog class from posting
    // IDCANCEL.
    case WM_CLOSE:
        h.onWindowClose();
        result = 1;
        return true;
    case WM_SIZE:
        // A restored window hears of the restore before its new size. The low word is the width
        // and the high word the height: lParam 0x00C80140 gives 320 by 200.
        if (wParam == SIZE_RESTORED)
            h.onWindowRestore();
        h.onWindowResize(LOWORD(static_cast<WPARAM>(lParam)), HIWORD(static_cast<WPARAM>(lParam)));
        return false;
    case WM_PAINT: {
        RECT area;
        ZuWindowSystem::getClientRect(window, area);
        h.onWindowRestore(reinterpret_cast<HDC>(wParam), area);
        return false;
    }
    // True from the handler means that it has painted the background, and the default erase is
    // skipped; otherwise the default still runs.
    case WM_ERASEBKGND:
        if (h.onWindowEraseBackground(reinterpret_cast<HDC>(wParam))) {
            result = 1;
            return true;
        }
        return false;
    case WM_NCPAINT:
        // The frame is painted with a context of the whole window, when the view has one.
        if (HDC dc = ZuWindowSystem::getWindowDC(window)) {
            h.onWindowRestoreNoClient(dc);
            ZuWindowSystem::releaseDC(window, dc);
        }
        return false;
    case WM_KEYDOWN:
        h.onWindowKeyPressed(static_cast<int>(wParam));
        return false;
    case WM_TIMER:
        h.onWindowTimerTick();
        return false;
    case WM_MOUSEMOVE:
        if (!binding->mouseInside) {
            // Set before the callback, so a mouse move sent from within onWindowMouseEnter does
            // not report a second entry.
            binding->mouseInside = true;
            h.onWindowMouseEnter();
        }
        h.onWindowMouseMove(x, y, nullptr);
        return false;
    case WM_MOUSELEAVE:
        if (binding->mouseInside) {
            binding->mouseInside = false;
            h.onWindowMouseLeave();
        }
        // Done even when no entry had been recorded, since the parent may need the position either
        // way.
        tellParentWhereTheMouseIs(window);
        return false;
    case ZU_WM_USERMESSAGE:
        h.onWindowUserMessage(reinterpret_cast<void*>(wParam), reinterpret_cast<void*>(lParam));
        return false;
    default:
        // The answer is ignored on purpose of the table: mouse buttons and unknown messages alike
        // continue to the default processing.
        mouseButton(h, message, x, y);
        return false;
    }
}

}  // namespace

// A message passes up to three stages. The handler's onWindowMessage comes first, and a non-zero
// answer ends the matter; then handleMessage calls the specific event method; whatever is left
// unfinished goes to defaultProcessing. Messages that arrive before the binding skip the first
// stage.
LRESULT zuLibraryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    try {
        Binding* binding = bindingOf(window);
        if (binding != nullptr && binding->handler != nullptr) {
            long r = binding->handler->onWindowMessage(window, message, wParam, lParam);
            if (r != 0)
                return r;
        }
        LRESULT result = 0;
        // Takes no binding from above, because onWindowMessage may have rebound or destroyed the
        // window; handleMessage looks the record up afresh.
        if (handleMessage(window, message, wParam, lParam, result))
            return result;
    } catch (const ZuException&) {
        // A handler's failure leaves the message to the default processing.
    }
    return defaultProcessing(window, message, wParam, lParam);
}

// ---- ZuWindowContext ----

bool ZuWindowContext::setFocusNextControl(ZuControl&, bool)
{
    return false;
}

bool ZuWindowContext::onControlKeyPressed(ZuControl&, int)
{
    return false;
}

bool ZuWindowContext::onControlMessage(ZuControl&, unsigned long, WPARAM, LPARAM)
{
    return false;
}

// Changes only the given bits and keeps the rest: with a style of 5 and bits 4, set false leaves
// 1.
void ZuWindowContext::setExStyle(unsigned long bits, bool set)
{
    LPARAM style = ZuWindowSystem::getWindowLong(handle, GWL_EXSTYLE);
    style = set ? (style | static_cast<LPARAM>(bits)) : (style & ~static_cast<LPARAM>(bits));
    ZuWindowSystem::setWindowLong(handle, GWL_EXSTYLE, style);
}

void ZuWindowContext::setWindowPos(int x, int y, unsigned long width, unsigned long height, bool)
{
    ZuWindowSystem::moveWindow(handle, x, y, static_cast<int>(width), static_cast<int>(height));
}

// Passes the left and top stored in the record back to moveWindow, so only the size changes.
// Without a record nothing happens.
void ZuWindowContext::resizeWindow(unsigned long width, unsigned long height, bool)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(handle);
    if (record != nullptr)
        ZuWindowSystem::moveWindow(handle, record->rect.left, record->rect.top,
                                   static_cast<int>(width), static_cast<int>(height));
}

unsigned long ZuWindowContext::getWindowWidth() const
{
    RECT r;
    getWindowArea(r);
    return static_cast<unsigned long>(r.right - r.left);
}

unsigned long ZuWindowContext::getWindowHeight() const
{
    RECT r;
    getWindowArea(r);
    return static_cast<unsigned long>(r.bottom - r.top);
}

void ZuWindowContext::getWindowArea(RECT& out) const
{
    ZuWindowSystem::getWindowRect(handle, out);
}

void ZuWindowContext::getClientArea(RECT& out) const
{
    ZuWindowSystem::getClientRect(handle, out);
}

void ZuWindowContext::setFocusWindow(bool selectAll, bool next)
{
    HWND target = next ? ZuWindowSystem::getNextWindow(handle) : handle;
    ZuWindowSystem::setFocus(target);
    if (selectAll) {
        // Asks who has the focus now instead of using target, since the focus may have ended up
        // elsewhere. The selection runs from 0 to the text length, then the caret is scrolled into
        // view.
        HWND focused = ZuWindowSystem::getFocus();
        LRESULT length = ZuWindowSystem::sendMessage(focused, WM_GETTEXTLENGTH, 0, 0);
        ZuWindowSystem::sendMessage(focused, EM_SETSEL, 0, length);
        ZuWindowSystem::sendMessage(focused, EM_SCROLLCARET, 0, 0);
    }
}

void ZuWindowContext::enableWindow(bool enable)
{
    ZuWindowSystem::enableWindow(handle, enable);
}

bool ZuWindowContext::isWindowEnabled() const
{
    return ZuWindowSystem::isWindowEnabled(handle);
}

void ZuWindowContext::showWindow()
{
    ZuWindowSystem::showWindow(handle, true);
}

void ZuWindowContext::hideWindow()
{
    ZuWindowSystem::showWindow(handle, false);
}

void ZuWindowContext::invalidateWindow()
{
    ZuWindowSystem::invalidate(handle);
}

bool ZuWindowContext::isDialogWindow() const
{
    return ZuSystem::isDialogWindow(handle);
}

// ---- ZuWindow ----

ZuWindow::ZuWindow(const ZuWindow& other) : ZuWindowContext(other), ownsWindow(false) {}

// The result refers to the other object's window without owning it. The self-check matters:
// assigning an owner to itself would otherwise clear ownsWindow, and its destructor would no
// longer destroy the window.
ZuWindow& ZuWindow::operator=(const ZuWindow& other)
{
    if (this != &other) {
        setWindowHandle(other.getWindowHandle());
        ownsWindow = false;
    }
    return *this;
}

ZuWindow::~ZuWindow()
{
    destroy();
}

// Does nothing when this object already has a window. The style's class must be registered
// beforehand, as this overload does not do it. On failure it throws with the handle still 0.
void ZuWindow::create(ZuWindowContext* parent, const char* title, EventHandler* handler,
                      const ZuWindowStyle& style, int x, int y, unsigned long width,
                      unsigned long height)
{
    if (getWindowHandle() != 0)
        return;
    HWND window = ZuWindowSystem::createWindow(
        style.className, title, style.style, style.exStyle, x, y, static_cast<int>(width),
        static_cast<int>(height), parent != nullptr ? parent->getWindowHandle() : 0, 0, nullptr);
    if (window == 0)
        throw ZuSystemException("Cannot create window.", -4);
    // Must precede the bind message: onWindowCreate runs inside that sendMessage and may call
    // methods of this object, which need the handle.
    setWindowHandle(window);
    ZuWindowSystem::sendMessage(window, ZU_WM_BIND, 0, reinterpret_cast<LPARAM>(handler));
    context = parent;
}

// Starts from the styles of a normal application window; the three tests replace both style words
// together, and any other Style value keeps the starting pair.
void ZuWindow::create(ZuWindowContext* parent, const char* title, EventHandler* handler,
                      Style style, int x, int y, unsigned long width, unsigned long height)
{
    ensureLibraryClass();
    ZuWindowStyle s(g_systemInfo.getProgramName(), WS_OVERLAPPEDWINDOW, WS_EX_APPWINDOW);
    if (style == STYLE_OVERLAPPED) {
        s.style = WS_OVERLAPPED;
        s.exStyle = 0;
    } else if (style == STYLE_POPUP) {
        s.style = WS_POPUP;
        s.exStyle = WS_EX_CONTROLPARENT;
    } else if (style == STYLE_CHILD) {
        s.style = WS_CHILD;
        s.exStyle = 0;
    }
    create(parent, title, handler, s, x, y, width, height);
}

// Only an owner destroys the window; a copy merely forgets it. The handle is cleared last, so
// handlers running during destroyWindow can still reach the window through this object. Calling it
// again is harmless, as the handle is then 0.
void ZuWindow::destroy()
{
    if (ownsWindow && getWindowHandle() != 0)
        ZuWindowSystem::destroyWindow(getWindowHandle());
    setWindowHandle(0);
    context = nullptr;
}

void ZuWindow::setWindowText(const char* text)
{
    ZuWindowSystem::setWindowText(getWindowHandle(), text);
}

void ZuWindow::maximizeWindow()
{
    ZuWindowSystem::setShowState(getWindowHandle(), SIZE_MAXIMIZED);
}

void ZuWindow::minimizeWindow()
{
    ZuWindowSystem::setShowState(getWindowHandle(), SIZE_MINIMIZED);
}

void ZuWindow::restoreWindow()
{
    ZuWindowSystem::setShowState(getWindowHandle(), SIZE_RESTORED);
}

// Passing false does not remove an earlier topmost state; setBackgroundWindow does that.
void ZuWindow::setForegroundWindow(bool topmost)
{
    if (topmost)
        ZuWindowSystem::setTopmost(getWindowHandle(), true);
    ZuWindowSystem::bringToFront(getWindowHandle());
}

void ZuWindow::setBackgroundWindow()
{
    ZuWindowSystem::setTopmost(getWindowHandle(), false);
}

// The record is written directly, so the view has to be told separately through redrawMenu.
void ZuWindow::setMenu(HMENU menu)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(getWindowHandle());
    if (record != nullptr) {
        record->menu = menu;
        redrawMenu();
    }
}

void ZuWindow::redrawMenu()
{
    ZuWindowSystem::notifyView(getWindowHandle(), 10 /* CHANGE_MENU */);
}

// The timer id is fixed at 0 and onWindowTimerTick receives no id, so a handler cannot tell
// several timers apart.
void ZuWindow::setTimer(unsigned long ms)
{
    ZuWindowSystem::setTimer(getWindowHandle(), 0, static_cast<ZuULong>(ms));
}

// Posted, not sent: the call returns before the handler sees the message, so whatever both
// pointers refer to must stay valid until onWindowUserMessage has run.
void ZuWindow::createUserMessage(void* wParam, void* lParam)
{
    ZuWindowSystem::postMessage(getWindowHandle(), ZU_WM_USERMESSAGE,
                                reinterpret_cast<WPARAM>(wParam), reinterpret_cast<LPARAM>(lParam));
}

// An unknown resource id leaves the current icon in place.
void ZuWindow::setIcon(unsigned long resourceId)
{
    HBITMAP icon = ZuBitmap::findIconResource(static_cast<ZuULong>(resourceId));
    if (icon != nullptr)
        ZuWindowSystem::sendMessage(getWindowHandle(), WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
}

// ---- ZuSystem: dialog registry and message loop ----

void ZuSystem::addDialogWindow(ZuWindowHandle window)
{
    ZuMutexLocker lock(g_mutex);
    if (!dialogRegistry().containsKey(window))
        dialogRegistry().put(window, window);
}

void ZuSystem::removeDialogWindow(ZuWindowHandle window)
{
    ZuMutexLocker lock(g_mutex);
    dialogRegistry().remove(window);
}

bool ZuSystem::isDialogWindow(ZuWindowHandle window)
{
    ZuMutexLocker lock(g_mutex);
    return dialogRegistry().containsKey(window);
}

// Runs until getMessage returns false and gives back the wParam of that last message. Each message
// is offered to the windows of the list and dispatched only if none of them takes it.
int ZuSystem::messageLoop(ZuWindowHandle mainWindow, ZuULong acceleratorId)
{
    // The limit includes the main window: with a main window and 20 dialogs, the list holds the
    // main window and the first 15 dialogs.
    constexpr size_t MAX_WINDOWS = 16;
    const std::vector<ZuAccelerator>* accelerators
        = acceleratorId != 0 ? ZuWindowSystem::findAcceleratorTable(acceleratorId) : nullptr;
    std::vector<HWND> windows;
    if (mainWindow != 0)
        windows.push_back(mainWindow);
    // Keys the view hands to a control directly are offered to the accelerators first too.
    const ZuWindowSystem::InputFilter translate = [&](const ZuMessage& message) {
        for (HWND window : windows) {
            if (ZuWindowSystem::translateAccelerator(window, accelerators, message))
                return true;
        }
        return false;
    };
    // Declared after translate and therefore destroyed before it, so the installed pointer never
    // outlives the function object. Without an accelerator table no filter is installed.
    ZuWindowSystem::InputFilterScope filter(accelerators != nullptr ? &translate : nullptr);
    ZuULong seen = 0;
    ZuMessage message;
    while (ZuWindowSystem::getMessage(message)) {
        {
            // Held only while the list is copied. Dispatching under the lock would keep other
            // threads from registering dialogs for as long as a handler runs.
            ZuMutexLocker lock(g_mutex);
            ZuHashtable<HWND, HWND>& registry = dialogRegistry();
            // The list is rebuilt when the number of dialogs differs from the last pass. As seen
            // starts at 0, dialogs registered before the loop began are picked up with the first
            // message.
            if (registry.size() != seen) {
                seen = registry.size();
                windows.clear();
                if (mainWindow != 0)
                    windows.push_back(mainWindow);
                registry.reset();
                while (registry.hasMoreElements()) {
                    if (windows.size() < MAX_WINDOWS)
                        windows.push_back(registry.getCurrentValue());
                }
            }
        }
        bool handled = false;
        // The main window is asked first, then the dialogs in table order; for each, accelerators
        // come before dialog keys. The first taker ends the search, so one key press cannot
        // trigger two windows.
        for (HWND window : windows) {
            if (ZuWindowSystem::translateAccelerator(window, accelerators, message)
                || ZuWindowSystem::isDialogMessage(window, message)) {
                handled = true;
                break;
            }
        }
        if (!handled)
            ZuWindowSystem::dispatchMessage(message);
    }
    return static_cast<int>(message.wParam);
}
