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

using namespace zdm_wire;

namespace {

// Event fields by index.
constexpr int32_t kEventNameIndex = 1;

struct PlainParameter {
    const std::string* name;
    const ZDMValue* typed;
    size_t bodySize;
};

// The size of a parameter's EventParam body (its name and value fields); nullopt for one only the
// message classes write (an array, or a value that is no ZDMValue, which they log and leave out).
std::optional<size_t> parameterBodySize(const std::string& name, const ZDMValue* typed) {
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
    size_t size = 1 + varintSize(millis(event.timestamp()));
    if (withName) size += 1 + varintSize(event.name().size()) + event.name().size();
    if (hasPrevious(event)) size += 1 + varintSize(millis(event.previousTimestamp()));
    return size;
}

// The whole encoding's size, each parameter offered to `visit` with its typed value and its body
// size; nullopt for an event only the message classes write.
template <class Visit>
std::optional<size_t> plainSize(const ZDMEvent& event, bool withName, Visit&& visit) {
    size_t size = tailSize(event, withName);
    for (const auto& [name, value] : event.parameters()) {
        const ZDMValue* typed = ZDMValue::heldBy(value);
        const auto bodySize = parameterBodySize(name, typed);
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
        for (; value >= 0x80; value >>= 7) *at_++ = static_cast<uint8_t>(value | 0x80);
        *at_++ = static_cast<uint8_t>(value);
    }
    void text(uint8_t key, std::string_view text) {
        byte(key);
        varint(text.size());
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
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
        out.text(kParamStringKey, *typed.value().asString());
    }
}

bool encodeThroughMessage(const ZDMEvent& event, bool withName, Data& out) {
    auto proto = event.protoEvent();
    if (!withName) ZDMPBClearField(proto.get(), kEventNameIndex);
    auto encoding = proto->protoBuffer();
    if (!encoding) return false;
    out = std::move(*encoding);
    return true;
}
}  // namespace

namespace zdm_wire {
size_t varintSize(uint64_t value) {
    size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

void putVarint(Data& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
}

void putBytes(Data& out, uint8_t key, const uint8_t* bytes, size_t size) {
    out.push_back(key);
    putVarint(out, size);
    out.insert(out.end(), bytes, bytes + size);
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
        parameters.clear();
        return encodeThroughMessage(event, withName, out);
    }
    out.resize(*size);
    Writer writer(out.data());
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
    return plainSize(event, true, [](const std::string&, const ZDMValue*, size_t) {});
}

size_t ZDMPlainEventEncodingSize(const ZDMEvent& event, size_t parametersSize) {
    return parametersSize + tailSize(event, true);
}
