/*
 * Hands tray requests to the installed view; with no view, adding reports false and the other two
 * calls do nothing.
 */
#include "ZuTrayIcon.h"

#include "ZuString.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <cstring>

namespace {

// A null tip becomes an empty string. A longer one is cut through zuUtf8Prefix with MAX_TIP as the
// limit, so 200 ASCII bytes keep their first 127.
ZuString cutTip(const char* tip)
{
    if (tip == nullptr)
        return ZuString();
    ZuULong length = static_cast<ZuULong>(std::strlen(tip));
    return ZuString(tip, zuUtf8Prefix(tip, length, ZuTrayIcon::MAX_TIP));
}

}  // namespace

bool ZuTrayIcon::add(HWND window, ZuULong id, UINT callbackMessage, HBITMAP icon, const char* tip,
                     HMENU menu)
{
    ZuWindowView* view = ZuWindowSystem::getView();
    if (view == nullptr || !ZuWindowSystem::isWindow(window))
        return false;
    return view->trayAdd(window, id, callbackMessage, icon, cutTip(tip), menu);
}

void ZuTrayIcon::setTip(HWND window, ZuULong id, const char* tip)
{
    if (ZuWindowView* view = ZuWindowSystem::getView())
        view->traySetTip(window, id, cutTip(tip));
}

void ZuTrayIcon::remove(HWND window, ZuULong id)
{
    if (ZuWindowView* view = ZuWindowSystem::getView())
        view->trayRemove(window, id);
}
