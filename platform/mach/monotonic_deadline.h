#pragma once
// Deadlines on the monotonic clock for the stand-in's futex waits: async-signal-safe, since faulting
// threads wait on them from their signal handlers.
#include <time.h>

inline timespec monotonicDeadlineAfter(long milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += milliseconds / 1000;
    now.tv_nsec += milliseconds % 1000 * 1'000'000;
    if (now.tv_nsec >= 1'000'000'000) {
        now.tv_sec += 1;
        now.tv_nsec -= 1'000'000'000;
    }
    return now;
}

inline bool monotonicDeadlinePassed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}
