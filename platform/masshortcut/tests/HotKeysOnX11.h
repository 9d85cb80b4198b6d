#pragma once
// What the tests of the shortcut monitor's hot keys on a real X server share: the monitor on a
// server of the test's own, and a desktop that changes under it (window managers started, replaced,
// restarted or reloaded, other programs grabbing and letting go of keys), with the settling checks
// on the manual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/carbon/SymbolicHotKeys.h"
#include "platform/carbon/TextInputSources_simulated.h"
#include "platform/carbon/testing/X11HotKeysTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/masshortcut/MASShortcutValidator.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr int64_t kKeyK = 40, kKeyL = 37, kKeyY = 16, kKey3 = 20, kKeyA = 0;

class MonitorOnX11 : public OnX11TestServer<> {
  protected:
    void TearDown() override {
        monitor->unregisterAllShortcuts();
        OnX11TestServer::TearDown();
        resetAllForTesting();
    }

    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
};

// Presses `key` with `held` until the action ran or the patience ran out.
inline bool runsOnPress(const std::function<void()>& press, const int& ran) {
    press();
    return eventually([&] {
        RunLoop::runUntilIdle();
        return ran > 0;
    });
}
}  // namespace

namespace {
constexpr int64_t kKey1 = 18, kKey2 = 19;
constexpr NSEventModifierFlags kControl = NSEventModifierFlagControl, kOption = NSEventModifierFlagOption;
constexpr const char* kHeld =
    " is not a hotkey: another program holds it, or the key of one of its modifiers on its own, and takes "
    "its presses\n";
constexpr const char* kAgain = " is a hotkey again\n";

// Hot keys on a desktop whose window manager starts after them, or is replaced, or whose programs
// grab and let go of keys meanwhile. `checks` counts the times every hot key was checked again;
// the settling checks run on the manual clock.
class HotKeysAsTheDesktopChanges : public OnX11TestServer<> {
  protected:
    explicit HotKeysAsTheDesktopChanges(
        X11TestServer::Desktop desktop = {.windowManager = X11TestServer::Desktop::WindowManager::none})
        : OnX11TestServer(std::move(desktop)) {}

    void SetUp() override {
        OnX11TestServer::SetUp();
        const EventTypeSpec changed{kEventClassKeyboard, kEventHotKeyDeliveryChanged};
        ASSERT_EQ(
            InstallEventHandler(GetApplicationEventTarget(), &countCheck, 1, &changed, &checks, &counter_),
            noErr);
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        RunLoop::runUntilIdle();
        testing::internal::GetCapturedStderr();
        RemoveEventHandler(counter_);
        monitor->unregisterAllShortcuts();
        OnX11TestServer::TearDown();
        resetAllForTesting();
    }

    static OSStatus countCheck(EventHandlerCallRef, EventRef event, void* checks) {
        EventHotKeyID id{};
        if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr,
                              &id) != noErr)
            ++*static_cast<int*>(checks);
        return eventNotHandledErr;
    }

    // What stderr said since the last call.
    std::string told() {
        RunLoop::runUntilIdle();
        std::string said = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }

    // Handles the events of a change the hot keys are checked at once for.
    bool checkedAgain(const std::function<void()>& change) {
        const int before = checks;
        change();
        return handledUntil([&] { return checks > before; });
    }

    // What the server sent the agent so far handled, then the settling checks that follow the
    // desktop's last change: within 30 s of it a key freed for good is taken.
    void settle() {
        roundTrip(x11.connection());
        RunLoop::runUntilIdle();
        clock->advance(30);
        RunLoop::runUntilIdle();
    }

    // What the server was asked is done, and the agent's clock moves on to `at` at once.
    void until(double at) {
        roundTrip(x11.connection());
        RunLoop::runUntilIdle();
        clock->advance(at - clock->monotonic());
        RunLoop::runUntilIdle();
    }

    // As a loaded machine holds a manager that is gone: for most of the settling time, every
    // settling check but the last finding its keys free.
    void holdMostOfTheSettlingTime() {
        roundTrip(x11.connection());
        RunLoop::runUntilIdle();
        clock->advance(11);
        RunLoop::runUntilIdle();
    }

    // Moves the clock on in steps of a quarter second, as the timers of an idle agent would wake it, for
    // `seconds` or until `done` holds; the times the hot keys were checked meanwhile, since the start.
    std::vector<double> idle(
        double seconds, const std::function<bool()>& done = [] { return false; }) {
        std::vector<double> looks;
        roundTrip(x11.connection());
        RunLoop::runUntilIdle();
        for (double at = 0.25; at <= seconds + 1e-9 && !done(); at += 0.25) {
            const int before = checks;
            clock->advance(0.25);
            RunLoop::runUntilIdle();
            if (checks > before) looks.push_back(at);
        }
        return looks;
    }

    // The test's own grabs of keys let go; once this returns, the server has done so.
    void letGoOfKeys() {
        auto* c = x11.connection();
        xcb_ungrab_key(c, XCB_GRAB_ANY, x11.root(), XCB_MOD_MASK_ANY);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    // Makes the root's `property` name a window of the test's own, as a window manager names itself.
    void nameWindowManager(const std::string& property) {
        auto* c = x11.connection();
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x11.root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        auto atom = [&](const std::string& name) {
            auto reply =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
            const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
            std::free(reply);
            return found;
        };
        if (property == "WM_S0")
            xcb_set_selection_owner(c, window, atom(property), XCB_CURRENT_TIME);
        else
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, x11.root(), atom(property), XCB_ATOM_WINDOW, 32, 1,
                                &window);
        xcb_flush(c);
    }

    ScopedManualClock clock;
    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
    int checks = 0;

  private:
    EventHandlerRef counter_ = nullptr;
};

class HotKeysUnderIceWM : public HotKeysAsTheDesktopChanges {
  protected:
    HotKeysUnderIceWM()
        : HotKeysAsTheDesktopChanges({.windowManager = X11TestServer::Desktop::WindowManager::icewm}) {}
};

using WindowManager = X11TestServer::Desktop::WindowManager;

// The shortcut of a desktop key of a window manager's.
inline std::shared_ptr<MASShortcut> shortcutOf(const X11TestServer::DesktopKey& key) {
    const int64_t keyCode = key.key == XK_F2 ? 120 : key.key == XK_F1 ? 122 : key.key == XK_2 ? kKey2 : kKey1;
    NSEventModifierFlags flags = 0;
    if (key.mask & XCB_MOD_MASK_4) flags |= kCmd;
    if (key.mask & XCB_MOD_MASK_1) flags |= kOption;
    if (key.mask & XCB_MOD_MASK_CONTROL) flags |= kControl;
    return MASShortcut::shortcutWithKeyCode(keyCode, flags);
}

class HotKeysUnderHerbstluftwm : public HotKeysAsTheDesktopChanges {
  protected:
    HotKeysUnderHerbstluftwm()
        : HotKeysAsTheDesktopChanges({.windowManager = WindowManager::herbstluftwm, .desktopKeys = true}) {}
};

// Under a window manager that shows its desktops on keys of its own, as its stock configuration
// binds them.
class UnderAWindowManagersOwnKeys : public HotKeysAsTheDesktopChanges {
  protected:
    explicit UnderAWindowManagersOwnKeys(WindowManager windowManager, bool stockConfiguration = false)
        : HotKeysAsTheDesktopChanges({.windowManager = windowManager,
                                      .desktopKeys = true,
                                      .stockConfiguration = stockConfiguration}) {}

    // By its name where the manager names its desktops "1" and "2" (i3 lists only those that show
    // something, so that its "2" may be the first), else by its place.
    bool showsDesktop(uint32_t desktop) {
        const std::string name = x11.currentDesktopName();
        if (name == "1" || name == "2") return name == std::to_string(desktop + 1);
        return x11.currentDesktop() == desktop;
    }

    // A press of the manager's key shows its desktop (0 the first): the manager has the key, not
    // us. awesome on a loaded machine was seen to drop a press that came right behind another while
    // the key stayed its own grab: the key is pressed again then, as a user would, a few times.
    bool showsOnPress(const X11TestServer::DesktopKey& key, uint32_t desktop) {
        for (int press = 0; press < 5; ++press) {
            x11.press(key.key, key.modifiers);
            const auto until = std::chrono::steady_clock::now() + kTestPatience / 5;
            while (std::chrono::steady_clock::now() < until) {
                RunLoop::runUntilIdle();
                if (showsDesktop(desktop)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ADD_FAILURE() << "the manager shows desktop " << x11.currentDesktop();
        return false;
    }

    // The manager's second key, refused at registration and told; the first shows its desktop.
    std::shared_ptr<MASShortcut> refuseManagersKey() {
        const auto managers = shortcutOf(x11.desktopKeys().second);
        EXPECT_FALSE(monitor->registerShortcut(managers, [&] { ++taken; }));
        EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kHeld);
        return managers;
    }

    // The manager has its keys, once the desktop settled: each shows its desktop, the shortcut
    // stays refused and nothing is said.
    void expectManagersKeys(const std::shared_ptr<MASShortcut>& managers) {
        const auto [first, second] = x11.desktopKeys();
        ASSERT_TRUE(handledUntil([&] { return x11.keyTakenByAnother(second.key, second.mask); }));
        settle();
        EXPECT_TRUE(showsOnPress(second, 1));
        EXPECT_TRUE(showsOnPress(first, 0));
        EXPECT_FALSE(monitor->isShortcutRegistered(managers));
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(told(), "");
    }

    int taken = 0;  // presses of the refused shortcut
};

struct Restarts {
    WindowManager windowManager;
    int times;
};

class HotKeysUnderAWindowManagersOwnKeys : public UnderAWindowManagersOwnKeys,
                                           public ::testing::WithParamInterface<Restarts> {
  protected:
    HotKeysUnderAWindowManagersOwnKeys() : UnderAWindowManagersOwnKeys(GetParam().windowManager) {}
};

}  // namespace
