#pragma once
// The platform's key code of an X key of the current display: a key that does what a key without a
// character of its own does (Return, an arrow, a function key) is that key, any other the key at its
// place on the keyboard, whatever it types on the layout. None for a key the platform lacks.
// And the keysym of an X key in a column of the display's keyboard mapping as it is now. Use them on
// the main thread, connected.
#include <cstdint>
#include <optional>

std::optional<uint16_t> keyCodeOfX11Key(uint8_t key);
uint32_t keysymOfX11Key(uint8_t key, int column);

// The X modifier bits the current display's keyboard puts Super (⌘) and Alt (⌥) on, as its modifier
// mapping says now; Mod4 and Mod1 where it names no such key. Use it on the main thread, connected.
struct X11ModifierMasks {
    uint16_t super;
    uint16_t alt;
};
X11ModifierMasks x11ModifierMasks();
