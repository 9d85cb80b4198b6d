/*
 * Checks the log model types: validation messages, JSON dictionaries and their key order,
 * equality, conversion of an abstract log into Core Schema logs, typed properties, keyed-archive
 * round trips and the log container's upload body. The helpers build a fully filled device and a
 * log of any model type stamped at one fixed instant. json() turns any serializable object into a
 * Value, so tests compare whole structures rather than text. Validation tests install a
 * DIZLogCapture and read the last captured message to learn which field failed. Archive tests
 * first register the module's classes with DIZArchiverUtil, because unarchiving creates only
 * allowed classes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Context/DIZDeviceHistoryInfo.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Model/DIZLogContainer.h"
#include "DudIzizoz/Internals/Model/DIZLogWithProperties.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Model/DIZTypedProperty.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/foundation/JSON.h"

namespace {

// One fixed instant with a non-zero millisecond part (.123), so every timestamp written or
// archived must keep its milliseconds to compare equal.
const Date kWhen = Date::fromUnixMillis(1700000000123);

// Fills every field device validation needs, plus the optional model and OS build. The offset of
// -210 minutes is what the conversion test expects as the time zone "-03:30".
std::shared_ptr<DIZDevice> validDevice() {
    auto device = std::make_shared<DIZDevice>();
    device->setSdkName("dudizizoz.macos");
    device->setSdkVersion("5.0.3");
    device->setModel("Model 1");
    device->setOemName("Apple");
    device->setOsName("macOS");
    device->setOsVersion("13.2.1");
    device->setOsBuild("22D68");
    device->setLocale("en_CA");
    device->setTimeZoneOffset(-210);
    device->setAppVersion("1.0.0");
    device->setAppBuild("1");
    device->setAppNamespace("com.quorvane.agent");
    return device;
}

// Sets the type only when the log has none yet, so a model whose constructor presets one keeps it
// (the start-service log writes "startService"), while the others get "event". Timestamp and
// device are set because validation checks both.
template <class Log>
std::shared_ptr<Log> validLog() {
    auto log = std::make_shared<Log>();
    if (!log->type()) log->setType("event");
    log->setTimestamp(kWhen);
    log->setDevice(validDevice());
    return log;
}

// A failed serialization reads as an empty dictionary, so a test fails on missing content rather
// than on an empty optional.
Value json(const DIZSerializableObject& object) {
    return Value(object.serializeToDictionary().value_or(Dictionary{}));
}

// Validation stops at the first bad field and logs it. A nested device logs its own field first,
// then the log reports "device", which is why the device's message is second to last.
TEST(DIZLogModelTest, ValidityNamesTheFirstMissingField) {
    DIZLogCapture capture;
    // Raised to Verbose so that every validation message reaches the capture, whatever level it is
    // logged at.
    DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
    auto log = validLog<DIZAbstractLog>();
    EXPECT_TRUE(log->isValid());

    log->setDevice(nullptr);
    EXPECT_FALSE(log->isValid());
    EXPECT_EQ(capture.texts().back(), "DIZAbstractLog: \"device\" is not valid.");

    auto device = validDevice();
    device->setModel(std::nullopt);
    device->setOsBuild(std::nullopt);
    device->setScreenSize(std::nullopt);
    EXPECT_TRUE(device->isValid()) << "model, build and screen size are optional";
    // Model, OS build and screen size may be absent, but appBuild may not, so only this change
    // makes the device invalid.
    device->setAppBuild(std::nullopt);
    log->setDevice(device);
    EXPECT_FALSE(log->isValid());
    auto texts = capture.texts();
    EXPECT_EQ(texts[texts.size() - 2], "DIZDevice: \"appBuild\" is not valid.");
    EXPECT_EQ(texts.back(), "DIZAbstractLog: \"device\" is not valid.");

    // Built without validLog, the log has no timestamp, and that is the field its message names.
    auto unstamped = std::make_shared<DIZStartServiceLog>();
    EXPECT_FALSE(unstamped->isValid());
    EXPECT_EQ(capture.texts().back(), "DIZStartServiceLog: \"timestamp\" is not valid.");
}

// Unset optional fields leave their keys out entirely rather than writing null. Slashes in string
// values stay unescaped in the text.
TEST(DIZLogModelTest, JsonLeavesOutAbsentValuesAndKeepsSlashes) {
    auto log = validLog<DIZStartServiceLog>();
    log->setSid("sessions/1");
    Value written = json(*log);
    EXPECT_EQ(written["type"], Value("startService"));
    EXPECT_EQ(written["timestamp"], Value("2023-11-14T22:13:20.123Z"));
    EXPECT_EQ(written["device"]["timeZoneOffset"], Value(-210));
    for (const char* absent : {"services", "isDidOzodozudaEnabled", "userId", "distributionGroupId"})
        EXPECT_FALSE(written.asDictionary()->contains(absent)) << absent;
    // Searches the compact text for the literal "sessions/1"; an escaped "sessions\/1" would not
    // match.
    EXPECT_NE(log->serializeLogWithPrettyPrinting(false).find("\"sid\":\"sessions/1\""), std::string::npos);

    // Once services is set, isDidOzodozudaEnabled is written too, as false, although it was never
    // set. Before this step both keys were absent.
    log->setServices(std::vector<std::string>{"Analytics", "Crashes"});
    written = json(*log);
    EXPECT_EQ(written["services"], Value(Value::Array{"Analytics", "Crashes"}));
    EXPECT_EQ(written["isDidOzodozudaEnabled"], Value(false));

    auto withProperties = validLog<DIZLogWithProperties>();
    // An empty property map writes no "properties" key, although isEqual tells an empty map from
    // an absent one.
    withProperties->setProperties(DIZProperties{});
    EXPECT_FALSE(json(*withProperties).asDictionary()->contains("properties"));
    withProperties->setProperties(DIZProperties{{"k", "v"}});
    EXPECT_EQ(json(*withProperties)["properties"], Value(Dictionary{{"k", Value("v")}}));
}

// A log's fields are written in a fixed order, a subclass's after the common ones.
TEST(DIZLogModelTest, ALogIsWrittenFieldByFieldInItsOrder) {
    // Every optional field is set so that the full key order can be checked. The nested device
    // must equal the device's own serialization.
    auto log = validLog<DIZLogWithProperties>();
    log->setProperties(DIZProperties{{"k", "v"}});
    log->setUserId("user");
    log->setSid("session");
    log->setDistributionGroupId("group");
    const Value written = json(*log);
    EXPECT_EQ(written.asDictionary()->keys(),
              (std::vector<std::string>{"type", "timestamp", "sid", "distributionGroupId", "userId", "device",
                                        "properties"}));
    EXPECT_EQ(written["sid"], Value("session"));
    EXPECT_EQ(written["distributionGroupId"], Value("group"));
    EXPECT_EQ(written["userId"], Value("user"));
    EXPECT_EQ(written["device"], json(*log->device()));
}

// The wrapper's fields come first, then the device's in their fixed order; absent ones are left out.
TEST(DIZLogModelTest, ADeviceIsWrittenFieldByFieldInItsOrder) {
    // Without wrapper fields, the device's keys start at sdkName.
    auto device = validDevice();
    EXPECT_EQ(json::write(json(*device)),
              "{\"sdkName\":\"dudizizoz.macos\",\"sdkVersion\":\"5.0.3\",\"model\":\"Model 1\","
              "\"oemName\":\"Apple\",\"osName\":\"macOS\",\"osVersion\":\"13.2.1\",\"osBuild\":\"22D68\","
              "\"locale\":\"en_CA\",\"timeZoneOffset\":-210,\"appVersion\":\"1.0.0\",\"appBuild\":\"1\","
              "\"appNamespace\":\"com.quorvane.agent\"}");
    // Wrapper fields lead the output. osApiLevel falls between osBuild and locale, and
    // carrierCountry between appVersion and appBuild. Clearing model drops its key.
    device->setWrapperSdkName("wrapper");
    device->setLiveUpdatePackageHash("hash");
    device->setOsApiLevel(33);
    device->setModel(std::nullopt);
    device->setCarrierCountry("CA");
    EXPECT_EQ(
        json::write(json(*device)),
        "{\"wrapperSdkName\":\"wrapper\",\"liveUpdatePackageHash\":\"hash\",\"sdkName\":\"dudizizoz.macos\","
        "\"sdkVersion\":\"5.0.3\",\"oemName\":\"Apple\",\"osName\":\"macOS\",\"osVersion\":\"13.2.1\","
        "\"osBuild\":\"22D68\",\"osApiLevel\":33,\"locale\":\"en_CA\",\"timeZoneOffset\":-210,"
        "\"appVersion\":\"1.0.0\",\"carrierCountry\":\"CA\",\"appBuild\":\"1\","
        "\"appNamespace\":\"com.quorvane.agent\"}");
}

// isEqual compares a chosen set of fields: the property map and the tag count, while target tokens
// and, for start-service logs, the enabled flag do not.
TEST(DIZLogModelTest, EqualityComparesTheListedFields) {
    auto a = validLog<DIZLogWithProperties>(), b = validLog<DIZLogWithProperties>();
    EXPECT_TRUE(a->isEqual(*b)) << "both property maps absent";
    b->setProperties(DIZProperties{});
    // An absent map and an empty one differ here, though both serialize without a "properties"
    // key.
    EXPECT_FALSE(a->isEqual(*b)) << "an absent map and an empty one differ";
    b->setProperties(std::nullopt);
    b->addTransmissionTargetToken("t-1");
    EXPECT_TRUE(a->isEqual(*b)) << "target tokens are not compared";
    b->setTag(std::make_shared<int>(1));
    EXPECT_FALSE(a->isEqual(*b));
    // The class must match too: a base log never equals a log with properties, even when the
    // shared fields agree.
    EXPECT_FALSE(a->isEqual(*validLog<DIZAbstractLog>())) << "a base log is no log with properties";

    auto s1 = validLog<DIZStartServiceLog>(), s2 = validLog<DIZStartServiceLog>();
    // The enabled flag differs (false against true), yet the logs compare equal.
    s2->setIsDidOzodozudaEnabled(true);
    EXPECT_TRUE(s1->isEqual(*s2));

    auto wrapped = validDevice();
    wrapped->setLiveUpdatePackageHash("hash");
    // The wrapper field liveUpdatePackageHash takes part in device equality.
    EXPECT_FALSE(validDevice()->isEqual(*wrapped));
}

// Each transmission target token yields one Core Schema log that carries only that token, the
// given flags, version "3.0" and the source timestamp. Device fields are mapped into the
// extensions.
TEST(DIZLogModelTest, ConversionMakesOneCoreSchemaLogPerToken) {
    auto log = validLog<DIZAbstractLog>();
    // With no tokens the result is nullopt, not an empty vector.
    EXPECT_EQ(log->toCoreSchemaLogsWithFlags(1), std::nullopt) << "no tokens, no logs";

    log->setUserId("alice");
    // The iKey is "o:" plus the token's text before its first dash, so "key1-secret" gives
    // "o:key1".
    log->addTransmissionTargetToken("key1-secret");
    log->addTransmissionTargetToken("key2-secret");
    auto converted = log->toCoreSchemaLogsWithFlags(2);
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 2u);
    std::set<std::string> iKeys;
    for (const auto& cs : *converted) {
        // The iKeys are collected in a set because the order of the converted logs is not
        // asserted.
        iKeys.insert(cs->iKey().value_or(""));
        EXPECT_EQ(cs->transmissionTargetTokens()->size(), 1u);
        EXPECT_EQ(cs->ver(), "3.0");
        EXPECT_EQ(cs->flags(), 2);
        EXPECT_EQ(cs->timestamp(), kWhen);
        Value ext = json(*cs->ext());
        // A user id without a prefix gains "c:", so "alice" becomes "c:alice". The locale's
        // underscore becomes a dash, so "en_CA" becomes "en-CA".
        EXPECT_EQ(ext["user"], Value(Dictionary{{"localId", Value("c:alice")}, {"locale", Value("en-CA")}}));
        EXPECT_EQ(ext["protocol"],
                  Value(Dictionary{{"devMake", Value("Apple")}, {"devModel", Value("Model 1")}}));
        EXPECT_EQ(ext["os"], Value(Dictionary{{"name", Value("macOS")},
                                              {"ver", Value("Version 13.2.1 (Build 22D68)")}}));
        // The app id is "I:" followed by the device's app namespace.
        EXPECT_EQ(ext["app"]["id"], Value("I:com.quorvane.agent"));
        EXPECT_EQ(ext["app"]["ver"], Value("1.0.0"));
        EXPECT_EQ(ext["sdk"], Value(Dictionary{{"libVer", Value("dudizizoz.macos-5.0.3")}}));
        EXPECT_EQ(ext["loc"], Value(Dictionary{{"tz", Value("-03:30")}}));
        // The device extension exists but has no fields, so nothing is written for it.
        EXPECT_FALSE(ext.asDictionary()->contains("device")) << "an empty device extension writes nothing";
        EXPECT_FALSE(ext.asDictionary()->contains("net"));
        EXPECT_TRUE(cs->ext()->deviceExt());
    }
    EXPECT_EQ(iKeys, (std::set<std::string>{"o:key1", "o:key2"}));

    // A user id that already carries a prefix, here "x:", is kept as it is.
    log->setUserId("x:bob");
    EXPECT_EQ(log->toCoreSchemaLogForTargetToken("k-1", 0)->ext()->userExt()->localId(), "x:bob");
}

TEST(DIZLogModelTest, ConversionHelpers) {
    using L = DIZAbstractLog;
    // An empty build leaves out the Build part, and an empty version gives nullopt whatever the
    // build.
    EXPECT_EQ(L::combineOsVersion("13.2.1", "22D68"), "Version 13.2.1 (Build 22D68)");
    EXPECT_EQ(L::combineOsVersion("13.2.1", ""), "Version 13.2.1");
    EXPECT_EQ(L::combineOsVersion("", std::nullopt), std::nullopt);
    EXPECT_EQ(L::combineSDKLibVer("dudizizoz.macos", "5.0.3"), "dudizizoz.macos-5.0.3");
    // An empty version gives nullopt rather than a name with a trailing dash.
    EXPECT_EQ(L::combineSDKLibVer("dudizizoz.macos", ""), std::nullopt);
    struct Case {
        int64_t minutes;
        const char* text;
    } cases[] = {{120, "+02:00"}, {-210, "-03:30"}, {0, "+00:00"}, {345, "+05:45"}, {-30, "-00:30"}};
    for (const auto& c : cases) EXPECT_EQ(L::convertTimeZoneOffsetToISO8601(c.minutes), c.text);
    // The most negative offset has no positive counterpart. The test checks only that the text
    // starts with '-'.
    EXPECT_EQ(L::convertTimeZoneOffsetToISO8601(std::numeric_limits<int64_t>::min()).front(), '-');
}

// Converts a log for one token, then sets every optional Core Schema field and extension field, so
// that the archive and JSON tests cover all of them. The data properties are given as baseData,
// extra, baseType to show that the writer reorders them.
std::shared_ptr<DIZCoreSchemaLog> fullCoreSchemaLog() {
    auto log = validLog<DIZAbstractLog>();
    log->setUserId("alice");
    auto cs = log->toCoreSchemaLogForTargetToken("key-secret", 0);
    cs->setName("switched");
    auto metadata = std::make_shared<DIZMetadataExtension>();
    metadata->setMetadata(Dictionary{{"f", Value(Dictionary{{"count", Value(4)}})}});
    cs->ext()->setMetadataExt(metadata);
    cs->ext()->protocolExt()->setTicketKeys(std::vector<std::string>{"ticket"});
    cs->ext()->deviceExt()->setLocalId("device-id");
    cs->ext()->sdkExt()->setEpoch("epoch");
    cs->ext()->sdkExt()->setSeq(7);
    cs->ext()->sdkExt()->setInstallId(UUID::fromString("0c1d7a28-5c3e-4a5b-9b7c-2d6e1f3a4b5c"));
    auto data = std::make_shared<DIZCSData>();
    data->setProperties(Dictionary{
        {"baseData", Value(Dictionary{{"a", Value(1)}})}, {"extra", Value("x")}, {"baseType", Value("T")}});
    cs->setData(data);
    // popSample and cV are set, yet the test below expects neither in the JSON.
    cs->setPopSample(100);
    cs->setCV("cv");
    return cs;
}

// Flags of 0 are left out at first, so "flags" appears only after it is set to 2, between iKey and
// ext.
TEST(DIZCoreSchemaLogTest, JsonKeysComeInTheirFixedOrder) {
    auto cs = fullCoreSchemaLog();
    Value written = json(*cs);
    EXPECT_EQ(written.asDictionary()->keys(),
              (std::vector<std::string>{"ver", "name", "time", "iKey", "ext", "data"}));
    EXPECT_EQ(written["time"], Value("2023-11-14T22:13:20.123Z"));
    EXPECT_EQ(written["data"].asDictionary()->keys(),
              (std::vector<std::string>{"baseType", "baseData", "extra"}));
    // The install id is written as an upper-case UUID.
    EXPECT_EQ(written["ext"]["sdk"]["installId"], Value("0C1D7A28-5C3E-4A5B-9B7C-2D6E1F3A4B5C"));
    EXPECT_EQ(written["ext"]["sdk"]["seq"], Value(7));
    EXPECT_EQ(written["ext"]["metadata"], Value(Dictionary{{"f", Value(Dictionary{{"count", Value(4)}})}}));
    std::string text = cs->serializeLogWithPrettyPrinting(false);
    // The abstract log's own fields (type, timestamp, the top-level device) never appear in a Core
    // Schema log's JSON. The device pattern includes sdkName so it cannot match the ext device.
    for (const char* never : {"popSample", "cV", "\"type\"", "\"timestamp\"", "\"device\":{\"sdkName"})
        EXPECT_EQ(text.find(never), std::string::npos) << never;

    cs->setFlags(2);
    // A sequence number of 0 is left out, like flags of 0.
    cs->ext()->sdkExt()->setSeq(0);
    cs->ext()->setOsExt(std::make_shared<DIZOSExtension>());
    written = json(*cs);
    EXPECT_EQ(written.asDictionary()->keys(),
              (std::vector<std::string>{"ver", "name", "time", "iKey", "flags", "ext", "data"}));
    EXPECT_EQ(written["flags"], Value(2));
    EXPECT_FALSE(written["ext"]["sdk"].asDictionary()->contains("seq"));
    EXPECT_FALSE(written["ext"].asDictionary()->contains("os")) << "an OS extension without fields";
    // Extensions with nothing set write an empty dictionary.
    EXPECT_EQ(json(DIZCSExtensions()), Value(Dictionary{}));
}

// A Core Schema log needs no device, but it does need a name.
TEST(DIZCoreSchemaLogTest, ValidityNeedsTimeVersionAndName) {
    DIZLogCapture capture;
    auto cs = fullCoreSchemaLog();
    cs->setDevice(nullptr);
    EXPECT_TRUE(cs->isValid()) << "no device needed";
    cs->setName(std::nullopt);
    EXPECT_FALSE(cs->isValid());
    EXPECT_EQ(capture.texts().back(), "DIZCoreSchemaLog: \"name\" is not valid.");
}

// Keys come as type, name, value. An unset date value leaves "value" out, and the most negative
// long is written exactly.
TEST(DIZTypedPropertyTest, JsonValuesByKind) {
    DIZBooleanTypedProperty flag;
    flag.setName("on");
    flag.setValue(true);
    EXPECT_EQ(json::write(json(flag)), R"({"type":"boolean","name":"on","value":true})");

    DIZDateTimeTypedProperty when;
    when.setName("when");
    EXPECT_FALSE(json(when).asDictionary()->contains("value"));
    when.setValue(kWhen);
    EXPECT_EQ(json(when)["value"], Value("2023-11-14T22:13:20.123Z"));

    DIZLongTypedProperty count;
    count.setName("count");
    count.setValue(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(json::write(json(count)), R"({"type":"long","name":"count","value":-9223372036854775808})");
}

// Equality ignores the name, and a long property never equals a double one, in either direction. A
// NaN value makes a double property unequal even to itself.
TEST(DIZTypedPropertyTest, EqualityIsByKindAndValueNotName) {
    DIZStringTypedProperty a, b;
    a.setName("one");
    b.setName("two");
    a.setValue("same");
    b.setValue("same");
    EXPECT_TRUE(a.isEqual(b));
    DIZLongTypedProperty longOne;
    DIZDoubleTypedProperty doubleOne;
    EXPECT_FALSE(longOne.isEqual(doubleOne));
    EXPECT_FALSE(doubleOne.isEqual(longOne));
    doubleOne.setValue(std::nan(""));
    EXPECT_FALSE(doubleOne.isEqual(doubleOne));
}

// A typed property archived without its value, as a damaged or older archive might hold it.
struct DIZValuelessProperty : DIZTypedProperty {
    std::string className;
    // The archive records this name, so unarchiving creates that property class, which then finds
    // no value in the archive.
    std::string archiveClassName() const override { return className; }
    std::vector<std::string> archiveClassHierarchy() const override { return hierarchyOf(className.c_str()); }
};

TEST(DIZTypedPropertyTest, MissingArchivedValueReadsAsTheKindsEmptyValue) {
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    auto decode = [](const char* className) {
        auto valueless = std::make_shared<DIZValuelessProperty>();
        valueless->className = className;
        auto back = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(valueless));
        // nullptr when the data does not unarchive or the object is not a typed property.
        return back ? back->objectAs<DIZTypedProperty>() : nullptr;
    };
    auto text = std::dynamic_pointer_cast<DIZStringTypedProperty>(decode("DIZStringTypedProperty"));
    auto number = std::dynamic_pointer_cast<DIZLongTypedProperty>(decode("DIZLongTypedProperty"));
    auto real = std::dynamic_pointer_cast<DIZDoubleTypedProperty>(decode("DIZDoubleTypedProperty"));
    auto flag = std::dynamic_pointer_cast<DIZBooleanTypedProperty>(decode("DIZBooleanTypedProperty"));
    auto date = std::dynamic_pointer_cast<DIZDateTimeTypedProperty>(decode("DIZDateTimeTypedProperty"));
    ASSERT_TRUE(text && number && real && flag && date);
    EXPECT_EQ(text->value(), std::nullopt);
    EXPECT_EQ(number->value(), 0);
    EXPECT_EQ(real->value(), 0.0);
    EXPECT_FALSE(flag->value());
    EXPECT_EQ(date->value(), std::nullopt);
}

TEST(DIZModelArchiveTest, EveryModelRoundTripsThroughTheKeyedArchiver) {
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    DIZLogCapture capture;
    auto roundTrip = [](const CodablePtr& object) -> CodablePtr {
        auto back = DIZUtility::unarchiveKeyedData(DIZUtility::archiveKeyedData(object));
        return back ? back->object() : nullptr;
    };
    // Passes only when the decoded object has exactly the original's dynamic type and each side's
    // isEqual accepts the other.
    auto sameAs = []<class T>(const std::shared_ptr<T>& original, const CodablePtr& back) {
        auto typed = std::dynamic_pointer_cast<T>(back);
        return typed && typeid(*typed) == typeid(*original) && original->isEqual(*typed) &&
               typed->isEqual(*original);
    };

    auto withProperties = validLog<DIZLogWithProperties>();
    withProperties->setProperties(DIZProperties{{"k", "v/1"}});
    withProperties->setSid("sid");
    withProperties->setUserId("alice");
    withProperties->setDistributionGroupId("group");
    auto startService = validLog<DIZStartServiceLog>();
    startService->setServices(std::vector<std::string>{"Analytics"});
    startService->setIsDidOzodozudaEnabled(true);
    auto wrapped = validDevice();
    wrapped->setWrapperSdkName("wrapper");
    wrapped->setOsApiLevel(33);
    std::vector<std::shared_ptr<DIZAbstractLog>> logs{validLog<DIZAbstractLog>(), withProperties,
                                                      startService, fullCoreSchemaLog()};
    for (const auto& log : logs) EXPECT_TRUE(sameAs(log, roundTrip(log))) << log->archiveClassName();
    auto startBack = std::dynamic_pointer_cast<DIZStartServiceLog>(roundTrip(startService));
    ASSERT_TRUE(startBack);
    // The enabled flag takes no part in isEqual, so it is checked directly after the round trip.
    EXPECT_TRUE(startBack->isDidOzodozudaEnabled());

    EXPECT_TRUE(sameAs(wrapped, roundTrip(wrapped)));
    auto wrapper = std::make_shared<DIZWrapperSdk>("1", "2", "3", "4", "5", "6");
    EXPECT_TRUE(sameAs(wrapper, roundTrip(wrapper)));

    // The history entry is checked field by field: its timestamp and its device.
    auto entry = std::make_shared<DIZDeviceHistoryInfo>(kWhen, wrapped);
    auto entryBack = std::dynamic_pointer_cast<DIZDeviceHistoryInfo>(roundTrip(entry));
    ASSERT_TRUE(entryBack);
    EXPECT_EQ(entryBack->timestamp(), kWhen);
    EXPECT_TRUE(entryBack->device()->isEqual(*wrapped));

    auto text = std::make_shared<DIZStringTypedProperty>();
    text->setValue("text");
    auto number = std::make_shared<DIZLongTypedProperty>();
    // The largest long checks that no precision is lost through the archive.
    number->setValue(std::numeric_limits<int64_t>::max());
    auto real = std::make_shared<DIZDoubleTypedProperty>();
    real->setValue(2.5);
    auto flag = std::make_shared<DIZBooleanTypedProperty>();
    flag->setValue(true);
    auto date = std::make_shared<DIZDateTimeTypedProperty>();
    date->setValue(kWhen);
    std::vector<std::shared_ptr<DIZTypedProperty>> properties{text, number, real, flag, date};
    for (const auto& property : properties) {
        property->setName("name");
        auto back = std::dynamic_pointer_cast<DIZTypedProperty>(roundTrip(property));
        ASSERT_TRUE(sameAs(property, back)) << property->archiveClassName();
        EXPECT_EQ(back->name(), "name");
    }
    // Any archiver error during the round trips would be logged. The message shows the first one.
    EXPECT_TRUE(capture.texts().empty()) << capture.texts().front();
}

// A container is valid only when it holds at least one log and every log in it is valid. Its body
// is a single "logs" array in insertion order.
TEST(DIZLogContainerTest, ValidityAndTheUploadBody) {
    DIZLogCapture capture;
    DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
    auto first = validLog<DIZAbstractLog>(), second = validLog<DIZAbstractLog>(),
         third = validLog<DIZAbstractLog>();
    third->setType(std::nullopt);
    DIZLogContainer container("batch-1", {first, second, third});
    EXPECT_FALSE(container.isValid());
    // One bad log fails the whole container, and the message names that log's field.
    EXPECT_EQ(capture.texts().back(), "DIZAbstractLog: \"type\" is not valid.");

    EXPECT_FALSE(DIZLogContainer("batch-2", {}).isValid());
    EXPECT_EQ(capture.texts().back(), "DIZLogContainer: there are no logs in container.");

    second->setSid("a/b");
    DIZLogContainer valid("batch-3", {first, second});
    EXPECT_TRUE(valid.isValid());
    auto body = valid.serializeLog();
    ASSERT_TRUE(body);
    auto parsed = json::parse(*body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->asDictionary()->keys(), std::vector<std::string>{"logs"});
    ASSERT_EQ(parsed->operator[]("logs").asArray()->size(), 2u);
    // The second log's sid comes back at index 1, and its slash stays unescaped in the raw body.
    EXPECT_EQ((*parsed)["logs"].asArray()->at(1)["sid"], Value("a/b"));
    EXPECT_NE(body->find("\"sid\":\"a/b\""), std::string::npos);
    auto pretty = valid.serializeLogWithPrettyPrinting(true);
    // Parsing both texts shows that pretty printing changes only whitespace.
    EXPECT_EQ(json::parse(*pretty), parsed) << "pretty printing changes only whitespace";
}

}  // namespace
