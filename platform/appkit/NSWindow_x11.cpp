// The process's windows as X11 windows of its own connection. A borderless window (an overlay) is
// override-redirect, so the window manager neither frames nor moves it; a titled window is an
// ordinary managed window whose title bar the window manager draws. Pixels come from the renderer
// whenever the views drew, and go to the server in strips that each fit one request.
//
// A managed window follows ICCCM: it is mapped once the main queue turns, so one ordered out
// before then (the main interface's window at launch) never reaches the window manager; hidden,
// it is withdrawn, so the window manager forgets it; the window manager's close button asks
// (WM_DELETE_WINDOW) and the window closes as any close does, the agent going on; its pings are
// answered.
#include <X11/keysym.h>
#include <unistd.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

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

constexpr uint32_t kEventMask =
    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
    XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
    XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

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
          handler_(desktop.addEventHandler([this](const xcb_generic_event_t& event) { handle(event); })) {}
    ~X11Windows() {
        desktop_.removeEventHandler(handler_);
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
        place(window, shown.window);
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
        place(window, found->second.window);
        draw(window);
    }

    void draw(NSWindow& window) {
        auto found = windows_.find(window.windowNumber());
        // The renderer brings the views up to date first, which may come back here.
        if (found == windows_.end() || drawing_) return;
        drawing_ = true;
        const Bitmap bitmap = renderWindow(window, 1, false);
        drawing_ = false;
        auto* c = desktop_.connection();
        putBitmap(c, desktop_.root(), found->second.window, found->second.gc, bitmap);
        xcb_flush(c);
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
        xcb_free_gc(desktop_.connection(), found->second.gc);
        xcb_destroy_window(desktop_.connection(), found->second.window);
        xcb_flush(desktop_.connection());
        windows_.erase(found);
    }

  private:
    struct Shown {
        xcb_window_t window;
        xcb_gcontext_t gc;
        bool mapped = false;      // asked of the server and not withdrawn since
        bool mapPending = false;  // a managed window waiting for the main queue's next turn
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

    Shown make(NSWindow& window) {
        auto* c = desktop_.connection();
        const CGRect rect = rootRect(window);
        const xcb_window_t id = xcb_generate_id(c);
        const uint32_t values[] = {0, isOverlay(window) ? 1u : 0u, kEventMask};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, desktop_.root(), int16_t(rect.minX()),
                          int16_t(rect.minY()), uint16_t(std::max<CGFloat>(1, rect.width())),
                          uint16_t(std::max<CGFloat>(1, rect.height())), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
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
            xcb_size_hints_t hints{};
            xcb_icccm_size_hints_set_position(&hints, 1, int32_t(rect.minX()), int32_t(rect.minY()));
            xcb_icccm_size_hints_set_size(&hints, 1, int32_t(rect.width()), int32_t(rect.height()));
            xcb_icccm_set_wm_normal_hints(c, id, &hints);
        }
        if (const xcb_cursor_t cursor = cursorFor(NSCursor::currentCursor().name()); cursor != XCB_NONE)
            xcb_change_window_attributes(c, id, XCB_CW_CURSOR, &cursor);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, id, 0, nullptr);
        return {id, gc};
    }

    void place(NSWindow& window, xcb_window_t id) {
        const CGRect rect = rootRect(window);
        const uint32_t values[] = {uint32_t(int32_t(rect.minX())), uint32_t(int32_t(rect.minY())),
                                   uint32_t(std::max<CGFloat>(1, rect.width())),
                                   uint32_t(std::max<CGFloat>(1, rect.height()))};
        xcb_configure_window(
            desktop_.connection(), id,
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
            values);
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
            const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
            if (auto window = windowFor(expose.window); window && expose.count == 0) draw(*window);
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
            NSApplication::sharedApplication()->sendEvent(
                NSEvent::scrollWheelEvent(location, window, deltaX, deltaY, modifierFlags(pointer.state)));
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
        NSApplication::sharedApplication()->sendEvent(
            NSEvent::mouseEvent(kind, location, window, modifierFlags(pointer.state)));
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

    // A key on one of our windows, by the platform's key code, with what it types.
    void key(const xcb_key_press_event_t& press, bool down) {
        auto window = windowFor(press.event);
        if (!window) return;
        if (!symbols_) symbols_.reset(xcb_key_symbols_alloc(desktop_.connection()));
        const xcb_keysym_t plain = xcb_key_symbols_get_keysym(symbols_.get(), press.detail, 0);
        if (const auto* modifier = modifierKey(plain)) {
            // X gives the modifiers held before the key; the event carries those after it.
            NSEventModifierFlags flags = modifierFlags(press.state);
            flags = down ? flags | modifier->flag : flags & ~modifier->flag;
            NSEvent::setCurrentModifierFlags(flags);
            NSApplication::sharedApplication()->sendEvent(
                NSEvent::keyEvent(NSEventType::FlagsChanged, modifier->keyCode, "", flags, window));
            return;
        }
        const auto keyCode = keyCodeOfX11Keysym(plain);
        if (!keyCode) return;
        const bool shifted = press.state & XCB_MOD_MASK_SHIFT;
        xcb_keysym_t typed = xcb_key_symbols_get_keysym(symbols_.get(), press.detail, shifted ? 1 : 0);
        if (typed == XCB_NO_SYMBOL) typed = plain;
        const auto flags = modifierFlags(press.state);
        NSApplication::sharedApplication()->sendEvent(
            NSEvent::keyEvent(down ? NSEventType::KeyDown : NSEventType::KeyUp, *keyCode, characters(typed),
                              flags, window, characters(plain)));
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

    // Each name asked of the server once.
    xcb_atom_t atom(const char* name) {
        auto& known = atoms_[name];
        if (known != XCB_NONE) return known;
        auto reply = own(xcb_intern_atom_reply(
            desktop_.connection(), xcb_intern_atom(desktop_.connection(), 0, uint16_t(strlen(name)), name),
            nullptr));
        return known = reply ? reply->atom : XCB_NONE;
    }

    X11Desktop& desktop_;
    std::map<int, Shown> windows_;
    uint64_t handler_;
    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols_{nullptr,
                                                                                 &xcb_key_symbols_free};
    bool drawing_ = false;
    xcb_font_t cursorFont_ = XCB_NONE;
    std::map<std::string, xcb_cursor_t> cursors_;
    xcb_cursor_t cursor_ = XCB_NONE;  // the shape set last
    std::map<std::string, xcb_atom_t> atoms_;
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

  private:
    static X11Windows& windows() { return X11Desktop::current()->extension<X11Windows>(); }
};

}  // namespace

NSWindowPresenter& x11WindowPresenter() {
    static X11Presenter presenter;
    return presenter;
}
