/*
 * Tests the General settings pane that AdvancedViewController builds: the segmented control that
 * picks the resize modifier, the version label, the launch-at-login check box, and how the pane
 * sits in the settings window. Each check uses a pane from loadedPane, so its controls are filled
 * from the stored values at that moment. Teardown unregisters every shortcut, drains the run loop,
 * closes all windows and resets state, so each test starts clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Settings/SettingsWindowController.h"
#include "login_item/LaunchAtLogin.h"
#include "platform/appkit/NSApplication.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "quorvane/AdvancedViewController.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WorkspaceManager.h"
#include "quorvane/testing/RegisteredHotkeys.h"
#include "quorvane/tests/DesktopFixture.h"

namespace UDM = UserDefaultsManager;

namespace {

constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags kCtrl = NSEventModifierFlagControl;
constexpr NSEventModifierFlags kOpt = NSEventModifierFlagOption;
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;

class GeneralPane : public DesktopTest {
  protected:
    GeneralPane() { desktop.plugScreen(kScreenA); }
    ~GeneralPane() override {
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        // Drains work queued by the unregistering before the windows close and state is reset.
        RunLoop::runUntilIdle();
        for (const auto& window : NSWindow::orderedWindows()) window->close();
        resetAllForTesting();
    }

    static std::shared_ptr<AdvancedViewController> loadedPane() {
        auto pane = std::make_shared<AdvancedViewController>();
        // Asking for the view loads it, which fills the controls the tests read.
        pane->view();
        return pane;
    }

    // The entry that enabling LaunchAtLogin is expected to write, named after the helper's
    // identifier; the check box test checks that it appears and then disappears.
    static std::filesystem::path loginItemEntry() {
        return FileLocations::configDirectory() / "autostart" /
               (LaunchAtLogin::helperBundleIdentifier() + ".desktop");
    }
};

// Index of the first selected segment, or -1 when none is selected, which is how the tests spot
// stored values that match no segment.
int selectedSegment(const AdvancedViewController& pane) {
    const auto& control = *pane.shortcutSegmentedControl();
    for (int i = 0; i < control.segmentCount(); ++i)
        if (control.isSelectedForSegment(i)) return i;
    return -1;
}

}  // namespace

TEST_F(GeneralPane, AFreshInstallShowsShiftSelected) {
    // Nothing is stored before completeLaunch, so the Shift segment being selected shows the value
    // a fresh launch leaves behind.
    std::make_shared<AppDelegate>()->completeLaunch();
    auto pane = loadedPane();
    const auto& control = *pane->shortcutSegmentedControl();
    ASSERT_EQ(control.segmentCount(), 4);
    EXPECT_EQ(control.labelForSegment(0), "⇧");
    EXPECT_EQ(control.labelForSegment(3), "⌘");
    EXPECT_EQ(selectedSegment(*pane), 0);
}

TEST_F(GeneralPane, ShowsTheStoredKeyAndNoSegmentForAnyOtherValue) {
    struct Case {
        std::optional<NSEventModifierFlags> stored;
        int segment;
    } cases[] = {{kCtrl, 1}, {kOpt, 2}, {kCmd, 3}, {std::nullopt, -1}, {kShift | kCmd, -1}, {0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        UDM::saveResizeModifier(c.stored);
        EXPECT_EQ(selectedSegment(*loadedPane()), c.segment);
    }
    // A string under the resize key is not a modifier at all, yet the pane must still load, with
    // nothing selected.
    UserDefaults::standardUserDefaults()->setObject(Value("not a modifier"), UDM::kResizeKey);
    EXPECT_EQ(selectedSegment(*loadedPane()), -1) << "an unreadable key still loads the pane";
}

TEST_F(GeneralPane, ChoosingCommandMovesOnlyTheResizeHotkeys) {
    UserDefaults::standardUserDefaults()->setObject(true, UDM::kFirstLaunchKey);
    UDM::saveResizeModifier(kShift);
    // Left and Right bind keys 18 and 19; Unbound has no shortcut, so it adds no hotkey.
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, kCtrl), 0, 25, 720, 900);
    UDM::addGroup("Right", MASShortcut::shortcutWithKeyCode(19, kOpt), 720, 25, 1440, 900);
    UDM::addGroup("Unbound", nullptr, 0, 25, 1440, 450);
    WorkspaceManager::shared()->registerWorkspaceShortcuts();
    // Each bound group registers its own combination plus a resize variant with the stored
    // modifier, Shift, added.
    ASSERT_EQ(hotkeys(), (Hotkeys{{18, kCtrl}, {18, kCtrl | kShift}, {19, kOpt}, {19, kOpt | kShift}}));

    auto pane = loadedPane();
    pane->shortcutSegmentedControl()->clickSegment(3);

    // 0x100000 is NSEventModifierFlagCommand, so clicking segment 3 stores Command.
    EXPECT_EQ(UDM::storedResizeModifier(), 0x100000u);
    // Only the resize variants move from Shift to Command; the groups' own combinations stay
    // registered.
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCtrl}, {18, kCtrl | kCmd}, {19, kOpt}, {19, kOpt | kCmd}}));
    EXPECT_EQ(selectedSegment(*loadedPane()), 3) << "a pane loaded later shows the new key";
}

TEST_F(GeneralPane, VersionLabelReadsTheBundlesShortVersion) {
    EXPECT_EQ(loadedPane()->versionLabel()->stringValue(), "quorvane v1.0.0");

    // A bundle with no short version, and one whose short version is a number rather than a
    // string, both leave the label empty.
    for (const auto& info : {Dictionary{}, Dictionary{{"CFBundleShortVersionString", 2}}}) {
        Bundle::setMainBundle(std::make_shared<Bundle>(info));
        EXPECT_EQ(loadedPane()->versionLabel()->stringValue(), "");
    }
    // Restores the default bundle so that later tests read the real version.
    Bundle::resetMainBundle();
}

TEST_F(GeneralPane, TheCheckBoxSwitchesTheLoginItemAndShowsItsRealStateOnEveryLoad) {
    auto pane = loadedPane();
    const auto& box = *pane->launchAtLoginCheckbox();
    EXPECT_EQ(box.title(), "Launch at Login");
    // State 0 is off and 1 is on; each click flips both the login item and the box.
    EXPECT_EQ(box.state(), 0);

    pane->launchAtLoginCheckbox()->performClick();
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    EXPECT_TRUE(std::filesystem::exists(loginItemEntry()));
    EXPECT_EQ(box.state(), 1);
    pane->launchAtLoginCheckbox()->performClick();
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    EXPECT_FALSE(std::filesystem::exists(loginItemEntry()));
    EXPECT_EQ(box.state(), 0);

    // The login item is changed directly here, and each newly loaded pane shows its current state.
    LaunchAtLogin::setEnabled(false);
    EXPECT_EQ(loadedPane()->launchAtLoginCheckbox()->state(), 0);
    LaunchAtLogin::setEnabled(true);
    EXPECT_EQ(loadedPane()->launchAtLoginCheckbox()->state(), 1);
}

TEST_F(GeneralPane, FillsTheSettingsWindowAtItsOwnSize) {
    auto pane = std::make_shared<AdvancedViewController>();
    EXPECT_EQ(pane->paneIdentifier(), Settings::PaneIdentifier("general"));
    EXPECT_EQ(pane->paneTitle(), "General");
    EXPECT_EQ(pane->toolbarItemIcon()->name(), "general");

    SettingsWindowController controller({pane}, Settings::Style::toolbarItems, false, false);
    controller.show(Settings::PaneIdentifier("general"));
    // The window's content view takes the pane's size of 510 by 250.
    EXPECT_EQ(controller.window()->contentView()->frame().size, (CGSize{510, 250}));
    // Layout runs first, so the separator's bounds are read after its constraints have placed it.
    pane->view()->layoutSubtreeIfNeeded();
    CGRect line =
        pane->view()->convertRectFromView(pane->versionSeparator()->bounds(), pane->versionSeparator().get());
    EXPECT_EQ(line.minX(), 30);
    EXPECT_EQ(line.width(), 450);
}
