/*
 * Tests the window finder against a simulated desktop and the window geometry helpers. It covers
 * how the on-screen window list filters windows by height, layer and minimized state, and how
 * loose or tolerance-based matching decides whether a window belongs to a space. It also covers
 * which applications and accessibility windows are picked for a space, and that nothing is read
 * through accessibility without trust.
 */
#include <gtest/gtest.h>

#include "platform/windowserver/CGWindow.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {
class WindowFinder : public DesktopTest {
  protected:
    // Every fixture test starts with one screen and two applications, pids 101 and 102, which the
    // windows below belong to.
    WindowFinder() {
        desktop.plugScreen(kScreenA);
        desktop.addApplication(101, "Editor");
        desktop.addApplication(102, "Terminal");
    }
};

std::vector<int64_t> numbersOf(const std::vector<CGWindowDescription>& list) {
    std::vector<int64_t> out;
    for (auto& entry : list) out.push_back(entry.number);
    return out;
}

const Coordinates kSpace{100, 100, 500, 400};
}  // namespace

// A window 30 high is dropped and one 31 high is kept. A window on layer 24 and a minimized window
// are dropped too, so only windows 2 and 5 remain.
TEST_F(WindowFinder, WindowListKeepsOrdinaryWindowsTallerThanTheMinimum) {
    desktop.addWindow(windowAt(101, 1, {0, 0, 400, 30}));
    desktop.addWindow(windowAt(101, 2, {0, 0, 400, 31}));
    auto menu = windowAt(101, 3, {0, 0, 400, 300});
    menu.layer = 24;
    desktop.addWindow(menu);
    auto minimized = windowAt(102, 4, {0, 0, 400, 300});
    minimized.minimized = true;
    desktop.addWindow(minimized);
    desktop.addWindow(windowAt(102, 5, {0, 0, 400, 300}));

    EXPECT_EQ(numbersOf(onScreenWindowList(minimumWindowHeight)), (std::vector<int64_t>{2, 5}));
    EXPECT_EQ(windowBounds(onScreenWindowList(minimumWindowHeight).front()), (Coordinates{0, 0, 400, 31}));
}

TEST(WindowTests, LooseAndStrict) {
    struct Case {
        Coordinates window;
        bool loose;
        bool strict10;
    } cases[] = {
        {{81, 81, 519, 419}, true, false},    {{79, 100, 300, 300}, false, false},
        {{80, 80, 520, 420}, true, false},    {{120, 120, 300, 300}, true, false},
        {{105, 95, 510, 390}, true, true},    {{100, 100, 480, 400}, true, false},
        {{90, 90, 510, 410}, true, true},     {{89, 100, 500, 400}, true, false},
        {{100, 100, 500, 421}, false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(windowInsideSpace(c.window, kSpace, looseTolerance), c.loose)
            << c.window[0] << "," << c.window[1];
        EXPECT_EQ(windowMatchesSpace(c.window, kSpace, 10), c.strict10) << c.window[0] << "," << c.window[1];
        // An empty SpaceSize behaves as loose matching, and "+10" behaves as a tolerance of 10.
        EXPECT_EQ(windowInSpace(SpaceSize{}, c.window, kSpace, looseTolerance), c.loose);
        EXPECT_EQ(windowInSpace(parseSpaceSize("+10"), c.window, kSpace, looseTolerance), c.strict10);
    }
}

TEST(WindowTests, UnstorableSizeStopsTheProcess) {
    // Sizes that cannot be parsed end the process instead of returning a value.
    EXPECT_DEATH(parseSpaceSize(""), "Invalid space size");
    EXPECT_DEATH(parseSpaceSize("wide"), "Invalid space size");
}

TEST_F(WindowFinder, CandidatesAndPickedWindowsFollowTheSpace) {
    desktop.addWindow(windowAt(101, 1, {110, 110, 200, 200}));
    desktop.addWindow(windowAt(102, 2, {600, 100, 200, 200}));
    desktop.addWindow(windowAt(101, 3, {300, 200, 200, 200}));
    desktop.addWindow(windowAt(102, 4, {100, 100, 390, 300}));

    auto apps =
        spaceCandidateApps(onScreenWindowList(minimumWindowHeight), SpaceSize{}, kSpace, looseTolerance);
    std::vector<pid_t> pids;
    for (auto& app : apps) pids.push_back(app->pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{101, 101, 102}));

    auto windows = applicationWindows(AXUIElementCreateApplication(102));
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 2u);
    // "10" without a plus is accepted too. Of pid 102's two windows, only window 4 (100..490 by
    // 100..400) lies within 10 of the space's edges.
    auto inside = pickWindowInSpace(parseSpaceSize("10"), *windows, kSpace, looseTolerance);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]->window, 4u);
    EXPECT_TRUE(pickWindowInSpace(SpaceSize{}, {}, kSpace, looseTolerance).empty());

    auto front = frontAppWindows();
    ASSERT_EQ(front.size(), 2u);
    EXPECT_EQ(front[0]->window, 1u);
    EXPECT_EQ(windowSize(front[1]), (CGSize{200, 200}));
}

TEST_F(WindowFinder, AccessibilityReadsNothingWithoutTrust) {
    desktop.addWindow(windowAt(101, 1, {110, 110, 200, 200}));
    desktop.setTrusted(false);
    // Without trust, no window list is returned, the front application yields no windows, and no
    // position is read.
    EXPECT_FALSE(applicationWindows(AXUIElementCreateApplication(101)));
    EXPECT_TRUE(frontAppWindows().empty());
    EXPECT_FALSE(windowPosition(std::make_shared<const AXUIElement>(AXUIElement{101, 1})));
}
