/*
 * Tests KRShortcutFormatter: its defaults, how the literal settings choose between glyphs and
 * words, which settings let it parse text back into a shortcut, and how its layout direction
 * changes the key's glyph but not the modifiers'. Each test makes a formatter, changes settings
 * and compares the text or parse result.
 */
#include <gtest/gtest.h>

#include "shortcut_recorder/KRShortcut.h"
#include "shortcut_recorder/KRShortcutFormatter.h"
#include "shortcut_recorder/tests/ShortcutFixture.h"

namespace {

using ShortcutFormatter = ShortcutTest;

// A ⇧⌘ shortcut with the given key code; key code 0 shows as "A" in these tests.
AnyObject shiftCommand(uint16_t keyCode) {
    return AnyObject(KRShortcut::shortcutWithCode(keyCode, kShift | kCommand, std::nullopt, std::nullopt));
}

TEST_F(ShortcutFormatter, DefaultsShowGlyphsThenTheKeyName) {
    KRShortcutFormatter formatter;
    EXPECT_TRUE(formatter.isKeyCodeLiteral());
    EXPECT_FALSE(formatter.areModifierFlagsLiteral());
    EXPECT_TRUE(formatter.usesASCIICapableKeyboardInputSource());
    EXPECT_EQ(formatter.layoutDirection(), NSUserInterfaceLayoutDirection::LeftToRight);
    EXPECT_EQ(formatter.stringForObjectValue(shiftCommand(0)), "⇧⌘A");
    // A value that is not a shortcut formats to nullopt, even when it is a string that would
    // parse.
    EXPECT_EQ(formatter.stringForObjectValue(AnyObject(Value("⇧⌘A"))), std::nullopt);
}

TEST_F(ShortcutFormatter, TakesTheApplicationsDirectionAtCreation) {
    NSApplication::sharedApplication()->setUserInterfaceLayoutDirection(
        NSUserInterfaceLayoutDirection::RightToLeft);
    // The direction is read when the formatter is made, so changing the application's direction
    // later leaves existing formatters as they are.
    EXPECT_EQ(KRShortcutFormatter().layoutDirection(), NSUserInterfaceLayoutDirection::RightToLeft);
}

TEST_F(ShortcutFormatter, SettingsChooseTheForms) {
    KRShortcutFormatter formatter;
    formatter.setAreModifierFlagsLiteral(true);
    EXPECT_EQ(formatter.stringForObjectValue(shiftCommand(0)), "Shift-CommandA");
    formatter.setAreModifierFlagsLiteral(false);
    formatter.setIsKeyCodeLiteral(false);
    EXPECT_EQ(formatter.stringForObjectValue(shiftCommand(0)), "⇧⌘a");
    // A key code with no name shows as its decimal number in angle brackets: 0x7F00 is 32512.
    EXPECT_EQ(formatter.stringForObjectValue(shiftCommand(0x7F00)), "⇧⌘<32512>");
}

TEST_F(ShortcutFormatter, ParsesOnlyLiteralASCIILeftToRight) {
    KRShortcutFormatter formatter;
    AnyObject parsed;
    ASSERT_TRUE(formatter.getObjectValue(&parsed, "⇧⌘A", nullptr));
    EXPECT_TRUE(parsed.object<KRShortcut>()->isEqual(shiftCommand(0).object<KRShortcut>().get()));
    // A key glyph the ASCII-capable layout has no key for does not parse.
    EXPECT_FALSE(formatter.getObjectValue(&parsed, "⇧⌘Ω", nullptr));

    struct Case {
        bool literal;
        bool ascii;
        NSUserInterfaceLayoutDirection direction;
    } refusing[] = {
        {false, true, NSUserInterfaceLayoutDirection::LeftToRight},
        {true, false, NSUserInterfaceLayoutDirection::LeftToRight},
        {true, true, NSUserInterfaceLayoutDirection::RightToLeft},
    };
    // Each row breaks one of the three conditions for parsing: literal key code, ASCII-capable
    // source and left to right. With any one broken, every text is refused and neither the output
    // value nor the description is written.
    for (const auto& c : refusing) {
        formatter.setIsKeyCodeLiteral(c.literal);
        formatter.setUsesASCIICapableKeyboardInputSource(c.ascii);
        formatter.setLayoutDirection(c.direction);
        for (const char* text : {"⇧⌘A", "A", "⌘", ""}) {
            AnyObject untouched;
            std::string description = "unchanged";
            EXPECT_FALSE(formatter.getObjectValue(&untouched, text, &description)) << text;
            EXPECT_TRUE(untouched.isNil());
            EXPECT_EQ(description, "unchanged");
        }
    }
}

TEST_F(ShortcutFormatter, TheKeyFollowsTheFormattersDirectionAndTheModifiersDoNot) {
    KRShortcutFormatter formatter;
    const struct {
        uint16_t keyCode;
        NSUserInterfaceLayoutDirection direction;
        const char* shown;
    } cases[] = {
        {48, NSUserInterfaceLayoutDirection::LeftToRight, "⌃⇧⇥"},
        {48, NSUserInterfaceLayoutDirection::RightToLeft, "⌃⇧⇤"},
        {51, NSUserInterfaceLayoutDirection::LeftToRight, "⌃⇧⌫"},
        {51, NSUserInterfaceLayoutDirection::RightToLeft, "⌃⇧⌦"},
        {117, NSUserInterfaceLayoutDirection::RightToLeft, "⌃⇧⌫"},
    };
    // Tab and Delete turn to their mirrored glyphs right to left, and key 117 right to left shows
    // ⌫, while ⌃⇧ keeps its order.
    for (const auto& c : cases) {
        formatter.setLayoutDirection(c.direction);
        EXPECT_EQ(formatter.stringForObjectValue(AnyObject(KRShortcut::shortcutWithCode(
                      c.keyCode, kControl | kShift, std::nullopt, std::nullopt))),
                  c.shown)
            << c.keyCode;
    }
}

}  // namespace
