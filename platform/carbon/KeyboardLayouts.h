#pragma once
// The built-in keyboard layouts behind the simulated text input sources: translation tables from a
// key code and a modifier layer to what the key types. Carbon-internal.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/carbon/UnicodeUtilities.h"

struct UCKeyboardLayout {
    struct Key {
        std::u16string base, shift, option, control;
        bool optionIsDeadKey = false;  // Option with this key starts an accent instead of typing
        bool operator==(const Key&) const = default;
    };
    std::map<uint16_t, Key> keys;
};

namespace KeyboardLayouts {
// US ANSI: every key of a full keyboard, with its Shift, Option and Control layers.
std::shared_ptr<const UCKeyboardLayout> us();
// The US layout with the Y and Z keys swapped, as QWERTZ keyboards have them.
std::shared_ptr<const UCKeyboardLayout> qwertz();
// Greek letters on the letter keys: types no ASCII letters.
std::shared_ptr<const UCKeyboardLayout> greek();

// The layout an X server's keyboard mapping types: `keysym` gives the keysym of an X key in a column
// of the mapping (0 none). Keys are placed by where they sit on the keyboard, as the server numbers
// them with the evdev rules (Xorg's and Xvfb's default); keys that type no character of their own
// (Return, the arrows, the function keys) type what they type on every layout.
std::shared_ptr<const UCKeyboardLayout> ofX11Keyboard(
    const std::function<uint32_t(uint8_t key, int column)>& keysym);
// The platform's key code of the X key that sits where it does on the keyboard (numbered by the
// evdev rules), for the keys that type characters and the keypad's; none for any other key. And the
// X key at a key code's place.
std::optional<uint16_t> keyCodeAtX11Position(uint8_t xKey);
std::optional<uint8_t> x11PositionOfKeyCode(uint16_t keyCode);
// Whether the layout's keys type every ASCII letter without modifiers, as layouts that shortcuts
// may name their keys by do.
bool typesASCIILetters(const UCKeyboardLayout& layout);
}  // namespace KeyboardLayouts
