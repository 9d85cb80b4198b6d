/*
 * Exercises the simulated window server through the public CG calls: how list options filter and
 * order windows, that each entry names its own owner, how plugging and unplugging screens moves
 * the main display, and when calls are recorded. Each test adds windows, applications or screens
 * to the shared SimulatedDesktop and reads them back through the CG functions.
 */
#include <gtest/gtest.h>

#include "platform/windowserver/CGWindow.h"
#include "platform/windowserver/SimulatedDesktop.h"

namespace {
class WindowServer : public ::testing::Test {
  protected:
    // The desktop is one shared object, so it is reset on both sides of every test; otherwise
    // windows, screens or call recording from one test would still be there in the next.
    WindowServer() { desktop.reset(); }
    ~WindowServer() override { desktop.reset(); }

    std::vector<int64_t> listed(CGWindowListOption option) {
        std::vector<int64_t> out;
        auto list = CGWindowListCopyWindowInfo(option, kCGNullWindowID);
        // Only the window number is kept, in the order the list gives, so the tests can compare
        // whole lists.
        for (auto& entry : *list) out.push_back(*entry[kCGWindowNumber].asInteger());
        return out;
    }

    SimulatedDesktop& desktop = SimulatedDesktop::shared();
};
}  // namespace

TEST_F(WindowServer, WindowListOptions) {
    desktop.addApplication(7, "Editor");
    auto window = [](CGWindowID number, pid_t owner, int layer, bool minimized) {
        SimulatedWindow w;
        w.number = number;
        w.ownerPid = owner;
        w.layer = layer;
        w.bounds = {10, 20, 300, 200};
        w.minimized = minimized;
        return w;
    };
    EXPECT_TRUE(desktop.addWindow(window(1, 7, 0, false)));
    EXPECT_TRUE(desktop.addWindow(window(2, 7, 0, true)));
    EXPECT_TRUE(desktop.addWindow(window(3, 7, -2147483603, false)));
    // A second window with number 1 is refused, as is a window whose owner 99 was never added as
    // an application.
    EXPECT_FALSE(desktop.addWindow(window(1, 7, 0, false)));
    EXPECT_FALSE(desktop.addWindow(window(4, 99, 0, false)));

    EXPECT_EQ(listed(kCGWindowListOptionAll), (std::vector<int64_t>{1, 2, 3}));
    // Window 2 is minimized, so it is left out of the on-screen list.
    EXPECT_EQ(listed(kCGWindowListOptionOnScreenOnly), (std::vector<int64_t>{1, 3}));
    // Window 3 differs from window 1 only in its layer, and it is the one this option leaves out.
    EXPECT_EQ(listed(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements),
              (std::vector<int64_t>{1}));
    // Listing relative to window 1 with the All option returns no list.
    EXPECT_FALSE(CGWindowListCopyWindowInfo(kCGWindowListOptionAll, 1));

    auto entry = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID)->front();
    EXPECT_EQ(entry[kCGWindowOwnerPID], Value(7));
    EXPECT_EQ(entry[kCGWindowOwnerName], Value("Editor"));
    EXPECT_EQ(entry[kCGWindowLayer], Value(0));
    EXPECT_EQ(entry[kCGWindowBounds],
              Value(Dictionary{{"Height", 200.0}, {"Width", 300.0}, {"X", 10.0}, {"Y", 20.0}}));
}

// Applications' windows interleave front to back: each entry names its own window's owner.
TEST_F(WindowServer, EachWindowNamesItsOwnersApplication) {
    desktop.addApplication(7, "Editor");
    desktop.addApplication(8, "A viewer with a name longer than a short string");
    const pid_t owners[] = {7, 8, 8, 7, 8, 7};
    for (CGWindowID number = 1; number <= std::size(owners); ++number) {
        SimulatedWindow w;
        w.number = number;
        w.ownerPid = owners[number - 1];
        w.bounds = {0, 0, 100, 100};
        ASSERT_TRUE(desktop.addWindow(w));
    }
    const auto descriptions = CGWindowListCopyWindowDescriptions(kCGWindowListOptionAll, kCGNullWindowID);
    ASSERT_TRUE(descriptions);
    ASSERT_EQ(descriptions->size(), std::size(owners));
    for (const auto& window : *descriptions) {
        // Numbers start at 1, so each window's expected owner is at index number - 1.
        EXPECT_EQ(window.ownerPid, owners[window.number - 1]);
        EXPECT_EQ(window.ownerName, *desktop.applicationName(window.ownerPid)) << "window " << window.number;
    }
}

TEST_F(WindowServer, Displays) {
    EXPECT_EQ(CGMainDisplayID(), kCGNullDirectDisplay);
    SimulatedScreen first, second;
    first.bounds = {0, 0, 1440, 900};
    second.bounds = {1440, 0, 1920, 1080};
    auto a = desktop.plugScreen(first);
    auto b = desktop.plugScreen(second);
    EXPECT_NE(a, b);
    EXPECT_EQ(CGMainDisplayID(), a);
    EXPECT_EQ(CGDisplayBounds(b), CGRect(1440, 0, 1920, 1080));
    // With the main screen gone, the remaining one becomes main, and the unplugged one's bounds
    // read as zero.
    desktop.unplugScreen(a);
    EXPECT_EQ(CGMainDisplayID(), b);
    EXPECT_EQ(CGDisplayBounds(a), CGRectZero);
}

TEST_F(WindowServer, CallsAreKeptOnlyWhileATestRecordsThem) {
    SimulatedCall call;
    call.function = "AXUIElementPerformAction";
    desktop.recordCall(call);
    EXPECT_TRUE(desktop.calls().empty());

    desktop.setRecordsCalls(true);
    desktop.recordCall(call);
    ASSERT_EQ(desktop.calls().size(), 1u);
    EXPECT_EQ(desktop.calls()[0].function, "AXUIElementPerformAction");

    // Reset turns recording off again, so the call is dropped.
    desktop.reset();
    desktop.recordCall(call);
    EXPECT_TRUE(desktop.calls().empty());
}
