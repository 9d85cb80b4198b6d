#include "platform/dispatch/DispatchQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/AlternateSignalStack.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/Clock.h"

namespace {

// Initialised before main() runs, so on the main thread.
const std::thread::id kMainThread = std::this_thread::get_id();

bool onMainThread() {
    return std::this_thread::get_id() == kMainThread;
}

thread_local DispatchQueue* tCurrentQueue = nullptr;
// Points at a copy of the label that whoever set it keeps alive while the thread runs the queue's
// block, so that it outlives a queue released inside its own block.
thread_local const std::string* tCurrentLabel = nullptr;
// True while the thread runs a serial queue's block for a `sync`, as that queue's work.
thread_local bool tLentToSerialQueue = false;

class CurrentQueueScope {
  public:
    CurrentQueueScope(DispatchQueue* queue, const std::string& label, bool lentToSerialQueue)
        : savedQueue_(tCurrentQueue), savedLabel_(tCurrentLabel), savedLent_(tLentToSerialQueue) {
        tCurrentQueue = queue;
        tCurrentLabel = &label;
        tLentToSerialQueue = lentToSerialQueue;
    }
    ~CurrentQueueScope() {
        tCurrentQueue = savedQueue_;
        tCurrentLabel = savedLabel_;
        tLentToSerialQueue = savedLent_;
    }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  private:
    DispatchQueue* savedQueue_;
    const std::string* savedLabel_;
    bool savedLent_;
};

// One worker thread, started with the first queued block, runs the blocks in order; a `sync` that
// finds the queue idle runs its block on the calling thread instead, holding the queue meanwhile.
// The worker and such callers share the queue's state rather than own the queue: whoever lets go of
// the last reference outside the queue's blocks is the one that waits for what was queued before,
// and a block that lets go of it ends the queue once that block has ended.
class SerialQueue final : public DispatchQueue {
  public:
    static std::shared_ptr<DispatchQueue> make(std::string label) {
        return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)), release);
    }

    ~SerialQueue() override {
        State& state = *state_;
        bool onWorker;
        {
            std::lock_guard lock(state.mutex);
            state.released = true;
            onWorker = worker_.get_id() == std::this_thread::get_id();
        }
        state.ready.notify_all();
        // Ended on its worker by one of its blocks, the worker finishes what is queued alone.
        if (!onWorker) {
            std::unique_lock lock(state.mutex);
            state.finished.wait(lock, [&] { return state.blocks.empty() && !state.running; });
        }
        if (!worker_.joinable()) return;
        onWorker ? worker_.detach() : worker_.join();
    }

    void async(Block block) override {
        if (!BackgroundActivity::begin()) {
            {
                std::lock_guard lock(state_->mutex);
                ++state_->refused;
            }
            block = nullptr;  // outside the lock: what it holds may queue or wait
            return;
        }
        // The block may end the queue before this returns: the state outlives both.
        const auto state = state_;
        bool wake;
        {
            std::lock_guard lock(state->mutex);
            wake = enqueue({std::move(block), nullptr});
        }
        // Outside the lock, so that the worker does not wake only to wait for it.
        if (wake) state->ready.notify_one();
    }

    bool sync(const Block& block) override {
        const auto state = state_;  // the block may end the queue before this returns
        std::unique_lock lock(state->mutex);
        const bool nothingLost = state->refused == 0;
        if (isCurrent()) {
            lock.unlock();
            block();
            return nothingLost;
        }
        if (state->running || !state->blocks.empty()) {
            waitForTurn(*state, lock, block);
            return nothingLost;
        }
        state->startRun();
        lock.unlock();
        BackgroundActivity::beginWaitedFor();
        InlineRun run(*state);
        CurrentQueueScope scope(this, state->label, true);
        block();
        return nothingLost;
    }

    bool isCurrent() const override { return tCurrentQueue == this; }

    bool isIdle() const override {
        std::lock_guard lock(state_->mutex);
        return state_->blocks.empty() && !state_->running;
    }

  private:
    explicit SerialQueue(std::string label)
        : DispatchQueue(label), state_(std::make_shared<State>(std::move(label))) {}

    // A caller of `sync` waiting for its block to run on the worker.
    struct SyncWait {
        bool done = false;
        std::exception_ptr failure;
    };
    struct Work {
        Block block;
        SyncWait* wait;  // null for `async`
    };
    struct State {
        explicit State(std::string name) : label(std::move(name)) {}
        const std::string label;
        std::mutex mutex;
        std::condition_variable ready;     // the worker waits here for a block it may start
        std::condition_variable finished;  // callers of `sync`, and the last owner, wait here
        std::deque<Work> blocks;
        bool running = false;           // a block runs, on the worker or on a caller of `sync`
        std::thread::id runner;         // the thread that runs it
        bool released = false;          // the last reference went: blocks started from now are no queue's
        SerialQueue* ending = nullptr;  // released inside the running block, it ends after that block
        uint64_t refused = 0;           // blocks `async` dropped unrun

        // Call with the mutex held.
        void startRun() {
            running = true;
            runner = std::this_thread::get_id();
        }
        // Call with the mutex held: the queue to end now, if the block let go of it.
        SerialQueue* endRun() {
            running = false;
            runner = {};
            if (released) finished.notify_all();
            return std::exchange(ending, nullptr);
        }
    };

    // The deleter of the queue's last reference.
    static void release(SerialQueue* queue) {
        {
            State& state = *queue->state_;
            std::lock_guard lock(state.mutex);
            state.released = true;
            if (state.running && state.runner == std::this_thread::get_id()) {
                state.ending = queue;
                return;
            }
        }
        delete queue;
    }

    // Ends a block run for a `sync` on the caller's thread, however the block ends, and hands the
    // worker what was queued meanwhile.
    class InlineRun {
      public:
        explicit InlineRun(State& state) : state_(state) {}
        ~InlineRun() {
            SerialQueue* ending;
            bool wake;
            {
                std::lock_guard lock(state_.mutex);
                ending = state_.endRun();
                wake = !state_.blocks.empty() || state_.released;
            }
            if (wake) state_.ready.notify_one();
            delete ending;
            BackgroundActivity::end();
        }
        InlineRun(const InlineRun&) = delete;
        InlineRun& operator=(const InlineRun&) = delete;

      private:
        State& state_;
    };

    // Call with the state's mutex held. True when the worker may be waiting for this block: a block
    // that runs meanwhile leaves the next one to whoever ends it.
    bool enqueue(Work item) {
        state_->blocks.push_back(std::move(item));
        if (!worker_.joinable()) worker_ = std::thread(work, this, state_);
        return !state_->running;
    }

    // A busy queue runs the block on its worker, in its turn; the caller sleeps until then.
    void waitForTurn(State& state, std::unique_lock<std::mutex>& lock, const Block& block) {
        SyncWait wait;
        BackgroundActivity::beginWaitedFor();
        const bool wake = enqueue({[&] {
                                       try {
                                           block();
                                       } catch (...) {
                                           wait.failure = std::current_exception();
                                       }
                                   },
                                   &wait});
        if (wake) state.ready.notify_one();
        state.finished.wait(lock, [&] { return wait.done; });
        lock.unlock();
        if (wait.failure) std::rethrow_exception(wait.failure);
    }

    // A block that starts once the last reference went is no queue's work, under its label still;
    // the queue itself lives until every block started before has ended.
    static void work(SerialQueue* queue, std::shared_ptr<State> state) {
        AlternateSignalStack::installForThisThread();
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->ready.wait(lock, [&] {
                return state->blocks.empty() ? state->released && !state->running : !state->running;
            });
            if (state->blocks.empty()) return;  // released, and everything queued has run
            Work next = std::move(state->blocks.front());
            state->blocks.pop_front();
            state->startRun();
            DispatchQueue* current = state->released ? nullptr : queue;
            lock.unlock();
            {
                CurrentQueueScope scope(current, state->label, false);
                next.block();
            }
            next.block = nullptr;  // captured state dies outside the lock
            lock.lock();
            SerialQueue* ending = state->endRun();
            // Answered only now, so that a caller's next `sync` finds the queue idle.
            if (next.wait) {
                next.wait->done = true;
                state->finished.notify_all();
            }
            lock.unlock();
            delete ending;  // here, on its worker
            BackgroundActivity::end();
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread worker_;
};

// Blocks wait here until the main thread's run loop takes them. The loop sleeps in poll() on the
// descriptors of its sources and on an eventfd that a block queued meanwhile signals.
class MainQueue final : public DispatchQueue {
  public:
    MainQueue() : DispatchQueue("com.quorvane.main-thread"), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void async(Block block) override {
        bool sleeping;
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
            sleeping = sleeping_;
        }
        if (sleeping) signal();
        BackgroundActivity::noteMainQueueWork();
    }

    // Blocks from other threads still run on the main thread, which owns the main queue's work;
    // the caller sleeps until its block has run. On the main thread, inside a serial queue's block
    // run for a `sync`, the block runs at once: the main thread waits for that `sync` to return.
    bool sync(const Block& block) override {
        if (onMainThread()) {
            CurrentQueueScope scope(this, label(), false);
            block();
            return true;
        }
        bool done = false;
        std::exception_ptr failure;
        async([&] {
            try {
                block();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            done = true;
            finished_.notify_all();
        });
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done; });
        lock.unlock();
        if (failure) std::rethrow_exception(failure);
        return true;
    }

    bool isCurrent() const override { return DispatchQueue::isMainThread(); }

    // The block the main thread runs is its caller's own work.
    bool isIdle() const override {
        std::lock_guard lock(mutex_);
        return blocks_.empty();
    }

    bool runOne() {
        Block block;
        {
            std::lock_guard lock(mutex_);
            if (blocks_.empty()) return false;
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        block();
        return true;
    }

    // True when nothing is queued and no stop is asked: the caller may sleep, and a block queued from
    // now on wakes it through wakeDescriptor().
    bool prepareToSleep() {
        std::lock_guard lock(mutex_);
        if (stop_ || !blocks_.empty()) return false;
        sleeping_ = true;
        return true;
    }

    void finishSleep() {
        {
            std::lock_guard lock(mutex_);
            sleeping_ = false;
        }
        uint64_t count;
        while (read(wake_, &count, sizeof count) > 0) {
        }
    }

    // -1 when no eventfd could be made; the loop then looks again every few milliseconds.
    int wakeDescriptor() const { return wake_; }

    void stop() {
        bool sleeping;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            sleeping = sleeping_;
        }
        if (sleeping) signal();
    }

    bool takeStop() {
        std::lock_guard lock(mutex_);
        bool was = stop_;
        stop_ = false;
        return was;
    }

  private:
    void signal() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }

    mutable std::mutex mutex_;
    std::condition_variable finished_;  // callers of `sync` on other threads wait here
    std::deque<Block> blocks_;
    const int wake_;
    bool sleeping_ = false;
    bool stop_ = false;
};

// A pool of threads, one per core and at least four; blocks run concurrently in the order they were
// queued. A thread is started only when a block finds none of the pool's free, and then kept: most
// runs use a few, and each costs its start (stack, thread storage, signal stack) to the caller.
class GlobalQueue final : public DispatchQueue {
  public:
    explicit GlobalQueue(std::string label)
        : DispatchQueue(std::move(label)), limit_(std::max(4u, std::thread::hardware_concurrency())) {}

    void async(Block block) override {
        if (!BackgroundActivity::begin()) {
            block = nullptr;
            return;
        }
        bool startThread = false;
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
            if (blocks_.size() > waiting_ && threads_ < limit_) {
                ++threads_;
                startThread = true;
            }
        }
        if (startThread) {
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

    // A concurrent queue has no order to wait for: run the block here.
    bool sync(const Block& block) override {
        CurrentQueueScope scope(this, label(), tLentToSerialQueue);
        block();
        return true;
    }

    bool isCurrent() const override { return tCurrentQueue == this; }

    bool isIdle() const override {
        std::lock_guard lock(mutex_);
        return blocks_.empty() && running_ == 0;
    }

  private:
    void work() {
        AlternateSignalStack::installForThisThread();
        CurrentQueueScope scope(this, label(), false);
        for (;;) {
            Block block;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                ready_.wait(lock, [this] { return !blocks_.empty(); });
                --waiting_;
                block = std::move(blocks_.front());
                blocks_.pop_front();
                ++running_;
            }
            block();
            block = nullptr;
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            BackgroundActivity::end();
        }
    }

    const unsigned limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Block> blocks_;
    size_t running_ = 0;
    unsigned threads_ = 0;
    size_t waiting_ = 0;  // threads of the pool waiting for a block
};

// Never destroyed: blocks may still be queued to them while the process exits.
MainQueue& mainQueue() {
    static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **queue;
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return SerialQueue::make(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    return mainQueue().shared_from_this();
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
    if (priority == Priority::Background) {
        static auto* background = new std::shared_ptr<DispatchQueue>(
            std::make_shared<GlobalQueue>("com.quorvane.global.background"));
        return *background;
    }
    static auto* queue =
        new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>("com.quorvane.global"));
    return *queue;
}

DispatchQueue* DispatchQueue::current() {
    if (tCurrentLabel) return tCurrentQueue;
    return onMainThread() ? &mainQueue() : nullptr;
}

std::string DispatchQueue::currentLabel() {
    if (tCurrentLabel) return *tCurrentLabel;
    return onMainThread() ? mainQueue().label() : std::string();
}

bool DispatchQueue::isMainThread() {
    return onMainThread() && !tLentToSerialQueue;
}

void DispatchQueue::after(double delay, Block block) {
    Clock::shared()->schedule(delay, weak_from_this(), std::move(block));
}

namespace {
struct Source {
    int fd;
    std::function<void()> ready;
    std::atomic<bool> removed{false};
};

struct Sources {
    std::mutex mutex;
    std::map<RunLoop::SourceId, std::shared_ptr<Source>> byId;
    RunLoop::SourceId next = 1;
};

Sources& sources() {
    static auto* shared = new Sources;  // never destroyed, like the main queue it serves
    return *shared;
}

std::vector<std::shared_ptr<Source>> currentSources() {
    auto& all = sources();
    std::lock_guard lock(all.mutex);
    std::vector<std::shared_ptr<Source>> out;
    for (const auto& [id, source] : all.byId) out.push_back(source);
    return out;
}

uint64_t lastPass = 0;
uint64_t runningPass = 0;

// A pass within a pass (a block that runs the loop itself) ends with a number that no earlier
// moment had: what the outer pass kept may be stale by then.
class Pass {
  public:
    Pass() : outer_(runningPass) { runningPass = ++lastPass; }
    ~Pass() { runningPass = outer_ ? ++lastPass : 0; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

  private:
    uint64_t outer_;
};

bool runOneBlock() {
    Pass pass;
    return mainQueue().runOne();
}

void callReady(const Source& source) {
    Pass pass;
    if (!source.removed.load()) source.ready();
}

// Hands on what the sources already hold, then what their descriptors have; with `mayWait`, first
// sleeps until a descriptor is readable or a block is queued.
void serviceSources(bool mayWait) {
    auto& queue = mainQueue();
    auto snapshot = currentSources();
    for (const auto& source : snapshot) callReady(*source);
    if (!mayWait && snapshot.empty()) return;
    std::vector<pollfd> descriptors{{queue.wakeDescriptor(), POLLIN, 0}};
    for (const auto& source : snapshot) descriptors.push_back({source->fd, POLLIN, 0});
    int timeout = 0;
    if (mayWait && queue.prepareToSleep()) timeout = queue.wakeDescriptor() < 0 ? 5 : -1;
    int ready = poll(descriptors.data(), descriptors.size(), timeout);
    if (timeout != 0) queue.finishSleep();
    if (ready <= 0) return;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        if (descriptors[i + 1].revents) callReady(*snapshot[i]);
    }
}
}  // namespace

size_t RunLoop::runUntilIdle() {
    size_t ran = 0;
    for (;;) {
        while (runOneBlock()) ++ran;
        serviceSources(false);
        if (mainQueue().isIdle()) return ran;
    }
}

void RunLoop::run() {
    while (!mainQueue().takeStop()) serviceSources(!runOneBlock());
}

uint64_t RunLoop::currentPass() {
    return onMainThread() ? runningPass : 0;
}

void RunLoop::stop() {
    mainQueue().stop();
}

RunLoop::SourceId RunLoop::addSource(int fd, std::function<void()> ready) {
    auto source = std::make_shared<Source>();
    source->fd = fd;
    source->ready = std::move(ready);
    auto& all = sources();
    std::lock_guard lock(all.mutex);
    const SourceId id = all.next++;
    all.byId.emplace(id, std::move(source));
    return id;
}

void RunLoop::removeSource(SourceId id) {
    auto& all = sources();
    std::lock_guard lock(all.mutex);
    auto found = all.byId.find(id);
    if (found == all.byId.end()) return;
    found->second->removed.store(true);
    all.byId.erase(found);
}
