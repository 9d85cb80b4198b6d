/*
 * Exercises the simulated text input sources: selecting a source and its notice, translating keys
 * by modifier layer, dead keys, bad arguments and injected failures, the keyboard type, and a
 * layout built from an X keyboard mapping. The fixture resets the simulation before and after each
 * test, so an injected status or a selected source never reaches the next one. `typed` drives
 * UCKeyTranslate and folds a failure into a string, so each case compares a single value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/carbon/KeyboardLayouts.h"
#include "platform/carbon/TextInputSources_simulated.h"
#include "platform/foundation/DistributedNotificationCenter.h"

namespace {

class TextInputSources : public testing::Test {
  protected:
    TextInputSources() { SimulatedTextInput::reset(); }
    ~TextInputSources() override { SimulatedTextInput::reset(); }
};

// What the key types, or the status when the call fails.
std::u16string typed(const TISInputSourceRef& source, uint16_t keyCode, uint32_t modifiers = 0,
                     uint16_t action = kUCKeyActionDisplay, UniCharCount max = 8,
                     uint32_t* deadKeyState = nullptr) {
    // Eight units match the default `max`. Without a caller's state, a zeroed local one is used,
    // so each call starts with no dead key pending.
    UniChar units[8] = {};
    UniCharCount length = 99;
    uint32_t dead = 0;
    OSStatus status =
        UCKeyTranslate(source->unicodeKeyLayoutData(), keyCode, action, modifiers, LMGetKbdType(), 0,
                       deadKeyState ? deadKeyState : &dead, max, &length, units);
    // The status is negated into one code unit: -25340 becomes u"status " followed by the unit
    // 25340.
    if (status != noErr) return u"status " + std::u16string(1, char16_t(-status));
    return std::u16string(units, units + length);
}

TEST_F(TextInputSources, SelectingASourceMakesItCurrentAndTellsEveryone) {
    int notices = 0;
    auto token = DistributedNotificationCenter::defaultCenter().addObserver(
        kTISNotifySelectedKeyboardInputSourceChanged, [&](const Notification&) { ++notices; });
    EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), SimulatedTextInput::usLayout());

    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::qwertzLayout()), noErr);
    EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), SimulatedTextInput::qwertzLayout());
    EXPECT_EQ(TISCopyCurrentASCIICapableKeyboardLayoutInputSource(), SimulatedTextInput::qwertzLayout());

    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::greekLayout()), noErr);
    EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), SimulatedTextInput::greekLayout());
    // Greek is not ASCII-capable (checked below), so the ASCII-capable source stays the QWERTZ
    // layout selected before.
    EXPECT_EQ(TISCopyCurrentASCIICapableKeyboardLayoutInputSource(), SimulatedTextInput::qwertzLayout());

    // A null source fails with paramErr and sends no notice, so the two selections above account
    // for both notices.
    EXPECT_EQ(TISSelectInputSource(nullptr), paramErr);
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(*SimulatedTextInput::greekLayout()->inputSourceID(), "org.quorvane.keylayout.Greek");
    EXPECT_FALSE(SimulatedTextInput::greekLayout()->isASCIICapable());
    EXPECT_EQ(SimulatedTextInput::inputMethodWithoutLayout()->unicodeKeyLayoutData(), nullptr);
}

TEST_F(TextInputSources, LayoutsTranslateByModifierLayer) {
    auto us = SimulatedTextInput::usLayout();
    // Command leaves the unmodified layer in use and Option reaches another layer. Key code 200,
    // outside the layout, types nothing without failing.
    struct Case {
        TISInputSourceRef source;
        uint16_t keyCode;
        uint32_t modifiers;
        std::u16string expected;
    } cases[] = {
        {us, 0, 0, u"a"},
        {us, 0, kUCModifierShift, u"A"},
        {us, 0, kUCModifierCommand, u"a"},
        {us, 0, kUCModifierCommand | kUCModifierShift, u"A"},
        {us, 0, kUCModifierOption, u"å"},
        {us, 0, kUCModifierControl | kUCModifierShift, u"\x01"},
        {us, 33, kUCModifierControl, u"\x1B"},
        {us, 19, kUCModifierShift, u"@"},
        {us, 36, kUCModifierShift, u"\r"},
        {us, 96, 0, u"\x10"},
        {us, 71, 0, u"\x1B"},
        {us, 76, 0, u"\x03"},
        {us, 200, 0, u""},
        {SimulatedTextInput::qwertzLayout(), 6, 0, u"y"},
        {SimulatedTextInput::qwertzLayout(), 16, kUCModifierShift, u"Z"},
        {SimulatedTextInput::greekLayout(), 0, 0, u"α"},
        {SimulatedTextInput::greekLayout(), 0, kUCModifierShift, u"Α"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(typed(c.source, c.keyCode, c.modifiers), c.expected) << c.keyCode << " " << c.modifiers;
}

TEST_F(TextInputSources, TranslateReportsDeadKeysBadArgumentsAndInjectedFailures) {
    auto us = SimulatedTextInput::usLayout();
    uint32_t deadKeyState = 0;
    // Option with key 14 starts a dead key: nothing is typed and the caller's state turns nonzero.
    EXPECT_EQ(typed(us, 14, kUCModifierOption, kUCKeyActionDisplay, 8, &deadKeyState), u"");
    EXPECT_NE(deadKeyState, 0u);
    // A key-up types nothing, and action 7 below is rejected.
    EXPECT_EQ(typed(us, 0, 0, kUCKeyActionUp), u"");
    EXPECT_EQ(typed(us, 0, 0, 7), u"status 2");  // paramErr
    EXPECT_EQ(typed(SimulatedTextInput::inputMethodWithoutLayout(), 0), u"status 2");
    // A `max` of zero leaves room for nothing and yields an empty string, not a failure.
    EXPECT_EQ(typed(us, 0, 0, kUCKeyActionDisplay, 0), u"");

    size_t before = SimulatedTextInput::translateCallCount();
    SimulatedTextInput::setTranslateStatus(-25340);
    EXPECT_EQ(typed(us, 0), std::u16string(u"status ") + char16_t(25340));
    SimulatedTextInput::setTranslateStatus(noErr);
    SimulatedTextInput::setTranslatesToNothing(true);
    EXPECT_EQ(typed(us, 0), u"");
    SimulatedTextInput::reset();
    EXPECT_EQ(typed(us, 0), u"a");
    // Three calls since `before`: the failing one, the empty one and the one after reset all
    // count.
    EXPECT_EQ(SimulatedTextInput::translateCallCount() - before, 3u);
}

TEST_F(TextInputSources, KeyboardTypeIsSettable) {
    SimulatedTextInput::setKeyboardType(41);
    EXPECT_EQ(LMGetKbdType(), 41);
    SimulatedTextInput::reset();
    EXPECT_EQ(LMGetKbdType(), 40);
}

}  // namespace

namespace {
// A small X keyboard: the key of "3" types '"' and '3', the key of "a" 'q' (Shift left to X's rule),
// the key right of "p" a dead circumflex, the key of "z" a Greek letter, the key of "x" nothing
// this system can show, the key of "c" a character beyond the first plane with AltGr.
uint32_t smallKeyboard(uint8_t key, int column) {
    // Unlisted keys and columns give 0. Key 38 has an empty column 1, which leaves its shifted
    // character to X's rule, so the case of key 0 with Shift expects Q.
    switch (key) {
        case 12:
            return column == 0 ? '"' : column == 1 ? '3' : 0;
        case 38:
            return column == 0 ? 'q' : 0;
        case 34:
            return column == 0 ? 0xFE52 : 0;
        case 52:
            return column == 0 ? 0x10003B6 : column == 1 ? 0x1000396 : 0;
        case 53:
            return column == 0 ? 0x6C1 : 0;
        case 54:
            return column == 0 ? 'c' : column == 4 ? 0x101F600 : 0;
        default:
            return 0;
    }
}
}  // namespace

// Each key of an X server's keyboard types what its mapping says, where it sits; keys that type no
// character of their own keep typing what they type everywhere.
TEST_F(TextInputSources, AnXKeyboardTypesWhatItsMappingSaysWhereItsKeysSit) {
    auto source =
        std::make_shared<const TISInputSource>("x11", false, KeyboardLayouts::ofX11Keyboard(&smallKeyboard));
    const struct {
        uint16_t keyCode;
        uint32_t modifiers;
        std::u16string typed;
    } cases[] = {
        {20, 0, u"\""},
        {20, kUCModifierShift, u"3"},
        {0, 0, u"q"},
        {0, kUCModifierShift, u"Q"},
        {0, kUCModifierControl, u"\x11"},
        {33, 0, u"^"},
        {6, 0, u"ζ"},
        {6, kUCModifierShift, u"Ζ"},
        {7, 0, u""},
        {8, kUCModifierOption, u"\U0001F600"},
        {8, 0, u"c"},
        {1, 0, u""},
        {36, 0, u"\r"},
        {123, 0, u"\x1C"},
    };
    // Control on q gives 0x71 & 0x1F = 0x11. Keys 36 and 123 are absent from the mapping yet still
    // type \r and \x1C, while keys 1 and 7 type nothing.
    for (const auto& c : cases)
        EXPECT_EQ(typed(source, c.keyCode, c.modifiers), c.typed) << c.keyCode << " " << c.modifiers;
    // The check reads layout data alone: US passes, while Greek and this small mapping do not.
    EXPECT_FALSE(KeyboardLayouts::typesASCIILetters(*source->unicodeKeyLayoutData()));
    EXPECT_TRUE(KeyboardLayouts::typesASCIILetters(*KeyboardLayouts::us()));
    EXPECT_FALSE(KeyboardLayouts::typesASCIILetters(*KeyboardLayouts::greek()));
}
