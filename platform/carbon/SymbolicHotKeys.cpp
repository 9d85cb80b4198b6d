/*
 * Sends the shortcut queries to the X11 backend when a display is current and the caller is on the
 * main thread, and to the simulated list otherwise; a null output gets paramErr. It also keeps a
 * process-wide stack of pushed modes under one mutex. A push's token is the address of its Mode, a
 * pop removes that entry wherever it sits, and the newest entry left decides the mode. After each
 * push or pop the mode is applied to the display outside the lock.
 */
#include "platform/carbon/SymbolicHotKeys.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/carbon/SymbolicHotKeysBackend.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"

OSStatus CopySymbolicHotKeys(std::vector<Value>* hotKeys) {
    if (!hotKeys) return paramErr;
    // The display's connection is the main thread's; elsewhere only the simulated list answers.
    if (X11Desktop::current() && DispatchQueue::isMainThread()) return copyX11SymbolicHotKeys(hotKeys);
    return copySimulatedSymbolicHotKeys(hotKeys);
}

OSStatus CopySymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys) {
    if (!hotKeys) return paramErr;
    if (X11Desktop::current() && DispatchQueue::isMainThread())
        return copyX11SymbolicHotKeysFor(keyCode, modifiers, hotKeys);
    return copySimulatedSymbolicHotKeysFor(keyCode, modifiers, hotKeys);
}

namespace {
struct Mode {
    OptionBits options;
};

struct Modes {
    std::mutex mutex;
    std::vector<std::unique_ptr<Mode>> pushed;
};

Modes& modes() {
    static auto* shared = new Modes;  // never destroyed: a recorder may end during exit
    return *shared;
}

// An empty stack means every shortcut is enabled; otherwise the newest push wins, so popping an
// older token leaves the mode as it was.
OptionBits currentMode(const Modes& m) {
    return m.pushed.empty() ? kHIHotKeyModeAllEnabled : m.pushed.back()->options;
}

// The display follows the mode only from the main thread, which owns its connection.
void apply(OptionBits mode) {
    if (X11Desktop::current() && DispatchQueue::isMainThread())
        holdX11Keyboard((mode & kHIHotKeyModeAllDisabled) != 0);
}
}  // namespace

void* PushSymbolicHotKeyMode(OptionBits options) {
    Modes& m = modes();
    void* token;
    {
        std::lock_guard lock(m.mutex);
        // Each Mode sits on the heap so its address stays put as the vector grows, and that
        // address is the token.
        m.pushed.push_back(std::make_unique<Mode>(Mode{options}));
        token = m.pushed.back().get();
    }
    apply(options);
    return token;
}

void PopSymbolicHotKeyMode(void* token) {
    Modes& m = modes();
    OptionBits mode;
    {
        std::lock_guard lock(m.mutex);
        auto found = std::find_if(m.pushed.begin(), m.pushed.end(),
                                  [&](const auto& pushed) { return pushed.get() == token; });
        // A token that was already popped, or never pushed, returns here without applying
        // anything.
        if (found == m.pushed.end()) return;
        m.pushed.erase(found);
        mode = currentMode(m);
    }
    apply(mode);
}

OptionBits GetSymbolicHotKeyMode() {
    Modes& m = modes();
    std::lock_guard lock(m.mutex);
    return currentMode(m);
}
