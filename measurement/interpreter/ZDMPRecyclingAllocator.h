#pragma once
// An allocator for the small objects a run makes and drops by the thousand (numbers, return values,
// call scopes): single objects come from blocks the thread freed earlier rather than from the heap.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// Blocks of one size kept for reuse by the thread that freed them, up to a bound, and returned to
// the heap when the thread ends. A block freed on another thread than the one that took it simply
// joins that thread's blocks.
class ZDMPRecycledBlocks {
  public:
    ZDMPRecycledBlocks() = default;
    ZDMPRecycledBlocks(const ZDMPRecycledBlocks&) = delete;
    ZDMPRecycledBlocks& operator=(const ZDMPRecycledBlocks&) = delete;
    ~ZDMPRecycledBlocks() {
        while (free_) ::operator delete(std::exchange(free_, free_->next));
        count_ = kMaximumKept;  // what the thread's last destructors free goes straight to the heap
    }
    void* take(size_t size) {
        if (!free_) return ::operator new(size);
        --count_;
        return std::exchange(free_, free_->next);
    }
    void give(void* block) {
        if (count_ >= kMaximumKept) return ::operator delete(block);
        free_ = new (block) Block{free_};
        ++count_;
    }

  private:
    struct Block {
        Block* next;
    };
    static constexpr size_t kMaximumKept = 4096;
    Block* free_ = nullptr;
    size_t count_ = 0;
};

template <class T>
struct ZDMPRecyclingAllocator {
    using value_type = T;
    ZDMPRecyclingAllocator() = default;
    template <class U>
    ZDMPRecyclingAllocator(const ZDMPRecyclingAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n != 1) return std::allocator<T>().allocate(n);
        return static_cast<T*>(blocks().take(sizeof(T)));
    }
    void deallocate(T* block, size_t n) {
        if (n != 1) return std::allocator<T>().deallocate(block, n);
        blocks().give(block);
    }
    friend bool operator==(const ZDMPRecyclingAllocator&, const ZDMPRecyclingAllocator&) { return true; }

  private:
    static ZDMPRecycledBlocks& blocks() {
        static_assert(sizeof(T) >= sizeof(void*) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        thread_local ZDMPRecycledBlocks recycled;
        return recycled;
    }
};
