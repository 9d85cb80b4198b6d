#include "platform/dispatch/BackgroundActivity.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"

namespace {
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t inProgress = 0;
    // Blocks queued to the main queue so far: a waiter on the main thread must run them.
    uint64_t mainQueueBlocks = 0;
    bool ended = false;  // settled before exit: nothing new starts
};

// Never destroyed: worker threads may still finish blocks while the process exits.
Counter& counter() {
    static auto* shared = new Counter;
    return *shared;
}
}  // namespace

namespace BackgroundActivity {
bool begin() {
    std::lock_guard lock(counter().mutex);
    if (counter().ended) return false;
    ++counter().inProgress;
    return true;
}

void beginWaitedFor() {
    std::lock_guard lock(counter().mutex);
    ++counter().inProgress;
}

void end() {
    auto& c = counter();
    std::lock_guard lock(c.mutex);
    if (c.inProgress > 0 && --c.inProgress == 0) c.changed.notify_all();
}

bool waitUntilIdle(double seconds) {
    auto& c = counter();
    std::unique_lock lock(c.mutex);
    return c.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return c.inProgress == 0; });
}

namespace {
// `end`: once settled, nothing new starts; decided under the lock that saw nothing in progress, so
// that no work begins between the two.
bool settle(double seconds, bool end) {
    auto& c = counter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        uint64_t queued;
        {
            std::lock_guard lock(c.mutex);
            queued = c.mainQueueBlocks;
        }
        RunLoop::runUntilIdle();
        // Woken as soon as the background ends or hands the main queue a block: background work
        // often waits for the main thread, which only this loop runs.
        std::unique_lock lock(c.mutex);
        c.changed.wait_until(lock, deadline,
                             [&] { return c.inProgress == 0 || c.mainQueueBlocks != queued; });
        // Every block queued since before the run has run: nothing new came.
        if (c.inProgress == 0 && c.mainQueueBlocks == queued) {
            if (end) c.ended = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}
}  // namespace

bool waitUntilSettled(double seconds) {
    return settle(seconds, false);
}

void noteMainQueueWork() {
    auto& c = counter();
    std::lock_guard lock(c.mutex);
    ++c.mainQueueBlocks;
    c.changed.notify_all();
}

void settleBeforeExit(int status, double seconds, const std::function<void()>& beforeEndingUnsettled) {
    if (settle(seconds, true)) return;
    if (beforeEndingUnsettled) beforeEndingUnsettled();
    std::fflush(nullptr);
    std::_Exit(status);
}
}  // namespace BackgroundActivity
