/*
 * Keeps menus as lists of items in one process-wide table, keyed by numeric handles. A ZuMenu
 * holds only its handle: create reserves one, the add methods append to its list, and destroy
 * removes it together with its sub-menus. One lock guards the map and the counter, and getItems
 * returns a copy, so callers can read the items without holding it.
 */
#include "ZuMenu.h"

#include "ZuException.h"
#include "ZuWindow.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <map>
#include <mutex>

namespace {

struct MenuTable {
    std::recursive_mutex lock;
    std::map<HMENU, std::vector<ZuMenuItem>> menus;
    // Counting starts at 1 because 0 means no menu or no sub-menu.
    HMENU next = 1;
};

MenuTable& table()
{
    static MenuTable instance;
    return instance;
}

// The item with the command id in the menu or its sub-menus; calls f (items, index).
template <class F>
bool byCommand(HMENU menu, unsigned long id, F f)
{
    // The caller holds the lock. The search goes depth-first and stops at the first match, so of
    // two items with the same id only the earlier is changed. Returning right after f also lets
    // removeItem erase from the list being walked.
    auto it = table().menus.find(menu);
    if (it == table().menus.end())
        return false;
    auto& items = it->second;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].subMenu == 0 && !items[i].separator && items[i].id == id) {
            f(items, i);
            return true;
        }
        if (items[i].subMenu != 0 && byCommand(items[i].subMenu, id, f))
            return true;
    }
    return false;
}

void destroyMenu(HMENU menu)
{
    auto it = table().menus.find(menu);
    if (it == table().menus.end())
        return;
    // The entry is erased before its sub-menus are visited, so a handle met again, even a menu
    // nested in itself, is no longer found and the recursion ends.
    std::vector<ZuMenuItem> items = std::move(it->second);
    table().menus.erase(it);
    for (const ZuMenuItem& item : items) {
        if (item.subMenu != 0)
            destroyMenu(item.subMenu);
    }
}

void append(HMENU menu, const ZuMenuItem& item)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    auto it = table().menus.find(menu);
    // An unknown handle, such as 0 before create, drops the item silently.
    if (it != table().menus.end())
        it->second.push_back(item);
}

}  // namespace

ZuMenu::~ZuMenu()
{
    destroy();
}

void ZuMenu::create()
{
    if (menu != 0)
        return;
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    // The counter is 0 only after wrapping around. The first menu gets 1 and leaves next at 2.
    if (table().next == 0)
        throw ZuMenuException("Cannot create menu.", -1);
    menu = table().next++;
    table().menus[menu];
}

void ZuMenu::destroy()
{
    if (menu == 0)
        return;
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    destroyMenu(menu);
    menu = 0;
}

void ZuMenu::addItem(unsigned long id, const char* text)
{
    ZuMenuItem item;
    item.id = static_cast<ZuULong>(id);
    item.text = text;
    append(menu, item);
}

void ZuMenu::addItem(unsigned long id, const char* text, HBITMAP onBitmap, HBITMAP offBitmap)
{
    ZuMenuItem item;
    item.id = static_cast<ZuULong>(id);
    item.text = text;
    item.checkedBitmap = onBitmap;
    item.uncheckedBitmap = offBitmap;
    append(menu, item);
}

// Destroying this menu also destroys the sub-menu; a ZuMenu still holding that handle then finds
// nothing to remove.
void ZuMenu::addSubMenu(HMENU subMenu, const char* text)
{
    ZuMenuItem item;
    item.subMenu = subMenu;
    item.text = text;
    append(menu, item);
}

void ZuMenu::addSeparator()
{
    ZuMenuItem item;
    item.separator = true;
    append(menu, item);
}

void ZuMenu::setItemActive(unsigned long id, bool active)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    byCommand(menu, id, [active](auto& items, size_t i) { items[i].grayed = !active; });
}

void ZuMenu::setItemChecked(unsigned long id, bool on)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    byCommand(menu, id, [on](auto& items, size_t i) { items[i].checked = on; });
}

void ZuMenu::removeItem(unsigned long id)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    byCommand(menu, id, [](auto& items, size_t i) { items.erase(items.begin() + static_cast<long>(i)); });
}

bool ZuMenu::showPopup(ZuWindowContext& owner) const
{
    ZuWindowView* view = ZuWindowSystem::getView();
    if (view == nullptr || menu == 0)
        return false;
    // If item 0 of menu 1 opens sub-menu 2, the view gets 2. A first item without a sub-menu, or
    // an empty menu, gives 0 and the menu itself is shown.
    HMENU shown = getSubMenu(menu, 0);
    view->popupMenu(shown != 0 ? shown : menu, owner.getWindowHandle());
    return true;
}

std::vector<ZuMenuItem> ZuMenu::getItems(HMENU menu)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    auto it = table().menus.find(menu);
    return it == table().menus.end() ? std::vector<ZuMenuItem>() : it->second;
}

bool ZuMenu::isMenu(HMENU menu)
{
    std::lock_guard<std::recursive_mutex> guard(table().lock);
    return table().menus.count(menu) != 0;
}

HMENU ZuMenu::getSubMenu(HMENU menu, unsigned long position)
{
    std::vector<ZuMenuItem> items = getItems(menu);
    return position < items.size() ? items[position].subMenu : 0;
}
