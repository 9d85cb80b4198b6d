/*
 * Simulates the text input sources and key translation. A mutex-guarded Selection holds the
 * selected layout, the last selected ASCII-capable one, and the X11 display's layout. While the
 * display's layout is set, it wins in both current-layout queries. Selecting a source, or a
 * display layout that really changed, posts kTISNotifySelectedKeyboardInputSourceChanged, the
 * latter later on the main queue. UCKeyTranslate looks the key up in the layout's key table and
 * picks a layer by modifier, while atomics let tests inject a status, force empty output, count
 * calls and set the keyboard type.
 */
#include "platform/carbon/TextInputSources_simulated.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/carbon/KeyboardLayouts.h"
#include "platform/carbon/TextInputSourcesBackend.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/SharedInstance.h"

namespace {

// The type of a US keyboard as the platform numbers it.
constexpr uint8_t kANSIKeyboardType = 40;

struct Selection {
    std::mutex mutex;
    TISInputSourceRef keyboardLayout;
    TISInputSourceRef asciiCapableLayout;
    TISInputSourceRef display;  // the X11 display's layout, which stands in for the selection
};

Selection& selection() {
    static auto* state = [] {
        auto* fresh = new Selection;  // never destroyed: any thread may translate during exit
        // Both start as the US layout, and reset puts them back there; the display layout starts
        // null.
        fresh->keyboardLayout = fresh->asciiCapableLayout = SimulatedTextInput::usLayout();
        registerResetForTesting(&SimulatedTextInput::reset);
        return fresh;
    }();
    return *state;
}

std::atomic<OSStatus> injectedStatus{noErr};
std::atomic<bool> translatesToNothing{false};
std::atomic<size_t> translateCalls{0};
std::atomic<uint8_t> keyboardType{kANSIKeyboardType};

// Control beats Option, which beats Shift: Option+Shift picks the option layer, and only that
// layer can report a dead key.
const std::u16string* layerText(const UCKeyboardLayout::Key& key, uint32_t modifiers, bool& dead) {
    dead = false;
    if (modifiers & kUCModifierControl) return &key.control;
    if (modifiers & kUCModifierOption) {
        dead = key.optionIsDeadKey;
        return &key.option;
    }
    // Command picks no layer of its own: the key types what it types without it.
    if (modifiers & kUCModifierShift) return &key.shift;
    return &key.base;
}

}  // namespace

TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() {
    // Reads the display's layout first, if it has not been read yet, so the answer below can
    // prefer it.
    loadDisplayKeyboardLayout();
    auto& state = selection();
    std::lock_guard lock(state.mutex);
    return state.display ? state.display : state.keyboardLayout;
}

TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() {
    loadDisplayKeyboardLayout();
    auto& state = selection();
    std::lock_guard lock(state.mutex);
    // A display layout that is not ASCII-capable, such as a Greek one, leaves the last selected
    // ASCII-capable layout as the answer.
    return state.display && state.display->isASCIICapable() ? state.display : state.asciiCapableLayout;
}

void setDisplayKeyboardLayout(TISInputSourceRef source) {
    {
        auto& state = selection();
        std::lock_guard lock(state.mutex);
        const UCKeyboardLayout* before = state.display ? state.display->unicodeKeyLayoutData() : nullptr;
        const UCKeyboardLayout* after = source ? source->unicodeKeyLayoutData() : nullptr;
        // The layouts count as the same when both are null, share layout data, or have equal key
        // tables and the same ASCII capability. The source is stored either way, but only a real
        // change is announced.
        const bool same = before == after || (before && after && before->keys == after->keys &&
                                              state.display->isASCIICapable() == source->isASCIICapable());
        state.display = std::move(source);
        if (same) return;
    }
    // Not at once: the display's keyboard is read while a caller may be asking for the layout.
    DispatchQueue::main()->async([] {
        DistributedNotificationCenter::defaultCenter().post(kTISNotifySelectedKeyboardInputSourceChanged);
    });
}

OSStatus TISSelectInputSource(const TISInputSourceRef& source) {
    if (!source) return paramErr;
    {
        auto& state = selection();
        std::lock_guard lock(state.mutex);
        state.keyboardLayout = source;
        // A source that is not ASCII-capable changes only the current layout; the ASCII-capable
        // answer keeps the one before.
        if (source->isASCIICapable()) state.asciiCapableLayout = source;
    }
    // Posted at once and outside the lock, unlike a display change.
    DistributedNotificationCenter::defaultCenter().post(kTISNotifySelectedKeyboardInputSourceChanged);
    return noErr;
}

uint8_t LMGetKbdType() {
    return keyboardType.load();
}

OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, uint16_t virtualKeyCode, uint16_t keyAction,
                        uint32_t modifierKeyState, uint32_t, uint32_t keyTranslateOptions,
                        uint32_t* deadKeyState, UniCharCount maxStringLength,
                        UniCharCount* actualStringLength, UniChar unicodeString[]) {
    // Counted before any check, so calls rejected with paramErr count too.
    ++translateCalls;
    // The output buffer may be null only when maxStringLength is 0.
    if (!keyLayoutPtr || !deadKeyState || !actualStringLength || (maxStringLength && !unicodeString))
        return paramErr;
    if (keyAction > kUCKeyActionDisplay) return paramErr;
    *actualStringLength = 0;
    // The length is already zeroed, so an injected status leaves an empty result.
    if (OSStatus status = injectedStatus.load(); status != noErr) return status;
    // Key-up types nothing and leaves the dead-key state alone; down, auto-key and display actions
    // translate.
    if (translatesToNothing.load() || keyAction == kUCKeyActionUp) return noErr;
    auto key = keyLayoutPtr->keys.find(virtualKeyCode);
    // A key the layout lacks types nothing.
    if (key == keyLayoutPtr->keys.end()) return noErr;
    bool dead = false;
    const std::u16string* text = layerText(key->second, modifierKeyState, dead);
    // A dead option key only sets the state to 1 and types nothing, unless the caller asked for no
    // dead keys; then the option layer's text is typed.
    if (dead && !(keyTranslateOptions & (1u << kUCKeyTranslateNoDeadKeysBit))) {
        *deadKeyState = 1;
        return noErr;
    }
    *actualStringLength = std::min<UniCharCount>(text->size(), maxStringLength);
    std::copy_n(text->begin(), *actualStringLength, unicodeString);
    return noErr;
}

namespace SimulatedTextInput {

TISInputSourceRef usLayout() {
    static const auto source =
        std::make_shared<const TISInputSource>("org.quorvane.keylayout.US", true, KeyboardLayouts::us());
    return source;
}

TISInputSourceRef qwertzLayout() {
    static const auto source = std::make_shared<const TISInputSource>("org.quorvane.keylayout.QWERTZ", true,
                                                                      KeyboardLayouts::qwertz());
    return source;
}

TISInputSourceRef greekLayout() {
    static const auto source = std::make_shared<const TISInputSource>("org.quorvane.keylayout.Greek", false,
                                                                      KeyboardLayouts::greek());
    return source;
}

TISInputSourceRef inputMethodWithoutLayout() {
    // A source with no layout data at all.
    static const auto source =
        std::make_shared<const TISInputSource>("org.quorvane.inputmethod.Kana", false, nullptr);
    return source;
}

void setTranslateStatus(OSStatus status) {
    injectedStatus = status;
}

void setTranslatesToNothing(bool nothing) {
    translatesToNothing = nothing;
}

size_t translateCallCount() {
    return translateCalls.load();
}

void setKeyboardType(uint8_t type) {
    keyboardType = type;
}

// The display layout and the call count are left as they are.
void reset() {
    {
        auto& state = selection();
        std::lock_guard lock(state.mutex);
        state.keyboardLayout = state.asciiCapableLayout = usLayout();
    }
    injectedStatus = noErr;
    translatesToNothing = false;
    keyboardType = kANSIKeyboardType;
}

}  // namespace SimulatedTextInput
