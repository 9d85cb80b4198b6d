// The shortcut monitor's hot keys on a real X server: key grabs on the root window, read back by a
// second client of the server.
#include "platform/masshortcut/tests/HotKeysOnX11.h"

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

// A press of a hot key's keys is one press and one release for its handlers: the release the
// server sends, with the modifiers still held, is told as the release, never as another press.
TEST_F(MonitorOnX11, AHotKeysReleaseIsToldAsItsReleaseNotAsAnotherPress) {
    int ran = 0;
    ASSERT_TRUE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | kShift), [&] { ++ran; }));
    std::vector<uint32_t> heard;
    const EventTypeSpec types[] = {{kEventClassKeyboard, kEventHotKeyPressed},
                                   {kEventClassKeyboard, kEventHotKeyReleased}};
    EventHandlerRef recorder = nullptr;
    ASSERT_EQ(InstallEventHandler(
                  GetApplicationEventTarget(),
                  [](EventHandlerCallRef, EventRef event, void* heard) {
                      static_cast<std::vector<uint32_t>*>(heard)->push_back(GetEventKind(event));
                      return OSStatus(eventNotHandledErr);
                  },
                  2, types, &heard, &recorder),
              noErr);

    x11.press(XK_l, {XK_Super_L, XK_Shift_L});
    x11.press(XK_l, {XK_Super_L, XK_Shift_L});
    EXPECT_TRUE(handledUntil([&] { return heard.size() >= 4; }));
    RunLoop::runUntilIdle();
    EXPECT_EQ(heard, (std::vector<uint32_t>{kEventHotKeyPressed, kEventHotKeyReleased, kEventHotKeyPressed,
                                            kEventHotKeyReleased}));
    EXPECT_EQ(ran, 2);
    RemoveEventHandler(recorder);
}

// A key code names the key by what it types on the display's layout: on a German keyboard the key
// that types "y" on a US keyboard types "z", so the server's Z key is grabbed, and the shortcut
// reads as it; the key of "-" types "ß".
TEST_F(MonitorOnX11, KeysAreFoundThroughTheDisplaysKeyboardLayout) {
    ASSERT_TRUE(x11.setKeyboardLayout("de"));
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyY, kCmd);
    ASSERT_TRUE(monitor->registerShortcut(shortcut, [] {}));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_z, XCB_MOD_MASK_4));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_y, XCB_MOD_MASK_4));
    EXPECT_EQ(shortcut->description(), "⌘Z");
    // A letter whose capital is two letters reads as its key does.
    EXPECT_EQ(MASShortcut::shortcutWithKeyCode(27, kCmd)->description(), "⌘ß");
}

// The keyboard's layout is read again when the server's mapping changes: the key of "y" on a US
// keyboard reads as the "z" it types once a German layout is loaded.
TEST_F(MonitorOnX11, TheLayoutIsReadAgainWhenTheServerLoadsAnother) {
    EXPECT_EQ(MASShortcut::shortcutWithKeyCode(kKeyY, kCmd)->description(), "⌘Y");
    ASSERT_TRUE(x11.setKeyboardLayout("de"));
    EXPECT_TRUE(
        handledUntil([] { return MASShortcut::shortcutWithKeyCode(kKeyY, kCmd)->description() == "⌘Z"; }));
}

// A hot key is the key at its place on the keyboard, whatever the layout makes it type: Control,
// Super and the key of "a" fire on a Greek layout (where it types α) and after it; the key left of
// 1 fires on a German layout (a dead ^ there) and after it.
TEST_F(MonitorOnX11, AHotKeyKeepsFiringThroughLayoutSwitches) {
    const struct {
        int64_t keyCode;
        xcb_keycode_t key;  // the X key at its place
        std::vector<std::string> layouts;
    } cases[] = {
        {kKeyA, 38, {"gr", "us", "gr"}},
        {50, 49, {"de", "us"}},
    };
    const auto controlCommand = kCmd | NSEventModifierFlagControl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        int ran = 0;
        ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(c.keyCode, controlCommand),
                                              [&] { ++ran; }));
        for (const auto& layout : c.layouts) {
            SCOPED_TRACE(layout);
            ASSERT_TRUE(x11.setKeyboardLayout(layout));
            ran = 0;
            EXPECT_TRUE(runsOnPress([&] { x11.pressKey(c.key, {XK_Control_L, XK_Super_L}); }, ran));
        }
        ASSERT_TRUE(x11.setKeyboardLayout("us"));
        monitor->unregisterAllShortcuts();
    }
}

// A new mapping whose keys another client holds leaves the hot key without keys, not forgotten:
// the next mapping that frees them grabs them again, once they stayed free while it settled. Here Super moves
// to a modifier on which another client holds the key, and back.
TEST_F(MonitorOnX11, AHotKeyLeftWithoutKeysIsGrabbedAgainByALaterMapping) {
    ScopedManualClock clock;
    int ran = 0;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | NSEventModifierFlagControl);
    ASSERT_TRUE(monitor->registerShortcut(shortcut, [&] { ++ran; }));
    ASSERT_TRUE(x11.grabKey(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_3));
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 5));
    EXPECT_TRUE(
        handledUntil([&] { return !x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4); }));
    xcb_ungrab_key(x11.connection(), XCB_GRAB_ANY, x11.root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_3);
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 6));
    // Found free over the settling time after the mapping.
    EXPECT_TRUE(handledUntil([&] {
        clock->advance(1);
        return x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4);
    }));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Super_L}); }, ran));
}

// The same where the new mapping puts ⌘ on a key another client holds on its own (the menu key,
// with the left Super key on Mod3): its press would hand that client the keyboard, so the hot key is
// left without keys; once the key is free, the next mapping grabs them again.
TEST_F(MonitorOnX11, AMappingThatPutsCommandOnAKeyAnotherClientHoldsLeavesTheHotKeyWithoutKeys) {
    ScopedManualClock clock;
    int ran = 0;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | NSEventModifierFlagControl);
    ASSERT_TRUE(monitor->registerShortcut(shortcut, [&] { ++ran; }));
    ASSERT_TRUE(x11.grabKey(XK_Menu, 0));
    ASSERT_TRUE(x11.moveModifierKey(XK_Menu, 5));
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 5));
    EXPECT_TRUE(
        handledUntil([&] { return !x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4); }));
    xcb_ungrab_key(x11.connection(), XCB_GRAB_ANY, x11.root(), 0);
    ASSERT_TRUE(x11.moveModifierKey(XK_Super_L, 6));
    // Found free over the settling time after the mapping.
    EXPECT_TRUE(handledUntil([&] {
        clock->advance(1);
        return x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4);
    }));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Super_L}); }, ran));
}

// On a French keyboard the digit row types symbols: the key of "3" shows the character it types
// there, and its press runs the action. A selected source does not stand in for the display's.
TEST_F(MonitorOnX11, TheDigitRowOfAFrenchKeyboardIsShownAsItTypesAndFires) {
    ASSERT_TRUE(x11.setKeyboardLayout("fr"));
    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::qwertzLayout()), noErr);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKey3, kCmd);
    EXPECT_EQ(shortcut->description(), "⌘\"");
    EXPECT_EQ(MASShortcut::shortcutWithKeyCode(kKeyA, kCmd)->description(), "⌘Q");
    for (const auto& source :
         {TISCopyCurrentKeyboardLayoutInputSource(), TISCopyCurrentASCIICapableKeyboardLayoutInputSource()}) {
        UniChar typed[4] = {};
        UniCharCount length = 0;
        uint32_t deadKeyState = 0;
        ASSERT_EQ(UCKeyTranslate(source->unicodeKeyLayoutData(), uint16_t(kKey3), kUCKeyActionDisplay,
                                 kUCModifierShift, LMGetKbdType(), 0, &deadKeyState, 4, &length, typed),
                  noErr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(typed), length), u"3");
    }
    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(shortcut, [&] { ++ran; }));
    EXPECT_TRUE(x11.keyTakenByAnother(XK_quotedbl, XCB_MOD_MASK_4));
    x11.press(XK_quotedbl, {XK_Super_L});
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return ran == 1;
    }));
}

// The keys that type no character of their own are the named keys wherever the layout puts them:
// each key code grabs its own key.
TEST_F(MonitorOnX11, NamedKeysGrabTheirOwnKeys) {
    const struct {
        int64_t keyCode;
        xcb_keysym_t key;
    } cases[] = {
        {36, XK_Return}, {48, XK_Tab},    {49, XK_space},   {51, XK_BackSpace}, {53, XK_Escape},
        {96, XK_F5},     {97, XK_F6},     {98, XK_F7},      {99, XK_F3},        {100, XK_F8},
        {101, XK_F9},    {103, XK_F11},   {109, XK_F10},    {111, XK_F12},      {114, XK_Insert},
        {115, XK_Home},  {116, XK_Prior}, {117, XK_Delete}, {118, XK_F4},       {119, XK_End},
        {120, XK_F2},    {121, XK_Next},  {122, XK_F1},     {123, XK_Left},     {124, XK_Right},
        {125, XK_Down},  {126, XK_Up},    {83, XK_KP_1},    {76, XK_KP_Enter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        const auto shortcut = MASShortcut::shortcutWithKeyCode(c.keyCode, kCmd);
        ASSERT_TRUE(monitor->registerShortcut(shortcut, [] {}));
        EXPECT_TRUE(x11.keyTakenByAnother(c.key, XCB_MOD_MASK_4));
        monitor->unregisterShortcut(shortcut);
        EXPECT_FALSE(x11.keyTakenByAnother(c.key, XCB_MOD_MASK_4));
    }
}

// A space's shortcut and its resize variant on the same key: each press runs its own action,
// whichever was registered first.
TEST_F(MonitorOnX11, AShortcutAndItsVariantWithMoreModifiersRunTheirOwnActions) {
    for (bool plainFirst : {true, false}) {
        SCOPED_TRACE(plainFirst);
        int plain = 0, resize = 0;
        const auto plainShortcut = MASShortcut::shortcutWithKeyCode(kKeyL, kCmd);
        const auto resizeShortcut = MASShortcut::shortcutWithKeyCode(kKeyL, kCmd | kShift);
        auto registerResize = [&] { return monitor->registerShortcut(resizeShortcut, [&] { ++resize; }); };
        if (!plainFirst) {
            ASSERT_TRUE(registerResize());
        }
        ASSERT_TRUE(monitor->registerShortcut(plainShortcut, [&] { ++plain; }));
        if (plainFirst) {
            ASSERT_TRUE(registerResize());
        }

        x11.press(XK_l, {XK_Super_L, XK_Shift_L});
        EXPECT_TRUE(eventually([&] {
            RunLoop::runUntilIdle();
            return resize == 1;
        }));
        x11.press(XK_l, {XK_Super_L});
        EXPECT_TRUE(eventually([&] {
            RunLoop::runUntilIdle();
            return plain == 1;
        }));
        EXPECT_EQ(resize, 1);
        monitor->unregisterAllShortcuts();
    }
}

// The system-wide shortcuts on X11 are what other clients hold: a combination another client
// grabbed is taken, the same keys with other modifiers and the process's own hot keys are not.
TEST_F(MonitorOnX11, ACombinationAnotherClientHoldsIsTakenBySystem) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd), [] {}));
    MASShortcutValidator validator;
    std::string explanation;
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*MASShortcut::shortcutWithKeyCode(kKeyK, kCmd),
                                                         &explanation));
    EXPECT_NE(explanation.find("\"⌘K\" shortcut can't be used because it's already used by a system-wide"),
              std::string::npos)
        << explanation;
    for (const auto& free : {MASShortcut::shortcutWithKeyCode(kKeyK, kCmd | kShift),
                             MASShortcut::shortcutWithKeyCode(kKeyK, NSEventModifierFlagOption),
                             MASShortcut::shortcutWithKeyCode(kKeyL, kCmd)})
        EXPECT_FALSE(validator.isShortcutAlreadyTakenBySystem(*free, nullptr)) << free->description();
    // The probe leaves every key as it found it: ours still ours, the others free.
    EXPECT_TRUE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_4));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_j, XCB_MOD_MASK_4));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_k, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
}

// Whether a combination is taken is asked of the server about that combination alone, however many
// grabs other clients hold: a few dozen requests of the agent's connection (the whole list takes
// tens of thousands, for as long as the server stays grabbed). The answers stay those of the list.
TEST_F(MonitorOnX11, ATakenCheckAsksTheServerAboutThatCombinationAlone) {
    auto* other = x11.connection();
    // The keys of the digit row and the two rows below it but Control's, each with every set of
    // Shift, Lock, Control, Mod1 and Mod2: 1,248 grabs, none with Super.
    for (xcb_keycode_t key = 10; key < 50; ++key)
        for (uint16_t mask = 0; mask < 32 && key != 37; ++mask)
            xcb_grab_key(other, 1, x11.root(), mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4));
    MASShortcutValidator validator;
    auto* agent = X11Desktop::current()->connection();
    const struct {
        int64_t keyCode;
        NSEventModifierFlags flags;
        bool taken;
    } cases[] = {
        {kKeyK, kCmd, true},
        {kKeyK, kCmd | kShift, false},
        {kKeyL, kCmd | NSEventModifierFlagControl, false},
        {kKeyL, kShift | NSEventModifierFlagControl, true},
    };
    for (const auto& c : cases) {
        const auto shortcut = MASShortcut::shortcutWithKeyCode(c.keyCode, c.flags);
        SCOPED_TRACE(shortcut->description());
        const unsigned before = xcb_no_operation(agent).sequence;
        EXPECT_EQ(validator.isShortcutAlreadyTakenBySystem(*shortcut, nullptr), c.taken);
        const unsigned requests = xcb_no_operation(agent).sequence - before - 1;
        EXPECT_LT(requests, 200u);
    }
}

// A window manager that binds the Super key on its own takes the keyboard at its press: every
// shortcut with ⌘ is taken, the others are not.
TEST_F(MonitorOnX11, AModifierKeyAnotherClientHoldsOnItsOwnTakesEveryShortcutWithIt) {
    ASSERT_TRUE(x11.grabKey(XK_Super_L, 0));
    MASShortcutValidator validator;
    for (const auto& taken : {MASShortcut::shortcutWithKeyCode(kKeyK, kCmd),
                              MASShortcut::shortcutWithKeyCode(kKey3, kCmd | kShift),
                              MASShortcut::shortcutWithKeyCode(122, kCmd)})
        EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*taken, nullptr)) << taken->description();
    for (const auto& free : {MASShortcut::shortcutWithKeyCode(kKeyK, NSEventModifierFlagControl),
                             MASShortcut::shortcutWithKeyCode(kKey3, NSEventModifierFlagOption)})
        EXPECT_FALSE(validator.isShortcutAlreadyTakenBySystem(*free, nullptr)) << free->description();
}

// Such a window manager (IceWM's stock key bindings hold both Super keys) would take every press of
// a hot key with ⌘, though a grab of the combination itself succeeds: the registration is refused
// and says so, grabbing nothing, rather than leaving a hot key that never fires. One without ⌘ is
// grabbed and fires.
TEST_F(MonitorOnX11, AModifierKeyAnotherClientHoldsOnItsOwnRefusesEveryHotKeyWithIt) {
    ASSERT_TRUE(x11.grabKey(XK_Super_L, 0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->registerShortcut(
        MASShortcut::shortcutWithKeyCode(kKeyK, kCmd | NSEventModifierFlagControl), [] {}));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "MASShortcut: ⌃⌘K is not a hotkey: another program holds it, or the key of one of its modifiers "
        "on its own, and takes its presses\n");
    EXPECT_TRUE(monitor->registeredShortcuts().empty());
    EXPECT_FALSE(x11.keyTakenByAnother(XK_k, XCB_MOD_MASK_4 | XCB_MOD_MASK_CONTROL));

    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(
        MASShortcut::shortcutWithKeyCode(kKeyK, NSEventModifierFlagOption | NSEventModifierFlagControl),
        [&] { ++ran; }));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_k, {XK_Control_L, XK_Alt_L}); }, ran));
}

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

// The server closed the agent's connection (the display went, or another client killed it): a hot
// key registered then is refused, and nothing is said of it, since no desktop judged it.
TEST_F(MonitorOnX11, AHotKeyRegisteredOnAConnectionTheServerClosedIsRefused) {
    ASSERT_TRUE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kCmd), [] {}));
    // Killed through a window of its own, as the server names a client by its resources.
    auto* agent = X11Desktop::current()->connection();
    const xcb_window_t window = xcb_generate_id(agent);
    xcb_create_window(agent, XCB_COPY_FROM_PARENT, window, x11.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    roundTrip(agent);
    xcb_kill_client(x11.connection(), window);
    roundTrip(x11.connection());
    ASSERT_TRUE(handledUntil([&] { return xcb_connection_has_error(agent) != 0; }));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd), [] {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(monitor->isShortcutRegistered(MASShortcut::shortcutWithKeyCode(kKeyL, kCmd)));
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

// IceWM started after the agent, as a session script that starts the agent first does: with its
// stock key bindings it holds each Super key on its own, so no Ctrl+Super shortcut would reach us
// again. Each of them is told, once, and its grab let go; Ctrl+Alt ones, which IceWM would bind to
// its workspaces, stay ours and keep firing.
TEST_F(HotKeysAsTheDesktopChanges, IceWMStartedAfterwardsTellsEachSuperShortcutOnceAndLeavesAltOnesFiring) {
    int superRan = 0, altRan = 0;
    const auto super1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kCmd);
    const auto super2 = MASShortcut::shortcutWithKeyCode(kKey2, kControl | kCmd);
    const auto alt1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kOption);
    ASSERT_TRUE(monitor->registerShortcut(super1, [&] { ++superRan; }));
    ASSERT_TRUE(monitor->registerShortcut(super2, [&] { ++superRan; }));
    ASSERT_TRUE(monitor->registerShortcut(alt1, [&] { ++altRan; }));
    ASSERT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Super_L}); }, superRan));

    ASSERT_TRUE(checkedAgain(
        [&] { ASSERT_TRUE(x11.startWindowManagerAfter(X11TestServer::Desktop::WindowManager::icewm)); }));
    settle();
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘1" + std::string(kHeld) + "MASShortcut: ⌃⌘2" + kHeld);
    for (xcb_keysym_t digit : {XK_1, XK_2})
        EXPECT_FALSE(x11.keyTakenByAnother(digit, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4)) << digit;
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Alt_L}); }, altRan));

    // Checked again at a new keyboard mapping, nothing has changed and nothing more is said.
    ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    EXPECT_EQ(told(), "");
}

// Openbox replacing IceWM: the Ctrl+Super and Ctrl+Alt shortcuts IceWM held when they were
// registered were told once and kept, and become hot keys that fire once IceWM has let go, told
// once more: another manager holds none of IceWM's keys.
TEST_F(HotKeysUnderIceWM, OpenboxReplacingIceWMTakesTheShortcutsItHeldAgain) {
    int superRan = 0, altRan = 0;
    const auto super1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kCmd);
    const auto alt1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kOption);
    EXPECT_FALSE(monitor->registerShortcut(super1, [&] { ++superRan; }));
    EXPECT_FALSE(monitor->registerShortcut(alt1, [&] { ++altRan; }));
    EXPECT_TRUE(monitor->registeredShortcuts().empty());
    ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘1" + std::string(kHeld) + "MASShortcut: ⌃⌥1" + kHeld);

    ASSERT_TRUE(checkedAgain(
        [&] { ASSERT_TRUE(x11.startWindowManagerAfter(X11TestServer::Desktop::WindowManager::openbox)); }));
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(super1));
    EXPECT_TRUE(monitor->isShortcutRegistered(alt1));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Super_L}); }, superRan));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Alt_L}); }, altRan));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘1" + std::string(kAgain) + "MASShortcut: ⌃⌥1" + kAgain);
}

// Openbox replacing IceWM on a loaded machine: the hot keys hear that openbox owns the selection
// while IceWM, held stopped, still holds its keys, and IceWM leaves only afterwards. The keys found
// held then are not openbox's: once IceWM has left, the shortcuts become hot keys, told once, and
// fire, whatever is heard of IceWM's windows meanwhile.
TEST_F(HotKeysUnderIceWM, OpenboxTakingOverBeforeIceWMLetGoTakesTheShortcutsOnceItLeft) {
    int superRan = 0, altRan = 0;
    const auto super1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kCmd);
    const auto alt1 = MASShortcut::shortcutWithKeyCode(kKey1, kControl | kOption);
    EXPECT_FALSE(monitor->registerShortcut(super1, [&] { ++superRan; }));
    EXPECT_FALSE(monitor->registerShortcut(alt1, [&] { ++altRan; }));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘1" + std::string(kHeld) + "MASShortcut: ⌃⌥1" + kHeld);

    ASSERT_TRUE(x11.startWindowManagerAfter(X11TestServer::Desktop::WindowManager::openbox, [&] {
        const int before = checks;
        EXPECT_TRUE(handledUntil([&] { return checks > before; }));
        settle();
        EXPECT_FALSE(monitor->isShortcutRegistered(super1));
        EXPECT_FALSE(monitor->isShortcutRegistered(alt1));
    }));
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(super1));
    EXPECT_TRUE(monitor->isShortcutRegistered(alt1));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Super_L}); }, superRan));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_1, {XK_Control_L, XK_Alt_L}); }, altRan));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘1" + std::string(kAgain) + "MASShortcut: ⌃⌥1" + kAgain);
}

// A window manager grabs its keys only after it has taken the WM_S0 selection or named itself on
// the root, and the one it replaces lets go only as it leaves: what the hot keys find at the change
// may not last. Checked again while the desktop settles, a hot key whose modifier's key another
// client grabbed after the selection changed hands is told, and taken again once that client has
// let go after the next window manager named itself.
TEST_F(HotKeysAsTheDesktopChanges, WhatWindowManagersGrabOrLetGoWhileTheySettleIsSeen) {
    int ran = 0;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kCmd);
    ASSERT_TRUE(monitor->registerShortcut(shortcut, [&] { ++ran; }));

    ASSERT_TRUE(checkedAgain([&] { nameWindowManager("WM_S0"); }));
    ASSERT_TRUE(x11.grabKey(XK_Super_L, 0));
    settle();
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘L" + std::string(kHeld));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));

    ASSERT_TRUE(checkedAgain([&] { nameWindowManager("_NET_SUPPORTING_WM_CHECK"); }));
    letGoOfKeys();
    settle();
    EXPECT_TRUE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Super_L}); }, ran));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘L" + std::string(kAgain));
}

// A new window manager may grab or let go of keys at any moment while it settles, and each settling
// check sees what it did since the one before: at 0.25, 0.75, 1.75, 3.75, 7.75 and 12 s after the
// change. Between the checks the stand-in manager takes the Super key, lets it go, takes it again and
// lets it go for good: the shortcut that stops firing is told at the first check after. A check
// that finds the key free brings settling checks of its own, from it (a check that finds it held
// again wants no more of them), and the key is taken again only once every one of them found it
// free, told once, and not checked again after that.
TEST_F(HotKeysAsTheDesktopChanges, EachSettlingCheckSeesWhatTheManagerDidSinceTheOneBefore) {
    int ran = 0;
    ASSERT_TRUE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kCmd), [&] { ++ran; }));
    ASSERT_TRUE(checkedAgain([&] { nameWindowManager("WM_S0"); }));
    const std::string held = "MASShortcut: ⌃⌘L" + std::string(kHeld),
                      again = "MASShortcut: ⌃⌘L" + std::string(kAgain);
    struct Check {
        double after;                  // seconds since the check before
        std::function<void()> thenDo;  // what the manager does once the check was made
        std::string told;              // at the check
    };
    const std::vector<Check> settling = {
        {0.25, [&] { ASSERT_TRUE(x11.grabKey(XK_Super_L, 0)); }, ""},
        {0.5, [&] { letGoOfKeys(); }, held},
        // Free at 1.75 s: its own checks from there, the first of which finds it held again.
        {1, [&] { ASSERT_TRUE(x11.grabKey(XK_Super_L, 0)); }, ""},
        {0.25, [] {}, ""},
        {1.75, [&] { letGoOfKeys(); }, ""},
        // Free from 7.75 s: checks at 8, 8.5, 9.5, 11.5 and 15.5 s besides the change's at 12, and
        // ours at 19.75 s.
        {4, [] {}, ""},
        {0.25, [] {}, ""},
        {0.5, [] {}, ""},
        {1, [] {}, ""},
        {2, [] {}, ""},
        {0.5, [] {}, ""},
        {3.5, [] {}, ""},
        {4.25, [] {}, again},
    };
    for (size_t i = 0; i < settling.size(); ++i) {
        SCOPED_TRACE(i);
        const int before = checks;
        clock->advance(settling[i].after - 0.01);
        RunLoop::runUntilIdle();
        EXPECT_EQ(checks, before) << "checked early";
        clock->advance(0.01);
        RunLoop::runUntilIdle();
        EXPECT_EQ(checks, before + 1);
        EXPECT_EQ(told(), settling[i].told);
        settling[i].thenDo();
    }
    const int settled = checks;
    clock->advance(60);
    EXPECT_EQ(checks, settled) << "checked after the desktop settled";
    EXPECT_EQ(told(), "");
    EXPECT_TRUE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Super_L}); }, ran));
}

// Each sign of a change of manager, seen on its own, starts the settling time again: a key another
// client let go of is taken only once it has been found free for the settling time after the last
// of them. The stand-in manager owns the selection and names a window with its name on the root;
// the key, free since, is kept 2 s past the settling time of the first change, and taken once that
// of the sign has passed, told once.
TEST_F(HotKeysAsTheDesktopChanges, EachSignOfAChangeOfManagerStartsTheSettlingTimeAgain) {
    auto* c = x11.connection();
    auto atom = [&](const std::string& name) {
        auto* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return found;
    };
    auto window = [&] {
        const xcb_window_t made = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, made, x11.root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        return made;
    };
    auto name = [&](xcb_window_t named, const std::string& text) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, named, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            uint32_t(text.size()), text.data());
    };
    auto nameOnRoot = [&](xcb_window_t named) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x11.root(), atom("_NET_SUPPORTING_WM_CHECK"),
                            XCB_ATOM_WINDOW, 32, 1, &named);
    };
    xcb_window_t owner = XCB_NONE, check = XCB_NONE;
    const struct {
        const char* sign;
        std::function<void()> make;
    } signs[] = {
        {"the selection taken by another window of the same client",
         [&] { xcb_set_selection_owner(c, window(), atom("WM_S0"), XCB_CURRENT_TIME); }},
        {"another window named on the root", [&] { nameOnRoot(window()); }},
        {"the manager renaming itself on the window it names", [&] { name(check, "Another"); }},
        {"the window named on the root destroyed, the root still naming it",
         [&] { xcb_destroy_window(c, check); }},
        {"the selection's owner window destroyed", [&] { xcb_destroy_window(c, owner); }},
        {"a new keyboard mapping", [&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }},
    };
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    for (const auto& s : signs) {
        SCOPED_TRACE(s.sign);
        ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
        EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
        EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));
        letGoOfKeys();
        ASSERT_TRUE(checkedAgain([&] {
            owner = window();
            check = window();
            name(check, "Stand-in");
            nameOnRoot(check);
            xcb_set_selection_owner(c, owner, atom("WM_S0"), XCB_CURRENT_TIME);
            xcb_flush(c);
        }));
        holdMostOfTheSettlingTime();
        EXPECT_FALSE(monitor->isShortcutRegistered(shortcut));
        ASSERT_TRUE(checkedAgain([&] {
            s.make();
            xcb_flush(c);
        }));
        clock->advance(2);
        RunLoop::runUntilIdle();
        EXPECT_FALSE(monitor->isShortcutRegistered(shortcut)) << "taken within the settling time of the sign";
        clock->advance(11);
        RunLoop::runUntilIdle();
        EXPECT_TRUE(monitor->isShortcutRegistered(shortcut));
        EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
        monitor->unregisterAllShortcuts();
    }
}

// With nothing changing on the desktop, a program lets go of a key a shortcut was refused: no event
// says so. While the shortcut is refused, the idle agent looks at its key again, never twice within
// 12 s, and no more than 4 times a minute (each look wakes it twice, for its timer and the server's
// answer: a third of its budget of 0.2 wake-ups a second is left to the rest); found free over the
// settling time, the key becomes the shortcut's within 30 s, told once, and fires. A refused
// shortcut the user removed wants no more looks. Once none is refused, the agent looks at nothing.
TEST_F(HotKeysAsTheDesktopChanges, AnIdleAgentLooksAtARefusedKeyAtAPaceAndTakesItOnceFreed) {
    int ran = 0;
    const auto held = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               removed = MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    ASSERT_TRUE(x11.grabKey(XK_y, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    EXPECT_FALSE(monitor->registerShortcut(held, [&] { ++ran; }));
    EXPECT_FALSE(monitor->registerShortcut(removed, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥Y" + kHeld);
    monitor->unregisterShortcut(removed);
    x11.letGoOfKey(XK_y, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);

    const auto looks = idle(60);
    EXPECT_GE(looks.size(), 3u) << "a refused key is not looked at again";
    EXPECT_LE(looks.size(), 4u);
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_GE(looks[i] - looks[i - 1], 12) << "at " << looks[i];
    EXPECT_EQ(told(), "");
    EXPECT_FALSE(x11.keyTakenByAnother(XK_y, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1))
        << "the shortcut removed was taken";

    x11.letGoOfKey(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    idle(30, [&] { return monitor->isShortcutRegistered(held); });
    EXPECT_TRUE(monitor->isShortcutRegistered(held)) << "not taken within 30 s of being let go";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_k, {XK_Control_L, XK_Alt_L}); }, ran));

    settle();  // the new keyboard mapping the server announces at the test's first press
    EXPECT_EQ(idle(60), std::vector<double>{}) << "looked at with no shortcut refused";
}

// Two keys other programs let go of at different times while the desktop settles: each becomes its
// shortcut's once it has been found free for the settling time, the earlier one at its own time,
// not held back to the later one's.
TEST_F(HotKeysAsTheDesktopChanges, KeysFreedAtDifferentTimesAreEachTakenOnceTheirOwnSettlingTimePassed) {
    const uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    const auto early = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               late = MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, controlAlt));
    ASSERT_TRUE(x11.grabKey(XK_y, controlAlt));
    EXPECT_FALSE(monitor->registerShortcut(early, [] {}));
    EXPECT_FALSE(monitor->registerShortcut(late, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥Y" + kHeld);
    ASSERT_TRUE(checkedAgain([&] { nameWindowManager("WM_S0"); }));

    // Free from the check at 0.25 s, and from the one at 4 s that the first one's settling brings.
    x11.letGoOfKey(XK_k, controlAlt);
    idle(3.75);
    x11.letGoOfKey(XK_y, controlAlt);
    idle(12.25 - 3.75 - 0.25);
    EXPECT_FALSE(monitor->isShortcutRegistered(early)) << "taken early";
    idle(0.25);
    EXPECT_TRUE(monitor->isShortcutRegistered(early));
    EXPECT_FALSE(monitor->isShortcutRegistered(late));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    idle(16 - 12.25 - 0.25);
    EXPECT_FALSE(monitor->isShortcutRegistered(late)) << "taken early";
    idle(0.25);
    EXPECT_TRUE(monitor->isShortcutRegistered(late));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥Y" + std::string(kAgain));
}

// Another program grabs a key between the check that found it free and the agent's grab of it: the
// shortcut is refused as held, and once the program lets go the key settles before it is taken.
TEST_F(HotKeysAsTheDesktopChanges, AKeyGrabbedBetweenTheCheckAndTheGrabSettlesOnceLetGo) {
    const uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    X11HotKeysTesting::beforeNextGrab([&] { ASSERT_TRUE(x11.grabKey(XK_k, controlAlt)); });
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));

    x11.letGoOfKey(XK_k, controlAlt);
    ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    EXPECT_FALSE(monitor->isShortcutRegistered(shortcut)) << "taken at once, without settling";
    EXPECT_FALSE(x11.keyTakenByAnother(XK_k, controlAlt));
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
}

// What a check found of a refused key goes to the hot keys that ask again as that check is told, and
// to nothing later. A shortcut given up while another program held its key is still looked at by the
// next check; the program then lets go, and the shortcut is registered again: it is judged on what the
// server says now (free, to settle from there), never on that check's old answer.
TEST_F(HotKeysAsTheDesktopChanges, AnEarlierChecksAnswerIsNotTakenForALaterRegistration) {
    const uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, controlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    monitor->unregisterShortcut(shortcut);
    ASSERT_TRUE(checkedAgain([&] { nameWindowManager("WM_S0"); }));
    x11.letGoOfKey(XK_k, controlAlt);

    X11HotKeysTesting::recordLooks(true);
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {})) << "taken at once, without settling";
    const auto found = X11HotKeysTesting::findings();
    ASSERT_FALSE(found.empty());
    for (const auto& finding : found) EXPECT_FALSE(finding.held) << "held, after the program let go";
    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut));
    X11HotKeysTesting::recordLooks(false);
}

// A new keyboard mapping checks every hot key again, those whose keys it leaves where they were
// too: one whose modifier's key another client came to hold is told once, however many mappings
// follow. At a new mapping every client that holds keys lets go of them and grabs them again where
// the mapping puts them: a key free at the check the mapping brings is left to the checks that
// follow it (the holder grabbing it again meanwhile keeps it), and the hot key fires again, told
// once, when they find it still free.
TEST_F(HotKeysAsTheDesktopChanges, ANewMappingChecksEveryHotKeyAgainAndTellsALostOneOnce) {
    int ran = 0;
    ASSERT_TRUE(monitor->registerShortcut(
        MASShortcut::shortcutWithKeyCode(kKeyL, NSEventModifierFlagControl | kCmd), [&] { ++ran; }));
    ASSERT_TRUE(x11.grabKey(XK_Super_L, 0));
    for (int mapping = 0; mapping < 2; ++mapping)
        ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘L" + std::string(kHeld));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));

    letGoOfKeys();
    ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    ASSERT_TRUE(x11.grabKey(XK_Super_L, 0));
    settle();
    EXPECT_EQ(told(), "") << "taken while its holder grabbed it again";

    letGoOfKeys();
    ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
    EXPECT_FALSE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4))
        << "taken at the check the mapping brought";
    settle();
    EXPECT_TRUE(x11.keyTakenByAnother(XK_l, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Super_L}); }, ran));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌘L" + std::string(kAgain));
}

// A window manager restarted in place (as users do to load a new configuration) lets go of all its
// keys, and grabs them again only once it runs again, seconds later on a loaded machine: held while
// it is gone for most of the settling time, the manager gives the hot keys every settling check but
// the last meanwhile, and the checks that follow its return. A key it held stays its own: after each
// restart its press shows the manager's desktop, the shortcut refused at registration stays refused
// and runs nothing, and nothing more is said; a hot key of ours it never held fires throughout. Once
// the manager has left for good, its key is free for the user, and the shortcut becomes a hot key,
// told once. openbox was seen to lose its key within its first three restarts, IceWM in about half
// the runs of seven: they restart many times.
TEST_P(HotKeysUnderAWindowManagersOwnKeys, AManagerRestartedInPlaceKeepsItsKeysAndOneThatLeftGivesThemUp) {
    const auto second = x11.desktopKeys().second;
    int ran = 0;
    const auto managers = refuseManagersKey();
    ASSERT_TRUE(monitor->registerShortcut(
        MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption | kShift), [&] { ++ran; }));

    for (int restart = 1; restart <= GetParam().times; ++restart) {
        SCOPED_TRACE(restart);
        const int before = checks;
        ASSERT_TRUE(x11.restartWindowManagerInPlace([&] {
            EXPECT_TRUE(handledUntil([&] { return checks > before; })) << "the manager's going was not seen";
            holdMostOfTheSettlingTime();
        }));
        expectManagersKeys(managers);
        EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Alt_L, XK_Shift_L}); }, ran));
        ran = 0;
    }

    x11.stopWindowManager();
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(managers));
    EXPECT_TRUE(runsOnPress([&] { x11.press(second.key, second.modifiers); }, taken));
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kAgain);
}

INSTANTIATE_TEST_SUITE_P(, HotKeysUnderAWindowManagersOwnKeys,
                         ::testing::Values(Restarts{WindowManager::i3, 2},
                                           Restarts{WindowManager::openbox, 12},
                                           Restarts{WindowManager::herbstluftwm, 2},
                                           Restarts{WindowManager::awesome, 2},
                                           Restarts{WindowManager::icewm, 28}),
                         [](const auto& info) { return windowManagerName(info.param.windowManager); });

// A window manager started again as a new process: told to replace itself (`--replace`, the usual
// restart of xfwm4), or killed and started again as a session manager does. The old one lets go of
// its keys as it leaves, and the new one grabs them only once it runs, held meanwhile for most of the
// settling time: the key stays the manager's, and nothing is said.
struct NewProcess {
    WindowManager windowManager;
    bool replace;
};

class HotKeysUnderAManagerStartedAgain : public UnderAWindowManagersOwnKeys,
                                         public ::testing::WithParamInterface<NewProcess> {
  protected:
    HotKeysUnderAManagerStartedAgain() : UnderAWindowManagersOwnKeys(GetParam().windowManager) {}
};

TEST_P(HotKeysUnderAManagerStartedAgain, KeepsItsKeys) {
    const auto managers = refuseManagersKey();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        const int before = checks;
        ASSERT_TRUE(x11.restartWindowManagerAsNewProcess(GetParam().replace, [&] {
            EXPECT_TRUE(handledUntil([&] { return checks > before; })) << "the manager's going was not seen";
            holdMostOfTheSettlingTime();
        }));
        expectManagersKeys(managers);
    }
}

INSTANTIATE_TEST_SUITE_P(, HotKeysUnderAManagerStartedAgain,
                         ::testing::Values(NewProcess{WindowManager::xfwm4, true},
                                           NewProcess{WindowManager::openbox, true},
                                           NewProcess{WindowManager::icewm, true},
                                           NewProcess{WindowManager::openbox, false}),
                         [](const auto& info) {
                             return windowManagerName(info.param.windowManager) +
                                    (info.param.replace ? "Replaced" : "KilledAndStartedAgain");
                         });

class HotKeysUnderXfwm4 : public UnderAWindowManagersOwnKeys {
  protected:
    HotKeysUnderXfwm4() : UnderAWindowManagersOwnKeys(WindowManager::xfwm4) {}
};

// At a new keyboard mapping xfwm4 lets go of its keys and grabs them again a moment later (0.27 s
// and 40 ms after that were seen), when the settling checks may find them free: the mapping is a
// change the desktop settles from, and the key stays the manager's. The checks run as fast as the
// agent can make them, for most of the settling time, while xfwm4 takes in each of three mappings.
// The agent's clock reaches the end of the settling time only once xfwm4 was seen to let go of its
// key and hold it again, or the test's patience ran out: a loaded machine may have it take in the
// mapping long after the checks were made.
TEST_F(HotKeysUnderXfwm4, KeepsItsKeysThroughNewKeyboardMappings) {
    const auto managers = refuseManagersKey();
    const auto second = x11.desktopKeys().second;
    for (int mapping = 1; mapping <= 3; ++mapping) {
        SCOPED_TRACE(mapping);
        const int before = checks;
        ASSERT_TRUE(checkedAgain([&] { ASSERT_TRUE(x11.setKeyboardLayout("us")); }));
        bool letGo = false;
        const auto patience = std::chrono::steady_clock::now() + kTestPatience;
        for (int step = 0;; ++step) {
            const bool held = x11.keyTakenByAnother(second.key, second.mask);
            letGo = letGo || !held;
            if (step >= 44 && ((held && letGo) || std::chrono::steady_clock::now() > patience)) break;
            if (step < 44) {
                clock->advance(0.25);
                RunLoop::runUntilIdle();
            }
        }
        EXPECT_GT(checks, before + 5);
        expectManagersKeys(managers);
    }
}

class HotKeysUnderI3 : public UnderAWindowManagersOwnKeys {
  protected:
    HotKeysUnderI3() : UnderAWindowManagersOwnKeys(WindowManager::i3) {}
};

// The user takes the manager's binding of a key out of its configuration and restarts it in place
// to hand the key over: found free over the settling time after the restart, the key becomes the
// shortcut's within 30 s, told once (the line that said another program holds it was true no more),
// and fires.
TEST_F(HotKeysUnderI3, AKeyFreedInTheConfigurationAndARestartBecomesAHotKey) {
    const auto managers = refuseManagersKey();
    ASSERT_TRUE(x11.unbindSecondDesktopKey());
    ASSERT_TRUE(x11.restartWindowManagerInPlace());
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(managers));
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kAgain);
    const auto second = x11.desktopKeys().second;
    EXPECT_TRUE(runsOnPress([&] { x11.press(second.key, second.modifiers); }, taken));
}

// The agent in a process namespace of its own, as a sandbox runs it: the processes the server knows
// for its clients are none it can see. i3 restarted in place twice keeps its key all the same. The
// agent's part runs in this binary again, under `unshare`, on this test's display.
TEST_F(HotKeysUnderI3, AManagerRestartedInPlaceKeepsItsKeysWithTheAgentInAProcessNamespaceOfItsOwn) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error);
    const auto ran = std::filesystem::path(x11.restartGate()).parent_path() / "agent-ran";
    const pid_t agent = spawnChild(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", self.string(),
         "--gtest_filter=HotKeysInAProcessNamespaceOfTheirOwnChild.*"},
        {.environment = {
             "QUORVANE_TEST_DISPLAY=" + x11.display(), "QUORVANE_TEST_I3_SOCKET=" + x11.tilingSocket(),
             "QUORVANE_TEST_RESTART_GATE=" + x11.restartGate(), "QUORVANE_TEST_RAN=" + ran.string()}});
    const auto status = waitForChild(agent, 6 * kTestPatience.count());
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(std::filesystem::exists(ran)) << "the agent's part did not run";
}

// The agent's part of the test above, in the namespace it made: the desktop is that test's, i3's
// restarts are asked for and let go on here.
TEST(HotKeysInAProcessNamespaceOfTheirOwnChild, AManagerRestartedInPlaceKeepsItsKeys) {
    const char* display = std::getenv("QUORVANE_TEST_DISPLAY");
    if (!display) GTEST_SKIP() << "run by HotKeysUnderI3's test of a process namespace";
    ASSERT_EQ(getpid(), 1) << "not in a process namespace of its own";
    ScopedManualClock clock;
    std::string error;
    ASSERT_TRUE(X11Desktop::connect(display, nullptr, &error)) << error;
    auto* c = xcb_connect(display, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t* two = xcb_key_symbols_get_keycode(symbols, XK_2);
    ASSERT_NE(two, nullptr);
    const xcb_keycode_t key = two[0];
    std::free(two);
    xcb_key_symbols_free(symbols);
    auto keyHeld = [&] {
        xcb_grab_server(c);
        auto* failed = xcb_request_check(c, xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_1, key,
                                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (!failed) xcb_ungrab_key(c, key, root, XCB_MOD_MASK_1);
        xcb_ungrab_server(c);
        roundTrip(c);
        const bool held = failed && failed->error_code == XCB_ACCESS;
        std::free(failed);
        return held;
    };
    auto checkWindow = [&] {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 24, "_NET_SUPPORTING_WM_CHECK"), nullptr);
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom ? atom->atom : XCB_NONE, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t window = XCB_NONE;
        if (reply && xcb_get_property_value_length(reply) == 4)
            window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        std::free(atom);
        return window;
    };
    auto exists = [&](xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        std::free(reply);
        return reply != nullptr;
    };
    auto handled = [&](double seconds) {
        roundTrip(c);
        RunLoop::runUntilIdle();
        clock->advance(seconds);
        RunLoop::runUntilIdle();
    };
    auto monitor = MASShortcutMonitor::sharedMonitor();
    const auto managers = MASShortcut::shortcutWithKeyCode(kKey2, kOption);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(monitor->registerShortcut(managers, [] {}));
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        const xcb_window_t before = checkWindow();
        ASSERT_NE(before, XCB_NONE);
        const pid_t asking = spawnChild(
            {"/usr/bin/i3-msg", "-s", std::getenv("QUORVANE_TEST_I3_SOCKET"), "restart"}, {.quiet = true});
        ASSERT_TRUE(eventually([&] { return !exists(before) && !keyHeld(); }));
        handled(11);
        int gate = -1;
        ASSERT_TRUE(eventually([&] {
            return (gate = open(std::getenv("QUORVANE_TEST_RESTART_GATE"),
                                O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
        }));
        EXPECT_EQ(write(gate, "go\n", 3), 3);
        close(gate);
        waitForChild(asking, 20);
        ASSERT_TRUE(eventually([&] {
            const xcb_window_t now = checkWindow();
            return now != XCB_NONE && exists(now) && keyHeld();
        }));
        handled(30);
        EXPECT_TRUE(keyHeld());
        EXPECT_FALSE(monitor->isShortcutRegistered(managers));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MASShortcut: " + managers->description() + kHeld);
    monitor->unregisterAllShortcuts();
    xcb_disconnect(c);
    X11Desktop::disconnect();
    if (!HasFailure()) std::ofstream(std::getenv("QUORVANE_TEST_RAN")) << "ran\n";
}

class HotKeysUnderOpenbox : public UnderAWindowManagersOwnKeys {
  protected:
    HotKeysUnderOpenbox() : UnderAWindowManagersOwnKeys(WindowManager::openbox) {}
};

// Another program lets go of its key while the window manager restarts (ends, say): found free over
// the settling time, the key becomes the shortcut's, told once, and fires; the manager's own key
// stays the manager's.
TEST_F(HotKeysUnderOpenbox, AKeyAnotherProgramLetGoOfDuringARestartBecomesAHotKey) {
    const auto managers = refuseManagersKey();
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    int ran = 0;
    const auto others = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    EXPECT_FALSE(monitor->registerShortcut(others, [&] { ++ran; }));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));

    const int before = checks;
    ASSERT_TRUE(x11.restartWindowManagerInPlace([&] {
        EXPECT_TRUE(handledUntil([&] { return checks > before; }));
        letGoOfKeys();
    }));
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(others));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_k, {XK_Control_L, XK_Alt_L}); }, ran));
    expectManagersKeys(managers);
}

// While the manager restarts, its key is free but kept for it: the recorder is told, in the list of
// combinations taken and when it asks about that one, that the key is the system's, as it was
// before the restart and is after.
TEST_F(HotKeysUnderOpenbox, TheRecorderSeesAKeyKeptForARestartingManagerAsTaken) {
    const auto managers = refuseManagersKey();
    MASShortcutValidator validator;
    auto listed = [&] {
        std::vector<Value> hotKeys;
        EXPECT_EQ(CopySymbolicHotKeys(&hotKeys), noErr);
        const Value entry(Dictionary{{kHISymbolicHotKeyEnabled, true},
                                     {kHISymbolicHotKeyCode, managers->keyCode()},
                                     {kHISymbolicHotKeyModifiers, int64_t(cmdKey)}});
        return std::find(hotKeys.begin(), hotKeys.end(), entry) != hotKeys.end();
    };
    EXPECT_TRUE(listed());
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*managers, nullptr));
    const auto second = x11.desktopKeys().second;
    const int before = checks;
    ASSERT_TRUE(x11.restartWindowManagerInPlace([&] {
        EXPECT_TRUE(handledUntil([&] { return checks > before; }));
        EXPECT_FALSE(x11.keyTakenByAnother(second.key, second.mask));
        EXPECT_TRUE(listed());
        EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*managers, nullptr));
        holdMostOfTheSettlingTime();
        EXPECT_TRUE(listed());
        EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*managers, nullptr));
    }));
    expectManagersKeys(managers);
    EXPECT_TRUE(listed());
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*managers, nullptr));
}

// herbstluftwm executing openbox in its own place (its wmexec, as its users switch managers): the
// same process, but another manager, which names itself otherwise and holds none of herbstluftwm's
// keys. Once the desktop settled, the shortcut herbstluftwm held becomes a hot key, told once, and
// fires.
TEST_F(HotKeysUnderHerbstluftwm, AnotherManagerExecutedInItsPlaceGivesItsKeysBack) {
    const auto key = x11.desktopKeys().second;
    const auto managers = shortcutOf(key);
    int taken = 0;
    EXPECT_FALSE(monitor->registerShortcut(managers, [&] { ++taken; }));
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kHeld);

    ASSERT_TRUE(x11.executeInPlaceOfWindowManager({"/usr/bin/openbox", "--sm-disable"}, "Openbox"));
    settle();
    EXPECT_TRUE(monitor->isShortcutRegistered(managers));
    EXPECT_TRUE(runsOnPress([&] { x11.press(key.key, key.modifiers); }, taken));
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kAgain);
}

// The user takes the manager's binding of a key out of its configuration and has the manager read
// it again in place, as users most often apply a change (a reload, not a restart): the manager lets
// go of the key at once and shows no sign of a change. Found free over the settling time, the key
// becomes the shortcut's within 30 s, told once, and fires. The manager's keys are pressed long
// before, and seen to show their desktops: the server announces a new keyboard mapping at the test's
// first press, which would have the key checked again, and a manager that takes in that mapping
// after the change to its configuration (fluxbox) would not read it again.
class HotKeysUnderAReloadedManager : public UnderAWindowManagersOwnKeys,
                                     public ::testing::WithParamInterface<WindowManager> {
  protected:
    HotKeysUnderAReloadedManager() : UnderAWindowManagersOwnKeys(GetParam()) {}
};

TEST_P(HotKeysUnderAReloadedManager, AKeyFreedInTheConfigurationBecomesAHotKey) {
    const auto [first, second] = x11.desktopKeys();
    const auto managers = refuseManagersKey();
    EXPECT_TRUE(showsOnPress(second, 1));
    EXPECT_TRUE(showsOnPress(first, 0));
    settle();

    ASSERT_TRUE(x11.unbindSecondDesktopKey());
    ASSERT_TRUE(x11.reloadWindowManager());
    // fluxbox acts on its signal only at the next event it reads, and may take it without reading its
    // keys again: it is woken, and asked again now and then, until it let go of the key.
    int polls = 0;
    ASSERT_TRUE(eventually([&] {
        if (++polls % 100 == 0) x11.reloadWindowManager();
        x11.wakeWindowManager();
        return !x11.keyTakenByAnother(second.key, second.mask);
    })) << "the manager kept its key";
    // herbstluftwm lets go of every key first and runs the rest of its configuration after, a client
    // process a line, each of which makes a window that starts a free key's looks again: the reload
    // is done once none runs.
    ASSERT_TRUE(x11.asItsConfigurationRuns([] { return true; }, true)) << "the manager's reload did not end";
    idle(30, [&] { return monitor->isShortcutRegistered(managers); });
    EXPECT_TRUE(monitor->isShortcutRegistered(managers)) << "not taken within 30 s of the reload";
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kAgain);
    EXPECT_TRUE(runsOnPress([&] { x11.press(second.key, second.modifiers); }, taken));
}

INSTANTIATE_TEST_SUITE_P(, HotKeysUnderAReloadedManager,
                         ::testing::Values(WindowManager::openbox, WindowManager::i3, WindowManager::fluxbox,
                                           WindowManager::herbstluftwm),
                         [](const auto& info) { return windowManagerName(info.param); });
