/*
 * Validates string filters read from wire messages and evaluates them against a value. Validation
 * checks the match type, then the expression list or the expression, and compiles
 * regular-expression filters; each rejection logs its own monitor code. Evaluation validates
 * again, reusing the compiled expression, and otherwise converts both sides to UTF-16 and compares
 * them directly or after full case folding. A missing value, an invalid filter or a regular
 * expression failing while matching gives no result (nullopt), and match types this code does not
 * know give false.
 */
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string_view>

#include "measurement/audiences/filters/ZDMAudienceFilterMatching.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/wire/ZDMPBAccessors.h"

namespace {

constexpr int32_t kMatchTypeIndex = 0;
constexpr int32_t kExpressionIndex = 1;
constexpr int32_t kCaseSensitiveIndex = 2;
constexpr int32_t kExpressionListIndex = 3;

enum MatchType : int32_t {
    kRegularExpression = 1,
    kBeginsWith = 2,
    kEndsWith = 3,
    kContains = 4,
    kExact = 5,
    kInList = 6,
};

Value context(const ZDMPBStringFilter* filter) {
    return filter ? Value(Value::ObjectPtr(ZDMPBStringFilter::initWithMessageInfo(filter->messageInfo())))
                  : Value();
}

void log(int64_t code, const std::string& message, const Value::Array& contexts) {
    ZDMMeasurement::monitor()->logWithContexts(1, code, message, contexts);
}

// Lengths are compared in UTF-16 units, as the platform's text type counts them.
std::u16string utf16(std::string_view text) {
    // ICU preflight: the first call with no buffer only measures the length. It normally sets an
    // overflow status, so the status is reset before the real conversion.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Ill-formed UTF-8 is replaced with U+FFFD instead of failing. If conversion still fails the
    // result is empty.
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    std::u16string out(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    return U_SUCCESS(status) ? out : std::u16string();
}

// Full case folding, so that texts which differ only in case (including ones whose folded forms
// change length) compare equal.
std::u16string folded(std::u16string_view text) {
    // The same two-pass sizing as `utf16`. Folding can change the length; for example "ß" becomes
    // "ss".
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(nullptr, 0, text.data(), static_cast<int32_t>(text.size()),
                                         U_FOLD_CASE_DEFAULT, &status);
    std::u16string out(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFoldCase(out.data(), length, text.data(), static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT,
                  &status);
    // If folding fails the text is compared unfolded.
    return U_SUCCESS(status) ? out : std::u16string(text);
}

bool beginsWith(std::u16string_view text, std::u16string_view prefix, bool caseSensitive) {
    return caseSensitive ? text.starts_with(prefix) : folded(text).starts_with(folded(prefix));
}

// The ending case-insensitively: the tail of the expression's own length folds to the same text.
bool endsWith(std::u16string_view text, std::u16string_view suffix, bool caseSensitive) {
    if (caseSensitive) return text.ends_with(suffix);
    if (suffix.size() > text.size()) return false;
    // Folding the whole text and then taking its end would shift the boundary whenever an earlier
    // character folds to a different length. Taking the tail first avoids that.
    return folded(text.substr(text.size() - suffix.size())) == folded(suffix);
}

bool contains(std::u16string_view text, std::u16string_view part, bool caseSensitive) {
    return caseSensitive ? text.find(part) != std::u16string_view::npos
                         : folded(text).find(folded(part)) != std::u16string::npos;
}

// Case-insensitively: of the same length, and the whole texts fold alike. A prefix of the folded
// text is not enough: "ß" folds to "ss", which begins with the fold of "s".
bool isExactly(std::u16string_view text, std::u16string_view expected, bool caseSensitive) {
    return caseSensitive ? text == expected
                         : text.size() == expected.size() && folded(text) == folded(expected);
}

std::optional<bool> searchRegularExpression(const ZDMPBStringFilter* filter,
                                            const ZDMRegularExpression& regex, const std::string& text) {
    // A non-empty error domain marks a failed match, as opposed to no match.
    Error error;
    const auto found = regex.firstMatch(text, &error);
    if (!error.domain.empty()) {
        // This logs the same code as a failed compile, but returns no result instead of false.
        log(9004, "Unable to parse regular expression", {context(filter), Value(error.description)});
        return std::nullopt;
    }
    return found.has_value();
}

}  // namespace

bool ZDMValidateStringFilter(const ZDMPBStringFilter* filter, std::unique_ptr<ZDMRegularExpression>* regex) {
    // A missing filter and a missing match type are both rejected here, before any field is read.
    if (!filter || !ZDMPBHasField(filter, kMatchTypeIndex)) {
        log(9000, "String filter has no match type", {context(filter)});
        return false;
    }
    const int32_t matchType = ZDMPBGetInt32(filter, kMatchTypeIndex);
    // The in-list check comes before the zero check. An in-list filter needs a non-empty list and
    // never reads the single expression.
    if (matchType == kInList) {
        if (!ZDMPBGetArray(filter, kExpressionListIndex).value_or(Value::Array()).empty()) return true;
        log(9003, "String filter has no expression list", {context(filter)});
        return false;
    }
    // Any other nonzero type passes if it has an expression, including types unknown here.
    // Evaluation then gives false for those.
    if (matchType == 0) {
        log(9001, "String filter has unknown match type", {context(filter)});
        return false;
    }
    const auto expression = ZDMPBGetString(filter, kExpressionIndex);
    if (!expression) {
        log(9002, "String filter has no expression", {context(filter)});
        return false;
    }
    if (matchType != kRegularExpression) return true;
    Error error;
    // The expression is compiled case-insensitively when the case-sensitive field is false.
    auto compiled =
        ZDMRegularExpression::compile(*expression, !ZDMPBGetBool(filter, kCaseSensitiveIndex), &error);
    if (!compiled) {
        log(9004, "Unable to parse regular expression", {context(filter), Value(error.description)});
        return false;
    }
    // `regex` may be null, as when called from `ZDMIsValidStringFilter`. It is filled only for
    // regular-expression filters.
    if (regex) *regex = std::move(compiled);
    return true;
}

bool ZDMIsValidStringFilter(const ZDMPBStringFilter* filter) {
    return ZDMValidateStringFilter(filter);
}

std::optional<bool> ZDMEvaluateStringFilter(const ZDMPBStringFilter* filter, const std::string* value) {
    if (!value) {
        log(9005, "Evaluation string is nil. Audience filter will not be evaluated", {context(filter)});
        return std::nullopt;
    }
    std::unique_ptr<ZDMRegularExpression> regex;
    // Validating again here makes the dereference of `regex` below sound: a regular-expression
    // filter passes only after compiling into it.
    if (!ZDMValidateStringFilter(filter, &regex)) {
        log(9006, "String filter is invalid. Audience filter will not be evaluated", {context(filter)});
        return std::nullopt;
    }
    const int32_t matchType = ZDMPBGetInt32(filter, kMatchTypeIndex);
    if (matchType == kRegularExpression) return searchRegularExpression(filter, *regex, *value);
    const bool caseSensitive = ZDMPBGetBool(filter, kCaseSensitiveIndex);
    // The value is converted once and reused for every list entry.
    const std::u16string text = utf16(*value);
    if (matchType == kInList) {
        for (const Value& entry : ZDMPBGetArray(filter, kExpressionListIndex).value_or(Value::Array())) {
            // Entries that are not strings are skipped. The list matches if any entry is exactly
            // equal under the filter's case rule.
            if (entry.asString() && isExactly(text, utf16(*entry.asString()), caseSensitive)) return true;
        }
        return false;
    }
    // Validation has already required the expression for these types, so the empty fallback is not
    // reached after it passes.
    const std::u16string expression = utf16(ZDMPBGetString(filter, kExpressionIndex).value_or(""));
    switch (matchType) {
        case kBeginsWith:
            return beginsWith(text, expression, caseSensitive);
        case kEndsWith:
            return endsWith(text, expression, caseSensitive);
        case kContains:
            return contains(text, expression, caseSensitive);
        case kExact:
            return isExactly(text, expression, caseSensitive);
        default:
            // Types added by the server after this build match nothing rather than everything.
            return false;
    }
}
