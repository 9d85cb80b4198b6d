/*
 * Tests for the event vocabulary: the name tables and membership predicates, the public-name and
 * screen-parameter checks, and the helpers that write error parameters into a Dictionary. Each
 * test calls the free functions directly and compares the resulting Dictionary, mostly through
 * plainParameters. The shared monitor fixture's lastSampledMessage shows what a check logged.
 */
#include <gtest/gtest.h>

#include <utility>

#include "measurement/foundation/ZDMErrorEventParameters.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/foundation/tests/ParameterHelpers.h"

namespace {

using Vocabulary = SharedMonitorFixture;

// The public-to-internal table has one more entry than its inverse, so not every public name
// round-trips; the loop below checks only the internal-to-public direction.
TEST_F(Vocabulary, TablesHoldTheirEntries) {
    EXPECT_EQ(ZDMPublicToInternalEventNameMap().size(), 32u);
    EXPECT_EQ(ZDMInternalToPublicEventNameMap().size(), 31u);
    EXPECT_EQ(ZDMErrorCodeNameMap().size(), 25u);
    EXPECT_EQ(ZDMPublicToInternalEventNameMap()["first_open"], Value("_f"));
    EXPECT_EQ(ZDMInternalToPublicEventNameMap()["_cmp"], Value("za_campaign"));
    EXPECT_EQ(ZDMInternalToPublicEventNameMap()["_vs"], Value("screen_view"));
    EXPECT_EQ(ZDMLoggableReservedEventNameMap(), (Dictionary{{"ad_impression", "_ai"}}));
    EXPECT_EQ(ZDMErrorCodeNameMap().at(28), "ItemScopedCustomParameterLimitReached");
    // Code 28 is named while 24 through 27 are not, so the error code table has gaps.
    for (int64_t unnamed : {24, 25, 26, 27}) EXPECT_FALSE(ZDMErrorCodeNameMap().contains(unnamed));
    // Every internal name maps back to a public name that maps to it.
    for (const auto& [internalName, publicName] : ZDMInternalToPublicEventNameMap())
        EXPECT_EQ(ZDMPublicToInternalEventNameMap()[*publicName.asString()], Value(internalName));

    // Each entry pairs a predicate with its expected names and their count. The count is compared
    // with the size of a std::set, so a duplicated name in a list would show up as a mismatch.
    struct Membership {
        bool (*predicate)(std::string_view);
        std::vector<std::string> names;
        size_t count;
    };
    const Membership lists[] = {
        {ZDMIsEcommerceEventName,
         {"add_payment_info",
          "add_shipping_info",
          "add_to_cart",
          "add_to_wishlist",
          "begin_checkout",
          "purchase",
          "refund",
          "remove_from_cart",
          "select_item",
          "select_promotion",
          "view_cart",
          "view_item",
          "view_item_list",
          "view_promotion",
          "ecommerce_purchase",
          "checkout_progress",
          "purchase_refund",
          "select_content",
          "set_checkout_option",
          "view_search_results"},
         20},
        {ZDMIsEcommerceParameterName,
         {"affiliation",     "coupon",         "creative_name",
          "creative_slot",   "currency",       "discount",
          "index",           "item_id",        "item_brand",
          "item_category",   "item_category2", "item_category3",
          "item_category4",  "item_category5", "item_list_name",
          "item_list_id",    "item_name",      "item_variant",
          "location_id",     "payment_type",   "price",
          "promotion_id",    "promotion_name", "quantity",
          "shipping",        "shipping_tier",  "tax",
          "transaction_id",  "value",          "checkout_step",
          "checkout_option", "item_list",      "item_location_id"},
         33},
        {ZDMIsConversionEventName, {"ecommerce_purchase", "_f", "_iap", "purchase", "refund"}, 5},
    };
    for (const auto& list : lists) {
        EXPECT_EQ(std::set<std::string>(list.names.begin(), list.names.end()).size(), list.count);
        for (const auto& name : list.names) EXPECT_TRUE(list.predicate(name)) << name;
        // Every predicate must reject these: the empty name, a wrong-case name, "items", and the
        // public "first_open". The conversion list holds its internal form "_f" instead.
        for (const char* other : {"", "Purchase", "items", "first_open"})
            EXPECT_FALSE(list.predicate(other)) << other;
    }
}

TEST_F(Vocabulary, PublicNamesAndScreenParameters) {
    EXPECT_TRUE(ZDMIsPublicName(Value("name")));
    EXPECT_FALSE(ZDMIsPublicName(Value("_name")));
    // Rejecting an underscore-prefixed name logs nothing; only a non-string name or an empty name
    // logs an "E:" message.
    EXPECT_EQ(lastSampledMessage(), "");
    EXPECT_FALSE(ZDMIsPublicName(Value(5)));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot check the name. Name is not a string");
    EXPECT_FALSE(ZDMIsPublicName(Value("")));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot check the name. Name is empty");

    // "_err" counts as an error event name but "_er" does not, so the match is exact rather than
    // by prefix.
    EXPECT_FALSE(ZDMIsNotErrorEventName("_err"));
    EXPECT_TRUE(ZDMIsNotErrorEventName("_er"));

    const Dictionary parameters{{"a", 1}, {"_si", 7}, {"_sn", "Home"}};
    EXPECT_TRUE(ZDMParametersContainScreenParameters(parameters));
    EXPECT_FALSE(ZDMParametersContainScreenParameters(Dictionary{{"a", 1}}));
    // Only "_sn" and "_si" are kept; "a" is dropped.
    EXPECT_EQ(ZDMScreenParametersFromParameters(parameters), (Dictionary{{"_sn", "Home"}, {"_si", 7}}));
}

TEST_F(Vocabulary, ErrorTextIsCutToTheLimitAtCharacterBoundaries) {
    struct Case {
        Value name;
        int64_t limit;
        std::string text;
    };
    // The limit counts characters, not bytes. The 50-letter string cut at 40 keeps 40 letters plus
    // "...", and at 50 it is unchanged. Five emoji cut at 3 keep three whole emoji. A null name is
    // written as "(nil)" and a number as "NSNumber".
    const std::string fifty = repeated("abcdefghij", 5);
    const Case cases[] = {
        {Value(fifty), 40, fifty.substr(0, 40) + "..."},
        {Value(fifty), 50, fifty},
        {Value(repeated("\U0001F600", 5)), 3, repeated("\U0001F600", 3) + "..."},
        {Value("a\U0001F600bc"), 2, "a\U0001F600..."},
        {Value(), 40, "(nil)"},
        {Value(12), 40, "NSNumber"},
    };
    for (const auto& c : cases) {
        Dictionary parameters;
        ZDMAddErrorEventParameters(parameters, c.name, c.limit);
        EXPECT_EQ(plainParameters(parameters), (Dictionary{{"_ev", c.text}})) << c.text;
    }

    Dictionary withValue;
    // "_el" holds the value's length in characters or elements: four emoji give 4, and a
    // two-element array gives 2.
    ZDMAddErrorEventParameters(withValue, Value("n"), 40, Value(repeated("\U0001F600", 4)));
    EXPECT_EQ(plainParameters(withValue), (Dictionary{{"_ev", "n"}, {"_el", 4}}));
    Dictionary withArray;
    ZDMAddErrorEventParameters(withArray, Value("n"), 40, Value(Value::Array{1, 2}));
    EXPECT_EQ(plainParameters(withArray), (Dictionary{{"_ev", "n"}, {"_el", 2}}));

    // An existing "_ev" leaves the dictionary untouched, and no "_el" is added either.
    Dictionary present{{"_ev", "first"}};
    ZDMAddErrorEventParameters(present, Value("second"), 40, Value("x"));
    EXPECT_EQ(present, (Dictionary{{"_ev", "first"}}));
}

TEST_F(Vocabulary, OnlyTheFirstProblemIsRecorded) {
    Dictionary parameters;
    // Only the first call writes: code 4, "_ev" "first", and "_el" 3 for "abc". Once "_err" is
    // present, the later call and ZDMSetErrorCodeIfAbsent change nothing.
    ZDMAddErrorParametersIfAbsent(parameters, 4, Value("first"), 40, Value("abc"));
    ZDMAddErrorParametersIfAbsent(parameters, 3, Value("second"), 40);
    ZDMSetErrorCodeIfAbsent(parameters, 5);
    EXPECT_EQ(plainParameters(parameters), (Dictionary{{"_err", 4}, {"_ev", "first"}, {"_el", 3}}));
    // The stored "_err" holds a ZDMValue object; it is read through a const view.
    EXPECT_TRUE(std::as_const(parameters)["_err"].objectAs<ZDMValue>());

    // An "_err" already present also keeps "_ev" from being added.
    Dictionary codeOnly{{"_err", 9}};
    ZDMAddErrorParametersIfAbsent(codeOnly, 4, Value("x"), 40);
    EXPECT_EQ(codeOnly, (Dictionary{{"_err", 9}}));
}

TEST_F(Vocabulary, ArrayFailuresBecomeTheirErrorCodes) {
    struct Case {
        uint64_t failure;
        Dictionary recorded;
    };
    // Failure 10 records code 21 with the second name, "cycled". Failures 11, 12 and 13 record
    // codes 20, 17 and 22 with "Items". Failures 14 and 2 record nothing.
    const Case cases[] = {
        {10, {{"_err", 21}, {"_ev", "cycled"}}},
        {11, {{"_err", 20}, {"_ev", "Items"}}},
        {12, {{"_err", 17}, {"_ev", "Items"}}},
        {13, {{"_err", 22}, {"_ev", "Items"}}},
        {14, {}},
        {2, {}},
    };
    for (const auto& c : cases) {
        Dictionary parameters;
        ZDMAddArrayParameterError(parameters, c.failure, "Items", "cycled");
        EXPECT_EQ(plainParameters(parameters), c.recorded) << c.failure;
    }
}

}  // namespace
