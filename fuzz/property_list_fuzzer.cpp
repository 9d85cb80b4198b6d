// Property lists are read from files other programs may have written: binary, XML and the text
// form. A list that reads must come back as the same value once written in either form and read
// again (XML keeps dates in whole seconds only), so what a settings file holds survives a save.
// Read in place, as keyed archives are, a list must give what libplist reads, or the same refusal.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TextPropertyList.h"
#include "platform/foundation/testing/PlistDigest.h"

namespace {

bool sameNumber(double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
}

// Stricter than Value's ==, which takes true for 1 and never NaN for NaN: the same types, reals to
// the sign of zero, dates to the second or the exact time (a date has no sign of zero: XML writes
// -0.0 as +0.0), keys in the same order.
bool same(const Value& a, const Value& b, bool wholeSecondDates) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::Type::Real:
            return sameNumber(*a.asReal(), *b.asReal());
        case Value::Type::Date: {
            const double x = a.asDate()->timeIntervalSinceReferenceDate();
            const double y = b.asDate()->timeIntervalSinceReferenceDate();
            return (wholeSecondDates ? std::floor(x) : x) == y || (std::isnan(x) && std::isnan(y));
        }
        case Value::Type::Array: {
            const auto &x = *a.asArray(), &y = *b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i], wholeSecondDates)) return false;
            return true;
        }
        case Value::Type::Dictionary: {
            const auto &x = *a.asDictionary(), &y = *b.asDictionary();
            if (x.keys() != y.keys()) return false;
            for (const auto& key : x.keys())
                if (!same(*x.find(key), *y.find(key), wholeSecondDates)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

void roundTrip(const Value& value, plist::Format format) {
    const auto written = plist::write(value, format);
    if (!written) return;
    const auto again = plist::read(*written);
    if (!again || !same(value, *again, format == plist::Format::XML)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Data bytes(data, data + size);
    if (const std::string difference = PlistDigest::differenceOfReadings(bytes); !difference.empty()) {
        std::fprintf(stderr, "%s\n", difference.c_str());
        std::abort();
    }
    Error error;
    if (const auto value = plist::read(bytes, &error)) {
        roundTrip(*value, plist::Format::Binary);
        roundTrip(*value, plist::Format::XML);
    }
    plist::readText(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    return 0;
}
