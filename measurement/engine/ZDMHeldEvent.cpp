/*
 * Turns an event into a flat byte record and back. The record is a version byte, a kind byte ('R'
 * or 'E'), the origin and name as length-prefixed text, the two timestamps, then the parameters as
 * a tagged tree of values. Writing goes through putValue; reading goes through Reader, which
 * consumes a string_view from the front and fails on any short read, unknown tag, too deep nesting
 * or leftover bytes. Fixed-width fields are copied as raw memory, so a record reads back only
 * where the types have the same sizes and byte order.
 */
#include "measurement/engine/ZDMHeldEvent.h"

#include <cstdint>
#include <cstring>

#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMValue.h"

namespace {

// A record whose first byte differs from this is refused on reading.
constexpr char kRecordVersion = 1;
// Nesting deeper than any event's parameters (arrays of item dictionaries) is no record of ours.
constexpr int kMaxDepth = 8;

// Appends the raw bytes of value, sizeof(T) of them: 8 for an int64_t or a double.
template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A 4-byte length, then the bytes with no terminator: "ab" takes 6 bytes.
void putText(std::string& out, std::string_view text) {
    put(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

// Returns false for a value nested past kMaxDepth or of a type with no tag; out is then left
// partly written, and the caller drops the whole record.
bool putValue(std::string& out, const Value& value, int depth) {
    if (depth > kMaxDepth) return false;
    switch (value.type()) {
        case Value::Type::Null:
            out += 'n';
            return true;
        case Value::Type::Bool:
            out += *value.asBool() ? 'T' : 'F';
            return true;
        case Value::Type::Integer:
            out += 'i';
            put(out, *value.asInteger());
            return true;
        case Value::Type::Real:
            out += 'r';
            put(out, *value.asReal());
            return true;
        case Value::Type::String:
            out += 's';
            putText(out, *value.asString());
            return true;
        case Value::Type::Array:
            out += 'a';
            // Count first, then each item one level deeper, so the reader knows how many values to
            // expect.
            put(out, static_cast<uint32_t>(value.asArray()->size()));
            for (const Value& item : *value.asArray())
                if (!putValue(out, item, depth + 1)) return false;
            return true;
        case Value::Type::Dictionary:
            out += 'd';
            put(out, static_cast<uint32_t>(value.asDictionary()->size()));
            // Each entry is its key as text followed by its value, in the dictionary's iteration
            // order.
            for (const auto& [key, item] : *value.asDictionary()) {
                putText(out, key);
                if (!putValue(out, item, depth + 1)) return false;
            }
            return true;
        case Value::Type::Object:
            // Only objects that are ZDMValue have a form: tag 'z', the value type, then the
            // wrapped value one level deeper.
            if (const ZDMValue* typed = ZDMValue::heldBy(value)) {
                out += 'z';
                put(out, typed->valueType());
                return putValue(out, typed->value(), depth + 1);
            }
            return false;
        default:
            return false;
    }
}

// A failed get or text consumes nothing; the caller abandons the whole read on the first false.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    template <typename T>
    bool get(T& value) {
        if (rest_.size() < sizeof value) return false;
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return true;
    }
    bool text(std::string& value) {
        uint32_t size = 0;
        // The length is checked against the bytes left before anything is copied.
        if (!get(size) || rest_.size() < size) return false;
        value.assign(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return true;
    }
    bool value(Value& value, int depth) {
        char tag = 0;
        // Depth is checked before the tag is read, mirroring the writer's limit.
        if (depth > kMaxDepth || !get(tag)) return false;
        switch (tag) {
            case 'n':
                value = Value();
                return true;
            case 'T':
            case 'F':
                value = Value(tag == 'T');
                return true;
            case 'i': {
                int64_t number = 0;
                if (!get(number)) return false;
                value = Value(number);
                return true;
            }
            case 'r': {
                double number = 0;
                if (!get(number)) return false;
                value = Value(number);
                return true;
            }
            case 's': {
                std::string string;
                if (!text(string)) return false;
                value = Value(std::move(string));
                return true;
            }
            case 'a': {
                uint32_t count = 0;
                // Each item takes at least its tag byte, so a count above the bytes left cannot be
                // met; refusing it first keeps a bad count (up to about 4 billion) from sizing the
                // array.
                if (!get(count) || count > rest_.size()) return false;
                Value::Array items(count);
                for (Value& item : items)
                    if (!this->value(item, depth + 1)) return false;
                value = Value(std::move(items));
                return true;
            }
            case 'd': {
                uint32_t count = 0;
                // Same bound for entries, each needing at least a key length and a tag.
                if (!get(count) || count > rest_.size()) return false;
                Dictionary entries;
                for (uint32_t i = 0; i < count; ++i) {
                    std::string key;
                    Value item;
                    if (!text(key) || !this->value(item, depth + 1)) return false;
                    entries.set(std::move(key), std::move(item));
                }
                value = Value(std::move(entries));
                return true;
            }
            case 'z': {
                int64_t type = 0;
                Value inner;
                if (!get(type) || !this->value(inner, depth + 1)) return false;
                // The wrapped value is rebuilt through the typed constructor with the stored type.
                value = Value(ZDMValue::initWithValueType(type, std::move(inner)));
                return true;
            }
            default:
                return false;
        }
    }
    // Lets the caller refuse records that carry bytes after the parameters.
    bool atEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

}  // namespace

// Returns nullopt when the parameters hold a value with no form or nest too deep.
std::optional<std::string> ZDMHeldEventRecord(const ZDMEvent& event) {
    std::string out;
    out += kRecordVersion;
    // The kind byte tells the reader which constructor to rebuild with.
    out += dynamic_cast<const ZADERodez*>(&event) ? 'R' : 'E';
    putText(out, event.origin());
    putText(out, event.name());
    put(out, event.timestamp());
    put(out, event.previousTimestamp());
    // The parameters go in as one dictionary value at depth 0.
    if (!putValue(out, Value(event.parameters()), 0)) return std::nullopt;
    return out;
}

// The checks run in order and the first failure returns nullptr; the parameters must come back as
// a dictionary and the record must end exactly after them.
std::shared_ptr<ZDMEvent> ZDMEventOfHeldRecord(std::string_view record) {
    Reader reader(record);
    char version = 0, kind = 0;
    std::string origin, name;
    double timestamp = 0, previousTimestamp = 0;
    Value parameters;
    if (!reader.get(version) || version != kRecordVersion || !reader.get(kind) || !reader.text(origin) ||
        !reader.text(name) || !reader.get(timestamp) || !reader.get(previousTimestamp) ||
        !reader.value(parameters, 0) || !reader.atEnd() || !parameters.asDictionary())
        return nullptr;
    // Through the internal rules, as a copy is made: the parameters were cleaned once already, and
    // the flags and origin they carry are no public input.
    if (kind == 'R')
        return ZADERodez::initWithOrigin(origin, false, name, timestamp, previousTimestamp,
                                         *parameters.asDictionary());
    return ZDMEvent::initWithOrigin(origin, false, name, timestamp, previousTimestamp,
                                    *parameters.asDictionary());
}
