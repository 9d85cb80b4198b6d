// The shortcut monitor's hot keys on a real X server: key grabs on the root window, read back by a
// second client of the server.
#include <gtest/gtest.h>

#include "platform/carbon/TextInputSources_simulated.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr int64_t kKeyK = 40, kKeyL = 37, kKeyY = 16;

class MonitorOnX11 : public OnX11TestServer<> {
  protected:
    void TearDown() override {
        monitor->unregisterAllShortcuts();
        OnX11TestServer::TearDown();
        resetAllForTesting();
    }

    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
};
}  // namespace

// A key that another client holds cannot be registered; a free one is grabbed, and its press runs
// the action on the main run loop, while the same key with other modifiers does not. Unregistered,
// it is free for another client at once.
TEST_F(MonitorOnX11, AKeyAnotherClientHoldsIsTakenAndAFreeOneRunsItsActionOnTheMainRunLoop) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    EXPECT_FALSE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kCmd), [] {}));
    EXPECT_TRUE(monitor->registeredShortcuts().empty());

    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | kShift), [&] {
        EXPECT_TRUE(DispatchQueue::isMainThread());
        ++ran;
    }));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
    x11.press(XK_l, {XK_Super_L});
    x11.press(XK_l, {XK_Super_L, XK_Shift_L});
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return ran > 0;
    }));
    EXPECT_EQ(ran, 1);

    monitor->unregisterShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | kShift));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
}

// A key code names the key by what it types on the current layout: on a QWERTZ layout the key
// that types "y" on a US keyboard types "z", so the server's Z key is grabbed.
TEST_F(MonitorOnX11, KeysAreFoundThroughTheCurrentKeyboardLayout) {
    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::qwertzLayout()), noErr);
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyY, kCmd), [] {}));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_z, XCB_MOD_MASK_4));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_y, XCB_MOD_MASK_4));
}

namespace {
// Presses `key` with `held` until the action ran or the patience ran out.
bool runsOnPress(const std::function<void()>& press, const int& ran) {
    press();
    return eventually([&] {
        RunLoop::runUntilIdle();
        return ran > 0;
    });
}
}  // namespace

// Each of the platform's modifiers grabs its own X modifier, and a press runs the action only
// with exactly that modifier held: Control is not Shift, Option is not Command.
TEST_F(MonitorOnX11, EachModifierGrabsAndMatchesItsOwnXModifier) {
    const struct {
        const char* name;
        NSEventModifierFlags flags;
        uint16_t mask;
        xcb_keysym_t key;
        xcb_keysym_t other;  // a modifier key that must not run the action
    } cases[] = {
        {"command", kCmd, XCB_MOD_MASK_4, XK_Super_L, XK_Alt_L},
        {"shift", kShift, XCB_MOD_MASK_SHIFT, XK_Shift_L, XK_Control_L},
        {"control", NSEventModifierFlagControl, XCB_MOD_MASK_CONTROL, XK_Control_L, XK_Shift_L},
        {"option", NSEventModifierFlagOption, XCB_MOD_MASK_1, XK_Alt_L, XK_Super_L},
    };
    const uint16_t all[] = {XCB_MOD_MASK_4, XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ran = 0;
        const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyL, c.flags);
        ASSERT_TRUE(monitor->registerShortcut(shortcut, [&] { ++ran; }));
        for (uint16_t mask : all) EXPECT_EQ(x11.keyTakenByAnother(XK_l, mask), mask == c.mask) << mask;

        x11.press(XK_l, {c.other});
        RunLoop::runUntilIdle();
        EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {c.key}); }, ran));
        EXPECT_EQ(ran, 1);
        monitor->unregisterShortcut(shortcut);
    }
}

// With Caps Lock or Num Lock on, a press of the hot key runs its action as it does without.
TEST_F(MonitorOnX11, ALockKeyOnMakesNoDifferenceToAPress) {
    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd), [&] { ++ran; }));
    for (xcb_keysym_t lock : {XK_Caps_Lock, XK_Num_Lock}) {
        SCOPED_TRACE(lock);
        ran = 0;
        x11.press(lock);
        EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Super_L}); }, ran));
        x11.press(lock);
    }
}

// A registration refused because another client holds the plain combination leaves none of the
// Caps Lock and Num Lock variants it grabbed on the way.
TEST_F(MonitorOnX11, ARefusedRegistrationKeepsNoLockVariant) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    EXPECT_FALSE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kCmd), [] {}));
    for (uint16_t lock : {uint16_t(XCB_MOD_MASK_LOCK), uint16_t(XCB_MOD_MASK_2),
                          uint16_t(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
        EXPECT_FALSE(x11.keyTakenByAnother(XK_k, XCB_MOD_MASK_4 | lock)) << lock;
}

// The user's keyboard set-up moves the left Super key to Mod3 while the agent runs, the right one
// stays on Mod4: the hot key is grabbed again on Mod3, and either Super key with the key runs the
// action.
TEST_F(MonitorOnX11, AHotKeyFollowsSuperToAnotherModifier) {
    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd), [&] { ++ran; }));
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 5));
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_3);
    }));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_3 | XCB_MOD_MASK_4));
    for (xcb_keysym_t super : {XK_Super_L, XK_Super_R}) {
        SCOPED_TRACE(super);
        ran = 0;
        EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {super}); }, ran));
    }
}
