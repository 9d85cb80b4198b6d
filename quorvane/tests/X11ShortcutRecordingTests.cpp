// Recording a space's shortcut in the preferences on a real X server: keys pressed through XTEST,
// another program's shortcuts held by the test's own client, and keyboard layouts loaded with
// setxkbmap, as a user at the keyboard would meet them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSStatusBar.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSWindow.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "platform/windowserver/testing/X11TrayManager.h"
#include "quorvane/GroupCollectionViewItem.h"
#include "quorvane/ShortcutView.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/WorkspaceManager.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;

using WindowManager = X11TestServer::Desktop::WindowManager;

// The preferences on a real X server under a window manager, with the spaces a test stores.
class RecordingDesktop : public DesktopTest {
  protected:
    explicit RecordingDesktop(X11TestServer::Desktop desktop = {}) : x11(std::move(desktop)) {}

    void SetUp() override {
        ASSERT_TRUE(x11.ready()) << x11.failure();
        std::string error;
        ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    }
    void TearDown() override {
        if (controller_) controller_->window()->close();
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }

    // The "Spaces" pane on the screen, placed and given the focus by the window manager, so that
    // a click lands where it aims; false when it never was.
    bool openPane() {
        controller_ = std::make_shared<SettingsWindowController>(
            std::vector<std::shared_ptr<SettingsPane>>{pane_}, Settings::Style::toolbarItems, false, false);
        controller_->show(Settings::PaneIdentifier("spaces"));
        xcb_window_t& managed = settingsWindow_;
        return handledUntil([&] {
            for (const xcb_window_t window : x11.stackingFrontToBack())
                if (x11.windowPid(window) == getpid()) managed = window;
            if (managed == XCB_NONE) x11.wakeWindowManager();
            return managed != XCB_NONE && x11.activeWindow() == managed;
        });
    }

    std::shared_ptr<ShortcutView> field(int row) {
        auto item = std::dynamic_pointer_cast<GroupCollectionViewItem>(
            pane_->collectionView()->itemAtIndexPath({0, row}));
        return item ? item->shortcutView() : nullptr;
    }

    // Clicks the field as the server delivers a click; true once it records.
    bool startRecording(const std::shared_ptr<ShortcutView>& field) {
        const CGRect client = x11.clientRect(settingsWindow_);
        const CGRect inWindow = field->convertRectToView(field->bounds(), nullptr);
        x11.click({client.minX() + inWindow.midX(), client.minY() + client.height() - inWindow.midY()});
        return handledUntil([&] { return field->isRecording(); });
    }

    // The "Spaces" pane with one space, on the screen; its row's shortcut field, recording after a
    // click on it.
    std::shared_ptr<ShortcutView> recordingField() {
        UserDefaultsManager::addGroup("space", nullptr, 0, 0, 9, 9);
        if (!openPane()) return nullptr;
        auto recording = field(0);
        if (!recording || !startRecording(recording)) {
            ADD_FAILURE() << "no recording after a click on the field";
            return nullptr;
        }
        return recording;
    }

    // Whether `press` runs an action of the test's own, put in place of whatever `shortcut` did.
    static bool firesOnPress(const std::shared_ptr<MASShortcut>& shortcut,
                             const std::function<void()>& press) {
        auto monitor = MASShortcutMonitor::sharedMonitor();
        monitor->unregisterShortcut(shortcut);
        int fired = 0;
        if (!monitor->registerShortcut(shortcut, [&] { ++fired; })) return false;
        press();
        return handledUntil([&] { return fired == 1; });
    }

    // The test's client hears the keys typed into `window`, as the program that made it would.
    void listenForKeys(xcb_window_t window) {
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
        xcb_change_window_attributes(x11.connection(), window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(x11.connection());
    }

    // Types "abcd" as a user at the keyboard would; what `window` received of it, in order, once
    // all of it came or patience ran out.
    std::string typedInto(xcb_window_t window) {
        for (xcb_keysym_t key : {XK_a, XK_b, XK_c, XK_d}) x11.press(key);
        auto* c = x11.connection();
        std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(xcb_key_symbols_alloc(c),
                                                                                    &xcb_key_symbols_free);
        std::string typed;
        handledUntil([&] {
            while (auto* event = xcb_poll_for_event(c)) {
                const auto& press = *reinterpret_cast<const xcb_key_press_event_t*>(event);
                if ((event->response_type & 0x7F) == XCB_KEY_PRESS && press.event == window)
                    typed += char(xcb_key_symbols_get_keysym(symbols.get(), press.detail, 0));
                std::free(event);
            }
            return typed.size() >= 4;
        });
        return typed;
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

    X11TestServer x11;
    std::shared_ptr<ViewController> pane_ = std::make_shared<ViewController>();
    std::shared_ptr<SettingsWindowController> controller_;
    xcb_window_t settingsWindow_ = XCB_NONE;
};

class X11ShortcutRecording : public RecordingDesktop {};

// The ways a user leaves a recording field.
enum class Leaving {
    closingThePreferences,
    switchingWorkspaces,
    clickingAnotherProgram,
    clickingASecondField
};

// A user leaving a recording field, under a stacking and a tiling window manager.
class X11RecordingUnderWindowManagers
    : public RecordingDesktop,
      public ::testing::WithParamInterface<std::tuple<WindowManager, Leaving>> {
  protected:
    X11RecordingUnderWindowManagers() : RecordingDesktop({.windowManager = std::get<0>(GetParam())}) {}

    bool tiling() const { return std::get<0>(GetParam()) == WindowManager::i3; }

    // Closes the window as the window manager's close button (or key binding) does.
    void closeThroughWindowManager(xcb_window_t window) {
        if (tiling()) {
            ASSERT_TRUE(x11.tilingCommand("[id=\"" + std::to_string(window) + "\"] kill"));
            return;
        }
        xcb_ewmh_connection_t ewmh;
        ASSERT_TRUE(
            xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(x11.connection(), &ewmh), nullptr));
        xcb_ewmh_request_close_window(&ewmh, 0, window, XCB_CURRENT_TIME, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        xcb_flush(x11.connection());
        xcb_ewmh_connection_wipe(&ewmh);
    }

    void switchWorkspace() {
        if (tiling())
            ASSERT_TRUE(x11.tilingCommand("workspace 2"));
        else
            x11.showDesktop(1);
    }
};

}  // namespace

constexpr const char* kTakenByAnotherProgram =
    "The \"⌘K\" shortcut can't be used because it's already used by a system-wide keyboard shortcut. "
    "If you really want to use this shortcut, free it where it is set: in your desktop's keyboard "
    "settings or your window manager's key bindings.";

// Another program holds Super+K: pressed while the field records, the keys reach the field rather
// than that program, and the field refuses them with the reason. The alert that says so takes the
// keyboard, which ends the recording and frees the keyboard; a click on the field again records
// Super+L, and the keyboard is everyone's again.
TEST_F(X11ShortcutRecording, ACombinationAnotherProgramHoldsIsRefusedAsTaken) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(keyboardFree());
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();

    x11.press(XK_k, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
    const Error& error = application->presentedErrors().back().error;
    EXPECT_EQ(error.description, kTakenByAnotherProgram);
    EXPECT_EQ(field->shortcutValue(), nullptr);
    EXPECT_FALSE(field->isRecording());
    EXPECT_TRUE(keyboardFree());
    ASSERT_TRUE(dismissAlert());

    // A hot key of the agent's own is only typed into the field while it records.
    int fired = 0;
    ASSERT_TRUE(MASShortcutMonitor::sharedMonitor()->registerShortcut(
        MASShortcut::shortcutWithKeyCode(37, kCommand), [&] { ++fired; }));
    ASSERT_TRUE(startRecording(field));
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
// OK button; clicking OK closes it. Three quick presses of the taken combination bring up that one
// alert, not one above another.
TEST_F(X11ShortcutRecording, ARefusedCombinationIsShownInOneAlertThatOKCloses) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    const xcb_window_t before = alertOnServer();
    ASSERT_EQ(before, XCB_NONE);

    for (int i = 0; i < 3; ++i) x11.press(XK_k, {XK_Super_L});
    xcb_window_t onServer = XCB_NONE;
    ASSERT_TRUE(handledUntil([&] { return (onServer = alertOnServer()) != XCB_NONE; }));
    EXPECT_TRUE(x11.isOfWindowType(onServer, "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_EQ(x11.windowPid(onServer), getpid());

    auto alert = alertWindow(controller_->window());
    ASSERT_NE(alert, nullptr);
    auto texts = subviewsOf<NSTextField>(*alert);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.front()->stringValue(), kTakenByAnotherProgram);
    auto buttons = subviewsOf<NSButton>(*alert);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons.front()->title(), "OK");
    EXPECT_TRUE(handledUntil(
        [&] { return x11.shows(x11.clientRect(onServer), renderWindow(*alert, 1, false).pixels); }));
    // Every press has come by now: the keyboard went to the alert before the first was handled.
    EXPECT_TRUE(handledUntil([&] { return keyboardFree(); }));
    RunLoop::runUntilIdle();
    size_t alerts = 0;
    for (const auto& window : NSWindow::orderedWindows())
        alerts += window->parentWindow() == controller_->window();
    EXPECT_EQ(alerts, 1u);

    ASSERT_TRUE(dismissAlert());
    EXPECT_TRUE(alert->isClosed());
    EXPECT_EQ(alertWindow(controller_->window()), nullptr);
    // Nothing of the alert is kept once it is dismissed: its window goes from the server.
    texts.clear();
    buttons.clear();
    alert.reset();
    EXPECT_TRUE(handledUntil([&] { return !x11.exists(onServer); }));
}

// A click on the status item's icon while a field records opens its menu over the field: the keys
// go to the menu, whose Escape closes it and leaves the recording on, and once it is closed the
// field has the keyboard to itself again, so a combination another program holds still reaches it.
TEST_F(X11ShortcutRecording, TheStatusMenuOpenedWhileRecordingGivesTheKeyboardBackToTheField) {
    X11TrayManager tray(x11.display(), {1392, 0, 48, 24});
    ASSERT_TRUE(tray.ready());
    auto statusBar = NSStatusBar::systemStatusBar();
    auto item = statusBar->statusItemWithLength(-1);
    auto menu = std::make_shared<NSMenu>("");
    menu->addItemWithTitle("Spaces ...", "openPreferences", "");
    item->setMenu(menu);
    ASSERT_TRUE(handledUntil([&] { return tray.icon() != XCB_NONE; }));
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    auto menuShown = [&] { return x11.topmostOverrideRedirect(tray.window()).has_value(); };

    x11.click({tray.slot().midX(), tray.slot().midY()});
    ASSERT_TRUE(handledUntil(menuShown));
    x11.press(XK_Escape);
    ASSERT_TRUE(handledUntil([&] { return !menuShown(); }));
    EXPECT_TRUE(field->isRecording());
    EXPECT_FALSE(keyboardFree());
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();
    x11.press(XK_k, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
    EXPECT_EQ(application->presentedErrors().back().error.description, kTakenByAnotherProgram);
    EXPECT_TRUE(handledUntil([&] { return keyboardFree(); }));
    statusBar->removeStatusItem(item);
}

// Right holds Ctrl+Super+2: recorded into Left, it is refused with a word that names Right, and
// Left keeps its own shortcut, which still fires.
TEST_F(X11ShortcutRecording, ACombinationAnotherSpaceHoldsIsRefusedWithItsName) {
    const auto left = MASShortcut::shortcutWithKeyCode(18, kCommand | NSEventModifierFlagControl);
    const auto right = MASShortcut::shortcutWithKeyCode(19, kCommand | NSEventModifierFlagControl);
    UserDefaultsManager::addGroup("Left", left, 0, 0, 720, 900);
    UserDefaultsManager::addGroup("Right", right, 720, 0, 1440, 900);
    WorkspaceManager::shared()->registerWorkspaceShortcuts();
    ASSERT_TRUE(openPane());
    auto leftField = field(0);
    ASSERT_NE(leftField, nullptr);
    ASSERT_TRUE(startRecording(leftField));
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();

    x11.press(XK_2, {XK_Control_L, XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
    EXPECT_EQ(application->presentedErrors().back().error.description,
              "The \"⌃⌘2\" shortcut can't be used because it's already used by the space \"Right\".");
    EXPECT_EQ(*leftField->shortcutValue(), *left);
    const auto stored = UserDefaultsManager::currentGroups();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(*stored[0]->shortcut(), *left);
    EXPECT_TRUE(handledUntil([&] { return keyboardFree(); }));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_1, XCB_MOD_MASK_4 | XCB_MOD_MASK_CONTROL));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_2, XCB_MOD_MASK_4 | XCB_MOD_MASK_CONTROL));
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

    EXPECT_TRUE(firesOnPress(field->shortcutValue(), [&] { x11.pressKey(c.key, held); }));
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

// A key that no shortcut can name (the menu key) is refused with the reason, and the field keeps
// its value.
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
}

// A key the user's set-up turns into one without a character of its own is that key, found by what
// it does rather than where it sits: Caps Lock made Escape (setxkbmap's caps:escape) is recorded
// with Super as Escape, and fires as it.
TEST_F(X11ShortcutRecording, AKeyRemappedToEscapeIsRecordedAndFiresAsEscape) {
    const pid_t remap = spawnChild(
        {"/usr/bin/setxkbmap", "-display", x11.display(), "-option", "caps:escape"}, {.quiet = true});
    ASSERT_GT(remap, 0);
    ASSERT_EQ(waitForChild(remap, 60), 0);
    constexpr xcb_keycode_t kCapsLock = 66;
    auto field = recordingField();
    ASSERT_NE(field, nullptr);

    x11.pressKey(kCapsLock, {XK_Super_L});
    ASSERT_TRUE(handledUntil([&] { return field->shortcutValue() != nullptr; }));
    EXPECT_EQ(*field->shortcutValue(), MASShortcut(53, kCommand));
    EXPECT_TRUE(firesOnPress(field->shortcutValue(), [&] { x11.pressKey(kCapsLock, {XK_Super_L}); }));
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
    EXPECT_TRUE(firesOnPress(field->shortcutValue(), [&] { x11.press(XK_quotedbl, {XK_Super_L}); }));
}

// The user leaves a recording field for another program's window: the keyboard is given back as
// soon as the focus goes, and every key typed there arrives.
TEST_F(X11ShortcutRecording, TypingInAnotherWindowWhileRecordingGivesTheKeyboardBack) {
    auto field = recordingField();
    ASSERT_NE(field, nullptr);
    ASSERT_FALSE(keyboardFree());
    const xcb_window_t other = x11.createWindow({41001, "Editor", {700, 100, 300, 200}});
    listenForKeys(other);
    x11.activate(other);
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == other; }));
    EXPECT_TRUE(handledUntil([&] { return keyboardFree() && !field->isRecording(); }));
    EXPECT_EQ(typedInto(other), "abcd");
}

// However the user leaves a recording field, the keyboard is theirs again at once: closing the
// preferences through the window manager, switching workspaces, clicking another program's window,
// or recording into a second field. Another program can then take the keyboard, and every key
// typed into it arrives.
TEST_P(X11RecordingUnderWindowManagers, LeavingARecordingFieldGivesTheKeyboardBackAndLosesNoKey) {
    const Leaving leaving = std::get<1>(GetParam());
    // Another program's window in a corner the preferences leave free.
    const X11TestServer::WindowSpec editor{41001, "Editor", {1100, 650, 300, 200}};
    xcb_window_t other = XCB_NONE;
    if (leaving == Leaving::clickingAnotherProgram) other = x11.createWindow(editor);
    UserDefaultsManager::addGroup("Left", nullptr, 0, 0, 720, 900);
    UserDefaultsManager::addGroup("Right", nullptr, 720, 0, 1440, 900);
    ASSERT_TRUE(openPane());
    auto left = field(0), right = field(1);
    ASSERT_TRUE(left && right);
    ASSERT_TRUE(startRecording(left));
    ASSERT_FALSE(keyboardFree());

    switch (leaving) {
        case Leaving::closingThePreferences:
            closeThroughWindowManager(settingsWindow_);
            break;
        case Leaving::switchingWorkspaces:
            switchWorkspace();
            break;
        case Leaving::clickingAnotherProgram: {
            const CGRect shown = x11.clientRect(other);
            x11.click({shown.maxX() - 10, shown.maxY() - 10});
            // The program takes the focus on a click of its own, where the window manager gives it
            // none for a click.
            xcb_set_input_focus(x11.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, other, XCB_CURRENT_TIME);
            xcb_flush(x11.connection());
            break;
        }
        case Leaving::clickingASecondField:
            ASSERT_TRUE(startRecording(right));
            EXPECT_FALSE(left->isRecording());
            x11.press(XK_l, {XK_Super_L});
            ASSERT_TRUE(handledUntil([&] { return right->shortcutValue() != nullptr; }));
            break;
    }
    EXPECT_TRUE(
        handledUntil([&] { return keyboardFree() && !left->isRecording() && !right->isRecording(); }));

    if (other == XCB_NONE) other = x11.createWindow(editor);
    listenForKeys(other);
    x11.activate(other);
    ASSERT_TRUE(handledUntil([&] { return x11.inputFocus() == other; }));
    EXPECT_EQ(typedInto(other), "abcd");
}

namespace {
std::string leavingName(const ::testing::TestParamInfo<std::tuple<WindowManager, Leaving>>& info) {
    static const char* const kLeaving[] = {"ClosingThePreferences", "SwitchingWorkspaces",
                                           "ClickingAnotherProgram", "ClickingASecondField"};
    return std::string(std::get<0>(info.param) == WindowManager::i3 ? "i3" : "openbox") +
           kLeaving[int(std::get<1>(info.param))];
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    StackingAndTiling, X11RecordingUnderWindowManagers,
    ::testing::Combine(::testing::Values(WindowManager::openbox, WindowManager::i3),
                       ::testing::Values(Leaving::closingThePreferences, Leaving::switchingWorkspaces,
                                         Leaving::clickingAnotherProgram, Leaving::clickingASecondField)),
    leavingName);

namespace {
// Window managers as a user who never changed their settings runs them.
struct StockDesktop {
    WindowManager windowManager;
    const char* name;
    bool holdsSuper;  // binds a Super key on its own (IceWM: its start menu and window list)
    // A key its stock configuration binds, with the X modifiers: grabbed with the others, so that
    // once it stands, they all do.
    xcb_keysym_t boundKey;
    uint16_t boundModifiers;
};

class X11StockDesktops : public RecordingDesktop, public ::testing::WithParamInterface<StockDesktop> {
  protected:
    X11StockDesktops() : RecordingDesktop({.windowManager = GetParam().windowManager}) {}
};
}  // namespace

// A Super shortcut is delivered or told, at launch and where it is set. A stored Ctrl+Super+1 whose
// presses the window manager would take is refused at launch with a line naming it; one it leaves
// alone is grabbed and fires. Recorded, Ctrl+Super+2 is refused with the reason where the manager
// holds Super, and becomes the space's hot key where it does not. The agent is launched once the
// manager's key bindings stand, as a session starts it: a manager that binds its keys later takes
// them from under the agent's shortcuts, which the agent learns at its next check.
TEST_P(X11StockDesktops, ASuperShortcutIsDeliveredOrTold) {
    const bool holdsSuper = GetParam().holdsSuper;
    ASSERT_TRUE(eventually([&] {
        return x11.keyTakenByAnother(GetParam().boundKey, GetParam().boundModifiers);
    })) << "the window manager's key bindings never stood";
    const auto stored = MASShortcut::shortcutWithKeyCode(18, kCommand | NSEventModifierFlagControl);
    UserDefaultsManager::addGroup("Left", stored, 0, 0, 720, 900);
    auto monitor = MASShortcutMonitor::sharedMonitor();
    testing::internal::CaptureStderr();
    WorkspaceManager::shared()->registerWorkspaceShortcuts();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(monitor->isShortcutRegistered(stored), !holdsSuper);
    EXPECT_EQ(said.find("MASShortcut: ⌃⌘1 is not a hotkey: another program holds it") != std::string::npos,
              holdsSuper)
        << said;
    if (!holdsSuper) {
        EXPECT_TRUE(firesOnPress(stored, [&] { x11.press(XK_1, {XK_Control_L, XK_Super_L}); }));
    }

    ASSERT_TRUE(openPane());
    auto recording = field(0);
    ASSERT_NE(recording, nullptr);
    ASSERT_TRUE(startRecording(recording));
    auto application = NSApplication::sharedApplication();
    const size_t before = application->presentedErrors().size();
    const auto recorded = MASShortcut::shortcutWithKeyCode(19, kCommand | NSEventModifierFlagControl);
    x11.press(XK_2, {XK_Control_L, XK_Super_L});
    if (holdsSuper) {
        ASSERT_TRUE(handledUntil([&] { return application->presentedErrors().size() > before; }));
        EXPECT_EQ(
            application->presentedErrors().back().error.description.rfind(
                "The \"⌃⌘2\" shortcut can't be used because it's already used by a system-wide keyboard "
                "shortcut.",
                0),
            0u);
        EXPECT_EQ(*recording->shortcutValue(), *stored);
    } else {
        ASSERT_TRUE(handledUntil(
            [&] { return recording->shortcutValue() && *recording->shortcutValue() == *recorded; }));
        EXPECT_TRUE(monitor->isShortcutRegistered(recorded));
        EXPECT_EQ(application->presentedErrors().size(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(IceWMAndFluxbox, X11StockDesktops,
                         ::testing::Values(StockDesktop{WindowManager::icewm, "icewm", true, XK_Super_L, 0},
                                           StockDesktop{WindowManager::fluxbox, "fluxbox", false, XK_Tab,
                                                        XCB_MOD_MASK_1}),
                         [](const ::testing::TestParamInfo<StockDesktop>& info) { return info.param.name; });
