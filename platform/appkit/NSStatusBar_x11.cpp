// The status items as icons in the desktop's system tray (the freedesktop system-tray protocol with
// XEMBED): each icon is a window of our connection that the tray manager, the owner of the
// _NET_SYSTEM_TRAY_S<screen> selection, takes into its own window. A tray manager may start after
// the agent, be replaced or go away; every one announces itself with a MANAGER message on the root,
// and the icons follow it. A click on an icon opens the item's menu as a popup of our own at the
// icon, which holds the pointer and keyboard until an item is picked, a click lands outside it or
// Escape is pressed.
#include <X11/keysym.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSStatusBar.h"
#include "platform/appkit/NSStatusItemPresenter.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/appkit/X11Pixels.h"
#include "platform/carbon/X11KeyboardGrab.h"
#include "platform/windowserver/X11ClientMessage.h"
#include "platform/windowserver/X11Desktop.h"

namespace {

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

constexpr uint32_t kRequestDock = 0;   // the tray opcode SYSTEM_TRAY_REQUEST_DOCK
constexpr uint32_t kXEmbedMapped = 1;  // XEMBED_MAPPED of _XEMBED_INFO: the embedder maps the icon
// Until the tray manager gives the icon the size of its slots.
constexpr uint16_t kIconSize = 22;
// What shows around the icon's image; trays differ, so one light grey that a dark image reads on.
constexpr uint32_t kIconBackground = 0xFFEDEDED;

constexpr uint32_t kIconEvents =
    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
constexpr uint32_t kPopupEvents = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                  XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                  XCB_EVENT_MASK_KEY_PRESS;

// `image` over the background, in a bitmap of `width` by `height` pixels: as large as the slot the
// tray gives allows, in its own proportions, centred.
Bitmap iconPicture(const NSImage* image, int width, int height) {
    Bitmap out{width, height, std::vector<uint32_t>(size_t(width) * height, kIconBackground)};
    if (!image || image->size().width <= 0 || image->size().height <= 0) return out;
    const CGFloat scale = std::min(width / image->size().width, height / image->size().height);
    const CGSize size{std::min<CGFloat>(width, std::round(image->size().width * scale)),
                      std::min<CGFloat>(height, std::round(image->size().height * scale))};
    const Bitmap drawn = renderImage(*image, size, 1);
    const int left = (width - drawn.width) / 2, top = (height - drawn.height) / 2;
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x) {
            const uint32_t source = drawn.pixel(x, y);
            const uint32_t alpha = source >> 24;
            uint32_t& target = out.pixels[size_t(top + y) * width + size_t(left + x)];
            uint32_t blended = 0xFF000000;
            for (int shift : {0, 8, 16}) {
                const uint32_t over = (source >> shift) & 0xFF, under = (target >> shift) & 0xFF;
                blended |= std::min<uint32_t>(255, over + under * (255 - alpha) / 255) << shift;
            }
            target = blended;
        }
    return out;
}

class X11Tray {
  public:
    explicit X11Tray(X11Desktop& desktop)
        : desktop_(desktop),
          handler_(desktop.addEventHandler([this](const xcb_generic_event_t& event) { handle(event); })) {
        const int screen = desktop_.screenNumber();
        selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen));
        manager_ = atom("MANAGER");
        opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        xembedInfo_ = atom("_XEMBED_INFO");
        lookForTray();
    }

    ~X11Tray() {
        desktop_.removeEventHandler(handler_);
        closeMenu();
        for (auto& [item, icon] : icons_) destroy(icon);
        xcb_flush(desktop_.connection());
    }

    void show(const std::shared_ptr<NSStatusItem>& item) {
        auto& icon = icons_[item.get()];
        icon.item = item;
        if (tray_ != XCB_NONE) dock(icon);
        xcb_flush(desktop_.connection());
    }

    void hide(const NSStatusItem& item) {
        auto found = icons_.find(&item);
        if (found == icons_.end()) return;
        if (!popups_.empty() && popupItem_ == &item) closeMenu();
        destroy(found->second);
        icons_.erase(found);
        xcb_flush(desktop_.connection());
    }

    bool hasTray() const { return tray_ != XCB_NONE; }

  private:
    struct Icon {
        std::weak_ptr<NSStatusItem> item;
        xcb_window_t window = XCB_NONE;
        xcb_gcontext_t gc = XCB_NONE;
        uint16_t width = kIconSize, height = kIconSize;
        uint8_t depth = 0;  // the root's, unless the tray named a visual
        xcb_colormap_t colormap = XCB_NONE;
    };

    struct Popup {
        std::shared_ptr<NSMenu> menu;
        MenuLayout layout;
        CGRect rect;  // root pixels
        xcb_window_t window = XCB_NONE;
        xcb_gcontext_t gc = XCB_NONE;
        int highlighted = -1;
    };

    // The selection's owner now, if any, becomes the tray the icons go to.
    void lookForTray() {
        auto* c = desktop_.connection();
        auto owner = own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
        if (owner && owner->owner != XCB_NONE) adopt(owner->owner);
    }

    // Watched for its end; an owner gone before the watch took is no tray.
    void adopt(xcb_window_t owner) {
        if (owner == tray_) return;
        leaveTray();
        auto* c = desktop_.connection();
        if (own(xcb_request_check(c, desktop_.selectEvents(owner, XCB_EVENT_MASK_STRUCTURE_NOTIFY, true))))
            return;
        tray_ = owner;
        for (auto& [item, icon] : icons_) dock(icon);
        xcb_flush(c);
    }

    // The icons the old tray held are gone with it, or left on the root: fresh ones go to the next.
    void leaveTray() {
        if (tray_ == XCB_NONE) return;
        tray_ = XCB_NONE;
        closeMenu();
        for (auto& [item, icon] : icons_) destroy(icon);
        xcb_flush(desktop_.connection());
    }

    void dock(Icon& icon) {
        auto item = icon.item.lock();
        if (!item || !item->isVisible()) return;
        auto* c = desktop_.connection();
        if (icon.window == XCB_NONE) {
            icon.window = xcb_generate_id(c);
            icon.width = icon.height = kIconSize;
            createIconWindow(icon);
            const uint32_t info[] = {0, kXEmbedMapped};  // XEMBED version 0, mapped by the embedder
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, icon.window, xembedInfo_, xembedInfo_, 32, 2, info);
            askForSize(icon.window, kIconSize);
            static const char kName[] = "quorvane";
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, icon.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                sizeof kName - 1, kName);
            icon.gc = xcb_generate_id(c);
            xcb_create_gc(c, icon.gc, icon.window, 0, nullptr);
        }
        sendClientMessage(c, tray_, XCB_EVENT_MASK_NO_EVENT, tray_, opcode_,
                          {XCB_CURRENT_TIME, kRequestDock, icon.window, 0, 0});
    }

    // In the visual the tray names, where it names a true-colour one; a visual other than the
    // root's needs a colormap and a border pixel of its own.
    void createIconWindow(Icon& icon) {
        auto* c = desktop_.connection();
        if (const auto visual = trayVisual()) {
            icon.depth = visual->depth;
            icon.colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, icon.colormap, desktop_.root(), visual->id);
            const uint32_t background = icon.depth == 32 ? kIconBackground : kIconBackground & 0xFFFFFF;
            const uint32_t values[] = {background, 0, kIconEvents, icon.colormap};
            xcb_create_window(c, icon.depth, icon.window, desktop_.root(), 0, 0, kIconSize, kIconSize, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->id,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                              values);
            return;
        }
        const uint32_t values[] = {kIconBackground & 0xFFFFFF, kIconEvents};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, icon.window, desktop_.root(), 0, 0, kIconSize, kIconSize,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    }

    struct Visual {
        xcb_visualid_t id;
        uint8_t depth;
    };
    // The tray's _NET_SYSTEM_TRAY_VISUAL, when it names a true-colour visual of the screen.
    std::optional<Visual> trayVisual() {
        auto* c = desktop_.connection();
        auto reply = own(xcb_get_property_reply(
            c, xcb_get_property(c, 0, tray_, atom("_NET_SYSTEM_TRAY_VISUAL"), XCB_ATOM_VISUALID, 0, 1),
            nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return std::nullopt;
        const xcb_visualid_t id = *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(c)); screens.rem;
             xcb_screen_next(&screens)) {
            if (screens.data->root != desktop_.root()) continue;
            for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
                 xcb_depth_next(&depths))
                for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                     xcb_visualtype_next(&visuals))
                    if (visuals.data->visual_id == id && visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                        return Visual{id, depths.data->depth};
        }
        return std::nullopt;
    }

    // A tray that sizes its icons by their hints reads the wish here; the icon draws at whatever
    // size the tray then gives.
    void askForSize(xcb_window_t window, uint16_t size) {
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_min_size(&hints, size, size);
        xcb_icccm_size_hints_set_base_size(&hints, size, size);
        xcb_icccm_size_hints_set_size(&hints, 0, size, size);
        xcb_icccm_set_wm_normal_hints(desktop_.connection(), window, &hints);
    }

    // Also what is left of an icon whose window is gone already.
    void destroy(Icon& icon) {
        if (icon.gc == XCB_NONE) return;
        xcb_free_gc(desktop_.connection(), icon.gc);
        if (icon.window != XCB_NONE) xcb_destroy_window(desktop_.connection(), icon.window);
        if (icon.colormap != XCB_NONE) xcb_free_colormap(desktop_.connection(), icon.colormap);
        icon.window = icon.gc = icon.colormap = XCB_NONE;
        icon.depth = 0;
    }

    void drawIcon(const Icon& icon) {
        auto item = icon.item.lock();
        if (!item || icon.window == XCB_NONE) return;
        putBitmap(desktop_.connection(), desktop_.root(), icon.window, icon.gc,
                  iconPicture(item->button()->image().get(), icon.width, icon.height), icon.depth);
        xcb_flush(desktop_.connection());
    }

    Icon* iconOf(xcb_window_t window) {
        for (auto& [item, icon] : icons_)
            if (icon.window == window && window != XCB_NONE) return &icon;
        return nullptr;
    }

    void handle(const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7F) {
            case XCB_CLIENT_MESSAGE: {
                const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
                if (message.type == manager_ && message.format == 32 && message.data.data32[1] == selection_)
                    adopt(message.data.data32[2]);
                return;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
                if (destroyed.window == tray_) {
                    leaveTray();
                    lookForTray();
                } else if (Icon* icon = iconOf(destroyed.window)) {
                    icon->window = XCB_NONE;
                    destroy(*icon);
                }
                return;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto& configured = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
                if (Icon* icon = iconOf(configured.window)) {
                    icon->width = std::max<uint16_t>(1, configured.width);
                    icon->height = std::max<uint16_t>(1, configured.height);
                    // A row of icons fixes their height (a column their width) and takes the
                    // other side from the hints: the icon asks to be square at the tray's size.
                    if (icon->width != icon->height)
                        askForSize(icon->window, std::max(icon->width, icon->height));
                    drawIcon(*icon);
                }
                return;
            }
            case XCB_EXPOSE: {
                const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
                if (expose.count != 0) return;
                if (Icon* icon = iconOf(expose.window)) drawIcon(*icon);
                for (auto& popup : popups_)
                    if (popup.window == expose.window) drawPopup(popup);
                return;
            }
            case XCB_BUTTON_PRESS:
                press(reinterpret_cast<const xcb_button_press_event_t&>(event));
                return;
            case XCB_BUTTON_RELEASE:
                release(reinterpret_cast<const xcb_button_release_event_t&>(event));
                return;
            case XCB_MOTION_NOTIFY: {
                const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
                hover({CGFloat(motion.root_x), CGFloat(motion.root_y)});
                return;
            }
            case XCB_KEY_PRESS:
                key(reinterpret_cast<const xcb_key_press_event_t&>(event));
                return;
            default:
                return;
        }
    }

    // A press on an icon opens its menu, or closes it when open; one anywhere outside the open
    // menu closes it.
    void press(const xcb_button_press_event_t& press) {
        const bool onIcon = iconOf(press.event) != nullptr;
        if (!popups_.empty()) {
            if (!onIcon && popupAt({CGFloat(press.root_x), CGFloat(press.root_y)}) < 0) closeMenu();
            if (onIcon) closeMenu();
            return;
        }
        if (!onIcon || (press.detail != 1 && press.detail != 3)) return;
        for (auto& [item, icon] : icons_)
            if (icon.window == press.event) openMenu(icon);
    }

    // Released over an item the item is picked; over a submenu's parent, nothing happens.
    void release(const xcb_button_release_event_t& release) {
        const CGPoint at{CGFloat(release.root_x), CGFloat(release.root_y)};
        const int level = popupAt(at);
        if (level < 0) return;
        const Popup& popup = popups_[size_t(level)];
        const int index = itemAt(popup, at);
        if (index < 0 || popup.menu->itemArray()[size_t(index)]->submenu()) return;
        auto menu = popup.menu;
        closeMenu();
        menu->performActionForItemAtIndex(size_t(index));
    }

    void hover(CGPoint at) {
        const int level = popupAt(at);
        if (level < 0) return;
        Popup& popup = popups_[size_t(level)];
        const int index = itemAt(popup, at);
        if (index < 0 || index == popup.highlighted) return;
        closeSubmenusOf(size_t(level));
        popup.highlighted = index;
        drawPopup(popup);
        const auto& item = popup.menu->itemArray()[size_t(index)];
        if (item->submenu()) openSubmenu(size_t(level), index);
        xcb_flush(desktop_.connection());
    }

    void key(const xcb_key_press_event_t& press) {
        if (popups_.empty()) return;
        if (!symbols_) symbols_.reset(xcb_key_symbols_alloc(desktop_.connection()));
        if (xcb_key_symbols_get_keysym(symbols_.get(), press.detail, 0) == XK_Escape) closeMenu();
    }

    // The innermost open menu at `at`, as its level; -1 outside them all.
    int popupAt(CGPoint at) const {
        for (size_t level = popups_.size(); level-- > 0;)
            if (CGRectContainsPoint(popups_[level].rect, at)) return int(level);
        return -1;
    }

    static int itemAt(const Popup& popup, CGPoint at) {
        return menuItemAt(popup.layout, *popup.menu, {at.x - popup.rect.minX(), at.y - popup.rect.minY()});
    }

    // Root pixels of the monitor that holds `point`, or the whole root.
    CGRect screenAt(CGPoint point) const {
        const CGPoint origin = desktop_.origin();
        const auto screens = desktop_.screens();
        for (const auto& screen : screens) {
            const CGRect bounds{screen.bounds.minX() + origin.x, screen.bounds.minY() + origin.y,
                                screen.bounds.width(), screen.bounds.height()};
            if (CGRectContainsPoint(bounds, point)) return bounds;
        }
        auto* c = desktop_.connection();
        auto root = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, desktop_.root()), nullptr));
        return root ? CGRect{0, 0, CGFloat(root->width), CGFloat(root->height)} : CGRect{0, 0, 1, 1};
    }

    // Below the icon where it fits on its monitor, else above it; never past the monitor's sides.
    void openMenu(const Icon& icon) {
        auto item = icon.item.lock();
        if (!item || !item->menu()) return;
        auto* c = desktop_.connection();
        auto position = own(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, icon.window, desktop_.root(), 0, 0), nullptr));
        if (!position) return;
        const CGRect at{CGFloat(position->dst_x), CGFloat(position->dst_y), CGFloat(icon.width),
                        CGFloat(icon.height)};
        const CGRect screen = screenAt({at.midX(), at.midY()});
        const MenuLayout layout = menuLayout(*item->menu());
        CGFloat y = at.maxY();
        if (y + layout.size.height > screen.maxY()) y = at.minY() - layout.size.height;
        const CGRect rect{fitted(at.minX(), layout.size.width, screen.minX(), screen.maxX()),
                          fitted(y, layout.size.height, screen.minY(), screen.maxY()), layout.size.width,
                          layout.size.height};
        popupItem_ = item.get();
        open(item->menu(), layout, rect);
        // The pointer goes on to our windows as ever; elsewhere it comes to the menu, so that a click
        // outside closes it. Keys come to the menu alone, over a shortcut field that records: the
        // field keeps its focus, and has the keyboard back once the menu closes.
        const xcb_window_t grab = popups_.front().window;
        xcb_discard_reply(c, xcb_grab_pointer(c, 1, grab,
                                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                  XCB_EVENT_MASK_POINTER_MOTION,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                              XCB_CURRENT_TIME)
                                 .sequence);
        keyboard_ = X11KeyboardGrab::hold(grab, false);
        xcb_flush(c);
    }

    // Beside its parent item, on the side where it fits.
    void openSubmenu(size_t level, int index) {
        const Popup& parent = popups_[level];
        auto submenu = parent.menu->itemArray()[size_t(index)]->submenu();
        const MenuLayout layout = menuLayout(*submenu);
        const CGRect screen = screenAt({parent.rect.midX(), parent.rect.midY()});
        CGFloat x = parent.rect.maxX();
        if (x + layout.size.width > screen.maxX()) x = parent.rect.minX() - layout.size.width;
        CGRect itemRect;
        for (const auto& place : parent.layout.items)
            if (int(place.index) == index) itemRect = place.rect;
        const CGFloat y =
            parent.rect.minY() + itemRect.minY() - (layout.items.empty() ? 0 : layout.items[0].rect.minY());
        open(submenu, layout,
             {fitted(x, layout.size.width, screen.minX(), screen.maxX()),
              fitted(y, layout.size.height, screen.minY(), screen.maxY()), layout.size.width,
              layout.size.height});
    }

    // `start` moved so that `length` from it lies within [low, high] where it can.
    static CGFloat fitted(CGFloat start, CGFloat length, CGFloat low, CGFloat high) {
        return std::max(low, std::min(start, high - length));
    }

    void open(std::shared_ptr<NSMenu> menu, const MenuLayout& layout, CGRect rect) {
        auto* c = desktop_.connection();
        Popup popup{std::move(menu), layout, rect};
        popup.window = xcb_generate_id(c);
        const uint32_t values[] = {1, kPopupEvents};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, popup.window, desktop_.root(), int16_t(rect.minX()),
                          int16_t(rect.minY()), uint16_t(std::max<CGFloat>(1, rect.width())),
                          uint16_t(std::max<CGFloat>(1, rect.height())), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        popup.gc = xcb_generate_id(c);
        xcb_create_gc(c, popup.gc, popup.window, 0, nullptr);
        xcb_map_window(c, popup.window);
        popups_.push_back(std::move(popup));
        drawPopup(popups_.back());
    }

    void drawPopup(const Popup& popup) {
        putBitmap(desktop_.connection(), desktop_.root(), popup.window, popup.gc,
                  renderMenu(*popup.menu, popup.highlighted, 1));
        xcb_flush(desktop_.connection());
    }

    void closeSubmenusOf(size_t level) {
        while (popups_.size() > level + 1) {
            xcb_free_gc(desktop_.connection(), popups_.back().gc);
            xcb_destroy_window(desktop_.connection(), popups_.back().window);
            popups_.pop_back();
        }
    }

    void closeMenu() {
        if (popups_.empty()) return;
        auto* c = desktop_.connection();
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        X11KeyboardGrab::release(std::exchange(keyboard_, 0));
        closeSubmenusOf(0);
        xcb_free_gc(c, popups_.front().gc);
        xcb_destroy_window(c, popups_.front().window);
        popups_.clear();
        popupItem_ = nullptr;
        xcb_flush(c);
    }

    xcb_atom_t atom(const std::string& name) { return desktop_.atom(name); }

    X11Desktop& desktop_;
    uint64_t handler_;
    xcb_atom_t selection_ = XCB_NONE, manager_ = XCB_NONE, opcode_ = XCB_NONE, xembedInfo_ = XCB_NONE;
    xcb_window_t tray_ = XCB_NONE;  // the tray manager's window, the selection's owner
    std::map<const NSStatusItem*, Icon> icons_;
    std::vector<Popup> popups_;  // the open menu, then each submenu opened from it
    const NSStatusItem* popupItem_ = nullptr;
    uint64_t keyboard_ = 0;  // held while the menu is open
    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols_{nullptr,
                                                                                 &xcb_key_symbols_free};
};

class X11StatusItemPresenter final : public NSStatusItemPresenter {
  public:
    void show(const std::shared_ptr<NSStatusItem>& item) override { tray().show(item); }
    void hide(const NSStatusItem& item) override { tray().hide(item); }
    bool hasTray() override { return tray().hasTray(); }

  private:
    static X11Tray& tray() { return X11Desktop::current()->extension<X11Tray>(); }
};

}  // namespace

NSStatusItemPresenter& x11StatusItemPresenter() {
    static X11StatusItemPresenter presenter;
    return presenter;
}
