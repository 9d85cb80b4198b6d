/*
 * Turns key codes into display text and, for the ASCII forms, turns text back into key codes.
 * There are two forms of text: a literal for labels, and a symbol, which is the character a key
 * event or menu key equivalent carries. transformedValue(AnyObject) unpacks a number or a
 * KRShortcut and calls a subclass's four-argument transformedValue, which passes to transform.
 * transform reads the numbers and picks literalForKeyCode or symbolForKeyCode; both answer from
 * code and fixed tables first and only then ask translator_ about the layout. Reverse lookups try
 * fixed tables and names before asking a KRKeyCodeASCIITranslator, which builds its map from
 * knownKeyCodes.
 */
#include "shortcut_recorder/KRKeyCodeTransformer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>

#include "platform/appkit/NSEventModifierFlags.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/foundation/Unicode.h"
#include "platform/foundation/UnicodeText.h"
#include "shortcut_recorder/KRCommon.h"
#include "shortcut_recorder/KRKeyCodeASCIITranslator.h"
#include "shortcut_recorder/KRShortcut.h"

namespace {

// Each of the four forms has one shared instance, handed out by its own sharedTransformer(); their
// default constructors use a shared translator.
constinit SharedInstance<KRLiteralKeyCodeTransformer> sharedLiteral;
constinit SharedInstance<KRSymbolicKeyCodeTransformer> sharedSymbolic;
constinit SharedInstance<KRASCIILiteralKeyCodeTransformer> sharedASCIILiteral;
constinit SharedInstance<KRASCIISymbolicKeyCodeTransformer> sharedASCIISymbolic;

// Index i holds the key code of function key F(i+1), so 122 is F1 and 111 is F12;
// functionKeyIndex, functionKeyNamed and the symbol table all rely on this order.
constexpr uint16_t kFunctionKeyCodes[20] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                            103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
// The character of F1 in key events and menu key equivalents; each next function key is one more.
constexpr char32_t kF1FunctionKey = 0xF704;

// Linear search over the 20 entries; a key code not in the table is not a function key.
std::optional<int> functionKeyIndex(uint16_t keyCode) {
    auto found = std::find(std::begin(kFunctionKeyCodes), std::end(kFunctionKeyCodes), keyCode);
    if (found == std::end(kFunctionKeyCodes)) return std::nullopt;
    return int(found - std::begin(kFunctionKeyCodes));
}

// Literal and symbol of the keys whose form does not depend on the layout (Tab, Delete, Forward
// Delete and Space are decided in code).
struct FixedKey {
    uint16_t keyCode;
    char32_t literal;
    char32_t symbol;
};
// A key code listed here skips the layout translator entirely, in both the literal and the symbol
// form.
constexpr FixedKey kFixedKeys[] = {
    {36, 0x21A9, 0x000D},  {53, 0x238B, 0x001B},  {71, 0x2327, 0xF739},  {76, 0x2305, 0x0003},
    {93, 0x00A5, 0x00A5},  {94, 0xFF3F, 0xFF3F},  {95, 0x3001, 0x3001},  {115, 0x2196, 0xF729},
    {116, 0x21DE, 0xF72C}, {119, 0x2198, 0xF72B}, {121, 0x21DF, 0xF72D}, {123, 0x2190, 0xF702},
    {124, 0x2192, 0xF703}, {125, 0x2193, 0xF701}, {126, 0x2191, 0xF700},
};
// Linear scan; nullptr means the key code has no fixed form and the caller goes on to the function
// keys and then the translator.
const FixedKey* fixedKey(uint16_t keyCode) {
    for (const auto& key : kFixedKeys)
        if (key.keyCode == keyCode) return &key;
    return nullptr;
}

constexpr char32_t kTabRight = 0x21E5;       // ⇥
constexpr char32_t kTabLeft = 0x21E4;        // ⇤
constexpr char32_t kDeleteLeft = 0x232B;     // ⌫
constexpr char32_t kDeleteRight = 0x2326;    // ⌦
const std::string kHelpLiteral = "?\u20DD";  // ?⃝

// Only a number is accepted; anything else makes transform log and return no text.
std::optional<uint16_t> keyCodeOf(const AnyObject& value) {
    if (!value.isNumber()) return std::nullopt;
    return static_cast<uint16_t>(value.value()->integerOr(0));
}

// A missing or non-number value means no modifiers rather than an error.
uint64_t flagsOf(const AnyObject& value) {
    return value.isNumber() ? static_cast<uint64_t>(value.value()->integerOr(0)) : 0;
}

// No text becomes an empty AnyObject instead of an empty string, so callers can tell failure from
// a blank result.
AnyObject stringObject(const std::optional<std::string>& text) {
    return text ? AnyObject(Value(*text)) : AnyObject();
}

// Each reverse lookup ends here, so every failed lookup is logged once and yields an empty
// AnyObject.
AnyObject keyCodeObject(std::optional<uint16_t> keyCode) {
    if (!keyCode) {
        traceLog(TraceLevel::Error, "#Error Invalid value for reverse transformation");
        return {};
    }
    return AnyObject(Value(int(*keyCode)));
}

// "F1".."F20" as written (lowercased): the rest must be 1-9 after one letter, 10-20 after two.
std::optional<uint16_t> functionKeyNamed(const std::string& lowercased) {
    // Only "f" plus one or two characters can match; "f" alone or "f100" stop here.
    if (lowercased.size() < 2 || lowercased.size() > 3 || lowercased[0] != 'f') return std::nullopt;
    int number = 0;
    const char* begin = lowercased.data() + 1;
    const char* end = lowercased.data() + lowercased.size();
    auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    // Leading zeros are rejected by the length rule: "f05" parses to 5 but has three characters,
    // so it needs 10–20 and fails, while "f5" passes.
    bool inRange = lowercased.size() == 2 ? number >= 1 && number <= 9 : number >= 10 && number <= 20;
    if (!inRange) return std::nullopt;
    // Worked: "f12" parses to 12, passes the 10–20 check, and gives kFunctionKeyCodes[11], which
    // is 111.
    return kFunctionKeyCodes[number - 1];
}

// The main-row digits and punctuation, and every glyph of the literal forms.
const std::map<std::string, uint16_t>& literalKeyCodes() {
    // Allocated once and never freed, so the table stays valid even during static destruction.
    // Both tab glyphs map to 48, because the literal for that key flips with Shift and layout
    // direction.
    static const auto* table = new std::map<std::string, uint16_t>{
        {" ", 49},  {"-", 27}, {".", 47},  {"/", 44},  {"0", 29},  {"1", 18},  {"2", 19},
        {"3", 20},  {"4", 21}, {"5", 23},  {"6", 22},  {"7", 26},  {"8", 28},  {"9", 25},
        {"=", 24},  {"¥", 93}, {"←", 123}, {"↑", 126}, {"→", 124}, {"↓", 125}, {"↖", 115},
        {"↘", 119}, {"↩", 36}, {"⇞", 116}, {"⇟", 121}, {"⇤", 48},  {"⇥", 48},  {"⌅", 76},
        {"⌦", 117}, {"⌧", 71}, {"⌫", 51},  {"⎋", 53},  {"、", 95}, {"＿", 94},
    };
    return *table;
}

const std::map<char16_t, uint16_t>& symbolKeyCodes() {
    static const auto* table = [] {
        auto* symbols = new std::map<char16_t, uint16_t>{
            {0x0019, 48},  {u'-', 27},    {u'.', 47},    {u'/', 44},    {u'0', 29},    {u'1', 18},
            {u'2', 19},    {u'3', 20},    {u'4', 21},    {u'5', 23},    {u'6', 22},    {u'7', 26},
            {u'8', 28},    {u'9', 25},    {u'=', 24},    {0x00A5, 93},  {0x3001, 95},  {0xF700, 126},
            {0xF701, 125}, {0xF702, 123}, {0xF703, 124}, {0xF729, 115}, {0xF72B, 119}, {0xF72C, 116},
            {0xF72D, 121}, {0xF746, 114}, {0xFF3F, 94},
        };
        // Adds the 20 function-key characters: kF1FunctionKey + i maps to kFunctionKeyCodes[i], so
        // the character one past F1's maps to 120.
        for (int i = 0; i < 20; ++i) (*symbols)[char16_t(kF1FunctionKey + i)] = kFunctionKeyCodes[i];
        return symbols;
    }();
    return *table;
}

}  // namespace

// --- KRKeyCodeTransformer

KRKeyCodeTransformer::KRKeyCodeTransformer(std::shared_ptr<KRKeyCodeTranslator> translator)
    : translator_(std::move(translator)) {}

// The base class's shared instance is the symbolic one; there is no separate base singleton.
std::shared_ptr<KRKeyCodeTransformer> KRKeyCodeTransformer::sharedTransformer() {
    return KRSymbolicKeyCodeTransformer::sharedTransformer();
}

// Logs a developer error but still works by handing back the shared symbolic transformer.
std::shared_ptr<KRKeyCodeTransformer> KRKeyCodeTransformer::create() {
    traceLog(TraceLevel::Error, "#Developer #Error Use KRSymbolicKeyCodeTransformer instead");
    return KRSymbolicKeyCodeTransformer::sharedTransformer();
}

// Unlike the overload above, this builds a new symbolic transformer bound to the given source.
std::shared_ptr<KRKeyCodeTransformer> KRKeyCodeTransformer::create(TISInputSourceRef source) {
    traceLog(TraceLevel::Error, "#Developer #Error Use KRSymbolicKeyCodeTransformer instead");
    return std::make_shared<KRSymbolicKeyCodeTransformer>(std::move(source));
}

// KRKeyCodeASCIITranslator walks this list in order when it builds its translation map, and a
// later key code that types the same text overwrites an earlier one, so order decides which key
// wins.
const std::vector<uint16_t>& KRKeyCodeTransformer::knownKeyCodes() {
    static const auto* codes = new std::vector<uint16_t>{
        29, 18, 19,  20,  21,  23,  22,  26, 28,  25, 0,  11,  42,  8,   43,  2,   14,  24,  3,   5,   50,
        4,  34, 38,  40,  82,  83,  84,  85, 86,  87, 88, 89,  91,  92,  65,  75,  76,  81,  78,  67,  69,
        37, 33, 46,  27,  45,  31,  35,  47, 12,  39, 15, 30,  1,   41,  44,  17,  32,  9,   13,  7,   16,
        6,  51, 125, 119, 53,  122, 120, 99, 118, 96, 97, 98,  100, 101, 109, 103, 111, 105, 107, 113, 106,
        64, 79, 80,  90,  117, 114, 115, 10, 95,  94, 93, 123, 121, 116, 36,  124, 49,  48,  126,
    };
    return *codes;
}

std::optional<std::string> KRKeyCodeTransformer::literalForKeyCode(
    uint16_t keyCode, uint64_t implicitModifierFlags, uint64_t explicitModifierFlags,
    NSUserInterfaceLayoutDirection direction) const {
    const bool rightToLeft = direction == NSUserInterfaceLayoutDirection::RightToLeft;
    switch (keyCode) {
        // The switch covers the keys whose literal is decided in code; every other key falls
        // through to the tables and then the translator.
        case 48: {
            // Shift+Tab goes back, and "back" points the other way when the interface is mirrored.
            const bool backwards = (implicitModifierFlags & NSEventModifierFlagShift) != 0;
            // Worked: with Shift in a left-to-right interface, true != false picks kTabLeft; in a
            // right-to-left interface, true != true is false and picks kTabRight.
            return encodeUtf8(backwards != rightToLeft ? kTabLeft : kTabRight);
        }
        case 49:
            return KRLocalizedString("Space");
        case 51:
            return encodeUtf8(rightToLeft ? kDeleteRight : kDeleteLeft);
        case 114:
            return kHelpLiteral;
        case 117:
            return encodeUtf8(rightToLeft ? kDeleteLeft : kDeleteRight);
    }
    // Fixed literals ignore both the modifier flags and the layout direction.
    if (const FixedKey* key = fixedKey(keyCode)) return encodeUtf8(key->literal);
    // Function keys are spelled as text, for example index 11 gives "F12", and no glyph is used.
    if (auto index = functionKeyIndex(keyCode)) return "F" + std::to_string(*index + 1);
    auto translation =
        translator_->translateKeyCode(keyCode, implicitModifierFlags, explicitModifierFlags, true);
    if (!translation) return std::nullopt;
    // The layout's character is shown uppercased, so a layout that types "a" is labelled "A".
    return uppercaseString(*translation);
}

// The layout direction is unnamed because symbols do not mirror; only the literal form reacts to
// it.
std::optional<std::string> KRKeyCodeTransformer::symbolForKeyCode(uint16_t keyCode,
                                                                  uint64_t implicitModifierFlags,
                                                                  uint64_t explicitModifierFlags,
                                                                  NSUserInterfaceLayoutDirection) const {
    switch (keyCode) {
        case 48:
            return "\t";
        case 49:
            return " ";
        case 51:
            return "\b";
        case 114:
            return encodeUtf8(0xF746);
        case 117:
            return "\x7F";
    }
    if (const FixedKey* key = fixedKey(keyCode)) return encodeUtf8(key->symbol);
    // Worked: index 0 gives kF1FunctionKey itself, and index 19 gives kF1FunctionKey + 19.
    if (auto index = functionKeyIndex(keyCode)) return encodeUtf8(kF1FunctionKey + *index);
    // Unlike the literal path, the translated text is returned unchanged, without uppercasing.
    return translator_->translateKeyCode(keyCode, implicitModifierFlags, explicitModifierFlags, true);
}

// The base form yields no text; the four subclasses override this and route through transform.
std::optional<std::string> KRKeyCodeTransformer::transformedValue(const AnyObject&, const AnyObject&,
                                                                  const AnyObject&,
                                                                  NSUserInterfaceLayoutDirection) const {
    return std::nullopt;
}

AnyObject KRKeyCodeTransformer::transformedValue(const AnyObject& value) const {
    // For a shortcut, its modifier flags go in as the explicit flags and the implicit flags are
    // empty, so translation runs with no modifiers applied. The direction is always left-to-right
    // on this path.
    if (auto shortcut = value.object<KRShortcut>())
        return stringObject(transformedValue(AnyObject(Value(shortcut->keyCode())), AnyObject(),
                                             AnyObject(Value(shortcut->modifierFlags())),
                                             NSUserInterfaceLayoutDirection::LeftToRight));
    return stringObject(
        transformedValue(value, AnyObject(), AnyObject(), NSUserInterfaceLayoutDirection::LeftToRight));
}

// The base and the two non-ASCII forms cannot reverse; only the ASCII forms override this.
AnyObject KRKeyCodeTransformer::reverseTransformedValue(const AnyObject&) const {
    return {};
}

TISInputSourceRef KRKeyCodeTransformer::inputSource() const {
    return translator_->inputSource();
}

// activityName only labels the trace activity; literal picks the form.
std::optional<std::string> KRKeyCodeTransformer::transform(const char* activityName, bool literal,
                                                           const AnyObject& keyCode,
                                                           const AnyObject& implicitModifierFlags,
                                                           const AnyObject& explicitModifierFlags,
                                                           NSUserInterfaceLayoutDirection direction) const {
    TraceActivity activity(activityName);
    auto code = keyCodeOf(keyCode);
    if (!code) {
        traceLog(TraceLevel::Error, "#Error Invalid key code");
        return std::nullopt;
    }
    uint64_t implicitFlags = flagsOf(implicitModifierFlags);
    uint64_t explicitFlags = flagsOf(explicitModifierFlags);
    return literal ? literalForKeyCode(*code, implicitFlags, explicitFlags, direction)
                   : symbolForKeyCode(*code, implicitFlags, explicitFlags, direction);
}

// --- The four forms

std::shared_ptr<KRLiteralKeyCodeTransformer> KRLiteralKeyCodeTransformer::sharedTransformer() {
    return sharedLiteral.get();
}
// The default constructor shares the process-wide translator, which follows the current layout;
// the source overload below gets a private translator fixed to that source.
KRLiteralKeyCodeTransformer::KRLiteralKeyCodeTransformer()
    : KRKeyCodeTransformer(KRKeyCodeTranslator::shared()) {}
KRLiteralKeyCodeTransformer::KRLiteralKeyCodeTransformer(TISInputSourceRef source)
    : KRKeyCodeTransformer(std::make_shared<KRKeyCodeTranslator>(std::move(source))) {}
std::optional<std::string> KRLiteralKeyCodeTransformer::transformedValue(
    const AnyObject& keyCode, const AnyObject& implicitModifierFlags, const AnyObject& explicitModifierFlags,
    NSUserInterfaceLayoutDirection direction) const {
    return transform("Key Code -> Literal", true, keyCode, implicitModifierFlags, explicitModifierFlags,
                     direction);
}

std::shared_ptr<KRSymbolicKeyCodeTransformer> KRSymbolicKeyCodeTransformer::sharedTransformer() {
    return sharedSymbolic.get();
}
KRSymbolicKeyCodeTransformer::KRSymbolicKeyCodeTransformer()
    : KRKeyCodeTransformer(KRKeyCodeTranslator::shared()) {}
KRSymbolicKeyCodeTransformer::KRSymbolicKeyCodeTransformer(TISInputSourceRef source)
    : KRKeyCodeTransformer(std::make_shared<KRKeyCodeTranslator>(std::move(source))) {}
std::optional<std::string> KRSymbolicKeyCodeTransformer::transformedValue(
    const AnyObject& keyCode, const AnyObject& implicitModifierFlags, const AnyObject& explicitModifierFlags,
    NSUserInterfaceLayoutDirection direction) const {
    return transform("Key Code -> Symbol", false, keyCode, implicitModifierFlags, explicitModifierFlags,
                     direction);
}

// The ASCII forms keep a translator that can also look key codes up, also on a fixed source.
std::shared_ptr<KRASCIILiteralKeyCodeTransformer> KRASCIILiteralKeyCodeTransformer::sharedTransformer() {
    return sharedASCIILiteral.get();
}
KRASCIILiteralKeyCodeTransformer::KRASCIILiteralKeyCodeTransformer()
    : KRKeyCodeTransformer(KRKeyCodeASCIITranslator::shared()) {}
KRASCIILiteralKeyCodeTransformer::KRASCIILiteralKeyCodeTransformer(TISInputSourceRef source)
    : KRKeyCodeTransformer(std::make_shared<KRKeyCodeASCIITranslator>(std::move(source))) {}
std::optional<std::string> KRASCIILiteralKeyCodeTransformer::transformedValue(
    const AnyObject& keyCode, const AnyObject& implicitModifierFlags, const AnyObject& explicitModifierFlags,
    NSUserInterfaceLayoutDirection direction) const {
    return transform("Key Code -> ASCII Literal", true, keyCode, implicitModifierFlags, explicitModifierFlags,
                     direction);
}

// Matching is case-insensitive because the text is lowercased first, and the order of the checks
// decides ties. Order: the glyph and digit table, then function-key names, then named words, then
// the layout.
AnyObject KRASCIILiteralKeyCodeTransformer::reverseTransformedValue(const AnyObject& value) const {
    TraceActivity activity("ASCII Literal -> Key Code");
    const std::string* text = value.string();
    // A missing, non-string or empty value is rejected before any lookup.
    if (!text || text->empty()) {
        traceLog(TraceLevel::Error, "#Error Invalid ASCII literal");
        return {};
    }
    const std::string lowercased = lowercaseString(*text);
    if (auto found = literalKeyCodes().find(lowercased); found != literalKeyCodes().end())
        return keyCodeObject(found->second);
    if (auto functionKey = functionKeyNamed(lowercased)) return keyCodeObject(functionKey);
    // Both the English word and the localized label of the literal form are accepted, so a literal
    // produced by this class in any language reverses to 49.
    if (lowercased == "space" || lowercased == lowercaseString(KRLocalizedString("Space")))
        return keyCodeObject(49);
    if (lowercased == "esc" || lowercased == "escape") return keyCodeObject(53);
    if (lowercased == "tab") return keyCodeObject(48);
    if (lowercased == "help" || lowercased == kHelpLiteral) return keyCodeObject(114);
    if (lowercased == "enter") return keyCodeObject(36);
    // The static cast holds because both constructors of this class store a
    // KRKeyCodeASCIITranslator.
    auto translator = std::static_pointer_cast<KRKeyCodeASCIITranslator>(translator_);
    return keyCodeObject(translator->keyCodeForTranslation(lowercased));
}

std::shared_ptr<KRASCIISymbolicKeyCodeTransformer> KRASCIISymbolicKeyCodeTransformer::sharedTransformer() {
    return sharedASCIISymbolic.get();
}
KRASCIISymbolicKeyCodeTransformer::KRASCIISymbolicKeyCodeTransformer()
    : KRKeyCodeTransformer(KRKeyCodeASCIITranslator::shared()) {}
KRASCIISymbolicKeyCodeTransformer::KRASCIISymbolicKeyCodeTransformer(TISInputSourceRef source)
    : KRKeyCodeTransformer(std::make_shared<KRKeyCodeASCIITranslator>(std::move(source))) {}
std::optional<std::string> KRASCIISymbolicKeyCodeTransformer::transformedValue(
    const AnyObject& keyCode, const AnyObject& implicitModifierFlags, const AnyObject& explicitModifierFlags,
    NSUserInterfaceLayoutDirection direction) const {
    return transform("Key Code -> ASCII Symbol", false, keyCode, implicitModifierFlags, explicitModifierFlags,
                     direction);
}

// Only a single UTF-16 unit can be a symbol; that unit is looked up in the fixed symbol table,
// then through the layout.
AnyObject KRASCIISymbolicKeyCodeTransformer::reverseTransformedValue(const AnyObject& value) const {
    TraceActivity activity("ASCII Symbol -> Key Code");
    const std::string* text = value.string();
    std::u16string units = text ? utf16String(*text) : std::u16string();
    // A missing value becomes an empty string and fails here, and so does "ab", which has two
    // units.
    if (units.size() != 1) {
        traceLog(TraceLevel::Error, "#Error Invalid ASCII symbol");
        return {};
    }
    if (auto found = symbolKeyCodes().find(units[0]); found != symbolKeyCodes().end())
        return keyCodeObject(found->second);
    // The static cast holds because both constructors of this class store a
    // KRKeyCodeASCIITranslator; the text is lowercased first because that translator requires
    // lowercase input.
    auto translator = std::static_pointer_cast<KRKeyCodeASCIITranslator>(translator_);
    return keyCodeObject(translator->keyCodeForTranslation(lowercaseString(*text)));
}
