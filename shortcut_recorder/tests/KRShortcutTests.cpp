/*
 * Checks how KRShortcut is built (from a key code and flags, from events, from dictionaries and
 * from key-equivalent strings), how it compares and hashes, the strings it derives, its Carbon
 * form, its keyed-archive form and the three value transformers that read it. The fixture supplies
 * a simulated platform and a `trace` of log lines, which tests count to prove a message was logged
 * exactly once. Most shortcuts come from the local `shortcut` helper, which leaves both character
 * strings unset so they are derived from the key.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Exception.h"
#include "shortcut_recorder/KRKeyCodeTransformer.h"
#include "shortcut_recorder/KRKeyEquivalentTransformer.h"
#include "shortcut_recorder/KRShortcut.h"
#include "shortcut_recorder/tests/ShortcutFixture.h"

namespace {

constexpr uint16_t kKeyA = 0;
constexpr uint16_t kKeyF5 = 96;
constexpr uint16_t kKeyTab = 48;
constexpr uint16_t kRightOption = 61;

using Shortcuts = ShortcutTest;

// Passing nullopt for both character strings makes the shortcut derive them from keyCode and
// flags, as StringsAreComputedFromTheKeyUnlessThereIsNone shows with Shift-A giving "A" and "a".
std::shared_ptr<KRShortcut> shortcut(uint16_t keyCode, uint64_t flags) {
    return KRShortcut::shortcutWithCode(keyCode, flags, std::nullopt, std::nullopt);
}

TEST_F(Shortcuts, AreMadeOnlyFromTheirParts) {
    // Both the plain initializer and makeNew are expected to throw NSInvalidArgumentException;
    // reaching ADD_FAILURE means one of them returned a shortcut.
    for (auto make : {&KRShortcut::init, &KRShortcut::makeNew}) {
        try {
            make();
            ADD_FAILURE() << "made a shortcut";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), NSInvalidArgumentException);
        }
    }
}

TEST_F(Shortcuts, FlagsChangedEventHoldsTheModifierKeyThatChanged) {
    // A FlagsChanged event for the right Option key while Command is held: the recorded flags add
    // Option to Command, and the key code becomes KRKeyCodeNone because a modifier press names no
    // key.
    auto event = NSEvent::keyEvent(NSEventType::FlagsChanged, kRightOption, "", kCommand, nullptr);
    auto recorded = KRShortcut::shortcutWithEvent(*event);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->keyCode(), KRKeyCodeNone);
    EXPECT_EQ(recorded->modifierFlags(), kCommand | kOption);
    EXPECT_EQ(recorded->characters(), std::nullopt);
    EXPECT_EQ(recorded->charactersIgnoringModifiers(), std::nullopt);

    // With the second argument true, the character strings come back empty rather than absent.
    auto ignoring = KRShortcut::shortcutWithEvent(*event, true);
    EXPECT_EQ(ignoring->characters(), "");
    EXPECT_EQ(ignoring->charactersIgnoringModifiers(), "");
}

TEST_F(Shortcuts, KeyEventsGiveTheirCharactersUnlessIgnored) {
    // Caps Lock is dropped from the recorded flags, so only kOption remains, while both character
    // strings are kept exactly as the event gave them.
    auto event = NSEvent::keyEvent(NSEventType::KeyDown, kKeyA, "å", kOption | NSEventModifierFlagCapsLock,
                                   nullptr, "a");
    auto recorded = KRShortcut::shortcutWithEvent(*event);
    EXPECT_EQ(recorded->keyCode(), kKeyA);
    EXPECT_EQ(recorded->modifierFlags(), kOption);
    EXPECT_EQ(recorded->characters(), "å");
    EXPECT_EQ(recorded->charactersIgnoringModifiers(), "a");
    EXPECT_EQ(KRShortcut::shortcutWithEvent(*event, true)->characters(), "");
}

TEST_F(Shortcuts, OtherEventsGiveNilWithAnErrorLine) {
    auto event = NSEvent::mouseEvent(NSEventType::LeftMouseDown, {0, 0}, nullptr);
    EXPECT_EQ(KRShortcut::shortcutWithEvent(*event), nullptr);
    // Exactly one error line is expected, and it names the event's type by its number.
    EXPECT_EQ(trace.count("#Error aKeyboardEvent must be either NSEventTypeKeyUp, NSEventTypeKeyDown or "
                          "NSEventTypeFlagsChanged, but got 1"),
              1u);
}

TEST_F(Shortcuts, EqualityAndHashIgnoreCharactersAndForeignFlags) {
    // b carries Caps Lock and a bit 0x8 outside the modifier keys; both are stripped, and its
    // different characters are not compared, so a and b are equal and hash alike.
    auto a = KRShortcut::shortcutWithCode(kKeyA, kCommand, "a", "a");
    auto b =
        KRShortcut::shortcutWithCode(kKeyA, kCommand | NSEventModifierFlagCapsLock | 0x8, "x", std::nullopt);
    EXPECT_EQ(b->modifierFlags(), kCommand);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(shortcut(kKeyA, kCommand | kShift).get()));

    // Dictionary comparison also ignores Caps Lock, but keyCode must be a number: the string "0"
    // fails, and a dictionary with no keyCode matches only a shortcut whose key is KRKeyCodeNone.
    EXPECT_TRUE(
        a->isEqualToDictionary({{"keyCode", 0}, {"modifierFlags", kCommand | NSEventModifierFlagCapsLock}}));
    EXPECT_FALSE(a->isEqualToDictionary({{"keyCode", "0"}, {"modifierFlags", kCommand}}));
    EXPECT_FALSE(a->isEqualToDictionary({{"modifierFlags", kCommand}}));
    EXPECT_TRUE(shortcut(KRKeyCodeNone, kCommand)->isEqualToDictionary({{"modifierFlags", kCommand}}));
}

TEST_F(Shortcuts, StringsAreComputedFromTheKeyUnlessThereIsNone) {
    // With Shift held, characters is the shifted "A" while charactersIgnoringModifiers stays "a",
    // and the dictionary holds all four entries.
    auto shiftA = shortcut(kKeyA, kShift | kCommand);
    EXPECT_EQ(shiftA->characters(), "A");
    EXPECT_EQ(shiftA->charactersIgnoringModifiers(), "a");
    EXPECT_EQ(shiftA->dictionaryRepresentation().size(), 4u);

    auto modifiersOnly = shortcut(KRKeyCodeNone, kShift);
    EXPECT_EQ(modifiersOnly->characters(), std::nullopt);
    Dictionary form = modifiersOnly->dictionaryRepresentation();
    // With no key, the dictionary holds only keyCode 0xFFFF and modifierFlags; any key it lacks,
    // "version" included, reads as a null Value, and the dictionary rebuilds an equal shortcut.
    EXPECT_EQ(form, (Dictionary{{"keyCode", 0xFFFF}, {"modifierFlags", kShift}}));
    EXPECT_EQ(modifiersOnly->objectForKeyedSubscript("modifierFlags"), Value(kShift));
    EXPECT_TRUE(modifiersOnly->objectForKeyedSubscript("characters").isNull());
    EXPECT_TRUE(modifiersOnly->objectForKeyedSubscript("version").isNull());
    EXPECT_TRUE(KRShortcut::shortcutWithDictionary(form)->isEqual(modifiersOnly.get()));
}

TEST_F(Shortcuts, DictionaryValuesOfTheWrongKindFallBack) {
    // A string keyCode falls back to KRKeyCodeNone, a null modifierFlags to 0 and a null
    // characters to absent, while the string charactersIgnoringModifiers is kept.
    auto made = KRShortcut::shortcutWithDictionary({{"keyCode", "12"},
                                                    {"modifierFlags", Value()},
                                                    {"characters", Value()},
                                                    {"charactersIgnoringModifiers", "q"}});
    EXPECT_EQ(made->keyCode(), KRKeyCodeNone);
    EXPECT_EQ(made->modifierFlags(), 0u);
    EXPECT_EQ(made->characters(), std::nullopt);
    EXPECT_EQ(made->charactersIgnoringModifiers(), "q");
}

TEST_F(Shortcuts, KeyEquivalentsParseModifierGlyphsThenTheKey) {
    // An empty string gives null; modifier glyphs alone, in either order, give a shortcut with no
    // key; an unknown key glyph or a repeated modifier glyph gives null.
    EXPECT_EQ(KRShortcut::shortcutWithKeyEquivalent(""), nullptr);
    auto glyphsOnly = KRShortcut::shortcutWithKeyEquivalent("⌘⇧");
    ASSERT_TRUE(glyphsOnly);
    EXPECT_EQ(glyphsOnly->keyCode(), KRKeyCodeNone);
    EXPECT_EQ(glyphsOnly->modifierFlags(), kCommand | kShift);
    auto full = KRShortcut::shortcutWithKeyEquivalent("⇧⌘A");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->keyCode(), kKeyA);
    EXPECT_EQ(full->modifierFlags(), kCommand | kShift);
    EXPECT_EQ(KRShortcut::shortcutWithKeyEquivalent("⌘Ω"), nullptr);
    EXPECT_EQ(KRShortcut::shortcutWithKeyEquivalent("⌘⌘A"), nullptr);
}

TEST_F(Shortcuts, CarbonFormAddsTheFunctionKeyFlag) {
    // The F5 shortcut is expected to carry an extra 0x800000 beyond the Command and Shift bits
    // that A gets as 0x300 alone; Option with Control gives 0x1800.
    EXPECT_EQ(shortcut(kKeyF5, kCommand | kShift)->carbonModifierFlags(), 0x800000u | 0x100u | 0x200u);
    EXPECT_EQ(shortcut(kKeyA, kCommand | kShift)->carbonModifierFlags(), 0x300u);
    EXPECT_EQ(shortcut(kKeyA, kOption | kControl)->carbonModifierFlags(), 0x1800u);

    // A shortcut without a key passes 0xFFFF through as its Carbon key code and logs exactly one
    // critical line.
    EXPECT_EQ(shortcut(KRKeyCodeNone, kCommand)->carbonKeyCode(), 0xFFFFu);
    EXPECT_EQ(trace.count("#Critical KRKeyCodeNone has no representation in Carbon"), 1u);
}

TEST_F(Shortcuts, KeyEquivalentsMatchWithTheModifiersTheyTypeThemselves) {
    auto tab = shortcut(kKeyTab, 0);
    // Tab matches both "\t" and "\x19" with no modifiers, but not once Command is added.
    EXPECT_TRUE(tab->isEqualToKeyEquivalent("\t", 0));
    EXPECT_TRUE(tab->isEqualToKeyEquivalent("\x19", 0));
    EXPECT_FALSE(tab->isEqualToKeyEquivalent("\t", kCommand));

    auto shiftCommandA = shortcut(kKeyA, kShift | kCommand);
    // "a" matches with Shift given explicitly, and "A" matches with Command alone because the
    // capital stands for Shift; lowercase without Shift, an extra Option, an empty string or no
    // key at all fail.
    EXPECT_TRUE(shiftCommandA->isEqualToKeyEquivalent("a", kShift | kCommand));
    EXPECT_TRUE(shiftCommandA->isEqualToKeyEquivalent("A", kCommand));
    EXPECT_FALSE(shiftCommandA->isEqualToKeyEquivalent("a", kCommand));
    EXPECT_FALSE(shiftCommandA->isEqualToKeyEquivalent("A", kCommand | kOption));
    EXPECT_FALSE(shiftCommandA->isEqualToKeyEquivalent("", kShift | kCommand));
    EXPECT_FALSE(shortcut(KRKeyCodeNone, kCommand)->isEqualToKeyEquivalent("a", kCommand));
}

TEST_F(Shortcuts, ReadableStringNamesModifiersThenTheKey) {
    // Modifiers are named in the order Command, Option, Control, Shift, whatever order the flags
    // were combined in.
    EXPECT_EQ(shortcut(kKeyA, kShift | kCommand | kOption)->readableStringRepresentation(true),
              "Command-Option-Shift-A");
    // A key code with no known name prints as its decimal value in angle brackets: 0x7F00 gives
    // 32512.
    EXPECT_EQ(shortcut(0x7F00, kControl)->readableStringRepresentation(true), "Control-<32512>");
    EXPECT_EQ(shortcut(kKeyA, kControl | kOption)->readableStringRepresentation(true), "Option-Control-A");
    EXPECT_EQ(shortcut(kKeyA, kShift | kControl | kOption | kCommand)->readableStringRepresentation(true),
              "Command-Option-Control-Shift-A");
}

TEST_F(Shortcuts, DescriptionIsGlyphsThenKey) {
    // The glyph form puts Shift before Command, unlike the readable string's order.
    EXPECT_EQ(shortcut(kKeyA, kShift | kCommand)->description(), "⇧⌘A");
}

TEST_F(Shortcuts, CopyingGivesTheSameObject) {
    auto original = shortcut(kKeyA, kCommand);
    // copy hands back the very same shared object rather than a new one.
    EXPECT_EQ(original->copy(), original);
}

// Reads what a shortcut's coder form holds, version included.
class CoderFormProbe : public Codable {
  public:
    std::string archiveClassName() const override { return "KRShortcut"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    // Only version and keyCode are read; keyCode stays a null Value when the archive holds no
    // object under that key.
    bool initWithCoder(KeyedUnarchiver& coder) override {
        version = coder.decodeString("version");
        keyCode = coder.decodeObject("keyCode").value() ? *coder.decodeObject("keyCode").value() : Value();
        return true;
    }
    std::optional<std::string> version;
    Value keyCode;
};

TEST_F(Shortcuts, SurviveTheKeyedArchiverWithTheLibraryVersion) {
    // Archived with characters "A" but no charactersIgnoringModifiers; after decoding the latter
    // is "a", derived from the key.
    auto original = KRShortcut::shortcutWithCode(kKeyA, kShift | kCommand, "A", std::nullopt);
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(Archived(original), true, &error);
    ASSERT_TRUE(data) << error.description;

    auto decoded = KeyedUnarchiver::unarchivedObject(*data, {KRShortcut::archiveClass()}, &error);
    ASSERT_TRUE(decoded) << error.description;
    auto shortcutBack = decoded->objectAs<KRShortcut>();
    ASSERT_TRUE(shortcutBack);
    EXPECT_TRUE(shortcutBack->isEqual(original.get()));
    EXPECT_EQ(shortcutBack->characters(), "A");
    EXPECT_EQ(shortcutBack->charactersIgnoringModifiers(), "a");

    // Decoding the same data with a probe registered under the class name "KRShortcut" exposes the
    // raw coder form: a "version" string of "1" and keyCode stored as the number 0.
    auto probed = KeyedUnarchiver::unarchivedObject(
        *data, {{"KRShortcut", [] { return std::make_shared<CoderFormProbe>(); }}}, &error);
    ASSERT_TRUE(probed);
    auto probe = probed->objectAs<CoderFormProbe>();
    EXPECT_EQ(probe->version, "1");
    EXPECT_EQ(probe->keyCode, Value(0));
}

TEST_F(Shortcuts, TransformersReadTheShortcutItself) {
    // Each transformer takes the shortcut itself wrapped in AnyObject: the key code transformer
    // gives the key's name "F5", the key-equivalent transformer a single character, and the mask
    // transformer the modifier flags unchanged.
    AnyObject shiftF5(shortcut(kKeyF5, kShift | kCommand));
    EXPECT_EQ(*KRASCIILiteralKeyCodeTransformer::sharedTransformer()->transformedValue(shiftF5).string(),
              "F5");
    EXPECT_EQ(*KRKeyEquivalentTransformer::sharedTransformer()->transformedValue(shiftF5).string(), "\uF708");
    EXPECT_EQ(*KRKeyEquivalentModifierMaskTransformer::sharedTransformer()->transformedValue(shiftF5).value(),
              Value(kShift | kCommand));
}

}  // namespace
