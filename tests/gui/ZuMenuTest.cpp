// Menus: items by command id, sub-menus and their ownership.

#include "gui/GuiTestSupport.h"
#include "gui/ZuMenu.h"
#include "gui/ZuWindow.h"

#include <gtest/gtest.h>

namespace {

// Builds small menu trees and reads them back through the static ZuMenu queries, checking that
// commands given to a root menu act on items held in its sub-menus. Raw handles are kept beside
// the menu objects, so the tests can tell when the underlying menu is kept or destroyed.
TEST(ZuMenuTest, ItemsByCommandAcrossSubMenus)
{
    ZuMenu root;
    ZuMenu items;
    root.create();
    HMENU first = root;
    root.create();
    EXPECT_EQ(root.getMenuHandle(), first) << "a second create keeps the first menu";
    items.create();
    items.addItem(1000, "Basic Configuration");
    items.addSeparator();
    items.addItem(1099, "Exit");
    root.addSubMenu(items, "");
    // root holds only the sub-menu entry, so 1099 and 1000 are found only by descending into
    // items.
    root.setItemChecked(1099, true);
    root.setItemActive(1000, false);
    // No item carries 4242, so this call has nothing to change.
    root.setItemChecked(4242, true);
    std::vector<ZuMenuItem> list = ZuMenu::getItems(items);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].grayed);
    EXPECT_TRUE(list[1].separator);
    EXPECT_TRUE(list[2].checked);
    EXPECT_FALSE(list[0].checked);
    EXPECT_EQ(ZuMenu::getSubMenu(root, 0), items.getMenuHandle());
}

TEST(ZuMenuTest, RemovingAndDestroying)
{
    ZuMenu sub;
    sub.create();
    sub.addItem(7, "seven");
    // Kept as a copy because it is probed again after root has gone out of scope.
    HMENU subHandle = sub;
    {
        ZuMenu root;
        root.create();
        root.addSubMenu(sub, "more");
        root.addItem(8, "eight");
        root.removeItem(8);
        EXPECT_EQ(ZuMenu::getItems(root).size(), 1u);
        root.removeItem(7);
        EXPECT_TRUE(ZuMenu::getItems(sub).empty()) << "removal by command reaches sub-menus";
        EXPECT_TRUE(ZuMenu::isMenu(subHandle));
        // Destroying the parent destroys the sub-menu it holds.
    }
    EXPECT_FALSE(ZuMenu::isMenu(subHandle));
    // The menu is already gone with root; destroy must still bring the object's own handle to 0.
    sub.destroy();
    EXPECT_EQ(sub.getMenuHandle(), 0u);
}

TEST(ZuMenuTest, PopupNeedsADesktop)
{
    guitest::startHeadless();
    ZuMenu menu;
    menu.create();
    ZuWindowContext owner;
    EXPECT_FALSE(menu.showPopup(owner));
}

}  // namespace
