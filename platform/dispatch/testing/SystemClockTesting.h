#pragma once
// What the system clock's own thread did, for tests of how the process waits for its timers.
#include <cstdint>

namespace SystemClockTesting {
// Timers the clock's thread has handed to their queues since the process started.
uint64_t handedOverByItsThread();
}  // namespace SystemClockTesting
