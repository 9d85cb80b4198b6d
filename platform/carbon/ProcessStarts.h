#pragma once
// Processes by when they started, as /proc tells it: in clock ticks since boot, a hundredth of a
// second where the kernel counts so. Start times and readings of the clock are both cut down to the
// tick, so two moments within one tick cannot be told apart.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ProcessStarts {
struct Stat {
    bool ended = false;  // a zombie, not yet waited for
    pid_t parent = 0;
    uint64_t started = 0;  // in clock ticks since boot
};

// The process's state, parent and start time; none once it was waited for, or where /proc does not
// read.
std::optional<Stat> of(pid_t process);

// Now, as start times count.
uint64_t now();

// Whether a process that started at `started` may have started between two readings of `now()`, the
// first `from` and the second `to`: one that started in either reading's tick may have, whichever
// came first within it.
constexpr bool mayHaveStartedBetween(uint64_t started, uint64_t from, uint64_t to) {
    return from <= started && started <= to;
}
}  // namespace ProcessStarts
