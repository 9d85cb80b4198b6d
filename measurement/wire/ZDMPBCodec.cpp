#include "measurement/wire/ZDMPBCodec.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "measurement/wire/ZDMPBMessage.h"
#include "platform/foundation/HeapMeter.h"

namespace {

constexpr int32_t kKindMask = ~(ZDMPBFieldTypeOptional | ZDMPBFieldTypeRepeated);

bool isRepeated(int32_t word) {
    return (word & ZDMPBFieldTypeRepeated) != 0;
}

int32_t kindOf(int32_t word) {
    return word & kKindMask;
}

bool holdsBytes(int32_t word) {
    return (kindOf(word) & (ZDMPBFieldTypeString | ZDMPBFieldTypeBytes)) != 0;
}

struct ReleaseDeleter {
    void operator()(void* p) const { HeapMeter::release(p); }
};
using Buffer = std::unique_ptr<void, ReleaseDeleter>;

// The generated struct of one decode or encode, zeroed. On the heap: a recursive decode keeps one
// per level, and the stacks of worker threads are small.
Buffer zeroedStruct(const ZDMPBMessageDescriptor& type) {
    return Buffer(HeapMeter::allocateZeroed(1, type.structSize));
}

// Where field `index` lives in a generated struct, found through nanopb's own iterator.
bool locate(const ZDMPBMessageDescriptor& type, void* generated, int32_t index, pb_field_iter_t& field) {
    return pb_field_iter_begin(&field, type.nanopb, generated) &&
           pb_field_iter_find(&field, type.fields[index].tag);
}

// Counts the recursive messages being decoded on this thread, so that hostile nesting ends in a
// failed decode rather than a stack overflow.
thread_local int tRecursiveDepth = 0;

class NestingGuard {
  public:
    explicit NestingGuard(bool recursive) : counted_(recursive) {
        if (counted_) ++tRecursiveDepth;
    }
    ~NestingGuard() {
        if (counted_) --tRecursiveDepth;
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

  private:
    bool counted_;
};

// Whether one more level of `type` would nest past the limit; the refusal's line is printed here.
bool refusedAsTooDeep(const ZDMPBMessageDescriptor& type) {
    if (!type.recursive || tRecursiveDepth < kZDMPBMaxNesting) return false;
    ZDMPBPrintError("<ERROR> %s decoder failed: nesting too deep", type.name);
    return true;
}

// The repeated elements of the decode running on this thread, counted by the counting passes,
// which meet every element once; a decode not nested in another starts the count afresh.
thread_local int tDecodeDepth = 0;
thread_local size_t tDecodedElements = 0;

class DecodeScope {
  public:
    DecodeScope() {
        if (tDecodeDepth++ == 0) tDecodedElements = 0;
    }
    ~DecodeScope() { --tDecodeDepth; }
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;

  private:
    const ZDMPBFirstErrorOnly oneLine_;  // one refused message, one line
};

// Counts one more element: false, with the decoder's line, once the decode holds too many.
bool countElement(const char* typeName) {
    if (++tDecodedElements <= kZDMPBMaxElements) return true;
    ZDMPBPrintError("<ERROR> %s decoder failed: more than %zu elements", typeName, kZDMPBMaxElements);
    return false;
}

// What the encodes of this process have done, for ZDMPBEncodingWorkSoFar.
std::atomic<uint64_t> gElementsSized{0};
std::atomic<uint64_t> gElementsWritten{0};
// And the decodes and copies, for ZDMPBDecodingWorkSoFar.
std::atomic<uint64_t> gMessagesDecoded{0};
std::atomic<uint64_t> gMessagesCopied{0};

// The sizes of the element messages of the encode running on this thread, each found once. nanopb
// writes a sub-message by sizing it first, so each level of a nested message would size everything
// inside it again, and an encode would cost its depth times its size. Keyed by the element's
// record, which no other record shares and which nothing changes while the encode runs; an encode
// begun inside another (none is) would share its sizes.
using ElementSizes = std::unordered_map<const ZDMPBMessageInfo*, size_t>;
thread_local ElementSizes* tElementSizes = nullptr;

class EncodeScope {
  public:
    EncodeScope() : outermost_(tElementSizes == nullptr) {
        if (outermost_) tElementSizes = &sizes_;
    }
    ~EncodeScope() {
        if (outermost_) tElementSizes = nullptr;
    }
    EncodeScope(const EncodeScope&) = delete;
    EncodeScope& operator=(const EncodeScope&) = delete;

  private:
    const bool outermost_;
    ElementSizes sizes_;
};

// Writes the filled struct of one element into `stream` as the `size` bytes that follow its length,
// through a stream of that length, as nanopb writes a sub-message once it knows its size.
bool writeElement(const ZDMPBMessageDescriptor& type, pb_ostream_t* stream, const void* encoded,
                  size_t size) {
    if (stream->bytes_written + size > stream->max_size) PB_RETURN_ERROR(stream, "stream full");
    pb_ostream_t element = PB_OSTREAM_SIZING;
    element.callback = stream->callback;
    element.state = stream->state;
    element.max_size = size;
    const bool written = pb_encode(&element, type.nanopb, encoded);
    stream->bytes_written += element.bytes_written;
    stream->state = element.state;
#ifndef PB_NO_ERRMSG
    stream->errmsg = element.errmsg;
#endif
    if (element.bytes_written != size) PB_RETURN_ERROR(stream, "submsg size changed");
    gElementsWritten.fetch_add(1, std::memory_order_relaxed);
    return written;
}

// One element of a repeated message field: its key, its length and its fields. A sizing stream
// (the encode's first pass, or nanopb sizing an embedded message that holds elements) takes the
// kept size without looking inside the element again.
bool encodeElement(const ZDMPBMessageDescriptor& type, pb_ostream_t* stream, const pb_field_t* field,
                   const ZDMPBMessageInfo* element) {
    ElementSizes* sizes = tElementSizes;
    std::optional<size_t> size;
    if (sizes) {
        if (const auto kept = sizes->find(element); kept != sizes->end()) size = kept->second;
    }
    const bool sizing = stream->callback == nullptr;
    Buffer encoded;
    if (!size || !sizing) {
        encoded = zeroedStruct(type);
        if (!encoded || !zdmpb::fillEncoder(type, element, encoded.get())) return false;
    }
    if (!size) {
        pb_ostream_t counting = PB_OSTREAM_SIZING;
        if (!pb_encode(&counting, type.nanopb, encoded.get())) {
#ifndef PB_NO_ERRMSG
            stream->errmsg = counting.errmsg;
#endif
            return false;
        }
        gElementsSized.fetch_add(1, std::memory_order_relaxed);
        size = counting.bytes_written;
        if (sizes) sizes->emplace(element, *size);
    }
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, *size)) return false;
    if (sizing) return pb_write(stream, nullptr, *size);
    return writeElement(type, stream, encoded.get(), *size);
}

void storeScalar(int32_t word, const void* data, void** value) {
    switch (kindOf(word)) {
        case ZDMPBFieldTypeBool:
            ZDMPBSetBoolValue(value, *static_cast<const bool*>(data));
            return;
        case ZDMPBFieldTypeEnum:
        case ZDMPBFieldTypeInt32:
        case ZDMPBFieldTypeUInt32:
            ZDMPBSetUInt32Value(value, *static_cast<const uint32_t*>(data));
            return;
        case ZDMPBFieldTypeInt64:
        case ZDMPBFieldTypeUInt64:
            ZDMPBSetUInt64Value(value, *static_cast<const uint64_t*>(data));
            return;
        case ZDMPBFieldTypeFloat:
            ZDMPBSetFloatValue(value, *static_cast<const float*>(data));
            return;
        case ZDMPBFieldTypeDouble:
            ZDMPBSetDoubleValue(value, *static_cast<const double*>(data));
            return;
        default:
            return;
    }
}

void loadScalar(int32_t word, const void* cell, void* data) {
    if (kindOf(word) == ZDMPBFieldTypeFloat) {  // the one 4-byte cell
        *static_cast<float*>(data) = ZDMPBCellFloat(cell);
        return;
    }
    const uint64_t bits = ZDMPBCellBits(cell);
    switch (kindOf(word)) {
        case ZDMPBFieldTypeBool:
            *static_cast<bool*>(data) = (bits & 0xFF) != 0;
            return;
        case ZDMPBFieldTypeEnum:
        case ZDMPBFieldTypeInt32:
        case ZDMPBFieldTypeUInt32: {
            const auto v = static_cast<uint32_t>(bits);
            std::memcpy(data, &v, sizeof v);
            return;
        }
        case ZDMPBFieldTypeInt64:
        case ZDMPBFieldTypeUInt64:
            std::memcpy(data, &bits, sizeof bits);
            return;
        case ZDMPBFieldTypeDouble:
            *static_cast<double*>(data) = ZDMPBCellDouble(cell);
            return;
        default:
            return;
    }
}

// A copy of one cell, string slot or record into a fresh destination pointer.
bool copyValue(const ZDMPBFieldDescriptor& field, int32_t word, const void* source, void** destination) {
    if (!source) return false;
    const int32_t kind = kindOf(word);
    if (kind == ZDMPBFieldTypeMessage) {
        return zdmpb::copyMessageInfo(*field.message, reinterpret_cast<ZDMPBMessageInfo**>(destination),
                                      static_cast<const ZDMPBMessageInfo*>(source));
    }
    if (holdsBytes(word)) {
        const auto* slot = static_cast<const ZDMPBStringSlot*>(source);
        // A slot without bytes stays one: it must not turn into a present empty text.
        if (!slot->bytes) {
            *destination = HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot));
            return *destination != nullptr;
        }
        ZDMPBSetStringValue(destination, slot->bytes, slot->length);
        return *destination != nullptr;
    }
    if (kind == ZDMPBFieldTypeFloat) {
        ZDMPBSetFloatValue(destination, ZDMPBCellFloat(source));
    } else {
        ZDMPBSetUInt64Value(destination, ZDMPBCellBits(source));
    }
    return *destination != nullptr;
}

void freeElement(const ZDMPBFieldDescriptor& field, int32_t word, void* element) {
    if (kindOf(word) == ZDMPBFieldTypeMessage) {
        if (element) zdmpb::deallocMessageInfo(*field.message, static_cast<ZDMPBMessageInfo*>(element));
        return;
    }
    if (holdsBytes(word)) ZDMPBClearString(static_cast<ZDMPBStringSlot*>(element));
    HeapMeter::release(element);
}

// Reads the rest of the stream as one string into `slot`, within the size limit.
bool readString(pb_istream_t* stream, ZDMPBStringSlot* slot) {
    const size_t length = stream->bytes_left;
    if (length > kZDMPBMaxStringLength) {
        ZDMPBPrintError("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                        static_cast<int>(kZDMPBMaxStringLength));
        return false;
    }
    // Never a NULL buffer, not even for an empty text: a slot without bytes means no text.
    auto* bytes = static_cast<uint8_t*>(HeapMeter::allocateZeroed(length > 0 ? length : 1, 1));
    if (!bytes) return false;
    if (!pb_read(stream, bytes, length)) {
        HeapMeter::release(bytes);
        return false;
    }
    slot->bytes = bytes;
    slot->length = static_cast<uint32_t>(length);
    return true;
}

bool skipRest(pb_istream_t* stream) {
    return pb_read(stream, nullptr, stream->bytes_left);
}

// The element the filling pass writes next, or nullptr when the input holds more elements than
// the counting pass saw.
void** nextElement(ZDMPBRepeatedSlot* slot) {
    if (slot->cursor >= slot->count) return nullptr;
    return &slot->elements[slot->cursor++];
}

// Every stream the decoder meets reads memory: decode makes it from the bytes and nanopb narrows
// it to each field. A copy of such a stream reads the same bytes again without moving the original,
// which is what lets an element be counted and then filled in place.
bool readsMemory(const pb_istream_t* stream) {
    static const auto memoryRead = pb_istream_from_buffer(nullptr, 0).callback;
    return stream->callback == memoryRead;
}

// Decodes one message from the whole of `stream`, in the two passes where it has repeated fields.
bool decodeStream(const ZDMPBMessageDescriptor& type, pb_istream_t* stream, ZDMPBMessageInfo* info) {
    gMessagesDecoded.fetch_add(1, std::memory_order_relaxed);
    Buffer decoded = zeroedStruct(type);
    if (!decoded || !zdmpb::setDecoders(type, info, decoded.get())) {
        ZDMPBPrintError("<ERROR> %s decoder failed: Unable to set decoders", type.name);
        return false;
    }
    if (type.passes == 2) {
        pb_istream_t counting = *stream;
        if (!pb_decode(&counting, type.nanopb, decoded.get())) {
            ZDMPBPrintError("<ERROR> %s decoder failed: %s", type.name, PB_GET_ERROR(&counting));
            return false;
        }
        if (!zdmpb::allocArrays(type, info)) {
            ZDMPBPrintError("<ERROR> %s decoder failed: Unable to allocate arrays", type.name);
            return false;
        }
    }
    if (!pb_decode(stream, type.nanopb, decoded.get())) {
        ZDMPBPrintError("<ERROR> %s decoder failed: %s", type.name, PB_GET_ERROR(stream));
        return false;
    }
    zdmpb::copyDecodedScalars(type, decoded.get(), info);
    return true;
}

}  // namespace

namespace zdmpb {

bool initMessageInfo(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* info) {
    if (!info) return false;
    info->name = type.name;
    info->fieldTypeWords = type.typeWords;
    info->fieldValues = static_cast<void**>(
        HeapMeter::allocateZeroed(type.fieldCount > 0 ? type.fieldCount : 1, sizeof(void*)));
    if (!info->fieldValues) return false;
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        if (!isRepeated(type.typeWords[i])) continue;
        info->fieldValues[i] = HeapMeter::allocateZeroed(1, sizeof(ZDMPBRepeatedSlot));
        if (!info->fieldValues[i]) return false;
    }
    return true;
}

bool allocArrays(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* info) {
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const int32_t word = type.typeWords[i];
        if (!isRepeated(word)) continue;
        auto* slot = static_cast<ZDMPBRepeatedSlot*>(info->fieldValues[i]);
        if (!slot) {
            ZDMPBPrintError("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", type.name,
                            type.fields[i].name);
            return false;
        }
        if (slot->count > 0) {
            slot->elements = static_cast<void**>(HeapMeter::allocateZeroed(slot->count, sizeof(void*)));
            if (!slot->elements) return false;
        }
        slot->cursor = 0;
    }
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const int32_t word = type.typeWords[i];
        if (isRepeated(word) || kindOf(word) != ZDMPBFieldTypeMessage || !info->fieldValues[i]) continue;
        if (type.fields[i].message->passes == 2)
            allocArrays(*type.fields[i].message, static_cast<ZDMPBMessageInfo*>(info->fieldValues[i]));
    }
    return true;
}

void copyDecodedScalars(const ZDMPBMessageDescriptor& type, void* decoded, ZDMPBMessageInfo* info) {
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const int32_t word = type.typeWords[i];
        if (isRepeated(word) || holdsBytes(word)) continue;
        pb_field_iter_t field;
        if (!locate(type, decoded, i, field)) continue;
        const bool present = *static_cast<const bool*>(field.pSize);
        if (kindOf(word) == ZDMPBFieldTypeMessage) {
            auto* sub = static_cast<ZDMPBMessageInfo*>(info->fieldValues[i]);
            if (present && sub) {
                copyDecodedScalars(*type.fields[i].message, field.pData, sub);
            } else {
                if (sub) deallocMessageInfo(*type.fields[i].message, sub);
                info->fieldValues[i] = nullptr;
            }
        } else if (present) {
            storeScalar(word, field.pData, &info->fieldValues[i]);
        }
    }
}

bool deallocMessageField(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* info, int32_t index) {
    if (!info || !info->fieldValues) return false;
    if (index < 0 || index >= type.fieldCount) {
        ZDMPBPrintError("<ERROR> %s: Cannot deallocate field %d: Unknown field", type.name, index);
        return false;
    }
    const int32_t word = type.typeWords[index];
    const ZDMPBFieldDescriptor& field = type.fields[index];
    void*& value = info->fieldValues[index];
    if (isRepeated(word)) {
        auto* slot = static_cast<ZDMPBRepeatedSlot*>(value);
        if (!slot) return true;
        for (uint32_t k = 0; k < slot->count && slot->elements; ++k)
            freeElement(field, word, slot->elements[k]);
        ZDMPBClearBytes(slot);
        return true;
    }
    if (!value) return true;
    if (kindOf(word) == ZDMPBFieldTypeMessage) {
        deallocMessageInfo(*field.message, static_cast<ZDMPBMessageInfo*>(value));
    } else {
        if (holdsBytes(word)) ZDMPBClearString(static_cast<ZDMPBStringSlot*>(value));
        HeapMeter::release(value);
    }
    value = nullptr;
    return true;
}

bool deallocMessageInfo(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* info) {
    if (!info) return false;
    if (info->fieldValues) {
        for (int32_t i = 0; i < type.fieldCount; ++i) {
            if (!deallocMessageField(type, info, i)) return false;
            HeapMeter::release(info->fieldValues[i]);  // the emptied repeated slot; NULL for the others
            info->fieldValues[i] = nullptr;
        }
        HeapMeter::release(info->fieldValues);
    }
    HeapMeter::release(info);
    return true;
}

bool copyMessageInfo(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo** destination,
                     const ZDMPBMessageInfo* source) {
    if (!destination || !source || !source->fieldValues) return false;
    gMessagesCopied.fetch_add(1, std::memory_order_relaxed);
    if (*destination) deallocMessageInfo(type, *destination);
    *destination = static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
    if (!*destination) return false;
    ZDMPBMessageInfo* copy = *destination;
    if (!initMessageInfo(type, copy)) return false;
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const void* value = source->fieldValues[i];
        if (!value) continue;
        const int32_t word = type.typeWords[i];
        if (!isRepeated(word)) {
            if (!copyValue(type.fields[i], word, value, &copy->fieldValues[i])) return false;
            continue;
        }
        const auto* from = static_cast<const ZDMPBRepeatedSlot*>(value);
        auto* to = static_cast<ZDMPBRepeatedSlot*>(copy->fieldValues[i]);
        if (from->count == 0) continue;
        if (!from->elements) return false;
        to->elements = static_cast<void**>(HeapMeter::allocateZeroed(from->count, sizeof(void*)));
        if (!to->elements) return false;
        to->count = from->count;
        for (uint32_t k = 0; k < from->count; ++k) {
            if (!copyValue(type.fields[i], word, from->elements[k], &to->elements[k])) return false;
        }
    }
    return true;
}

bool setDecoders(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* info, void* decoded) {
    if (!info || !info->fieldValues) return false;
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const int32_t word = type.typeWords[i];
        const bool repeated = isRepeated(word);
        if (!repeated && !holdsBytes(word) && kindOf(word) != ZDMPBFieldTypeMessage) continue;
        pb_field_iter_t field;
        if (!locate(type, decoded, i, field)) return false;
        if (repeated) {
            auto* slot = static_cast<ZDMPBRepeatedSlot*>(info->fieldValues[i]);
            if (!slot) return false;
            ZDMPBClearBytes(slot);
            auto* callback = static_cast<pb_callback_t*>(field.pData);
            callback->funcs.decode = kindOf(word) == ZDMPBFieldTypeMessage
                                         ? type.fields[i].message->decodeRepeated
                                     : holdsBytes(word) ? ZDMPBDecodeRepeatedString
                                                        : ZDMPBDecodeRepeatedVarint;
            callback->arg = slot;
        } else if (holdsBytes(word)) {
            auto* callback = static_cast<pb_callback_t*>(field.pData);
            callback->funcs.decode = ZDMPBDecodeStringField;
            callback->arg = &info->fieldValues[i];
        } else {
            const ZDMPBMessageDescriptor& child = *type.fields[i].message;
            deallocMessageField(type, info, i);
            auto* sub =
                static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
            if (!sub) return false;
            info->fieldValues[i] = sub;
            if (!initMessageInfo(child, sub) || !setDecoders(child, sub, field.pData)) return false;
        }
    }
    return true;
}

bool decode(const ZDMPBMessageDescriptor& type, const uint8_t* bytes, size_t length, ZDMPBMessageInfo* info) {
    if (!info) {
        ZDMPBPrintError("<ERROR> %s decoder failed: message_info is NULL", type.name);
        return false;
    }
    const DecodeScope scope;
    if (refusedAsTooDeep(type)) return false;
    const NestingGuard nesting(type.recursive);
    pb_istream_t stream = pb_istream_from_buffer(bytes, length);
    return decodeStream(type, &stream, info);
}

bool decodeRepeated(const ZDMPBMessageDescriptor& type, pb_istream_t* stream, void** arg) {
    auto* slot = arg ? static_cast<ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot) {
        ZDMPBPrintError("<ERROR> %s decoder failed: Invalid arg parameter", type.name);
        return false;
    }
    // A level too deep is refused where its parent's counting pass first meets it, before anything
    // is allocated for it; its elements are then decoded from their parent's bytes, never from a
    // copy, so that hostile nesting costs neither memory nor time in proportion to what it holds.
    if (refusedAsTooDeep(type)) return false;
    if (!slot->elements) {
        if (!skipRest(stream)) {
            ZDMPBPrintError("<ERROR> %s decoder failed: %s", type.name, PB_GET_ERROR(stream));
            return false;
        }
        ++slot->count;
        return countElement(type.name);
    }
    const NestingGuard nesting(type.recursive);
    if (!readsMemory(stream)) {
        ZDMPBPrintError("<ERROR> %s decoder failed: Unable to extract buffer from stream", type.name);
        return false;
    }
    void** element = nextElement(slot);
    if (!element) return false;
    auto* info = static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
    if (!info) return false;
    *element = info;
    if (!initMessageInfo(type, info)) {
        deallocMessageInfo(type, info);
        *element = nullptr;
        ZDMPBPrintError("<ERROR> %s decoder failed: Unable to initialize MessageInfo", type.name);
        return false;
    }
    if (!decodeStream(type, stream, info)) {
        ZDMPBPrintError("<ERROR> %s decoder failed: Unable to decode repeated %s", type.name, type.name);
        return false;
    }
    return true;
}

bool fillEncoder(const ZDMPBMessageDescriptor& type, const ZDMPBMessageInfo* info, void* encoded) {
    if (!info || !info->fieldValues) return false;
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        const int32_t word = type.typeWords[i];
        void* value = info->fieldValues[i];
        const bool repeated = isRepeated(word);
        if (repeated && !value) {
            ZDMPBPrintError("<ERROR> %s Encoder: '%s' should have been allocated", type.name,
                            type.fields[i].name);
            return false;
        }
        if (!value || (repeated && static_cast<const ZDMPBRepeatedSlot*>(value)->count == 0)) continue;
        pb_field_iter_t field;
        if (!locate(type, encoded, i, field)) return false;
        if (repeated) {
            auto* callback = static_cast<pb_callback_t*>(field.pData);
            callback->funcs.encode = kindOf(word) == ZDMPBFieldTypeMessage
                                         ? type.fields[i].message->encodeRepeated
                                     : holdsBytes(word) ? ZDMPBEncodeRepeatedString
                                                        : ZDMPBEncodeRepeatedVarint;
            callback->arg = value;
        } else if (holdsBytes(word)) {
            auto* callback = static_cast<pb_callback_t*>(field.pData);
            callback->funcs.encode = ZDMPBEncodeStringField;
            callback->arg = value;
        } else if (kindOf(word) == ZDMPBFieldTypeMessage) {
            *static_cast<bool*>(field.pSize) = true;
            if (!fillEncoder(*type.fields[i].message, static_cast<const ZDMPBMessageInfo*>(value),
                             field.pData))
                return false;
        } else {
            *static_cast<bool*>(field.pSize) = true;
            loadScalar(word, value, field.pData);
        }
    }
    return true;
}

int32_t encode(const ZDMPBMessageDescriptor& type, const ZDMPBMessageInfo* info, uint8_t** buffer) {
    if (!buffer) return -1;
    Buffer encoded = zeroedStruct(type);
    if (!encoded || !fillEncoder(type, info, encoded.get())) return -1;
    return ZDMPBEncodeToBuffer(type.nanopb, encoded.get(), buffer);
}

bool encodeRepeated(const ZDMPBMessageDescriptor& type, pb_ostream_t* stream, const pb_field_t* field,
                    void* const* arg) {
    const auto* slot = arg ? static_cast<const ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot) return false;
    if (slot->count > 0 && !slot->elements) return false;
    for (uint32_t k = 0; k < slot->count; ++k) {
        if (!encodeElement(type, stream, field, static_cast<const ZDMPBMessageInfo*>(slot->elements[k])))
            return false;
    }
    return true;
}

bool fieldsAsReceived(const ZDMPBMessageDescriptor& type, const uint8_t* bytes, size_t length,
                      std::initializer_list<int32_t> without, Data* kept) {
    const auto keeps = [&](uint32_t tag) {
        for (int32_t i = 0; i < type.fieldCount; ++i)
            if (type.fields[i].tag == tag)
                return std::find(without.begin(), without.end(), i) == without.end();
        return false;  // no index: the decoder reads past it
    };
    kept->clear();
    kept->reserve(length);
    pb_istream_t stream = pb_istream_from_buffer(bytes, length);
    while (stream.bytes_left > 0) {
        const size_t start = length - stream.bytes_left;
        pb_wire_type_t wireType;
        uint32_t tag = 0;
        bool end = false;
        // The decoder refuses a zero key as it refuses a field it cannot skip.
        if (!pb_decode_tag(&stream, &wireType, &tag, &end) || tag == 0 || !pb_skip_field(&stream, wireType))
            return false;
        if (keeps(tag)) kept->insert(kept->end(), bytes + start, bytes + (length - stream.bytes_left));
    }
    return true;
}

}  // namespace zdmpb

bool ZDMPBDecodeStringField(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto** value = arg ? static_cast<void**>(*arg) : nullptr;
    if (!value) return false;
    if (auto* slot = static_cast<ZDMPBStringSlot*>(*value)) {
        // The first occurrence wins; the filling pass meets every string a second time.
        if (slot->bytes) return skipRest(stream);
        ZDMPBPrintError("<ERROR> String decoder failed: string data is NULL");
        return false;
    }
    auto* slot = static_cast<ZDMPBStringSlot*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot)));
    if (!slot) return false;
    *value = slot;
    return readString(stream, slot);
}

bool ZDMPBDecodeRepeatedString(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* slot = arg ? static_cast<ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot) return false;
    if (!slot->elements) {
        if (!skipRest(stream)) return false;
        ++slot->count;
        return countElement("String");
    }
    void** element = nextElement(slot);
    if (!element) return false;
    auto* string = static_cast<ZDMPBStringSlot*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot)));
    if (!string) return false;
    *element = string;
    return readString(stream, string);
}

bool ZDMPBDecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* slot = arg ? static_cast<ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot) return false;
    uint64_t v = 0;
    if (!pb_decode_varint(stream, &v)) return false;
    if (!slot->elements) {
        ++slot->count;
        return countElement("Varint");
    }
    void** element = nextElement(slot);
    if (!element) return false;
    ZDMPBSetUInt64Value(element, v);
    return *element != nullptr;
}

bool ZDMPBEncodeStringField(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* slot = arg ? static_cast<const ZDMPBStringSlot*>(*arg) : nullptr;
    if (!slot || !slot->bytes) return false;
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, slot->bytes, slot->length);
}

bool ZDMPBEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* slot = arg ? static_cast<const ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot) return false;
    if (slot->count == 0) return true;
    if (!slot->elements) return false;
    for (uint32_t k = 0; k < slot->count; ++k) {
        void* element = slot->elements[k];
        if (!ZDMPBEncodeStringField(stream, field, &element)) return false;
    }
    return true;
}

bool ZDMPBEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* slot = arg ? static_cast<const ZDMPBRepeatedSlot*>(*arg) : nullptr;
    if (!slot || !slot->elements) return false;
    for (uint32_t k = 0; k < slot->count; ++k) {
        if (!slot->elements[k]) return false;
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_varint(stream, ZDMPBCellBits(slot->elements[k])))
            return false;
    }
    return true;
}

int32_t ZDMPBEncodeToBuffer(const pb_msgdesc_t* fields, const void* encoded, uint8_t** buffer) {
    if (!buffer) return -1;
    // The sizing pass finds the size of every element and the writing pass writes each with it.
    const EncodeScope scope;
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    pb_encode(&sizing, fields, encoded);
    const size_t size = sizing.bytes_written;
    if (size > INT32_MAX) return -1;
    // One byte at least, so that an empty message is a buffer of length 0 and not a failure.
    *buffer = static_cast<uint8_t*>(HeapMeter::allocateZeroed(size > 0 ? size : 1, 1));
    if (!*buffer) return -1;
    pb_ostream_t stream = pb_ostream_from_buffer(*buffer, size);
    if (!pb_encode(&stream, fields, encoded)) {
        HeapMeter::release(*buffer);
        *buffer = nullptr;
        return -1;
    }
    return static_cast<int32_t>(stream.bytes_written);
}

ZDMPBEncodingWork ZDMPBEncodingWorkSoFar() {
    return {gElementsSized.load(std::memory_order_relaxed), gElementsWritten.load(std::memory_order_relaxed)};
}

ZDMPBDecodingWork ZDMPBDecodingWorkSoFar() {
    return {gMessagesDecoded.load(std::memory_order_relaxed),
            gMessagesCopied.load(std::memory_order_relaxed)};
}

std::optional<Data> ZDMPBFieldsAsReceived(const ZDMPBMessageDescriptor& type, const Data& bytes,
                                          std::initializer_list<int32_t> without) {
    Data kept;
    if (!zdmpb::fieldsAsReceived(type, bytes.data(), bytes.size(), without, &kept)) return std::nullopt;
    return kept;
}
