#include "platform/dispatch/Clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/AlternateSignalStack.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/testing/SystemClockTesting.h"

namespace {

struct Pending {
    std::weak_ptr<DispatchQueue> queue;
    std::function<void()> fire;
    bool onClockThread = false;  // a wake-up: runs where the clock moves, on no queue
    // A main-queue timer of the system clock that may run from then on (monotonic) when the main
    // loop is awake for something else.
    std::optional<double> earliest = std::nullopt;
};

std::atomic<uint64_t> handedOverByClockThread{0};

// Deadline order; equal deadlines keep the order they were scheduled in.
using DeadlineKey = std::pair<double, uint64_t>;

// Call without the clock's lock: the queue may end here when it was held only by this call, and
// what the handler captured, dropped with a queue that is gone or refuses it, may schedule or
// cancel timers.
void deliver(Pending pending) {
    if (pending.onClockThread) return pending.fire();
    if (auto queue = pending.queue.lock()) queue->async(std::move(pending.fire));
}

// Real time: one thread waits for the earliest deadline and hands due timers to their queues. The
// main queue's timers are waited for by the main loop itself, on a timer descriptor it polls with
// its other sources: an idle process then wakes once for such a timer, not twice (this thread, and
// then the main thread to run it).
class SystemClock final : public Clock {
  public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    // The wall clock minus the time since boot (suspended time included), read back to back.
    std::optional<double> bootTime() const override {
        timespec wall{}, sinceBoot{};
        if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
            return std::nullopt;
        return seconds(wall) - seconds(sinceBoot);
    }

    TimerId schedule(double delay, std::weak_ptr<DispatchQueue> queue, std::function<void()> fire) override {
        if (delay > 0 && queue.lock() == DispatchQueue::main() && mainTimerDescriptor() >= 0)
            return addForMain(delay, {std::move(queue), std::move(fire)});
        return add(delay, {std::move(queue), std::move(fire)});
    }

    TimerId scheduleWithin(double earliest, double delay, std::weak_ptr<DispatchQueue> queue,
                           std::function<void()> fire) override {
        if (delay > 0 && queue.lock() == DispatchQueue::main() && mainTimerDescriptor() >= 0)
            return addForMain(delay, {std::move(queue), std::move(fire), false,
                                      monotonic() + std::clamp(earliest, 0.0, delay)});
        return add(delay, {std::move(queue), std::move(fire)});
    }

    TimerId wakeAfter(double delay, std::function<void()> wake) override {
        return add(delay, {{}, std::move(wake), true});
    }

    void cancel(TimerId id) override {
        Pending dropped;  // dies after the lock is let go
        std::lock_guard lock(mutex_);
        auto it = keys_.find(id);
        if (it != keys_.end()) {
            auto timer = timers_.find(it->second);
            dropped = std::move(timer->second);
            timers_.erase(timer);
            keys_.erase(it);
            return;
        }
        auto forMain = mainKeys_.find(id);
        if (forMain == mainKeys_.end()) return;
        auto timer = mainTimers_.find(forMain->second);
        // The descriptor is set for the earliest timer: left so once that one is cancelled, it would
        // wake an idle main loop for nothing.
        const bool setForIt = timer == mainTimers_.begin();
        dropped = std::move(timer->second);
        mainTimers_.erase(timer);
        mainKeys_.erase(forMain);
        if (setForIt) armMainTimer();
    }

  private:
    // -1 where no timer descriptor can be made: the clock's thread serves the main queue too.
    static int mainTimerDescriptor() {
        static const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        return fd;
    }

    TimerId addForMain(double delay, Pending pending) {
        std::unique_lock lock(mutex_);
        const TimerId id = ++nextId_;
        const DeadlineKey key{monotonic() + delay, id};
        const auto added = mainTimers_.emplace(key, std::move(pending)).first;
        const bool earliest = added == mainTimers_.begin();
        mainKeys_.emplace(id, key);
        const auto& soonest = added->second.earliest;
        if (earliest || (soonest && (!mainSoonest_ || *soonest < *mainSoonest_))) armMainTimer();
        if (mainSource_) return id;
        mainSource_ = true;
        lock.unlock();
        RunLoop::addSource(mainTimerDescriptor(), [this] { deliverDueForMain(); });
        // A main loop asleep already, or about to sleep with the sources it had (this may run in one
        // of them), waits without the descriptor: a block has it look at its sources again.
        DispatchQueue::main()->async([] {});
        return id;
    }

    // Call with the lock held. The descriptor becomes readable at the earliest deadline; the
    // monotonic clock is the steady clock's. A timer that may run early is run at the loop's first
    // pass from then on (`mainSoonest_`), which only a wake-up for something else brings sooner.
    void armMainTimer() {
        itimerspec when{};
        mainArmedFor_.reset();
        mainSoonest_.reset();
        for (const auto& [key, pending] : mainTimers_)
            if (pending.earliest && (!mainSoonest_ || *pending.earliest < *mainSoonest_))
                mainSoonest_ = pending.earliest;
        if (!mainTimers_.empty()) {
            const double at = std::max(mainTimers_.begin()->first.first, 1e-9);
            mainArmedFor_ = at;
            when.it_value.tv_sec = static_cast<time_t>(at);
            when.it_value.tv_nsec = static_cast<long>((at - static_cast<double>(when.it_value.tv_sec)) * 1e9);
        }
        timerfd_settime(mainTimerDescriptor(), TFD_TIMER_ABSTIME, &when, nullptr);
    }

    // On the main thread, before each of its waits and when the descriptor is readable: nothing to
    // do before the deadline it was armed for, or the time a timer may run early.
    void deliverDueForMain() {
        std::vector<Pending> due;
        {
            std::lock_guard lock(mutex_);
            const double at = monotonic();
            if (!mainArmedFor_ || (at < *mainArmedFor_ && !(mainSoonest_ && at >= *mainSoonest_))) return;
            uint64_t expirations;
            while (read(mainTimerDescriptor(), &expirations, sizeof expirations) > 0) {
            }
            for (auto timer = mainTimers_.begin(); timer != mainTimers_.end();) {
                const bool isDue =
                    timer->first.first <= at || (timer->second.earliest && *timer->second.earliest <= at);
                if (!isDue) {
                    ++timer;
                    continue;
                }
                due.push_back(std::move(timer->second));
                mainKeys_.erase(timer->first.second);
                timer = mainTimers_.erase(timer);
            }
            armMainTimer();
        }
        for (auto& pending : due) deliver(std::move(pending));
    }

    TimerId add(double delay, Pending pending) {
        std::unique_lock lock(mutex_);
        TimerId id = ++nextId_;
        if (delay <= 0) {
            lock.unlock();
            deliver(std::move(pending));
            return id;
        }
        DeadlineKey key{monotonic() + delay, id};
        const auto added = timers_.emplace(key, std::move(pending)).first;
        const bool earliest = added == timers_.begin();
        keys_.emplace(id, key);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        // A timer behind the earliest one is found when the thread wakes for that one: a unit that
        // pushes its send back at every log then costs no wake-up of this thread per log.
        if (earliest) wake_.notify_one();
        return id;
    }

    static double seconds(const timespec& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    }
    void loop() {
        AlternateSignalStack::installForThisThread();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = timers_.begin();
            double wait = first->first.first - monotonic();
            if (wait > 0) {
                wake_.wait_for(lock, std::chrono::duration<double>(wait));
                continue;
            }
            Pending pending = std::move(first->second);
            keys_.erase(first->first.second);
            timers_.erase(first);
            lock.unlock();
            if (!pending.onClockThread) ++handedOverByClockThread;
            deliver(std::move(pending));
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<DeadlineKey, Pending> timers_;
    std::unordered_map<TimerId, DeadlineKey> keys_;
    std::map<DeadlineKey, Pending> mainTimers_;  // for the main queue
    std::unordered_map<TimerId, DeadlineKey> mainKeys_;
    bool mainSource_ = false;  // the main loop polls the descriptor
    std::optional<double> mainArmedFor_;
    std::optional<double> mainSoonest_;  // of the main-queue timers that may run early
    TimerId nextId_ = 0;
    std::thread thread_;  // lives as long as the process: the system clock is never destroyed
};

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Clock>& systemClock() {
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

std::shared_ptr<Clock>& installedClock() {
    static auto* clock = new std::shared_ptr<Clock>();
    return *clock;
}

}  // namespace

uint64_t SystemClockTesting::handedOverByItsThread() {
    return handedOverByClockThread.load();
}

std::shared_ptr<Clock> Clock::shared() {
    std::lock_guard lock(clockMutex());
    auto& installed = installedClock();
    return installed ? installed : systemClock();
}

std::shared_ptr<Clock> Clock::system() {
    std::lock_guard lock(clockMutex());
    return systemClock();
}

void Clock::install(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clockMutex());
    installedClock() = std::move(clock);
}

struct ManualClock::State {
    mutable std::mutex mutex;
    double wall;
    double mono = 1000.0;
    std::optional<double> boot;
    std::map<DeadlineKey, Pending> timers;
    std::unordered_map<TimerId, DeadlineKey> keys;
    TimerId nextId = 0;

    TimerId add(double delay, Pending pending);
};

ManualClock::ManualClock(double unixTime) : state_(std::make_unique<State>()) {
    state_->wall = unixTime;
    state_->boot = unixTime - state_->mono;
}
ManualClock::~ManualClock() = default;

double ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

double ManualClock::monotonic() const {
    std::lock_guard lock(state_->mutex);
    return state_->mono;
}

std::optional<double> ManualClock::bootTime() const {
    std::lock_guard lock(state_->mutex);
    return state_->boot;
}

void ManualClock::setBootTime(std::optional<double> unixTime) {
    std::lock_guard lock(state_->mutex);
    state_->boot = unixTime;
}

Clock::TimerId ManualClock::schedule(double delay, std::weak_ptr<DispatchQueue> queue,
                                     std::function<void()> fire) {
    return state_->add(delay, {std::move(queue), std::move(fire)});
}

Clock::TimerId ManualClock::wakeAfter(double delay, std::function<void()> wake) {
    return state_->add(delay, {{}, std::move(wake), true});
}

Clock::TimerId ManualClock::State::add(double delay, Pending pending) {
    std::unique_lock lock(mutex);
    TimerId id = ++nextId;
    if (delay <= 0) {
        lock.unlock();
        deliver(std::move(pending));
        return id;
    }
    DeadlineKey key{mono + delay, id};
    timers.emplace(key, std::move(pending));
    keys.emplace(id, key);
    return id;
}

void ManualClock::cancel(TimerId id) {
    Pending dropped;  // dies after the lock is let go
    std::lock_guard lock(state_->mutex);
    auto it = state_->keys.find(id);
    if (it == state_->keys.end()) return;
    auto timer = state_->timers.find(it->second);
    dropped = std::move(timer->second);
    state_->timers.erase(timer);
    state_->keys.erase(it);
}

// Waits until everything queued on `queue` so far has run. The main queue is drained in place
// when the caller is the main thread, since nothing else would run it.
static void waitForQueue(const std::shared_ptr<DispatchQueue>& queue) {
    if (queue == DispatchQueue::main() && DispatchQueue::isMainThread()) {
        RunLoop::runUntilIdle();
    } else if (!queue->isCurrent()) {
        queue->sync([] {});
    }
}

void ManualClock::advance(double seconds, const std::function<void()>& afterEachTimer) {
    double target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->mono + seconds;
    }
    for (;;) {
        Pending pending;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->timers.begin();
            if (first == state_->timers.end() || first->first.first > target) break;
            double deadline = first->first.first;
            state_->wall += deadline - state_->mono;
            state_->mono = deadline;
            pending = std::move(first->second);
            state_->keys.erase(first->first.second);
            state_->timers.erase(first);
        }
        if (pending.onClockThread) {
            pending.fire();
        } else if (auto queue = pending.queue.lock()) {
            queue->async(std::move(pending.fire));
            waitForQueue(queue);
        } else {
            continue;
        }
        if (afterEachTimer) afterEachTimer();
    }
    std::lock_guard lock(state_->mutex);
    state_->wall += target - state_->mono;
    state_->mono = target;
}

void ManualClock::setWallTime(double unixTime) {
    std::lock_guard lock(state_->mutex);
    state_->wall = unixTime;
}

size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

ScopedManualClock::ScopedManualClock(double unixTime) : clock_(std::make_shared<ManualClock>(unixTime)) {
    Clock::install(clock_);
}

ScopedManualClock::~ScopedManualClock() {
    Clock::install(nullptr);
}
