/*
 * Tests OperationQueue: how its name and concurrency limit are stored, call order under a limit of
 * one, side-by-side running without a limit, suspension, operations run on the caller's thread
 * when the queue is free, where captured state is destroyed, and that a dropped queue's waiting
 * operations never run. Recorder is shared across tests to log which operation ids ran and the
 * most that ran at once. Tests hold operations inside their bodies with promises and wait for
 * conditions with eventually. The last pair runs a child process through reportOfSettledChild and
 * runAsSettledChild, then compares the text it reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "testing/Eventually.h"
#include "testing/SettledChild.h"

namespace {

// Records the order operations ran in and how many ran at once.
struct Recorder {
    // Guards ran only; active and mostActive are atomics, so counting needs no lock.
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};

    OperationQueue::Block operation(int id) {
        return [this, id] {
            const int now = ++active;
            // Raises mostActive to now only when now is larger; on failure compare_exchange_weak
            // reloads seen, so the loop ends once the store succeeds or another thread has stored
            // a value at least as large. Example: mostActive 1, now 2 gives seen 1 and stores 2.
            for (int seen = mostActive; now > seen && !mostActive.compare_exchange_weak(seen, now);) {
            }
            // Widens the span in which operations overlap, so that running more than one at once
            // shows in mostActive.
            std::this_thread::yield();
            {
                std::lock_guard lock(mutex);
                ran.push_back(id);
            }
            --active;
        };
    }
    // Returns a copy taken under the lock, so callers can read while workers still push.
    std::vector<int> order() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

TEST(OperationQueue, KeepsItsNameAndLimitAndStartsUnsuspended) {
    OperationQueue queue;
    EXPECT_EQ(queue.maxConcurrentOperationCount(), OperationQueue::kDefaultMaxConcurrentOperationCount);
    EXPECT_FALSE(queue.isSuspended());
    queue.setName("Q");
    EXPECT_EQ(queue.name(), "Q");
    // Each pair is the value given and the value then read back: positive limits are kept, 0 and
    // -5 become 1, and -1 is kept as it is.
    const std::pair<int64_t, int64_t> limits[] = {{3, 3}, {1, 1}, {0, 1}, {-5, 1}, {-1, -1}};
    for (const auto& [given, kept] : limits) {
        queue.setMaxConcurrentOperationCount(given);
        EXPECT_EQ(queue.maxConcurrentOperationCount(), kept) << given;
    }
}

TEST(OperationQueue, OneAtATimeRunsInCallOrderOnceResumed) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    queue.setSuspended(true);
    Recorder recorder;
    // Added while suspended, so none can start before all 200 are in; the resulting order then
    // reflects call order alone.
    for (int id = 0; id < 200; ++id) queue.addOperation(recorder.operation(id));
    EXPECT_EQ(queue.operationCount(), 200u);
    EXPECT_TRUE(recorder.order().empty()) << "a suspended queue starts nothing";

    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    std::vector<int> expected;
    for (int id = 0; id < 200; ++id) expected.push_back(id);
    EXPECT_EQ(recorder.order(), expected);
    EXPECT_EQ(recorder.mostActive, 1);
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, WithoutALimitOperationsRunSideBySide) {
    OperationQueue queue;
    std::promise<void> release;
    // Shared so that each of the three operations holds its own copy and waits on the same
    // release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i)
        queue.addOperation([&, released] {
            ++started;
            released.wait();
        });
    // All three have started while none can finish, which proves they run side by side; the count
    // of 3 shows that running operations are counted.
    EXPECT_TRUE(eventually([&] { return started == 3; }));
    EXPECT_EQ(queue.operationCount(), 3u);
    release.set_value();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueue, SuspendingLetsTheRunningOperationFinishAndHoldsTheRest) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    std::promise<void> entered, release;
    std::atomic<bool> secondRan{false};
    queue.addOperation([&] {
        entered.set_value();
        release.get_future().wait();
    });
    queue.addOperation([&] { secondRan = true; });
    entered.get_future().wait();
    // Suspended while the first operation is still inside its body; once released, the count falls
    // to 1 because the second operation is held.
    queue.setSuspended(true);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return queue.operationCount() == 1; }));
    EXPECT_FALSE(secondRan);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(secondRan);
}

// An operation added to run here when the queue is free keeps its place among those added around
// it: at once on the caller's thread when nothing holds the queue, else in its turn on a worker.
TEST(OperationQueue, AnOperationRunHereWhenFreeKeepsItsPlaceInCallOrder) {
    // The three states in which an added operation either finds the queue free or finds it held.
    enum class Holding { Nothing, Suspension, ARunningOperation };
    for (const Holding holding : {Holding::Nothing, Holding::Suspension, Holding::ARunningOperation}) {
        SCOPED_TRACE(static_cast<int>(holding));
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(1);
        Recorder recorder;
        std::promise<void> entered, release;
        std::vector<std::thread::id> threads(4);
        // Wraps the recorder's operation so that it also notes the thread it ran on; threads is
        // indexed by id 0 to 3.
        const auto here = [&](int id) {
            queue.addOperationRunningHereWhenFree([&, id, operation = recorder.operation(id)] {
                threads[id] = std::this_thread::get_id();
                operation();
            });
        };
        switch (holding) {
            case Holding::Nothing:
                queue.addOperation(recorder.operation(0));
                // Operation 0 runs and ends first, so the queue is free when here(1) is called.
                queue.waitUntilAllOperationsAreFinished();
                break;
            case Holding::Suspension:
                queue.setSuspended(true);
                queue.addOperation(recorder.operation(0));
                break;
            case Holding::ARunningOperation:
                queue.addOperation([&, operation = recorder.operation(0)] {
                    entered.set_value();
                    release.get_future().wait();
                    operation();
                });
                entered.get_future().wait();
                break;
        }

        here(1);
        queue.addOperation(recorder.operation(2));
        here(3);
        if (holding == Holding::Nothing) {
            EXPECT_EQ(threads[1], std::this_thread::get_id())
                << "a free queue runs it on the caller's thread";
            // Operations 0 and 1 are recorded before the call returns; 2 and 3 may not have run
            // yet, hence at least 2.
            EXPECT_GE(recorder.order().size(), 2u) << "it ran before the call returned";
        } else {
            // Operation 0 plus the three just added, none of which has started yet.
            EXPECT_EQ(queue.operationCount(), 4u);
            EXPECT_TRUE(recorder.order().empty()) << "all held";
            queue.setSuspended(false);
            if (holding == Holding::ARunningOperation) release.set_value();
        }
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(recorder.order(), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(recorder.mostActive, 1);
        if (holding != Holding::Nothing) {
            EXPECT_NE(threads[1], std::this_thread::get_id()) << "its turn came on a worker";
        }
    }
}

// While it runs on the caller's thread, it holds the queue's slot: what is added meanwhile waits,
// and a wait for the queue waits for it too.
TEST(OperationQueue, AnOperationRunningHereHoldsTheQueueUntilItEnds) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    std::promise<void> entered, release;
    std::atomic<bool> ended{false};
    // Runs on its own thread because the call returns only once the operation has run, and the
    // test must act while it is still inside.
    std::thread caller([&] {
        queue.addOperationRunningHereWhenFree([&] {
            entered.set_value();
            release.get_future().wait();
            ended = true;
        });
    });
    entered.get_future().wait();
    std::atomic<bool> secondRan{false};
    queue.addOperation([&] { secondRan = true; });
    // The operation running on the caller's thread is counted along with the one waiting behind
    // it.
    EXPECT_EQ(queue.operationCount(), 2u);
    EXPECT_FALSE(secondRan);
    std::thread waiter([&] {
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(secondRan);
    });
    release.set_value();
    caller.join();
    waiter.join();
}

// What an operation captured may use the queue as it goes (a destructor that asks it something):
// it dies outside the queue's lock, whether the operation ran on a worker, ran here, or was dropped
// unrun with the queue.
TEST(OperationQueue, WhatAnOperationCapturedMayUseTheQueueAsItGoes) {
    struct AsksTheQueueWhenDropped {
        OperationQueue* queue = nullptr;
        std::atomic<bool>* asked = nullptr;
        // Asks the queue something while being destroyed; if that happened under the queue's lock,
        // asked would never be set and the wait below would fail.
        ~AsksTheQueueWhenDropped() {
            if (!queue) return;
            queue->operationCount();
            *asked = true;
        }
    };
    enum class Route { RunOnAWorker, RunHere, DroppedWithTheQueue };
    for (const Route route : {Route::RunOnAWorker, Route::RunHere, Route::DroppedWithTheQueue}) {
        SCOPED_TRACE(static_cast<int>(route));
        auto* queue = new OperationQueue;
        std::atomic<bool> asked{false};
        // Held through a shared_ptr, so it is destroyed when the last copy of the block goes,
        // whichever route that takes.
        auto captured = std::make_shared<AsksTheQueueWhenDropped>();
        captured->queue = queue;
        captured->asked = &asked;
        OperationQueue::Block operation = [captured = std::move(captured)] {};
        // On a thread of its own, and left behind with the queue should it hang on the lock.
        std::thread adder([queue, route, operation = std::move(operation)]() mutable {
            // This call runs the operation on this thread before returning; the other routes add
            // it to the queue normally.
            if (route == Route::RunHere) return queue->addOperationRunningHereWhenFree(std::move(operation));
            if (route == Route::DroppedWithTheQueue) queue->setSuspended(true);
            queue->addOperation(std::move(operation));
            // The queue is suspended, so the operation is still unrun when deleting the queue
            // drops it and its capture.
            if (route == Route::DroppedWithTheQueue) delete queue;
        });
        const bool done = eventually([&] { return asked.load(); });
        // A thread that is still stuck is detached rather than joined, so the test fails instead
        // of hanging.
        done ? adder.join() : adder.detach();
        ASSERT_TRUE(done);
        // On the dropped route the adder thread has already deleted the queue.
        if (route != Route::DroppedWithTheQueue) delete queue;
    }
}

TEST(OperationQueue, WaitingOperationsOfADroppedQueueNeverRun) {
    // Shared so the flag outlives the scope in which the queue is destroyed.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        OperationQueue queue;
        queue.setSuspended(true);
        queue.addOperation([ran] { *ran = true; });
    }
    OperationQueue other;
    other.addOperation([] {});
    other.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(*ran);
}

// Once the process has settled, the global queue refuses the operations handed to it: they count
// as not run, and a wait for the queue ends, whether they were refused as they were added or when
// a resume started them, all at once or one at a time (each refusal then starts the next).
TEST(OperationQueue, OnceTheProcessHasSettledRefusedOperationsCountAsNotRunAndTheWaitEnds) {
    // The child's report is a line per case, in loop order; each expects that nothing ran and
    // nothing was left.
    EXPECT_EQ(reportOfSettledChild("OperationQueueChild.WaitsOnceSettled"),
              std::optional<std::string>("added: 0 ran, 0 left\n"
                                         "added one at a time: 0 ran, 0 left\n"
                                         "resumed: 0 ran, 0 left\n"
                                         "resumed one at a time: 0 ran, 0 left\n"));
}

// Runs only as the child of OnceTheProcessHasSettledRefusedOperationsCountAsNotRunAndTheWaitEnds.
TEST(OperationQueueChild, WaitsOnceSettled) {
    // Skips the test when the process is not running as the settled child.
    if (!runAsSettledChild([] {
            std::string report;
            for (const bool resumed : {false, true}) {
                for (const bool oneAtATime : {false, true}) {
                    OperationQueue queue;
                    if (oneAtATime) queue.setMaxConcurrentOperationCount(1);
                    // When resumed, the three operations wait through suspension and are refused
                    // as the resume starts them; otherwise they are refused as they are added.
                    queue.setSuspended(resumed);
                    std::atomic<int> ran{0};
                    for (int i = 0; i < 3; ++i) queue.addOperation([&] { ++ran; });
                    queue.setSuspended(false);
                    queue.waitUntilAllOperationsAreFinished();
                    // Builds lines such as "resumed one at a time: 0 ran, 0 left".
                    report += std::string(resumed ? "resumed" : "added") +
                              (oneAtATime ? " one at a time" : "") + ": " + std::to_string(ran) + " ran, " +
                              std::to_string(queue.operationCount()) + " left\n";
                }
            }
            return report;
        }))
        GTEST_SKIP() << "runs as a child process only";
}

}  // namespace
