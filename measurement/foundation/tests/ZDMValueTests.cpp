/*
 * Checks how generic Value objects become typed ZDMValue objects and how those behave, under the
 * shared monitor fixture whose logged codes record each refusal. Values are followed from
 * valueFromObject and the init functions through their type, getters, identity when already held,
 * equality, hash and copy. This includes the ZUDAValue class, which shares the type constants but
 * compares unequal to a plain value. The last test checks the two reserved-name maps for their
 * size, their single shared instance and the pairing of prefixed parameter names.
 */
#include <gtest/gtest.h>

#include <memory>

#include "MonitorFixture.h"
#include "measurement/foundation/ZDMDescription.h"
#include "measurement/foundation/ZDMNameMaps.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/foundation/Error.h"

namespace {

using ValueTests = SharedMonitorFixture;

TEST_F(ValueTests, TypeFollowsHowTheNumberIsHeld) {
    struct Case {
        Value object;
        int64_t type;
    };
    // Booleans and small unsigned integers are held as 64-bit integers, so only a double takes the
    // double type.
    const Case cases[] = {
        {Value(2.0), ZDMValue::kTypeDouble},    {Value(2), ZDMValue::kTypeInt64},
        {Value(true), ZDMValue::kTypeInt64},    {Value(uint8_t{7}), ZDMValue::kTypeInt64},
        {Value("text"), ZDMValue::kTypeString},
    };
    for (const auto& c : cases) {
        const auto value = ZDMValue::valueFromObject(c.object);
        ASSERT_TRUE(value) << ZDMDescription(c.object);
        EXPECT_EQ(value->valueType(), c.type) << ZDMDescription(c.object);
    }
    // true is stored as the integer 1.
    EXPECT_EQ(ZDMValue::valueFromObject(Value(true))->int64Value(), 1);
    EXPECT_EQ(ZDMValue::valueFromObject(Value(2.0))->doubleValue(), 2.0);
}

TEST_F(ValueTests, RefusedObjectsAreLoggedAndAnswerNothing) {
    const Value array(Value::Array{Value(Dictionary{{"item_id", "a"}})});
    // An array is refused by default and when arrays are not allowed. An empty Value and raw data
    // are refused too.
    EXPECT_FALSE(ZDMValue::valueFromObject(array));
    EXPECT_FALSE(ZDMValue::valueFromObject(array, false));
    EXPECT_FALSE(ZDMValue::valueFromObject(Value()));
    EXPECT_FALSE(ZDMValue::valueFromObject(Value(Data{1, 2})));
    EXPECT_FALSE(ZDMValue::initWithString(Value(5)));
    EXPECT_FALSE(ZDMValue::initWithString(Value()));
    EXPECT_FALSE(ZDMValue::initWithArray(Value("x")));
    EXPECT_FALSE(ZDMValue::initWithArray(Value()));
    // One code is logged per refused call, in call order. Arrays and data log 35001 and an empty
    // Value logs 35000. initWithString logs 35003 for a non-string and 35002 for an empty Value.
    // initWithArray logs 35005 for a non-array and 35004 for an empty Value.
    EXPECT_EQ(loggedCodes(), (std::vector<int64_t>{35001, 35001, 35000, 35001, 35003, 35002, 35005, 35004}));

    // With arrays allowed, the same array is accepted, and its items compare equal to the
    // original's, nested dictionaries included.
    const auto allowed = ZDMValue::valueFromObject(array, true);
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->isArray());
    ASSERT_TRUE(allowed->arrayValue());
    EXPECT_EQ(*allowed->arrayValue(), *array.asArray());
}

// Taken or only looked at, a value held by a Value is the same object, of either class.
TEST_F(ValueTests, AValueIsAnsweredAsTheSameObject) {
    const auto value = ZDMValue::initWithInt64(5);
    EXPECT_EQ(ZDMValue::valueFromObject(Value(std::static_pointer_cast<const Object>(value))), value);
    EXPECT_EQ(ZDMValue::heldBy(Value(std::static_pointer_cast<const Object>(value))), value.get());
    const auto connectorValue = ZUDAValue::initWithValueType(ZDMValue::kTypeInt64, 5);
    EXPECT_EQ(ZDMValue::valueFromObject(Value(std::static_pointer_cast<const Object>(connectorValue))),
              connectorValue);
    EXPECT_EQ(ZDMValue::heldBy(Value(std::static_pointer_cast<const Object>(connectorValue))),
              connectorValue.get());
    // A plain number and an error object hold no ZDMValue, so heldBy answers null instead of
    // converting.
    EXPECT_EQ(ZDMValue::heldBy(Value(5)), nullptr);
    EXPECT_EQ(ZDMValue::heldBy(ErrorObject::value(Error{})), nullptr);
}

TEST_F(ValueTests, GettersDoNotConvertBetweenTypes) {
    const auto integer = ZDMValue::initWithInt64(5);
    // A getter for another type answers its empty default (0.0, 0 or no value) instead of
    // converting the held content.
    EXPECT_EQ(integer->doubleValue(), 0.0);
    EXPECT_FALSE(integer->stringValue());
    EXPECT_FALSE(integer->arrayValue());
    EXPECT_TRUE(integer->isInt64());
    EXPECT_FALSE(integer->isDouble() || integer->isString() || integer->isArray());
    const auto text = ZDMValue::initWithString(Value("5"));
    EXPECT_EQ(text->int64Value(), 0);
    EXPECT_EQ(text->stringValue(), "5");
}

TEST_F(ValueTests, EqualityNeedsTheSameClassTypeAndContent) {
    const auto five = ZDMValue::initWithInt64(5);
    const auto otherFive = ZDMValue::initWithInt64(5);
    EXPECT_TRUE(five->isEqual(*otherFive));
    // Equal values also hash alike.
    EXPECT_EQ(five->hash(), otherFive->hash());
    // An int 5 and a double 5.0 differ because the type takes part in equality, and the text "5"
    // differs from the integer 5.
    EXPECT_FALSE(five->isEqual(*ZDMValue::initWithDouble(5.0)));
    EXPECT_FALSE(five->isEqual(*ZDMValue::initWithInt64(6)));
    EXPECT_FALSE(ZDMValue::initWithString(Value("5"))->isEqual(*five));

    const auto connectorFive = ZUDAValue::initWithValueType(ZDMValue::kTypeInt64, 5);
    // The class takes part too: a ZUDAValue holding int 5 is unequal to a ZDMValue holding int 5,
    // whichever side is asked.
    EXPECT_FALSE(five->isEqual(*connectorFive));
    EXPECT_FALSE(connectorFive->isEqual(*five));
    EXPECT_EQ(connectorFive->className(), "ZUDAValue");

    // A copy is always a plain value, so a connector value's copy compares equal again.
    const auto copied = connectorFive->copy();
    EXPECT_EQ(copied->className(), "ZDMValue");
    EXPECT_TRUE(copied->isEqual(*five));
}

TEST_F(ValueTests, ArraysCompareByTheirItems) {
    const auto item = [](const char* id) {
        Dictionary item;
        item.set("item_id", Value(id));
        // The price is a ZDMValue inside a dictionary inside the array, so the comparison below
        // reaches nested values.
        item.set("price", Value(std::static_pointer_cast<const Object>(ZDMValue::initWithDouble(1.5))));
        return Value(std::move(item));
    };
    const auto a = ZDMValue::initWithArray(Value(Value::Array{item("a")}));
    EXPECT_TRUE(a->isEqual(*ZDMValue::initWithArray(Value(Value::Array{item("a")}))));
    // Arrays whose items differ only in one nested item_id compare unequal.
    EXPECT_FALSE(a->isEqual(*ZDMValue::initWithArray(Value(Value::Array{item("b")}))));
}

TEST(NameMaps, HoldExactlyTheReservedNames) {
    // There are ten reserved user property names. The second call answers the same map object, so
    // the map is built once and shared.
    const Dictionary& properties = ZDMPublicToInternalUserPropertyNameMap();
    EXPECT_EQ(properties.size(), 10u);
    EXPECT_EQ(properties["first_open_time"], Value("_fot"));
    EXPECT_EQ(properties["user_id"], Value("_id"));
    EXPECT_EQ(&properties, &ZDMPublicToInternalUserPropertyNameMap());

    const Dictionary& parameters = ZDMPublicToInternalParameterNameMap();
    EXPECT_EQ(parameters.size(), 54u);
    int twins = 0;
    for (const auto& [name, internal] : parameters) {
        // Each "zudedaro_" name other than feature_rollouts must have a "za_" twin that maps to
        // the same internal name. substr(9) drops the nine-character prefix, so "zudedaro_x" pairs
        // with "za_x".
        if (!name.starts_with("zudedaro_") || name == "zudedaro_feature_rollouts") continue;
        EXPECT_EQ(parameters["za_" + name.substr(9)], internal) << name;
        ++twins;
    }
    // Thirteen such pairs exist, and feature_rollouts has no "za_" twin at all.
    EXPECT_EQ(twins, 13);
    EXPECT_FALSE(parameters.contains("za_feature_rollouts"));
    EXPECT_EQ(parameters["ad_event_id"], Value("_aeid"));
    EXPECT_EQ(parameters["update_with_analytics"], Value("_uwa"));
}

}  // namespace
