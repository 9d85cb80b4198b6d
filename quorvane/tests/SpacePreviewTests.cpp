/*
 * Checks the space preview, which pairs a name field with a shortcut field. A read-only preview
 * names what is missing and ignores clicks. An editable one shows invitations in a light colour,
 * switches the shortcut text to a dark colour once recording starts, and hands the typed name and
 * recorded shortcut to its create handler when the createSpace action arrives. The fixture makes
 * the preview the window's content view, so simulated events reach its fields. Its helpers read
 * strings and colours back from the fields' recorded drawing.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "quorvane/Extensions.h"
#include "quorvane/SpaceView.h"

namespace {

class SpacePreview : public ::testing::Test {
  protected:
    SpacePreview() {
        window->setContentView(preview);
        window->orderFront(nullptr);
    }
    ~SpacePreview() override { window->close(); }

    // What the name field and the shortcut field drew, in that order.
    std::vector<std::string> shownTexts() {
        // Displays first, because each field's drawing holds only what its last display pass
        // recorded.
        preview->display();
        std::vector<std::string> out;
        // The name field is read before the shortcut field. When both draw, index 0 is the name
        // and index 1 is the shortcut text.
        for (const NSView* view : {static_cast<const NSView*>(preview->groupNameLabel()->textField().get()),
                                   static_cast<const NSView*>(preview->groupKeyShortcutView().get())})
            for (const auto& text : view->drawing()->strings()) out.push_back(text);
        return out;
    }

    // Returns the colour of the first string the shortcut field drew, or the clear colour when it
    // drew no string at all.
    NSColor shortcutTextColour() {
        const auto& ops = preview->groupKeyShortcutView()->drawing()->operations();
        for (const auto& op : ops)
            if (op.kind == DrawOperation::Kind::String) return *op.attributes.foregroundColor;
        return NSColor::clearColor();
    }

    std::shared_ptr<NSWindow> window = std::make_shared<NSWindow>(
        CGRect{0, 0, 400, 300}, NSWindowStyleMaskTitled, NSBackingStoreType::Buffered, false);
    std::shared_ptr<SpaceView> preview = std::make_shared<SpaceView>(CGRect{0, 0, 400, 300});
};

}  // namespace

TEST_F(SpacePreview, AReadOnlyPreviewNamesWhatIsMissingAndIgnoresClicks) {
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Unnamed Space", "No shortcut"}));
    auto field = preview->groupKeyShortcutView();
    simulate::click(window, simulate::centerOf(*field));
    // A read-only preview's field neither starts recording on a click nor shows its clear button,
    // even once it holds a value.
    EXPECT_FALSE(field->isRecording());
    EXPECT_TRUE(field->clearButton()->isHidden());

    field->setShortcutValue(MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand));
    // Once a value is set, the drawn text is the shortcut's description instead of the "No
    // shortcut" fallback.
    EXPECT_EQ(shownTexts()[1], field->shortcutValue()->description());
    EXPECT_TRUE(field->clearButton()->isHidden());
}

TEST_F(SpacePreview, AGivenNameIsShownAsItIsEvenWhenEmpty) {
    preview->setGroupName("");
    // An empty name is drawn as nothing rather than as the "Unnamed Space" fallback, so only the
    // shortcut text remains.
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"No shortcut"}));
    preview->setGroupName("Mail");
    // Both the preview's name and its text field's string are set before the drawing is read back.
    preview->groupNameLabel()->textField()->setStringValue("Mail");
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Mail", "No shortcut"}));
}

TEST_F(SpacePreview, AnEditablePreviewInvitesInputInALightColourUntilTheFieldIsClicked) {
    preview->setEditable(true);
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{"Enter space name ...", "Record shortcut"}));
    // The light invitation colour holds only until a click starts recording; after that the text
    // turns to the dark colour checked next.
    EXPECT_EQ(shortcutTextColour(), hexColor("#BAC2CC", 1.0));

    auto field = preview->groupKeyShortcutView();
    simulate::click(window, simulate::centerOf(*field));
    EXPECT_TRUE(field->isRecording());
    EXPECT_EQ(shortcutTextColour(), hexColor("#22262D", 1.0));

    // A click elsewhere in the preview ends the recording and takes the focus from the field.
    simulate::click(window, {10, 10});
    EXPECT_FALSE(field->isRecording());
    // The outside click also clears the first responder, so no field keeps the focus.
    EXPECT_EQ(window->firstResponder(), nullptr);
}

// Events that come in one batch (the drag that makes the preview, then a quick click on its field)
// reach the field before any display pass has drawn it: the click still ends the light look.
TEST_F(SpacePreview, AFieldClickedBeforeItWasEverDrawnShowsItsTextInTheDarkColour) {
    preview->setEditable(true);
    auto field = preview->groupKeyShortcutView();
    simulate::click(window, simulate::centerOf(*field));
    // The key press records a value before any display pass, so the display that follows is the
    // first the field has had.
    simulate::keyDown(window, 18, "1", NSEventModifierFlagCommand);
    preview->display();
    EXPECT_EQ(shortcutTextColour(), hexColor("#22262D", 1.0));
}

TEST_F(SpacePreview, ItsCreateActionHandsOnTheTypedNameAndTheRecordedShortcut) {
    preview->setEditable(true);
    std::vector<std::pair<std::string, std::shared_ptr<MASShortcut>>> created;
    preview->setOnCreateHandler([&](const std::string& name, const std::shared_ptr<MASShortcut>& shortcut) {
        created.emplace_back(name, shortcut);
    });
    // The name field is clicked first, so it is first responder for the typed characters. The
    // shortcut field is then clicked so the key press below is recorded rather than typed.
    simulate::click(window, simulate::centerOf(*preview->groupNameLabel()->textField()));
    simulate::type(window, "Mail");
    simulate::click(window, simulate::centerOf(*preview->groupKeyShortcutView()));
    simulate::keyDown(window, 18, "1", NSEventModifierFlagCommand);

    // The action is sent with the preview as sender. The handler is expected to run exactly once,
    // with the typed name and the recorded shortcut.
    NSApplication::sharedApplication()->sendAction("createSpace", preview.get(), nullptr);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].first, "Mail");
    ASSERT_NE(created[0].second, nullptr);
    EXPECT_EQ(*created[0].second, MASShortcut(18, NSEventModifierFlagCommand));
}

TEST_F(SpacePreview, TheTwoFieldsAreStackedInTheCentreAndDrawingAddsNothing) {
    preview->display();
    // A second display must leave the subview count unchanged, so displaying never adds views to
    // the preview.
    size_t subviews = preview->subviews().size();
    preview->display();
    EXPECT_EQ(preview->subviews().size(), subviews);
    // Horizontally, both fields are centred in the 400-point width: (400 - 175) / 2 = 112.5. The
    // name sits on top at 109.5 + 36 + 9 = 154.5.
    CGRect name =
        preview->groupNameLabel()->convertRectToView(preview->groupNameLabel()->bounds(), preview.get());
    CGRect shortcut = preview->groupKeyShortcutView()->convertRectToView(
        preview->groupKeyShortcutView()->bounds(), preview.get());
    // 36 + 9 + 36 = 81 high, centred in 300: from y = 109.5 to 190.5, the name on top.
    EXPECT_EQ(name, (CGRect{112.5, 154.5, 175, 36}));
    EXPECT_EQ(shortcut, (CGRect{112.5, 109.5, 175, 36}));
    // The preview is framed by a 5-point border in a fixed blue.
    EXPECT_EQ(preview->layer()->borderWidth(), 5);
    EXPECT_EQ(preview->layer()->borderColor(), hexColor("#3B82F6", 1.0));
}
