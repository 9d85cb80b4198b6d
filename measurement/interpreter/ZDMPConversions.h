#pragma once
// The conversions and text services every value class and evaluator shares: number ↔ text, the
// 32-bit and integer conversions, the array-index test, white space and text ordering.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

class ZDMPRuntimeValue;

// NaN, "Infinity", "-Infinity"; ±0 as "0"; |x| ≥ 1e21 or < 1e-6 in scientific form ("1e+21",
// "1.5e-7"); otherwise plain decimal without grouping. Digits are the shortest that read back as x.
std::u16string ZDMPNumberToText(double x);
// Trimmed of white space and line breaks: "" → 0; exactly "NaN", "Infinity", "-Infinity"; else one
// decimal number (sign, digits, fraction, exponent) that must make up the whole text, or NaN.
double ZDMPTextToNumber(std::u16string_view text);

// NaN and infinities → 0; else truncated, reduced modulo 2^32 and read as two's complement.
int32_t ZDMPToInt32(double x);
uint32_t ZDMPToUint32(double x);
// NaN → 0; infinities and zeros unchanged; else truncated toward zero.
double ZDMPIntegerPart(double x);
// The whole part as a 64-bit integer: infinities and values beyond the range give the nearest
// bound, NaN gives 0. A plain cast would be undefined for those.
int64_t ZDMPInt64Part(double x);
// A number or string whose number conversion is a finite whole number ≥ 0; `index` gets it.
bool ZDMPIsArrayIndex(const ZDMPRuntimeValue& value, double* index = nullptr);

// Unicode white space and line breaks.
bool ZDMPIsWhiteSpace(char16_t unit);
std::u16string_view ZDMPTrimWhiteSpace(std::u16string_view text);
// Case-sensitive, in UTF-16 unit order of the canonical decompositions, so canonically equivalent
// sequences are equal: -1, 0 or 1. A long run of combining marks is held while it is put in order,
// reserved in the active run's budget: 0 with code 18 in `error` when it does not fit.
int ZDMPCompareTexts(std::u16string_view a, std::u16string_view b, Error* error = nullptr);

// Where plain text search finds `search` in `text`, in `text`'s UTF-16 units: case-sensitive, and
// canonically equivalent sequences match ("é" and "e" + U+0301), always whole characters with their
// combining marks. An empty search text is never found.
struct ZDMPTextRange {
    size_t location;
    size_t length;
};
// A text that needs it is searched through an index charged to the active run beforehand: nullopt
// with code 18 in `error` when it has no room for that.
// The first occurrence starting at or after `from`.
std::optional<ZDMPTextRange> ZDMPFindText(std::u16string_view text, std::u16string_view search, size_t from,
                                          Error* error);
// The last occurrence starting at or before `from`. An equivalent occurrence may be longer or shorter
// than `search`, so where it may end says nothing of where it starts.
std::optional<ZDMPTextRange> ZDMPFindLastText(std::u16string_view text, std::u16string_view search,
                                              size_t from, Error* error);

std::u16string ZDMPUtf16(std::string_view utf8);
std::string ZDMPUtf8(std::u16string_view utf16);
