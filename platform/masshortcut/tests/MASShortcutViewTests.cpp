#include <gtest/gtest.h>

#include <functional>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSEvent.h"
#include "platform/appkit/NSWindow.h"
#include "platform/carbon/SymbolicHotKeys_simulated.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutView.h"

namespace {
std::shared_ptr<NSEvent> key(uint16_t code, NSEventModifierFlags flags) {
    return NSEvent::keyEvent(NSEventType::KeyDown, code, "", flags, nullptr);
}

// A view in the key window, clicked as the window routes a click.
struct Recorder {
    Recorder() {
        view->setShortcutValueChange([this](MASShortcutView& sender) {
            values.push_back(sender.shortcutValue() ? sender.shortcutValue()->description() : "none");
        });
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront(nullptr);
    }
    ~Recorder() { window->close(); }
    void click() { window->sendEvent(*NSEvent::mouseEvent(NSEventType::LeftMouseDown, {10, 10}, window)); }

    std::shared_ptr<NSWindow> window = std::make_shared<NSWindow>(
        CGRect{0, 0, 300, 100}, NSWindowStyleMaskTitled, NSBackingStoreType::Buffered, false);
    std::shared_ptr<MASShortcutView> view = std::make_shared<MASShortcutView>(CGRect{0, 0, 120, 20});
    std::vector<std::string> values;
};
}  // namespace

TEST(MASShortcutView, EverySetRunsTheChangeBlock) {
    Recorder r;
    r.view->setShortcutValue(MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand));
    r.view->setShortcutValue(nullptr);
    r.view->setShortcutValue(nullptr);
    EXPECT_EQ(r.values, (std::vector<std::string>{"⌘1", "none", "none"}));
}

TEST(MASShortcutView, RecordsAValidCombinationAfterAClick) {
    Recorder r;
    r.view->keyDown(*key(18, NSEventModifierFlagCommand));
    EXPECT_TRUE(r.values.empty());

    r.click();
    EXPECT_TRUE(r.view->isRecording());
    r.view->keyDown(*key(18, NSEventModifierFlagShift));
    r.view->keyDown(*key(18, NSEventModifierFlagOption));
    EXPECT_TRUE(r.values.empty());
    r.view->keyDown(*key(18, NSEventModifierFlagCommand | NSEventModifierFlagShift));
    EXPECT_FALSE(r.view->isRecording());
    EXPECT_EQ(r.values, std::vector<std::string>{"⇧⌘1"});

    r.view->shortcutValidator()->setAllowAnyShortcutWithOptionModifier(true);
    r.click();
    r.view->keyDown(*key(18, NSEventModifierFlagOption));
    EXPECT_EQ(r.values.back(), "⌥1");
}

TEST(MASShortcutView, EscapeCancelsAndDeleteClears) {
    Recorder r;
    r.view->setShortcutValue(MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand));
    r.click();
    r.view->keyDown(*key(53, 0));
    EXPECT_FALSE(r.view->isRecording());
    EXPECT_EQ(r.values, std::vector<std::string>{"⌘1"});

    r.click();
    r.view->keyDown(*key(51, 0));
    EXPECT_FALSE(r.view->shortcutValue());
    EXPECT_EQ(r.values.back(), "none");

    r.click();
    r.view->setRecording(false);
    EXPECT_FALSE(r.view->isRecording());
}

// A system-wide shortcut is not recorded: the user is told which and why, and the recording goes
// on; a disabled one is recorded as any other.
TEST(MASShortcutView, RefusesASystemWideShortcutWithAWordAndGoesOnRecording) {
    resetAllForTesting();
    SimulatedSymbolicHotKeys::setHotKeys({
        Value(Dictionary{{kHISymbolicHotKeyEnabled, true},
                         {kHISymbolicHotKeyCode, 49},
                         {kHISymbolicHotKeyModifiers, 0x100}}),
        Value(Dictionary{{kHISymbolicHotKeyEnabled, false},
                         {kHISymbolicHotKeyCode, 18},
                         {kHISymbolicHotKeyModifiers, 0x100}}),
    });
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();
    Recorder r;
    r.click();
    r.view->keyDown(*key(49, NSEventModifierFlagCommand));
    EXPECT_TRUE(r.values.empty());
    EXPECT_TRUE(r.view->isRecording());
    ASSERT_EQ(application->presentedErrors().size(), before + 1);
    const Error& error = application->presentedErrors().back().error;
    EXPECT_EQ(error.userInfo[NSLocalizedFailureReasonErrorKey].stringOr(""),
              "The \"⌘Space\" shortcut can't be used!");
    EXPECT_EQ(error.description.rfind("The \"⌘Space\" shortcut can't be used because it's already used by a "
                                      "system-wide keyboard shortcut.",
                                      0),
              0u)
        << error.description;

    r.view->keyDown(*key(18, NSEventModifierFlagCommand));
    EXPECT_EQ(r.values, std::vector<std::string>{"⌘1"});
    resetAllForTesting();
}

// The system's shortcuts are put out of play for exactly as long as a view records, however the
// recording ends.
TEST(MASShortcutView, SystemShortcutsAreOffWhileAViewRecords) {
    ASSERT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
    {
        Recorder r;
        r.click();
        EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllDisabled);
        r.view->keyDown(*key(53, 0));
        EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
        r.click();
        r.view->keyDown(*key(18, NSEventModifierFlagCommand));
        EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
        r.click();
        r.view->setEnabled(false);
        EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
        r.view->setEnabled(true);
        r.click();
    }
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
}

// A view records only while it is the first responder of the key window: whatever takes the
// keyboard from the view or its window ends the recording and gives the system's shortcuts their
// keys back, and a key that comes later records nothing.
TEST(MASShortcutView, RecordingEndsWhenTheViewOrItsWindowLosesTheKeyboard) {
    auto other = std::make_shared<NSWindow>(CGRect{400, 0, 200, 100}, NSWindowStyleMaskTitled,
                                            NSBackingStoreType::Buffered, false);
    const struct {
        const char* name;
        std::function<void(Recorder&)> route;
    } routes[] = {
        {"the window closes", [](Recorder& r) { r.window->close(); }},
        {"the window is ordered out", [](Recorder& r) { r.window->orderOut(nullptr); }},
        {"another window of the process becomes key",
         [&](Recorder&) { other->makeKeyAndOrderFront(nullptr); }},
        {"the focus goes to another program", [](Recorder&) { NSWindow::windowServerMovedFocus(nullptr); }},
        {"the window takes the keyboard from the view",
         [](Recorder& r) { r.window->makeFirstResponder(nullptr); }},
        {"the view leaves the window", [](Recorder& r) { r.view->removeFromSuperview(); }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        Recorder r;
        r.click();
        ASSERT_TRUE(r.view->isRecording());
        ASSERT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllDisabled);
        route.route(r);
        EXPECT_FALSE(r.view->isRecording());
        EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
        r.view->keyDown(*key(18, NSEventModifierFlagCommand));
        EXPECT_TRUE(r.values.empty());
        other->close();
    }
}

// Only the key window's first responder can record: a view without a window, or in a window the
// user does not type into, stays as it is.
TEST(MASShortcutView, AViewOutsideTheKeyWindowDoesNotRecord) {
    auto loose = std::make_shared<MASShortcutView>(CGRect{0, 0, 120, 20});
    loose->setRecording(true);
    EXPECT_FALSE(loose->isRecording());

    Recorder r;
    auto other = std::make_shared<NSWindow>(CGRect{400, 0, 200, 100}, NSWindowStyleMaskTitled,
                                            NSBackingStoreType::Buffered, false);
    other->makeKeyAndOrderFront(nullptr);
    r.view->setRecording(true);
    EXPECT_FALSE(r.view->isRecording());
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
    other->close();
}

// Clicking a second view while the first records moves the recording there: one view records,
// and once it ends nothing holds the system's shortcuts.
TEST(MASShortcutView, AtMostOneViewRecords) {
    Recorder r;
    auto second = std::make_shared<MASShortcutView>(CGRect{150, 0, 120, 20});
    r.window->contentView()->addSubview(second);
    r.click();
    r.window->sendEvent(*NSEvent::mouseEvent(NSEventType::LeftMouseDown, {160, 10}, r.window));
    EXPECT_FALSE(r.view->isRecording());
    EXPECT_TRUE(second->isRecording());
    second->keyDown(*key(18, NSEventModifierFlagCommand));
    EXPECT_FALSE(second->isRecording());
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
    EXPECT_TRUE(r.values.empty());
}
