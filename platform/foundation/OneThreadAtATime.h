#pragma once
// Guards what has no lock of its own and must be used by one thread at a time (a database
// connection opened without a mutex): a thread entering while another is inside ends the process
// with the guard's message, since going on would corrupt it. The thread inside may enter again
// (an operation calling another). Leaving and entering order one thread's use before the next
// one's, so that the guarded object passes from queue to queue without other synchronisation.
#include <atomic>
#include <cstdint>

#include "platform/foundation/FatalError.h"

class OneThreadAtATime {
  public:
    // `message` is a literal: it outlives the guard.
    explicit OneThreadAtATime(const char* message) : message_(message) {}
    OneThreadAtATime(const OneThreadAtATime&) = delete;
    OneThreadAtATime& operator=(const OneThreadAtATime&) = delete;

    // Held while the calling thread uses the guarded object.
    class Scope {
      public:
        explicit Scope(const OneThreadAtATime& guard) : guard_(guard) {
            static thread_local const char token = 0;
            const auto self = reinterpret_cast<uintptr_t>(&token);
            uintptr_t occupant = 0;
            if (guard_.occupant_.compare_exchange_strong(occupant, self, std::memory_order_acquire)) return;
            if (occupant != self) fatalError(guard_.message_);
            nested_ = true;
        }
        ~Scope() {
            if (!nested_) guard_.occupant_.store(0, std::memory_order_release);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        const OneThreadAtATime& guard_;
        bool nested_ = false;
    };

  private:
    // The thread inside (an address of its own), 0 when none.
    mutable std::atomic<uintptr_t> occupant_{0};
    const char* const message_;
};
