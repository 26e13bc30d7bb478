#pragma once
// ZuMenu owns one menu of the window layer and appends items, pop-up sub-menus and separators to
// it by command id. A window shows it as its menu bar (ZuWindow::setMenu); a context menu is a
// ZuMenu holding one sub-menu, which showPopup shows at the pointer; a chosen item arrives as
// WM_COMMAND with the item's id (and no control) at the owner's onPanelCommand.
//
// Copies share the menu: whichever is destroyed first destroys it, later destroys do nothing
// (menu handles are never reused). The menu table is safe from any thread.

#include "ZuString.h"
#include "ZuWindowTypes.h"

#include <vector>

class ZuWindowContext;

// One item as the view shows it.
struct ZuMenuItem {
    ZuULong id = 0;
    ZuString text;
    HMENU subMenu = 0;
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    HBITMAP checkedBitmap = nullptr;
    HBITMAP uncheckedBitmap = nullptr;
};

class ZuMenu {
public:
    ZuMenu() = default;
    ZuMenu(const ZuMenu& other) = default;
    ZuMenu& operator=(const ZuMenu& other) = default;
    // Destroys the menu when there is one.
    virtual ~ZuMenu();

    // Makes the menu when there is none yet (a second create keeps the first). Throws
    // ZuMenuException "Cannot create menu." (id -1) when the menu table is exhausted.
    void create();
    // Destroys the menu and its sub-menus; the handle becomes null.
    void destroy();
    void addItem(unsigned long id, const char* text);
    // onBitmap shows while the item is checked, offBitmap while it is not.
    void addItem(unsigned long id, const char* text, HBITMAP onBitmap, HBITMAP offBitmap);
    // subMenu opens from an item labelled text; it then belongs to this menu.
    void addSubMenu(HMENU subMenu, const char* text);
    void addSeparator();
    // By command id, in this menu and its sub-menus; an unknown id changes nothing.
    void setItemActive(unsigned long id, bool active);
    void setItemChecked(unsigned long id, bool on);
    // Removes the item (a sub-menu removed this way is not destroyed).
    void removeItem(unsigned long id);
    HMENU getMenuHandle() const { return menu; }
    operator HMENU() const { return menu; }

    // Shows the menu (for a menu that holds one sub-menu: that sub-menu) as a pop-up at the
    // pointer, owned by owner. False without a desktop.
    bool showPopup(ZuWindowContext& owner) const;

    // The items of a menu (a copy), and whether the handle is a live menu.
    static std::vector<ZuMenuItem> getItems(HMENU menu);
    static bool isMenu(HMENU menu);
    // The first sub-menu of a menu, or 0.
    static HMENU getSubMenu(HMENU menu, unsigned long position);

private:
    HMENU menu = 0;
};
