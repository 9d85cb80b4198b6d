/*
 * Ends a bounded wait once, whether by an answer or by the time-out, and blocks the waiter until
 * then.
 */
#include "platform/dispatch/BoundedWait.h"

#include "platform/dispatch/Clock.h"

void BoundedWaitState::end(const std::function<void()>& record) {
    {
        std::lock_guard lock(mutex_);
        if (hasEnded_) return;
        // Runs under the lock and before hasEnded_ is set, so only the first end stores a value.
        if (record) record();
        hasEnded_ = true;
    }
    ended_.notify_all();
}

void BoundedWaitState::run(const std::shared_ptr<BoundedWaitState>& state, double seconds,
                           const std::function<void()>& handOff) {
    // One clock for both ends: a test may install another one meanwhile.
    const auto clock = Clock::shared();
    const auto timeOut = clock->wakeAfter(seconds, [state] { state->end(); });
    handOff();
    {
        std::unique_lock lock(state->mutex_);
        state->ended_.wait(lock, [&] { return state->hasEnded_; });
    }
    // Cancelled only after the wait ends. A late time-out that fires anyway finds hasEnded_ set
    // and changes nothing.
    clock->cancel(timeOut);
}
