#pragma once
// Checking and exactly parsing decimal-number texts, and random 64-bit integers.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/DecimalNumber.h"

// An optional sign, then digits with an optional trailing point, or optional digits, a point and
// at least one digit. No exponent, grouping or spaces.
bool ZDMIsDecimalNumberString(std::string_view text);
// The exact number of a text that passes the check; nullopt (logged) for any other text and for
// one whose digits the decimal type cannot hold exactly.
std::optional<DecimalNumber> ZDMDecimalNumberFromString(std::string_view text);
// Seconds to whole milliseconds, truncated toward zero; a time no int64 holds (or NaN) is clamped
// rather than converted with undefined behaviour.
int64_t ZDMMillisecondsFromSeconds(double seconds);
// The whole part of `x`, truncated toward zero; NaN gives 0 and values beyond the int64 range the
// nearest bound, where a plain cast would be undefined.
int64_t ZDMInt64FromDouble(double x);
// Whether a time in seconds is one the engine stores and uploads as it is: finite, and its
// milliseconds within the int64 range.
bool ZDMIsStorableTimestamp(double seconds);

class ZDMNumericUtil {
  public:
    // From the system's secure random source. When that fails it logs and answers what the source
    // left in the zeroed buffer.
    static int64_t randomInt64();
};
