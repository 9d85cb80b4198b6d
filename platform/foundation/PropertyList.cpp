/*
 * Converts between Value trees and property-list bytes, using libplist trees as the go-between.
 * write builds a node tree with toNode, then hands it to tree::serialize; read parses with
 * tree::parse, then rebuilds Values with toValue, which recurses through arrayValue and
 * dictionaryValue. Both directions carry a depth counter checked against tree::kMaxDepth and a
 * `problem` string that keeps the message of the first refusal. Every failure becomes an Error in
 * the Foundation domain: one code for writing, another for reading.
 */
#include "platform/foundation/PropertyList.h"

#include <cmath>
#include <cstdlib>

#include "platform/foundation/PlistTree.h"
#include "platform/foundation/Unicode.h"

namespace plist {
namespace {

using tree::Node;

constexpr int64_t kPropertyListReadCorruptError = 3840;
constexpr int64_t kPropertyListWriteInvalidError = 3851;
// Refused rather than read as something else that would not survive being written again.
constexpr const char* kNotText = "The property list holds a string that is not valid text.";

// libplist writes an overlong NUL as a UTF-16 NUL and stops at other bytes that are not UTF-8, and
// a list holding such a key would not read back at all: each stray byte is written as U+FFFD.
std::string asText(const std::string& text) {
    // Valid text is passed through unchanged. Only text with stray bytes is rebuilt, so a key such
    // as "a" followed by byte 0xFF is written with a replacement character in place of that byte.
    return isValidUtf8(text) ? text : replacingInvalidUtf8(text);
}

// XML spells a date in whole seconds with a four-digit year; libplist writes nothing readable
// outside those years and truncates toward 2001 rather than down.
std::optional<double> xmlDateSeconds(Date date) {
    // A date outside the four-digit years is refused here, so it can never reach libplist's XML
    // writer.
    if (!date.isWithinFourDigitYears()) return std::nullopt;
    // floor rounds down where libplist would truncate: -0.5 seconds becomes -1, while truncation
    // toward 2001 would give 0.
    return std::floor(date.timeIntervalSinceReferenceDate());
}

// Null when `value` holds what a property list of `format` cannot; `problem` then says what.
Node toNode(const Value& value, Format format, int depth, std::string& problem) {
    // The root is depth 0 and each container adds one, so an item at depth 513 is refused before
    // anything is built for it.
    if (depth > tree::kMaxDepth) {
        problem = "The value is nested too deeply for a property list.";
        return Node();
    }
    switch (value.type()) {
        case Value::Type::Null:
            problem = "A property list cannot hold a null value.";
            return Node();
        case Value::Type::Bool:
            return Node(plist_new_bool(*value.asBool()));
        case Value::Type::Integer:
            return Node(tree::newInteger(*value.asInteger()));
        case Value::Type::Real:
            return Node(plist_new_real(*value.asReal()));
        case Value::Type::String:
            // The NUL check runs on the original string before asText, since libplist would keep
            // only the bytes before the first NUL.
            if (!tree::fitsStringNode(*value.asString())) {
                problem = "A property list string cannot hold a NUL character.";
                return Node();
            }
            return Node(plist_new_string(asText(*value.asString()).c_str()));
        case Value::Type::Data: {
            const auto& bytes = *value.asData();
            // An empty Data passes a literal "" rather than data(), which may be null for an empty
            // buffer; the length 0 still holds.
            return Node(plist_new_data(bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data()),
                                       bytes.size()));
        }
        case Value::Type::Date: {
            // Binary keeps the date's full double. XML first floors it to whole seconds within the
            // four-digit years, so the same Value can be written as binary but refused as XML.
            if (format == Format::Binary)
                return Node(tree::newDate(value.asDate()->timeIntervalSinceReferenceDate()));
            auto seconds = xmlDateSeconds(*value.asDate());
            if (!seconds) {
                problem = "The date lies outside the years an XML property list can hold.";
                return Node();
            }
            return Node(tree::newDate(*seconds));
        }
        case Value::Type::Array: {
            Node array(plist_new_array());
            for (const auto& item : *value.asArray()) {
                Node child = toNode(item, format, depth + 1, problem);
                // Returning here drops `array`, and with it every child already appended, because
                // release() handed each one over to the array.
                if (!child) return Node();
                // release() gives the child to the array, which then frees it together with
                // itself.
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Type::Dictionary: {
            Node dictionary(plist_new_dict());
            for (const auto& [key, item] : *value.asDictionary()) {
                if (!tree::fitsStringNode(key)) {
                    problem = "A property list key cannot hold a NUL character.";
                    return Node();
                }
                Node child = toNode(item, format, depth + 1, problem);
                if (!child) return Node();
                // The key is checked for NUL before asText replaces any stray bytes; a failed
                // child returns before the key is set.
                plist_dict_set_item(dictionary.get(), asText(key).c_str(), child.release());
            }
            return dictionary;
        }
        case Value::Type::Object:
            problem = "A property list cannot hold an object of class " + value.asObject()->className() + ".";
            return Node();
    }
    // Reached only for a type value that matches none of the cases above.
    problem = "The value has an unknown type.";
    return Node();
}

// Declared ahead of use because arrayValue and dictionaryValue call toValue, and it calls them
// back.
std::optional<Value> toValue(plist_t node, int depth, std::string& problem);

std::optional<Value> arrayValue(plist_t node, int depth, std::string& problem) {
    // The items are collected in one walk; looking them up one index at a time would cost
    // quadratic time on long arrays.
    const auto nodes = tree::arrayItems(node);
    Value::Array items;
    items.reserve(nodes.size());
    for (plist_t itemNode : nodes) {
        auto item = toValue(itemNode, depth + 1, problem);
        // The recursive call has already set `problem`; it is left as it is.
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return Value(std::move(items));
}

std::optional<Value> dictionaryValue(plist_t node, int depth, std::string& problem) {
    Dictionary entries;
    const bool ok = tree::forEachEntry(node, [&](const char* key, plist_t item) {
        std::optional<Value> value;
        // A missing key, or one that is not UTF-8, stops the walk with kNotText. A failed value
        // stops it with whatever message toValue set.
        if (key && isValidUtf8(key)) {
            value = toValue(item, depth + 1, problem);
            if (value) entries.set(key, std::move(*value));
        } else {
            problem = kNotText;
        }
        // Returning false ends forEachEntry at the first failed entry, so later entries are never
        // converted.
        return value.has_value();
    });
    if (!ok) return std::nullopt;
    return Value(std::move(entries));
}

std::optional<Value> toValue(plist_t node, int depth, std::string& problem) {
    if (depth > tree::kMaxDepth) {
        problem = "The property list is nested too deeply.";
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return Value(flag != 0);
        }
        case PLIST_UINT:
            // libplist's unsigned storage is read back as a signed integer through
            // tree::integerValue.
            return Value(tree::integerValue(node));
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            return Value(real);
        }
        case PLIST_STRING: {
            if (auto text = tree::textValue(node)) return Value(std::move(*text));
            problem = kNotText;
            return std::nullopt;
        }
        case PLIST_DATA:
            return Value(tree::dataValue(node));
        case PLIST_DATE:
            // tree::dateValue keeps the full double, whichever form the list was read from.
            return Value(Date::fromReference(tree::dateValue(node)));
        case PLIST_ARRAY:
            return arrayValue(node, depth, problem);
        case PLIST_DICT:
            return dictionaryValue(node, depth, problem);
        case PLIST_UID: {
            // Written as XML property lists spell a UID, so a keyed archive reads as plain values.
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            // A UID of 7, for example, becomes a dictionary whose "CF$UID" key holds 7.
            return Value(Dictionary{{"CF$UID", Value(uid)}});
        }
        default:
            problem = "The property list holds an object of an unknown type.";
            return std::nullopt;
    }
}

}  // namespace

std::optional<Data> write(const Value& value, Format format, Error* error) {
    std::string problem;
    // Conversion starts at depth 0; on failure `problem` holds the message of the first thing
    // refused.
    Node root = toNode(value, format, 0, problem);
    if (!root) {
        setError(error, Error(kFoundationErrorDomain, kPropertyListWriteInvalidError, problem));
        return std::nullopt;
    }
    auto bytes = tree::serialize(root.get(), format == Format::Binary ? tree::Form::Binary : tree::Form::XML);
    // A tree that was built but could not be serialized gets its own generic message, since
    // `problem` is still empty.
    if (!bytes) {
        setError(error, Error(kFoundationErrorDomain, kPropertyListWriteInvalidError,
                              "The property list could not be written."));
    }
    return bytes;
}

std::optional<Value> read(const Data& data, Error* error) {
    std::string problem;
    Node root = tree::parse(data, &problem);
    std::optional<Value> value;
    // When parse fails, `problem` already holds its reason and no conversion is tried.
    if (root) value = toValue(root.get(), 0, problem);
    // Both parse failures and conversion failures are reported under the same read code.
    if (!value) setError(error, Error(kFoundationErrorDomain, kPropertyListReadCorruptError, problem));
    return value;
}

}  // namespace plist
