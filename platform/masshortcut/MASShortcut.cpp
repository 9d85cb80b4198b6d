#include "platform/masshortcut/MASShortcut.h"

#include <utility>

#include "platform/carbon/TextInputSources.h"
#include "platform/foundation/UnicodeText.h"

namespace {
constexpr const char* kKeyCodeKey = "KeyCode";
constexpr const char* kModifierFlagsKey = "ModifierFlags";

// Virtual key codes and the text shown for them: the keys of a US keyboard, the keypad (named as
// such, so that ⌘ + keypad 1 does not read as ⌘1), the further function keys, Help, and the keys
// that ISO and JIS keyboards add.
constexpr std::pair<int64_t, const char*> kKeyNames[] = {
    {0, "A"},         {1, "S"},         {2, "D"},         {3, "F"},         {4, "H"},
    {5, "G"},         {6, "Z"},         {7, "X"},         {8, "C"},         {9, "V"},
    {10, "§"},        {11, "B"},        {12, "Q"},        {13, "W"},        {14, "E"},
    {15, "R"},        {16, "Y"},        {17, "T"},        {18, "1"},        {19, "2"},
    {20, "3"},        {21, "4"},        {22, "6"},        {23, "5"},        {24, "="},
    {25, "9"},        {26, "7"},        {27, "-"},        {28, "8"},        {29, "0"},
    {30, "]"},        {31, "O"},        {32, "U"},        {33, "["},        {34, "I"},
    {35, "P"},        {36, "↩"},        {37, "L"},        {38, "J"},        {39, "'"},
    {40, "K"},        {41, ";"},        {42, "\\"},       {43, ","},        {44, "/"},
    {45, "N"},        {46, "M"},        {47, "."},        {48, "⇥"},        {49, "Space"},
    {50, "`"},        {51, "⌫"},        {53, "⎋"},        {64, "F17"},      {65, "Keypad ."},
    {67, "Keypad *"}, {69, "Keypad +"}, {71, "⌧"},        {75, "Keypad /"}, {76, "⌅"},
    {78, "Keypad -"}, {79, "F18"},      {80, "F19"},      {81, "Keypad ="}, {82, "Keypad 0"},
    {83, "Keypad 1"}, {84, "Keypad 2"}, {85, "Keypad 3"}, {86, "Keypad 4"}, {87, "Keypad 5"},
    {88, "Keypad 6"}, {89, "Keypad 7"}, {90, "F20"},      {91, "Keypad 8"}, {92, "Keypad 9"},
    {93, "¥"},        {94, "＿"},       {95, "Keypad ,"}, {96, "F5"},       {97, "F6"},
    {98, "F7"},       {99, "F3"},       {100, "F8"},      {101, "F9"},      {102, "英数"},
    {103, "F11"},     {104, "かな"},    {105, "F13"},     {106, "F16"},     {107, "F14"},
    {109, "F10"},     {111, "F12"},     {113, "F15"},     {114, "?⃝"},       {115, "↖"},
    {116, "⇞"},       {117, "⌦"},       {118, "F4"},      {119, "↘"},       {120, "F2"},
    {121, "⇟"},       {122, "F1"},      {123, "←"},       {124, "→"},       {125, "↓"},
    {126, "↑"},
};
// The keys that type a character name it as the current ASCII-capable layout types it, in capitals
// where its capital is one letter:
// the key codes below the keypad's, except the named keys among them (↩ ⇥ Space ⌫ ⎋).
std::string typedName(int64_t keyCode) {
    if (keyCode < 0 || keyCode >= 64 || keyCode == 36 || keyCode == 48 || keyCode == 49 || keyCode == 51 ||
        keyCode == 53)
        return {};
    auto source = TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
    if (!source || !source->unicodeKeyLayoutData()) return {};
    UniChar units[4] = {};
    UniCharCount length = 0;
    uint32_t deadKeyState = 0;
    if (UCKeyTranslate(source->unicodeKeyLayoutData(), uint16_t(keyCode), kUCKeyActionDisplay, 0,
                       LMGetKbdType(), 1u << kUCKeyTranslateNoDeadKeysBit, &deadKeyState, 4, &length,
                       units) != noErr ||
        length == 0 || units[0] < 0x20 || units[0] == 0x7F)
        return {};
    const std::string typed =
        utf8String(std::u16string_view(reinterpret_cast<const char16_t*>(units), length));
    // A letter whose capital is two letters (ß, SS) is shown as its key reads.
    const std::string capital = uppercaseString(typed);
    return composedCharacterSequences(capital).size() == composedCharacterSequences(typed).size() ? capital
                                                                                                  : typed;
}
}  // namespace

ArchiveClass MASShortcut::archiveClass() {
    return {kClassName, [] { return CodablePtr(new MASShortcut()); }};
}

MASShortcut::MASShortcut(int64_t keyCode, NSEventModifierFlags modifierFlags)
    : keyCode_(keyCode), modifierFlags_(modifierFlags) {}

std::string MASShortcut::modifierFlagsString() const {
    std::string out;
    if (modifierFlags_ & NSEventModifierFlagControl) out += "⌃";
    if (modifierFlags_ & NSEventModifierFlagOption) out += "⌥";
    if (modifierFlags_ & NSEventModifierFlagShift) out += "⇧";
    if (modifierFlags_ & NSEventModifierFlagCommand) out += "⌘";
    return out;
}

std::string MASShortcut::keyCodeString() const {
    if (std::string typed = typedName(keyCode_); !typed.empty()) return typed;
    for (auto& [code, name] : kKeyNames)
        if (code == keyCode_) return name;
    return {};
}

std::string MASShortcut::description() const {
    return modifierFlagsString() + keyCodeString();
}

void MASShortcut::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInt64(keyCode_, kKeyCodeKey);
    coder.encodeInt64(static_cast<int64_t>(modifierFlags_), kModifierFlagsKey);
}

bool MASShortcut::initWithCoder(KeyedUnarchiver& coder) {
    keyCode_ = coder.decodeInt64(kKeyCodeKey);
    modifierFlags_ = static_cast<NSEventModifierFlags>(coder.decodeInt64(kModifierFlagsKey));
    return true;
}
