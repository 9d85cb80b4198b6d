// The system clock's timers for the main queue, waited for by the main loop itself: an idle process
// wakes once for each, not once on the clock's thread and again on the main thread.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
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

namespace {
// The main loop run until `stop` holds, a block of it, ends it; the patience ends it all the same.
// The number of passes the loop made meanwhile: each block and each hand-on of a source is one,
// and a loop that sleeps until its timer makes a few of them, one that spins thousands.
struct LoopRun {
    bool stoppedByPatience = false;
    uint64_t passes = 0;
};
// `atStart` runs in the loop's first pass, the last before it sleeps.
LoopRun runMainLoop(const std::function<void()>& atStart = {}) {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    LoopRun run;
    uint64_t first = 0;
    main->async([&] {
        first = RunLoop::currentPass();
        if (atStart) atStart();
    });
    const auto patience = clock->wakeAfter(60, [&] {
        run.stoppedByPatience = true;
        RunLoop::stop();
    });
    RunLoop::run();
    clock->cancel(patience);
    main->async([&] { run.passes = RunLoop::currentPass() - first; });
    RunLoop::runUntilIdle();
    return run;
}

// A loop that waits for its timer wakes for it, for the block that runs it and for little else.
constexpr uint64_t kFewPasses = 20;
}  // namespace

// A timer alone on the main queue ends the main loop's sleep by itself, at whatever fraction of a
// second its deadline falls; so does a wake-up of the clock's own thread once no main-queue timer is
// left. The loop sleeps through each wait instead of turning until the deadline.
TEST(SystemClockForTheMainQueue, ALoneTimerEndsTheLoopsSleepAndNoTimerKeepsItAsleep) {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    for (double delay : {0.02, 0.3}) {
        SCOPED_TRACE(delay);
        bool fired = false;
        clock->schedule(delay, main, [&] {
            fired = true;
            RunLoop::stop();
        });
        const LoopRun run = runMainLoop();
        EXPECT_TRUE(fired);
        EXPECT_FALSE(run.stoppedByPatience) << "the timer never ended the wait";
        EXPECT_LE(run.passes, kFewPasses) << "the loop turned while it waited for the timer";
    }
    const auto stop = clock->wakeAfter(0.05, [] { RunLoop::stop(); });
    const LoopRun idle = runMainLoop();
    clock->cancel(stop);
    EXPECT_LE(idle.passes, kFewPasses) << "the loop turned with no timer to wait for";
}

// Timers one after another cost the main loop the same few passes each: the clock's descriptor is
// one source of the loop, however many timers it served.
TEST(SystemClockForTheMainQueue, EachTimerCostsTheLoopTheSamePasses) {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    for (int timer = 0; timer < 50; ++timer) {
        bool fired = false;
        clock->schedule(0.001, main, [&] {
            fired = true;
            RunLoop::stop();
        });
        const LoopRun run = runMainLoop();
        ASSERT_TRUE(fired && !run.stoppedByPatience) << "timer " << timer;
        ASSERT_LE(run.passes, kFewPasses) << "timer " << timer;
    }
}

// A timer that need not fall on its time runs at a pass the main loop makes for something else once
// its earliest time has come, and not before; one whose earliest time has not come, and a plain timer,
// wait for their deadlines. With nothing else to wake it, the loop sleeps until the deadline.
TEST(SystemClockForTheMainQueue, ATimerThatMayComeEarlyRunsWhereTheLoopIsAwakeAnyway) {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    std::vector<std::string> ran;
    const auto mayCome = clock->scheduleWithin(0, 60, main, [&] { ran.push_back("may come now"); });
    const auto notYet = clock->scheduleWithin(30, 60, main, [&] { ran.push_back("not yet"); });
    const auto plain = clock->schedule(60, main, [&] { ran.push_back("plain"); });
    main->async([&] { ran.push_back("something else"); });
    RunLoop::runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"something else", "may come now"}));
    for (auto id : {mayCome, notYet, plain}) clock->cancel(id);

    // Scheduled in the loop's last pass before it sleeps: a loaded machine that holds the process back
    // between the two would have the loop awake at the timer's earliest time for something else.
    double deadline = 0, ranAt = 0;
    const LoopRun run = runMainLoop([&] {
        deadline = clock->monotonic() + 0.2;
        clock->scheduleWithin(0.05, 0.2, main, [&] {
            ranAt = clock->monotonic();
            RunLoop::stop();
        });
    });
    EXPECT_FALSE(run.stoppedByPatience) << "the timer never ended the wait";
    EXPECT_GE(ranAt, deadline) << "the loop woke for the timer's earliest time";
    EXPECT_LE(run.passes, kFewPasses);
}

// A main-queue timer cancelled before its time wakes the main loop no more than one never scheduled:
// whether it was the earliest, behind which a later timer still waits, or the only one, or one that
// may come early. The loop sleeps through its deadline until the stop.
TEST(SystemClockForTheMainQueue, ACancelledTimerDoesNotWakeTheSleepingLoop) {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    auto passesUntilStopped = [&](const std::function<void()>& before) {
        before();
        const auto stop = clock->wakeAfter(0.3, [] { RunLoop::stop(); });
        const LoopRun run = runMainLoop();
        clock->cancel(stop);
        EXPECT_FALSE(run.stoppedByPatience);
        return run.passes;
    };
    // The first main-queue timer of the process brings the clock's descriptor to the loop for good.
    clock->cancel(clock->schedule(60, main, [] {}));
    RunLoop::runUntilIdle();
    const uint64_t untouched = passesUntilStopped([] {});
    struct Case {
        const char* name;
        std::function<void()> cancelled;
    };
    const Case cases[] = {
        {"the earliest, before a later one",
         [&] { clock->cancel(clock->schedule(0.02, main, [] { ADD_FAILURE() << "ran"; })); }},
        {"the only one", [&] { clock->cancel(clock->schedule(0.03, main, [] { ADD_FAILURE() << "ran"; })); }},
        {"one that may come early",
         [&] { clock->cancel(clock->scheduleWithin(0.01, 0.04, main, [] { ADD_FAILURE() << "ran"; })); }},
    };
    const auto later = clock->schedule(60, main, [] { ADD_FAILURE() << "the later timer ran"; });
    EXPECT_EQ(passesUntilStopped(cases[0].cancelled), untouched) << cases[0].name;
    clock->cancel(later);
    for (size_t i = 1; i < std::size(cases); ++i)
        EXPECT_EQ(passesUntilStopped(cases[i].cancelled), untouched) << cases[i].name;
}

namespace {
// Whether the thread `tid` of this process sleeps in a wait on its descriptors.
bool sleepsInPoll(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("poll") != std::string::npos;
}
}  // namespace

namespace {
// The first main-queue timer of the process, scheduled from another thread once the main loop
// sleeps; exits with 0 when it ended the loop's sleep.
[[noreturn]] void firstTimerFromAnotherThread() {
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    const pid_t mainThread = pid_t(syscall(SYS_gettid));
    bool fired = false;
    std::thread other([&] {
        main->sync([] {});
        for (int i = 0; i < 10000 && !sleepsInPoll(mainThread); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock->schedule(0.001, main, [&] {
            fired = true;
            RunLoop::stop();
        });
    });
    const LoopRun run = runMainLoop();
    other.join();
    std::exit(fired && !run.stoppedByPatience ? 0 : 1);
}

// Timers cancelled twice and one cancelled after it fired; exits with 0 when every cancel returned,
// none of the cancelled ones ran and the clock went on past their deadlines. A cancel that hangs
// ends the process through its alarm.
[[noreturn]] void cancelsOfTimersGoneOrFired() {
    alarm(60);
    auto clock = Clock::system();
    auto main = DispatchQueue::main();
    auto queue = DispatchQueue::serial("com.quorvane.tests.clock");
    std::atomic<int> cancelledRan{0};
    // Due well after they are cancelled, however long a loaded machine holds this thread back.
    const Clock::TimerId cancelled[] = {
        clock->wakeAfter(0.1, [&] { ++cancelledRan; }),
        clock->schedule(0.1, queue, [&] { ++cancelledRan; }),
        clock->schedule(0.1, main, [&] { ++cancelledRan; }),
    };
    for (auto id : cancelled) {
        clock->cancel(id);
        clock->cancel(id);
    }
    Clock::TimerId fired = 0;
    bool cancelledAfterFiring = false;
    fired = clock->schedule(0.001, main, [&] {
        clock->schedule(0.01, main, [&] {
            clock->cancel(fired);
            cancelledAfterFiring = true;
            RunLoop::stop();
        });
    });
    std::mutex mutex;
    std::condition_variable woken;
    bool woke = false;
    clock->wakeAfter(0.15, [&] {
        std::lock_guard lock(mutex);
        woke = true;
        woken.notify_all();
    });
    const LoopRun run = runMainLoop();
    std::unique_lock lock(mutex);
    const bool clockWentOn = woken.wait_for(lock, std::chrono::seconds(60), [&] { return woke; });
    queue->sync([] {});
    std::exit(clockWentOn && cancelledAfterFiring && !run.stoppedByPatience && cancelledRan == 0 ? 0 : 1);
}
}  // namespace

// The first main-queue timer of a process, scheduled from another thread while the main loop sleeps
// on the sources it had, ends that sleep. (A process of its own: only the first timer of a process
// brings the clock's descriptor to the loop.)
TEST(SystemClockForTheMainQueue, TheFirstTimerFromAnotherThreadWakesTheSleepingLoop) {
    EXPECT_EXIT(firstTimerFromAnotherThread(), ::testing::ExitedWithCode(0), "");
}

// Timers cancelled twice, on the clock's thread (a wake-up, a serial queue's timer) and on the main
// queue, and a main-queue timer cancelled after it fired: every cancel returns, none of the cancelled
// ones runs, and the clock goes on past their deadlines. (A process of its own, which a cancel that
// hangs or a handler gone missing ends.)
TEST(SystemClockForTheMainQueue, CancelsOfTimersGoneOrFiredReturnAndRunNothing) {
    EXPECT_EXIT(cancelsOfTimersGoneOrFired(), ::testing::ExitedWithCode(0), "");
}
