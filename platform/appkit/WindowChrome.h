#pragma once
// Where a window's title bar and toolbar stand above its content, and where an open menu's items
// stand: what the renderer draws there and what a click there means. Rectangles are in points with
// the origin at the top-left corner, y growing downwards.
#include <memory>
#include <vector>

#include "platform/foundation/Geometry.h"

class NSMenu;
class NSToolbarItem;
class NSWindow;

struct ToolbarItemPlace {
    std::shared_ptr<NSToolbarItem> item;
    CGRect rect;  // from the window's top-left corner, title bar included
};

struct WindowChrome {
    CGFloat titleBarHeight = 0;  // 0 when the title bar is not drawn
    CGFloat toolbarHeight = 0;   // 0 without a visible toolbar
    std::vector<ToolbarItemPlace> toolbarItems;
    CGFloat height() const { return titleBarHeight + toolbarHeight; }
};

// The chrome of `window`; with `titleBar` false a titled window's title bar is left to the desktop's
// window manager. Its toolbar items stand centred in a row, each an icon above its label.
WindowChrome windowChrome(NSWindow& window, bool titleBar);

struct MenuItemPlace {
    size_t index;  // in the menu's items
    CGRect rect;   // from the menu's top-left corner
};

// An open menu: a column of its items, separators thinner, as wide as the widest title needs.
struct MenuLayout {
    CGSize size;
    std::vector<MenuItemPlace> items;
    bool hasImages = false;  // titles then leave room for an image before them
};
MenuLayout menuLayout(const NSMenu& menu);
// The item under `point` that can be picked (no separator); -1 for none.
int menuItemAt(const MenuLayout& layout, const NSMenu& menu, CGPoint point);
