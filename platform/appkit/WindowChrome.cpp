/*
 * Lays out what is drawn above a window's content and inside an open menu, in top-left-origin
 * points. windowChrome sizes the title bar and toolbar and shares leftover toolbar width among
 * flexible spaces. menuItemAt answers a point against a layout that menuLayout built for the same,
 * unchanged menu.
 */
#include "platform/appkit/WindowChrome.h"

#include <algorithm>

#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSStringDrawing.h"
#include "platform/appkit/NSToolbar.h"
#include "platform/appkit/NSWindow.h"

namespace {
constexpr CGFloat kToolbarHeight = 56;
constexpr CGFloat kToolbarItemMinWidth = 56;
constexpr CGFloat kToolbarItemPadding = 16;
constexpr CGFloat kToolbarItemSpacing = 4;
constexpr CGFloat kToolbarLabelSize = 11;

constexpr CGFloat kMenuItemHeight = 22;
constexpr CGFloat kMenuSeparatorHeight = 11;
constexpr CGFloat kMenuMinWidth = 160;
constexpr CGFloat kMenuPadding = 5;
constexpr CGFloat kMenuTitleInset = 14;
constexpr CGFloat kMenuImageWidth = 22;
constexpr CGFloat kMenuTrailing = 28;  // room for a submenu's arrow
}  // namespace

WindowChrome windowChrome(NSWindow& window, bool titleBar) {
    WindowChrome chrome;
    // A title bar counts only for a titled window whose caller draws it; otherwise the toolbar
    // starts at the window's top.
    if (titleBar && (window.styleMask() & NSWindowStyleMaskTitled))
        chrome.titleBarHeight = NSWindow::kTitleBarHeight;
    auto toolbar = window.toolbar();
    if (!toolbar || !toolbar->isVisible()) return chrome;
    chrome.toolbarHeight = kToolbarHeight;
    const auto& items = toolbar->items();
    TextAttributes label{NSFont::systemFontOfSize(kToolbarLabelSize), {}};
    std::vector<CGFloat> widths;
    CGFloat fixed = 0;
    int flexible = 0;
    for (const auto& item : items) {
        bool space = item->itemIdentifier() == NSToolbarFlexibleSpaceItemIdentifier;
        CGFloat width = 0;
        if (space) {
            ++flexible;
        } else {
            // A label 30 points wide plus 16 padding gives 46, so the item takes the 56 minimum;
            // flexible spaces keep width 0 as their marker.
            width = std::max(kToolbarItemMinWidth,
                             NSStringSize(item->label(), label).width + kToolbarItemPadding);
            fixed += width;
        }
        widths.push_back(width);
    }
    const CGFloat windowWidth = window.frame().size.width;
    fixed += kToolbarItemSpacing * static_cast<CGFloat>(items.empty() ? 0 : items.size() - 1);
    // Flexible spaces share what the items leave; without any, the items stand centred.
    CGFloat free = std::max<CGFloat>(0, windowWidth - fixed);
    // Example: 800 points, three 56-point items and one space give fixed 180, so the space takes
    // 620 and x starts at 0; without the space fixed is 176 and x starts at 312.
    CGFloat x = flexible ? 0 : free / 2;
    for (size_t i = 0; i < items.size(); ++i) {
        CGFloat width = widths[i] > 0 ? widths[i] : free / static_cast<CGFloat>(flexible);
        // Flexible spaces only advance x and get no place, so they can never be hit; items sit 4
        // points into the toolbar, 48 high.
        if (widths[i] > 0)
            chrome.toolbarItems.push_back(
                {items[i], {x, chrome.titleBarHeight + 4, width, kToolbarHeight - 8}});
        x += width + kToolbarItemSpacing;
    }
    return chrome;
}

MenuLayout menuLayout(const NSMenu& menu) {
    MenuLayout layout;
    // One image anywhere shifts every title, so all items are checked before any width is taken.
    for (const auto& item : menu.itemArray())
        if (item->image()) layout.hasImages = true;
    TextAttributes title{NSFont::systemFontOfSize(NSFont::systemFontSize()), {}};
    CGFloat widest = 0;
    for (const auto& item : menu.itemArray())
        if (!item->isSeparatorItem()) widest = std::max(widest, NSStringSize(item->title(), title).width);
    // Example: widest title 100 with images gives 14 + 22 + 100 + 28 = 164, above the 160 minimum.
    CGFloat width = std::max(
        kMenuMinWidth, kMenuTitleInset + (layout.hasImages ? kMenuImageWidth : 0) + widest + kMenuTrailing);
    CGFloat y = kMenuPadding;
    // Separators get places too, so place.index follows the menu's item order; item, separator,
    // item end at y 60, and the menu is 65 high.
    for (size_t i = 0; i < menu.itemArray().size(); ++i) {
        CGFloat height = menu.itemArray()[i]->isSeparatorItem() ? kMenuSeparatorHeight : kMenuItemHeight;
        layout.items.push_back({i, {0, y, width, height}});
        y += height;
    }
    layout.size = {width, y + kMenuPadding};
    return layout;
}

int menuItemAt(const MenuLayout& layout, const NSMenu& menu, CGPoint point) {
    for (const auto& place : layout.items) {
        if (!CGRectContainsPoint(place.rect, point)) continue;
        return menu.itemArray()[place.index]->isSeparatorItem() ? -1 : static_cast<int>(place.index);
    }
    return -1;
}
