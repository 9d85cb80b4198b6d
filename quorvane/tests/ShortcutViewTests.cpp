/*
 * Checks the shortcut recording field. Each test puts a 175 by 36 field in a window and drives it
 * with simulated clicks and key presses, or by setting its value directly. It then reads back the
 * strings, attributes and rectangles that the field's last display pass recorded. The fixture
 * counts value-change callbacks, so a test can tell how many changes clearing or recording
 * reported.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "quorvane/ShortcutView.h"

namespace {

class ShortcutField : public ::testing::Test {
  protected:
    // The field must sit in a window that is ordered front before simulated clicks or key presses
    // can reach it. The callback adds one to changes for each reported value change.
    ShortcutField() {
        window->contentView()->addSubview(field);
        field->setShortcutValueChange([this](MASShortcutView&) { ++changes; });
        window->orderFront(nullptr);
    }
    ~ShortcutField() override { window->close(); }

    // Returns the first string operation in the field's recorded drawing, so a test reads what the
    // last display pass wrote and where it wrote it.
    const DrawOperation& drawnText() {
        const auto& ops = field->drawing()->operations();
        auto it = std::find_if(ops.begin(), ops.end(),
                               [](auto& op) { return op.kind == DrawOperation::Kind::String; });
        EXPECT_NE(it, ops.end());
        return *it;
    }

    std::shared_ptr<NSWindow> window = std::make_shared<NSWindow>(
        CGRect{0, 0, 300, 100}, NSWindowStyleMaskTitled, NSBackingStoreType::Buffered, false);
    std::shared_ptr<ShortcutView> field = ShortcutView::make(CGRect{20, 30, 175, 36});
    int changes = 0;
};

}  // namespace

TEST_F(ShortcutField, WithoutAShortcutDrawsThePlaceholderCentredInHalfTransparentMediumText) {
    field->display();
    const auto& text = drawnText();
    EXPECT_EQ(text.text, "Record shortcut");
    TextAttributes expected{NSFont::systemFontOfSize(12, NSFontWeightMedium),
                            NSColor::colorWithWhite(0, 0.5)};
    EXPECT_EQ(text.attributes, expected);
    CGSize size = NSStringSize("Record shortcut", expected);
    // Only the origin is centred. With the string measured at width w and height h, x is (175 - w)
    // / 2 and y is (36 - h) / 2, while the rect keeps the field's full 175 by 36 size.
    EXPECT_EQ(text.rect, (CGRect{(175 - size.width) / 2, (36 - size.height) / 2, 175, 36}));
    EXPECT_TRUE(field->clearButton()->isHidden());
    EXPECT_EQ(field->layer()->cornerRadius(), 6.4);
    EXPECT_EQ(field->layer()->borderWidth(), 1.5);
}

TEST_F(ShortcutField, AClickStartsRecordingAndTheFieldThenAsksForAShortcut) {
    simulate::click(window, simulate::centerOf(*field));
    EXPECT_TRUE(field->isRecording());
    EXPECT_EQ(field->placeholder(), " Type shortcut...");
    EXPECT_EQ(window->firstResponder(), field.get());
    EXPECT_EQ(drawnText().text, " Type shortcut...");

    // Recording ends, yet the field keeps asking whenever it is empty.
    simulate::keyDown(window, 53, "\x1b");
    EXPECT_FALSE(field->isRecording());
    // Displays again because drawnText only sees what the most recent display pass recorded.
    field->display();
    EXPECT_EQ(drawnText().text, " Type shortcut...");
}

// A field that holds a shortcut shows that it records once clicked, not the value it may replace;
// the value comes back when the recording ends.
TEST_F(ShortcutField, ARecordingFieldAsksForAShortcutEvenWhileItHoldsOne) {
    field->setShortcutValue(MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand));
    simulate::click(window, simulate::centerOf(*field));
    ASSERT_TRUE(field->isRecording());
    // The held shortcut is set before the click, so this display shows what a recording field
    // draws over an existing value.
    field->display();
    EXPECT_EQ(drawnText().text, " Type shortcut...");
    simulate::keyDown(window, 53, "\x1b");
    field->display();
    EXPECT_EQ(drawnText().text, field->shortcutValue()->description());
}

TEST_F(ShortcutField, TheClearButtonSitsInsideTheRightEdgeAndEmptiesTheField) {
    field->setShortcutValue(MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand));
    // Setting the value may already have fired the change callback. Zeroing the count here makes
    // the later check count only the clear.
    changes = 0;
    window->makeFirstResponder(field.get());
    field->display();
    auto button = field->clearButton();
    ASSERT_FALSE(button->isHidden());
    EXPECT_EQ(button->title(), "✕");
    // The button's right edge sits 5 points inside the 175-point width, at 170. Its vertical
    // centre, 18, is half the field's 36-point height.
    EXPECT_EQ(button->frame().maxX(), 175 - 5);
    EXPECT_EQ(button->frame().midY(), 18);
    EXPECT_EQ(drawnText().text, field->shortcutValue()->description());

    simulate::click(window, simulate::centerOf(*button));
    EXPECT_EQ(field->shortcutValue(), nullptr);
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(changes, 1);
    // Clearing also gives up the focus, so the window ends with no first responder.
    EXPECT_EQ(window->firstResponder(), nullptr);
}

// A keypad key is a shortcut like any other: shown by name, and cleared with the button.
TEST_F(ShortcutField, AKeypadShortcutIsShownAndHasTheClearButton) {
    field->setShortcutValue(MASShortcut::shortcutWithKeyCode(83, NSEventModifierFlagCommand));
    field->display();
    EXPECT_FALSE(field->clearButton()->isHidden());
    EXPECT_EQ(drawnText().text, "⌘Keypad 1");
}

TEST_F(ShortcutField, AShortcutWithoutReadableFormHidesTheButtonButIsStillDrawn) {
    auto unreadable = MASShortcut::shortcutWithKeyCode(9999, 0);
    // This key code has no readable form, so its description is the empty string. The test stops
    // here if that does not hold.
    ASSERT_EQ(unreadable->description(), "");
    field->setShortcutValue(unreadable);
    field->display();
    // The button hides as it would for an empty field, yet the empty description is still drawn in
    // place of the placeholder.
    EXPECT_TRUE(field->clearButton()->isHidden());
    EXPECT_EQ(drawnText().text, "");
}
