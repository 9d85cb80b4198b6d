/*
 * Exercises ZDMPArrayValue directly: index and named-property access, length writes, the holes
 * left by sparse writes and deletes, conversion to text, number and boolean, equality, sorting,
 * allocation limits, self-containing arrays, the editing primitives and method lookup. Arrays come
 * from A and values from N, S, B, U, Null and C. Tests read the result back as slot texts through
 * texts, or as the error code a write left through setCode. The sort and method tests also build
 * an Interpreter for its scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

// Shows a hole as "<hole>" so that it can be told apart from a slot holding undefined, which reads
// "undefined".
std::vector<std::u16string> texts(const ZDMPArrayValue& array) {
    std::vector<std::u16string> result;
    for (const auto& slot : array.slots())
        result.push_back(ZDMPArrayValue::isHole(slot) ? u"<hole>" : text(slot));
    return result;
}

// Uses a fresh Error on each call, so a code never carries over from an earlier write; 0 means the
// write succeeded.
int64_t setCode(ZDMPArrayValue& array, const ZDMPValueRef& value, const ZDMPValueRef& key) {
    Error error;
    array.setValueForProperty(value, *key, &error);
    return error.code;
}

TEST(ZDMPArrayValue, AnIndexBeyondTheEndLeavesHoles) {
    const auto array = A();
    // Writing index 5 on an empty array makes the count 6. Indices 0 to 4 become holes: they read
    // as undefined, but hasProperty and allPropertyNames skip them.
    EXPECT_EQ(setCode(*array, S(u"x"), N(5)), 0);
    EXPECT_EQ(array->count(), 6u);
    EXPECT_EQ(array->valueForProperty(*N(2), nullptr), ZDMPUndefined());
    EXPECT_FALSE(array->hasProperty(*N(2), nullptr));
    EXPECT_TRUE(array->hasProperty(*N(5), nullptr));
    EXPECT_EQ(array->allPropertyNames(), std::vector<std::u16string>{u"5"});
    EXPECT_EQ(number(array->valueForProperty(*S(u"length"), nullptr)), 6);
}

TEST(ZDMPArrayValue, LengthWritesTruncateGrowOrFail) {
    const auto array = A({N(1), N(2), N(3), N(4)});
    // Setting length 2 drops the last two elements. The text "3" is accepted as a length and
    // regrows the array to 3, with a hole at index 2.
    EXPECT_EQ(setCode(*array, N(2), S(u"length")), 0);
    EXPECT_EQ(texts(*array), (std::vector<std::u16string>{u"1", u"2"}));
    EXPECT_EQ(setCode(*array, S(u"3"), S(u"length")), 0);
    EXPECT_EQ(texts(*array), (std::vector<std::u16string>{u"1", u"2", u"<hole>"}));
    // Negative, fractional, non-numeric, NaN, infinite and boolean lengths each fail with code 11
    // and leave the count at 3.
    for (const auto& bad : {N(-1), N(1.5), S(u"abc"), N(NAN), N(INFINITY), B(true)}) {
        EXPECT_EQ(setCode(*array, bad, S(u"length")), 11) << ZDMPUtf8(text(bad));
    }
    EXPECT_EQ(array->count(), 3u);
}

TEST(ZDMPArrayValue, IndexLikeKeysReachTheSameSlot) {
    const auto array = A({N(10), N(11)});
    // The number 1, "1", "01" and " 1 " all resolve to index 1, and -0 resolves to index 0.
    for (const auto& key : {S(u"1"), N(1), S(u"01"), S(u" 1 ")}) {
        EXPECT_EQ(number(array->valueForProperty(*key, nullptr)), 11) << ZDMPUtf8(text(key));
    }
    EXPECT_EQ(number(array->valueForProperty(*N(-0.0), nullptr)), 10);
    // Keys that are not indices, such as "x" or 1.5, become named properties, so the count stays
    // 2. The number 1.5 is found again under its text "1.5". allPropertyNames lists the named keys
    // first ("1.5" ahead of "x", even though it was written later), then the indices.
    EXPECT_EQ(setCode(*array, N(7), S(u"x")), 0);
    EXPECT_EQ(number(array->valueForProperty(*S(u"x"), nullptr)), 7);
    EXPECT_EQ(setCode(*array, N(8), N(1.5)), 0);
    EXPECT_EQ(number(array->valueForProperty(*S(u"1.5"), nullptr)), 8);
    EXPECT_EQ(array->count(), 2u);
    EXPECT_EQ(array->allPropertyNames(), (std::vector<std::u16string>{u"1.5", u"x", u"0", u"1"}));

    // A key built by C(u"0") cannot serve as a property name, so the read reports code 5.
    Error error;
    array->valueForProperty(*C(u"0"), &error);
    EXPECT_EQ(error.code, 5);
}

TEST(ZDMPArrayValue, DeletingAnIndexLeavesAHole) {
    const auto array = A({N(1), N(2)});
    // Deleting index 0 leaves a hole rather than shifting elements down. Deleting index 9, past
    // the end, changes nothing. allElements reports the hole as undefined.
    array->removeValueForProperty(*N(0), nullptr);
    array->removeValueForProperty(*N(9), nullptr);
    EXPECT_EQ(texts(*array), (std::vector<std::u16string>{u"<hole>", u"2"}));
    EXPECT_EQ(array->allElements()[0], ZDMPUndefined());
}

TEST(ZDMPArrayValue, ConvertsThroughItsText) {
    // Nested arrays flatten into one comma-joined text, and undefined and null render as empty.
    // The number follows from the text: "" gives 0, "5" gives 5, and any text with a comma gives
    // NaN. Every array converts to true, even an empty one.
    const struct {
        const char* name;
        std::shared_ptr<ZDMPArrayValue> array;
        std::u16string text;
        double number;
    } cases[] = {
        {"nested", A({A({N(1), N(2)}), N(3)}), u"1,2,3", NAN},
        {"empty", A(), u"", 0},
        {"one number", A({N(5)}), u"5", 5},
        {"two numbers", A({N(1), N(2)}), u"1,2", NAN},
        {"undefined and null", A({N(1), U(), N(3), Null()}), u"1,,3,", NAN},
        {"only null", A({Null()}), u"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.array), c.text) << c.name;
        const double converted = number(c.array);
        EXPECT_TRUE(std::isnan(c.number) ? std::isnan(converted) : converted == c.number) << c.name;
        EXPECT_TRUE(c.array->booleanValueOrError(nullptr)) << c.name;
    }
    // One element that fails to convert makes the whole text conversion fail with code 5.
    Error error;
    A({N(1), C(u"0")})->stringValueOrError(&error);
    EXPECT_EQ(error.code, 5);
}

TEST(ZDMPArrayValue, DistinctEqualArraysAreEqualButNotStrictly) {
    const auto a = A({N(1), S(u"x")});
    const auto b = A({N(1), S(u"x")});
    // Loose equality compares elements, so two arrays built alike are equal. Strict equality says
    // no for these two separate arrays. An array with fewer elements is unequal.
    EXPECT_TRUE(a->isEqualToRuntimeValue(*b));
    EXPECT_FALSE(ZDMPStrictlyEqual(*a, *b, nullptr));
    EXPECT_FALSE(a->isEqualToRuntimeValue(*A({N(1)})));
}

TEST(ZDMPArrayValue, SortsByTextOrByAComparatorWithUndefinedAndHolesLast) {
    Interpreter interpreter;
    const auto byText = A({N(10), N(9), N(1)});
    // With no comparator, elements sort by their text, so "10" comes before "9".
    byText->sortUsingFunctionValue(nullptr, interpreter.scope, nullptr);
    EXPECT_EQ(texts(*byText), (std::vector<std::u16string>{u"1", u"10", u"9"}));

    const auto difference = std::make_shared<NativeFunction>(
        u"difference", [](const ZDMPValueList& a) { return N(number(a.at(0)) - number(a.at(1))); });
    const auto byNumber = A({N(10), U(), N(9), N(1)});
    // Stores 2 at index 6, which leaves holes at 4 and 5. The numeric comparator orders the four
    // numbers, then undefined, then both holes, and the count stays at 7.
    byNumber->setValueForProperty(N(2), *N(6), nullptr);
    byNumber->sortUsingFunctionValue(difference, interpreter.scope, nullptr);
    EXPECT_EQ(texts(*byNumber),
              (std::vector<std::u16string>{u"1", u"2", u"9", u"10", u"undefined", u"<hole>", u"<hole>"}));
}

TEST(ZDMPArrayValue, AComparatorAnsweringAtRandomEndsWithAPermutation) {
    Interpreter interpreter;
    // A fixed seed makes the random answers the same on every run.
    std::mt19937 random(7);
    ZDMPValueList elements;
    for (int i = 0; i < 10000; ++i) elements.push_back(N(i));
    const auto array = A(elements);
    // Each call halves the array and answers -1, 0 or 1 at random. The sort must still end with
    // exactly the original 10000 numbers, each once, which sorting a copy and checking it
    // confirms. More calls than elements show the sort was disturbed many times.
    const auto chaos = std::make_shared<NativeFunction>(u"chaos", [&](const ZDMPValueList&) {
        // Also shrinks the array under the sort.
        array->setLength(static_cast<double>(array->count() / 2), nullptr);
        return N(static_cast<double>(random() % 3) - 1);
    });
    array->sortUsingFunctionValue(chaos, interpreter.scope, nullptr);
    ASSERT_EQ(array->count(), elements.size());
    std::vector<double> sorted;
    for (const auto& slot : array->slots()) sorted.push_back(number(slot));
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(sorted[static_cast<size_t>(i)], i);
    EXPECT_GT(chaos->calls, 10000);
}

TEST(ZDMPArrayValue, AFailingComparisonIsPassedUpAfterTheSort) {
    Interpreter interpreter;
    const auto array = A({N(3), N(1), N(2)});
    const auto failing =
        std::make_shared<NativeFunction>(u"failing", [](const ZDMPValueList&) { return C(u"0"); });
    Error error;
    array->sortUsingFunctionValue(failing, interpreter.scope, &error);
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(failing->calls, 1);
    EXPECT_EQ(array->count(), 3u);
}

TEST(ZDMPArrayValue, AnIndexWriteBeyondTheAllocationBudgetFailsAtOnce) {
    const auto array = A();
    // An index just below 2^53, or a length of that size, fails at once with code 18 and adds
    // nothing.
    EXPECT_EQ(setCode(*array, N(9007199254740990.0), N(9007199254740990.0)), 18);
    EXPECT_EQ(setCode(*array, N(9007199254740990.0), S(u"length")), 18);
    EXPECT_EQ(array->count(), 0u);
}

// Near the budget, where doubling the slots would not fit beside the old ones, an append grows them
// to exactly the count it needs, and fails only when even that does not fit.
TEST(ZDMPArrayValue, AnAppendNearTheBudgetGrowsToExactlyWhatItNeeds) {
    struct Row {
        double slots;
        int64_t code;
    };
    // 16 bytes a slot: 1,500,000 take 24 MB; 2,100,000 take 33.6 MB, and as many again do not fit.
    const Row rows[] = {{1500000, 0}, {2100000, 18}};
    // Each row starts a fresh Interpreter: it declares a, assigns it C(u"7"), sets its length to
    // row.slots, then pushes one element. The length grows by one only when the push reports 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.slots);
        Interpreter interpreter;
        interpreter.value(Declare(u"a"));
        interpreter.value(Assign(u"a", C(u"7")));
        interpreter.value(C(u"43", {Var(u"a"), S(u"length"), N(row.slots)}));
        const Outcome pushed = interpreter.evaluate(C(u"2", {Var(u"a"), S(u"push"), C(u"7", {N(1)})}));
        EXPECT_EQ(pushed.code, row.code);
        EXPECT_EQ(number(interpreter.value(C(u"16", {Var(u"a"), S(u"length")}))),
                  row.slots + (row.code == 0));
    }
}

TEST(ZDMPArrayValue, AnArrayHoldingItselfFailsToConvertInsteadOfOverflowing) {
    const auto array = A({N(1)});
    // Storing the array inside itself makes text conversion return "" with code 18. Equality with
    // itself holds, but two separate self-holding arrays compare unequal.
    array->setValueForProperty(array, *N(1), nullptr);
    Error error;
    EXPECT_EQ(array->stringValueOrError(&error), u"");
    EXPECT_EQ(error.code, 18);
    EXPECT_TRUE(array->isEqualToRuntimeValue(*array));
    const auto other = A({N(1)});
    other->setValueForProperty(other, *N(1), nullptr);
    EXPECT_FALSE(array->isEqualToRuntimeValue(*other));
    // Emptying both arrays removes each one's element that refers back to itself.
    array->setLength(0, nullptr);
    other->setLength(0, nullptr);
}

TEST(ZDMPArrayValue, PrimitivesEditTheSlots) {
    const auto array = A({N(1), N(2), N(3)});
    // Asking for 5 elements from index 1 when only 2 remain removes those 2 and inserts "a" and
    // "b" in their place.
    const ZDMPValueList removed = array->spliceFrom(1, 5, {S(u"a"), S(u"b")}, nullptr);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(texts(*array), (std::vector<std::u16string>{u"1", u"a", u"b"}));
    // prependElements and appendElements both return the new count: 4, then 5.
    EXPECT_EQ(array->prependElements({N(0)}, nullptr), 4u);
    EXPECT_EQ(array->appendElements({N(9)}, nullptr), 5u);
    // concat appends the other array's elements, and its emptyValue element becomes a hole. A
    // non-array, such as the break value, is refused with code 10 and leaves the array unchanged.
    EXPECT_TRUE(array->concat(A({N(7), ZDMPArrayValue::emptyValue()}), nullptr));
    Error error;
    EXPECT_FALSE(array->concat(ZDMPControlValue::breakValue(), &error));
    EXPECT_EQ(error.code, 10);
    EXPECT_EQ(texts(*array), (std::vector<std::u16string>{u"0", u"1", u"a", u"b", u"9", u"7", u"<hole>"}));
    // indexOfValue searches forward from its start and lastIndexOfValue searches backward. A start
    // of 100 lies beyond the end yet still finds 1 at index 1, while a start of 0 looks only at
    // "0".
    EXPECT_EQ(array->indexOfValue(*S(u"a"), 0, nullptr), 2);
    EXPECT_EQ(array->indexOfValue(*S(u"a"), 3, nullptr), -1);
    EXPECT_EQ(array->lastIndexOfValue(*N(1), 100, nullptr), 1);
    EXPECT_EQ(array->lastIndexOfValue(*N(1), 0, nullptr), -1);
    // removeLastElement returns the trailing hole itself, and returns undefined on an empty array.
    EXPECT_EQ(text(array->removeFirstElement()), u"0");
    EXPECT_TRUE(ZDMPArrayValue::isHole(array->removeLastElement()));
    // After the removals the array is 1,a,b,9,7, so reversing gives 7,9,b,a,1. The range from 1 to
    // 10 is cut off at the end, giving four elements.
    array->reverse();
    EXPECT_EQ(texts(*array->subarrayWithRange(1, 10)), (std::vector<std::u16string>{u"9", u"b", u"a", u"1"}));
    EXPECT_EQ(A()->removeLastElement(), ZDMPUndefined());
}

TEST(ZDMPArrayValue, ANamedPropertyShadowsAMethod) {
    Interpreter interpreter;
    const auto array = A({N(1)});
    Error error;
    // While nothing named push is stored, the built-in method runs and returns the new count, 2. A
    // stored function with that name is called instead. A stored number makes the call fail with
    // code 17.
    EXPECT_EQ(number(array->applyWithName(u"push", {N(2)}, interpreter.scope, &error)), 2);
    EXPECT_EQ(error.code, 0);
    array->setValueForProperty(
        std::make_shared<NativeFunction>(u"push", [](const ZDMPValueList&) { return N(42); }), *S(u"push"),
        nullptr);
    EXPECT_EQ(number(array->applyWithName(u"push", {N(2)}, interpreter.scope, nullptr)), 42);
    array->setValueForProperty(N(1), *S(u"push"), nullptr);
    error = Error();
    array->applyWithName(u"push", {}, interpreter.scope, &error);
    EXPECT_EQ(error.code, 17);
}

}  // namespace
