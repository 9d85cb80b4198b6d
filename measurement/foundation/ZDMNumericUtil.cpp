#include "measurement/foundation/ZDMNumericUtil.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "measurement/foundation/ZDMMonitor.h"
#include "platform/security/SecRandom.h"

namespace {
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

size_t skipDigits(std::string_view text, size_t at) {
    while (at < text.size() && isDigit(text[at])) ++at;
    return at;
}
// A decimal text's magnitude as the decimal type renders it: no sign, no leading zeros before the
// point, no trailing zeros after it, "0." before a bare fraction, and "0" for zero.
std::string canonicalMagnitude(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    const size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    std::string canonical(whole.empty() ? "0" : whole);
    if (!fraction.empty()) canonical += "." + std::string(fraction);
    return canonical;
}
}  // namespace

// A linear scan rather than a regular expression: the texts come from servers and callers, and a
// backtracking matcher recurses on long input.
bool ZDMIsDecimalNumberString(std::string_view text) {
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t integerEnd = skipDigits(text, at);
    const bool integerDigits = integerEnd > at;
    at = integerEnd;
    if (at == text.size()) return integerDigits;
    if (text[at] != '.') return false;
    const size_t fractionEnd = skipDigits(text, at + 1);
    const bool fractionDigits = fractionEnd > at + 1;
    return fractionEnd == text.size() && (integerDigits || fractionDigits);
}

std::optional<DecimalNumber> ZDMDecimalNumberFromString(std::string_view text) {
    auto monitor = ZDMMonitor::sharedMonitor();
    if (!ZDMIsDecimalNumberString(text)) {
        monitor->logWithLevel(2, 26001, "String value does not represent a numeric value. Value",
                              std::string(text));
        return std::nullopt;
    }
    const auto number = DecimalNumber::fromString(text);
    if (!number) {
        monitor->logWithLevel(2, 26002, "Unable to create a NSDecimalNumber from string value. Value",
                              std::string(text));
        return std::nullopt;
    }
    // A parse that dropped digits renders differently from the text's own canonical form.
    if (canonicalMagnitude(text) != number->absoluteValue().stringValue()) {
        monitor->logWithLevel(
            2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
            std::string(text));
        return std::nullopt;
    }
    return number;
}

int64_t ZDMNumericUtil::randomInt64() {
    int64_t value = 0;
    if (SecRandomCopyBytes(kSecRandomDefault, sizeof value, &value) != errSecSuccess) {
        const int error = errno;
        ZDMMonitor::sharedMonitor()->logWithLevel(5, 26004, "Unable to generate random integer",
                                                  std::generic_category().message(error));
    }
    return value;
}

namespace {
// 2^63, exactly representable: every double below it and at or above its negation converts.
constexpr double kInt64Bound = 9223372036854775808.0;
}  // namespace

int64_t ZDMInt64FromDouble(double x) {
    if (std::isnan(x)) return 0;
    if (x >= kInt64Bound) return INT64_MAX;
    if (x < -kInt64Bound) return INT64_MIN;
    return static_cast<int64_t>(x);
}

int64_t ZDMMillisecondsFromSeconds(double seconds) {
    return ZDMInt64FromDouble(seconds * 1000.0);
}

bool ZDMIsStorableTimestamp(double seconds) {
    const double millis = seconds * 1000.0;
    return millis > -kInt64Bound && millis < kInt64Bound;
}
