#include "platform/dispatch/AlternateSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The pages of this thread's stack, below them one that cannot be touched: a handler that runs
// out of the stack faults there instead of writing over whatever lies below.
struct ThreadStack {
    void* mapping = nullptr;
    size_t length = 0;

    ~ThreadStack() {
        if (!mapping) return;
        stack_t current{};
        const void* stack = static_cast<char*>(mapping) + guardLength();
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, length);
    }

    static size_t guardLength() { return static_cast<size_t>(getpagesize()); }
};

thread_local ThreadStack threadStack;

}  // namespace

namespace AlternateSignalStack {

void installForThisThread() noexcept {
    const int saved = errno;
    stack_t current{};
    if (threadStack.mapping || sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        errno = saved;
        return;
    }
    const size_t guard = ThreadStack::guardLength();
    void* mapping = mmap(nullptr, kSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        errno = saved;
        return;
    }
    mprotect(mapping, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, kSize + guard);
    } else {
        threadStack.mapping = mapping;
        threadStack.length = kSize + guard;
    }
    errno = saved;
}

}  // namespace AlternateSignalStack
