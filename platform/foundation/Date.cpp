#include "platform/foundation/Date.h"

#include <cmath>
#include <limits>

#include "platform/dispatch/Clock.h"

Date Date::now() {
    return fromUnix(Clock::shared()->now());
}

// Saturates, so that a date beyond about 292 million years from 1970 still gives a count: the
// largest one toward its side (NaN toward the past).
int64_t Date::unixMillis() const {
    const double millis = std::round(timeIntervalSince1970() * 1000.0);
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (millis >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (!(millis > -kTwoTo63)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(millis);
}
