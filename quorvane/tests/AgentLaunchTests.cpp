/*
 * Launches the agent inside the test process on a simulated desktop and checks what a launch
 * leaves behind. The checks cover the settings it writes and when, the moment telemetry starts,
 * the status menu and preferences window, quitting, and which hotkeys stay registered as spaces,
 * screens and the resize modifier change. AgentLaunch::launch stands in for a new process: it
 * resets all shared state, loads the main interface, makes that interface's delegate the
 * application's, finishes launching, drains the run loop and starts the reporting client. Tests
 * store settings and desktop windows before calling launch and press keys after it. A manual clock
 * keeps the timers the agent arms from firing in the middle of a test.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpClient.h"
#include "DudIzizoz/Internals/Util/DIZDependencyConfiguration.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "Settings/SettingsWindowController.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/sparkle/SUUpdater.h"
#include "platform/zudedaro/ZUDApp.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WorkspaceManager.h"
#include "quorvane/testing/RegisteredHotkeys.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/EnvironmentOverride.h"

namespace UDM = UserDefaultsManager;

namespace {
// These modifier flags build the hotkey pairs the tests expect; kA and kB are the pids of the two
// simulated applications.
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags kCtrl = NSEventModifierFlagControl;
constexpr pid_t kA = 101, kB = 102;
// A space rectangle given as corners x1, y1, x2, y2: the left half of the 1440-point screen, below
// its 25-point top inset.
const Coordinates kLeft{0, 25, 720, 900};

class AgentLaunch : public DesktopTest {
  protected:
    // Every test starts with kScreenA attached, so spaces stored with addGroup belong to that
    // screen set unless a test attaches others.
    AgentLaunch() { desktop.plugScreen(kScreenA); }
    // Closes every window the agent opened, drops its shortcuts and drains the run loop before
    // resetting shared state, so the next test launches with nothing left over.
    ~AgentLaunch() override {
        for (const auto& window : NSWindow::orderedWindows()) window->close();
        monitor->unregisterAllShortcuts();
        RunLoop::runUntilIdle();
        resetAllForTesting();
    }

    // A launch as a new process makes it: settings read afresh, a new application object.
    MainInterface launch() {
        // Resetting first is what lets a second launch in one test behave like a new process, with
        // settings read afresh from storage.
        resetAllForTesting();
        // Taken again after the reset, so the member names the shared monitor this launch
        // registers with, which is the one the destructor clears.
        monitor = MASShortcutMonitor::sharedMonitor();
        auto interface = loadMainInterface();
        auto app = NSApplication::sharedApplication();
        app->setDelegate(interface.delegate);
        app->finishLaunching();
        RunLoop::runUntilIdle();
        startReportingClient();
        return interface;
    }

    // Settings of an earlier run: not a first launch, Shift as the resize modifier.
    void storeSettings(NSEventModifierFlags modifier = kShift) {
        UserDefaults::standardUserDefaults()->setObject(true, UDM::kFirstLaunchKey);
        UDM::saveResizeModifier(modifier);
    }

    // Returns whether a hotkey took the key press. Draining the run loop afterwards lets the focus
    // change or resize that the press triggered show before the test checks it.
    bool press(int64_t keyCode, NSEventModifierFlags flags) {
        bool consumed = simulate::pressKey(static_cast<uint16_t>(keyCode), flags);
        RunLoop::runUntilIdle();
        return consumed;
    }

    // Window 1 of A outside the left half, window 2 of B inside it; A is frontmost.
    void addWindows() {
        // Window 1 spans x 800 to 1300, wholly right of the left half's edge at x 720; window 2
        // spans 100 to 400, inside that half. So a hotkey for kLeft can only pick window 2.
        desktop.addApplication(kA, "A");
        desktop.addApplication(kB, "B");
        desktop.addWindow(windowAt(kA, 1, {800, 40, 500, 600}));
        desktop.addWindow(windowAt(kB, 2, {100, 100, 300, 300}));
        desktop.activateApplication(kA);
    }

    // Held so that the destructor can unregister shortcuts; launch() replaces it after each reset.
    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
    // The launched agent arms real timers (the reporting client's flushes, window animations); on
    // the manual clock none of them fires halfway through a test on a slow machine.
    ScopedManualClock clock;
};

// Counts the files put in place under one name in a directory: every write of a settings file
// moves a new file there.
class FileReplacements {
  public:
    // The watch must exist before the writes it should count, so tests build this object before
    // launch(). IN_NONBLOCK lets count() read until nothing is pending instead of blocking.
    FileReplacements(const std::filesystem::path& directory, std::string name)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    ~FileReplacements() { close(fd_); }

    // Reads every event queued since the last call and adds the matching ones to count_, so the
    // result is a running total. Both a file closed after writing and a file moved into place
    // under the name are counted.
    int count() {
        alignas(inotify_event) char buffer[64 * 1024];
        // On the non-blocking descriptor, read returns -1 once the queue is empty, which ends the
        // loop.
        for (ssize_t length; (length = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events that carry no name (len 0) are skipped.
                if (event->len && name_ == event->name) ++count_;
                // len includes the padding after the name, so this step lands on the next event.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

  private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

// Renders a menu as plain values for comparison. A separator becomes "-" and an item becomes its
// title. A submenu becomes a one-key dictionary that maps its title to its own outline, built
// recursively.
std::vector<Value> menuOutline(const NSMenu& menu) {
    std::vector<Value> out;
    for (const auto& item : menu.itemArray()) {
        if (item->isSeparatorItem()) {
            out.emplace_back("-");
        } else if (item->submenu()) {
            auto inner = menuOutline(*item->submenu());
            out.emplace_back(Dictionary{{item->title(), Value::Array(inner.begin(), inner.end())}});
        } else {
            out.emplace_back(item->title());
        }
    }
    return out;
}
}  // namespace

TEST_F(AgentLaunch, FreshDefaults) {
    // Both trust states run in one test, so the settings keys and the desktop are cleared by hand
    // before each launch.
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        UserDefaults::standardUserDefaults()->removeObjectForKey(UDM::kFirstLaunchKey);
        UserDefaults::standardUserDefaults()->removeObjectForKey(UDM::kWorkspaceKey);
        UserDefaults::standardUserDefaults()->removeObjectForKey(UDM::kResizeKey);
        desktop.reset();
        desktop.plugScreen(kScreenA);
        desktop.setTrusted(trusted);

        auto interface = launch();
        EXPECT_FALSE(interface.window->isVisible());
        EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(UDM::kFirstLaunchKey));
        // 0x20000 is the resize modifier a first launch stores, the same value as the 131072 that
        // the scenario files give.
        EXPECT_EQ(UDM::storedResizeModifier(), 0x20000u);
        auto workspaces = UDM::loadWorkspaces();
        ASSERT_EQ(workspaces.size(), 1u);
        // The one workspace is made for the screens attached now and starts without spaces, so no
        // hotkey is registered.
        EXPECT_EQ(workspaces[0]->screens(), UDM::currentScreenFrames());
        EXPECT_TRUE(workspaces[0]->groups().empty());
        EXPECT_TRUE(hotkeys().empty());
        // The desktop counts one trust prompt, and only when it is untrusted.
        EXPECT_EQ(desktop.trustPrompts(), trusted ? 0 : 1);
    }
}

// Settings another program wrote (Python's plistlib) with a NUL inside one string: that string reads
// up to it, and the agent launches with every other setting, its spaces and the telemetry's install
// id among them, the file left in place.
TEST_F(AgentLaunch, SettingsHoldingANulInOneStringKeepTheSpacesAndTheInstallId) {
    namespace fs = std::filesystem;
    // The fixture lives in the platform library's tests, three directories above this suite's
    // fixtures.
    const fs::path fixture = fs::path(QUORVANE_TEST_FIXTURES).parent_path().parent_path().parent_path() /
                             "platform/foundation/tests/fixtures/settings-edited-by-hand.plist";
    const fs::path directory = FileLocations::preferencesDirectory();
    fs::create_directories(directory);
    const std::string name = UserDefaults::standardUserDefaults()->suiteName() + ".plist";
    // Copied under the name the standard defaults read from, so launch() loads it as the stored
    // settings.
    ASSERT_TRUE(fs::copy_file(fixture, directory / name, fs::copy_options::overwrite_existing));

    auto interface = launch();
    // The install id must be the one in the copied file, not a newly made one.
    EXPECT_EQ(DIZDudIzizoz::installId().uuidString(), "6B1E9C3A-4F2D-4E8B-9A71-3C5D2E8F1A04");
    EXPECT_EQ(UDM::storedResizeModifier(), kCmd);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("note"), "edited");
    const auto workspaces = UDM::loadWorkspaces();
    ASSERT_FALSE(workspaces.empty());
    size_t groups = 0;
    for (const auto& workspace : workspaces) groups += workspace->groups().size();
    EXPECT_GT(groups, 0u);
    // No file whose name holds ".corrupt" may appear: the settings file is left in place.
    for (const auto& entry : fs::directory_iterator(directory))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt"), std::string::npos) << entry.path();
}

// A first launch changes the agent's settings many times over (the default modifier, the first
// workspace, the telemetry's identifiers and histories): the file is written twice, once the
// telemetry has started (its histories must be there before the agent's own steps could crash) and
// once at the end, holding them all.
TEST_F(AgentLaunch, AFirstLaunchWritesTheSettingsFileTwice) {
    auto defaults = UserDefaults::standardUserDefaults();
    // Removing these three keys makes the launch a first launch.
    for (const char* key : {UDM::kFirstLaunchKey, UDM::kWorkspaceKey, UDM::kResizeKey})
        defaults->removeObjectForKey(key);
    const auto directory = FileLocations::preferencesDirectory();
    std::filesystem::create_directories(directory);
    // Created before launch() so that it counts only that launch's writes to the settings file.
    FileReplacements writes(directory, defaults->suiteName() + ".plist");

    launch();
    EXPECT_EQ(writes.count(), 2);
    // A second UserDefaults on the same suite reads what reached the file, so the keys are checked
    // as stored, not only through the shared instance.
    UserDefaults stored(defaults->suiteName());
    EXPECT_TRUE(stored.boolForKey(UDM::kFirstLaunchKey));
    EXPECT_TRUE(stored.objectForKey(UDM::kResizeKey));
    EXPECT_TRUE(stored.objectForKey(UDM::kWorkspaceKey));
}

// The channel group attaches its ingestion to the HTTP client while the reporting client starts:
// the moment this client sees it is the moment the reporting client starts.
class StartObservingClient : public DIZHttpClientProtocol {
  public:
    // started_ runs the first time setDelegate is called; this test takes that call as the start
    // of the reporting client.
    explicit StartObservingClient(std::function<void()> started) : started_(std::move(started)) {}
    void sendAsync(const std::string& url, const std::string& method, const HTTPHeaders& headers,
                   std::optional<Data> data, DIZHttpRequestCompletionHandler handler) override {
        // Every request and control call goes to a real client from DIZHttpClient::make, so
        // reporting behaves as usual; only setDelegate is observed.
        inner_->sendAsync(url, method, headers, std::move(data), std::move(handler));
    }
    void sendAsync(const std::string& url, const std::string& method, const HTTPHeaders& headers,
                   std::optional<Data> data, std::vector<double> retryIntervals, bool compressionEnabled,
                   DIZHttpRequestCompletionHandler handler) override {
        inner_->sendAsync(url, method, headers, std::move(data), std::move(retryIntervals),
                          compressionEnabled, std::move(handler));
    }
    void pause() override { inner_->pause(); }
    void resume() override { inner_->resume(); }
    void setEnabled(bool isEnabled) override { inner_->setEnabled(isEnabled); }
    std::shared_ptr<DIZHttpClientDelegate> delegate() const override { return inner_->delegate(); }
    void setDelegate(std::weak_ptr<DIZHttpClientDelegate> delegate) override {
        // std::exchange clears started_ before calling it, so the callback runs at most once, even
        // if setDelegate is called again.
        if (started_) std::exchange(started_, nullptr)();
        inner_->setDelegate(std::move(delegate));
    }

  private:
    std::shared_ptr<DIZHttpClient> inner_ = DIZHttpClient::make();
    std::function<void()> started_;
};

TEST_F(AgentLaunch, TelemetryStartsBeforeTheAgentsOwnLaunchSteps) {
    EnvironmentOverride environment;
    // The log URL is a loopback address, so reports sent during the test are addressed to this
    // machine.
    environment.set("QUORVANE_LOG_URL", "http://127.0.0.1:9");
    std::optional<bool> firstLaunchWhenStarted;
    // Records the first-launch flag at the moment the reporting client starts. The flag is still
    // false then and true once launch() returns, which shows that telemetry started before the
    // agent's own steps.
    DIZDependencyConfiguration::setHttpClient(std::make_shared<StartObservingClient>([&] {
        firstLaunchWhenStarted = UserDefaults::standardUserDefaults()->boolForKey(UDM::kFirstLaunchKey);
    }));
    launch();
    // Reset to nullptr once launch() has returned.
    DIZDependencyConfiguration::setHttpClient(nullptr);

    EXPECT_TRUE(ZUDApp::isDefaultAppConfigured());
    EXPECT_TRUE(DIZDudIzizoz::isConfigured());
    EXPECT_EQ(DIZDudIzizoz::logUrl(), "http://127.0.0.1:9");
    EXPECT_TRUE(DIZCrashes::sharedInstance()->isStarted());
    EXPECT_TRUE(DIZAnalytics::sharedInstance()->isStarted());
    ASSERT_TRUE(firstLaunchWhenStarted);
    EXPECT_FALSE(*firstLaunchWhenStarted);
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(UDM::kFirstLaunchKey));
}

TEST_F(AgentLaunch, StatusMenu) {
    auto interface = launch();
    auto item = interface.delegate->statusBarItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->length(), NSVariableStatusItemLength);
    EXPECT_TRUE(item->isVisible());
    ASSERT_TRUE(item->button()->image());
    EXPECT_EQ(item->button()->image()->name(), "icon");
    EXPECT_EQ(item->button()->image()->size(), (CGSize{18, 18}));

    auto menu = item->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menuOutline(*menu), (std::vector<Value>{"Spaces ...", "-", "Check for updates...", "-",
                                                      Dictionary{{"quorvane", Value::Array{"Quit"}}}}));
    EXPECT_EQ(menu->itemArray()[0]->image()->name(), "menubar-spaces");
    // No item in the status menu has a key equivalent.
    for (const auto& entry : menu->itemArray()) EXPECT_EQ(entry->keyEquivalent(), "");

    int checks = SUUpdater::sharedUpdater()->checksRequested();
    // Index 2 is "Check for updates..." (index 1 is a separator); its action must ask the updater
    // for exactly one check.
    EXPECT_TRUE(menu->performActionForItemAtIndex(2));
    EXPECT_EQ(SUUpdater::sharedUpdater()->checksRequested(), checks + 1);

    interface.window->makeKeyAndOrderFront(nullptr);
    // Index 0, "Spaces ...", leaves the main interface window hidden, and reopening the
    // application while that window is in front hides it as well.
    EXPECT_TRUE(menu->performActionForItemAtIndex(0));
    EXPECT_FALSE(interface.window->isVisible());
    interface.window->makeKeyAndOrderFront(nullptr);
    NSApplication::sharedApplication()->reopen(true);
    EXPECT_FALSE(interface.window->isVisible());
}

TEST_F(AgentLaunch, PreferencesAreBuiltOnceAndAlwaysOpenOnSpaces) {
    auto interface = launch();
    EXPECT_TRUE(interface.delegate->statusBarItem()->menu()->performActionForItemAtIndex(0));
    auto controller = interface.delegate->preferencesWindowController();
    auto panes = controller->tabViewController()->panes();
    ASSERT_EQ(panes.size(), 2u);
    EXPECT_EQ(panes[0]->paneTitle(), "Spaces");
    EXPECT_EQ(panes[1]->paneTitle(), "General");
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(controller->window()->title(), "Spaces");

    // Switching to the General pane first checks that reopening returns to Spaces rather than
    // keeping the last pane shown.
    controller->show(Settings::PaneIdentifier("general"));
    interface.window->makeKeyAndOrderFront(nullptr);
    NSApplication::sharedApplication()->reopen(true);
    EXPECT_FALSE(interface.window->isVisible());
    // Same controller and same panes: the preferences window is built once and reused.
    EXPECT_EQ(interface.delegate->preferencesWindowController(), controller);
    EXPECT_EQ(controller->tabViewController()->panes(), panes);
    EXPECT_EQ(controller->window()->title(), "Spaces");
    EXPECT_TRUE(controller->window()->isKeyWindow());
    // Each opening, whether from the menu or by reopening, logs the same two entries.
    EXPECT_EQ(events, (std::vector<std::string>{"m:opened_preferences", "r:opened_preferences",
                                                "m:opened_preferences", "r:opened_preferences"}));
}

TEST_F(AgentLaunch, QuitTerminatesOnce) {
    auto interface = launch();
    int willTerminate = 0;
    auto app = NSApplication::sharedApplication();
    // The observer listens only to this application object and is removed at the end of the test.
    auto token = NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillTerminateNotification, [&](const Notification&) { ++willTerminate; }, app.get());
    auto submenu = interface.delegate->statusBarItem()->menu()->itemWithTitle("quorvane")->submenu();
    // Item 0 of the "quorvane" submenu is Quit; the notification must arrive exactly once.
    EXPECT_TRUE(submenu->performActionForItemAtIndex(0));
    EXPECT_TRUE(app->isTerminated());
    EXPECT_EQ(willTerminate, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(AgentLaunch, SpaceHotkeyFocusesAndResizeHotkeyFills) {
    storeSettings();
    // The space hotkey is the space's own shortcut, Cmd with key 18; the resize hotkey adds the
    // stored Shift modifier, which gives the second pair.
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), 0, 25, 720, 900);
    addWindows();
    launch();
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}, {18, kShift | kCmd}}));

    EXPECT_TRUE(press(18, kCmd));
    EXPECT_EQ(desktop.focusedWindow(), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"m:switched", "r:switch"}));

    events.clear();
    EXPECT_TRUE(press(18, kShift | kCmd));
    EXPECT_EQ(events, (std::vector<std::string>{"m:resized", "r:resized"}));
    // The resize turns kLeft's corners into a frame 720 wide and 900 − 25 = 875 tall; window 1,
    // outside the space, keeps its frame.
    EXPECT_EQ(desktop.window(2)->bounds, CGRect(0, 25, 720, 875));
    EXPECT_EQ(desktop.window(1)->bounds, CGRect(800, 40, 500, 600));
    // The running agent keeps no record of its platform calls: memory stays flat under presses.
    EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(AgentLaunch, ASecondSpaceWithTheSameKeysLeavesTheFirstItsHotkeys) {
    storeSettings();
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), 0, 25, 720, 900);
    // "Right" has the same keys as "Left". The hotkeys are expected only once, and both presses
    // act on the left half, so the first space keeps them.
    UDM::addGroup("Right", MASShortcut::shortcutWithKeyCode(18, kCmd), 720, 25, 1440, 900);
    addWindows();
    launch();
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}, {18, kShift | kCmd}}));

    press(18, kCmd);
    EXPECT_EQ(desktop.focusedWindow(), 2u);
    press(18, kShift | kCmd);
    EXPECT_EQ(desktop.window(2)->bounds, CGRect(0, 25, 720, 875));
}

TEST_F(AgentLaunch, SpacesWithoutShortcutOrModifierGetNoResizeHotkey) {
    storeSettings();
    // With the resize modifier removed, no resize hotkey is made. "Plain", having no shortcut,
    // gets no hotkey at all, which leaves only the space hotkey of "Left".
    UserDefaults::standardUserDefaults()->removeObjectForKey(UDM::kResizeKey);
    UDM::addGroup("Plain", nullptr, 0, 25, 720, 900);
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), 0, 25, 720, 900);
    addWindows();
    launch();
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}}));
    press(18, kCmd);
    EXPECT_EQ(desktop.focusedWindow(), 2u);
}

TEST_F(AgentLaunch, ScreenChangesSwitchTheHotkeys) {
    storeSettings(kCtrl);
    // Spaces are stored per screen set: "Alone" while only A is attached, "Wide" while A and B
    // are.
    attachScreens({kScreenA});
    UDM::addGroup("Alone", MASShortcut::shortcutWithKeyCode(18, kCmd), 0, 25, 720, 900);
    attachScreens({kScreenA, kScreenB});
    UDM::addGroup("Wide", MASShortcut::shortcutWithKeyCode(19, kCmd), 1440, 0, 3360, 1080);

    launch();
    // Launched with both screens attached, only the hotkeys of "Wide" exist. Unplugging B switches
    // to those of "Alone", and plugging B back switches again.
    EXPECT_EQ(hotkeys(), (Hotkeys{{19, kCmd}, {19, kCtrl | kCmd}}));

    desktop.unplugScreen(desktop.screens()[1].displayID);
    RunLoop::runUntilIdle();
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}, {18, kCtrl | kCmd}}));

    desktop.plugScreen(kScreenB);
    RunLoop::runUntilIdle();
    EXPECT_EQ(hotkeys(), (Hotkeys{{19, kCmd}, {19, kCtrl | kCmd}}));

    // With only B attached, no stored space applies and nothing is registered; a third workspace
    // is stored for that screen set.
    attachScreens({kScreenB});
    RunLoop::runUntilIdle();
    EXPECT_TRUE(hotkeys().empty());
    EXPECT_EQ(UDM::loadWorkspaces().size(), 3u);

    attachScreens({kScreenA});
    RunLoop::runUntilIdle();
    // A relaunch on A alone keeps the stored Ctrl modifier and brings back the hotkeys of "Alone".
    launch();
    EXPECT_EQ(UDM::storedResizeModifier(), kCtrl);
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}, {18, kCtrl | kCmd}}));
}

TEST_F(AgentLaunch, ChangingTheModifierKeepsSpaceHotkeysThatHoldIt) {
    storeSettings(kShift);
    // The shortcut of "Left" already holds Shift, so adding the Shift resize modifier gives the
    // same keys and no second pair is listed for 18; "Right" gets both.
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, kShift | kCmd), 0, 25, 720, 900);
    UDM::addGroup("Right", MASShortcut::shortcutWithKeyCode(19, kCmd), 720, 25, 1440, 900);
    addWindows();
    launch();
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kShift | kCmd}, {19, kCmd}, {19, kShift | kCmd}}));

    auto manager = WorkspaceManager::shared();
    // Resize hotkeys are dropped before the modifier changes and registered after it, so the Shift
    // ones go away and Ctrl ones take their place, while the space hotkeys stay.
    manager->unregisterResizeShortcuts(UDM::currentGroups());
    UDM::saveResizeModifier(kCtrl);
    manager->registerResizeShortcuts(UDM::currentGroups());
    EXPECT_EQ(hotkeys(),
              (Hotkeys{{18, kShift | kCmd}, {18, kCtrl | kShift | kCmd}, {19, kCmd}, {19, kCtrl | kCmd}}));

    // Shift+Cmd+19 was the resize hotkey of "Right" under Shift and is now unregistered, so the
    // press is not consumed. Shift+Cmd+18 is still the space hotkey of "Left", and it focuses
    // window 2.
    EXPECT_FALSE(press(19, kShift | kCmd));
    EXPECT_TRUE(press(18, kShift | kCmd));
    EXPECT_EQ(events, (std::vector<std::string>{"m:switched", "r:switch"}));
    EXPECT_EQ(desktop.focusedWindow(), 2u);
}

TEST_F(AgentLaunch, SpaceHotkeySeesEditsWhileResizeHotkeyKeepsItsRectangle) {
    storeSettings();
    addWindows();
    launch();
    // Registered by hand after launch, with kLeft as its rectangle.
    auto group = std::make_shared<Group>("Moving", MASShortcut::shortcutWithKeyCode(20, kCmd), kLeft);
    auto manager = WorkspaceManager::shared();
    manager->registerSpaceShortcut(group);
    manager->registerResizeShortcut(group->shortcut(), group->coordinates());

    // The group moves after registration. The space hotkey reads the group's current coordinates
    // and finds window 1 in the right half. The resize hotkey still fills the rectangle it was
    // registered with, which is the left half.
    group->setCoordinates({720, 25, 1440, 900});
    press(20, kCmd);
    EXPECT_EQ(desktop.focusedWindow(), 1u);
    press(20, kShift | kCmd);
    EXPECT_EQ(desktop.window(1)->bounds, CGRect(0, 25, 720, 875));
}
