#pragma once
// Optional fields in keyed archives: an absent value writes nothing and reads back absent.
#include <optional>
#include <string>

#include "platform/foundation/KeyedArchiver.h"

// An optional text field: an absent one is written as a null object.
inline void DIZEncode(KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
    if (text) {
        coder.encodeString(*text, key);
    } else {
        coder.encodeObject(Archived(), key);
    }
}
inline Archived DIZArchived(const std::optional<Date>& date) {
    return date ? Archived(Value(*date)) : Archived();
}
