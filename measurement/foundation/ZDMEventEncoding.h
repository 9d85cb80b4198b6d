#pragma once
// The wire form of an event (message Event), written straight from its fields: the bytes its
// message encodes to, without a message per event and per parameter. Events whose parameters are
// all one string, integer or double each (what the write path stores and bundling reads back) are
// written here, parameters carried as stored copied as they are; any other goes through the message
// classes, which log and leave out what they cannot hold, so both roads give the same bytes for
// every event.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/Data.h"

class Value;
class ZDMEvent;

namespace zdm_wire {
// Field keys by wire tag and type: (tag << 3) | 0 for a varint, | 1 for 8 bytes, | 2 for a length.
inline constexpr uint8_t kEventParamKey = (1 << 3) | 2, kEventNameKey = (2 << 3) | 2,
                         kEventMillisKey = (3 << 3) | 0, kEventPreviousMillisKey = (4 << 3) | 0;
inline constexpr uint8_t kParamNameKey = (1 << 3) | 2, kParamStringKey = (2 << 3) | 2,
                         kParamIntKey = (3 << 3) | 0, kParamDoubleKey = (5 << 3) | 1;
static_assert(std::endian::native == std::endian::little, "8-byte fields are written as they lie in memory");

inline size_t varintSize(uint64_t value) {
    size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}
void putVarint(Data& out, uint64_t value);
// A length-delimited field: its key, its length and its bytes.
void putBytes(Data& out, uint8_t key, const uint8_t* bytes, size_t size);
// Sizes of whole fields, key included: one holding `size` bytes, one holding a varint, an 8-byte one.
inline size_t lengthFieldSize(size_t size) {
    return 1 + varintSize(size) + size;
}
inline size_t varintFieldSize(uint64_t value) {
    return 1 + varintSize(value);
}
inline constexpr size_t kDoubleFieldSize = 1 + sizeof(double);
// An EventParam field of the given name whose value field takes `valueFieldSize` bytes.
inline size_t parameterFieldSize(std::string_view name, size_t valueFieldSize) {
    return lengthFieldSize(lengthFieldSize(name.size()) + valueFieldSize);
}

// Reading stored bytes back: each reader moves `at` past what it read and answers false, having
// read nothing usable, at the end of the bytes or on a malformed field.
// A varint of one byte is read inline: nearly every key, length and small integer of a stored event
// is one; longer ones take the loop.
bool readLongVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value);
inline bool readVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
    if (at < end && *at < 0x80) {
        value = *at++;
        return true;
    }
    return readLongVarint(at, end, value);
}
// A length-delimited field's bytes, after its key.
inline bool readField(const uint8_t*& at, const uint8_t* end, std::string_view& bytes) {
    uint64_t size = 0;
    if (!readVarint(at, end, size) || size > uint64_t(end - at)) return false;
    bytes = {reinterpret_cast<const char*>(at), size_t(size)};
    at += size;
    return true;
}

// One EventParam's fields, as the write path stores them: a name and one text, integer or double
// (its ZDMValue type), the texts valid UTF-8.
struct StoredParameter {
    std::string_view name;
    int64_t type = -1;
    std::string_view text;
    uint64_t integer = 0;
    double real = 0;
    // Whether the name's field comes first, where the encoder writes it.
    bool namedFirst = false;
};
// False for an EventParam of any other form.
bool readParameter(std::string_view bytes, StoredParameter& parameter);
// The parameter's ZDMValue.
Value storedValue(const StoredParameter& parameter);
// The size of the parameter's EventParam field when encoded again, key included.
size_t storedParameterFieldSize(const StoredParameter& parameter);
}  // namespace zdm_wire

// Replaces `out` with the event's encoding, with its name field or without it (the stored form,
// whose name has a column of its own); false when it does not encode.
bool ZDMEncodeEvent(const ZDMEvent& event, bool withName, Data& out);
// The size of ZDMEncodeEvent's bytes with the name, counted without writing them; nullopt for an
// event whose parameters only the message classes write.
std::optional<size_t> ZDMPlainEventEncodingSize(const ZDMEvent& event);
// The same for an event whose parameters' fields, counted with zdm_wire::parameterFieldSize, are
// known to make `parametersSize`: only the fields after them are counted.
size_t ZDMPlainEventEncodingSize(const ZDMEvent& event, size_t parametersSize);
