#pragma once
// An answer awaited from work handed to other queues, for at most a time-out of the process clock.
// The time-out is a wake-up of the clock itself, never a block that a queue may refuse or hold
// back, so it ends the wait even once queues refuse new work (after the process has settled before
// exit). The work carries the wait's Answer: once every copy of it is gone unanswered (a queue
// refused the work, or whoever held it let it go), the wait ends at once, unanswered.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// What a wait shares with its time-out and its answers, whatever they answer.
class BoundedWaitState {
  public:
    // Ends the wait unless it has ended; `record` then runs first, under the wait's lock.
    void end(const std::function<void()>& record = {});
    // Starts the time-out, calls `handOff`, then waits until the wait has ended.
    static void run(const std::shared_ptr<BoundedWaitState>& state, double seconds,
                    const std::function<void()>& handOff);

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool hasEnded_ = false;
};

template <class T>
class BoundedWait {
    struct State : BoundedWaitState {
        std::optional<T> value;
    };
    // Shared by the copies of one Answer: the last one to go ends a wait it did not answer.
    struct Keeper {
        explicit Keeper(std::shared_ptr<State> waiting) : state(std::move(waiting)) {}
        ~Keeper() { state->end(); }
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;
        const std::shared_ptr<State> state;
    };

  public:
    // Answers the wait, from any thread; only the first answer counts, and none once it has ended.
    class Answer {
      public:
        void operator()(T value) const {
            State& state = *keeper_->state;
            state.end([&] { state.value = std::move(value); });
        }

      private:
        friend class BoundedWait;
        explicit Answer(std::shared_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}
        std::shared_ptr<Keeper> keeper_;
    };

    // Calls `handOff` with the wait's only Answer, to hand on to the work, then waits until the work
    // answers, the Answer is gone unanswered, or `seconds` of the process clock have passed. The
    // answer, or nullopt.
    static std::optional<T> await(double seconds, const std::function<void(Answer)>& handOff) {
        const auto state = std::make_shared<State>();
        BoundedWaitState::run(state, seconds, [&] { handOff(Answer(std::make_shared<Keeper>(state))); });
        return std::move(state->value);
    }
};
