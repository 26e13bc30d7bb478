#pragma once
// ZuTrayIcon: one icon per window in the desktop's notification area (the tray). Clicks arrive
// at the window as callbackMessage with wParam = the icon id and lParam = WM_LBUTTONDBLCLK
// (activation) or WM_RBUTTONDOWN (context click); a tray that only shows menus (AppIndicator)
// shows menu instead and its items arrive as WM_COMMAND. Adding fails without a desktop tray.
// Tips are cut to 127 bytes at a character boundary. Call on the window's thread.

#include "ZuWindowTypes.h"

class ZuTrayIcon {
public:
    static constexpr ZuULong MAX_TIP = 127;

    // False when no tray could take the icon.
    static bool add(HWND window, ZuULong id, UINT callbackMessage, HBITMAP icon, const char* tip,
                    HMENU menu = 0);
    static void setTip(HWND window, ZuULong id, const char* tip);
    static void remove(HWND window, ZuULong id);

    ZuTrayIcon() = delete;
};
