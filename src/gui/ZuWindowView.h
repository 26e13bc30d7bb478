#pragma once
// ZuWindowView: what renders the window system's windows on a real desktop. The window system
// calls it on the window's thread for every window it creates, changes and destroys; the view
// reads the window's record and feeds user input back as messages. It also waits for events on
// the thread that runs it, and offers the desktop's message boxes, file choosers, pop-up menus and
// tray icon. The GTK view implements it; without one the window system runs headless.

#include "ZuWindowTypes.h"

class ZuString;

class ZuWindowView {
public:
    // What changed in a window.
    enum Change {
        CHANGE_TEXT,
        CHANGE_VISIBLE,
        CHANGE_ENABLED,
        CHANGE_GEOMETRY,
        CHANGE_STATE,  // check, pushed, read-only, styles
        CHANGE_ITEMS,  // list, combo, list view, tab, status bar, toolbar, rebar contents
        CHANGE_SELECTION,
        CHANGE_VALUE,  // trackbar and progress positions
        CHANGE_FOCUS,
        CHANGE_STACKING,  // raised, topmost, minimised, maximised
        CHANGE_MENU,
        CHANGE_ICON,
        CHANGE_PARENT,  // moved into another parent (setParent)
        CHANGE_FONT,    // WM_SETFONT gave the window a font
    };

    virtual ~ZuWindowView() = default;

    virtual void created(HWND window) = 0;
    virtual void destroyed(HWND window) = 0;
    virtual void changed(HWND window, Change change) = 0;

    // True when the calling thread runs the view's event loop.
    virtual bool isViewThread() const = 0;
    // Runs the view's events on the view thread until woken or timeoutMs passed (-1: no limit).
    virtual void wait(int timeoutMs) = 0;
    // Wakes a wait; safe from any thread.
    virtual void wake() = 0;

    // Pixel size of a dialog unit for the font, and the screen size.
    virtual void dialogBaseUnits(const char* fontName, ZuULong points, int& cx, int& cy) = 0;
    virtual void screenSize(int& width, int& height) = 0;
    // Pixels per inch of the screen.
    virtual int screenDpi() = 0;

    // A modal message box owned by owner (0: none); kind 0 information, 1 warning, 2 question.
    // Returns true for OK or Yes.
    virtual bool messageBox(HWND owner, const char* text, const char* caption, int kind) = 0;
    // A modal chooser: mode 0 open a file, 1 save a file, 2 select a folder. On true, path holds
    // the chosen UTF-8 path.
    virtual bool chooseFile(HWND owner, int mode, const char* title, const char* initialPath,
                            ZuString& path) = 0;
    // Shows the menu as a pop-up at the pointer; a chosen item posts WM_COMMAND (id, 0) to owner.
    virtual void popupMenu(HMENU menu, HWND owner) = 0;
    // Tray icon of a window: add (false when the desktop has no tray), change the tip, remove.
    // Clicks post callbackMessage (wParam = id, lParam = WM_LBUTTONDBLCLK or WM_RBUTTONDOWN) to
    // the window; menu (0: none) is what a tray that only shows menus shows.
    virtual bool trayAdd(HWND window, ZuULong id, UINT callbackMessage, HBITMAP icon,
                         const char* tip, HMENU menu) = 0;
    virtual void traySetTip(HWND window, ZuULong id, const char* tip) = 0;
    virtual void trayRemove(HWND window, ZuULong id) = 0;

    // The mouse cursor. setCursor: the shape the pointer shows now, over the window it is in (0:
    // that window's own). showCursor: shown or hidden over every window of the program.
    virtual void setCursor(HCURSOR cursor) = 0;
    virtual void showCursor(bool shown) = 0;
    // The pointer's position in screen pixels; false when not known. moveCursor warps it.
    virtual bool cursorPosition(POINT& out) = 0;
    virtual bool moveCursor(int x, int y) = 0;
};
