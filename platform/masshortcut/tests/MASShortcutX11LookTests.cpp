// What the idle agent's looks at a refused hot key find, against a client that lets its key go only
// for moments, and against herbstluftwm reloading its stock configuration in real time.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "platform/carbon/ProcessStarts.h"
#include "platform/masshortcut/tests/HotKeysOnX11.h"
#include "platform/windowserver/testing/X11WindowsComing.h"

namespace {
// The settling checks from a look that found a key free: its last one falls on the settling time.
constexpr double kSettlingChecks[] = {0.25, 0.75, 1.75, 3.75, 7.75, 12};
constexpr double kSettlingTime = 12;
// How long past the look that first found a key free windows made and let go unshown keep it.
constexpr double kLongestSettling = 15;
// The longest wait between two looks at a key found free: the last step of the settling checks.
constexpr double kLongestSettlingStep = 4.25;
// How long past its first window, or past the look that first found a key free, a run of the
// window manager's configuration keeps the key with its windows.
constexpr double kLongestRun = 60;

// The findings of the combination, from the agent's record.
std::vector<X11HotKeysTesting::Finding> findingsOf(uint16_t keyCode, uint32_t modifiers) {
    std::vector<X11HotKeysTesting::Finding> of;
    for (const auto& finding : X11HotKeysTesting::findings())
        if (finding.keyCode == keyCode && finding.modifiers == modifiers) of.push_back(finding);
    return of;
}

// The agent's record of its looks, its findings of the combination and the windows that started its
// looks again, for a failure to show.
std::string recordOf(uint16_t keyCode, uint32_t modifiers) {
    std::ostringstream out;
    out << "looks:";
    for (double at : X11HotKeysTesting::looks()) out << ' ' << at;
    out << "\nfindings:";
    for (const auto& finding : findingsOf(keyCode, modifiers))
        out << ' ' << finding.at
            << (finding.held   ? " held"
                : finding.kept ? " free-kept"
                               : " free-taken")
            << ';';
    out << "\nwindows made on the root:";
    for (const auto& stir : X11HotKeysTesting::stirs())
        out << ' ' << stir.at << std::hex << " 0x" << stir.window << std::dec
            << (stir.byManager ? " (manager's)" : "");
    return out.str();
}

// Every taking of the combination (a finding of it free and not kept) came after findings of it
// free at every settling check from a look that found it free the settling time before, and at no
// other time found it held. Where windows made and let go unshown fell in that time, the looks
// that followed each came soon after it and no look came more than a settling step after the one
// before, up to the taking, at least the settling time after the first free finding.
void expectEveryTakingSettled(uint16_t keyCode, uint32_t modifiers) {
    const auto of = findingsOf(keyCode, modifiers);
    const auto stirs = X11HotKeysTesting::stirs();
    for (size_t taken = 0; taken < of.size(); ++taken) {
        if (of[taken].held || of[taken].kept) continue;
        // A check of the key once it is ours finds it free and not kept too.
        if (taken > 0 && !of[taken - 1].held && !of[taken - 1].kept) continue;
        SCOPED_TRACE(of[taken].at);
        size_t first = taken;  // the first of the free findings that lead to it
        while (first > 0 && !of[first - 1].held && of[first - 1].kept) --first;
        const double from = of[first].at;
        EXPECT_GE(of[taken].at - from, kSettlingTime - 1e-3) << "taken before its settling time";
        EXPECT_TRUE(first > 0 && of[first - 1].held) << "no look found it held before it was found free";
        const bool stirred = std::any_of(stirs.begin(), stirs.end(), [&](const auto& stir) {
            return stir.at >= from - 1e-3 && stir.at < of[taken].at + 1e-3;
        });
        if (!stirred) {
            EXPECT_NEAR(of[taken].at - from, kSettlingTime, 1e-3)
                << "not taken at the end of its settling time";
            for (double check : kSettlingChecks)
                EXPECT_TRUE(
                    std::any_of(of.begin() + long(first), of.begin() + long(taken) + 1,
                                [&](const auto& f) { return std::abs(f.at - (from + check)) < 1e-3; }))
                    << "no look " << check << " s after it was found free";
            continue;
        }
        for (size_t i = first + 1; i <= taken; ++i)
            EXPECT_LE(of[i].at - of[i - 1].at, kLongestSettlingStep + 1e-3)
                << "no look between " << of[i - 1].at << " and " << of[i].at;
        for (const auto& stir : stirs) {
            if (stir.at < from - 1e-3 || stir.at >= of[taken].at - 1e-3) continue;
            EXPECT_TRUE(std::any_of(of.begin() + long(first), of.begin() + long(taken) + 1,
                                    [&](const auto& f) {
                                        return f.at > stir.at - 1e-3 &&
                                               f.at < stir.at + kSettlingChecks[0] + 1e-3;
                                    }))
                << "no look soon after the window at " << stir.at;
        }
        double lastStir = from;
        for (const auto& stir : stirs)
            if (stir.at < of[taken].at - 1e-3) lastStir = std::max(lastStir, stir.at);
        EXPECT_GE(of[taken].at, std::min(lastStir + kSettlingTime, from + kLongestSettling) - 1e-3)
            << "taken before the settling time after the window at " << lastStir;
    }
}

constexpr uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr uint32_t kCarbonControlOption = controlKey | optionKey;

class LooksAtARefusedKey : public HotKeysAsTheDesktopChanges {};
}  // namespace

// Another program lets its key go for 1.4 s around one of the idle agent's looks at the refused
// shortcut, and again around the moment 12 s later, and holds it in between and after: three times
// over, the key stays the program's (its grab back succeeds each time) and nothing is said. Let go
// for good, the key becomes the shortcut's within 30 s, told once; and the agent's own record shows
// that it was taken only after every settling check from a look that found it free had found it
// free.
TEST_F(LooksAtARefusedKey, AKeyLetGoOnlyAroundTwoLooksTwelveSecondsApartStaysItsHolders) {
    X11HotKeysTesting::recordLooks(true);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));
    auto letGoAround = [&](double at) {
        until(at - 0.7);
        x11.letGoOfKey(XK_k, kControlAlt);
        until(at + 0.7);
        ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt)) << "the program could not take its key back";
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        const auto look = X11HotKeysTesting::nextLook();
        ASSERT_TRUE(look) << "the refused key is not looked at";
        letGoAround(*look);
        letGoAround(*look + kSettlingTime);
        until(*look + 2 * kSettlingTime);
        EXPECT_FALSE(monitor->isShortcutRegistered(shortcut));
        const auto of = findingsOf(uint16_t(kKeyK), kCarbonControlOption);
        EXPECT_TRUE(std::any_of(of.begin(), of.end(), [&](const auto& f) {
            return !f.held && std::abs(f.at - *look) < 1e-3;
        })) << "the look the key was let go around did not find it free";
    }
    EXPECT_EQ(told(), "");

    const double letGo = clock->monotonic();
    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of being let go";
    EXPECT_LE(clock->monotonic() - letGo, 30);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
    X11HotKeysTesting::recordLooks(false);
}

namespace {
// Whether the agent's connection hears of the windows made, shown or gone on the root; once this
// returns, the server has carried out what the agent asked before.
bool rootsWindowsWatched() {
    auto* c = X11Desktop::current()->connection();
    const xcb_window_t root = X11Desktop::current()->root();
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr);
    const bool watched = attributes && (attributes->your_event_mask & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    std::free(attributes);
    return watched;
}
}  // namespace

namespace {
// Makes a window on the root and lets go of it unshown, as a client that asks the window manager
// something through it does; once this returns, the agent has handled the window's going.
xcb_window_t makeAndLetGoUnshown(xcb_connection_t* c, xcb_window_t root) {
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 42, 42, 42, 42, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_destroy_window(c, window);
    roundTrip(c);
    const size_t before = X11HotKeysTesting::stirs().size();
    const bool seen = eventually([&] {
        RunLoop::runUntilIdle();
        const auto stirs = X11HotKeysTesting::stirs();
        return stirs.size() > before && stirs.back().window == window;
    });
    EXPECT_TRUE(seen) << "the agent did not see the window go";
    return window;
}

// The first look that found the combination free since it was last found held.
std::optional<double> firstFreeFinding(uint16_t keyCode, uint32_t modifiers) {
    std::optional<double> first;
    for (const auto& finding : findingsOf(keyCode, modifiers)) {
        if (finding.held)
            first.reset();
        else if (!first)
            first = finding.at;
    }
    return first;
}

// When the combination was taken, once.
std::optional<double> takenAt(uint16_t keyCode, uint32_t modifiers) {
    for (const auto& finding : findingsOf(keyCode, modifiers))
        if (!finding.held && !finding.kept) return finding.at;
    return std::nullopt;
}
}  // namespace

// A key let go of for good while another client makes a window on the root and lets go of it
// unshown, halfway through the looks that follow its first free finding, as a manager's reload
// does between binding keys again: those looks all find it free, yet it is not taken at their end;
// the next look comes at the settling pace, and it is taken the settling time after the window,
// within its bound past the first free finding (here, 15 s past it), told once.
TEST_F(LooksAtARefusedKey, AWindowMadeAndLetGoUnshownWhileAFreedKeySettlesStartsItsLooksAgain) {
    X11HotKeysTesting::recordLooks(true);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));
    x11.letGoOfKey(XK_k, kControlAlt);
    const auto look = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(look) << "the refused key is not looked at";
    until(*look + 3.75);
    const auto planned = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(planned && *planned < *look + kSettlingTime + 1e-3)
        << "no settling look after a free finding";

    ASSERT_TRUE(rootsWindowsWatched());
    const double stir = clock->monotonic();
    makeAndLetGoUnshown(x11.connection(), x11.root());
    const auto next = X11HotKeysTesting::nextLook();
    EXPECT_TRUE(next && *next < stir + 0.25 + 1e-3) << "the looks did not go on at the settling pace";
    until(*look + kSettlingTime + 0.5);
    EXPECT_FALSE(monitor->isShortcutRegistered(shortcut)) << "taken at the end of looks a window fell in";

    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of the window";
    EXPECT_LE(clock->monotonic() - stir, 30);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(taken);
    EXPECT_NEAR(*taken, std::min(stir + kSettlingTime, *look + kLongestSettling), 1e-3);
    X11HotKeysTesting::recordLooks(false);
}

// A client that keeps asking the window manager something through windows it lets go unshown (a
// panel that asks every second; here ten a second, then one) keeps a key freed for good from the
// agent no longer than the bound past the look that first found it free: the key is taken then,
// within 30 s of being let go, and told once. While the windows come ten a second, a look follows
// each within a quarter second: none pushes the next look on.
TEST_F(LooksAtARefusedKey, WindowsLetGoUnshownOneAfterAnotherKeepAFreedKeyOnlyToTheirBound) {
    X11HotKeysTesting::recordLooks(true);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    const double letGo = clock->monotonic();
    x11.letGoOfKey(XK_k, kControlAlt);
    const auto look = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(look) << "the refused key is not looked at";
    until(*look);
    const auto free = firstFreeFinding(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(free && std::abs(*free - *look) < 1e-3) << "the look did not find the key free";
    ASSERT_TRUE(rootsWindowsWatched());

    const size_t looksBefore = X11HotKeysTesting::looks().size();
    for (int window = 0; window < 30; ++window) {
        makeAndLetGoUnshown(x11.connection(), x11.root());
        clock->advance(0.1);
        RunLoop::runUntilIdle();
    }
    const auto looks = X11HotKeysTesting::looks();
    EXPECT_GE(looks.size() - looksBefore, 8u) << "the windows pushed the looks on";
    for (const auto& stir : X11HotKeysTesting::stirs())
        EXPECT_TRUE(std::any_of(looks.begin(), looks.end(),
                                [&](double at) { return at > stir.at - 1e-3 && at < stir.at + 0.25 + 1e-3; }))
            << "no look within a quarter second of the window at " << stir.at;

    double nextWindow = clock->monotonic();
    while (!monitor->isShortcutRegistered(shortcut) && clock->monotonic() < letGo + 30) {
        if (clock->monotonic() >= nextWindow - 1e-9) {
            makeAndLetGoUnshown(x11.connection(), x11.root());
            nextWindow += 1;
        }
        clock->advance(0.25);
        RunLoop::runUntilIdle();
    }
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of being let go\n"
                                                         << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(taken);
    EXPECT_NEAR(*taken - *free, kLongestSettling, 1e-3)
        << "not taken at the bound past its first free finding";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥K" + kAgain);
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
    X11HotKeysTesting::recordLooks(false);
}

// The window manager's own windows, made on the root and let go unshown as it runs, tell nothing;
// another client's do. The test's own connection names itself the manager here.
TEST_F(LooksAtARefusedKey, WindowsTheWindowManagerMakesAndLetsGoTellNothing) {
    X11HotKeysTesting::recordLooks(true);
    nameWindowManager("_NET_SUPPORTING_WM_CHECK");
    settle();
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    x11.letGoOfKey(XK_k, kControlAlt);
    const auto look = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(look) << "the refused key is not looked at";
    until(*look);
    ASSERT_TRUE(firstFreeFinding(uint16_t(kKeyK), kCarbonControlOption))
        << "the look did not find the key free";
    ASSERT_TRUE(rootsWindowsWatched());

    auto* managers = x11.connection();
    const xcb_window_t own = xcb_generate_id(managers);
    xcb_create_window(managers, XCB_COPY_FROM_PARENT, own, x11.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_destroy_window(managers, own);
    roundTrip(managers);
    xcb_connection_t* other = xcb_connect(x11.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t others = makeAndLetGoUnshown(other, x11.root());
    const auto stirs = X11HotKeysTesting::stirs();
    ASSERT_EQ(stirs.size(), 1u);
    EXPECT_EQ(stirs[0].window, others);
    xcb_disconnect(other);
    X11HotKeysTesting::recordLooks(false);
}

// Without a window manager a window is shown on the root itself: one shown and gone tells nothing,
// one let go unshown does.
TEST_F(LooksAtARefusedKey, AWindowShownOnTheRootAndGoneTellsNothing) {
    X11HotKeysTesting::recordLooks(true);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    x11.letGoOfKey(XK_k, kControlAlt);
    ASSERT_TRUE(X11HotKeysTesting::nextLook());
    until(*X11HotKeysTesting::nextLook());
    ASSERT_TRUE(rootsWindowsWatched());
    auto* c = x11.connection();
    const xcb_window_t shown = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, shown, x11.root(), 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, shown);
    xcb_destroy_window(c, shown);
    const xcb_window_t unshown = makeAndLetGoUnshown(c, x11.root());
    const auto stirs = X11HotKeysTesting::stirs();
    ASSERT_EQ(stirs.size(), 1u);
    EXPECT_EQ(stirs[0].window, unshown);
    X11HotKeysTesting::recordLooks(false);
}

// The root's windows are watched only while a key found free settles: not while the key is held,
// however long, nor once it was found held again, taken, given up (its shortcut removed) or grabbed
// by another program just before the agent's grab. What another part of the agent selected on the
// root stays selected after.
TEST_F(LooksAtARefusedKey, TheRootsWindowsAreWatchedOnlyWhileAFreedKeySettles) {
    const auto removed = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_l, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(removed, [] {}));
    x11.letGoOfKey(XK_l, kControlAlt);
    ASSERT_TRUE(X11HotKeysTesting::nextLook());
    until(*X11HotKeysTesting::nextLook());
    ASSERT_TRUE(rootsWindowsWatched());
    monitor->unregisterShortcut(removed);
    idle(1);
    EXPECT_FALSE(rootsWindowsWatched()) << "watched once the shortcut whose key settled was removed";

    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    idle(40);
    EXPECT_FALSE(rootsWindowsWatched()) << "watched while the key is held";
    x11.letGoOfKey(XK_k, kControlAlt);
    ASSERT_TRUE(X11HotKeysTesting::nextLook());
    until(*X11HotKeysTesting::nextLook());
    EXPECT_TRUE(rootsWindowsWatched()) << "not watched while the freed key settles";
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    ASSERT_TRUE(X11HotKeysTesting::nextLook());
    until(*X11HotKeysTesting::nextLook());
    EXPECT_FALSE(rootsWindowsWatched()) << "watched once the key was found held again";
    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    ASSERT_TRUE(monitor->isShortcutRegistered(shortcut));
    EXPECT_FALSE(rootsWindowsWatched()) << "watched once the key was taken";

    ASSERT_TRUE(x11.grabKey(XK_l, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(removed, [] {}));
    x11.letGoOfKey(XK_l, kControlAlt);
    X11HotKeysTesting::beforeNextGrab([&] { EXPECT_TRUE(x11.grabKey(XK_l, kControlAlt)); });
    idle(30);
    X11HotKeysTesting::beforeNextGrab({});
    EXPECT_FALSE(monitor->isShortcutRegistered(removed));
    EXPECT_FALSE(rootsWindowsWatched()) << "watched once another program grabbed the key before the agent";
    monitor->unregisterShortcut(removed);

    X11Desktop::current()->selectEvents(X11Desktop::current()->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    const auto other = MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_y, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(other, [] {}));
    x11.letGoOfKey(XK_y, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(other); });
    ASSERT_TRUE(monitor->isShortcutRegistered(other));
    EXPECT_TRUE(rootsWindowsWatched()) << "what another part selected went with the watch";
}

// Once no shortcut is refused its key, the agent looks at keys no more: not after the key it was
// refused was let go and taken, nor once the shortcut refused was removed (the look after that
// forgets it).
TEST_F(LooksAtARefusedKey, NoLookComesOnceNoShortcutIsRefused) {
    X11HotKeysTesting::recordLooks(true);
    const auto taken = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(taken, [] {}));
    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(taken); });
    ASSERT_TRUE(monitor->isShortcutRegistered(taken));
    EXPECT_FALSE(X11HotKeysTesting::nextLook()) << "a look is planned once the key was taken";
    X11HotKeysTesting::recordLooks(true);
    idle(60);
    EXPECT_EQ(X11HotKeysTesting::looks().size(), 0u) << "looks came once the key was taken";

    const auto removed = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_l, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(removed, [] {}));
    monitor->unregisterShortcut(removed);
    idle(30);
    EXPECT_FALSE(X11HotKeysTesting::nextLook()) << "a look is planned once the refused shortcut went";
    X11HotKeysTesting::recordLooks(true);
    idle(60);
    EXPECT_EQ(X11HotKeysTesting::looks().size(), 0u) << "looks came once the refused shortcut went";
    X11HotKeysTesting::recordLooks(false);
}

// The recorder asks whether another program holds a combination no shortcut of ours wants: once the
// program lets go, the combination is free at once, and the agent looks at nothing.
TEST_F(LooksAtARefusedKey, ACombinationTheRecorderOnlyAskedAboutIsFreeOnceLetGo) {
    MASShortcutValidator validator;
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_TRUE(validator.isShortcutAlreadyTakenBySystem(*shortcut, nullptr));
    x11.letGoOfKey(XK_k, kControlAlt);
    EXPECT_FALSE(validator.isShortcutAlreadyTakenBySystem(*shortcut, nullptr));
    EXPECT_FALSE(X11HotKeysTesting::nextLook()) << "the agent looks at a combination no shortcut wants";
    EXPECT_EQ(told(), "");
}

// Every check (the idle looks at a refused key, a change of window manager) keeps the grabs of the
// hot keys whose keys stay where they were: another program that grabs a hot key's key the moment
// the agent lets go of it would keep it. None gets the chance, and the hot key fires after.
TEST_F(LooksAtARefusedKey, EveryCheckKeepsTheGrabsOfHotKeysItFindsInPlace) {
    X11HotKeysTesting::recordLooks(true);
    const auto refused = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               hotKey = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(refused, [] {}));
    int fired = 0;
    ASSERT_TRUE(monitor->registerShortcut(hotKey, [&] { ++fired; }));
    bool grabbedInBetween = false;
    X11HotKeysTesting::beforeNextGrab([&] { grabbedInBetween = x11.grabKey(XK_l, kControlAlt); });
    idle(31);
    EXPECT_GE(X11HotKeysTesting::looks().size(), 2u);
    nameWindowManager("_NET_SUPPORTING_WM_CHECK");
    settle();
    X11HotKeysTesting::beforeNextGrab({});
    EXPECT_FALSE(grabbedInBetween) << "a check let go of the hot key's grab";
    EXPECT_TRUE(monitor->isShortcutRegistered(hotKey));
    EXPECT_TRUE(runsOnPress([&] { x11.press(XK_l, {XK_Control_L, XK_Alt_L}); }, fired));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));
    X11HotKeysTesting::recordLooks(false);
}

// Shortcuts refused again and again while one is refused (a user trying them in turn, every 5 s)
// do not push the next look back: the looks come every 15 s.
TEST_F(LooksAtARefusedKey, RefusalsOneAfterAnotherDoNotPushTheNextLookBack) {
    X11HotKeysTesting::recordLooks(true);
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               y = MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    ASSERT_TRUE(x11.grabKey(XK_y, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    const double start = clock->monotonic();
    for (int attempt = 0; attempt < 12; ++attempt) {
        monitor->unregisterShortcut(y);
        EXPECT_FALSE(monitor->registerShortcut(y, [] {}));
        idle(5);
    }
    const auto looks = X11HotKeysTesting::looks();
    ASSERT_EQ(looks.size(), 4u) << "the refusals pushed the looks back";
    for (size_t i = 0; i < looks.size(); ++i) EXPECT_NEAR(looks[i], start + 15 * double(i + 1), 1e-3);
    X11HotKeysTesting::recordLooks(false);
}

namespace {
// herbstluftwm with the configuration its package installs, whose reload unbinds every key and
// binds them again one process per line: Alt+2 is free for between half a second and seconds of
// each reload. The manager runs in real time; the agent's clock follows it in quarter seconds where
// what the manager does meanwhile matters.
class HotKeysUnderStockHerbstluftwm : public UnderAWindowManagersOwnKeys {
  protected:
    HotKeysUnderStockHerbstluftwm() : UnderAWindowManagersOwnKeys(WindowManager::herbstluftwm, true) {}

    void SetUp() override {
        UnderAWindowManagersOwnKeys::SetUp();
        X11HotKeysTesting::recordLooks(true);
    }
    void TearDown() override {
        X11HotKeysTesting::recordLooks(false);
        UnderAWindowManagersOwnKeys::TearDown();
    }

    bool managerHolds() {
        const auto second = x11.desktopKeys().second;
        return x11.keyTakenByAnother(second.key, second.mask);
    }

    // The manager's configuration has been read whole, Alt+2 bound and Alt+I, its last binding, too,
    // and no reload of it still runs, which would let go of them again. Reloads that follow one
    // another faster than a loaded machine runs their hundred or so processes pile up: the last may
    // end many minutes after it was asked for.
    bool managerSettled() {
        return x11.asItsPiledRunsEnd(
            [&] { return managerHolds() && x11.keyTakenByAnother(XK_i, XCB_MOD_MASK_1); });
    }

    // What of the manager's state a wait for it did not see.
    std::string managerState() {
        std::string out =
            x11.failure() + "\nAlt+2 held by another: " + std::to_string(managerHolds()) +
            ", Alt+I held by another: " + std::to_string(x11.keyTakenByAnother(XK_i, XCB_MOD_MASK_1)) +
            "\nits configuration's processes:";
        for (pid_t process : x11.windowManagerDescendants()) {
            std::string command = readWhole("/proc/" + std::to_string(process) + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            out += "\n  " + std::to_string(process) + ": " + command;
        }
        return out;
    }

    // A file of /proc as it reads now; empty once its process has ended.
    static std::string readWhole(const std::filesystem::path& path) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return {};
        std::string out;
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, got);
        std::fclose(file);
        return out;
    }

    // Alt+2 bound again, whatever else the manager's configuration still binds.
    bool managerHoldsAgain() {
        return x11.asItsConfigurationRuns([&] { return managerHolds(); });
    }

    // The agent's clock moved on with the wall clock, a quarter second at a time, for `seconds`;
    // `each` runs at every step, with the seconds gone.
    void inRealTime(
        double seconds, const std::function<void(double)>& each = [](double) {}) {
        const auto start = std::chrono::steady_clock::now();
        for (double gone = 0.25; gone <= seconds + 1e-9; gone += 0.25) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(gone));
            roundTrip(x11.connection());
            RunLoop::runUntilIdle();
            clock->advance(0.25);
            RunLoop::runUntilIdle();
            each(gone);
        }
    }

    // Reloads the manager, and moves the agent's clock on to `at` once its key is seen free: false
    // when it was not seen free.
    bool reloadAndLookAt(double at) {
        until(at - 0.01);
        if (!x11.reloadWindowManager()) return false;
        const bool seenFree = x11.asItsConfigurationRuns([&] { return !managerHolds(); });
        until(at);
        return seenFree;
    }

    // The manager holds its key again, its reloads done, and keeps it: a press shows its second tag
    // (and the first key its first), the shortcut stays refused and nothing is said.
    void expectManagersKeysAfterReloads(const std::shared_ptr<MASShortcut>& managers) {
        EXPECT_FALSE(monitor->isShortcutRegistered(managers))
            << "taken during the reloads\n"
            << recordOf(uint16_t(managers->keyCode()), optionKey);
        ASSERT_TRUE(managerSettled()) << "the manager's reloads did not end\n" << managerState();
        settle();
        const auto [first, second] = x11.desktopKeys();
        EXPECT_TRUE(showsOnPress(second, 1));
        EXPECT_TRUE(showsOnPress(first, 0));
        EXPECT_FALSE(monitor->isShortcutRegistered(managers));
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(told(), "");
    }

    // How many of the agent's findings of the manager's key were free.
    size_t freeFindings(const std::shared_ptr<MASShortcut>& managers) {
        const auto of = findingsOf(uint16_t(managers->keyCode()), optionKey);
        return size_t(std::count_if(of.begin(), of.end(), [](const auto& f) { return !f.held; }));
    }
};

class ReloadsInPairs : public HotKeysUnderStockHerbstluftwm, public ::testing::WithParamInterface<int> {};
}  // namespace

// The manager reloaded while the idle agent looks at its key (seen free then), and again the
// settling time later, then left at rest: after each pair the key is the manager's, a press of it
// switches the manager's tag, and nothing is said. Eight pairs, one in each of eight runs. Between
// the reloads the agent's clock waits for the manager to hold its key again.
TEST_P(ReloadsInPairs, TwelveSecondsApartLeaveTheManagerItsKeys) {
    const auto managers = refuseManagersKey();
    {
        ASSERT_TRUE(managerHoldsAgain());
        const auto look = X11HotKeysTesting::nextLook();
        ASSERT_TRUE(look) << "the refused key is not looked at";
        const size_t before = freeFindings(managers);
        ASSERT_TRUE(reloadAndLookAt(*look));
        EXPECT_GT(freeFindings(managers), before) << "the look did not find the key free";
        inRealTime(4);
        ASSERT_TRUE(managerHoldsAgain());
        ASSERT_TRUE(reloadAndLookAt(*look + 12));
        inRealTime(4);
        EXPECT_FALSE(monitor->isShortcutRegistered(managers)) << "taken while the manager binds it";
    }
    expectManagersKeysAfterReloads(managers);
    expectEveryTakingSettled(uint16_t(managers->keyCode()), optionKey);
}

INSTANTIATE_TEST_SUITE_P(, ReloadsInPairs, ::testing::Range(1, 9));

namespace {
// One span of the soak: five of them make its 150 s, each short enough for a loaded machine.
class ReloadedEveryFewSeconds : public HotKeysUnderStockHerbstluftwm,
                                public ::testing::WithParamInterface<int> {};
}  // namespace

// The manager reloaded every 2 to 7 s, at random (the seed is printed), for 30 s
// (QUORVANE_RELOAD_SECONDS sets another span): its keys stay its own. Under load a reload's hundred
// processes outlast the pause before the next, so that its key is free for seconds at a time and held
// for moments in between.
TEST_P(ReloadedEveryFewSeconds, KeepsItsKeys) {
    const char* span = std::getenv("QUORVANE_RELOAD_SECONDS");
    const double seconds = span ? std::atof(span) : 30;
    const auto managers = refuseManagersKey();
    const auto seed = std::random_device()();
    std::mt19937 random(seed);
    RecordProperty("seed", std::to_string(seed));
    std::uniform_real_distribution<double> pause(2, 7);
    double next = pause(random);
    int reloads = 0;
    inRealTime(seconds, [&](double gone) {
        if (gone < next) return;
        EXPECT_TRUE(x11.reloadWindowManager());
        ++reloads;
        next = gone + pause(random);
    });
    EXPECT_GE(reloads, int(seconds / 7));
    expectManagersKeysAfterReloads(managers);
    expectEveryTakingSettled(uint16_t(managers->keyCode()), optionKey);
    // At the idle pace a span has two or three looks, each of which may fall where the key is held.
    EXPECT_GT(findingsOf(uint16_t(managers->keyCode()), optionKey).size(), 1u)
        << "seed " << seed << ": no look at the key";
}

INSTANTIATE_TEST_SUITE_P(, ReloadedEveryFewSeconds, ::testing::Range(1, 6));

// The user takes the manager's binding of Alt+2 out of its configuration and reloads it: once the
// reload is done, the key becomes the shortcut's within 30 s, told once, and fires.
TEST_F(HotKeysUnderStockHerbstluftwm, ABindingRemovedAndReloadedBecomesAHotKey) {
    const auto managers = refuseManagersKey();
    ASSERT_TRUE(managerSettled()) << managerState();
    ASSERT_TRUE(x11.unbindSecondDesktopKey());
    ASSERT_TRUE(x11.reloadWindowManager());
    // Its last binding, Alt+I, held again with Alt+2 free, and the rest of its configuration run: the
    // reload is done. (Each of its processes makes a window, which starts the key's looks again.)
    ASSERT_TRUE(x11.asItsConfigurationRuns(
        [&] { return x11.keyTakenByAnother(XK_i, XCB_MOD_MASK_1) && !managerHolds(); }, true))
        << managerState();
    const double reloaded = clock->monotonic();
    idle(30, [&] { return monitor->isShortcutRegistered(managers); });
    EXPECT_TRUE(monitor->isShortcutRegistered(managers))
        << "not taken within 30 s of the reload, done at " << reloaded << "\n"
        << recordOf(uint16_t(managers->keyCode()), optionKey);
    EXPECT_EQ(told(), "MASShortcut: " + managers->description() + kAgain);
    const auto second = x11.desktopKeys().second;
    EXPECT_TRUE(runsOnPress([&] { x11.press(second.key, second.modifiers); }, taken));
    expectEveryTakingSettled(uint16_t(managers->keyCode()), optionKey);
}

namespace {
// herbstluftwm's own processes asking it something, as a reload of its configuration runs them: each
// run is a shell the manager started, which runs herbstclient (whose window on the root asks the
// manager and goes unshown) once for each line written to it. The manager is held while each asks,
// as a loaded machine holds it: the window and its maker are there when the agent hears of it.
class RunsOfTheManagersConfiguration : public HotKeysAsTheDesktopChanges {
  protected:
    RunsOfTheManagersConfiguration()
        : HotKeysAsTheDesktopChanges({.windowManager = WindowManager::herbstluftwm}) {}

    void TearDown() override {
        for (int run : runs_) close(run);
        X11HotKeysTesting::recordLooks(false);
        HotKeysAsTheDesktopChanges::TearDown();
    }

    // A new run, once the manager started it; what is written to the descriptor are its lines.
    int startRun() {
        const auto fifo = std::filesystem::path(::testing::TempDir()) /
                          ("quorvane-run-" + std::to_string(getpid()) + "-" + std::to_string(runs_.size()));
        std::filesystem::remove(fifo);
        if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
        // Read and write: the open does not wait for the shell.
        const int run = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        runs_.push_back(run);
        const auto before = x11.windowManagerDescendants();
        // A manager that has just started may not hear of a client that asks it before it listens,
        // which then waits for good: asked again, a few times.
        bool begun = false, asked = false;
        for (int ask = 0; ask < 3 && !begun; ++ask) {
            const auto windows = rootsChildren();
            x11.startClient({"/usr/bin/herbstclient", "spawn", "/bin/sh", "-c",
                             "while read -r line; do herbstclient true; done <'" + fifo.string() + "'"});
            // Started, and the window that asked for it gone.
            const auto until = std::chrono::steady_clock::now() + kTestPatience / 2;
            while (!(begun && asked) && std::chrono::steady_clock::now() < until) {
                const auto now = x11.windowManagerDescendants();
                begun = std::any_of(now.begin(), now.end(), [&](pid_t p) {
                    return std::find(before.begin(), before.end(), p) == before.end();
                });
                asked = !madeSince(windows);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_TRUE(begun && asked) << (begun ? "" : "no new process of the manager's; ")
                                    << (asked ? "" : "a window made on the root stays");
        return begun && asked ? run : -1;
    }

    // One window of the run's, made while the manager is held: true once the agent heard of it go as
    // one of the manager's own.
    bool askThrough(int run) {
        const auto windowsBefore = rootsChildren();
        const size_t stirsBefore = managersStirs().size();
        const pid_t manager = x11.windowManagerPid();
        kill(manager, SIGSTOP);
        const bool made = write(run, "\n", 1) == 1 && eventually([&] { return madeSince(windowsBefore); });
        // The server wrote the agent of the window in the same pass as it answered the look above, but
        // may have woken us first; once it answers again, that pass is over and the agent's socket
        // holds the notice.
        roundTrip(x11.connection());
        RunLoop::runUntilIdle();
        kill(manager, SIGCONT);
        return made && eventually([&] {
                   RunLoop::runUntilIdle();
                   return managersStirs().size() > stirsBefore;
               });
    }

    static std::vector<X11HotKeysTesting::Stir> managersStirs() {
        std::vector<X11HotKeysTesting::Stir> of;
        for (const auto& stir : X11HotKeysTesting::stirs())
            if (stir.byManager) of.push_back(stir);
        return of;
    }

    std::vector<xcb_window_t> rootsChildren() {
        auto* tree =
            xcb_query_tree_reply(x11.connection(), xcb_query_tree(x11.connection(), x11.root()), nullptr);
        std::vector<xcb_window_t> children;
        if (tree)
            children.assign(xcb_query_tree_children(tree),
                            xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
        std::free(tree);
        return children;
    }

    // A window on the root that was not there before, made by another client than the manager: one
    // that has just started makes windows of its own as it first answers a client.
    bool madeSince(const std::vector<xcb_window_t>& before) {
        const auto now = rootsChildren();
        const uint32_t client = xcb_get_setup(x11.connection())->resource_id_mask;
        const xcb_window_t manager = x11.windowManagerCheck() & ~client;
        return std::any_of(now.begin(), now.end(), [&](xcb_window_t window) {
            return (window & ~client) != manager &&
                   std::find(before.begin(), before.end(), window) == before.end();
        });
    }

    // The agent's clock moved on to `at` a quarter second at a time, as its timers would wake it.
    void stepTo(double at) {
        while (clock->monotonic() < at - 1e-9) {
            clock->advance(std::min(0.25, at - clock->monotonic()));
            RunLoop::runUntilIdle();
        }
    }

    // What ties a freed key to the runs of the manager's configuration, as a reload's unbinding and
    // binding again of the manager's keys would: nothing, or a window of a run that came while it
    // was let go, then held again and found held before it was let go once more.
    enum class Tie { none, boundAgainAsARunWent };

    // A key of the test's own, refused, then let go for good: the look that first found it free.
    // `run` is the run the tie uses.
    std::optional<double> freedKey(const std::shared_ptr<MASShortcut>& shortcut, Tie tie = Tie::none,
                                   int* run = nullptr) {
        settle();  // the manager's start
        X11HotKeysTesting::recordLooks(true);
        EXPECT_TRUE(x11.grabKey(XK_k, kControlAlt));
        EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
        settle();  // the test's own keyboard starting to type
        if (tie == Tie::boundAgainAsARunWent) {
            if (!letGoUntilFoundFree()) return std::nullopt;
            EXPECT_TRUE(askThrough(*run)) << "the agent did not take the window for the manager's own";
            EXPECT_TRUE(x11.grabKey(XK_k, kControlAlt));
            const auto look = X11HotKeysTesting::nextLook();
            if (!look) return std::nullopt;
            until(*look);
            const auto of = findingsOf(uint16_t(kKeyK), kCarbonControlOption);
            EXPECT_TRUE(!of.empty() && of.back().held) << "the look did not find the key held again";
        }
        return letGoUntilFoundFree();
    }

    // Lets go of the test's key and moves on to the look that finds it free: that look's time.
    std::optional<double> letGoUntilFoundFree() {
        x11.letGoOfKey(XK_k, kControlAlt);
        const auto look = X11HotKeysTesting::nextLook();
        if (!look) return std::nullopt;
        until(*look);
        EXPECT_TRUE(rootsWindowsWatched()) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
        return firstFreeFinding(uint16_t(kKeyK), kCarbonControlOption);
    }

  private:
    std::vector<int> runs_;
};
}  // namespace

// A key its holder let go as a run of the manager's configuration came and bound again, then let go
// once more; a run started every 3 s, each asking once, for twice as long as other clients' windows
// may keep a freed key: the key stays free of the agent while they come, and is taken the settling
// time after the last, told once.
TEST_F(RunsOfTheManagersConfiguration, EachNewRunKeepsAKeyBoundAgainBeforeThroughTheSettlingTimeAfterIt) {
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    std::vector<int> runs;
    for (int run = 0; run < 11; ++run) runs.push_back(startRun());
    ASSERT_TRUE(std::none_of(runs.begin(), runs.end(), [](int run) { return run < 0; }))
        << "the manager did not start every run";
    int rebinding = runs.back();
    runs.pop_back();
    const auto free = freedKey(shortcut, Tie::boundAgainAsARunWent, &rebinding);
    ASSERT_TRUE(free) << "the look did not find the key free";
    for (size_t run = 0; run < runs.size(); ++run) {
        stepTo(*free + 1 + 3 * double(run));
        ASSERT_FALSE(monitor->isShortcutRegistered(shortcut))
            << "taken while the manager's configuration ran\n"
            << recordOf(uint16_t(kKeyK), kCarbonControlOption);
        ASSERT_TRUE(askThrough(runs[run])) << "the agent did not take the window for the manager's own\n"
                                           << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    }
    const double last = managersStirs().back().at;
    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    ASSERT_TRUE(monitor->isShortcutRegistered(shortcut)) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(taken);
    EXPECT_NEAR(*taken, last + kSettlingTime, 1e-3) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥K" + kAgain);
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
}

// One run that never ends (a panel the manager started, asking it every 3 s) keeps a freed key that
// was bound again as it ran no longer than its bound past its first window: taken then, while its
// windows still come.
TEST_F(RunsOfTheManagersConfiguration, ARunThatNeverEndsKeepsAKeyBoundAgainBeforeOnlyToItsBound) {
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    int run = startRun();
    ASSERT_GE(run, 0) << "the manager started no run";
    const auto free = freedKey(shortcut, Tie::boundAgainAsARunWent, &run);
    ASSERT_TRUE(free) << "the look did not find the key free";
    std::optional<double> first;
    for (double at = *free + 1; at < *free + kLongestRun + 15 && !monitor->isShortcutRegistered(shortcut);
         at += 3) {
        stepTo(at);
        if (monitor->isShortcutRegistered(shortcut)) break;
        ASSERT_TRUE(askThrough(run)) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
        if (!first) first = managersStirs().back().at;
    }
    ASSERT_TRUE(first);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(taken) << "not taken while the run went on\n"
                       << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    EXPECT_NEAR(*taken, std::max(*free, managersStirs().front().at) + kLongestRun, 1e-3)
        << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥K" + kAgain);
}

namespace {
// The manager ends, killed as a crash ends it, and is waited for (its process gone), or not yet (a
// zombie, as where whatever started it is busy).
class AManagerThatEnded : public RunsOfTheManagersConfiguration, public ::testing::WithParamInterface<bool> {
  protected:
    void TearDown() override {
        if (zombie_ > 0) waitpid(zombie_, nullptr, 0);
        RunsOfTheManagersConfiguration::TearDown();
    }

    void end() {
        if (GetParam()) {
            x11.stopWindowManager(SIGKILL);
            return;
        }
        zombie_ = x11.windowManagerPid();
        kill(zombie_, SIGKILL);
        EXPECT_TRUE(eventually([&] {
            const auto stat = ProcessStarts::of(zombie_);
            return stat && stat->ended;
        })) << "the manager did not end";
    }

  private:
    pid_t zombie_ = -1;
};
}  // namespace

// A new manager starts after one that ended, and names itself by a window of the number the old
// one's had: a run of the new one's configuration is the manager's as the old one's was, whose
// windows keep a freed key tied to the runs.
TEST_P(AManagerThatEnded, ANewOneOnTheWindowNumberOfTheOldOnesStartsTheManagersRuns) {
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    const int first = startRun();
    ASSERT_GE(first, 0) << "the manager started no run";
    ASSERT_TRUE(freedKey(shortcut)) << "the look did not find the key free";
    ASSERT_TRUE(askThrough(first)) << "the agent did not take the window for the manager's own\n"
                                   << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    const auto look = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(look);
    until(*look);
    ASSERT_FALSE(rootsWindowsWatched()) << recordOf(uint16_t(kKeyK), kCarbonControlOption);

    const xcb_window_t check = x11.windowManagerCheck();
    const pid_t ended = x11.windowManagerPid();
    end();
    ASSERT_TRUE(x11.startWindowManagerAfter(WindowManager::herbstluftwm));
    ASSERT_TRUE(eventually([&] { return x11.exists(check); }));
    ASSERT_EQ(x11.windowManagerCheck(), check) << "the new manager's window has another number";
    ASSERT_NE(x11.windowManagerPid(), ended);
    settle();  // the new manager's start
    const int second = startRun();
    ASSERT_GE(second, 0) << "the new manager started no run";
    settle();  // the agent checks every hot key again as the new manager first answers a client
    ASSERT_TRUE(letGoUntilFoundFree()) << "the look did not find the key free";
    EXPECT_TRUE(askThrough(second))
        << "the agent did not take the new manager's window for the manager's own\n"
        << recordOf(uint16_t(kKeyK), kCarbonControlOption);
}

INSTANTIATE_TEST_SUITE_P(, AManagerThatEnded, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WaitedFor" : "NotYetWaitedFor");
});

namespace {
// A program the user started through the manager's own bindings (`herbstclient spawn`, as a key
// bound to `spawn` runs it) is a child of the manager as a reload's script is; this one asks the
// manager something every second, or every three. It starts while the key is held, after it was
// refused, or once a look found the key free.
struct ProgramAsking {
    int every;  // seconds of the agent's clock
    bool startedOnceFree;
};

class AProgramTheManagerStarted : public RunsOfTheManagersConfiguration,
                                  public ::testing::WithParamInterface<ProgramAsking> {
  protected:
    // Started in a tick of its own of the clock processes' start times count in: later than the
    // agent's last look's, earlier than its next one's. A start within a look's tick counts as after
    // it, and as before it.
    int startProgram() {
        awaitNextTick();
        const int program = startRun();
        awaitNextTick();
        return program;
    }

    static void awaitNextTick() {
        const uint64_t before = ProcessStarts::now();
        EXPECT_TRUE(eventually([&] { return ProcessStarts::now() > before; }));
    }
};
}  // namespace

// A key another program let go for good, while such a program's windows come and go unshown: taken
// within 30 s of being let go, no later than the bound any client's windows have past the look that
// found it free, told once. Who made a window tells nothing of who held the key.
TEST_P(AProgramTheManagerStarted, KeepsAKeyLetGoForGoodNoLongerThanAnyOtherClient) {
    const auto [every, startedOnceFree] = GetParam();
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    settle();  // the manager's start
    X11HotKeysTesting::recordLooks(true);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    settle();  // the test's own keyboard starting to type
    int program = -1;
    if (!startedOnceFree) {
        program = startProgram();
        ASSERT_GE(program, 0) << "the manager did not start the program";
    }
    // Let go just after a look, which found it held: the longest wait for a look that finds it free.
    const auto look = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(look) << "the refused key is not looked at";
    until(*look);
    const double letGo = clock->monotonic();
    x11.letGoOfKey(XK_k, kControlAlt);
    for (double at = letGo + every; at <= letGo + 30 + 1e-9 && !monitor->isShortcutRegistered(shortcut);
         at += every) {
        stepTo(at);
        if (monitor->isShortcutRegistered(shortcut)) break;
        // Until a look finds the key free, the agent does not watch the windows come: the program's
        // windows meanwhile would tell nothing, and left to come on their own they would come while
        // the agent watches, out of the test's step.
        if (!rootsWindowsWatched()) continue;
        if (program < 0) {
            // The window that asked the manager to start it comes and goes as the agent watches.
            const size_t stirs = X11HotKeysTesting::stirs().size();
            program = startProgram();
            ASSERT_GE(program, 0) << "the manager did not start the program";
            ASSERT_TRUE(eventually([&] {
                RunLoop::runUntilIdle();
                return X11HotKeysTesting::stirs().size() > stirs;
            }));
        }
        ASSERT_TRUE(askThrough(program)) << "the agent did not take the window for the manager's own\n"
                                         << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    }
    ASSERT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of being let go\n"
                                                         << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    const auto free = firstFreeFinding(uint16_t(kKeyK), kCarbonControlOption);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(free && taken);
    EXPECT_NEAR(*taken, *free + kLongestSettling, 1e-3) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    EXPECT_LE(*taken - letGo, 30 + 1e-3);
    EXPECT_GE(managersStirs().size(), size_t(kLongestSettling / every) - 1)
        << "the program's windows were not the manager's run's";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥K" + kAgain);
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
}

INSTANTIATE_TEST_SUITE_P(, AProgramTheManagerStarted,
                         ::testing::Values(ProgramAsking{1, false}, ProgramAsking{3, false},
                                           ProgramAsking{1, true}, ProgramAsking{3, true}),
                         [](const auto& info) {
                             return std::string(info.param.startedOnceFree ? "StartedOnceFree"
                                                                           : "StartedWhileHeld") +
                                    "Every" + std::to_string(info.param.every) + "s";
                         });

namespace {
using Comes = X11WindowsComing::Kind;

struct WindowsComing {
    Comes comes;
    double every;  // seconds of the agent's clock
};

class AFreedKeyAsWindowsCome : public HotKeysAsTheDesktopChanges,
                               public ::testing::WithParamInterface<WindowsComing> {
  protected:
    AFreedKeyAsWindowsCome() : HotKeysAsTheDesktopChanges({.windowManager = WindowManager::openbox}) {}

    void TearDown() override {
        X11HotKeysTesting::recordLooks(false);
        HotKeysAsTheDesktopChanges::TearDown();
    }

    void comeOnce() { windows_.comeOnce(); }

  private:
    // The agent hears of a window it has listed going, as it lists them at a press.
    X11WindowsComing windows_{x11, GetParam().comes, [](xcb_window_t window) {
                                  X11Desktop::current()->selectEvents(window,
                                                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY);
                              }};
};
}  // namespace

// A key let go of for good while other clients make windows on the root every second or every
// three, as a desktop in use does: none of them starts its looks again. It is taken the settling
// time after the look that first found it free, within 30 s of being let go, told once.
TEST_P(AFreedKeyAsWindowsCome, IsTakenTheSettlingTimeAfterALookFoundItFree) {
    X11HotKeysTesting::recordLooks(true);
    const auto shortcut = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(shortcut, [] {}));
    idle(GetParam().every * 2.5);
    const double letGo = clock->monotonic();
    x11.letGoOfKey(XK_k, kControlAlt);
    double next = letGo;
    while (!monitor->isShortcutRegistered(shortcut) && clock->monotonic() < letGo + 30) {
        if (clock->monotonic() >= next - 1e-9) {
            comeOnce();
            RunLoop::runUntilIdle();
            next += GetParam().every;
        }
        clock->advance(0.25);
        RunLoop::runUntilIdle();
    }
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of being let go\n"
                                                         << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥K" + kAgain);
    EXPECT_TRUE(X11HotKeysTesting::stirs().empty()) << recordOf(uint16_t(kKeyK), kCarbonControlOption);
    const auto free = firstFreeFinding(uint16_t(kKeyK), kCarbonControlOption);
    const auto taken = takenAt(uint16_t(kKeyK), kCarbonControlOption);
    ASSERT_TRUE(free && taken);
    EXPECT_NEAR(*taken - *free, kSettlingTime, 1e-3);
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
}

namespace {
std::string nameOf(const ::testing::TestParamInfo<WindowsComing>& info) {
    return std::string(X11WindowsComing::nameOf(info.param.comes)) + "Every" +
           std::to_string(int(info.param.every)) + "s";
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    , AFreedKeyAsWindowsCome,
    ::testing::Values(WindowsComing{Comes::tooltipShownAndHidden, 1},
                      WindowsComing{Comes::popupLetGoUnshown, 1}, WindowsComing{Comes::managedWindow, 1},
                      WindowsComing{Comes::dialog, 1}, WindowsComing{Comes::terminal, 1},
                      WindowsComing{Comes::terminal, 3}, WindowsComing{Comes::tooltipShownAndHidden, 3},
                      WindowsComing{Comes::popupLetGoUnshown, 3}, WindowsComing{Comes::managedWindow, 3},
                      WindowsComing{Comes::dialog, 3}),
    nameOf);
