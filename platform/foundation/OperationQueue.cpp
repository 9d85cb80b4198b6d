#include "platform/foundation/OperationQueue.h"

#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

OperationQueue::OperationQueue() : state_(std::make_shared<State>()) {}

OperationQueue::~OperationQueue() {
    std::deque<Block> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->waiting);
    state_->idle.notify_all();
}

std::string OperationQueue::name() const {
    std::lock_guard lock(state_->mutex);
    return state_->name;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->name = std::move(name);
}

int64_t OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int64_t count) {
    std::unique_lock lock(state_->mutex);
    state_->maxConcurrent = (count == kDefaultMaxConcurrentOperationCount || count >= 1) ? count : 1;
    startWhatMayRun(state_, lock);
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(state_->mutex);
    return state_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
    std::unique_lock lock(state_->mutex);
    state_->suspended = suspended;
    startWhatMayRun(state_, lock);
}

void OperationQueue::addOperation(Block block) {
    if (!block) return;
    std::unique_lock lock(state_->mutex);
    state_->waiting.push_back(std::move(block));
    startWhatMayRun(state_, lock);
}

void OperationQueue::addOperationRunningHereWhenFree(Block block) {
    if (!block) return;
    std::unique_lock lock(state_->mutex);
    // Whenever one may start, nothing waits: every change of the state starts what it lets start.
    if (!mayStartOne(*state_)) {
        state_->waiting.push_back(std::move(block));
        return;
    }
    ++state_->running;
    lock.unlock();
    // However the block ends, its slot is given back and what was added meanwhile starts.
    struct Finish {
        const std::shared_ptr<State> state;
        ~Finish() {
            std::unique_lock lock(state->mutex);
            --state->running;
            startWhatMayRun(state, lock);
        }
    } finish{state_};
    block();
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + state_->running;
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->waiting.empty() && state_->running == 0; });
}

bool OperationQueue::mayStartOne(const State& state) {
    return !state.suspended && (state.maxConcurrent == kDefaultMaxConcurrentOperationCount ||
                                state.running < static_cast<size_t>(state.maxConcurrent));
}

OperationQueue::Block OperationQueue::takeNext(State& state) {
    if (state.waiting.empty() || !mayStartOne(state)) return nullptr;
    Block next = std::move(state.waiting.front());
    state.waiting.pop_front();
    ++state.running;
    return next;
}

// Again after handing them on: an operation the global queue refused has given its slot back.
void OperationQueue::startWhatMayRun(const std::shared_ptr<State>& state,
                                     std::unique_lock<std::mutex>& lock) {
    for (;;) {
        std::vector<Block> starting;
        while (Block next = takeNext(*state)) starting.push_back(std::move(next));
        if (starting.empty()) break;
        lock.unlock();
        for (auto& block : starting) runOnWorker(state, std::move(block));
        lock.lock();
    }
    if (state->waiting.empty() && state->running == 0) state->idle.notify_all();
}

// The worker that ran an operation goes on with the next one that may start, rather than wake
// another worker for it and go to sleep.
void OperationQueue::runOnWorker(std::shared_ptr<State> state, Block block) {
    // Let go of unrun (the global queue starts nothing once the process has settled before exit),
    // the operation counts as not run and gives its slot back, so that a wait for the queue ends.
    struct Handed {
        Handed(std::shared_ptr<State> owner, Block operation)
            : state(std::move(owner)), block(std::move(operation)) {}
        ~Handed() {
            if (!block) return;
            block = nullptr;  // what the operation captured dies outside the lock
            std::lock_guard lock(state->mutex);
            --state->running;
        }
        Handed(const Handed&) = delete;
        Handed& operator=(const Handed&) = delete;
        const std::shared_ptr<State> state;
        Block block;
    };
    auto handed = std::make_shared<Handed>(std::move(state), std::move(block));
    DispatchQueue::global()->async([handed = std::move(handed)] {
        const std::shared_ptr<State> state = handed->state;
        Block block = std::exchange(handed->block, nullptr);
        while (block) {
            block();
            block = nullptr;  // what the operation captured dies outside the lock
            std::unique_lock lock(state->mutex);
            --state->running;
            block = takeNext(*state);
            startWhatMayRun(state, lock);
        }
    });
}
