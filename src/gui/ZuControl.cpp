/*
 * Subclasses child-control windows and ties each one to its object. Registering swaps in the
 * window procedure below and stores the object both in the window's user data and in a
 * process-wide table. Messages find their object through the user data, while ZuControlManager
 * looks it up in the table under g_mutex. The procedure acts on a few messages itself, then offers
 * what it has not answered to the context and last to the previous procedure. Unregistering clears
 * both places, and the previous procedure is put back with it.
 */
#include "ZuControl.h"

#include "ZuException.h"
#include "ZuHashtable.h"
#include "ZuMutexLocker.h"
#include "ZuSystem.h"
#include "ZuWindowSystem.h"

#include <cstdio>

namespace {

// Window handle -> control object; changed under g_mutex.
ZuHashtable<HWND, ZuControl*>& controlRegistry()
{
    // Made on first use, so a control registered during static initialisation already finds a
    // constructed table.
    static ZuHashtable<HWND, ZuControl*> table;
    return table;
}

ZuControl* controlOf(HWND window)
{
    return reinterpret_cast<ZuControl*>(ZuWindowSystem::getWindowLong(window, GWL_USERDATA));
}

void unregister(HWND window)
{
    // The lock covers table and user data together, as in registerControl, so both change as one
    // step for whoever holds g_mutex.
    ZuMutexLocker lock(g_mutex);
    controlRegistry().remove(window);
    ZuWindowSystem::setWindowLong(window, GWL_USERDATA, 0);
}

// Mouse positions of a control in its parent's window-rectangle frame.
void parentFrame(HWND window, LPARAM lParam, int& x, int& y)
{
    RECT own;
    RECT parent;
    ZuWindowSystem::getWindowRect(window, own);
    ZuWindowSystem::getWindowRect(ZuWindowSystem::getParent(window), parent);
    // The sum is cut to 16 bits only at the end, which also restores the sign of positions left of
    // the control: 0xFFFB (-5) in a control 60 to the right of its parent's edge gives 65591, cut
    // to 55.
    x = static_cast<std::int16_t>(LOWORD(static_cast<WPARAM>(lParam)) + own.left - parent.left);
    y = static_cast<std::int16_t>(HIWORD(static_cast<WPARAM>(lParam)) + own.top - parent.top);
}

}  // namespace

LRESULT zuControlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuControl* control = controlOf(window);
    if (control == nullptr) {
        // Unregistering puts the previous procedure back, so this is only reached by a message
        // that was already on its way.
        return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
    }
    // Copied before the switch, since detach and destroy clear these fields and the tail still
    // needs both.
    WNDPROC previous = control->prevWndProc;
    ZuWindowContext* context = control->context;
    switch (message) {
    case WM_DESTROY:
        unregister(window);
        // The window procedure from before stays for WM_NCDESTROY and the system's own data.
        ZuWindowSystem::setWindowLong(window, GWL_WNDPROC, reinterpret_cast<LPARAM>(previous));
        break;
    case WM_KILLFOCUS:
        if (control->isTextControl()) {
            ZuString text(1024);
            // A false result leaves the window's text as it is.
            if (control->formatText(text))
                ZuWindowSystem::sendMessage(window, WM_SETTEXT, 0,
                                            reinterpret_cast<LPARAM>(static_cast<const char*>(text)));
        }
        break;
    case WM_PAINT:
        // The 1 is a bare marker value and not an address, so a handler must not follow it.
        if (control->arrangeHandler != nullptr)
            control->arrangeHandler->onWindowUserMessage(reinterpret_cast<void*>(1), nullptr);
        break;
    case WM_SETCURSOR:
        if (control->arrangeHandler != nullptr)
            return 0;
        break;
    case WM_GETDLGCODE: {
        // Win32 passes the pending message here, or null for a general question. Answering
        // DLGC_WANTALLKEYS once the focus has moved keeps the dialog from handling the same Tab or
        // Enter again.
        const auto* m = reinterpret_cast<const ZuMessage*>(lParam);
        if (m != nullptr && m->message == WM_KEYDOWN && (m->wParam == VK_TAB || m->wParam == VK_RETURN)
            && context != nullptr && context->setFocusNextControl(*control, m->wParam == VK_RETURN))
            return DLGC_WANTALLKEYS;
        break;
    }
    case WM_KEYDOWN:
        if (context != nullptr && context->onControlKeyPressed(*control, static_cast<int>(wParam)))
            return 1;
        break;
    case WM_CHAR:
        if ((wParam == VK_TAB || wParam == VK_RETURN) && context != nullptr
            && context->setFocusNextControl(*control, wParam == VK_RETURN))
            return 1;
        break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
        if (control->arrangeHandler != nullptr) {
            int x = 0;
            int y = 0;
            parentFrame(window, lParam, x, y);
            if (message == WM_LBUTTONDOWN)
                control->arrangeHandler->onWindowMouseLeftDown(x, y, control);
            else
                control->arrangeHandler->onWindowMouseMove(x, y, control);
            // With an arrange handler neither the context nor the control's own procedure gets
            // these mouse messages.
            return 0;
        }
        break;
    default:
        break;
    }
    // The common tail.
    if (context != nullptr && context->onControlMessage(*control, message, wParam, lParam))
        return 1;
    return ZuWindowSystem::callWindowProc(previous, window, message, wParam, lParam);
}

ZuControl::ZuControl(ZuWindowContext* context, const char* name, unsigned long dialogItemId)
{
    create(context, name, dialogItemId);
}

ZuControl::ZuControl(ZuWindowContext* context, const char* name, const ZuWindowStyle& style, int x,
                     int y, unsigned long width, unsigned long height)
{
    create(context, name, style, x, y, width, height);
}

ZuControl::~ZuControl()
{
    // A virtual call in a destructor runs this class's destroy and not an override, so derived
    // classes free their own resources in their own destructors.
    if (ownsWindow)
        destroy();
    else
        detach();
}

void ZuControl::create(ZuWindowContext* parent, const char* controlName, unsigned long dialogItemId)
{
    if (getWindowHandle() != 0)
        return;
    // A null parent leaves the handle at 0, which registerControl answers with the exception.
    if (parent != nullptr)
        setWindowHandle(ZuWindowSystem::getDlgItem(parent->getWindowHandle(),
                                                   static_cast<ZuULong>(dialogItemId)));
    ownsWindow = false;
    registerControl(parent, controlName, dialogItemId);
}

void ZuControl::create(ZuWindowContext* parent, const char* controlName, const ZuWindowStyle& style,
                       int x, int y, unsigned long width, unsigned long height)
{
    if (getWindowHandle() != 0)
        return;
    setWindowHandle(ZuWindowSystem::createWindow(
        style.className, "", style.style | WS_TABSTOP, style.exStyle, x, y, static_cast<int>(width),
        static_cast<int>(height), parent != nullptr ? parent->getWindowHandle() : 0, 0, nullptr));
    ownsWindow = true;
    registerControl(parent, controlName, 0);
}

void ZuControl::registerControl(ZuWindowContext* parent, const char* controlName, unsigned long id)
{
    HWND window = getWindowHandle();
    if (window == 0) {
        ZuFormattedString message("Cannot create GUI control %s", controlName != nullptr ? controlName : "");
        throw ZuControlException(message, -1);
    }
    context = parent;
    name = controlName != nullptr ? controlName : "";
    controlId = id;
    prevWndProc = reinterpret_cast<WNDPROC>(
        ZuWindowSystem::setWindowLong(window, GWL_WNDPROC, reinterpret_cast<LPARAM>(zuControlWindowProc)));
    ZuMutexLocker lock(g_mutex);
    ZuWindowSystem::setWindowLong(window, GWL_USERDATA, reinterpret_cast<LPARAM>(this));
    controlRegistry().put(window, this);
}

void ZuControl::detach()
{
    HWND window = getWindowHandle();
    // After WM_DESTROY the user data is 0, and after another object was bound to the same window
    // it is that object. In both cases this one must leave the window's procedure alone.
    if (window != 0 && controlOf(window) == this) {
        unregister(window);
        ZuWindowSystem::setWindowLong(window, GWL_WNDPROC, reinterpret_cast<LPARAM>(prevWndProc));
    }
    setWindowHandle(0);
    context = nullptr;
    prevWndProc = nullptr;
    arrangeHandler = nullptr;
    controlId = 0;
}

void ZuControl::destroy()
{
    HWND window = getWindowHandle();
    if (window == 0)
        return;
    // The fields are cleared only afterwards, so a WM_DESTROY handled during this call still finds
    // context and previous procedure.
    ZuWindowSystem::destroyWindow(window);
    setWindowHandle(0);
    context = nullptr;
    prevWndProc = nullptr;
    controlId = 0;
    arrangeHandler = nullptr;
}

bool ZuControl::formatText(ZuString&) const
{
    return false;
}

bool ZuControl::isTextControl() const
{
    return false;
}

void ZuControl::getControlArea(RECT& out)
{
    getWindowArea(out);
}

unsigned long ZuControl::getControlWidth() const
{
    return getWindowWidth();
}

unsigned long ZuControl::getControlHeight() const
{
    return getWindowHeight();
}

unsigned long ZuControl::getNameId() const
{
    unsigned int id = 0;
    // "#12" gives 12, and so does "#12ab", as sscanf stops at the first non-digit. "#0" cannot be
    // told from a name without a number.
    if (std::sscanf(name, "#%u", &id) == 1)
        return id;
    return 0;
}

void ZuControl::setClientEdge(bool set)
{
    // The qualified call reaches the window's own extended style; ZuControlListView has a
    // setExStyle that changes list bits instead.
    if (getWindowHandle() != 0)
        ZuWindowContext::setExStyle(WS_EX_CLIENTEDGE, set);
}

LRESULT ZuControl::send(UINT message, WPARAM wParam, LPARAM lParam) const
{
    return ZuWindowSystem::sendMessage(getWindowHandle(), message, wParam, lParam);
}

ZuControl* ZuControlManager::getControl(HWND window)
{
    ZuMutexLocker lock(g_mutex);
    if (!controlRegistry().containsKey(window))
        return nullptr;
    return controlRegistry().get(window);
}
