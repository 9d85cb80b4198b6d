#pragma once
// The system-wide keyboard shortcuts the user can change in the keyboard settings, as the system
// lists them: one dictionary per shortcut with kHISymbolicHotKeyEnabled (bool),
// kHISymbolicHotKeyCode (virtual key code) and kHISymbolicHotKeyModifiers (Carbon modifier bits).
#include <cstdint>
#include <vector>

#include "platform/carbon/MacTypes.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kHISymbolicHotKeyEnabled = "kHISymbolicHotKeyEnabled";
inline constexpr const char* kHISymbolicHotKeyCode = "kHISymbolicHotKeyCode";
inline constexpr const char* kHISymbolicHotKeyModifiers = "kHISymbolicHotKeyModifiers";

// Fills `hotKeys` with the list on noErr; leaves it untouched on any other status. On an X11 display
// the list is what other clients of the server hold (asked on the main thread).
OSStatus CopySymbolicHotKeys(std::vector<Value>* hotKeys);
// The entries of that list whose key code is `keyCode` and whose modifiers are `modifiers` (Carbon
// modifier bits), found without reading the rest: on an X11 display only that combination is asked
// about, so that a recorder can ask at each key. The same statuses.
OSStatus CopySymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys);

// The system-wide shortcuts' mode: while the last mode pushed disables them, they take no keys, so
// that a shortcut recorder hears every combination, those of system shortcuts too. On X11 the
// process has the keyboard to itself meanwhile, taken only while the focus is on a window of its
// own: whoever pushes the mode pops it as soon as its window loses the keyboard (a key meant for
// another client's window that comes first lets go too). A token is popped once; the modes before
// it count again.
inline constexpr OptionBits kHIHotKeyModeAllEnabled = 0;
inline constexpr OptionBits kHIHotKeyModeAllDisabled = 1u << 0;
void* PushSymbolicHotKeyMode(OptionBits options);
void PopSymbolicHotKeyMode(void* token);
OptionBits GetSymbolicHotKeyMode();
