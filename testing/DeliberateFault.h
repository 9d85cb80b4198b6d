#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// A fault a child process commits on purpose, to show what the code under test makes of it. The
// undefined-behaviour sanitizer's null check is left out here: it would end the process with its own
// report before the store ran, and the signal the test is about would never come. The address
// sanitizer needs no options for it: its fault handler is only the action the crash handlers
// replaced, and they end the process by the signal's default action, not through it.

// A store the compiler cannot see to `address` of the first page, which is never mapped: SIGSEGV,
// SEGV_MAPERR at that address, which the crash report keeps, so a report can tell such faults apart.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) inline void storeThroughLowAddress(uintptr_t address) {
    volatile int* volatile target = reinterpret_cast<int*>(address);
    *target = 1;
}

// A store through a null pointer the compiler cannot see: SIGSEGV, SEGV_MAPERR at address 0.
[[gnu::noinline]] inline void storeThroughNull() {
    storeThroughLowAddress(0);
}

// `count` threads that store through null at one and the same moment, once all of them run. They
// wait for it asleep, so that a busy machine starts them all soon; the calling thread waits
// meanwhile, until the process ends.
[[noreturn]] inline void storeThroughNullOnThreadsAtOnce(int count) {
    static std::atomic<int> ready{0};
    static std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([] {
            ++ready;
            ready.notify_one();
            go.wait(0);
            storeThroughNull();
        });
    }
    for (int now = ready.load(); now < count; now = ready.load()) ready.wait(now);
    go.store(1);
    go.notify_all();
    for (;;) pause();
}
