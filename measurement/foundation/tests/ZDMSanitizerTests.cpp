/*
 * Tests of event-parameter cleaning, run through a fixture that calls ZDMSanitizeEventParameters,
 * turns its result back into plain values with plainParameters, and finds logged lines by code,
 * level and message after flushing the monitor. The cases cover the cap on custom parameters, the
 * items arrays of purchases, the single error (_err, _ev, _el) that a cleaning records, each side
 * of every name and length rule, pairing a value with a currency, and trimming. They also require
 * that ZDMInternalEventParametersCheck agree with cleaning. Values are given both plain and held
 * as measurement values, and both forms must come out the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "measurement/foundation/ZDMInstalledRemoteConfig.h"
#include "measurement/foundation/ZDMSanitizer.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/foundation/tests/ParameterHelpers.h"

namespace {

// Zero-pads below ten so the names sort as text in numeric order: numbered("p", 3) is "p03" and
// numbered("p", 12) is "p12", so "p03" sorts first, as "p3" would not.
std::string numbered(const std::string& prefix, int index) {
    return prefix + (index < 10 ? "0" : "") + std::to_string(index);
}

// Adds names p00 to p(count-1), each with its own index as value, on top of `base`. `base` is
// taken by value, so the caller's dictionary stays as it was. For example, customParameters(2,
// {{"_o", "auto"}}) gives _o, p00=0 and p01=1.
Dictionary customParameters(int count, Dictionary base = {}) {
    for (int i = 0; i < count; ++i) base.set(numbered("p", i), Value(i));
    return base;
}

class Sanitizer : public SharedMonitorFixture {
  protected:
    // Passes false as the fourth argument in every call. A failed cleaning fails the test and
    // returns an empty dictionary, so the comparison after it fails too instead of dereferencing
    // an empty result.
    Dictionary sanitized(const Dictionary& parameters, const std::string& eventName = "cycled",
                         bool isPublic = true) {
        auto result = ZDMSanitizeEventParameters(parameters, eventName, isPublic, false);
        EXPECT_TRUE(result);
        return result ? plainParameters(*result) : Dictionary{};
    }
    // Flushes first so that lines the sanitizer queued reach the logger before it is read. A line
    // matches only when code, level and the whole message all match.
    bool logged(int64_t code, int64_t level, const std::string& message) {
        flush(*monitor_);
        const auto lines = logger_->lines();
        return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
            return line.code == code && line.level == level && line.message == message;
        });
    }
    // Expects exactly one element in "items". Yields an empty dictionary when the array is missing
    // or empty or its first element is not a dictionary, so a bad result fails the comparison
    // without crashing.
    Dictionary onlyItem(const Dictionary& result) {
        const Value::Array* items = result["items"].asArray();
        EXPECT_TRUE(items && items->size() == 1);
        return items && !items->empty() && (*items)[0].asDictionary() ? *(*items)[0].asDictionary()
                                                                      : Dictionary{};
    }
};

TEST_F(Sanitizer, AnEventKeepsTheParametersThatSortFirstAndEveryInternalOne) {
    // Thirty custom names keep the 25 that sort first, p00 to p24, and gain _err 5, with no _ev.
    Dictionary expected = customParameters(25);
    expected.set("_err", Value(5));
    EXPECT_EQ(sanitized(customParameters(30)), expected);
    EXPECT_TRUE(logged(18017, 1, "Event cannot contain more than 25 parameters"));

    // An internal event may carry internal names; they neither count nor go.
    expected.set("_c", Value(1));
    expected.set("_r", Value(1));
    EXPECT_EQ(sanitized(customParameters(30, {{"_c", 1}, {"_r", 1}}), "cycled", false), expected);
    // Exactly 25 custom names is at the limit: the parameters pass unchanged and no _err is added.
    EXPECT_EQ(sanitized(customParameters(25)), customParameters(25));
}

TEST_F(Sanitizer, ItemsOfPurchases) {
    const Value item(Dictionary{{"item_id", "sku"}});
    // 250 copies of one item, 50 more than the 200 the case below keeps.
    Value::Array many(250, item);
    struct Case {
        const char* label;
        Dictionary parameters;
        Dictionary expected;
    };
    // A name that differs from "items" only in case is dropped (_err 20). An over-long array is
    // cut to 200 (_err 17). A text among the items is dropped, with _ev giving its index
    // (items[1], _err 4). An items array inside an item is dropped within that item, which records
    // _err 22 itself.
    const Case cases[] = {
        {"capitalised name",
         {{"Items", Value(Value::Array{item})}, {"coupon", "c"}},
         {{"coupon", "c"}, {"_err", 20}, {"_ev", "Items"}}},
        {"250 items",
         {{"items", Value(many)}},
         {{"items", Value(Value::Array(200, item))}, {"_err", 17}, {"_ev", "items"}}},
        {"a text among the items",
         {{"items", Value(Value::Array{item, Value("sku2"), item})}},
         {{"items", Value(Value::Array{item, item})}, {"_err", 4}, {"_ev", "items[1]"}}},
        {"nested array in an item",
         {{"items",
           Value(Value::Array{Value(Dictionary{{"item_id", "sku"}, {"items", Value(Value::Array{item})}})})}},
         {{"items",
           Value(Value::Array{Value(Dictionary{{"item_id", "sku"}, {"_err", 22}, {"_ev", "items"}})})}}},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitized(c.parameters, "purchase"), c.expected) << c.label;
    // Items on an event other than purchase are dropped with _err 21, and _ev names the event.
    EXPECT_EQ(sanitized({{"items", Value(Value::Array{item})}}, "cycled"),
              (Dictionary{{"_err", 21}, {"_ev", "cycled"}}));
    // An array the caller already made a measurement value is kept as it is, unchecked.
    EXPECT_EQ(sanitized({{"items", measurementValue(Value(Value::Array{item}))}}, "cycled"),
              (Dictionary{{"items", Value(Value::Array{item})}}));
}

TEST_F(Sanitizer, AnItemKeepsItsAllowanceOfCustomParameters) {
    // Thirty custom names beside item_id and price.
    const Dictionary item = customParameters(30, {{"item_id", "sku"}, {"price", 2.5}});
    const Dictionary result = sanitized({{"items", Value(Value::Array{Value(item)})}}, "purchase");
    // The item keeps p00 to p26 and records _err 28 itself; the event gains no _err of its own.
    Dictionary expected = customParameters(27, {{"item_id", "sku"}, {"price", 2.5}});
    expected.set("_err", Value(28));
    EXPECT_EQ(onlyItem(result), expected);
    EXPECT_FALSE(result.contains("_err"));
    EXPECT_TRUE(logged(18016, 0, "Item cannot contain custom parameters"));

    // A cached flag of "0" makes the item lose every custom name, with _err 23. The uninstall at
    // the end must run so that later tests in the shared fixture clean with no remote config.
    auto config = std::make_shared<ZDMRemoteConfig>("1:123456:ios:abcdef", nullptr, nullptr);
    config->cacheValue(Value("0"), "measurement.item_scoped_custom_parameter_enabled");
    ZDMInstallRemoteConfig(config);
    EXPECT_EQ(onlyItem(sanitized({{"items", Value(Value::Array{Value(item)})}}, "purchase")),
              (Dictionary{{"item_id", "sku"}, {"price", 2.5}, {"_err", 23}}));
    ZDMInstallRemoteConfig(nullptr);
}

TEST_F(Sanitizer, RecordsTheFirstBadParameterOnly) {
    // Three hundred characters, over the 256 a non-public _ev keeps.
    const std::string long300 = repeated("e", 300);
    struct Case {
        const char* label;
        Dictionary parameters;
        bool isPublic;
        Dictionary expected;
    };
    // Each case records one error at most. A 300-character _ev is cut to 256 plus "..." with _el
    // 300, and an _ev already cut that way is kept as it is. Of the two hyphenated names only b-1
    // is reported. An error's _ev replaces the one the caller gave. A 41-character bad name is
    // reported as 40 plus "..." with _el 41. A Data value is dropped without _err. A name that is
    // not UTF-8 is reported with U+FFFD in place of the bad byte.
    const Case cases[] = {
        {"value of 101",
         {{"name", Value(repeated("v", 101))}, {"ok", 1}},
         true,
         {{"ok", 1}, {"_err", 4}, {"_ev", "name"}, {"_el", 101}}},
        {"reserved prefix",
         {{"zudedaro_x", 1}, {"ok", 1}},
         true,
         {{"ok", 1}, {"_err", 14}, {"_ev", "zudedaro_x"}}},
        {"hyphen", {{"a-b", 1}, {"ok", 1}}, true, {{"ok", 1}, {"_err", 3}, {"_ev", "a-b"}}},
        {"long _ev of an internal event",
         {{"_ev", Value(long300)}},
         false,
         {{"_ev", long300.substr(0, 256) + "..."}, {"_el", 300}}},
        {"an _ev already cut",
         {{"_ev", Value(repeated("e", 256) + "...")}},
         false,
         {{"_ev", repeated("e", 256) + "..."}}},
        {"two bad parameters",
         {{"b-1", 1}, {"a-2", 2}, {"ok", 1}},
         true,
         {{"ok", 1}, {"_err", 3}, {"_ev", "b-1"}}},
        {"only a bad parameter", {{"x-y", 1}}, true, {{"_err", 3}, {"_ev", "x-y"}}},
        {"an error's own name given after the error",
         {{"b-1", 1}, {"_ev", "given"}},
         false,
         {{"_ev", "b-1"}, {"_err", 3}}},
        {"long bad name",
         {{repeated("n", 41), 1}},
         true,
         {{"_err", 3}, {"_ev", repeated("n", 40) + "..."}, {"_el", 41}}},
        {"unsupported value", {{"d", Value(Data{1})}, {"ok", 1}}, true, {{"ok", 1}}},
        // Text that is no UTF-8 could be stored but never read back: refused at the door, reported
        // with a name the report itself can carry.
        {"value not UTF-8",
         {{"city", "caf\xe9"}, {"ok", 1}},
         true,
         {{"ok", 1}, {"_err", 4}, {"_ev", "city"}, {"_el", 4}}},
        {"internal value not UTF-8", {{"_c1", "caf\xe9"}}, false, {{"_err", 4}, {"_ev", "_c1"}, {"_el", 4}}},
        {"name not UTF-8", {{"caf\xe9", 1}, {"ok", 1}}, true, {{"ok", 1}, {"_err", 3}, {"_ev", "caf\uFFFD"}}},
        {"values held as measurement values", {{"m", measurementValue(3)}}, true, {{"m", 3}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitized(c.parameters, "cycled", c.isPublic), c.expected) << c.label;
    // Only the Data case produces this line, at level 3.
    EXPECT_TRUE(logged(18015, 3,
                       "Event parameter value must be of type NSString, NSNumber or NSArray. Type: NSData"));
    // An empty dictionary gives no result at all. By contrast, a dictionary whose parameters are
    // all dropped still gives one carrying _err.
    EXPECT_FALSE(ZDMSanitizeEventParameters({}, "cycled", true, false));
}

// Values plainly within every rule skip the checks: on each side of each rule a value is kept or
// dropped as the rule says, and held as a measurement value it is cleaned as the same plain value.
TEST_F(Sanitizer, HeldValuesAreCleanedAsPlainOnesOnEachSideOfEveryRule) {
    // Limits count characters, not bytes: 40 of these make an 80-byte name that is still kept.
    const std::string accented = "\xc3\xa9";  // one character in two bytes
    struct Case {
        const char* what;
        std::string name;
        Value value;
        bool isPublic;
        bool kept;
    };
    // Pairs of cases sit on each side of a limit: names of 40 and 41, public texts of 100 and 101,
    // and non-public texts and _ev of 256 and 257. A leading digit or underscore and the reserved
    // prefix are refused only for public events. A hyphen is refused for both.
    const Case cases[] = {
        {"a name of 40", repeated("n", 40), Value(1), true, true},
        {"a name of 41", repeated("n", 41), Value(1), true, false},
        {"a name of 40 characters in 80 bytes", repeated(accented, 40), Value(1), true, true},
        {"a name starting with a digit", "1st", Value(1), true, false},
        {"a name starting with a digit, internal", "1st", Value(1), false, true},
        {"a name starting with _", "_x", Value(1), true, false},
        {"a name starting with _, internal", "_x", Value(1), false, true},
        {"a name starting with a letter outside ASCII", accented + "t", Value(1), true, true},
        {"a reserved prefix", "za_x", Value(1), true, false},
        {"a reserved prefix, internal", "za_x", Value(1), false, true},
        {"a hyphen", "a-b", Value(1), false, false},
        {"a real number", "r", Value(2.5), true, true},
        {"a text of 100", "t", Value(repeated("v", 100)), true, true},
        {"a text of 101", "t", Value(repeated("v", 101)), true, false},
        {"a text of 100 characters in 200 bytes", "t", Value(repeated(accented, 100)), true, true},
        {"a text of 101 characters in 202 bytes", "t", Value(repeated(accented, 101)), true, false},
        {"a text of 256, internal", "t", Value(repeated("v", 256)), false, true},
        {"a text of 257, internal", "t", Value(repeated("v", 257)), false, false},
        {"a text not UTF-8", "t", Value("caf\xe9"), true, false},
        {"an empty text", "t", Value(""), true, true},
        {"an _ev of 256, internal", "_ev", Value(repeated("e", 256)), false, true},
        {"an _ev of 257, internal", "_ev", Value(repeated("e", 257)), false, false},
    };
    // Each case is cleaned twice, once plain and once held. "kept" means the name survives with
    // its value unchanged. The held result must equal the plain one exactly, including any _err it
    // gained.
    for (const auto& c : cases) {
        const Dictionary plain{{c.name, c.value}, {"ok", 1}};
        const Dictionary cleaned = sanitized(plain, "cycled", c.isPublic);
        EXPECT_EQ(cleaned.contains(c.name) && cleaned[c.name] == c.value, c.kept) << c.what;
        EXPECT_EQ(sanitized({{c.name, measurementValue(c.value)}, {"ok", measurementValue(1)}}, "cycled",
                            c.isPublic),
                  cleaned)
            << c.what;
    }
}

TEST_F(Sanitizer, ValueNeedsANumberAndACurrency) {
    struct Case {
        const char* label;
        Dictionary parameters;
        bool valid;
        Dictionary after;
    };
    // A text value fails (_err 18). A value with no currency fails with _ev "currency" (_err 19).
    // A currency alone passes even when it is "EU1", since it is checked only beside a value.
    const Case cases[] = {
        {"text value", {{"value", measurementValue("abc")}}, false, {{"_err", 18}, {"_ev", "value"}}},
        {"no currency", {{"value", measurementValue(9.99)}}, false, {{"_err", 19}, {"_ev", "currency"}}},
        {"with EUR",
         {{"value", measurementValue(9.99)}, {"currency", measurementValue("EUR")}},
         true,
         {{"value", 9.99}, {"currency", "EUR"}}},
        {"no value", {{"currency", measurementValue("EU1")}}, true, {{"currency", "EU1"}}},
    };
    for (const auto& c : cases) {
        // ZDMValidateValueAndCurrency edits the dictionary in place, so each case works on its own
        // copy.
        Dictionary parameters = c.parameters;
        EXPECT_EQ(ZDMValidateValueAndCurrency(parameters), c.valid) << c.label;
        EXPECT_EQ(plainParameters(parameters), c.after) << c.label;
    }
    EXPECT_TRUE(
        logged(18014, 3,
               "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in the "
               "currency parameter."));
}

TEST_F(Sanitizer, TrimmingCountsOnlyCustomNames) {
    Dictionary parameters = customParameters(4, {{"_o", "auto"}, {"price", 1}});
    // With false, price is counted along with the four p names, giving 5. With true, only the four
    // p names are counted.
    EXPECT_EQ(ZDMCountPublicParameters(parameters, false), 5u);
    EXPECT_EQ(ZDMCountPublicParameters(parameters, true), 4u);
    // Trimming to 2 removes p02 and p03 and leaves _o and price.
    ZDMTrimPublicParameters(parameters, 2, true);
    EXPECT_EQ(parameters, customParameters(2, {{"_o", "auto"}, {"price", 1}}));
    // Trimming to a count of 0 also removes price; only _o is left.
    ZDMTrimPublicParametersToCount(parameters, 0);
    EXPECT_EQ(parameters, (Dictionary{{"_o", "auto"}}));
}

// One check serves all of a bundle's stored events: a name it accepted once spares only the name's
// own check, never the value's, and a refused name stays refused. What it finds clean, cleaning
// leaves unchanged.
TEST_F(Sanitizer, TheStoredParametersCheckAgreesWithCleaningFromEventToEvent) {
    // Wraps each value as a measurement value, the form stored events hold.
    const auto measured = [](const Dictionary& plain) {
        Dictionary out;
        for (const auto& [key, value] : plain) out.set(key, measurementValue(value));
        return out;
    };
    const std::string accented = "\xc3\xa9";  // one character in two bytes
    struct Case {
        const char* what;
        Dictionary parameters;
        bool clean;
    };
    // The order matters: "the refused name again" must still fail after the check has seen it
    // once, and the 256/257 pairs show the length limit is still applied to a name already
    // accepted.
    const std::vector<Case> cases{
        {"texts and numbers", {{"name", "x"}, {"count", 3}, {"ratio", 0.5}, {"_o", "app"}}, true},
        {"a known name, 256 characters in 512 bytes", {{"name", repeated(accented, 256)}}, true},
        {"a known name, 257 characters", {{"name", repeated(accented, 257)}}, false},
        {"256 characters in as many bytes", {{"name", std::string(256, 'a')}}, true},
        {"257 characters in as many bytes", {{"name", std::string(257, 'a')}}, false},
        {"a refused name", {{"bad-name", "x"}}, false},
        {"the refused name again", {{"bad-name", "x"}}, false},
        {"custom names at the limit", customParameters(25, {{"_o", "app"}}), true},
        {"custom names beyond the limit", customParameters(26, {{"_o", "app"}}), false},
    };
    // One check object serves every case, so whatever it learned from earlier cases carries into
    // later ones.
    ZDMInternalEventParametersCheck check;
    for (const auto& c : cases) {
        const Dictionary parameters = measured(c.parameters);
        EXPECT_EQ(check.areClean(parameters), c.clean) << c.what;
        // A clean verdict is held to cleaning: the cleaned output, made plain, must equal the
        // input.
        if (c.clean) {
            EXPECT_EQ(sanitized(parameters, "cycled", false), c.parameters) << c.what;
        }
    }
}

// Parameters read back from stored bytes, after a list found clean: names that follow it (all or a
// first part) are taken without another look, but a text long enough to need counting, or a list that
// goes on past it, is checked whole. What the check finds clean, cleaning leaves unchanged.
TEST_F(Sanitizer, TheStoredFormCheckTrustsOnlyNamesThatFollowACleanListAndShortTexts) {
    const auto measured = [](const Dictionary& plain) {
        Dictionary out;
        for (const auto& [key, value] : plain) out.set(key, measurementValue(value));
        return out;
    };
    // The byte length of the longest text value, passed to areClean as its second argument.
    const auto longest = [](const Dictionary& plain) {
        size_t bytes = 0;
        for (const auto& [key, value] : plain)
            if (value.asString()) bytes = std::max(bytes, value.asString()->size());
        return bytes;
    };
    struct Case {
        const char* what;
        Dictionary parameters;
        bool clean;
    };
    // "the list" sets the names later cases follow, so "the same names" and "a first part" pass.
    // Long texts under known names, and 26 names that run past the list, still fail. A fresh list
    // after a refused one passes, and the first list still passes afterwards.
    const std::vector<Case> cases{
        {"the list", customParameters(25, {{"_et", 5}}), true},
        {"the same names", customParameters(25, {{"_et", 9}}), true},
        {"a first part", customParameters(3, {{"_et", 9}}), true},
        {"a long text under a known name", {{"_et", 9}, {"p00", std::string(257, 'a')}}, false},
        {"a long error value under a known name", {{"_et", 9}, {"_ev", std::string(300, 'a')}}, false},
        {"past the list, beyond the limit", customParameters(26, {{"_et", 9}}), false},
        {"another list", {{"text", "x"}, {"bad-name", "y"}}, false},
        {"a list after a refused one", {{"text", "x"}, {"count", 1}}, true},
        {"the first list again", customParameters(25, {{"_et", 1}}), true},
    };
    // Shared across cases like the check above, so the order of the cases decides which list later
    // names follow.
    ZDMInternalEventParametersCheck check;
    for (const auto& c : cases) {
        const Dictionary parameters = measured(c.parameters);
        EXPECT_EQ(check.areClean(parameters, longest(c.parameters)), c.clean) << c.what;
        if (c.clean) {
            EXPECT_EQ(sanitized(parameters, "cycled", false), c.parameters) << c.what;
        }
    }
}

}  // namespace
