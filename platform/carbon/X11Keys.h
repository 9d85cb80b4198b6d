#pragma once
// The platform's key code of an X key, by its keysym without modifiers: the key that types the
// keysym's character on the current layout, or the named key. None for a key the platform lacks.
#include <cstdint>
#include <optional>

std::optional<uint16_t> keyCodeOfX11Keysym(uint32_t keysym);

// The X modifier bits the current display's keyboard puts Super (⌘) and Alt (⌥) on, as its modifier
// mapping says now; Mod4 and Mod1 where it names no such key. Use it on the main thread, connected.
struct X11ModifierMasks {
    uint16_t super;
    uint16_t alt;
};
X11ModifierMasks x11ModifierMasks();
