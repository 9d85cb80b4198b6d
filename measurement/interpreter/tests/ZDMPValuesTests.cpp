/*
 * Checks how runtime values convert, compare and answer method calls, how scopes resolve
 * assignments and silently refuse them, and how property maps keep, remove and charge names. Most
 * tests walk a table of cases and tag each expectation with the case's name or number, so one run
 * reports every failing row. The tests that limit bytes open an activation on the interpreter's
 * run budget to shrink its room, close it, then run the operation under a second activation and
 * compare the error code. The property map tests charge a runtime's storage account and check that
 * its byte count returns to its start once the names, and any walks over them, are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

// Entries are set in list order. The equality test relies on this to build maps with the same
// contents in different orders.
std::shared_ptr<ZDMPMapValue> mapOf(std::initializer_list<std::pair<std::u16string, ZDMPValueRef>> entries) {
    auto map = ZDMPMapValue::make();
    for (const auto& [name, value] : entries) map->setValue(value, name);
    return map;
}

TEST(ZDMPValues, ConvertByKind) {
    // Every conversion of this value must fail, so its row holds fallback results next to a
    // nonzero failure flag.
    const ZDMPValueRef statement = C(u"0");
    // The function has no parameters, an empty body and a scope with no parent; its expected text
    // is just its name, f.
    const auto function = std::make_shared<ZDMPFunctionValue>(
        u"f", std::vector<std::u16string>{}, ZDMPValueList{}, ZDMPScope::initWithParentScope(nullptr));
    const struct {
        const char* name;
        ZDMPValueRef value;
        std::u16string text;
        double number;  // NaN stands for NaN
        bool truth;
        int64_t failure;  // the code every conversion fails with, 0 for none
        std::u16string typeOf;
    } cases[] = {
        {"undefined", U(), u"undefined", NAN, false, 0, u"undefined"},
        {"null", Null(), u"null", 0, false, 0, u"object"},
        {"true", B(true), u"true", 1, true, 0, u"boolean"},
        {"false", B(false), u"false", 0, false, 0, u"boolean"},
        {"zero", N(-0.0), u"0", -0.0, false, 0, u"number"},
        {"NaN", N(NAN), u"NaN", NAN, false, 0, u"number"},
        {"empty text", S(u""), u"", 0, false, 0, u"string"},
        {"text", S(u"x"), u"x", NAN, true, 0, u"string"},
        {"map", ZDMPMapValue::make(), u"[object Object]", NAN, true, 0, u"object"},
        {"function", function, u"f", NAN, true, 0, u"function"},
        {"statement", statement, u"", NAN, false, -1, u"object"},
        {"break", ZDMPControlValue::breakValue(), u"", NAN, false, -1, u"object"},
    };
    // Each conversion gets its own Error, so a failure from one cannot be mistaken for another's.
    for (const auto& c : cases) {
        Error textError, numberError, truthError;
        EXPECT_EQ(c.value->stringValueOrError(&textError), c.text) << c.name;
        const double number = c.value->doubleValueOrError(&numberError);
        // NaN never equals itself, so NaN rows are checked with isnan. The == comparison treats
        // -0.0 and 0 alike, so the zero row does not check the sign.
        EXPECT_TRUE(std::isnan(c.number) ? std::isnan(number) : number == c.number) << c.name;
        EXPECT_EQ(c.value->booleanValueOrError(&truthError), c.truth) << c.name;
        EXPECT_EQ(ZDMPTypeOfName(*c.value), c.typeOf) << c.name;
        // Any nonzero flag expects the text, number and truth conversions to fail with three
        // distinct codes, while still returning the row's fallback values.
        if (c.failure) {
            EXPECT_EQ(textError.code, 5) << c.name;
            EXPECT_EQ(numberError.code, 4) << c.name;
            EXPECT_EQ(truthError.code, 3) << c.name;
        } else {
            // Rows without a failure must leave all three errors unset.
            EXPECT_FALSE(ZDMPFailed(textError) || ZDMPFailed(numberError) || ZDMPFailed(truthError))
                << c.name;
        }
    }
}

// Loose equality treats NaN as equal to NaN, but strict equality does not. Both treat -0 and 0 as
// equal. Strict equality also refuses to equate 1 with true.
TEST(ZDMPValues, NaNIsEqualToNaNButNotStrictly) {
    EXPECT_TRUE(N(NAN)->isEqualToRuntimeValue(*N(NAN)));
    EXPECT_FALSE(ZDMPStrictlyEqual(*N(NAN), *N(NAN), nullptr));
    EXPECT_TRUE(N(-0.0)->isEqualToRuntimeValue(*N(0)));
    EXPECT_TRUE(ZDMPStrictlyEqual(*N(-0.0), *N(0), nullptr));
    EXPECT_FALSE(ZDMPStrictlyEqual(*N(1), *B(true), nullptr));
    EXPECT_TRUE(ZDMPStrictlyEqual(*S(u"a"), *S(u"a"), nullptr));
}

TEST(ZDMPValues, MapsAreEqualByNamesAndValuesInAnyOrder) {
    const auto ab = mapOf({{u"a", N(1)}, {u"b", S(u"x")}});
    const auto ba = mapOf({{u"b", S(u"x")}, {u"a", N(1)}});
    const auto abc = mapOf({{u"a", N(1)}, {u"b", S(u"x")}, {u"c", N(2)}});
    const auto other = mapOf({{u"a", N(1)}, {u"b", S(u"y")}});
    EXPECT_TRUE(ab->isEqualToRuntimeValue(*ba));
    EXPECT_FALSE(ab->isEqualToRuntimeValue(*abc));
    EXPECT_FALSE(abc->isEqualToRuntimeValue(*ab));
    EXPECT_FALSE(ab->isEqualToRuntimeValue(*other));
    // Two separately made maps with the same contents are loosely equal but never strictly equal.
    EXPECT_FALSE(ZDMPStrictlyEqual(*ab, *ba, nullptr));
}

// Each map holds itself under self. Comparing two such maps must end with false rather than
// recursing without end, while a map compared with itself is still equal.
TEST(ZDMPValues, ACyclicMapIsUnequalInsteadOfOverflowing) {
    const auto first = ZDMPMapValue::make();
    const auto second = ZDMPMapValue::make();
    first->setValue(first, u"self");
    second->setValue(second, u"self");
    EXPECT_FALSE(first->isEqualToRuntimeValue(*second));
    EXPECT_TRUE(first->isEqualToRuntimeValue(*first));
    // Emptying both maps breaks the self-references, so their shared_ptr ownership can be released
    // when the test ends.
    first->propertyMap().removeAll();
    second->propertyMap().removeAll();
}

// The texts of counters are kept for reuse: each must read, charge and stay as a text made afresh,
// through every length of counter, around the last kept one and beside numbers never kept.
TEST(ZDMPValues, ANumbersTextIsChargedAndKeptAsAFreshTextIs) {
    const struct {
        double number;
        std::u16string text;
    } rows[] = {{0, u"0"},       {-0.0, u"0"},    {7, u"7"},   {42, u"42"},   {999, u"999"},
                {1023, u"1023"}, {1024, u"1024"}, {-1, u"-1"}, {2.5, u"2.5"}, {1e21, u"1e+21"}};
    for (const auto& row : rows) {
        // The byte size is two per UTF-16 unit. For example, 1024 has 4 units and so 8 bytes, and
        // the inner loop tries rooms of 7 and 8.
        const double bytes = static_cast<double>(row.text.size() * sizeof(char16_t));
        for (const double byteRoom : {bytes - 1, bytes}) {
            Interpreter interpreter;
            {
                const ZDMPRunBudget::Activation activation(&interpreter.scope->budget());
                ZDMPRunBudget::leaveRoom(byteRoom, nullptr);
            }
            const ZDMPRunBudget::Activation activation(&interpreter.scope->budget());
            Error error;
            const ZDMPValueRef text =
                N(row.number)->applyWithName(u"toString", {}, interpreter.scope, &error);
            // One byte short must fail with code 18 and yield undefined. The exact room must
            // succeed and give the quoted text.
            EXPECT_EQ(error.code, byteRoom < bytes ? 18 : 0) << row.number;
            EXPECT_EQ(shown(text), byteRoom < bytes ? u"undefined" : u"'" + row.text + u"'") << row.number;
        }
        // Two texts of the same number; one extended, the other keeps its own.
        Interpreter interpreter;
        // Both variables receive the text of the same number from the same statement object. Two
        // joins onto a must then show up neither in b nor in a fresh run of that statement.
        interpreter.value(C(u"41", {S(u"a"), S(u"b")}));
        const ZDMPValueRef toString = C(u"2", {N(row.number), S(u"toString"), C(u"7")});
        interpreter.value(Assign(u"a", toString));
        interpreter.value(Assign(u"b", toString));
        interpreter.value(Assign(u"a", C(u"0", {Var(u"a"), S(u"x")})));
        interpreter.value(Assign(u"a", C(u"0", {Var(u"a"), S(u"y")})));
        // For 42, a reads 42xy, while b and a new toString still read 42.
        EXPECT_EQ(text(interpreter.value(Var(u"a"))), row.text + u"xy") << row.number;
        EXPECT_EQ(text(interpreter.value(Var(u"b"))), row.text) << row.number;
        EXPECT_EQ(text(interpreter.value(toString)), row.text) << row.number;
    }
}

TEST(ZDMPValues, MethodsFollowTheBaseRules) {
    Interpreter interpreter;
    const struct {
        const char* name;
        ZDMPValueRef value;
        std::u16string method;
        int64_t code;
        std::u16string result;
    } cases[] = {
        {"undefined", U(), u"toString", 7, u"undefined"},
        {"null", Null(), u"toString", 7, u"undefined"},
        {"true", B(true), u"toString", 0, u"true"},
        {"number", N(1.5), u"toString", 0, u"1.5"},
        {"number, unknown", N(1), u"toFixed", 17, u"undefined"},
        {"map", ZDMPMapValue::make(), u"toString", 0, u"[object Object]"},
        {"map, unknown", ZDMPMapValue::make(), u"keys", 17, u"undefined"},
        {"map, property not a function", mapOf({{u"f", N(1)}}), u"f", 17, u"undefined"},
        {"map, hasOwnProperty", mapOf({{u"f", N(1)}}), u"hasOwnProperty", 0, u"true"},
    };
    for (const auto& c : cases) {
        Error error;
        // Every call passes the single argument f. Only hasOwnProperty uses it: it finds the map's
        // f property and answers true. A property that exists but holds a number cannot be called,
        // so it fails like an unknown method.
        const ZDMPValueRef result = c.value->applyWithName(c.method, {S(u"f")}, interpreter.scope, &error);
        EXPECT_EQ(error.code, c.code) << c.name;
        EXPECT_EQ(text(result), c.result) << c.name;
    }
    Error error;
    // Called with no argument, hasOwnProperty must report an error instead of answering.
    mapOf({})->applyWithName(u"hasOwnProperty", {}, interpreter.scope, &error);
    EXPECT_EQ(error.code, 9);
}

TEST(ZDMPValues, AMapCallsItsFunctionProperty) {
    Interpreter interpreter;
    const auto twice = std::make_shared<NativeFunction>(
        u"twice", [](const ZDMPValueList& arguments) { return N(2 * number(arguments.at(0))); });
    const auto map = mapOf({{u"twice", twice}});
    // The argument is a command, not a number. The result 6 shows it is evaluated to 1 + 2 = 3
    // before the native function doubles it.
    EXPECT_EQ(number(map->applyWithName(u"twice", {C(u"0", {N(1), N(2)})}, interpreter.scope, nullptr)), 6);
}

TEST(ZDMPScope, AssignsWhereTheNameLivesAndCreatesItHereOtherwise) {
    const auto grandparent = ZDMPScope::initWithParentScope(nullptr);
    grandparent->addValue(N(1), u"x");
    const auto parent = grandparent->createChildScope();
    const auto child = parent->createChildScope();
    // x was added only in the grandparent, so setting it from the child walks up and changes the
    // grandparent's value to 2.
    child->setValue(N(2), u"x");
    EXPECT_EQ(number(grandparent->valueForName(u"x")), 2);
    EXPECT_FALSE(parent->hasName(u"y"));

    // A name declared nowhere is created in the scope where it was set, and no ancestor sees it.
    child->setValue(N(3), u"y");
    EXPECT_TRUE(child->hasName(u"y"));
    EXPECT_FALSE(parent->hasName(u"y"));
    EXPECT_EQ(grandparent->valueForName(u"y"), ZDMPUndefined());

    // addValue declares x in the child itself, shadowing the grandparent's x without changing it.
    child->addValue(N(4), u"x");
    EXPECT_EQ(number(child->valueForName(u"x")), 4);
    EXPECT_EQ(number(grandparent->valueForName(u"x")), 2);
}

TEST(ZDMPScope, ConstantsAndImmutableScopesRefuseSilently) {
    const auto scope = ZDMPScope::initWithParentScope(nullptr);
    scope->addImmutableValue(N(1), u"c");
    // Once c is a constant, setting it, adding it and adding it again as a constant all leave 1 in
    // place, and none of them reports anything.
    scope->setValue(N(2), u"c");
    scope->addValue(N(3), u"c");
    scope->addImmutableValue(N(4), u"c");
    EXPECT_EQ(number(scope->valueForName(u"c")), 1);

    ZDMPPropertyMap map;
    map.setImmutableValue(N(1), u"c");
    // Removal also skips an immutable name in a bare property map.
    map.removeValueForName(u"c");
    EXPECT_TRUE(map.hasName(u"c"));

    const auto child = scope->createChildScope();
    child->addValue(N(1), u"v");
    child->makeImmutable();
    // In an immutable scope, its own names cannot be set and new names cannot be added. A set of
    // the parent's constant c from that scope leaves c at 1 too.
    child->setValue(N(2), u"v");
    child->addValue(N(3), u"w");
    child->setValue(N(3), u"c");
    EXPECT_EQ(number(child->valueForName(u"v")), 1);
    EXPECT_FALSE(child->hasName(u"w"));
    EXPECT_EQ(number(scope->valueForName(u"c")), 1);
    EXPECT_EQ(child->valueForName(u"missing"), ZDMPUndefined());
}

// Names are kept in two places (the first few in the map, the rest in a tree): removing any one
// of them, wherever it is kept, leaves every other name with its value.
TEST(ZDMPPropertyMap, RemovingANameKeepsEveryOther) {
    const std::vector<std::u16string> names = {u"e", u"b", u"d", u"a", u"c"};
    // Every prefix length from 1 to 5 is tried with each position removed, so names held in place
    // and names held in the tree both get removed.
    for (size_t count = 1; count <= names.size(); ++count) {
        for (size_t removed = 0; removed < count; ++removed) {
            SCOPED_TRACE(testing::Message() << count << " names, removing number " << removed);
            ZDMPPropertyMap map;
            for (size_t i = 0; i < count; ++i) map.setValue(N(static_cast<double>(i)), names[i]);
            map.removeValueForName(names[removed]);
            // Resetting the first name after the removal checks that the map still accepts writes.
            // When the removed name was names[0], this puts it back, so the count stays unchanged.
            map.setValue(N(9), names[0]);
            EXPECT_EQ(map.count(), removed == 0 ? count : count - 1);
            std::vector<std::u16string> expected;
            for (size_t i = 0; i < count; ++i) {
                if (i == removed && i != 0) {
                    EXPECT_FALSE(map.hasName(names[i]));
                    continue;
                }
                expected.push_back(names[i]);
                EXPECT_EQ(number(map.valueForName(names[i])), i == 0 ? 9 : static_cast<double>(i));
            }
            // allNames must list the names sorted, whatever order they were inserted in.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(map.allNames(), expected);
        }
    }
}

// A long-lived runtime's account comes back to where it was however often names come and go, in
// place or in the tree, and a constant name is charged once however often it is set again.
TEST(ZDMPPropertyMap, NamesThatComeAndGoLeaveTheAccountWhereItWas) {
    ZDMPRuntime runtime;
    ZDMPStorageAccount& account = *runtime.globalScope()->budget().account();
    ZDMPPropertyMap map(&account);
    // The long prefix makes each name's storage size large, so the charges on the account are
    // clearly visible.
    const auto name = [](int i) {
        return u"a name too long to keep in place " + ZDMPUtf16(std::to_string(i));
    };
    const int64_t before = account.bytes();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) map.setValue(N(i), name(i));
        EXPECT_GT(account.bytes(), before);
        // The removal order differs from the insertion order, so entries are dropped from
        // different positions in each round.
        for (int i : {0, 3, 4, 1, 2}) map.removeValueForName(name(i));
        EXPECT_EQ(account.bytes(), before) << round;
    }
    // A constant charges once. The set, constant set and removal that follow in each round must
    // change neither the bytes nor the value 1.
    map.setImmutableValue(N(1), name(0));
    const int64_t constant = account.bytes();
    for (int round = 0; round < 3; ++round) {
        map.setImmutableValue(N(2), name(0));
        map.setValue(N(3), name(0));
        map.removeValueForName(name(0));
    }
    EXPECT_EQ(account.bytes(), constant);
    EXPECT_EQ(number(map.valueForName(name(0))), 1);
}

// A walk's fixed names are read where the map keeps them, in the map's order: the names kept in place
// move to the tree with their values, a name the map drops meanwhile (one by one, or all at once as
// when cycles are broken) is still read and still charged until the walk that started first ends,
// a name added meanwhile is not among them, and the account then comes back to what the map holds.
TEST(ZDMPPropertyMap, AWalksNamesOutliveTheirRemoval) {
    ZDMPRuntime runtime;
    ZDMPStorageAccount& account = *runtime.globalScope()->budget().account();
    ZDMPPropertyMap map(&account);
    const auto name = [](int i) {
        return u"a name too long to keep in place " + ZDMPUtf16(std::to_string(i));
    };
    const int64_t empty = account.bytes();
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "dropped all at once" : "dropped one by one");
        // The names go in unsorted, yet each walk below reads name(i) at index i, so a walk lists
        // them in sorted order.
        for (int i : {4, 1, 3, 0, 2}) map.setValue(N(i), name(i));
        {
            const ZDMPPropertyMap::FixedNames outer(map, nullptr);
            // ASSERT stops the test here, so the indexing below never runs past a short walk.
            ASSERT_EQ(outer.count(), 5u);
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(outer[i], name(i));
                EXPECT_EQ(number(map.valueForName(name(i))), i);
            }
            const int64_t held = account.bytes();
            {
                const ZDMPPropertyMap::FixedNames inner(map, nullptr);
                if (all) {
                    map.removeAll();
                } else {
                    for (int i : {0, 3, 4, 1, 2}) map.removeValueForName(name(i));
                }
                EXPECT_EQ(map.count(), 0u);
                // The map is empty, yet its bytes are above what it held before, because both
                // walks still keep the dropped names charged.
                EXPECT_GT(account.bytes(), held);
                // name(5) is added while the inner walk is open, and that walk must not list it.
                map.setValue(N(5), name(5));
                EXPECT_EQ(inner.count(), 5u);
                for (int i = 0; i < 5; ++i) EXPECT_EQ(inner[i], name(i));
            }
            for (int i = 0; i < 5; ++i) EXPECT_EQ(outer[i], name(i));
            // After the inner walk ends, the outer walk still reads all five names, and they stay
            // charged because the outer walk began first.
            EXPECT_GT(account.bytes(), held);
        }
        // Once both walks are gone, the only charge left is name(5)'s entry, as entryStorage
        // computes it.
        EXPECT_EQ(account.bytes(),
                  empty + static_cast<int64_t>(ZDMPPropertyMap::entryStorage(name(5), false)));
        EXPECT_EQ(map.allNames(), std::vector<std::u16string>{name(5)});
        map.removeValueForName(name(5));
        // The second round starts from this empty state, which shows the first round released
        // everything it charged.
        EXPECT_EQ(account.bytes(), empty);
    }
}

}  // namespace
