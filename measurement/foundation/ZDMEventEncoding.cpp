/*
 * Writes an event's wire Event message directly into one exactly sized buffer whenever every
 * decoded parameter is a ZDMValue double, int64 or string. plainSize first sums every field and
 * gathers the parameters. ZDMEncodeEvent then copies the carried fields verbatim, writes the
 * decoded parameters, and finally the name, timestamp and previous time. Any other parameter sends
 * the whole event through ZDMPBEvent instead. The zdm_wire helpers write varints and read stored
 * EventParam bodies back into typed values.
 */
#include "measurement/foundation/ZDMEventEncoding.h"

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/Unicode.h"

using namespace zdm_wire;

namespace {

// Event fields by index.
constexpr int32_t kEventNameIndex = 1;

// Points into the event's dictionary and its values, so it is valid only while the event is
// unchanged within one ZDMEncodeEvent call.
struct PlainParameter {
    const std::string* name;
    const ZDMValue* typed;
    size_t bodySize;
};

// The size of a parameter's EventParam body (its name and value fields); nullopt for one only the
// message classes write (an array, or a value that is no ZDMValue, which they log and leave out).
std::optional<size_t> parameterBodySize(const std::string& name, const ZDMValue* typed) {
    // One such parameter forces the whole event onto the message path.
    if (!typed || typed->isArray()) return std::nullopt;
    size_t valueSize = 0;
    if (typed->isDouble()) {
        valueSize = kDoubleFieldSize;
    } else if (typed->isInt64()) {
        valueSize = varintFieldSize(static_cast<uint64_t>(typed->int64Value()));
    } else if (typed->isString()) {
        const std::string* text = typed->value().asString();
        if (!text) return std::nullopt;
        valueSize = lengthFieldSize(text->size());
    }
    // A ZDMValue of none of the three kinds adds no value field, as writeParameter also writes
    // none. For example, name "n" with integer 2 gives a five-byte body: key, length 1, "n", then
    // key and 2.
    return lengthFieldSize(name.size()) + valueSize;
}

uint64_t millis(double seconds) {
    return static_cast<uint64_t>(ZDMMillisecondsFromSeconds(seconds));
}

bool hasPrevious(const ZDMEvent& event) {
    return event.previousTimestamp() > DBL_EPSILON;
}

// The fields after the parameters.
size_t tailSize(const ZDMEvent& event, bool withName) {
    // The timestamp field is always present. The name field is counted only for encodings that
    // keep it, and the previous time only under the same test protoEvent uses.
    size_t size = 1 + varintSize(millis(event.timestamp()));
    if (withName) size += 1 + varintSize(event.name().size()) + event.name().size();
    if (hasPrevious(event)) size += 1 + varintSize(millis(event.previousTimestamp()));
    return size;
}

// The whole encoding's size, each parameter offered to `visit` with its typed value and its body
// size; nullopt for an event only the message classes write.
// Parameters carried as stored are counted as their fields, without decoding them.
template <class Visit>
std::optional<size_t> plainSize(const ZDMEvent& event, bool withName, Visit&& visit) {
    // Carried fields are copied as they are, so they count as their byte length.
    size_t size = tailSize(event, withName) + event.carriedParameterFields().size();
    for (const auto& [name, value] : event.decodedParameters()) {
        const ZDMValue* typed = ZDMValue::heldBy(value);
        const auto bodySize = parameterBodySize(name, typed);
        // `visit` may already have taken earlier parameters by the time this returns nullopt.
        if (!bodySize) return std::nullopt;
        size += lengthFieldSize(*bodySize);
        visit(name, typed, *bodySize);
    }
    return size;
}

// Writes into storage sized beforehand.
class Writer {
  public:
    explicit Writer(uint8_t* at) : at_(at) {}
    uint8_t* at() const { return at_; }
    void byte(uint8_t value) { *at_++ = value; }
    void varint(uint64_t value) {
        // Seven bits per byte, low bits first, with the high bit marking more to follow; 300
        // becomes 0xAC 0x02.
        for (; value >= 0x80; value >>= 7) *at_++ = static_cast<uint8_t>(value | 0x80);
        *at_++ = static_cast<uint8_t>(value);
    }
    void text(uint8_t key, std::string_view text) {
        byte(key);
        varint(text.size());
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void bytes(const Data& bytes) {
        // The check keeps an empty Data's pointer away from memcpy.
        if (bytes.empty()) return;
        std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    void real(uint8_t key, double number) {
        byte(key);
        std::memcpy(at_, &number, sizeof number);
        at_ += sizeof number;
    }

  private:
    uint8_t* at_;
};

void writeParameter(Writer& out, const PlainParameter& parameter) {
    // Writes exactly the bytes parameterBodySize counted, with the name first, as forEachCarried
    // expects when the fields are read back.
    out.byte(kEventParamKey);
    out.varint(parameter.bodySize);
    out.text(kParamNameKey, *parameter.name);
    const ZDMValue& typed = *parameter.typed;
    if (typed.isDouble()) {
        out.real(kParamDoubleKey, typed.doubleValue());
    } else if (typed.isInt64()) {
        out.byte(kParamIntKey);
        out.varint(static_cast<uint64_t>(typed.int64Value()));
    } else if (typed.isString()) {
        // Non-null here, because parameterBodySize rejected a string whose value is not text.
        out.text(kParamStringKey, *typed.value().asString());
    }
}

bool encodeThroughMessage(const ZDMEvent& event, bool withName, Data& out) {
    auto proto = event.protoEvent();
    // Clearing the name makes the fallback match the nameless plain encoding. When protoBuffer
    // fails, out is left as it was.
    if (!withName) ZDMPBClearField(proto.get(), kEventNameIndex);
    auto encoding = proto->protoBuffer();
    if (!encoding) return false;
    out = std::move(*encoding);
    return true;
}
}  // namespace

namespace zdm_wire {
void putVarint(Data& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
}

void putBytes(Data& out, uint8_t key, const uint8_t* bytes, size_t size) {
    out.push_back(key);
    putVarint(out, size);
    out.insert(out.end(), bytes, bytes + size);
}

bool readLongVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
    value = 0;
    // At most ten bytes are read. The tenth (shift 63) may carry only 0 or 1, so a value wider
    // than 64 bits, running out of input or an eleventh byte all fail. `at` is advanced even on
    // failure.
    for (int shift = 0; at < end && shift < 64; shift += 7) {
        const uint8_t byte = *at++;
        if (shift == 63 && byte > 1) return false;
        value |= uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

bool readParameter(std::string_view bytes, StoredParameter& parameter) {
    const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* end = at + bytes.size();
    bool named = false;
    while (at < end) {
        const uint8_t key = *at++;
        // A non-negative type means a value was already read, so each StoredParameter must start
        // with a negative type.
        const bool valued = parameter.type >= 0;
        std::string_view field;
        // The name and one value may each appear once. A repeated or unknown key, a truncated
        // field or invalid UTF-8 rejects the body. Name and text are views into `bytes` and must
        // not outlive it.
        if (key == kParamNameKey && !named && readField(at, end, field) && isValidUtf8(field)) {
            parameter.name = field;
            // Records whether the name came before the value.
            parameter.namedFirst = !valued;
            named = true;
        } else if (key == kParamStringKey && !valued && readField(at, end, field) && isValidUtf8(field)) {
            parameter.type = ZDMValue::kTypeString;
            parameter.text = field;
        } else if (key == kParamIntKey && !valued && readVarint(at, end, parameter.integer)) {
            parameter.type = ZDMValue::kTypeInt64;
        } else if (key == kParamDoubleKey && !valued && end - at >= ptrdiff_t(sizeof(double))) {
            std::memcpy(&parameter.real, at, sizeof parameter.real);
            at += sizeof parameter.real;
            parameter.type = ZDMValue::kTypeDouble;
        } else {
            return false;
        }
    }
    return named && !parameter.name.empty() && parameter.type >= 0;
}

Value storedValue(const StoredParameter& parameter) {
    // Relies on a successful readParameter: every type other than string and int64 is read as the
    // double.
    switch (parameter.type) {
        case ZDMValue::kTypeString:
            return Value(
                ZDMValue::initWithValueType(ZDMValue::kTypeString, Value(std::string(parameter.text))));
        case ZDMValue::kTypeInt64:
            return Value(ZDMValue::initWithInt64(static_cast<int64_t>(parameter.integer)));
        default:
            return Value(ZDMValue::initWithDouble(parameter.real));
    }
}

// The full EventParam field size the parameter encodes to, as chosen by its stored type.
size_t storedParameterFieldSize(const StoredParameter& parameter) {
    switch (parameter.type) {
        case ZDMValue::kTypeString:
            return parameterFieldSize(parameter.name, lengthFieldSize(parameter.text.size()));
        case ZDMValue::kTypeInt64:
            return parameterFieldSize(parameter.name, varintFieldSize(parameter.integer));
        default:
            return parameterFieldSize(parameter.name, kDoubleFieldSize);
    }
}
}  // namespace zdm_wire

bool ZDMEncodeEvent(const ZDMEvent& event, bool withName, Data& out) {
    // Kept per thread so that its storage serves event after event; emptied before returning, so
    // that it holds no value longer than the event does.
    thread_local std::vector<PlainParameter> parameters;
    const auto size =
        plainSize(event, withName, [](const std::string& name, const ZDMValue* typed, size_t bodySize) {
            parameters.push_back({&name, typed, bodySize});
        });
    if (!size) {
        // Entries gathered before the failing parameter must go before the fallback.
        parameters.clear();
        return encodeThroughMessage(event, withName, out);
    }
    // A single resize to the exact size computed, which the writes below fill completely.
    out.resize(*size);
    Writer writer(out.data());
    // Carried fields go before the decoded ones, the same order decodeCarriedParameters gives.
    writer.bytes(event.carriedParameterFields());
    for (const auto& parameter : parameters) writeParameter(writer, parameter);
    parameters.clear();
    if (withName) writer.text(kEventNameKey, event.name());
    writer.byte(kEventMillisKey);
    writer.varint(millis(event.timestamp()));
    if (hasPrevious(event)) {
        writer.byte(kEventPreviousMillisKey);
        writer.varint(millis(event.previousTimestamp()));
    }
    return true;
}

std::optional<size_t> ZDMPlainEventEncodingSize(const ZDMEvent& event) {
    // The size with the name included, or nullopt when only the message classes could encode the
    // event.
    return plainSize(event, true, [](const std::string&, const ZDMValue*, size_t) {});
}

size_t ZDMPlainEventEncodingSize(const ZDMEvent& event, size_t parametersSize) {
    // For callers that already know the parameters' encoded bytes; only the name and time fields
    // are added.
    return parametersSize + tailSize(event, true);
}
