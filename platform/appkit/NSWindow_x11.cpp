// The process's windows as X11 windows of its own connection. A borderless window (an overlay) is
// override-redirect, so the window manager neither frames nor moves it; a titled window is an
// ordinary managed window whose title bar the window manager draws. Each window keeps its pixels:
// a display pass draws only the parts that changed into them and sends only those parts.
//
// A managed window follows ICCCM: it is mapped once the main queue turns, so one ordered out
// before then (the main interface's window at launch) never reaches the window manager; hidden,
// it is withdrawn, so the window manager forgets it; the window manager's close button asks
// (WM_DELETE_WINDOW) and the window closes as any close does, the agent going on; its pings are
// answered. Where the window manager puts it, and at which size, is its frame, as for any X client:
// a tiling window manager may give it a tile of any size, and its views lay themselves out in it.
//
// An overlay is translucent. With a compositing manager running it is a window of 32-bit ARGB
// pixels that the manager blends over the desktop; without one it shows, under its own pixels,
// what the screen showed beneath it when it came up.
#include <X11/keysym.h>
#include <unistd.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSCursor.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/NSWindowPresenter.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/appkit/X11Pixels.h"
#include "platform/carbon/X11Keys.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Unicode.h"
#include "platform/windowserver/X11ClientMessage.h"
#include "platform/windowserver/X11Desktop.h"

namespace {

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

constexpr uint32_t kEventMask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
                                XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;

bool isOverlay(const NSWindow& window) {
    return (window.styleMask() & NSWindowStyleMaskTitled) == 0;
}

// The part of the window the X window shows: all of an overlay; the content of a titled window
// with its toolbar above it, as the renderer draws them (the window manager draws the title bar).
CGRect shownRect(NSWindow& window) {
    if (isOverlay(window)) return window.frame();
    const CGRect content = window.contentRectForFrameRect(window.frame());
    return {content.minX(), content.minY(), content.width(),
            content.height() + windowChrome(window, false).height()};
}

// The windows of one connection, by window number.
class X11Windows {
  public:
    explicit X11Windows(X11Desktop& desktop)
        : desktop_(desktop),
          handler_(desktop.addEventHandler([this](const xcb_generic_event_t& event) { handle(event); })),
          batchEnd_(desktop.addBatchEndHandler([this] { endBatch(); })) {}
    ~X11Windows() {
        desktop_.removeEventHandler(handler_);
        desktop_.removeBatchEndHandler(batchEnd_);
        // Gone in the middle of a batch (the connection was lost): nothing is left to draw on.
        if (inBatch_) NSApplication::endEventBatch(false);
        for (const auto& [number, id] : windows_) xcb_destroy_window(desktop_.connection(), id.window);
        for (const auto& [name, cursor] : cursors_) xcb_free_cursor(desktop_.connection(), cursor);
        if (cursorFont_ != XCB_NONE) xcb_close_font(desktop_.connection(), cursorFont_);
        xcb_flush(desktop_.connection());
    }

    // Every window of ours shows the cursor named `name`.
    void setCursor(const std::string& name) {
        const xcb_cursor_t cursor = cursorFor(name);
        if (cursor == XCB_NONE || cursor == cursor_) return;
        cursor_ = cursor;
        auto* c = desktop_.connection();
        for (const auto& [number, shown] : windows_)
            xcb_change_window_attributes(c, shown.window, XCB_CW_CURSOR, &cursor_);
        xcb_flush(c);
    }

    void show(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end()) found = windows_.emplace(window.windowNumber(), make(window)).first;
        Shown& shown = found->second;
        place(window, shown);
        if (!shown.mapped && shown.depth != 32 && isOverlay(window))
            shown.backdrop = captureRoot(desktop_.connection(), desktop_.root(), rootRect(window));
        if (isOverlay(window) || shown.mapped)
            map(shown);
        else
            mapOnNextTurn(window.windowNumber(), shown);
        draw(window);
    }

    void hide(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end()) return;
        Shown& shown = found->second;
        shown.mapPending = false;
        // A window off the screen keeps no pixels (nor memory shared with the server): shown again,
        // it is drawn whole.
        shown.backing.reset();
        if (!shown.mapped) return;
        shown.mapped = false;
        auto* c = desktop_.connection();
        xcb_unmap_window(c, shown.window);
        if (!isOverlay(window)) {
            // The synthetic UnmapNotify tells the window manager, whatever it made of the map.
            xcb_unmap_notify_event_t withdrawn{};
            withdrawn.response_type = XCB_UNMAP_NOTIFY;
            withdrawn.event = desktop_.root();
            withdrawn.window = shown.window;
            xcb_send_event(c, 0, desktop_.root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&withdrawn));
        }
        xcb_flush(c);
    }

    void frameChanged(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end()) return;
        if (following_ != window.windowNumber()) place(window, found->second);
        draw(window);
    }

    // The parts of the window that changed since the last draw, into its kept pixels and to the
    // server.
    void draw(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end() || drawing_) return;
        Shown& shown = found->second;
        if (!shown.format) return;
        NSWindow::Damage damage = window.takeDamage();
        const CGRect rect = rootRect(window);
        const int width = std::max(1, int(rect.width())), height = std::max(1, int(rect.height()));
        if (!shown.backing || shown.backing->width() != width || shown.backing->height() != height) {
            shown.backing = std::make_unique<X11Backing>(desktop_.connection(), *shown.format, width, height);
            damage.whole = true;
        }
        const Bitmap* beneath = backdrop(window);
        const auto parts = damagedPixels(window, damage.rects, damage.whole, false);
        drawing_ = true;
        renderWindowParts(window, shown.backing->buffer(), parts, false, beneath);
        drawing_ = false;
        shown.backing->put(shown.window, shown.gc, parts);
        xcb_flush(desktop_.connection());
    }

    const Bitmap* backdrop(NSWindow& window) const {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end() || !found->second.backdrop) return nullptr;
        const Bitmap& beneath = *found->second.backdrop;
        // One taken at another size no longer lies beneath the window.
        const CGRect rect = rootRect(window);
        if (beneath.width != int(rect.width()) || beneath.height != int(rect.height())) return nullptr;
        return &beneath;
    }

    // No window manager gives an overlay the keyboard: the window the agent makes key takes it, so
    // that keys (Escape on the create-space overlay) reach it without a click first. The window is
    // already viewable here: an override-redirect window is mapped as soon as the server reads the
    // request, and this request follows it on the same connection.
    void becameKey(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end() || !isOverlay(window)) return;
        takeFocus(found->second.window);
    }

    void forget(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        if (found == windows_.end()) return;
        found->second.backing.reset();
        xcb_free_gc(desktop_.connection(), found->second.gc);
        xcb_destroy_window(desktop_.connection(), found->second.window);
        if (found->second.colormap != XCB_NONE)
            xcb_free_colormap(desktop_.connection(), found->second.colormap);
        xcb_flush(desktop_.connection());
        windows_.erase(found);
    }

  private:
    struct Shown {
        xcb_window_t window = XCB_NONE;
        xcb_gcontext_t gc = XCB_NONE;
        uint8_t depth = 0;
        xcb_colormap_t colormap = XCB_NONE;  // of a 32-bit window; the root's otherwise
        std::optional<X11PixelFormat> format;
        std::unique_ptr<X11Backing> backing;
        std::optional<Bitmap> backdrop;  // what lay beneath an overlay when it came up
        bool mapped = false;             // asked of the server and not withdrawn since
        bool mapPending = false;         // a managed window waiting for the main queue's next turn
        std::vector<CGSize> asked;       // sizes asked of the window manager and not yet answered
    };

    void map(Shown& shown) {
        auto* c = desktop_.connection();
        shown.mapPending = false;
        shown.mapped = true;
        xcb_map_window(c, shown.window);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, shown.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(c);
    }

    // A window ordered out before the main queue turns is never mapped: a map and an unmap sent
    // together race the window manager, which may map the window after the unmap came.
    void mapOnNextTurn(int number, Shown& shown) {
        if (shown.mapPending) return;
        shown.mapPending = true;
        DispatchQueue::main()->async([number] {
            auto* desktop = X11Desktop::current();
            if (!desktop) return;
            auto& self = desktop->extension<X11Windows>();
            auto found = self.windows_.find(number);
            if (found != self.windows_.end() && found->second.mapPending) self.map(found->second);
        });
    }

    // Global points on the root: the view kit's y grows upwards from the primary screen's bottom.
    CGRect rootRect(NSWindow& window) const {
        const auto screens = NSScreen::screens();
        const CGFloat primaryHeight = screens.empty() ? 0 : screens.front()->frame().height();
        const CGRect shown = shownRect(window);
        const CGPoint origin = desktop_.origin();
        return {shown.minX() + origin.x, primaryHeight - shown.maxY() + origin.y, shown.width(),
                shown.height()};
    }

    // The screen's visual of 32-bit true colour, with alpha, where the server has one.
    std::optional<xcb_visualid_t> argbVisual() const {
        for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(desktop_.connection())); screens.rem;
             xcb_screen_next(&screens)) {
            if (screens.data->root != desktop_.root()) continue;
            for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
                 xcb_depth_next(&depths)) {
                if (depths.data->depth != 32) continue;
                for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                     xcb_visualtype_next(&visuals))
                    if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return visuals.data->visual_id;
            }
        }
        return std::nullopt;
    }

    // A compositing manager owns the selection _NET_WM_CM_S<n> of screen n.
    bool compositing() {
        int number = 0;
        for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(desktop_.connection())); screens.rem;
             xcb_screen_next(&screens), ++number)
            if (screens.data->root == desktop_.root()) break;
        const std::string name = "_NET_WM_CM_S" + std::to_string(number);
        auto* c = desktop_.connection();
        auto owner =
            own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(name.c_str())), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    Shown make(NSWindow& window) {
        auto* c = desktop_.connection();
        const CGRect rect = rootRect(window);
        const xcb_window_t id = xcb_generate_id(c);
        Shown shown;
        shown.window = id;
        const auto visual = isOverlay(window) && compositing() ? argbVisual() : std::nullopt;
        if (visual) {
            // A window of another depth than its parent's brings its own colormap and border pixel.
            shown.depth = 32;
            shown.colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, shown.colormap, desktop_.root(), *visual);
            const uint32_t values[] = {0, 0, 1u, kEventMask, shown.colormap};
            xcb_create_window(c, 32, id, desktop_.root(), int16_t(rect.minX()), int16_t(rect.minY()),
                              uint16_t(std::max<CGFloat>(1, rect.width())),
                              uint16_t(std::max<CGFloat>(1, rect.height())), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              *visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                  XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                              values);
            shown.format = x11PixelFormat(c, desktop_.root(), 32);
        } else {
            const uint32_t values[] = {0, isOverlay(window) ? 1u : 0u, kEventMask};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, id, desktop_.root(), int16_t(rect.minX()),
                              int16_t(rect.minY()), uint16_t(std::max<CGFloat>(1, rect.width())),
                              uint16_t(std::max<CGFloat>(1, rect.height())), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
            shown.format = x11PixelFormat(c, desktop_.root());
            shown.depth = shown.format ? shown.format->depth : 0;
        }
        // Our pid marks the window as the agent's own, so the window actions leave it alone.
        const uint32_t pid = uint32_t(getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        const std::string title = window.title().empty() ? "quorvane" : window.title();
        xcb_icccm_set_wm_name(c, id, XCB_ATOM_STRING, 8, uint32_t(title.size()), title.c_str());
        static const char kClass[] = "quorvane\0Quorvane";
        xcb_icccm_set_wm_class(c, id, sizeof kClass, kClass);
        if (!isOverlay(window)) {
            xcb_atom_t protocols[] = {atom("WM_DELETE_WINDOW"), atom("_NET_WM_PING")};
            xcb_icccm_set_wm_protocols(c, id, atom("WM_PROTOCOLS"), 2, protocols);
            if (const auto parent = window.parentWindow()) {
                if (const auto shown = windows_.find(parent->windowNumber()); shown != windows_.end())
                    xcb_icccm_set_wm_transient_for(c, id, shown->second.window);
            }
            // A window the user cannot resize holds a layout of its own, as a dialog does: tiling
            // window managers float dialogs at the size they ask for. Normal follows for window
            // managers that know no dialogs.
            if ((window.styleMask() & NSWindowStyleMaskResizable) == 0) {
                const xcb_atom_t types[] = {atom("_NET_WM_WINDOW_TYPE_DIALOG"),
                                            atom("_NET_WM_WINDOW_TYPE_NORMAL")};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                                    32, 2, types);
            }
        }
        if (const xcb_cursor_t cursor = cursorFor(NSCursor::currentCursor().name()); cursor != XCB_NONE)
            xcb_change_window_attributes(c, id, XCB_CW_CURSOR, &cursor);
        shown.gc = xcb_generate_id(c);
        xcb_create_gc(c, shown.gc, id, 0, nullptr);
        return shown;
    }

    // The window asked at its frame. A managed window says its size as its least: the layout its
    // views chose for it; the window manager may still give it more, or less.
    void place(NSWindow& window, Shown& shown) {
        auto* c = desktop_.connection();
        const CGRect rect = rootRect(window);
        const int32_t width = int32_t(std::max<CGFloat>(1, rect.width()));
        const int32_t height = int32_t(std::max<CGFloat>(1, rect.height()));
        if (!isOverlay(window)) {
            xcb_size_hints_t hints{};
            xcb_icccm_size_hints_set_position(&hints, 1, int32_t(rect.minX()), int32_t(rect.minY()));
            xcb_icccm_size_hints_set_size(&hints, 1, width, height);
            xcb_icccm_size_hints_set_min_size(&hints, width, height);
            xcb_icccm_set_wm_normal_hints(c, shown.window, &hints);
        }
        const uint32_t values[] = {uint32_t(int32_t(rect.minX())), uint32_t(int32_t(rect.minY())),
                                   uint32_t(width), uint32_t(height)};
        xcb_configure_window(
            c, shown.window,
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
            values);
        // A window manager that answers no request leaves them all here: only the last few count.
        constexpr size_t kMostAsked = 8;
        if (shown.asked.size() == kMostAsked) shown.asked.erase(shown.asked.begin());
        shown.asked.push_back({CGFloat(width), CGFloat(height)});
    }

    // Where the window manager put a managed window, and at which size, is where the window is:
    // it takes the frame and lays its views out in it. The notice says only that something changed:
    // where the window stands now is asked of the server, since notices queued behind this one may
    // have moved it on. A size that answers an earlier request while a later one is still out is
    // passed by: the answer to the later one comes.
    void configured(const xcb_configure_notify_event_t& notice) {
        for (auto& [number, shown] : windows_) {
            if (shown.window != notice.window) continue;
            auto window = NSWindow::windowWithNumber(number);
            if (!window || isOverlay(*window)) return;
            const auto given = standing(shown.window);
            if (!given) return;
            const CGRect now = rootRect(*window);
            if (*given == CGRect{CGFloat(int32_t(now.minX())), CGFloat(int32_t(now.minY())),
                                 std::max<CGFloat>(1, CGFloat(int32_t(now.width()))),
                                 std::max<CGFloat>(1, CGFloat(int32_t(now.height())))}) {
                shown.asked.clear();
                return;
            }
            auto& asked = shown.asked;
            if (!asked.empty() && given->size != asked.back()) {
                const auto earlier = std::find(asked.begin(), asked.end() - 1, given->size);
                if (earlier != asked.end() - 1) {
                    asked.erase(asked.begin(), earlier + 1);
                    return;
                }
            }
            asked.clear();
            following_ = number;
            window->setFrame(frameShownAt(*window, *given), true);
            following_.reset();
            return;
        }
    }

    // The window's rectangle on the root as the server has it now.
    std::optional<CGRect> standing(xcb_window_t id) {
        auto* c = desktop_.connection();
        const auto position = xcb_translate_coordinates(c, id, desktop_.root(), 0, 0);
        const auto geometry = xcb_get_geometry(c, id);
        auto onRoot = own(xcb_translate_coordinates_reply(c, position, nullptr));
        auto size = own(xcb_get_geometry_reply(c, geometry, nullptr));
        if (!onRoot || !size) return std::nullopt;
        return CGRect{CGFloat(onRoot->dst_x), CGFloat(onRoot->dst_y), CGFloat(size->width),
                      CGFloat(size->height)};
    }

    // The frame of a titled window whose shown part lies at `rect` of the root: the inverse of
    // rootRect.
    CGRect frameShownAt(NSWindow& window, const CGRect& rect) const {
        const auto screens = NSScreen::screens();
        const CGFloat primaryHeight = screens.empty() ? 0 : screens.front()->frame().height();
        const CGPoint origin = desktop_.origin();
        const CGFloat chrome = windowChrome(window, false).height();
        const CGRect content{rect.minX() - origin.x, primaryHeight - (rect.maxY() - origin.y), rect.width(),
                             std::max<CGFloat>(1, rect.height() - chrome)};
        return window.frameRectForContentRect(content);
    }

    // The shape of the server's core cursor font for each of NSCursor's names, made once; none for
    // a name without one.
    xcb_cursor_t cursorFor(const std::string& name) {
        static const std::map<std::string, uint16_t> kGlyphs{
            {"arrow", 68},         // left_ptr
            {"pointingHand", 60},  // hand2
            {"openHand", 58},      // hand1
        };
        const auto glyph = kGlyphs.find(name);
        if (glyph == kGlyphs.end()) return XCB_NONE;
        auto& cursor = cursors_[name];
        if (cursor != XCB_NONE) return cursor;
        auto* c = desktop_.connection();
        if (cursorFont_ == XCB_NONE) {
            cursorFont_ = xcb_generate_id(c);
            static const char kFont[] = "cursor";
            xcb_open_font(c, cursorFont_, sizeof kFont - 1, kFont);
        }
        cursor = xcb_generate_id(c);
        // Black on white, through the mask glyph that follows each shape in the font.
        xcb_create_glyph_cursor(c, cursor, cursorFont_, cursorFont_, glyph->second, glyph->second + 1, 0, 0,
                                0, 0xFFFF, 0xFFFF, 0xFFFF);
        return cursor;
    }

    void takeFocus(xcb_window_t id) {
        xcb_set_input_focus(desktop_.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
        xcb_flush(desktop_.connection());
    }

    std::shared_ptr<NSWindow> windowFor(xcb_window_t id) const {
        for (const auto& [number, shown] : windows_)
            if (shown.window == id) return NSWindow::windowWithNumber(number);
        return nullptr;
    }

    // Pointer input on one of our windows goes the way simulated input goes: through the
    // application, its local monitors first, to the window. Pixels of the X window are points of
    // the window's shown part, y down.
    void handle(const xcb_generic_event_t& event) {
        const uint8_t type = event.response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE) {
            windowManagerMessage(reinterpret_cast<const xcb_client_message_event_t&>(event));
            return;
        }
        if (type == XCB_EXPOSE) {
            // The server lost what it showed there: the kept pixels go again, nothing is drawn.
            const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
            for (auto& [number, shown] : windows_)
                if (shown.window == expose.window && shown.backing) {
                    shown.backing->put(shown.window, shown.gc,
                                       {CGRectIntersection({CGFloat(expose.x), CGFloat(expose.y),
                                                            CGFloat(expose.width), CGFloat(expose.height)},
                                                           {0, 0, CGFloat(shown.backing->width()),
                                                            CGFloat(shown.backing->height())})});
                }
            return;
        }
        if (type == XCB_CONFIGURE_NOTIFY) {
            configured(reinterpret_cast<const xcb_configure_notify_event_t&>(event));
            return;
        }
        if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
            focusChanged(reinterpret_cast<const xcb_focus_in_event_t&>(event));
            return;
        }
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            key(reinterpret_cast<const xcb_key_press_event_t&>(event), type == XCB_KEY_PRESS);
            return;
        }
        const bool crossing = type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY;
        if (type != XCB_BUTTON_PRESS && type != XCB_BUTTON_RELEASE && type != XCB_MOTION_NOTIFY && !crossing)
            return;
        // Press, release, motion and crossing events share their layout up to the fields read here.
        const auto& pointer = reinterpret_cast<const xcb_button_press_event_t&>(event);
        auto window = windowFor(pointer.event);
        if (!window) return;
        // Crossing the window's edge is a move to where the pointer went, inside or out: the views'
        // tracking areas then see it enter or leave, as for any other move.
        if (crossing &&
            reinterpret_cast<const xcb_enter_notify_event_t&>(event).mode != XCB_NOTIFY_MODE_NORMAL)
            return;
        const CGRect shown = shownRect(*window);
        const CGPoint location{CGFloat(pointer.event_x) + shown.minX() - window->frame().minX(),
                               shown.maxY() - CGFloat(pointer.event_y) - window->frame().minY()};
        // X reports the wheel as buttons 4 to 7 (up, down, left, right), each step a press and a
        // release; the press is the step.
        if ((type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) && pointer.detail >= 4 &&
            pointer.detail <= 7) {
            if (type == XCB_BUTTON_RELEASE) return;
            const CGFloat deltaX = pointer.detail == 6 ? 1 : pointer.detail == 7 ? -1 : 0;
            const CGFloat deltaY = pointer.detail == 4 ? 1 : pointer.detail == 5 ? -1 : 0;
            send(NSEvent::scrollWheelEvent(location, window, deltaX, deltaY, modifierFlags(pointer.state)));
            return;
        }
        NSEventType kind;
        if (type == XCB_MOTION_NOTIFY || crossing)
            kind =
                (pointer.state & XCB_BUTTON_MASK_1) ? NSEventType::LeftMouseDragged : NSEventType::MouseMoved;
        else if (pointer.detail == 1)
            kind = type == XCB_BUTTON_PRESS ? NSEventType::LeftMouseDown : NSEventType::LeftMouseUp;
        else if (pointer.detail == 3)
            kind = type == XCB_BUTTON_PRESS ? NSEventType::RightMouseDown : NSEventType::RightMouseUp;
        else
            return;
        // An overlay has no window manager to give it the keyboard: a press on it takes it.
        if (type == XCB_BUTTON_PRESS) takeFocus(pointer.event);
        send(NSEvent::mouseEvent(kind, location, window, modifierFlags(pointer.state)));
    }

    // The window manager's close button closes the window as a close from the agent would; a ping
    // goes back to the root, which shows the window manager that the agent still answers.
    void windowManagerMessage(const xcb_client_message_event_t& message) {
        auto window = windowFor(message.window);
        if (!window || message.format != 32 || message.type != atom("WM_PROTOCOLS")) return;
        const xcb_atom_t protocol = message.data.data32[0];
        if (protocol == atom("_NET_WM_PING")) {
            std::array<uint32_t, 5> data;
            std::copy(std::begin(message.data.data32), std::end(message.data.data32), data.begin());
            sendClientMessage(desktop_.connection(), desktop_.root(),
                              XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                              desktop_.root(), message.type, data);
            return;
        }
        if (protocol == atom("WM_DELETE_WINDOW")) window->performSelector("performClose:", nullptr);
    }

    // The key window is where the user types: the focus that the window manager, a click or the
    // user's switch of workspaces put somewhere else takes the key state from our window at once,
    // and the focus given back returns it. A keyboard grab moves no focus, and the notice says only
    // that something changed: where the focus is now is asked of the server, since the notices
    // queued behind this one may have moved it on.
    void focusChanged(const xcb_focus_in_event_t& notice) {
        if (notice.mode == XCB_NOTIFY_MODE_GRAB || notice.mode == XCB_NOTIFY_MODE_UNGRAB) return;
        if (!windowFor(notice.event)) return;
        auto* c = desktop_.connection();
        auto focus = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!focus) return;
        NSWindow::windowServerMovedFocus(windowFor(focus->focus));
    }

    // A key on one of our windows, by the platform's key code, with what it types. A key without a
    // code still comes, so that a shortcut field can say why it takes none; modifier keys the
    // platform lacks (Caps Lock, AltGr) come as nothing.
    void key(const xcb_key_press_event_t& press, bool down) {
        auto window = windowFor(press.event);
        if (!window) return;
        const xcb_keysym_t plain = keysymOfX11Key(press.detail, 0);
        if (const auto* modifier = modifierKey(plain)) {
            // X gives the modifiers held before the key; the event carries those after it.
            NSEventModifierFlags flags = modifierFlags(press.state);
            flags = down ? flags | modifier->flag : flags & ~modifier->flag;
            NSEvent::setCurrentModifierFlags(flags);
            send(NSEvent::keyEvent(NSEventType::FlagsChanged, modifier->keyCode, "", flags, window));
            return;
        }
        const auto keyCode = keyCodeOfX11Key(press.detail);
        if (!keyCode && (plain == XCB_NO_SYMBOL || isOtherModifierKey(plain))) return;
        const bool shifted = press.state & XCB_MOD_MASK_SHIFT;
        xcb_keysym_t typed = keysymOfX11Key(press.detail, shifted ? 1 : 0);
        if (typed == XCB_NO_SYMBOL) typed = plain;
        const auto flags = modifierFlags(press.state);
        send(NSEvent::keyEvent(down ? NSEventType::KeyDown : NSEventType::KeyUp,
                               keyCode.value_or(NSEvent::kNoKeyCode), characters(typed), flags, window,
                               characters(plain)));
    }

    // The modifier and lock keys of X that no modifier flag stands for.
    static bool isOtherModifierKey(xcb_keysym_t keysym) {
        return (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) ||
               (keysym >= XK_ISO_Lock && keysym <= XK_ISO_Level5_Lock) || keysym == XK_Mode_switch ||
               keysym == XK_Num_Lock;
    }

    struct ModifierKey {
        xcb_keysym_t keysym;
        uint16_t keyCode;
        NSEventModifierFlags flag;
    };
    // The modifier keys by the platform's key codes for the left and right keys.
    static const ModifierKey* modifierKey(xcb_keysym_t keysym) {
        static constexpr ModifierKey kKeys[] = {
            {XK_Shift_L, 56, NSEventModifierFlagShift},     {XK_Shift_R, 60, NSEventModifierFlagShift},
            {XK_Control_L, 59, NSEventModifierFlagControl}, {XK_Control_R, 62, NSEventModifierFlagControl},
            {XK_Alt_L, 58, NSEventModifierFlagOption},      {XK_Alt_R, 61, NSEventModifierFlagOption},
            {XK_Super_L, 55, NSEventModifierFlagCommand},   {XK_Super_R, 54, NSEventModifierFlagCommand},
        };
        for (const auto& key : kKeys)
            if (key.keysym == keysym) return &key;
        return nullptr;
    }

    static std::string characters(xcb_keysym_t keysym) {
        switch (keysym) {
            case XK_Return:
            case XK_KP_Enter:
                return "\r";
            case XK_Tab:
                return "\t";
            case XK_BackSpace:
                return "\x7f";
            case XK_Escape:
                return "\x1b";
            default:
                break;
        }
        char32_t character = 0;
        if ((keysym >= 0x20 && keysym < 0x7F) || (keysym >= 0xA0 && keysym <= 0xFF))
            character = keysym;
        else if ((keysym & 0xFF000000) == 0x01000000)
            character = keysym & 0x00FFFFFF;
        return character ? encodeUtf8(character) : std::string();
    }

    // Super is ⌘ and Alt ⌥, on whichever X modifiers the keyboard puts them, as for the hot keys.
    static NSEventModifierFlags modifierFlags(uint16_t state) {
        const X11ModifierMasks masks = x11ModifierMasks();
        NSEventModifierFlags flags = 0;
        if (state & XCB_MOD_MASK_SHIFT) flags |= NSEventModifierFlagShift;
        if (state & XCB_MOD_MASK_CONTROL) flags |= NSEventModifierFlagControl;
        if (state & masks.alt) flags |= NSEventModifierFlagOption;
        if (state & masks.super) flags |= NSEventModifierFlagCommand;
        return flags;
    }

    xcb_atom_t atom(const char* name) { return desktop_.atom(name); }

    // The windows draw once after the input of a batch, not after each event of it.
    void send(const std::shared_ptr<NSEvent>& event) {
        if (!inBatch_) {
            NSApplication::beginEventBatch();
            inBatch_ = true;
        }
        NSApplication::sharedApplication()->sendEvent(event);
    }

    void endBatch() {
        if (!inBatch_) return;
        inBatch_ = false;
        NSApplication::endEventBatch();
    }

    X11Desktop& desktop_;
    std::map<int, Shown> windows_;
    uint64_t handler_;
    uint64_t batchEnd_;
    bool inBatch_ = false;
    bool drawing_ = false;
    std::optional<int> following_;  // the window taking the frame its window manager gave it
    xcb_font_t cursorFont_ = XCB_NONE;
    std::map<std::string, xcb_cursor_t> cursors_;
    xcb_cursor_t cursor_ = XCB_NONE;  // the shape set last
};

class X11Presenter final : public NSWindowPresenter {
  public:
    void show(NSWindow& window) override { windows().show(window); }
    void hide(NSWindow& window) override { windows().hide(window); }
    void frameChanged(NSWindow& window) override { windows().frameChanged(window); }
    void draw(NSWindow& window) override { windows().draw(window); }
    void becameKey(NSWindow& window) override { windows().becameKey(window); }
    void forget(NSWindow& window) override { windows().forget(window); }
    void cursorChanged(const std::string& name) override { windows().setCursor(name); }
    const Bitmap* backdrop(NSWindow& window) override { return windows().backdrop(window); }

  private:
    static X11Windows& windows() { return X11Desktop::current()->extension<X11Windows>(); }
};

}  // namespace

NSWindowPresenter& x11WindowPresenter() {
    static X11Presenter presenter;
    return presenter;
}
