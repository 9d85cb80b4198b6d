// What the idle agent's looks at a refused hot key find, against a client that lets its key go only
// for moments, and against herbstluftwm reloading its stock configuration in real time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "platform/masshortcut/tests/HotKeysOnX11.h"

namespace {
// The settling checks from a look that found a key free: its last one falls on the settling time.
constexpr double kSettlingChecks[] = {0.25, 0.75, 1.75, 3.75, 7.75, 12};
constexpr double kSettlingTime = 12;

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
        out << ' ' << stir.at << std::hex << " 0x" << stir.window << std::dec;
    return out.str();
}

// Every taking of the combination (a finding of it free and not kept) came after findings of it
// free at every settling check from a look that found it free the settling time before, and at no
// other time found it held.
void expectEveryTakingSettled(uint16_t keyCode, uint32_t modifiers) {
    const auto of = findingsOf(keyCode, modifiers);
    for (size_t taken = 0; taken < of.size(); ++taken) {
        if (of[taken].held || of[taken].kept) continue;
        SCOPED_TRACE(of[taken].at);
        const double from = of[taken].at - kSettlingTime;
        bool startSeen = false;
        for (size_t i = 0; i < taken; ++i) {
            if (of[i].at < from - 1e-3) continue;
            EXPECT_FALSE(of[i].held) << "held at " << of[i].at - from << " s into its settling time";
            startSeen = startSeen || of[i].at < from + 1e-3;
        }
        EXPECT_TRUE(startSeen) << "no look found it free the settling time before";
        for (double check : kSettlingChecks)
            EXPECT_TRUE(std::any_of(of.begin(), of.begin() + long(taken) + 1,
                                    [&](const auto& f) { return std::abs(f.at - (from + check)) < 1e-3; }))
                << "no look " << check << " s after it was found free";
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

// A key let go of for good while another client makes a window on the root halfway through the
// looks that follow its first free finding, as a manager's reload does between binding keys again:
// those looks all find it free, yet it is not taken at their end; the next look comes at the settling
// pace, and it is taken after a whole settling time of looks begun after the window, within 30 s of
// it, told once.
TEST_F(LooksAtARefusedKey, AWindowMadeOnTheRootWhileAFreedKeySettlesStartsItsLooksAgain) {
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

    const double stir = clock->monotonic();
    auto* c = x11.connection();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x11.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    roundTrip(c);
    ASSERT_TRUE(handledUntil([&] { return X11HotKeysTesting::nextLook() != planned; }))
        << "the window made no difference to the looks";
    const auto next = X11HotKeysTesting::nextLook();
    EXPECT_TRUE(next && *next < stir + 0.25 + 1e-3) << "the looks did not go on at the settling pace";
    until(*look + kSettlingTime + 0.5);
    EXPECT_FALSE(monitor->isShortcutRegistered(shortcut)) << "taken at the end of looks a window fell in";

    idle(30, [&] { return monitor->isShortcutRegistered(shortcut); });
    EXPECT_TRUE(monitor->isShortcutRegistered(shortcut)) << "not taken within 30 s of the window";
    EXPECT_LE(clock->monotonic() - stir, 30);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    expectEveryTakingSettled(uint16_t(kKeyK), kCarbonControlOption);
    for (const auto& finding : findingsOf(uint16_t(kKeyK), kCarbonControlOption)) {
        if (finding.held || finding.kept) continue;
        EXPECT_GE(finding.at - kSettlingTime, stir - 1e-3) << "its looks began before the window";
    }
    xcb_destroy_window(c, window);
    roundTrip(c);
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
    // end minutes after it was asked for.
    bool managerSettled() {
        return x11.asItsConfigurationRuns(
            [&] { return managerHolds() && x11.keyTakenByAnother(XK_i, XCB_MOD_MASK_1); }, true);
    }

    // What of the manager's state a wait for it did not see.
    std::string managerState() {
        std::string out =
            "Alt+2 held by another: " + std::to_string(managerHolds()) +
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
