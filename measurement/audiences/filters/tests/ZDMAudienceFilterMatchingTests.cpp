/*
 * Runs the audience filter evaluators over table rows, each building a filter from hand-written
 * protobuf bytes and applying one evaluator to a value, text, event or user property. Each row
 * checks the three-state answer (true, false, or nullopt when not evaluable) and the exact list of
 * monitor codes that run logged. The helpers wrap each evaluator in a closure so decoding happens
 * inside the row's run, and any codes it logs count toward that row. The cases cover string
 * matching with and without case sensitivity, number comparison across integers, doubles and
 * decimal text, and each reason an input cannot be evaluated. They also cover validity checks on
 * definitions and a regex that would otherwise backtrack without end.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "measurement/audiences/filters/ZDMAudienceFilterMatching.h"
#include "measurement/audiences/filters/tests/FilterFixture.h"

namespace {

using Evaluation = std::function<std::optional<bool>()>;

// codes lists, in order, the monitor codes the run must log; an empty list means nothing may be
// logged.
struct Row {
    std::string name;
    Evaluation evaluate;
    std::optional<bool> expected;
    std::vector<int64_t> codes;
};

// An aggregates record of the shape the event store keeps.
struct Aggregates {
    std::string name_;
    int32_t lifetime;
    int32_t session;
    const std::string& name() const { return name_; }
    int32_t lifetimeCount() const { return lifetime; }
    int32_t currentSessionCount() const { return session; }
};

struct Attribute {
    std::string name_;
    std::shared_ptr<const ZDMValue> value_;
    const std::string& name() const { return name_; }
    const std::shared_ptr<const ZDMValue>& value() const { return value_; }
};

Value parameter(std::shared_ptr<const ZDMValue> value) {
    return Value(Value::ObjectPtr(std::move(value)));
}

// Every event evaluated is named purchase; aggregates are passed by address when given, otherwise
// as null.
Evaluation onEvent(Proto filter, Dictionary parameters = {}, std::optional<Aggregates> aggregates = {}) {
    return [=] {
        const auto message = decoded<ZDMPBEventFilter>(filter);
        return ZDMEvaluateEventFilter(message.get(), "purchase", parameters,
                                      aggregates ? &*aggregates : nullptr);
    };
}

Evaluation onProperty(Proto filter, std::shared_ptr<const ZDMValue> value) {
    return [=] {
        // The property filter names tier, the same name the Attribute carries, so only the value
        // decides the result.
        const auto message = decoded<ZDMPBPropertyFilter>(Proto().text(2, "tier").message(3, filter));
        const Attribute attribute{"tier", value};
        return ZDMEvaluatePropertyFilter(message.get(), &attribute);
    };
}

Evaluation onValue(Proto filter, std::shared_ptr<const ZDMValue> value) {
    return [=] { return ZDMEvaluateFilterForValue(decoded<ZDMPBFilter>(filter).get(), value.get()); };
}

Evaluation onText(Proto stringFilterBytes, std::string value) {
    return
        [=] { return ZDMEvaluateStringFilter(decoded<ZDMPBStringFilter>(stringFilterBytes).get(), &value); };
}

// Field 2 carries the event name: the other event name row, naming refund, logs 7006.
Proto purchaseFilter() {
    return Proto().varint(1, 1).text(2, "purchase");
}

class AudienceFilterMatching : public FilterFixture {
  protected:
    void check(const std::vector<Row>& rows) {
        // Drains codes logged before the rows so each row compares only what its own run logs.
        takeCodes();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.evaluate(), row.expected);
            EXPECT_EQ(takeCodes(), row.codes);
        }
    }
};

TEST_F(AudienceFilterMatching, EdgeRowsAnswerAsDefined) {
    // A greater-than-2 count filter with field 8 set. The rows show it reads the current session
    // count: lifetime 0 with session 3 passes, and lifetime 9 with session 1 fails.
    const Proto sessionCountAboveTwo = purchaseFilter().message(5, numberFilter(2, "2")).varint(8, 1);
    // Text that parses as a number satisfies a user property's number filter. The same text in an
    // event parameter whose filter has only a number part logs 7010 instead.
    const Proto numberOnlyParameter =
        purchaseFilter().message(3, withNumber(betweenFilter("10", "20")).text(4, "q"));
    // Holds both a number filter and a string filter wanting x. Since the text 5 matches, the
    // number comparison decides for decimal text.
    const Proto both = withNumber(numberFilter(3, "5")).message(1, stringFilter(5, "x"));
    // 0.1 + 0.2 is the double one step above 0.3 and counts as equal, while 0.3000001 does not.
    // 12abc is not a number and logs 7001. Exact abc matches ABC, so a string filter defaults to
    // case-insensitive, and its complement gives false. Pattern type 1 matches anywhere unless
    // anchored with ^. An empty in-list logs 9003 then 9006.
    check({
        {"matching name, no conditions", onEvent(purchaseFilter()), true, {}},
        {"session count 3, lifetime 0",
         onEvent(sessionCountAboveTwo, {}, Aggregates{"purchase", 0, 3}),
         true,
         {}},
        {"session count 3, lifetime 9",
         onEvent(sessionCountAboveTwo, {}, Aggregates{"purchase", 9, 3}),
         true,
         {}},
        {"session count 1, lifetime 9",
         onEvent(sessionCountAboveTwo, {}, Aggregates{"purchase", 9, 1}),
         false,
         {}},
        {"property 12 between 10 and 20",
         onProperty(withNumber(betweenFilter("10", "20")), text("12")),
         true,
         {}},
        {"property 12abc",
         onProperty(withNumber(betweenFilter("10", "20")), text("12abc")),
         std::nullopt,
         {7001}},
        {"parameter 12 without string filter",
         onEvent(numberOnlyParameter, {{"q", parameter(text("12"))}}),
         std::nullopt,
         {7010}},
        {"0.1 + 0.2 equals 0.3",
         onValue(withNumber(numberFilter(3, "0.3")), ZDMValue::initWithDouble(0.1 + 0.2)),
         true,
         {}},
        {"0.3000001 is not 0.3",
         onValue(withNumber(numberFilter(3, "0.3")), ZDMValue::initWithDouble(0.3000001)),
         false,
         {}},
        {"complement of exact abc on ABC",
         onValue(withString(stringFilter(5, "abc")).varint(3, 1), text("ABC")),
         false,
         {}},
        {"ends with ing on RUNNING", onText(stringFilter(3, "ing"), "RUNNING"), true, {}},
        {"ends with ing on in", onText(stringFilter(3, "ing"), "in"), false, {}},
        {"empty in-list", onText(inListFilter({}), "a"), std::nullopt, {9003, 9006}},
        {"^a on ba", onText(stringFilter(1, "^a"), "ba"), false, {}},
        {"a on ba", onText(stringFilter(1, "a"), "ba"), true, {}},
        {"both kinds, int64", onValue(both, ZDMValue::initWithInt64(5)), true, {}},
        {"both kinds, decimal string", onValue(both, text("5")), true, {}},
    });
}

TEST_F(AudienceFilterMatching, CaseSensitiveTwinsFlipWhereOnlyCaseDiffers) {
    // Each twin gives one filter's expected result without and with case sensitivity. Type 3 is
    // ends-with, 5 is exact, 1 is a pattern and 6 an in-list, as the row names elsewhere show.
    struct Twin {
        uint64_t type;
        std::string expression;
        std::string value;
        bool insensitive;
        bool sensitive;
    };
    const Twin twins[] = {
        {1, "^r.n", "Running", true, false},
        {2, "Run", "running", true, false},
        {3, "ing", "RUNNING", true, false},
        {4, "NN", "running", true, false},
        {5, "abc", "ABC", true, false},
        {5, "abc", "abc", true, true},
        {6, "abc", "ABC", true, false},
        {4, "\xC3\x9F", "STRASSE", true, false},
        // Full folding makes these equal, yet exact also asks for equal lengths.
        {5,
         "stra\xC3\x9F"
         "e",
         "STRASSE", false, false},
        // One letter whose fold begins with the other's is still another letter.
        {5, "s", "\xC3\x9F", false, false},
        {6, "f", "\xEF\xAC\x80", false, false},
        {5, "i", "\xC4\xB0", false, false},
        {6, "\xC3\x9F", "s", false, false},
        // Types the server may add later are valid and match nothing.
        {7, "abc", "abc", false, false},
    };
    for (const auto& twin : twins) {
        SCOPED_TRACE(twin.expression + " / " + twin.value);
        for (const bool caseSensitive : {false, true}) {
            // In-list twins put a non-matching x first, so any match must come from the
            // expression.
            const Proto filter = twin.type == 6 ? inListFilter({"x", twin.expression}, caseSensitive)
                                                : stringFilter(twin.type, twin.expression, caseSensitive);
            EXPECT_EQ(onText(filter, twin.value)(), caseSensitive ? twin.sensitive : twin.insensitive);
        }
    }
    // A single check after the loop: no twin, including the unknown type 7, may log anything.
    EXPECT_TRUE(takeCodes().empty());
}

TEST_F(AudienceFilterMatching, NumbersCompareInTheArithmeticOfTheirKind) {
    // int64 max and max - 1 both round to 2^63 as doubles, so greater-than true and equal false
    // prove integer arithmetic. Likewise 0.3 below 0.30000000000000000001 holds only in decimal
    // arithmetic, since both texts give the same double.
    const int64_t largest = std::numeric_limits<int64_t>::max();
    // On the double path -.5, +7 and 1. all parse. Less-than on equal values is false, and between
    // includes its bound 20. Three steps above 1.0 is not equal, unlike the one-step gap of 0.1 +
    // 0.2.
    check({
        {"int64 max greater than max - 1",
         onValue(withNumber(numberFilter(2, "9223372036854775806")), ZDMValue::initWithInt64(largest)),
         true,
         {}},
        {"int64 max not equal to max - 1",
         onValue(withNumber(numberFilter(3, "9223372036854775806")), ZDMValue::initWithInt64(largest)),
         false,
         {}},
        {"decimal string exact beyond double precision",
         onValue(withNumber(numberFilter(1, "0.30000000000000000001")), text("0.3")),
         true,
         {}},
        {"negative decimals", onValue(withNumber(numberFilter(1, "-2.5")), text("-3")), true, {}},
        {"between is inclusive",
         onValue(withNumber(betweenFilter("10", "20")), ZDMValue::initWithInt64(20)),
         true,
         {}},
        {"-.5 on the double path",
         onValue(withNumber(numberFilter(3, "-.5")), ZDMValue::initWithDouble(-0.5)),
         true,
         {}},
        {"+7 on the double path",
         onValue(withNumber(numberFilter(3, "+7")), ZDMValue::initWithDouble(7.0)),
         true,
         {}},
        {"less than +7",
         onValue(withNumber(numberFilter(1, "+7")), ZDMValue::initWithDouble(7.0)),
         false,
         {}},
        {"double between",
         onValue(withNumber(betweenFilter("-1", "1.")), ZDMValue::initWithDouble(0.5)),
         true,
         {}},
        {"three steps above is not equal",
         onValue(withNumber(numberFilter(3, "1")), ZDMValue::initWithDouble(std::nextafter(
                                                       std::nextafter(std::nextafter(1.0, 2.0), 2.0), 2.0))),
         false,
         {}},
    });
}

TEST_F(AudienceFilterMatching, UnevaluableInputsLogTheirReason) {
    // Wants parameter q to be exactly a; the missing parameter row runs it with no parameters and
    // logs 7009.
    const Proto parameterFilter = purchaseFilter().message(3, withString(stringFilter(5, "a")).text(4, "q"));
    // Each row isolates one reason a run cannot be evaluated and the single code, or code pair, it
    // logs. Oversized numbers split by type: sixty nines overflow the decimal type (8002, 8015),
    // and one followed by 400 zeros overflows double range (8012).
    check({
        {"no event filter",
         [] {
             // The cast gives the null aggregates a type, choosing the pointer form over the
             // optional counts form used in the next row.
             return ZDMEvaluateEventFilter(nullptr, "purchase", {}, static_cast<const Aggregates*>(nullptr));
         },
         std::nullopt,
         {7004}},
        {"empty event name",
         [] {
             return ZDMEvaluateEventFilter(decoded<ZDMPBEventFilter>(purchaseFilter()).get(), "", {},
                                           std::optional<ZDMEventFilterCounts>());
         },
         std::nullopt,
         {7005}},
        {"other event name", onEvent(Proto().text(2, "refund")), std::nullopt, {7006}},
        {"aggregates of another event",
         onEvent(purchaseFilter().message(5, numberFilter(2, "1")), {}, Aggregates{"refund", 5, 5}),
         std::nullopt,
         {7007}},
        {"parameter filter without name",
         onEvent(purchaseFilter().message(3, withString(stringFilter(5, "a")))),
         std::nullopt,
         {7008}},
        {"missing parameter", onEvent(parameterFilter), std::nullopt, {7009}},
        {"no property filter",
         [] { return ZDMEvaluatePropertyFilter(nullptr, static_cast<const Attribute*>(nullptr)); },
         std::nullopt,
         {7011}},
        {"no user property",
         [] {
             const auto filter = decoded<ZDMPBPropertyFilter>(Proto().text(2, "tier"));
             return ZDMEvaluatePropertyFilter(filter.get(), static_cast<const Attribute*>(nullptr));
         },
         std::nullopt,
         {7012}},
        {"other property name",
         [] {
             const auto filter = decoded<ZDMPBPropertyFilter>(Proto().text(2, "tier"));
             const Attribute attribute{"plan", text("a")};
             return ZDMEvaluatePropertyFilter(filter.get(), &attribute);
         },
         std::nullopt,
         {7013}},
        {"property filter without filter",
         [] {
             const auto filter = decoded<ZDMPBPropertyFilter>(Proto().text(2, "tier"));
             const Attribute attribute{"tier", text("a")};
             return ZDMEvaluatePropertyFilter(filter.get(), &attribute);
         },
         std::nullopt,
         {7014}},
        {"array property",
         onProperty(withString(stringFilter(5, "a")), ZDMValue::initWithArray(Value::Array())),
         std::nullopt,
         {7015}},
        {"neither kind", onValue(Proto().varint(3, 1), text("a")), std::nullopt, {7000}},
        {"infinite double",
         onValue(withNumber(numberFilter(3, "1")),
                 ZDMValue::initWithDouble(std::numeric_limits<double>::infinity())),
         std::nullopt,
         {7002}},
        {"NaN double",
         onValue(withNumber(numberFilter(3, "1")), ZDMValue::initWithDouble(std::nan(""))),
         std::nullopt,
         {7002}},
        {"number for a string filter",
         onValue(withString(stringFilter(5, "1")), ZDMValue::initWithInt64(1)),
         std::nullopt,
         {7003}},
        {"complement keeps not evaluable",
         onValue(withString(stringFilter(0, "a")).varint(3, 1), text("a")),
         std::nullopt,
         {9001, 9006}},
        {"no text",
         [] {
             return ZDMEvaluateStringFilter(decoded<ZDMPBStringFilter>(stringFilter(5, "a")).get(), nullptr);
         },
         std::nullopt,
         {9005}},
        {"decimal beyond the decimal type",
         onValue(withNumber(numberFilter(3, std::string(60, '9'))), text("1")),
         std::nullopt,
         {8002, 8015}},
        {"double beyond double range",
         onValue(withNumber(numberFilter(3, "1" + std::string(400, '0'))), ZDMValue::initWithDouble(1)),
         std::nullopt,
         {8012}},
    });
}

TEST_F(AudienceFilterMatching, InvalidDefinitionsLogEveryFailingCheck) {
    // Every definition here fails validation and logs the listed codes. A between filter checks
    // both bounds, so x and y log 8009 and 8010, while only a bad upper bound logs 8010 alone. An
    // exponent such as 1e3 is not accepted.
    const std::vector<std::pair<Proto, std::vector<int64_t>>> numberFilters = {
        {Proto().text(3, "1"), {8006}},    {numberFilter(0, "1"), {8007}},
        {numberFilter(7, "1"), {8011}},    {Proto().varint(1, 3), {8008}},
        {numberFilter(1, "1e3"), {8008}},  {betweenFilter("x", "y"), {8009, 8010}},
        {betweenFilter("1", "y"), {8010}},
    };
    // Discards earlier codes so each definition's list starts empty.
    takeCodes();
    for (const auto& [bytes, codes] : numberFilters) {
        EXPECT_FALSE(ZDMIsValidNumberFilter(decoded<ZDMPBNumberFilter>(bytes).get()));
        EXPECT_EQ(takeCodes(), codes);
    }
    // Signed and leading-dot bounds such as -1 and +.5 are valid.
    EXPECT_TRUE(ZDMIsValidNumberFilter(decoded<ZDMPBNumberFilter>(betweenFilter("-1", "+.5")).get()));

    const std::vector<std::pair<Proto, int64_t>> stringFilters = {
        {Proto().text(2, "a"), 9000}, {stringFilter(0, "a"), 9001},         {Proto().varint(1, 2), 9002},
        {inListFilter({}), 9003},     {stringFilter(1, "(unclosed"), 9004},
    };
    for (const auto& [bytes, code] : stringFilters) {
        EXPECT_FALSE(ZDMIsValidStringFilter(decoded<ZDMPBStringFilter>(bytes).get()));
        EXPECT_EQ(takeCodes(), std::vector<int64_t>{code});
    }
    // The 9004 log line carries ICU's error name, here for the unbalanced parenthesis.
    EXPECT_NE(lineOf(9004).find("U_REGEX_MISMATCHED_PAREN"), std::string::npos) << lineOf(9004);
}

TEST_F(AudienceFilterMatching, RunawayPatternIsCutShortNotHung) {
    // Forty a's then b: the nested quantifiers in (a+)+$ retry every split of the a's before
    // failing. The evaluator stops with 9004 and nullopt instead of hanging.
    const std::string text = std::string(40, 'a') + "b";
    takeCodes();
    EXPECT_EQ(onText(stringFilter(1, "(a+)+$"), text)(), std::nullopt);
    EXPECT_EQ(takeCodes(), std::vector<int64_t>{9004});
    const std::string line = lineOf(9004);
    // Either ICU limit may end the match first, so both error names are accepted.
    EXPECT_TRUE(line.find("U_REGEX_TIME_OUT") != std::string::npos ||
                line.find("U_REGEX_STACK_OVERFLOW") != std::string::npos)
        << line;
    // A linear pattern on the same text still matches and logs nothing, so the limit does not cut
    // off ordinary matches.
    EXPECT_EQ(onText(stringFilter(1, "a+b$"), text)(), true);
    EXPECT_TRUE(takeCodes().empty());
}

}  // namespace
