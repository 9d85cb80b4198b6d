/*
 * Serves the shortcut list from a process-wide State whose entries and read status the
 * SimulatedSymbolicHotKeys setters fill in. A read status other than noErr makes every copy fail
 * without touching the output. The per-combination query copies the whole list under the lock,
 * then filters that copy unlocked.
 */
#include "platform/carbon/SymbolicHotKeys_simulated.h"

#include <mutex>

#include "platform/carbon/CarbonEvents.h"
#include "platform/carbon/SymbolicHotKeysBackend.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// Only these four bits are compared, so any other bit in an entry or in the query is ignored.
constexpr uint32_t kModifierKeys = cmdKey | shiftKey | optionKey | controlKey;

struct State {
    std::mutex mutex;
    std::vector<Value> hotKeys;
    OSStatus readStatus = noErr;
};

State& state() {
    static auto* shared = [] {
        auto* fresh = new State;  // never destroyed: any thread may read the list during exit
        // Registered once, when the state is first made, so a test reset restores the empty list
        // and noErr.
        registerResetForTesting(&SimulatedSymbolicHotKeys::reset);
        return fresh;
    }();
    return *shared;
}
}  // namespace

OSStatus copySimulatedSymbolicHotKeys(std::vector<Value>* hotKeys) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.readStatus != noErr) return s.readStatus;
    *hotKeys = s.hotKeys;
    return noErr;
}

OSStatus copySimulatedSymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys) {
    std::vector<Value> all;
    if (OSStatus status = copySimulatedSymbolicHotKeys(&all); status != noErr) return status;
    hotKeys->clear();
    for (auto& hotKey : all) {
        const Dictionary* entry = hotKey.asDictionary();
        // An entry that is not a dictionary, or lacks either key, is skipped.
        const Value* code = entry ? entry->find(kHISymbolicHotKeyCode) : nullptr;
        const Value* carbon = entry ? entry->find(kHISymbolicHotKeyModifiers) : nullptr;
        // A code that is not an integer reads as -1, which no uint16_t key code equals.
        if (code && carbon && code->integerOr(-1) == keyCode &&
            (uint32_t(carbon->integerOr(0)) & kModifierKeys) == (modifiers & kModifierKeys))
            hotKeys->push_back(std::move(hotKey));
    }
    return noErr;
}

namespace SimulatedSymbolicHotKeys {
void setHotKeys(std::vector<Value> hotKeys) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hotKeys = std::move(hotKeys);
}

void setReadStatus(OSStatus status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.readStatus = status;
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hotKeys.clear();
    s.readStatus = noErr;
}
}  // namespace SimulatedSymbolicHotKeys
