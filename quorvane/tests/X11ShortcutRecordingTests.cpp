// Recording a space's shortcut in the preferences on a real X server: keys pressed through XTEST,
// another program's shortcuts held by the test's own client, and keyboard layouts loaded with
// setxkbmap, as a user at the keyboard would meet them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSWindow.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/GroupCollectionViewItem.h"
#include "quorvane/ShortcutView.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;

class X11ShortcutRecording : public OnX11TestServer<DesktopTest> {
  protected:
    void TearDown() override {
        if (controller_) controller_->window()->close();
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        OnX11TestServer::TearDown();
    }

    // The "Spaces" pane with one space, on the screen; its row's shortcut field, recording after a
    // click on it as the server delivers one.
    std::shared_ptr<ShortcutView> recordingField() {
        UserDefaultsManager::addGroup("space", nullptr, 0, 0, 9, 9);
        controller_ = std::make_shared<SettingsWindowController>(
            std::vector<std::shared_ptr<SettingsPane>>{pane_}, Settings::Style::toolbarItems, false, false);
        controller_->show(Settings::PaneIdentifier("spaces"));
        xcb_window_t& managed = settingsWindow_;
        // Placed and given the focus by the window manager, so that the click lands where it aims.
        handledUntil([&] {
            if (const auto stacking = x11.stackingFrontToBack(); !stacking.empty())
                managed = stacking.front();
            if (managed == XCB_NONE) x11.wakeWindowManager();
            return managed != XCB_NONE && x11.activeWindow() == managed;
        });
        auto row = std::dynamic_pointer_cast<GroupCollectionViewItem>(
            pane_->collectionView()->itemAtIndexPath({0, 0}));
        if (!row || managed == XCB_NONE) return nullptr;
        auto field = row->shortcutView();
        const CGRect client = x11.clientRect(managed);
        const CGRect inWindow = field->convertRectToView(field->bounds(), nullptr);
        x11.click({client.minX() + inWindow.midX(), client.minY() + client.height() - inWindow.midY()});
        if (!handledUntil([&] { return field->isRecording(); })) {
            ADD_FAILURE() << "no recording after a click at " << client.minX() + inWindow.midX() << ","
                          << client.minY() + client.height() - inWindow.midY() << " in " << client.minX()
                          << "," << client.minY() << " " << client.width() << "x" << client.height();
            return nullptr;
        }
        return field;
    }

    // Whether a client other than the agent may take the keyboard now (and gives it back at once).
    bool keyboardFree() {
        auto* c = x11.connection();
        auto reply = std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)>(
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 1, x11.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC),
                                    nullptr),
            &std::free);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    }

    // The server's window that stands for the settings window, among those the window manager
    // manages; none while there is none.
    xcb_window_t alertOnServer() {
        for (const xcb_window_t window : x11.stackingFrontToBack())
            if (x11.transientFor(window) == settingsWindow_) return window;
        return XCB_NONE;
    }

    // The agent's window that stands for the settings window.
    static std::shared_ptr<NSWindow> alertWindow(const std::shared_ptr<NSWindow>& parent) {
        for (const auto& window : NSWindow::orderedWindows())
            if (window->parentWindow() == parent) return window;
        return nullptr;
    }

    template <class View>
    static std::vector<std::shared_ptr<View>> subviewsOf(const NSWindow& window) {
        std::vector<std::shared_ptr<View>> out;
        for (const auto& view : window.contentView()->subviews())
            if (auto wanted = std::dynamic_pointer_cast<View>(view)) out.push_back(wanted);
        return out;
    }

    // Presses the alert's OK button with the pointer, on the server, once the window manager has
    // placed it and given it the keyboard; true once the alert is gone from the screen and the
    // settings window has the keyboard again.
    bool dismissAlert() {
        xcb_window_t onServer = XCB_NONE;
        if (!handledUntil([&] { return (onServer = alertOnServer()) != XCB_NONE; })) return false;
        const auto alert = alertWindow(controller_->window());
        if (!alert) return false;
        const auto buttons = subviewsOf<NSButton>(*alert);
        if (buttons.size() != 1) return false;
        // The picture is taken anew each time: the pointer, say, may come over the alert meanwhile.
        if (!handledUntil([&] {
                return x11.inputFocus() == onServer &&
                       x11.shows(x11.clientRect(onServer), renderWindow(*alert, 1, false).pixels);
            }))
            return false;
        const CGRect client = x11.clientRect(onServer);
        const CGRect inWindow = buttons.front()->convertRectToView(buttons.front()->bounds(), nullptr);
        x11.click({client.minX() + inWindow.midX(), client.minY() + client.height() - inWindow.midY()});
        return handledUntil([&] { return !x11.isViewable(onServer) && x11.inputFocus() == settingsWindow_; });
    }

    std::shared_ptr<ViewController> pane_ = std::make_shared<ViewController>();
    std::shared_ptr<SettingsWindowController> controller_;
    xcb_window_t settingsWindow_ = XCB_NONE;
};

}  // namespace

// Another program holds Super+K: pressed while the field records, the keys reach the field rather
// than that program, and the field refuses them with the reason and goes on recording; Super+L is
// then recorded, and the keyboard is everyone's again.
TEST_F(X11ShortcutRecording, ACombinationAnotherProgramHoldsIsRefusedAsTaken) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();

    x11.press(XK_k, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
    const Error& error = application->presentedErrors().back().error;
    EXPECT_EQ(
        error.description,
        "The \"⌘K\" shortcut can't be used because it's already used by a system-wide keyboard shortcut. "
        "If you really want to use this shortcut, most shortcuts can be changed in the Keyboard panel in "
        "System Preferences.");
    EXPECT_EQ(field->shortcutValue(), nullptr);
    EXPECT_TRUE(field->isRecording());
    EXPECT_FALSE(keyboardFree());
    ASSERT_TRUE(dismissAlert());

    // A hot key of the agent's own is only typed into the field while it records.
    int fired = 0;
    ASSERT_TRUE(MASShortcutMonitor::sharedMonitor()->registerShortcut(
        MASShortcut::shortcutWithKeyCode(37, kCommand), [&] { ++fired; }));
    x11.press(XK_l, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return field->shortcutValue() != nullptr; }));
    EXPECT_EQ(*field->shortcutValue(), MASShortcut(37, kCommand));
    EXPECT_FALSE(field->isRecording());
    EXPECT_TRUE(keyboardFree());
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired, 0);
}

// The refusal is seen: an alert of the agent's own comes up above the settings window, a dialog
// transient for it, whose pixels are the renderer's picture of the taken-shortcut message and an
// OK button; clicking OK closes it, the field still recording.
TEST_F(X11ShortcutRecording, ARefusedCombinationIsShownInAnAlertThatOKCloses) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    const xcb_window_t before = alertOnServer();
    ASSERT_EQ(before, XCB_NONE);

    x11.press(XK_k, {XK_Super_L});
    xcb_window_t onServer = XCB_NONE;
    ASSERT_TRUE(handledUntil([&] { return (onServer = alertOnServer()) != XCB_NONE; }));
    EXPECT_TRUE(x11.isOfWindowType(onServer, "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_EQ(x11.windowPid(onServer), getpid());

    auto alert = alertWindow(controller_->window());
    ASSERT_NE(alert, nullptr);
    auto texts = subviewsOf<NSTextField>(*alert);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.front()->stringValue(),
              "The \"⌘K\" shortcut can't be used because it's already used by a system-wide keyboard "
              "shortcut. If you really want to use this shortcut, most shortcuts can be changed in the "
              "Keyboard panel in System Preferences.");
    auto buttons = subviewsOf<NSButton>(*alert);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons.front()->title(), "OK");
    EXPECT_TRUE(handledUntil(
        [&] { return x11.shows(x11.clientRect(onServer), renderWindow(*alert, 1, false).pixels); }));

    ASSERT_TRUE(dismissAlert());
    EXPECT_TRUE(alert->isClosed());
    EXPECT_EQ(alertWindow(controller_->window()), nullptr);
    EXPECT_TRUE(field->isRecording());
    EXPECT_FALSE(keyboardFree());
    // Nothing of the alert is kept once it is dismissed: its window goes from the server.
    texts.clear();
    buttons.clear();
    alert.reset();
    EXPECT_TRUE(handledUntil([&] { return !x11.exists(onServer); }));
}

namespace {
struct KeyByPlace {
    const char* layout;
    xcb_keycode_t key;               // the X key: a layout may put its keysym on more than one
    std::vector<xcb_keysym_t> held;  // beside Control and Super
    uint16_t keyCode;                // of the key's place on the keyboard
};

class X11ShortcutRecordingByPlace : public X11ShortcutRecording,
                                    public ::testing::WithParamInterface<KeyByPlace> {};
}  // namespace

// Any key of the layout is recorded by its place, whatever it types there, and fires as recorded:
// a German dead key, a Greek letter, the key of "q" with AltGr held (AltGr, like a lock key, makes no
// difference to a shortcut).
TEST_P(X11ShortcutRecordingByPlace, IsRecordedByItsPlaceAndFires) {
    const KeyByPlace& c = GetParam();
    ASSERT_TRUE(x11.setKeyboardLayout(c.layout));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    std::vector<xcb_keysym_t> held = c.held;
    held.insert(held.end(), {XK_Control_L, XK_Super_L});

    x11.pressKey(c.key, held);
    ASSERT_TRUE(handledUntil([&] { return field->shortcutValue() != nullptr; }));
    EXPECT_EQ(*field->shortcutValue(), MASShortcut(c.keyCode, kCommand | NSEventModifierFlagControl));

    auto monitor = MASShortcutMonitor::sharedMonitor();
    monitor->unregisterShortcut(field->shortcutValue());
    int fired = 0;
    ASSERT_TRUE(monitor->registerShortcut(field->shortcutValue(), [&] { ++fired; }));
    x11.pressKey(c.key, held);
    EXPECT_TRUE(handledUntil([&] { return fired == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Layouts, X11ShortcutRecordingByPlace,
                         ::testing::Values(KeyByPlace{"de", 49, {}, 50},  // dead ^, left of 1
                                           KeyByPlace{"de", 21, {}, 24},  // dead ´, beside Backspace
                                           KeyByPlace{"gr", 38, {}, 0},   // α
                                           KeyByPlace{"gr", 24, {}, 12},  // ; where US has q
                                           KeyByPlace{"de", 24, {XK_ISO_Level3_Shift}, 12}),
                         [](const ::testing::TestParamInfo<KeyByPlace>& info) {
                             return std::string(info.param.layout) + "_key" + std::to_string(info.param.key) +
                                    (info.param.held.empty() ? "" : "_AltGr");
                         });

// A key that no shortcut can name (the menu key) is refused with the reason, and the field goes on
// recording.
TEST_F(X11ShortcutRecording, AKeyNoShortcutCanNameIsRefusedWithTheReason) {
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();
    x11.press(XK_Menu, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
    EXPECT_EQ(application->presentedErrors().back().error.description,
              "This key can't be part of a shortcut: a shortcut takes a key that types a character, a "
              "function key, an arrow or another key of a standard keyboard.");
    EXPECT_EQ(field->shortcutValue(), nullptr);
    EXPECT_TRUE(field->isRecording());
}

// With a French layout the key of "3" types '"': Super and that key are recorded as that key,
// shown with its character, and fire once registered.
TEST_F(X11ShortcutRecording, TheDigitRowOfAFrenchKeyboardIsRecordedWithItsCharacterAndFires) {
    ASSERT_TRUE(x11.setKeyboardLayout("fr"));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);

    x11.press(XK_quotedbl, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return field->shortcutValue() != nullptr; }));
    EXPECT_EQ(*field->shortcutValue(), MASShortcut(20, kCommand));
    EXPECT_EQ(field->shortcutValue()->description(), "⌘\"");

    // The space's hot key is the key of '"', grabbed; an action of the test's own takes its place.
    EXPECT_TRUE(handledUntil([&] { return x11.keyTakenByAnother(XK_quotedbl, XCB_MOD_MASK_4); }));
    auto monitor = MASShortcutMonitor::sharedMonitor();
    monitor->unregisterShortcut(field->shortcutValue());
    int fired = 0;
    ASSERT_TRUE(monitor->registerShortcut(field->shortcutValue(), [&] { ++fired; }));
    x11.press(XK_quotedbl, {XK_Super_L});
    EXPECT_TRUE(handledUntil([&] { return fired == 1; }));
}

// The user leaves a recording field for another program's window: the first key typed there gives
// the keyboard back, so the field's recording never holds it from the rest of the desktop.
TEST_F(X11ShortcutRecording, TypingInAnotherWindowWhileRecordingGivesTheKeyboardBack) {
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    ASSERT_FALSE(keyboardFree());
    const xcb_window_t other = x11.createWindow({41001, "Editor", {700, 100, 300, 200}});
    x11.activate(other);
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == other; }));

    x11.press(XK_a);
    EXPECT_TRUE(handledUntil([&] { return keyboardFree(); }));
}
