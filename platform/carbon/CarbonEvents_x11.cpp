// Hot keys on an X11 display: passive key grabs on the root window. A hot key names a key by the
// platform's key code; what that key types on the current keyboard layout (the display's own,
// read here from its keyboard mapping) is looked up in that mapping, which gives the X key to grab.
// ⌘ is the Super key, ⌥ Alt, ⌃ Control and ⇧ Shift; Caps Lock and Num Lock make no difference.
// The keyboard of the display also answers which combinations other clients hold, and is held
// whole while a shortcut is recorded.
#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/carbon/CarbonEvents.h"
#include "platform/carbon/CarbonHotKeyBackend.h"
#include "platform/carbon/KeyboardLayouts.h"
#include "platform/carbon/SymbolicHotKeysBackend.h"
#include "platform/carbon/TextInputSources.h"
#include "platform/carbon/TextInputSourcesBackend.h"
#include "platform/carbon/UnicodeUtilities.h"
#include "platform/carbon/X11Keys.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"

namespace {
// Keys that type no character of their own, or whose character another key types too (the keypad's
// digits), by the platform's key code.
constexpr std::pair<uint16_t, xcb_keysym_t> kNamedKeys[] = {
    {36, XK_Return},     {48, XK_Tab},         {49, XK_space},  {51, XK_BackSpace}, {53, XK_Escape},
    {117, XK_Delete},    {114, XK_Insert},     {115, XK_Home},  {119, XK_End},      {116, XK_Prior},
    {121, XK_Next},      {123, XK_Left},       {124, XK_Right}, {125, XK_Down},     {126, XK_Up},
    {122, XK_F1},        {120, XK_F2},         {99, XK_F3},     {118, XK_F4},       {96, XK_F5},
    {97, XK_F6},         {98, XK_F7},          {100, XK_F8},    {101, XK_F9},       {109, XK_F10},
    {103, XK_F11},       {111, XK_F12},        {105, XK_F13},   {107, XK_F14},      {113, XK_F15},
    {106, XK_F16},       {64, XK_F17},         {79, XK_F18},    {80, XK_F19},       {90, XK_F20},
    {82, XK_KP_0},       {83, XK_KP_1},        {84, XK_KP_2},   {85, XK_KP_3},      {86, XK_KP_4},
    {87, XK_KP_5},       {88, XK_KP_6},        {89, XK_KP_7},   {91, XK_KP_8},      {92, XK_KP_9},
    {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add}, {75, XK_KP_Divide}, {78, XK_KP_Subtract},
    {81, XK_KP_Equal},   {76, XK_KP_Enter},
};

// What the key types without modifiers on the current ASCII-capable layout, as a keysym: Latin-1
// characters are their own keysyms, every other character has one of its own.
std::optional<xcb_keysym_t> characterKeysym(uint16_t keyCode) {
    auto source = TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
    if (!source || !source->unicodeKeyLayoutData()) return std::nullopt;
    UniChar units[4] = {};
    UniCharCount length = 0;
    uint32_t deadKeyState = 0;
    if (UCKeyTranslate(source->unicodeKeyLayoutData(), keyCode, kUCKeyActionDisplay, 0, LMGetKbdType(), 0,
                       &deadKeyState, 4, &length, units) != noErr ||
        length == 0)
        return std::nullopt;
    char32_t character = units[0];
    if (length == 2 && units[0] >= 0xD800 && units[0] < 0xDC00 && units[1] >= 0xDC00 && units[1] < 0xE000)
        character = 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
    else if (length != 1)
        return std::nullopt;
    if (character < 0x20 || character == 0x7F) return std::nullopt;
    if (character <= 0xFF) return character;
    return 0x01000000 | character;
}

std::optional<xcb_keysym_t> keysymFor(uint16_t keyCode) {
    for (const auto& [code, keysym] : kNamedKeys)
        if (code == keyCode) return keysym;
    return characterKeysym(keyCode);
}

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

// A round trip: once it returns, the server has handled every request sent before it, so keys let
// go are free for every other client, as they are once the platform's own calls return. A flush
// alone would leave them held until the server reads this connection, which may come after
// another client's grab.
void awaitServer(xcb_connection_t* connection) {
    own(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

struct Grab {
    uint32_t keyCode;
    uint32_t modifiers;  // Carbon
    std::vector<xcb_keycode_t> keys;
    std::vector<uint16_t> masks;  // X modifiers: every state grabbed for each key
};

// The keyboard of one connection: its mapping, the modifiers it puts Super, Alt and Num Lock on,
// and the grabs made on it.
class Keyboard {
  public:
    explicit Keyboard(X11Desktop& desktop)
        : desktop_(desktop), symbols_(xcb_key_symbols_alloc(desktop.connection())) {
        readModifiers();
        readLayout();
        handler_ = desktop_.addEventHandler([this](const xcb_generic_event_t& event) { handle(event); });
    }
    ~Keyboard() {
        setDisplayKeyboardLayout(nullptr);
        desktop_.removeEventHandler(handler_);
        xcb_key_symbols_free(symbols_);
    }

    OSStatus reserve(uint32_t keyCode, uint32_t modifiers) {
        Grab grab{keyCode, modifiers, keysFor(keyCode), xMasks(modifiers)};
        if (grab.keys.empty()) return eventHotKeyInvalidErr;
        if (!grabKeys(grab)) return eventHotKeyExistsErr;
        grabs_.push_back(std::move(grab));
        return noErr;
    }

    void release(uint32_t keyCode, uint32_t modifiers) {
        auto found = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) {
            return g.keyCode == keyCode && g.modifiers == modifiers;
        });
        if (found == grabs_.end()) return;
        ungrabKeys(*found, found->keys.size());
        grabs_.erase(found);
        awaitServer(desktop_.connection());
    }

    X11ModifierMasks masks() const { return {super_, alt_}; }

    // Grabbing the keyboard puts every other client's shortcut (and our own) out of play; events
    // for our own windows still reach them as they would without it. Only while the user types into
    // a window of ours: with the focus elsewhere the keys would go to no one.
    void holdKeyboard(bool hold) {
        if (hold == holding_) return;
        auto* connection = desktop_.connection();
        if (hold) {
            if (!focusIsOurs()) return;
            auto reply = own(
                xcb_grab_keyboard_reply(connection,
                                        xcb_grab_keyboard(connection, 1, desktop_.root(), XCB_CURRENT_TIME,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                        nullptr));
            holding_ = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        } else {
            xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
            awaitServer(connection);
            holding_ = false;
        }
    }

    // The combinations of key and modifiers that another client holds, found by grabbing each for a
    // moment with the server grabbed (so no client's own grab can fall between ours and its
    // release), and those of a modifier whose key another client holds on its own: a press of that
    // key gives the other client the keyboard, so no combination with the modifier reaches us.
    // Our own hot keys are not probed: a grab of ours again would only replace them.
    std::set<std::pair<uint16_t, uint32_t>> takenByOthers() {
        auto* connection = desktop_.connection();
        std::set<std::pair<xcb_keycode_t, uint16_t>> ours;
        for (const auto& grab : grabs_)
            for (xcb_keycode_t key : grab.keys)
                for (uint16_t mask : grab.masks) ours.emplace(key, mask);
        struct Probe {
            xcb_void_cookie_t cookie;
            uint16_t keyCode;  // the combination it stands for
            uint32_t modifiers;
        };
        std::vector<Probe> probes;
        auto probe = [&](xcb_keycode_t key, uint16_t mask, uint16_t keyCode, uint32_t modifiers) {
            if (ours.count({key, mask})) return;
            probes.push_back({xcb_grab_key_checked(connection, 1, desktop_.root(), mask, key,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                              keyCode, modifiers});
            // Let go at once, before the answer: the server weighs each grab against every one on
            // the root, and an ungrab of a grab another client holds does nothing.
            xcb_ungrab_key(connection, key, desktop_.root(), mask);
        };
        std::vector<std::pair<uint16_t, std::vector<xcb_keycode_t>>> keys;
        for (uint16_t keyCode = 0; keyCode < 128; ++keyCode)
            if (auto found = keysFor(keyCode); !found.empty()) keys.emplace_back(keyCode, std::move(found));
        constexpr uint32_t kAlone = 0x10000;  // marks the probe of a modifier key on its own
        xcb_grab_server(connection);
        for (const auto& [keyCode, found] : keys)
            for (uint32_t modifiers : kCombinations)
                for (uint16_t mask : xMasks(modifiers))
                    for (xcb_keycode_t key : found) probe(key, mask, keyCode, modifiers);
        for (const auto& [modifier, modifierKeys] : modifierKeys_)
            for (uint16_t mask : xMasks(0))
                for (xcb_keycode_t key : modifierKeys) probe(key, mask, 0, modifier | kAlone);
        std::set<std::pair<uint16_t, uint32_t>> taken;
        uint32_t heldAlone = 0;
        for (const auto& p : probes) {
            auto error = own(xcb_request_check(connection, p.cookie));
            if (error && error->error_code == XCB_ACCESS) {
                if (p.modifiers & kAlone)
                    heldAlone |= p.modifiers & ~kAlone;
                else
                    taken.emplace(p.keyCode, p.modifiers);
            }
        }
        xcb_ungrab_server(connection);
        awaitServer(connection);
        for (const auto& [keyCode, found] : keys)
            for (uint32_t modifiers : kCombinations)
                if (modifiers & heldAlone) taken.emplace(keyCode, modifiers);
        return taken;
    }

  private:
    // Every combination of the platform's four modifiers, none among them.
    static constexpr uint32_t kCombinations[] = {
        0,
        cmdKey,
        shiftKey,
        optionKey,
        controlKey,
        cmdKey | shiftKey,
        cmdKey | optionKey,
        cmdKey | controlKey,
        shiftKey | optionKey,
        shiftKey | controlKey,
        optionKey | controlKey,
        cmdKey | shiftKey | optionKey,
        cmdKey | shiftKey | controlKey,
        cmdKey | optionKey | controlKey,
        shiftKey | optionKey | controlKey,
        cmdKey | shiftKey | optionKey | controlKey,
    };

    // The display's layout is the current one while connected: every key of it can be recorded and
    // is shown with what it types there.
    void readLayout() {
        auto layout = KeyboardLayouts::ofX11Keyboard([this](uint8_t key, int column) -> uint32_t {
            return xcb_key_symbols_get_keysym(symbols_, key, column);
        });
        const bool ascii = KeyboardLayouts::typesASCIILetters(*layout);
        setDisplayKeyboardLayout(
            std::make_shared<const TISInputSource>("org.quorvane.keylayout.X11", ascii, std::move(layout)));
    }

    // The X keys that type the key code's character (or name) in the server's mapping now.
    std::vector<xcb_keycode_t> keysFor(uint32_t keyCode) {
        std::vector<xcb_keycode_t> keys;
        auto keysym = keysymFor(static_cast<uint16_t>(keyCode));
        if (!keysym) return keys;
        if (auto found = own(xcb_key_symbols_get_keycode(symbols_, *keysym)))
            for (xcb_keycode_t* key = found.get(); *key != XCB_NO_SYMBOL; ++key) keys.push_back(*key);
        return keys;
    }

    // Every X modifier state a press of the combination may come with. Super and Alt may each lie
    // on more than one X modifier (one Super key moved, the other not), either of which holds
    // them; the lock keys add every combination of theirs, so that neither makes a difference.
    std::vector<uint16_t> xMasks(uint32_t modifiers) const {
        std::vector<uint16_t> masks{0};
        if (modifiers & shiftKey) masks[0] |= XCB_MOD_MASK_SHIFT;
        if (modifiers & controlKey) masks[0] |= XCB_MOD_MASK_CONTROL;
        auto eachOf = [&](uint16_t alternatives, const std::vector<uint16_t>& ways) {
            std::vector<uint16_t> out;
            for (uint16_t mask : masks)
                for (uint16_t way : ways)
                    if ((alternatives & way) == way) out.push_back(uint16_t(mask | way));
            masks = std::move(out);
        };
        std::vector<uint16_t> bits;
        for (int bit = 0; bit < 8; ++bit) bits.push_back(uint16_t(1u << bit));
        if (modifiers & cmdKey) eachOf(super_, bits);
        if (modifiers & optionKey) eachOf(alt_, bits);
        eachOf(uint16_t(XCB_MOD_MASK_LOCK | numLock_),
               {0, XCB_MOD_MASK_LOCK, numLock_, uint16_t(XCB_MOD_MASK_LOCK | numLock_)});
        return masks;
    }

    // The platform's modifiers an X modifier state holds.
    uint32_t carbonModifiers(uint16_t state) const {
        uint32_t modifiers = 0;
        if (state & XCB_MOD_MASK_SHIFT) modifiers |= shiftKey;
        if (state & XCB_MOD_MASK_CONTROL) modifiers |= controlKey;
        if (state & super_) modifiers |= cmdKey;
        if (state & alt_) modifiers |= optionKey;
        return modifiers;
    }

    // All or nothing: when another client holds one of the keys, the grabs made so far go again.
    bool grabKeys(const Grab& grab) {
        auto* connection = desktop_.connection();
        for (size_t i = 0; i < grab.keys.size(); ++i) {
            std::vector<xcb_void_cookie_t> cookies;
            for (uint16_t mask : grab.masks)
                cookies.push_back(xcb_grab_key_checked(connection, 1, desktop_.root(), mask, grab.keys[i],
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            bool taken = false;
            for (auto cookie : cookies) {
                if (auto error = own(xcb_request_check(connection, cookie))) taken = true;
            }
            if (taken) {
                ungrabKeys(grab, i + 1);
                awaitServer(connection);
                return false;
            }
        }
        return true;
    }

    // Only the first `count` keys; a grab another client holds is not ours to lift, and an ungrab
    // of it does nothing.
    void ungrabKeys(const Grab& grab, size_t count) {
        for (size_t i = 0; i < count; ++i)
            for (uint16_t mask : grab.masks)
                xcb_ungrab_key(desktop_.connection(), grab.keys[i], desktop_.root(), mask);
    }

    // Whether the keyboard's focus is on a window this connection made.
    bool focusIsOurs() {
        auto* connection = desktop_.connection();
        auto focus = own(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        const xcb_setup_t* setup = xcb_get_setup(connection);
        return focus && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT &&
               (focus->focus & ~setup->resource_id_mask) == setup->resource_id_base;
    }

    void readModifiers() {
        super_ = XCB_MOD_MASK_4;
        alt_ = XCB_MOD_MASK_1;
        numLock_ = XCB_MOD_MASK_2;
        auto* connection = desktop_.connection();
        auto mapping =
            own(xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
        if (!mapping) return;
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int perModifier = mapping->keycodes_per_modifier;
        uint16_t super = 0, alt = 0, numLock = 0;
        std::vector<std::pair<uint16_t, xcb_keycode_t>> held;  // X modifier bit, key
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t key = keys[modifier * perModifier + i];
                if (key == XCB_NO_SYMBOL) continue;
                const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols_, key, 0);
                const uint16_t bit = uint16_t(1u << modifier);
                held.emplace_back(bit, key);
                if (keysym == XK_Super_L || keysym == XK_Super_R) super |= bit;
                if (keysym == XK_Alt_L || keysym == XK_Alt_R) alt |= bit;
                if (keysym == XK_Num_Lock) numLock |= bit;
            }
        }
        if (super) super_ = super;
        if (alt) alt_ = alt;
        if (numLock) numLock_ = numLock;
        modifierKeys_.clear();
        for (const auto& [bit, key] : held)
            if (const uint32_t modifier = carbonModifiers(bit)) modifierKeys_[modifier].push_back(key);
    }

    void handle(const xcb_generic_event_t& event) {
        const uint8_t type = event.response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
            // While we hold the keyboard, a key comes to the root only when no window of ours has
            // the focus: the user went on elsewhere before the window that held it heard so. That
            // key is lost to them; the next ones are not.
            if (holding_ && key.event == desktop_.root()) {
                holdKeyboard(false);
                return;
            }
            // Hot keys come through their grabs on the root; a key on a window of ours is typed.
            if (key.event != desktop_.root()) return;
            const uint32_t held = carbonModifiers(key.state);
            for (const auto& grab : grabs_) {
                if (std::find(grab.keys.begin(), grab.keys.end(), key.detail) == grab.keys.end()) continue;
                if (type == XCB_KEY_RELEASE) {
                    CarbonHotKeys::keyUp(static_cast<uint16_t>(grab.keyCode));
                    return;
                }
                if (held != grab.modifiers) continue;
                CarbonHotKeys::keyDown(static_cast<uint16_t>(grab.keyCode), grab.modifiers);
                return;
            }
        } else if (type == XCB_MAPPING_NOTIFY) {
            remap(reinterpret_cast<const xcb_mapping_notify_event_t&>(event));
        }
    }

    // A new keyboard mapping may put the hot keys' characters and modifiers on other keys. The server
    // also announces a mapping when another keyboard device (XTEST's, say) starts typing; the grabs
    // then stay as they are, since a press may arrive between an ungrab and the grab that follows.
    void remap(const xcb_mapping_notify_event_t& event) {
        xcb_refresh_keyboard_mapping(symbols_, const_cast<xcb_mapping_notify_event_t*>(&event));
        readModifiers();
        readLayout();
        auto previous = std::move(grabs_);
        grabs_.clear();
        for (const auto& grab : previous) {
            auto keys = keysFor(grab.keyCode);
            if (keys == grab.keys && xMasks(grab.modifiers) == grab.masks) {
                grabs_.push_back(grab);
                continue;
            }
            ungrabKeys(grab, grab.keys.size());
            reserve(grab.keyCode, grab.modifiers);
        }
        xcb_flush(desktop_.connection());
    }

    X11Desktop& desktop_;
    xcb_key_symbols_t* symbols_;
    uint64_t handler_ = 0;
    uint16_t super_ = 0, alt_ = 0, numLock_ = 0;
    bool holding_ = false;
    std::map<uint32_t, std::vector<xcb_keycode_t>> modifierKeys_;  // by the platform's modifier
    std::vector<Grab> grabs_;
};

Keyboard& keyboard() {
    return X11Desktop::current()->extension<Keyboard>();
}

class X11HotKeys final : public HotKeyBackend {
  public:
    OSStatus reserve(uint32_t keyCode, uint32_t modifiers) override {
        return keyboard().reserve(keyCode, modifiers);
    }
    void release(uint32_t keyCode, uint32_t modifiers) override { keyboard().release(keyCode, modifiers); }
};
}  // namespace

HotKeyBackend& x11HotKeys() {
    static X11HotKeys backend;
    return backend;
}

void loadDisplayKeyboardLayout() {
    // Reading the layout asks for none, but a change it announces might, before the keyboard exists.
    static thread_local bool loading = false;
    if (loading || !X11Desktop::current() || !DispatchQueue::isMainThread()) return;
    loading = true;
    keyboard();
    loading = false;
}

void holdX11Keyboard(bool hold) {
    keyboard().holdKeyboard(hold);
}

OSStatus copyX11SymbolicHotKeys(std::vector<Value>* hotKeys) {
    hotKeys->clear();
    for (const auto& [keyCode, modifiers] : keyboard().takenByOthers())
        hotKeys->push_back(Value(Dictionary{{kHISymbolicHotKeyEnabled, true},
                                            {kHISymbolicHotKeyCode, int64_t(keyCode)},
                                            {kHISymbolicHotKeyModifiers, int64_t(modifiers)}}));
    return noErr;
}

X11ModifierMasks x11ModifierMasks() {
    return keyboard().masks();
}

std::optional<uint16_t> keyCodeOfX11Keysym(uint32_t keysym) {
    for (uint16_t code = 0; code < 128; ++code)
        if (keysymFor(code) == keysym) return code;
    return std::nullopt;
}
