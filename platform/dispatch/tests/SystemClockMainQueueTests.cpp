// The system clock's timers for the main queue, waited for by the main loop itself: an idle process
// wakes once for each, not once on the clock's thread and again on the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/testing/SystemClockTesting.h"

namespace {
// Runs the main loop until `done` stops it; a wake-up of the clock's thread stops it after the
// test's patience all the same.
void runMainLoopUntilStopped() {
    auto clock = Clock::system();
    const auto patience = clock->wakeAfter(60, [] { RunLoop::stop(); });
    RunLoop::run();
    clock->cancel(patience);
}
}  // namespace

// A timer scheduled on the main thread, one scheduled from another thread while the main loop sleeps,
// and one behind an earlier timer that was cancelled: each runs on the main loop, in deadline order,
// and the clock's thread hands none of them over.
TEST(SystemClockForTheMainQueue, TimersAreWaitedForByTheMainLoopAlone) {
    auto clock = Clock::system();
    const uint64_t before = SystemClockTesting::handedOverByItsThread();
    std::vector<std::string> ran;
    auto main = DispatchQueue::main();
    clock->schedule(0.002, main, [&] { ran.push_back("from the main thread"); });
    const auto cancelled = clock->schedule(0.003, main, [&] { ran.push_back("cancelled"); });
    clock->cancel(cancelled);
    clock->schedule(0.004, main, [&] { ran.push_back("behind the cancelled one"); });
    std::thread other([&] {
        // Once the main loop has gone to sleep for the timers above.
        main->sync([] {});
        clock->schedule(0.001, main, [&] { ran.push_back("from another thread"); });
        clock->schedule(0.05, main, [] { RunLoop::stop(); });
    });
    runMainLoopUntilStopped();
    other.join();
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "cancelled"), 0);
    const auto first = std::find(ran.begin(), ran.end(), "from the main thread");
    EXPECT_LT(first, std::find(ran.begin(), ran.end(), "behind the cancelled one"));
    EXPECT_NE(std::find(ran.begin(), ran.end(), "from another thread"), ran.end());
    EXPECT_EQ(SystemClockTesting::handedOverByItsThread(), before);
}
