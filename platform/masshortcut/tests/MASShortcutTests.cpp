#include <gtest/gtest.h>

#include <map>

#include "platform/appkit/testing/EventSimulation.h"
#include "platform/carbon/CarbonEvents_simulated.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/masshortcut/MASShortcutMonitor.h"

namespace {
constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;

class Monitor : public ::testing::Test {
  protected:
    ~Monitor() override {
        monitor->unregisterAllShortcuts();
        RunLoop::runUntilIdle();
    }
    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
};
}  // namespace

TEST(MASShortcutValue, EqualityDescriptionAndArchive) {
    auto shortcut = MASShortcut::shortcutWithKeyCode(18, kShift | kCmd | NSEventModifierFlagOption);
    EXPECT_EQ(*shortcut, MASShortcut(18, kShift | kCmd | NSEventModifierFlagOption));
    EXPECT_FALSE(*shortcut == MASShortcut(18, kCmd));
    EXPECT_FALSE(*shortcut == MASShortcut(19, kShift | kCmd | NSEventModifierFlagOption));
    EXPECT_EQ(shortcut->description(), "⌥⇧⌘1");
    EXPECT_EQ(MASShortcut(123, NSEventModifierFlagControl).description(), "⌃←");

    auto data = KeyedArchiver::archivedDataWithRootObject(Archived(shortcut), true);
    ASSERT_TRUE(data);
    auto decoded = KeyedUnarchiver::unarchivedObject(*data, {MASShortcut::archiveClass()});
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->objectAs<MASShortcut>());
    EXPECT_EQ(*decoded->objectAs<MASShortcut>(), *shortcut);
}

// Every key a keyboard may have is named, and no two keys read alike: an empty text counts as no
// shortcut, and ⌘ + keypad 1 must not pass for ⌘1.
TEST(MASShortcutValue, EveryKeyHasANameOfItsOwn) {
    const int64_t keys[] = {
        // the main rows and the keys beside them
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
        28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 53,
        115, 116, 117, 119, 121, 123, 124, 125, 126,
        // the keypad
        65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92,
        // F1 to F20, Help
        122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90, 114,
        // the keys of Japanese keyboards
        93, 94, 95, 102, 104};
    std::map<std::string, int64_t> named;
    for (int64_t key : keys) {
        std::string name = MASShortcut(key, 0).keyCodeString();
        EXPECT_FALSE(name.empty()) << key;
        auto [at, fresh] = named.emplace(name, key);
        EXPECT_TRUE(fresh) << key << " reads like " << at->second << ": " << name;
    }
    EXPECT_EQ(MASShortcut(83, kCmd).description(), "⌘Keypad 1");
    EXPECT_EQ(MASShortcut(105, kShift).description(), "⇧F13");
    EXPECT_EQ(MASShortcut(93, kCmd).description(), "⌘¥");
}

TEST_F(Monitor, PressRunsTheMatchingActionOnTheMainQueue) {
    std::vector<std::string> ran;
    monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd), [&] { ran.push_back("cmd-1"); });
    monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd | kShift),
                              [&] { ran.push_back("shift-cmd-1"); });

    EXPECT_TRUE(simulate::pressKey(18, kCmd | NSEventModifierFlagCapsLock));
    EXPECT_TRUE(ran.empty());
    RunLoop::runUntilIdle();
    EXPECT_EQ(ran, std::vector<std::string>{"cmd-1"});

    EXPECT_FALSE(simulate::pressKey(18, 0));
    EXPECT_FALSE(simulate::pressKey(19, kCmd));
    EXPECT_TRUE(simulate::pressKey(18, kCmd | kShift));
    RunLoop::runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"cmd-1", "shift-cmd-1"}));
}

TEST_F(Monitor, UnregisterTakesAnEqualValue) {
    int count = 0;
    monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd), [&] { ++count; });
    monitor->unregisterShortcut(MASShortcut::shortcutWithKeyCode(18, kShift));
    EXPECT_TRUE(monitor->isShortcutRegistered(MASShortcut::shortcutWithKeyCode(18, kCmd)));
    monitor->unregisterShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd));
    EXPECT_FALSE(simulate::pressKey(18, kCmd));
    EXPECT_TRUE(monitor->registeredShortcuts().empty());
}

TEST_F(Monitor, ATakenHotkeyFailsToRegisterAndTheFirstKeepsIt) {
    std::string last;
    EXPECT_TRUE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd), [&] { last = "first"; }));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd), [&] { last = "second"; }));
    // Flags outside ⌃⌥⇧⌘ make no other hotkey.
    EXPECT_FALSE(monitor->registerShortcut(
        MASShortcut::shortcutWithKeyCode(18, kCmd | NSEventModifierFlagCapsLock), [&] { last = "third"; }));
    EXPECT_EQ(monitor->registeredShortcuts().size(), 1u);
    simulate::pressKey(18, kCmd);
    RunLoop::runUntilIdle();
    EXPECT_EQ(last, "first");

    monitor->unregisterAllShortcuts();
    EXPECT_FALSE(simulate::pressKey(18, kCmd));
}

// Hotkeys and the application read one input stream: a press that a hotkey takes never reaches the
// application's local monitors or its windows; any other key passes through both.
TEST_F(Monitor, AHotkeyTakesItsPressBeforeTheApplicationSeesIt) {
    int ran = 0;
    monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(18, kCmd), [&] { ++ran; });
    struct KeyView : NSView {
        using NSView::NSView;
        bool acceptsFirstResponder() const override { return true; }
        void keyDown(const NSEvent& event) override { keys.push_back(event.keyCode()); }
        std::vector<uint16_t> keys;
    };
    auto window = std::make_shared<NSWindow>(CGRect{0, 0, 200, 100}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    auto view = std::make_shared<KeyView>(CGRect{0, 0, 200, 100});
    window->contentView()->addSubview(view);
    window->makeFirstResponder(view.get());
    std::vector<uint16_t> monitored;
    auto localMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(
        NSEventMaskFromType(NSEventType::KeyDown), [&](const std::shared_ptr<NSEvent>& event) {
            monitored.push_back(event->keyCode());
            return event;
        });

    simulate::keyDown(window, 18, "1", kCmd);
    simulate::keyDown(window, 19, "2", kCmd);
    RunLoop::runUntilIdle();
    NSEvent::removeMonitor(localMonitor);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(monitored, std::vector<uint16_t>{19});
    EXPECT_EQ(view->keys, std::vector<uint16_t>{19});
}

// What the desktop says of a hotkey changes while it runs, and each change of whether it fires is
// said once. One it stops delivering stays registered and is said once for as long as that lasts,
// then once as it comes back, and again as it goes again. One it refused is said once and kept, and
// becomes a hotkey, said so, at the first change of the desktop that lets it through, unless it was
// unregistered before. A desktop that is gone (the display lost as the process ends) judges
// nothing: a registration then says nothing and keeps nothing.
TEST_F(Monitor, WhatTheDesktopSaysOfAHotkeyIsSaidOnceAndARefusedOneIsKept) {
    auto desktopSays = [](std::optional<EventHotKeyID> id, std::optional<OSStatus> status) {
        auto event =
            SimulatedCarbonEvents::makeEvent(kEventClassKeyboard, kEventHotKeyDeliveryChanged, id, status);
        SimulatedCarbonEvents::dispatch(event->ref());
    };
    auto held = [](const std::string& keys) {
        return "MASShortcut: " + keys +
               " is not a hotkey: another program holds it, or the key of one of its modifiers on its own, "
               "and takes its presses\n";
    };
    auto again = [](const std::string& keys) { return "MASShortcut: " + keys + " is a hotkey again\n"; };
    const auto live = MASShortcut::shortcutWithKeyCode(18, kCmd);
    ASSERT_TRUE(monitor->registerShortcut(live, [] {}));
    const EventHotKeyID id = SimulatedCarbonEvents::registeredHotKeys().back().hotKeyID;
    testing::internal::CaptureStderr();
    for (OSStatus status : {eventHotKeyExistsErr, eventHotKeyExistsErr, noErr, eventHotKeyExistsErr})
        desktopSays(id, status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), held("⌘1") + again("⌘1") + held("⌘1"));
    EXPECT_TRUE(monitor->isShortcutRegistered(live));

    int ran = 0;
    const auto kept = MASShortcut::shortcutWithKeyCode(19, kCmd);
    const auto dropped = MASShortcut::shortcutWithKeyCode(20, kCmd);
    SimulatedCarbonEvents::setRegisterStatus(eventHotKeyExistsErr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->registerShortcut(kept, [&] { ++ran; }));
    EXPECT_FALSE(monitor->registerShortcut(dropped, [] {}));
    desktopSays(std::nullopt, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), held("⌘2") + held("⌘3"));
    EXPECT_FALSE(monitor->isShortcutRegistered(kept));

    monitor->unregisterShortcut(dropped);
    SimulatedCarbonEvents::setRegisterStatus(noErr);
    testing::internal::CaptureStderr();
    desktopSays(std::nullopt, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), again("⌘2"));
    EXPECT_TRUE(monitor->isShortcutRegistered(kept));
    EXPECT_FALSE(monitor->isShortcutRegistered(dropped));
    EXPECT_TRUE(simulate::pressKey(19, kCmd));
    RunLoop::runUntilIdle();
    EXPECT_EQ(ran, 1);

    const auto late = MASShortcut::shortcutWithKeyCode(21, kCmd);
    SimulatedCarbonEvents::setRegisterStatus(eventHotKeyDesktopGoneErr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->registerShortcut(late, [] {}));
    desktopSays(std::nullopt, std::nullopt);
    SimulatedCarbonEvents::setRegisterStatus(noErr);
    desktopSays(std::nullopt, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(monitor->isShortcutRegistered(late));
}
