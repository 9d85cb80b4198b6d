/*
 * Checks names, origins and values of events and user properties against length, character,
 * reserved-name and type rules. Every refusal writes a failure code, where a pointer is given, and
 * most log a numbered line through the shared monitor. Parameter and user property values log as
 * warnings and every other kind as errors. The checks build on one another: isValidString does
 * type, UTF-8 and length; isValidInternalName adds the character set; isValidPublicName adds the
 * leading letter. The public event, parameter and user property checks then add reserved names and
 * prefixes. Value checks first require a ZDMValue, then apply the string rule only to string
 * values.
 */
#include "measurement/foundation/ZDMDataTypeValidator.h"

#include <array>
#include <string_view>

#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMNameMaps.h"
#include "measurement/foundation/ZDMStringAdditions.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Unicode.h"
#include "platform/foundation/UnicodeText.h"
#include "platform/foundation/ValueClassName.h"

namespace {
constexpr int64_t kLevelError = 0;
constexpr int64_t kLevelWarning = 3;
constexpr int64_t kNameLength = ZDMDataTypeValidator::kMaxNameLength;
constexpr int64_t kUserPropertyNameLength = 24;
constexpr int64_t kOriginLength = 32;
constexpr int64_t kCurrencyLength = 3;

// Views, so that every name of every event is not measured again against each.
constexpr std::string_view kReservedPrefixes[] = {"zudedaro_", "zizoda_", "za_"};
// Internal user properties with these names may hold values up to 256 characters instead of 36.
const char* const kLongUserPropertyValueNames[] = {"_id", "_zbraid", "_psmvalue"};

std::string kindText(int64_t type) {
    static const std::array<const char*, 10> texts = {
        "Event name",
        "Event origin",
        "Event parameter name",
        "Event parameter value",
        "User property name",
        "User property value",
        "Screen parameter value",
        "Conditional user property origin",
        "Conditional user property name",
        "Conditional user property value",
    };
    // Indexed by the kind constant; any type outside 0 to 9 reads as "Object".
    return type >= 0 && type < int64_t(texts.size()) ? texts[size_t(type)] : "Object";
}

// Values are warnings: the application's event still goes on without them.
bool isValueKind(int64_t type) {
    // Screen parameter and conditional user property values are not counted here, so they log at
    // error level and log an empty text too.
    return type == ZDMDataTypeValidator::kEventParameterValue ||
           type == ZDMDataTypeValidator::kUserPropertyValue;
}

void log(int64_t level, int64_t code, const std::string& message) {
    ZDMMonitor::sharedMonitor()->logWithLevel(level, code, message);
}

void log(int64_t level, int64_t code, const std::string& message, const Value& context) {
    ZDMMonitor::sharedMonitor()->logWithLevel(level, code, message, context);
}

bool refuse(uint64_t* failureCode, uint64_t code) {
    // Always false, so that a refusal can be one return statement.
    if (failureCode) *failureCode = code;
    return false;
}

bool isNameCharacter(char32_t character) {
    return character == U'_' || isLetterCharacter(character) || isDecimalDigitCharacter(character);
}

// Every event's parameter names pass here, twice, and nearly all are ASCII: an ASCII character is
// a letter or a digit only in the basic Latin ranges, so those need no character database.
bool isASCIILetter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool isASCIINameCharacter(char character) {
    return isASCIILetter(character) || (character >= '0' && character <= '9') || character == '_';
}

bool hasOnlyNameCharacters(const std::string& name) {
    for (size_t offset = 0; offset < name.size();) {
        if (static_cast<unsigned char>(name[offset]) < 0x80) {
            // Only the ASCII branch moves offset itself; on the other branch, offset moves only
            // through decodeUtf8.
            if (!isASCIINameCharacter(name[offset++])) return false;
        } else if (!isNameCharacter(decodeUtf8(name, offset))) {
            return false;
        }
    }
    return true;
}

// The first scalar value, read through its UTF-32 form.
bool startsWithLetter(const std::string& name) {
    // Callers reach this only after a minimum length of 1 has passed, so the name has a first
    // character.
    if (!name.empty() && static_cast<unsigned char>(name[0]) < 0x80) return isASCIILetter(name[0]);
    uint8_t bytes[4] = {};
    zdm_getUTF32Bytes(name, bytes, sizeof bytes);
    // The UTF-32 bytes are put together low byte first.
    const char32_t first =
        char32_t(bytes[0]) | char32_t(bytes[1]) << 8 | char32_t(bytes[2]) << 16 | char32_t(bytes[3]) << 24;
    return isLetterCharacter(first);
}

// Counted in UTF-16 units, one per unit, so a surrogate pair is two non-letters.
bool isThreeLetterCode(const std::string& text) {
    const std::u16string units = utf16String(text);
    // "USD" passes. "US" fails on length, and a four-letter text fails likewise.
    if (units.size() != size_t(kCurrencyLength)) return false;
    for (char16_t unit : units)
        if (!isLetterCharacter(unit)) return false;
    return true;
}

// The measurement value rule shared by value, numeric and currency checks.
std::shared_ptr<const ZDMValue> measurementValue(const Value& object, int64_t type, uint64_t* failureCode) {
    // A null object is missing, not wrongly typed.
    if (object.isNull()) {
        refuse(failureCode, ZDMDataTypeValidator::kMissing);
        log(kLevelWarning, 13004, kindText(type) + " cannot be nil");
        return nullptr;
    }
    auto value = object.objectAs<ZDMValue>();
    // A non-null object that is no ZDMValue logs its class name and yields null, so callers stop
    // with kWrongType set.
    if (!value) {
        refuse(failureCode, ZDMDataTypeValidator::kWrongType);
        log(kLevelWarning, 13005, kindText(type) + " must be a ZDMValue instance. value",
            Value(classNameOf(object)));
    }
    return value;
}
}  // namespace

bool ZDMDataTypeValidator::hasReservedPrefixes(const std::string& name) {
    // The match is on bytes and case-sensitive: "za_x" is reserved, "ZA_x" is not.
    for (const std::string_view prefix : kReservedPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool ZDMDataTypeValidator::isPlainEventParameterName(const std::string& name, bool isPublic) {
    // True only for a non-empty ASCII name of letters, digits and underscores within kNameLength.
    // A public name also needs a leading ASCII letter and no reserved prefix.
    if (name.empty() || name.size() > size_t(kNameLength)) return false;
    for (char character : name)
        if (!isASCIINameCharacter(character)) return false;
    return !isPublic || (isASCIILetter(name[0]) && !hasReservedPrefixes(name));
}

bool ZDMDataTypeValidator::isValidString(const Value& object, int64_t minLength, int64_t maxLength,
                                         int64_t type, uint64_t* failureCode) {
    // Cleared first, so a pass always leaves kNoFailure.
    if (failureCode) *failureCode = kNoFailure;
    const int64_t level = isValueKind(type) ? kLevelWarning : kLevelError;
    if (object.isNull()) {
        log(level, 13001, kindText(type) + " is required and can't be nil");
        return refuse(failureCode, kMissing);
    }
    const std::string* text = object.asString();
    if (!text) {
        log(level, 13000, kindText(type) + " must be of type NSString", object);
        return refuse(failureCode, kWrongType);
    }
    // Empty means no UTF-16 units, i.e. no bytes.
    if (text->empty() && minLength >= 1) {
        // Value kinds refuse an empty text without a log line.
        if (!isValueKind(type)) log(level, 13001, kindText(type) + " is required and can't be empty");
        return refuse(failureCode, kMissing);
    }
    // Bytes that are no UTF-8 would be stored and then refused by every reader of the stored event;
    // the text itself is left out of the line for the same reason.
    if (!isValidUtf8(*text)) {
        log(level, 13000, kindText(type) + " is not UTF-8 text");
        return refuse(failureCode, kInvalidCharacter);
    }
    // Valid UTF-8 holds at most one character per byte, and an empty text was handled above: a text
    // no longer in bytes than the limit needs no count.
    if (int64_t(text->size()) <= maxLength && minLength <= 1) return true;
    const int64_t length = int64_t(zdm_UTF32Length(*text));
    if (length > maxLength) {
        log(level, 13000,
            kindText(type) + " is too long. The maximum supported length is " + std::to_string(maxLength),
            object);
        return refuse(failureCode, kTooLong);
    }
    if (length < minLength) {
        log(level, 13000,
            kindText(type) + " is too short. The minimum supported length is " + std::to_string(minLength),
            object);
        return refuse(failureCode, kTooShort);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidInternalName(const Value& name, int64_t maxLength, int64_t type,
                                               uint64_t* failureCode) {
    if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
    // isValidString has passed, so the name is a string here.
    if (!hasOnlyNameCharacters(*name.asString())) {
        log(kLevelError, 13002, kindText(type) + " must contain only letters, numbers, or underscores", name);
        return refuse(failureCode, kInvalidCharacter);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidPublicName(const Value& name, int64_t maxLength, int64_t type,
                                             uint64_t* failureCode) {
    if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
    // The letter test covers any script, not only ASCII.
    if (!startsWithLetter(*name.asString())) {
        log(kLevelError, 13003, kindText(type) + " must start with a letter", name);
        return refuse(failureCode, kInvalidCharacter);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidValue(const Value& object, int64_t minLength, int64_t maxLength,
                                        int64_t type, uint64_t* failureCode) {
    if (failureCode) *failureCode = kNoFailure;
    auto value = measurementValue(object, type, failureCode);
    if (!value) return false;
    if (value->isString()) return isValidString(value->value(), minLength, maxLength, type, failureCode);
    return true;
}

bool ZDMDataTypeValidator::isValidPublicEventName(const Value& name, uint64_t* failureCode) {
    if (!isValidPublicName(name, kNameLength, kEventName, failureCode)) return false;
    const std::string& text = *name.asString();
    // "screen_view" is taken before the reserved name and prefix checks, so it always passes once
    // it is a valid public name.
    if (text == "screen_view") return true;
    // Reserved means known to the public-to-internal map, unless the loggable reserved map lets it
    // through.
    if (ZDMPublicToInternalEventNameMap().contains(text) &&
        !ZDMLoggableReservedEventNameMap().contains(text)) {
        log(kLevelError, 13006, "Event name is reserved. Ignoring event", name);
        return refuse(failureCode, kReserved);
    }
    if (hasReservedPrefixes(text)) {
        log(kLevelError, 13007, "Event name uses reserved prefix. Ignoring event", name);
        return refuse(failureCode, kReserved);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidInternalEventName(const Value& name, uint64_t* failureCode) {
    return isValidInternalName(name, kNameLength, kEventName, failureCode);
}

bool ZDMDataTypeValidator::isValidPublicEventParameterName(const Value& name, uint64_t* failureCode) {
    if (!isValidPublicName(name, kNameLength, kEventParameterName, failureCode)) return false;
    if (hasReservedPrefixes(*name.asString())) {
        log(kLevelError, 13008, "Parameter name uses reserved prefix. Ignoring parameter", name);
        return refuse(failureCode, kReserved);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidInternalEventParameterName(const Value& name, uint64_t* failureCode) {
    return isValidInternalName(name, kNameLength, kEventParameterName, failureCode);
}

bool ZDMDataTypeValidator::isValidPublicEventParameterValue(const Value& value, uint64_t* failureCode) {
    return isValidValue(value, 0, kMaxPublicParameterValueLength, kEventParameterValue, failureCode);
}

bool ZDMDataTypeValidator::isValidInternalEventParameterValue(const Value& value, uint64_t* failureCode) {
    return isValidValue(value, 0, kMaxInternalParameterValueLength, kEventParameterValue, failureCode);
}

bool ZDMDataTypeValidator::isValidInternalEventOrigin(const Value& origin, uint64_t* failureCode) {
    return isValidInternalName(origin, kOriginLength, kEventOrigin, failureCode);
}

bool ZDMDataTypeValidator::isValidForwardedEventOrigin(const Value& origin, uint64_t* failureCode) {
    static constexpr std::string_view kSuffix = "+ztm";
    if (failureCode) *failureCode = kNoFailure;
    const std::string* text = origin.asString();
    // A null or empty origin is missing, and any other non-string is no forwarded origin. Neither
    // case logs here.
    if (origin.isNull() || (text && text->empty())) return refuse(failureCode, kMissing);
    if (!text || !text->ends_with(kSuffix)) return refuse(failureCode, kNotForwardedOrigin);
    // "app+ztm" leaves "app" to be checked as an internal origin. "+ztm" alone leaves an empty
    // stem, which is refused as missing.
    const Value stem(text->substr(0, text->size() - kSuffix.size()));
    return isValidInternalName(stem, kOriginLength, kEventOrigin, failureCode);
}

bool ZDMDataTypeValidator::isValidPublicUserAttributeName(const Value& name, uint64_t* failureCode) {
    if (!isValidPublicName(name, kUserPropertyNameLength, kUserPropertyName, failureCode)) return false;
    const std::string& text = *name.asString();
    if (ZDMPublicToInternalUserPropertyNameMap().contains(text)) {
        log(kLevelError, 13009, "User property name is reserved. Ignoring user property", name);
        return refuse(failureCode, kReserved);
    }
    if (hasReservedPrefixes(text)) {
        log(kLevelError, 13010, "User property name uses reserved prefix. Ignoring user property", name);
        return refuse(failureCode, kReserved);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidInternalUserAttributeName(const Value& name, uint64_t* failureCode) {
    return isValidInternalName(name, kUserPropertyNameLength, kUserPropertyName, failureCode);
}

bool ZDMDataTypeValidator::isValidPublicUserAttributeValue(const Value& value, uint64_t* failureCode) {
    return isValidValue(value, 1, 36, kUserPropertyValue, failureCode);
}

bool ZDMDataTypeValidator::isValidInternalUserAttributeValue(const Value& value, const std::string& name,
                                                             uint64_t* failureCode) {
    bool longValue = false;
    // Only an exact match of the property name picks the longer limit.
    for (const char* longName : kLongUserPropertyValueNames) longValue = longValue || name == longName;
    return isValidValue(value, 1, longValue ? 256 : 36, kUserPropertyValue, failureCode);
}

bool ZDMDataTypeValidator::isValidScreenParameterValue(const Value& value, uint64_t* failureCode) {
    return isValidString(value, 1, 100, kScreenParameterValue, failureCode);
}

bool ZDMDataTypeValidator::isValidConditionalUserPropertyOrigin(const Value& origin, uint64_t* failureCode) {
    return isValidInternalName(origin, kOriginLength, kConditionalUserPropertyOrigin, failureCode);
}

bool ZDMDataTypeValidator::isValidConditionalUserPropertyName(const Value& name, uint64_t* failureCode) {
    return isValidInternalName(name, kUserPropertyNameLength, kConditionalUserPropertyName, failureCode);
}

bool ZDMDataTypeValidator::isValidConditionalUserPropertyValue(const Value& value, uint64_t* failureCode) {
    return isValidValue(value, 1, 36, kConditionalUserPropertyValue, failureCode);
}

bool ZDMDataTypeValidator::isValidNumericValue(const Value& value, uint64_t* failureCode) {
    if (failureCode) *failureCode = kNoFailure;
    auto measurement = measurementValue(value, kEventParameterValue, failureCode);
    if (!measurement) return false;
    // Either number type passes, and every other ZDMValue type is refused.
    if (measurement->isInt64() || measurement->isDouble()) return true;
    log(kLevelWarning, 13011,
        kindText(kEventParameterValue) + " must be specified with a numeric type. value",
        Value(measurement->description()));
    return refuse(failureCode, kNotNumeric);
}

bool ZDMDataTypeValidator::isValidCurrencyCode(const Value& value, uint64_t* failureCode) {
    if (failureCode) *failureCode = kNoFailure;
    auto measurement = measurementValue(value, kEventParameterValue, failureCode);
    if (!measurement) return false;
    // A non-string value gives no text and is refused like a bad code.
    const auto text = measurement->stringValue();
    if (text && isThreeLetterCode(*text)) return true;
    log(kLevelWarning, 13012,
        kindText(kEventParameterValue) + " must contain a " + std::to_string(kCurrencyLength) +
            "-letter ISO_4217 currency code. value",
        value);
    return refuse(failureCode, kInvalidCurrency);
}

bool ZDMDataTypeValidator::isValidArrayParamForEvent(const std::string& eventName,
                                                     const std::string& paramName, uint64_t arrayCount,
                                                     bool isNestedArrayParam, uint64_t* failureCode) {
    if (failureCode) *failureCode = kNoFailure;
    // The checks run in a fixed order and the first one that fails decides the code. All four
    // share log code 13013.
    if (isNestedArrayParam) {
        log(kLevelError, 13013, "Nested array parameters are not allowed. Name", Value(paramName));
        return refuse(failureCode, kNestedArray);
    }
    if (!ZDMIsEcommerceEventName(eventName)) {
        log(kLevelError, 13013,
            "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
            Value(eventName));
        return refuse(failureCode, kArrayOnNonEcommerceEvent);
    }
    if (paramName != "items") {
        log(kLevelError, 13013,
            kindText(kEventParameterName) +
                " is an invalid ecommerce items. The name of array parameters for ecommerce should be "
                "\"items\". Invalid parameter name",
            Value(paramName));
        return refuse(failureCode, kArrayNotNamedItems);
    }
    // A count equal to kMaxArrayItems passes; only a larger one is refused.
    if (arrayCount > uint64_t(kMaxArrayItems)) {
        log(kLevelError, 13013,
            "Array parameter has too many items. The maximum number of supported items is " +
                std::to_string(kMaxArrayItems) + ". Invalid array size",
            Value(arrayCount));
        return refuse(failureCode, kTooManyArrayItems);
    }
    return true;
}

bool ZDMDataTypeValidator::isValidArrayParamItem(const Value& item, uint64_t* failureCode) {
    if (failureCode) *failureCode = kNoFailure;
    // Any dictionary passes, whatever it holds; its entries are not checked here.
    if (item.isDictionary()) return true;
    log(kLevelError, 13014, "Array param must be a dictionary. Parameters", item);
    return refuse(failureCode, kArrayItemNotDictionary);
}
