#pragma once
// The heap one thread takes while a meter is active on it, whoever asks: this program's operator new
// (every form), the allocator the Unicode library is given and the C blocks taken through
// allocate (the wire messages' records) all count here, so no library can take memory past a meter
// unseen. Frees count too, whichever meter or thread made the block, so a
// meter reads what its thread holds beyond what it held when the meter restarted (less when older
// blocks go) and the most that ever was. A meter activated inside another's activation counts to
// that one too. With no meter active an allocation costs one thread-local read more than the C
// library's own.
#include <cstddef>
#include <cstdint>
#include <utility>

class HeapMeter {
  public:
    // Told on the allocating thread when the meter first passes its limit after a restart. It runs
    // inside an allocation, so it must not allocate.
    using Passed = void (*)(void* context);

    explicit HeapMeter(Passed passed = nullptr, void* context = nullptr)
        : passed_(passed), context_(context) {}
    HeapMeter(const HeapMeter&) = delete;
    HeapMeter& operator=(const HeapMeter&) = delete;

    // Counts from nothing again, with room for `limit` bytes more than the thread holds now.
    void restart(int64_t limit) {
        bytes_ = 0;
        peak_ = 0;
        limit_ = limit;
        isPassed_ = false;
    }
    int64_t bytes() const { return bytes_; }
    int64_t peak() const { return peak_; }
    int64_t limit() const { return limit_; }
    bool passed() const { return isPassed_; }

    // Whether `bytes` more would keep every meter active on this thread within its limit. An
    // allocator that can fail cleanly asks before it takes, and refuses what this does not allow:
    // each meter it would pass then counts as passed, though it took nothing.
    static bool allows(double bytes) {
        bool allowed = true;
        for (HeapMeter* meter = active_; meter; meter = meter->enclosing_) {
            if (static_cast<double>(meter->bytes_) + bytes <= static_cast<double>(meter->limit_)) continue;
            allowed = false;
            if (!meter->isPassed_) meter->pass();
        }
        return allowed;
    }

    // C blocks for code that allocates with malloc and fails cleanly on NULL: counted as operator new
    // counts its own, and refused (NULL, each meter it would pass counting as passed) when a block
    // would pass an active meter. Free them with release, never with free, so that they are
    // uncounted as they were counted.
    static void* allocate(std::size_t size);
    static void* allocateZeroed(std::size_t elements, std::size_t size);
    static void release(void* block);

    static HeapMeter* active() { return active_; }
    // Makes `meter` (or none) the one this thread's allocations count to until the activation ends.
    class Activation {
      public:
        explicit Activation(HeapMeter* meter) : meter_(meter), previous_(active_) {
            if (meter_ == previous_) return;
            // A meter already counting further out keeps its place, so the chain never loops.
            linked_ = meter_ && !isActive(meter_);
            if (linked_) enclosing_ = std::exchange(meter_->enclosing_, previous_);
            active_ = meter_;
        }
        ~Activation() {
            if (meter_ == previous_) return;
            if (linked_) meter_->enclosing_ = enclosing_;
            active_ = previous_;
        }
        Activation(const Activation&) = delete;
        Activation& operator=(const Activation&) = delete;

      private:
        static bool isActive(const HeapMeter* meter) {
            for (const HeapMeter* counting = active_; counting; counting = counting->enclosing_)
                if (counting == meter) return true;
            return false;
        }
        HeapMeter* meter_;
        HeapMeter* previous_;
        HeapMeter* enclosing_ = nullptr;
        bool linked_ = false;
    };

    // What the allocation functions report; not for other callers.
    static void took(int64_t bytes) {
        for (HeapMeter* meter = active_; meter; meter = meter->enclosing_) {
            meter->bytes_ += bytes;
            if (meter->bytes_ <= meter->peak_) continue;
            meter->peak_ = meter->bytes_;
            if (meter->bytes_ > meter->limit_ && !meter->isPassed_) meter->pass();
        }
    }
    static void gave(int64_t bytes) {
        for (HeapMeter* meter = active_; meter; meter = meter->enclosing_) meter->bytes_ -= bytes;
    }

  private:
    void pass() {
        isPassed_ = true;
        if (passed_) passed_(context_);
    }

    // Defined beside the allocation functions: a program that can activate a meter refers to it,
    // so it links what counts, whatever else defines the allocation functions first.
    static constinit thread_local HeapMeter* active_;
    Passed passed_;
    void* context_;
    HeapMeter* enclosing_ = nullptr;
    int64_t bytes_ = 0;
    int64_t peak_ = 0;
    int64_t limit_ = INT64_MAX;
    bool isPassed_ = false;
};
