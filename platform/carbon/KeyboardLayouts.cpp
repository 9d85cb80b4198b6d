#include "platform/carbon/KeyboardLayouts.h"

#include <span>
#include <utility>

#include "platform/foundation/UnicodeText.h"

namespace {

struct PrintingKey {
    uint16_t code;
    const char* base;
    const char* shift;
    const char* option;  // nullptr: a dead key with Option
};

// What the printing keys of the US layout type, by layer.
constexpr PrintingKey kUSPrintingKeys[] = {
    {0, "a", "A", "å"},
    {1, "s", "S", "ß"},
    {2, "d", "D", "∂"},
    {3, "f", "F", "ƒ"},
    {4, "h", "H", "˙"},
    {5, "g", "G", "©"},
    {6, "z", "Z", "Ω"},
    {7, "x", "X", "≈"},
    {8, "c", "C", "ç"},
    {9, "v", "V", "√"},
    {10, "§", "±", "§"},
    {11, "b", "B", "∫"},
    {12, "q", "Q", "œ"},
    {13, "w", "W", "∑"},
    {14, "e", "E", nullptr},
    {15, "r", "R", "®"},
    {16, "y", "Y", "¥"},
    {17, "t", "T", "†"},
    {18, "1", "!", "¡"},
    {19, "2", "@", "™"},
    {20, "3", "#", "£"},
    {21, "4", "$", "¢"},
    {22, "6", "^", "§"},
    {23, "5", "%", "∞"},
    {24, "=", "+", "≠"},
    {25, "9", "(", "ª"},
    {26, "7", "&", "¶"},
    {27, "-", "_", "–"},
    {28, "8", "*", "•"},
    {29, "0", ")", "º"},
    {30, "]", "}", "‘"},
    {31, "o", "O", "ø"},
    {32, "u", "U", nullptr},
    {33, "[", "{", "“"},
    {34, "i", "I", nullptr},
    {35, "p", "P", "π"},
    {37, "l", "L", "¬"},
    {38, "j", "J", "∆"},
    {39, "'", "\"", "æ"},
    {40, "k", "K", "˚"},
    {41, ";", ":", "…"},
    {42, "\\", "|", "«"},
    {43, ",", "<", "≤"},
    {44, "/", "?", "÷"},
    {45, "n", "N", nullptr},
    {46, "m", "M", "µ"},
    {47, ".", ">", "≥"},
    {49, " ", " ", " "},
    {50, "`", "~", nullptr},
    // The keypad and the JIS keys type the same on every layer.
    {65, ".", ".", "."},
    {67, "*", "*", "*"},
    {69, "+", "+", "+"},
    {75, "/", "/", "/"},
    {78, "-", "-", "-"},
    {81, "=", "=", "="},
    {82, "0", "0", "0"},
    {83, "1", "1", "1"},
    {84, "2", "2", "2"},
    {85, "3", "3", "3"},
    {86, "4", "4", "4"},
    {87, "5", "5", "5"},
    {88, "6", "6", "6"},
    {89, "7", "7", "7"},
    {91, "8", "8", "8"},
    {92, "9", "9", "9"},
    {93, "¥", "¥", "¥"},
    {94, "_", "_", "_"},
    {95, "、", "、", "、"},
};

// Keys that type a control character whatever the modifiers.
constexpr std::pair<uint16_t, char16_t> kUSControlKeys[] = {
    {36, 0x0D},  {48, 0x09},  {51, 0x08},  {53, 0x1B},  {71, 0x1B},  {76, 0x03},  {114, 0x05}, {115, 0x01},
    {116, 0x0B}, {117, 0x7F}, {119, 0x04}, {121, 0x0C}, {123, 0x1C}, {124, 0x1D}, {125, 0x1F}, {126, 0x1E},
};

// F1-F20 all type the function-key character; the key code tells them apart.
constexpr uint16_t kFunctionKeys[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                      103, 111, 105, 107, 113, 106, 64, 79,  80,  90};

// Control with a letter types its control character, with a bracket or backslash ESC to GS.
std::u16string controlLayer(const std::u16string& base) {
    if (base.size() == 1 && base[0] >= u'a' && base[0] <= u'z')
        return std::u16string(1, char16_t(base[0] - u'a' + 1));
    if (base == u"[") return u"\x1B";
    if (base == u"\\") return u"\x1C";
    if (base == u"]") return u"\x1D";
    return base;
}

UCKeyboardLayout makeUS() {
    UCKeyboardLayout layout;
    for (const auto& key : kUSPrintingKeys) {
        std::u16string base = utf16String(key.base);
        layout.keys[key.code] = {base, utf16String(key.shift), key.option ? utf16String(key.option) : u"",
                                 controlLayer(base), key.option == nullptr};
    }
    for (const auto& [code, unit] : kUSControlKeys) {
        std::u16string text(1, unit);
        layout.keys[code] = {text, text, text, text};
    }
    for (uint16_t code : kFunctionKeys) layout.keys[code] = {u"\x10", u"\x10", u"\x10", u"\x10"};
    return layout;
}

// The platform's key code of each X key that types a character, by where both sit on the keyboard:
// the X keys numbered as the evdev rules number them.
constexpr std::pair<uint8_t, uint16_t> kX11PrintingKeys[] = {
    {49, 50}, {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 23}, {15, 22}, {16, 26}, {17, 28},  {18, 25},
    {19, 29}, {20, 27}, {21, 24}, {24, 12}, {25, 13}, {26, 14}, {27, 15}, {28, 17}, {29, 16},  {30, 32},
    {31, 34}, {32, 31}, {33, 35}, {34, 33}, {35, 30}, {51, 42}, {38, 0},  {39, 1},  {40, 2},   {41, 3},
    {42, 5},  {43, 4},  {44, 38}, {45, 40}, {46, 37}, {47, 41}, {48, 39}, {94, 10}, {52, 6},   {53, 7},
    {54, 8},  {55, 9},  {56, 11}, {57, 45}, {58, 46}, {59, 43}, {60, 47}, {61, 44}, {132, 93}, {97, 94},
};

// The keypad's keys, likewise: what they type follows Num Lock, where they sit does not.
constexpr std::pair<uint8_t, uint16_t> kX11KeypadKeys[] = {
    {90, 82}, {87, 83}, {88, 84}, {89, 85}, {83, 86},  {84, 87}, {85, 88},  {79, 89},  {80, 91},
    {81, 92}, {91, 65}, {63, 67}, {86, 69}, {106, 75}, {82, 78}, {125, 81}, {104, 76},
};

// The spacing characters of the dead keys a layout puts where a character would be.
constexpr std::pair<uint32_t, char16_t> kDeadKeys[] = {
    {0xFE50, u'`'},      {0xFE51, u'\u00B4'}, {0xFE52, u'^'},      {0xFE53, u'~'},
    {0xFE54, u'\u00AF'}, {0xFE55, u'\u02D8'}, {0xFE56, u'\u02D9'}, {0xFE57, u'\u00A8'},
    {0xFE58, u'\u02DA'}, {0xFE5A, u'\u02C7'}, {0xFE5B, u'\u00B8'},
};

bool isDeadKeysym(uint32_t keysym) {
    return keysym >= 0xFE50 && keysym <= 0xFE8F;
}

// What a keysym types: Latin-1 keysyms are their own characters, Unicode ones carry theirs; a dead
// key its spacing accent. Nothing for keysyms of no character (and the legacy non-Latin ones).
std::u16string textOfKeysym(uint32_t keysym) {
    char32_t character = 0;
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        character = keysym;
    else if (keysym >= 0x1000100 && keysym <= 0x110FFFF)
        character = keysym - 0x1000000;
    for (const auto& [dead, spacing] : kDeadKeys)
        if (dead == keysym) character = spacing;
    if (character == 0 || (character >= 0xD800 && character < 0xE000)) return {};
    if (character < 0x10000) return std::u16string(1, char16_t(character));
    character -= 0x10000;
    return {char16_t(0xD800 + (character >> 10)), char16_t(0xDC00 + (character & 0x3FF))};
}

}  // namespace

namespace KeyboardLayouts {

std::shared_ptr<const UCKeyboardLayout> ofX11Keyboard(
    const std::function<uint32_t(uint8_t key, int column)>& keysym) {
    UCKeyboardLayout layout = makeUS();
    for (const auto& [xKey, code] : kX11PrintingKeys) {
        const std::u16string base = textOfKeysym(keysym(xKey, 0));
        if (base.empty()) {
            layout.keys.erase(code);
            continue;
        }
        std::u16string shift = textOfKeysym(keysym(xKey, 1));
        // A key without a second column types its letter's capital with Shift (X's own rule).
        if (shift.empty()) shift = utf16String(uppercaseString(utf8String(base)));
        const uint32_t third = keysym(xKey, 4);
        const std::u16string option = textOfKeysym(third);
        layout.keys[code] = {base, shift, option.empty() ? base : option, controlLayer(base),
                             isDeadKeysym(third)};
    }
    return std::make_shared<const UCKeyboardLayout>(std::move(layout));
}

namespace {
// The pair of a key's X11 position and its key code for which `matches` holds.
template <class Matches>
std::optional<std::pair<uint8_t, uint16_t>> x11KeyWhere(const Matches& matches) {
    using Table = std::span<const std::pair<uint8_t, uint16_t>>;
    for (Table table : {Table(kX11PrintingKeys), Table(kX11KeypadKeys)})
        for (const auto& entry : table)
            if (matches(entry)) return entry;
    return std::nullopt;
}
}  // namespace

std::optional<uint16_t> keyCodeAtX11Position(uint8_t xKey) {
    const auto entry = x11KeyWhere([&](const auto& e) { return e.first == xKey; });
    return entry ? std::optional<uint16_t>(entry->second) : std::nullopt;
}

std::optional<uint8_t> x11PositionOfKeyCode(uint16_t keyCode) {
    const auto entry = x11KeyWhere([&](const auto& e) { return e.second == keyCode; });
    return entry ? std::optional<uint8_t>(entry->first) : std::nullopt;
}

bool typesASCIILetters(const UCKeyboardLayout& layout) {
    uint32_t letters = 0;
    for (const auto& [code, key] : layout.keys)
        if (key.base.size() == 1 && key.base[0] >= u'a' && key.base[0] <= u'z')
            letters |= 1u << (key.base[0] - u'a');
    return letters == (1u << 26) - 1;
}

std::shared_ptr<const UCKeyboardLayout> us() {
    static const auto layout = std::make_shared<const UCKeyboardLayout>(makeUS());
    return layout;
}

std::shared_ptr<const UCKeyboardLayout> qwertz() {
    static const auto layout = [] {
        UCKeyboardLayout swapped = makeUS();
        std::swap(swapped.keys[6], swapped.keys[16]);
        return std::make_shared<const UCKeyboardLayout>(std::move(swapped));
    }();
    return layout;
}

std::shared_ptr<const UCKeyboardLayout> greek() {
    static const auto layout = [] {
        UCKeyboardLayout greek = makeUS();
        constexpr std::pair<uint16_t, const char*> kLetters[] = {
            {0, "α"},  {11, "β"}, {8, "ψ"},  {2, "δ"},  {14, "ε"}, {3, "φ"},  {5, "γ"},  {4, "η"},  {34, "ι"},
            {38, "ξ"}, {40, "κ"}, {37, "λ"}, {46, "μ"}, {45, "ν"}, {31, "ο"}, {35, "π"}, {12, ";"}, {15, "ρ"},
            {1, "σ"},  {17, "τ"}, {32, "θ"}, {9, "ω"},  {13, "ς"}, {7, "χ"},  {16, "υ"}, {6, "ζ"},
        };
        for (const auto& [code, letter] : kLetters) {
            auto& key = greek.keys[code];
            key.base = utf16String(letter);
            key.shift = utf16String(uppercaseString(letter));
        }
        return std::make_shared<const UCKeyboardLayout>(std::move(greek));
    }();
    return layout;
}

}  // namespace KeyboardLayouts
