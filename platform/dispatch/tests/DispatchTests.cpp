#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/BoundedWait.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSource.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/SettledChild.h"

namespace {

// Records events from any thread, in the order they happen.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(ManualClock, TimersOnTwoQueuesFireInDeadlineOrder) {
    ScopedManualClock clock;
    auto a = DispatchQueue::serial("a"), b = DispatchQueue::serial("b");
    Journal journal;
    auto five = DispatchTimer::make(a), two = DispatchTimer::make(b);
    five->setEventHandler([&] { journal.add("5s on " + DispatchQueue::current()->label()); });
    two->setEventHandler([&] { journal.add("2s on " + DispatchQueue::current()->label()); });
    five->setTimer(5, 0);
    two->setTimer(2, 0);
    five->resume();
    two->resume();

    clock->advance(1.9);
    EXPECT_TRUE(journal.take().empty());
    clock->advance(4.1);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"2s on b", "5s on a"}));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(ManualClock, CancelledTimerNeverFires) {
    ScopedManualClock clock;
    auto queue = DispatchQueue::serial("q");
    std::atomic<int> fired{0};
    auto timer = DispatchTimer::make(queue);
    timer->setEventHandler([&] { ++fired; });
    timer->setTimer(1, 1);
    timer->resume();
    clock->advance(1);
    timer->cancel();
    clock->advance(10);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer->isCancelled());
}

TEST(ManualClock, RepeatingTimerAndTimersScheduledByHandlersFireWithinOneAdvance) {
    ScopedManualClock clock;
    auto queue = DispatchQueue::serial("q");
    Journal journal;
    auto start = clock->monotonic();
    auto repeating = DispatchTimer::make(queue);
    repeating->setEventHandler(
        [&] { journal.add("tick " + std::to_string(int(clock->monotonic() - start))); });
    repeating->setTimer(2, 2);
    repeating->resume();
    queue->after(3, [&] {
        journal.add("after 3");
        queue->after(1, [&] { journal.add("after 4"); });
    });
    clock->advance(6.5);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"tick 2", "after 3", "tick 4", "after 4", "tick 6"}));
}

// What a timer hands on to other threads (here work that needs the main thread, as the engine's
// often does) reads the timer's due time when the caller waits for it between timers; without the
// wait it ran once the whole advance was over, at its end.
TEST(ManualClock, WorkATimerSetsOffRunsAtItsDueTimeWhenAwaitedBetweenTimers) {
    ScopedManualClock clock;
    auto timers = DispatchQueue::serial("timers"), worker = DispatchQueue::serial("worker");
    const double start = clock->now();
    Journal journal;
    for (int due : {10, 20}) {
        timers->after(due, [&] {
            worker->async([&] {
                DispatchQueue::main()->sync([] {});
                journal.add(std::to_string(int(clock->now() - start)));
            });
        });
    }
    int waits = 0;
    clock->advance(30, [&] {
        ++waits;
        EXPECT_TRUE(BackgroundActivity::waitUntilSettled(20));
    });
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"10", "20"}));
}

TEST(ManualClock, DateNowFollowsTheClock) {
    ScopedManualClock clock(1000.0);
    EXPECT_DOUBLE_EQ(clock->now(), 1000.0);
    clock->advance(2.5);
    EXPECT_DOUBLE_EQ(Clock::shared()->now(), 1002.5);
    clock->setWallTime(50);
    EXPECT_DOUBLE_EQ(Clock::shared()->now(), 50);
}

// Uptimes are the wall clock minus the boot time, so they move when a test advances the clock, and
// a machine whose boot time is unreadable is one a test can play.
TEST(ManualClock, BootTimeStaysPutWhileTheClockMovesAndCanBeUnreadable) {
    ManualClock clock(5000);
    EXPECT_EQ(clock.bootTime(), 4000.0);
    clock.advance(5);
    EXPECT_EQ(clock.bootTime(), 4000.0);
    clock.setBootTime(4900);
    EXPECT_EQ(clock.bootTime(), 4900.0);
    clock.setBootTime(std::nullopt);
    EXPECT_FALSE(clock.bootTime());
}

TEST(DispatchQueue, SyncOntoTheCurrentQueueRunsInline) {
    auto queue = DispatchQueue::serial("inline");
    std::vector<int> order;
    queue->sync([&] {
        order.push_back(1);
        queue->sync([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, SerialQueueRunsBlocksInOrderOnOneThread) {
    auto queue = DispatchQueue::serial("order");
    std::vector<int> seen;  // touched only on the queue
    for (int i = 0; i < 1000; ++i) queue->async([&seen, i] { seen.push_back(i); });
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(DispatchQueue::current(), DispatchQueue::main().get());
    queue->sync([&] {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_FALSE(DispatchQueue::isMainThread());
    });
}

// How long a block that holds a queue waits for what a faulty queue would let happen at once (another
// block of the queue starting beside it). A sound queue always waits it out.
constexpr auto kGrace = std::chrono::milliseconds(200);

// True as soon as `predicate` holds, false once `bound` has passed without it.
template <class Predicate>
bool happensWithin(Predicate&& predicate, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A `sync` onto an idle serial queue lends the caller's thread to the queue: inside, everything
// answers as on the queue's own thread; after, as before.
TEST(DispatchQueue, SyncOntoAnIdleSerialQueueRunsOnTheCallerAsThatQueuesWork) {
    struct Seen {
        std::thread::id caller, inside, nested;
        DispatchQueue* callerQueue = nullptr;
        DispatchQueue* current = nullptr;
        DispatchQueue* currentAfter = nullptr;
        std::string callerLabel, label, labelAfter;
        bool callerOnMainThread = false, onMainThread = true, onMainThreadAfter = false;
        bool isCurrent = false, callerQueueIsCurrent = true, queueIdle = true, backgroundIdle = true;
    };
    auto queue = DispatchQueue::serial("test.lent");
    auto probe = [&queue](Seen& seen) {
        seen.caller = std::this_thread::get_id();
        seen.callerQueue = DispatchQueue::current();
        seen.callerLabel = DispatchQueue::currentLabel();
        seen.callerOnMainThread = DispatchQueue::isMainThread();
        queue->sync([&] {
            seen.inside = std::this_thread::get_id();
            seen.current = DispatchQueue::current();
            seen.label = DispatchQueue::currentLabel();
            seen.isCurrent = queue->isCurrent();
            seen.callerQueueIsCurrent = seen.callerQueue && seen.callerQueue->isCurrent();
            seen.onMainThread = DispatchQueue::isMainThread();
            seen.queueIdle = queue->isIdle();
            seen.backgroundIdle = BackgroundActivity::waitUntilIdle(0);
            queue->sync([&] { seen.nested = std::this_thread::get_id(); });
        });
        seen.currentAfter = DispatchQueue::current();
        seen.labelAfter = DispatchQueue::currentLabel();
        seen.onMainThreadAfter = DispatchQueue::isMainThread();
    };
    auto other = DispatchQueue::serial("test.other");
    const std::function<void(Seen&)> callers[] = {
        [&](Seen& seen) { probe(seen); },
        [&](Seen& seen) { std::thread([&] { probe(seen); }).join(); },
        [&](Seen& seen) {
            std::promise<void> done;
            other->async([&] {
                probe(seen);
                done.set_value();
            });
            done.get_future().wait();
        },
    };
    const char* names[] = {"main thread", "thread of no queue", "worker of another queue"};
    for (size_t i = 0; i < std::size(callers); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(BackgroundActivity::waitUntilIdle(20));
        Seen seen;
        callers[i](seen);
        EXPECT_EQ(seen.inside, seen.caller);
        EXPECT_EQ(seen.nested, seen.caller);
        EXPECT_EQ(seen.current, queue.get());
        EXPECT_EQ(seen.label, "test.lent");
        EXPECT_TRUE(seen.isCurrent);
        EXPECT_FALSE(seen.callerQueueIsCurrent);
        EXPECT_FALSE(seen.onMainThread);
        EXPECT_FALSE(seen.queueIdle);
        EXPECT_FALSE(seen.backgroundIdle);
        EXPECT_EQ(seen.currentAfter, seen.callerQueue);
        EXPECT_EQ(seen.labelAfter, seen.callerLabel);
        EXPECT_EQ(seen.onMainThreadAfter, seen.callerOnMainThread);
        EXPECT_TRUE(queue->isIdle());
    }
}

// Blocks queued before a `sync` run before its block; blocks queued while it runs on the caller
// wait, in order, until it has returned, and then run without anything else waking the queue.
TEST(DispatchQueue, SyncKeepsItsPlaceAmongTheQueuesBlocks) {
    auto queue = DispatchQueue::serial("test.order");
    Journal journal;
    for (int i = 0; i < 100; ++i) queue->async([&, i] { journal.add("before " + std::to_string(i)); });
    queue->sync([&] { journal.add("sync"); });
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back("before " + std::to_string(i));
    expected.push_back("sync");
    EXPECT_EQ(journal.take(), expected);

    std::thread::id ranOn;
    queue->sync([&] {
        ranOn = std::this_thread::get_id();
        journal.add("held");
        for (int i = 0; i < 3; ++i) queue->async([&, i] { journal.add("during " + std::to_string(i)); });
        happensWithin([&] { return journal.take().back() != "held"; }, kGrace);
        journal.add("released");
    });
    ASSERT_EQ(ranOn, std::this_thread::get_id());
    for (const char* line : {"held", "released", "during 0", "during 1", "during 2"})
        expected.push_back(line);
    EXPECT_TRUE(eventually([&] { return journal.take().size() == expected.size(); }));
    EXPECT_EQ(journal.take(), expected);
}

// A `sync` onto a queue whose worker runs a block waits for it, then runs on that worker.
TEST(DispatchQueue, SyncOntoABusySerialQueueWaitsItsTurnOnTheWorker) {
    auto queue = DispatchQueue::serial("test.busy");
    std::atomic<bool> holding{false}, syncRan{false};
    std::promise<std::thread::id> started;
    queue->async([&] {
        holding = true;
        started.set_value(std::this_thread::get_id());
        happensWithin([&] { return syncRan.load(); }, kGrace);
        holding = false;
    });
    const auto worker = started.get_future().get();
    bool overlapped = true;
    std::thread::id ranOn;
    queue->sync([&] {
        overlapped = holding;
        ranOn = std::this_thread::get_id();
        syncRan = true;
    });
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(ranOn, worker);
}

// What the block throws reaches the caller of `sync`, whether the block ran on the caller or on the
// worker, and the queue goes on as before.
TEST(DispatchQueue, WhatASyncBlockThrowsReachesTheCallerAndTheQueueGoesOn) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "queue busy" : "queue idle");
        auto queue = DispatchQueue::serial("test.throwing");
        if (busy) queue->async([] { std::this_thread::sleep_for(kGrace); });
        EXPECT_THROW(queue->sync([] { throw std::runtime_error("failed"); }), std::runtime_error);
        EXPECT_EQ(DispatchQueue::current(), DispatchQueue::main().get());
        EXPECT_TRUE(DispatchQueue::isMainThread());
        EXPECT_TRUE(eventually([&] { return queue->isIdle(); }));
        std::thread::id ranOn;
        queue->sync([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        std::atomic<bool> ran{false};
        queue->async([&] { ran = true; });
        EXPECT_TRUE(eventually([&] { return ran.load(); }));
        EXPECT_TRUE(BackgroundActivity::waitUntilIdle(20));
    }
}

// The main queue's blocks run on the main thread whoever waits for them; a block of a serial queue
// that the main thread runs for a `sync` may wait for one too, which then runs at once.
TEST(DispatchQueue, SyncOntoTheMainQueueRunsOnTheMainThread) {
    std::atomic<bool> done{false};
    bool onMainThread = false, threw = false;
    std::thread::id ranOn;
    std::thread caller([&] {
        DispatchQueue::main()->sync([&] {
            ranOn = std::this_thread::get_id();
            onMainThread = DispatchQueue::isMainThread();
        });
        try {
            DispatchQueue::main()->sync([] { throw std::runtime_error("failed"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        done = true;
    });
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return done.load();
    }));
    caller.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(onMainThread);
    EXPECT_TRUE(threw);

    auto queue = DispatchQueue::serial("test.lent");
    std::vector<std::string> seen;
    queue->sync([&] {
        DispatchQueue::main()->sync([&] {
            seen.push_back(DispatchQueue::currentLabel());
            seen.push_back(DispatchQueue::isMainThread() ? "main thread" : "not main thread");
        });
        seen.push_back(DispatchQueue::currentLabel());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{DispatchQueue::main()->label(), "main thread", "test.lent"}));
}

// The last reference to a queue goes inside a block run for a `sync` on the caller, after that block
// queued more: the caller returns, and what was queued still runs.
TEST(DispatchQueue, QueueReleasedInsideABlockRunOnTheCallerFinishesWhatWasQueued) {
    auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(DispatchQueue::serial("test.released"));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::promise<void>>();
    auto future = returned->get_future();
    std::thread caller([holder, ran, returned] {
        DispatchQueue* queue = holder->get();
        queue->sync([&] {
            queue->async([ran] { *ran = true; });
            holder->reset();  // the last reference
        });
        returned->set_value();
    });
    const bool callerReturned = future.wait_for(kTestPatience) == std::future_status::ready;
    callerReturned ? caller.join() : caller.detach();
    ASSERT_TRUE(callerReturned);
    EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

TEST(DispatchQueue, MainQueueRunsWhenTheRunLoopIsDriven) {
    std::vector<std::string> ran;
    auto worker = DispatchQueue::serial("worker");
    worker->sync([&] { DispatchQueue::main()->async([&] { ran.push_back("from worker"); }); });
    DispatchQueue::main()->async([&] { ran.push_back("from main"); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(RunLoop::runUntilIdle(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"from worker", "from main"}));

    // A main-queue timer fires during advance() because the main thread drains the queue itself.
    ScopedManualClock clock;
    DispatchQueue::main()->after(1, [&] { ran.push_back("timer"); });
    clock->advance(1);
    EXPECT_EQ(ran.back(), "timer");
}

TEST(DispatchQueue, QueueReleasedWhileBlocksArePendingRunsThemFirst) {
    std::atomic<int> ran{0};
    {
        auto queue = DispatchQueue::serial("short-lived");
        for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

// The owner lets go of the last reference while a block of the queue runs, on the worker or on a
// caller of `sync` on another thread: its release returns only after that block and the ones queued
// behind it, which use the owner's frame. The running block waits a while for the release to return,
// which it must not.
TEST(DispatchQueue, LastReleaseWaitsForTheRunningBlockAndTheOnesBehindIt) {
    for (const bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "block on the worker" : "block run for a sync on another thread");
        std::atomic<bool> returned{false};
        std::atomic<int> ran{0};
        std::promise<void> holding;
        auto hold = [&] {
            holding.set_value();
            happensWithin([&] { return returned.load(); }, kGrace);
            ++ran;
        };
        std::thread caller;
        {
            auto queue = DispatchQueue::serial("test.released-while-running");
            if (onWorker) {
                queue->async(hold);
            } else {
                caller = std::thread([raw = queue.get(), &hold] { raw->sync(hold); });
            }
            holding.get_future().wait();
            for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
        }
        const int ranBeforeReturn = ran;
        returned = true;
        EXPECT_EQ(ranBeforeReturn, 101);
        EXPECT_TRUE(eventually([&] { return ran == 101; }));  // a faulty release left them to run
        if (caller.joinable()) caller.join();
    }
}

// The owner lets go of the last reference while a caller of `sync` on another thread runs its block,
// with nothing queued behind it and the queue's worker idle since an earlier block: the release
// waits for that block, and the worker, which has nothing left, must still be told to end.
TEST(DispatchQueue, LastReleaseDuringASyncOnAnotherThreadReturnsThoughNothingIsQueuedBehind) {
    auto queue = DispatchQueue::serial("test.released-during-sync");
    std::promise<void> workerRan;
    queue->async([&] { workerRan.set_value(); });
    workerRan.get_future().wait();
    ASSERT_TRUE(eventually([&] { return queue->isIdle(); }));

    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> holding;
    std::thread caller([raw = queue.get(), returned, &holding] {
        raw->sync([&] {
            holding.set_value();
            happensWithin([&] { return returned->load(); }, kGrace);
        });
    });
    holding.get_future().wait();
    // A release that never returns fails the test instead of hanging it.
    std::thread releaser([returned, last = std::move(queue)]() mutable {
        last.reset();
        *returned = true;
    });
    const bool released = eventually([&] { return returned->load(); });
    released ? releaser.join() : releaser.detach();
    caller.join();
    EXPECT_TRUE(released);
}

// A block that drops its queue's last reference may run before `async` has returned: `async` then
// touches nothing of the queue that the block ended. The sanitizers watch for it; rounds widen the
// window.
TEST(DispatchQueue, AsyncReturnsSafelyWhenItsBlockEndsTheQueueAtOnce) {
    for (int round = 0; round < 200; ++round) {
        auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(DispatchQueue::serial("test.gone"));
        std::weak_ptr<DispatchQueue> weak = *holder;
        holder->get()->async([holder] { holder->reset(); });
        ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    }
    EXPECT_TRUE(BackgroundActivity::waitUntilIdle(20));
}

TEST(DispatchQueue, QueueReleasedInsideItsOwnBlockFinishesTheBlocksAfterIt) {
    auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(DispatchQueue::serial("self-released"));
    std::promise<void> released, last;
    std::atomic<int> ran{0};
    auto queue = *holder;
    queue->async([holder, waitFor = released.get_future().share()] {
        waitFor.wait();
        holder->reset();  // the last reference
    });
    queue->async([&] { ++ran; });
    queue->async([&] { last.set_value(); });
    queue.reset();
    released.set_value();
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ran, 1);
}

// The block that drops the last reference to its queue still runs on a live queue, whether the
// worker runs it or a caller of `sync` does; the queue ends once the block has. A block queued
// behind it finds either no queue or a live one (the worker may take it up before the caller of
// `sync` lets go), never a freed one: the address sanitizer watches the label read.
TEST(DispatchQueue, QueueLivesWhileABlockThatReleasesItRuns) {
    for (bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "worker" : "caller of sync");
        auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(DispatchQueue::serial("released"));
        std::weak_ptr<DispatchQueue> weak = *holder;
        bool alive = false;
        std::string label, labelBehind;
        std::promise<void> done;
        auto release = [&, holder] {
            DispatchQueue* running = DispatchQueue::current();
            running->async([&] {
                if (DispatchQueue* behind = DispatchQueue::current()) labelBehind = behind->label();
                done.set_value();
            });
            holder->reset();  // the last reference
            alive = DispatchQueue::current() == running && !running->isIdle();
            label = DispatchQueue::current()->label();
        };
        if (onWorker)
            holder->get()->async(release);
        else
            holder->get()->sync(release);
        ASSERT_EQ(done.get_future().wait_for(kTestPatience), std::future_status::ready);
        EXPECT_TRUE(alive);
        EXPECT_EQ(label, "released");
        EXPECT_TRUE(labelBehind.empty() || labelBehind == "released") << labelBehind;
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }
}

TEST(DispatchQueue, CurrentLabelIsThatOfTheQueueRunningTheCaller) {
    auto queue = DispatchQueue::serial("labelled");
    auto other = DispatchQueue::serial("other");
    std::string onPlainThread = "unset", onQueue, nestedSync, afterNestedSync, onGlobal, onBackground;
    std::thread([&] { onPlainThread = DispatchQueue::currentLabel(); }).join();
    queue->sync([&] {
        onQueue = DispatchQueue::currentLabel();
        other->sync([&] { nestedSync = DispatchQueue::currentLabel(); });
        afterNestedSync = DispatchQueue::currentLabel();
    });
    DispatchQueue::global()->sync([&] { onGlobal = DispatchQueue::currentLabel(); });
    std::promise<std::string> background;
    DispatchQueue::global(DispatchQueue::Priority::Background)->async([&] {
        background.set_value(DispatchQueue::currentLabel());
    });
    onBackground = background.get_future().get();

    EXPECT_EQ(DispatchQueue::currentLabel(), DispatchQueue::main()->label());
    EXPECT_EQ(onPlainThread, "");
    EXPECT_EQ(onQueue, "labelled");
    EXPECT_EQ(nestedSync, "other");
    EXPECT_EQ(afterNestedSync, "labelled");
    EXPECT_EQ(onGlobal, "com.quorvane.global");
    EXPECT_EQ(onBackground, "com.quorvane.global.background");
}

// A block that runs after its queue ended inside an earlier block is no queue's work: it finds no
// current queue (a freed one's label read through it would be garbage), only the label kept for it.
TEST(DispatchQueue, CurrentLabelOutlivesAQueueReleasedInsideItsOwnBlock) {
    auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(DispatchQueue::serial("self-released"));
    std::weak_ptr<DispatchQueue> weak = *holder;
    std::promise<void> released;
    std::promise<std::pair<std::string, DispatchQueue*>> seen;
    auto queue = *holder;
    queue->async([holder, waitFor = released.get_future().share()] {
        waitFor.wait();
        holder->reset();  // the last reference
    });
    queue->async([&seen, &weak] {
        EXPECT_TRUE(weak.expired());
        seen.set_value({DispatchQueue::currentLabel(), DispatchQueue::current()});
    });
    queue.reset();
    released.set_value();
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [label, current] = future.get();
    EXPECT_EQ(label, "self-released");
    EXPECT_EQ(current, nullptr);
}

TEST(BackgroundActivity, BlocksOfSerialAndGlobalQueuesAreAwaitedUntilTheLastHasRun) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    auto queue = DispatchQueue::serial("test.activity");
    queue->async([&, released] {
        released.wait();
        // Work a block queues before it ends keeps the process busy without a gap.
        DispatchQueue::global()->async([&] { ++ran; });
        ++ran;
    });
    EXPECT_FALSE(BackgroundActivity::waitUntilIdle(0));
    release.set_value();
    EXPECT_TRUE(BackgroundActivity::waitUntilIdle(20));
    EXPECT_EQ(ran.load(), 2);
}

// A child process ends as a program does: work on the global queue, an exit handler that stands for
// a library's (the crypto library frees its locks in one), then settleBeforeExit and exit. Each
// writes a line to the marker file, so the file tells what ran, in which order. Work queued once the
// process has settled (as a timer that fires then queues it, here from the exit handler) never runs:
// it would meet what the exit handlers and static destructors free. Only a process that ends
// unsettled is told so first, to say what its stuck work leaves undone.
TEST(BackgroundActivity, AnEndingProcessLetsWorkFinishBeforeExitHandlersOrEndsWithoutThem) {
    struct Case {
        const char* work;
        std::string marker;
    } cases[] = {
        {"finishing", "before\nwork\nexit handlers\n"},
        {"stuck", "before\nending unsettled\n"},  // flushed, and no exit handler runs under the stuck work
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work);
        const std::string marker = ::testing::TempDir() + "settle-" + c.work + "-" + std::to_string(getpid());
        const pid_t child = spawnThisTestBinary(
            "BackgroundActivityChild.EndsAfterItsWork",
            {.environment = {std::string("DISPATCH_EXIT_WORK=") + c.work, "DISPATCH_EXIT_MARKER=" + marker},
             .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
        std::ifstream file(marker);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), c.marker);
        std::remove(marker.c_str());
    }
}

// Runs only as the child of AnEndingProcessLetsWorkFinishBeforeExitHandlersOrEndsWithoutThem.
TEST(BackgroundActivityChild, EndsAfterItsWork) {
    const char* work = std::getenv("DISPATCH_EXIT_WORK");
    if (!work) GTEST_SKIP() << "runs as a child process only";
    static FILE* marker = std::fopen(std::getenv("DISPATCH_EXIT_MARKER"), "w");
    ASSERT_TRUE(marker);
    std::fputs("before\n", marker);  // left in the stream's buffer
    std::atexit([] {
        const auto late = [] { std::fputs("late work\n", marker); };
        const auto serial = DispatchQueue::serial("test.exit");
        serial->async(late);
        DispatchQueue::global()->async(late);
        serial->sync([] {});  // after whatever was queued before it
        BackgroundActivity::waitUntilIdle(20);
        std::fputs("exit handlers\n", marker);
    });
    if (std::string(work) == "finishing") {
        DispatchQueue::global()->async([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // work that takes a while
            std::fputs("work\n", marker);
        });
    } else {
        DispatchQueue::global()->async([] { std::promise<void>().get_future().wait(); });
    }
    BackgroundActivity::settleBeforeExit(3, std::string(work) == "finishing" ? 20 : 0.2,
                                         [] { std::fputs("ending unsettled\n", marker); });
    std::exit(3);
}

// Once the process has settled, the serial and global queues refuse work that nobody waits for. A
// wait bounded by a time-out still ends: at once when the work it waits for was refused (a time-out
// of an hour shows it did not wait for that), by its time-out when the work is held where it never
// runs (the main queue, whose thread is the waiter). A `sync` behind a refused block runs its own
// block but does not call the earlier work done.
TEST(BackgroundActivity, OnceSettledBoundedWaitsEndAndRefusedWorkIsToldAsNotRun) {
    EXPECT_EQ(reportOfSettledChild("BackgroundActivityChild.WaitsOnceSettled"),
              std::optional<std::string>(
                  "refused work: unanswered, not run\n"
                  "work held on the main queue: unanswered, by its time-out\n"
                  "sync behind a refused block: earlier work lost, its own block ran, nothing written\n"
                  "sync on a queue that refused nothing: all done\n"));
}

// Runs only as the child of OnceSettledBoundedWaitsEndAndRefusedWorkIsToldAsNotRun.
TEST(BackgroundActivityChild, WaitsOnceSettled) {
    const auto said = [](bool fact, const char* yes, const char* no) { return std::string(fact ? yes : no); };
    if (!runAsSettledChild([&] {
            std::string report;
            auto serial = DispatchQueue::serial("test.settled");
            std::atomic<bool> ran{false};
            const auto refused = BoundedWait<bool>::await(3600, [&](BoundedWait<bool>::Answer answer) {
                serial->async([&ran, answer] {
                    ran = true;
                    answer(true);
                });
            });
            report += "refused work: " + said(refused.has_value(), "answered", "unanswered") +
                      said(ran, ", ran", ", not run") + "\n";

            const auto start = std::chrono::steady_clock::now();
            const auto held = BoundedWait<bool>::await(1, [](BoundedWait<bool>::Answer answer) {
                DispatchQueue::main()->async([answer] { answer(true); });
            });
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "the held work's wait ended after %.3f s\n", waited.count());
            report += "work held on the main queue: " + said(held.has_value(), "answered", "unanswered") +
                      said(waited.count() >= 1, ", by its time-out", ", before its time-out") + "\n";

            bool written = false, syncRan = false;
            serial->async([&] { written = true; });
            const bool allDone = serial->sync([&] { syncRan = true; });
            report += "sync behind a refused block: " + said(allDone, "all done", "earlier work lost") +
                      said(syncRan, ", its own block ran", ", its own block did not run") +
                      said(written, ", written", ", nothing written") + "\n";

            const bool otherDone = DispatchQueue::serial("test.settled.other")->sync([] {});
            report +=
                "sync on a queue that refused nothing: " + said(otherDone, "all done", "earlier work lost") +
                "\n";
            return report;
        }))
        GTEST_SKIP() << "runs as a child process only";
}

// The pool grows as blocks wait: four blocks that each wait for all four to have started finish only
// if they run at once, whether queued together or each by the one before.
TEST(DispatchQueue, GlobalQueueRunsBlocksAtOnceWhenEachWaitsForTheOthers) {
    constexpr int kBlocks = 4;
    // Shared with the blocks, which may outlive a failed test.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int met = 0;

        // Queues the block that queues the `following` ones, then waits for all to have started.
        static void attend(const std::shared_ptr<Meeting>& meeting, int following) {
            if (following > 0)
                DispatchQueue::global()->async([meeting, following] { attend(meeting, following - 1); });
            std::unique_lock lock(meeting->mutex);
            ++meeting->started;
            meeting->changed.notify_all();
            if (meeting->changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return meeting->started == kBlocks; }))
                ++meeting->met;
            meeting->changed.notify_all();
        }
    };
    for (const bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "each queued by the one before" : "queued together");
        const auto meeting = std::make_shared<Meeting>();
        if (chained) {
            DispatchQueue::global()->async([meeting] { Meeting::attend(meeting, kBlocks - 1); });
        } else {
            for (int i = 0; i < kBlocks; ++i)
                DispatchQueue::global()->async([meeting] { Meeting::attend(meeting, 0); });
        }
        std::unique_lock lock(meeting->mutex);
        EXPECT_TRUE(meeting->changed.wait_for(lock, std::chrono::seconds(40),
                                              [&] { return meeting->met == kBlocks; }));
    }
}

// A queue is busy from the moment a block is queued until the last block has returned: the one that
// runs as much as the ones that wait behind it.
TEST(DispatchQueue, QueueIsIdleOnlyWhenNoBlockWaitsOrRuns) {
    for (auto queue : {DispatchQueue::serial("test.idle"), DispatchQueue::global()}) {
        SCOPED_TRACE(queue->label());
        std::promise<void> started, release;
        auto released = release.get_future().share();
        EXPECT_TRUE(queue->isIdle());
        queue->async([&, released] {
            started.set_value();
            released.wait();
        });
        started.get_future().wait();
        EXPECT_FALSE(queue->isIdle());
        release.set_value();
        EXPECT_TRUE(BackgroundActivity::waitUntilIdle(20));
        EXPECT_TRUE(queue->isIdle());
    }
    auto main = DispatchQueue::main();
    main->async([] {});
    EXPECT_FALSE(main->isIdle());
    RunLoop::runUntilIdle();
    EXPECT_TRUE(main->isIdle());
}

TEST(SystemClock, BootTimeLiesInThePastAndDoesNotDrift) {
    const auto clock = Clock::shared();
    const auto first = clock->bootTime();
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 0);
    EXPECT_LT(*first, clock->now());
    // Read twice, the two clocks are read a moment apart; the difference stays far below a second.
    EXPECT_NEAR(*clock->bootTime(), *first, 0.5);
}

TEST(SystemClock, TimerFiresOnItsQueue) {
    auto queue = DispatchQueue::serial("real");
    std::promise<std::string> label;
    queue->after(0.01, [&] { label.set_value(DispatchQueue::current()->label()); });
    auto future = label.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), "real");
}

// The clock's thread is woken only for a timer that comes first: one due sooner than everything
// waiting must still wake it, and one behind a cancelled timer is found when the thread wakes for
// the cancelled one.
TEST(SystemClock, TimersFireWhateverWasScheduledOrCancelledBeforeThem) {
    auto queue = DispatchQueue::serial("real");
    const auto clock = Clock::shared();
    std::promise<void> soon, behindCancelled;
    const auto far = clock->schedule(3600, queue, [] {});
    clock->schedule(0.01, queue, [&] { soon.set_value(); });
    ASSERT_EQ(soon.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto cancelled = clock->schedule(0.01, queue, [] {});
    clock->schedule(0.05, queue, [&] { behindCancelled.set_value(); });
    clock->cancel(cancelled);
    EXPECT_EQ(behindCancelled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Again once the thread surely sleeps until the far timer, as it does after each delivery.
    for (int round = 0; round < 3; ++round) {
        std::promise<void> again;
        clock->schedule(0.01, queue, [&] { again.set_value(); });
        ASSERT_EQ(again.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
    }
    clock->cancel(far);
}

// What a timer's handler holds, dropped when its queue is gone, may itself schedule a timer: the
// clock lets go of it outside its lock.
TEST(SystemClock, WhatATimerOfAGoneQueueHeldMayScheduleATimer) {
    struct SchedulesWhenDropped {
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<std::promise<void>> fired;
        ~SchedulesWhenDropped() {
            Clock::shared()->schedule(0.01, queue, [fired = fired] { fired->set_value(); });
        }
    };
    auto live = DispatchQueue::serial("test.live");
    auto fired = std::make_shared<std::promise<void>>();
    auto future = fired->get_future();
    {
        auto gone = DispatchQueue::serial("test.gone");
        auto held = std::make_shared<SchedulesWhenDropped>();
        held->queue = live;
        held->fired = fired;
        gone->after(0.01, [held] {});
    }
    EXPECT_EQ(future.wait_for(kTestPatience), std::future_status::ready);
}

// What a timer held may schedule and cancel timers on the same clock when it is let go of: a timer
// due at once whose queue is gone, and a cancelled one, drop their handlers outside the clock's
// lock, on the system clock and the manual one alike.
TEST(Clock, WhatATimerHeldIsLetGoOfOutsideTheClocksLock) {
    struct UsesTheClockWhenDropped {
        std::shared_ptr<Clock> clock;
        ~UsesTheClockWhenDropped() {
            clock->cancel(clock->schedule(3600, std::weak_ptr<DispatchQueue>(), [] {}));
        }
    };
    const std::pair<const char*, std::shared_ptr<Clock>> clocks[] = {
        {"system clock", Clock::system()}, {"manual clock", std::make_shared<ManualClock>()}};
    for (const auto& [name, clock] : clocks) {
        for (const bool cancelled : {false, true}) {
            SCOPED_TRACE(std::string(name) +
                         (cancelled ? ", cancelled timer" : ", due at once on a gone queue"));
            auto held = std::make_shared<UsesTheClockWhenDropped>();
            held->clock = clock;
            std::weak_ptr<DispatchQueue> gone = DispatchQueue::serial("test.gone");
            auto done = std::make_shared<std::atomic<bool>>(false);
            // A clock that deadlocks on itself fails the test instead of hanging it.
            std::thread scheduler([clock = clock, cancelled, done, gone, held = std::move(held)]() mutable {
                const auto id = clock->schedule(cancelled ? 3600 : 0, gone, [held = std::move(held)] {});
                if (cancelled) clock->cancel(id);
                *done = true;
            });
            const bool returned = eventually([&] { return done->load(); });
            returned ? scheduler.join() : scheduler.detach();
            EXPECT_TRUE(returned);
        }
    }
}
}  // namespace

namespace {
// A pipe whose read end is a run-loop source; the source goes when the test ends.
struct PipeSource {
    explicit PipeSource(std::function<void(int fd)> ready) {
        EXPECT_EQ(pipe(ends), 0);
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        id = RunLoop::addSource(ends[0], [this, ready] { ready(ends[0]); });
    }
    ~PipeSource() {
        RunLoop::removeSource(id);
        close(ends[0]);
        close(ends[1]);
    }
    int ends[2] = {-1, -1};
    RunLoop::SourceId id = 0;
};

// Ends a run() that the behaviour under test failed to end, so that the test fails instead of hanging.
struct Watchdog {
    explicit Watchdog(std::atomic<bool>& done)
        : thread([&done] {
              if (!eventually([&] { return done.load(); }))
                  DispatchQueue::main()->async([] { RunLoop::stop(); });
          }) {}
    ~Watchdog() { thread.join(); }
    std::thread thread;
};
}  // namespace

// The loop sleeps until a descriptor of a source is readable, then hands it to the source on the
// main thread.
TEST(RunLoop, WakesForAReadableSourceAndRunsItOnTheMainThread) {
    std::atomic<bool> done{false};
    std::string read;
    PipeSource source([&](int fd) {
        EXPECT_TRUE(DispatchQueue::isMainThread());
        char buffer[16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, size_t(n));
        if (read == "ready" && !done.exchange(true)) RunLoop::stop();
    });
    Watchdog watchdog(done);
    std::thread writer([&] { EXPECT_EQ(write(source.ends[1], "ready", 5), 5); });
    RunLoop::run();
    writer.join();
    done = true;
    EXPECT_EQ(read, "ready");
}

// What a library read ahead of its descriptor (while a block of the main queue waited for a reply,
// say) reaches its source before the loop sleeps, though the descriptor shows nothing.
TEST(RunLoop, ASourceHandsOnWhatItReadAheadBeforeTheLoopSleeps) {
    std::atomic<bool> done{false};
    std::vector<std::string> readAhead, handled;
    PipeSource source([&](int) {
        for (auto& item : readAhead) handled.push_back(item);
        readAhead.clear();
        if (!handled.empty() && !done.exchange(true)) RunLoop::stop();
    });
    Watchdog watchdog(done);
    DispatchQueue::main()->async([&] { readAhead.push_back("event"); });
    RunLoop::run();
    done = true;
    EXPECT_EQ(handled, std::vector<std::string>{"event"});
}

TEST(RunLoop, ARemovedSourceIsNotCalledAgain) {
    int calls = 0;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    auto id = RunLoop::addSource(ends[0], [&] { ++calls; });
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    RunLoop::runUntilIdle();
    EXPECT_GT(calls, 0);
    RunLoop::removeSource(id);
    const int before = calls;
    RunLoop::runUntilIdle();
    EXPECT_EQ(calls, before);
    close(ends[0]);
    close(ends[1]);
}

// What a pass keeps must not outlive it: every block has a pass of its own, the test's own steps
// none, and a block that runs the loop itself comes back to a pass no earlier moment had.
TEST(RunLoopPasses, EachBlockHasAPassOfItsOwnAndANestedRunEndsTheOuterOne) {
    EXPECT_EQ(RunLoop::currentPass(), 0u);
    std::vector<uint64_t> passes;
    DispatchQueue::main()->async([&] { passes.push_back(RunLoop::currentPass()); });
    DispatchQueue::main()->async([&] {
        passes.push_back(RunLoop::currentPass());
        DispatchQueue::main()->async([&] { passes.push_back(RunLoop::currentPass()); });
        RunLoop::runUntilIdle();
        passes.push_back(RunLoop::currentPass());
    });
    RunLoop::runUntilIdle();
    EXPECT_EQ(RunLoop::currentPass(), 0u);
    ASSERT_EQ(passes.size(), 4u);
    EXPECT_EQ(std::set<uint64_t>(passes.begin(), passes.end()).size(), 4u);
    EXPECT_EQ(std::count(passes.begin(), passes.end(), 0u), 0);
    uint64_t fromThread = 1;
    std::thread([&] { fromThread = RunLoop::currentPass(); }).join();
    EXPECT_EQ(fromThread, 0u);
}
