/*
 * Provides typed get, set, clear and presence accessors over a message record whose fields are an
 * array of untyped slots, each described by a per-field type word. Every accessor first resolves
 * its field through one shared check of record, index and kind, then reads or writes the slot.
 * Scalars live in cells read by bit pattern, strings and bytes in slots with a byte pointer and
 * length, sub-messages as nested records, and repeated fields in a slot holding an element-pointer
 * array. Getters fall back to false, zero or an empty optional when a check fails or the slot is
 * empty, and setters leave the field untouched on a failed check. Array reads and writes convert
 * each element through one pair of helpers, and a failed array write leaves the field empty.
 */
#include "measurement/wire/ZDMPBAccessors.h"

#include <cstring>

#include "measurement/wire/ZDMPBCodec.h"
#include "measurement/wire/ZDMPBMessage.h"
#include "platform/foundation/HeapMeter.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Unicode.h"
#include "platform/foundation/ValueClassName.h"

namespace {

// Repeated-ness is a flag bit of the type word apart from the element kind, so it is tested on its
// own rather than through the kind masks below.
bool isRepeatedWord(int32_t w) {
    return (w & ZDMPBFieldTypeRepeated) != 0;
}

// One field of a message, reached after the checks every accessor makes.
struct Field {
    ZDMPBMessageInfo* info;
    int32_t index;
    int32_t word;
    // Returns a reference into the record's slot array, so assigning through it replaces the
    // pointer stored in the message itself.
    void*& value() const { return info->fieldValues[index]; }
};

// Yields the record only when the message exists, has a record and that record has its slot array;
// every accessor treats a null result as an uninitialized message.
ZDMPBMessageInfo* recordOf(const NANOMessageBase* message) {
    ZDMPBMessageInfo* info = message ? message->messageInfo() : nullptr;
    return info && info->fieldValues ? info : nullptr;
}

bool inRange(const NANOMessageBase* message, const ZDMPBMessageInfo* info, int32_t index) {
    // The bound comes from the descriptor, not the record: with a fieldCount of 5, indices 0
    // through 4 pass, while 5 or -1 is logged and refused.
    if (index >= 0 && index < message->messageDescriptor().fieldCount) return true;
    NSLog("<Nano/Failure> Field ID is out of range. Message: %s, field ID: %d", info->name, index);
    return false;
}

// `kind` names the accessor's kind in the failure text; nullptr for the repeated accessors.
std::optional<Field> field(const NANOMessageBase* message, int32_t index, const char* op,
                           bool (*accepts)(int32_t), const char* kind) {
    // Checks run in a fixed order, record then index then kind, because the index check reads the
    // record's name and the kind check indexes its type words.
    ZDMPBMessageInfo* info = recordOf(message);
    if (!info) {
        NSLog("ProtocolBuffer message hasn't been initialized. %s can't be performed", op);
        return std::nullopt;
    }
    if (!inRange(message, info, index)) return std::nullopt;
    const int32_t word = info->fieldTypeWords[index];
    if (!accepts(word)) {
        if (kind)
            NSLog("<Nano/Failure> Field type isn't a scalar %s. Message: %s, field ID: %d", kind, info->name,
                  index);
        else
            NSLog("<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d", info->name, index);
        return std::nullopt;
    }
    // The returned Field keeps the record pointer, so value() on it still writes through to the
    // live slot.
    return Field{info, index, word};
}

// Used where any kind is acceptable, such as clearing, or where the caller inspects the word
// itself afterwards.
bool anyWord(int32_t) {
    return true;
}
bool boolWord(int32_t w) {
    return (w & 0x28) == ZDMPBFieldTypeBool;
}
bool int32Word(int32_t w) {
    return (w & 0x1C0) != 0 && !isRepeatedWord(w);
}
bool int64Word(int32_t w) {
    return (w & 0x600) != 0 && !isRepeatedWord(w);
}
bool floatWord(int32_t w) {
    return (w & 0x808) == ZDMPBFieldTypeFloat;
}
bool doubleWord(int32_t w) {
    return (w & 0x1008) == ZDMPBFieldTypeDouble;
}
bool stringWord(int32_t w) {
    return (w & 0x2008) == ZDMPBFieldTypeString;
}
// Reading a slot as bytes is safe for string fields too; any other kind would read a cell as one.
bool bytesWord(int32_t w) {
    return (w & (ZDMPBFieldTypeBytes | ZDMPBFieldTypeString)) != 0 && !isRepeatedWord(w);
}
bool messageWord(int32_t w) {
    return (w & 0x4008) == ZDMPBFieldTypeMessage;
}
bool repeatedWord(int32_t w) {
    return isRepeatedWord(w);
}

void clear(const NANOMessageBase* message, const Field& f) {
    // Frees one field through the message's own deallocation function; used by ClearField and
    // before a setter replaces or empties a value.
    message->deallocMessageFieldFn()(f.info, f.index);
}

const char* expectedMessageName(const NANOMessageBase* message, int32_t index) {
    // Looks up this field's element descriptor in the parent's descriptor; a field without one
    // yields an empty name.
    const ZDMPBMessageDescriptor* element = message->messageDescriptor().fields[index].message;
    return element ? element->name : "";
}

}  // namespace

// Forwards to the shared class-name helper; the type-mismatch logs below use it to name the
// offending value.
std::string ZDMPBClassNameOf(const Value& value) {
    return classNameOf(value);
}

namespace {

std::optional<Value> elementValue(int32_t word, const void* element, const ZDMPBClass* elementClass) {
    // Pointer-backed kinds and float are not read as a raw cell, so bits stays 0 for them and only
    // the integer and bool branches use it.
    const uint64_t bits =
        (word & (ZDMPBFieldTypeString | ZDMPBFieldTypeBytes | ZDMPBFieldTypeMessage | ZDMPBFieldTypeFloat)) !=
                0
            ? 0
            : ZDMPBCellBits(element);
    // The first flag that matches decides the conversion, so the order of these tests matters for
    // a word carrying more than one kind flag; bool looks only at the low byte.
    if (word & ZDMPBFieldTypeBool) return Value((bits & 0xFF) != 0);
    // Signed 32-bit kinds keep the low 32 bits and reinterpret them, so bits 0xFFFFFFFF becomes
    // -1.
    if (word & ZDMPBFieldTypeInt32) return Value(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    if (word & ZDMPBFieldTypeUInt32) return Value(static_cast<uint32_t>(bits));
    if (word & ZDMPBFieldTypeInt64) return Value(static_cast<long long>(bits));
    if (word & ZDMPBFieldTypeUInt64) return Value(static_cast<unsigned long long>(bits));
    if (word & ZDMPBFieldTypeFloat) return Value(static_cast<double>(ZDMPBCellFloat(element)));
    if (word & ZDMPBFieldTypeDouble) return Value(ZDMPBCellDouble(element));
    if (word & ZDMPBFieldTypeEnum) return Value(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    if (word & (ZDMPBFieldTypeString | ZDMPBFieldTypeBytes)) {
        const auto* slot = static_cast<const ZDMPBStringSlot*>(element);
        // A slot with no bytes is treated as empty rather than failing, giving an empty Data or
        // string.
        const char* start = slot->bytes ? reinterpret_cast<const char*>(slot->bytes) : "";
        const size_t length = slot->bytes ? slot->length : 0;
        if (word & ZDMPBFieldTypeBytes) return Value(Data(start, start + length));
        std::string_view text(start, length);
        // Text that isn't valid UTF-8 yields no value, and ZDMPBGetArray then drops that element.
        if (!isValidUtf8(text)) return std::nullopt;
        return Value(std::string(text));
    }
    if (word & ZDMPBFieldTypeMessage) {
        if (!elementClass || !elementClass->initWithMessageInfo) {
            NSLog("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
                  elementClass ? elementClass->name : "(null)");
            return std::nullopt;
        }
        // The element record is handed to the class's initializer; a null result drops the
        // element.
        auto object = elementClass->initWithMessageInfo(static_cast<const ZDMPBMessageInfo*>(element));
        if (!object) return std::nullopt;
        return Value(std::shared_ptr<const Object>(std::move(object)));
    }
    NSLog("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", word);
    return std::nullopt;
}

// Converts one element into a fresh `*element`; false (after logging) when it has the wrong kind.
// A partly built message copy stays in `*element` for the caller to free.
bool storeElement(const NANOMessageBase* message, const Field& f, const Value& item, void** element) {
    const int32_t w = f.word;
    auto refuse = [&](const char* expectation) {
        NSLog("<ERROR> Invalid object type. %s. Type: %s", expectation, ZDMPBClassNameOf(item).c_str());
        return false;
    };
    // Numeric kinds write a new cell into *element through the setters; the check after the chain
    // reports failure if no cell was produced.
    if (w & ZDMPBFieldTypeBool) {
        if (!item.isNumber()) return refuse("Boolean fields expect NSNumber");
        ZDMPBSetBoolValue(element, *item.asBool());
    } else if (w & (ZDMPBFieldTypeInt32 | ZDMPBFieldTypeUInt32)) {
        if (!item.isNumber()) return refuse("Int32 fields expect NSNumber");
        // Signed and unsigned 32-bit values share one store: -1 is kept as bits 0xFFFFFFFF and
        // later reads back as -1 or 4294967295 depending on the field's kind.
        ZDMPBSetUInt32Value(element, static_cast<uint32_t>(*item.asInteger()));
    } else if (w & (ZDMPBFieldTypeInt64 | ZDMPBFieldTypeUInt64)) {
        if (!item.isNumber()) return refuse("Int64 fields expect NSNumber");
        ZDMPBSetUInt64Value(element, static_cast<uint64_t>(*item.asInteger()));
    } else if (w & ZDMPBFieldTypeFloat) {
        if (!item.isNumber()) return refuse("Float fields expect NSNumber");
        ZDMPBSetFloatValue(element, static_cast<float>(*item.asReal()));
    } else if (w & ZDMPBFieldTypeDouble) {
        if (!item.isNumber()) return refuse("Double fields expect NSNumber");
        ZDMPBSetDoubleValue(element, *item.asReal());
    } else if (w & ZDMPBFieldTypeEnum) {
        if (!item.isNumber()) return refuse("Enum fields expect NSNumber");
        ZDMPBSetUInt32Value(element, static_cast<uint32_t>(*item.asInteger()));
    } else if (w & (ZDMPBFieldTypeString | ZDMPBFieldTypeBytes)) {
        const bool text = (w & ZDMPBFieldTypeString) != 0;
        if (text ? !item.isString() : !item.isData())
            return refuse(text ? "String fields expect NSString" : "Bytes fields expect NSData");
        // Each string or bytes element gets its own zeroed slot, released again if the copy fails
        // so no half-filled slot reaches the array.
        auto* slot = static_cast<ZDMPBStringSlot*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot)));
        if (!slot) return false;
        if (!(text ? ZDMPBCopyStringToBytes(item, slot) : ZDMPBCopyDataToBytes(item, slot))) {
            HeapMeter::release(slot);
            return false;
        }
        *element = slot;
    } else if (w & ZDMPBFieldTypeMessage) {
        auto object = item.asObject();
        const auto* sub = dynamic_cast<const NANOMessageBase*>(object.get());
        if (!sub || !sub->messageInfo()) return refuse("Message fields expect NANOMessageBase");
        // A record of another type would be read through the wrong field table when encoded.
        const char* expected = expectedMessageName(message, f.index);
        if (std::strcmp(sub->messageID(), expected) != 0) {
            NSLog("<ERROR> Invalid object type. Message fields expect ZDMPB%s. Type: %s", expected,
                  ZDMPBClassNameOf(item).c_str());
            return false;
        }
        // The copy function writes into the element cell directly, and its result is returned
        // without the null check at the end.
        return sub->copyMessageInfoFn()(reinterpret_cast<ZDMPBMessageInfo**>(element), sub->messageInfo());
    } else {
        NSLog("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", w);
        return false;
    }
    return *element != nullptr;
}

}  // namespace

bool ZDMPBHasField(const NANOMessageBase* message, int32_t index) {
    ZDMPBMessageInfo* info = recordOf(message);
    if (!info) {
        NSLog(
            "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message "
            "name %s",
            message ? message->messageID() : "(null)");
        return false;
    }
    if (!inRange(message, info, index)) return false;
    // Repeated fields report present regardless of content; singular fields are present when their
    // slot pointer is non-null.
    return isRepeatedWord(info->fieldTypeWords[index]) || info->fieldValues[index] != nullptr;
}

void ZDMPBClearField(NANOMessageBase* message, int32_t index) {
    if (auto f = field(message, index, "ClearField", anyWord, nullptr)) clear(message, *f);
}

bool ZDMPBGetBool(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetBool", boolWord, "BOOL");
    // A failed check or an unset slot reads as false; only a low byte of exactly 1 reads as true.
    return f && f->value() && (ZDMPBCellBits(f->value()) & 0xFF) == 1;
}

void ZDMPBSetBool(NANOMessageBase* message, int32_t index, bool value) {
    if (auto f = field(message, index, "SetBool", boolWord, "BOOL"))
        ZDMPBSetUInt32Value(&f->value(), value ? 1 : 0);
}

int32_t ZDMPBGetInt32(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetInt32", int32Word, "INT32");
    // Missing or unset reads as 0; otherwise the low 32 bits are reinterpreted as signed.
    return f && f->value() ? static_cast<int32_t>(static_cast<uint32_t>(ZDMPBCellBits(f->value()))) : 0;
}

void ZDMPBSetInt32(NANOMessageBase* message, int32_t index, int32_t value) {
    if (auto f = field(message, index, "SetInt32", int32Word, "INT32"))
        ZDMPBSetUInt32Value(&f->value(), static_cast<uint32_t>(value));
}

int64_t ZDMPBGetInt64(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetInt64", int64Word, "INT64");
    return f && f->value() ? static_cast<int64_t>(ZDMPBCellBits(f->value())) : 0;
}

void ZDMPBSetInt64(NANOMessageBase* message, int32_t index, int64_t value) {
    if (auto f = field(message, index, "SetInt64", int64Word, "INT64"))
        ZDMPBSetUInt64Value(&f->value(), static_cast<uint64_t>(value));
}

float ZDMPBGetFloat(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetFloat", floatWord, "FLOAT");
    return f && f->value() ? ZDMPBCellFloat(f->value()) : 0.0f;
}

void ZDMPBSetFloat(NANOMessageBase* message, int32_t index, float value) {
    if (auto f = field(message, index, "SetFloat", floatWord, "FLOAT"))
        ZDMPBSetFloatValue(&f->value(), value);
}

double ZDMPBGetDouble(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetDouble", doubleWord, "DOUBLE");
    return f && f->value() ? ZDMPBCellDouble(f->value()) : 0.0;
}

void ZDMPBSetDouble(NANOMessageBase* message, int32_t index, double value) {
    if (auto f = field(message, index, "SetDouble", doubleWord, "DOUBLE"))
        ZDMPBSetDoubleValue(&f->value(), value);
}

std::optional<std::string> ZDMPBGetString(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetString", stringWord, "STRING");
    // An unset slot, absent bytes and invalid UTF-8 all collapse to nullopt, so callers can't tell
    // an unset field from malformed text.
    if (!f || !f->value()) return std::nullopt;
    const auto* slot = static_cast<const ZDMPBStringSlot*>(f->value());
    if (!slot->bytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(slot->bytes), slot->length);
    if (!isValidUtf8(text)) return std::nullopt;
    return std::string(text);
}

void ZDMPBSetString(NANOMessageBase* message, int32_t index, std::optional<std::string_view> value) {
    auto f = field(message, index, "SetString", stringWord, "STRING");
    if (!f) return;
    // A null optional empties the field instead of storing an empty string.
    if (!value) {
        clear(message, *f);
        return;
    }
    // The slot is created on first write and reused afterwards; its previous bytes are cleared
    // before the new copy.
    if (!f->value()) f->value() = HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot));
    auto* slot = static_cast<ZDMPBStringSlot*>(f->value());
    if (!slot) return;
    ZDMPBClearString(slot);
    ZDMPBCopyStringToBytes(Value(std::string(*value)), slot);
}

std::optional<Data> ZDMPBGetBytes(const NANOMessageBase* message, int32_t index) {
    auto f = field(message, index, "GetBytes", bytesWord, "BYTES");
    if (!f || !f->value()) return std::nullopt;
    const auto* slot = static_cast<const ZDMPBStringSlot*>(f->value());
    if (!slot->bytes) return std::nullopt;
    return Data(slot->bytes, slot->bytes + slot->length);
}

void ZDMPBSetBytes(NANOMessageBase* message, int32_t index, const std::optional<Data>& value) {
    auto f = field(message, index, "SetBytes", bytesWord, "BYTES");
    if (!f) return;
    if (!value) {
        clear(message, *f);
        return;
    }
    // Same slot handling as ZDMPBSetString, and string fields also pass the kind check here.
    if (!f->value()) f->value() = HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot));
    auto* slot = static_cast<ZDMPBStringSlot*>(f->value());
    if (!slot) return;
    ZDMPBClearBytes(slot);
    ZDMPBCopyDataToBytes(Value(*value), slot);
}

std::shared_ptr<NANOMessageBase> ZDMPBGetMessage(const NANOMessageBase* message, int32_t index,
                                                 const ZDMPBClass* cls) {
    auto f = field(message, index, "GetMessage", messageWord, "MESSAGE");
    // Returns null for a failed check, an unset field, or a class without an initializer.
    if (!f || !f->value() || !cls || !cls->initWithMessageInfo) return nullptr;
    return cls->initWithMessageInfo(static_cast<const ZDMPBMessageInfo*>(f->value()));
}

void ZDMPBSetMessage(NANOMessageBase* message, int32_t index, const NANOMessageBase* sub) {
    auto f = field(message, index, "SetMessage", messageWord, "MESSAGE");
    if (!f) return;
    // A record of another type would be read through the wrong field table when encoded.
    const char* expected = expectedMessageName(message, index);
    // A null sub-message is refused here, so emptying a message field goes through ZDMPBClearField
    // instead.
    if (!sub || !sub->messageInfo() || std::strcmp(sub->messageID(), expected) != 0) {
        NSLog("<Nano/Failure> Sub-message isn't a %s. Message: %s, field ID: %d", expected, f->info->name,
              index);
        return;
    }
    // The old value is freed before the copy is built, so a failed allocation or copy leaves the
    // field empty rather than unchanged.
    clear(message, *f);
    auto* copy = static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
    if (!copy) return;
    // The fresh record is initialized by the source's own init function before the copy fills it;
    // on failure it is freed with the source's descriptor and never stored.
    sub->initMessageInfoFn()(copy);
    if (!sub->copyMessageInfoFn()(&copy, sub->messageInfo())) {
        zdmpb::deallocMessageInfo(sub->messageDescriptor(), copy);
        return;
    }
    f->value() = copy;
}

std::optional<Value::Array> ZDMPBGetArray(const NANOMessageBase* message, int32_t index,
                                          const ZDMPBClass* elementClass) {
    auto f = field(message, index, "GetArray", repeatedWord, nullptr);
    if (!f) return std::nullopt;
    const auto* slot = static_cast<const ZDMPBRepeatedSlot*>(f->value());
    // A null slot is logged as an error, whereas a slot with no element array is an empty list.
    if (!slot) {
        NSLog("<ERROR> Repeated field should have been allocated");
        return std::nullopt;
    }
    Value::Array items;
    if (!slot->elements) return items;
    items.reserve(slot->count);
    for (uint32_t k = 0; k < slot->count; ++k) {
        if (!slot->elements[k]) {
            NSLog("<ERROR> Unable to convert NULL data to an ObjC object");
            continue;
        }
        // Elements that fail conversion are skipped, so the result can be shorter than count.
        if (auto item = elementValue(f->word, slot->elements[k], elementClass))
            items.push_back(std::move(*item));
    }
    return items;
}

bool ZDMPBForEachMessage(const NANOMessageBase* message, int32_t index,
                         const std::function<bool(const NANOMessageBase& element)>& visit) {
    // Any kind passes at first because both singular and repeated message fields are walked; the
    // message check follows, using the descriptor.
    auto f = field(message, index, "ForEachMessage", anyWord, nullptr);
    if (!f) return false;
    const ZDMPBMessageDescriptor* type = message->messageDescriptor().fields[index].message;
    if (!type || !(f->word & ZDMPBFieldTypeMessage)) {
        NSLog("<Nano/Failure> Field type isn't a MESSAGE. Message: %s, field ID: %d", f->info->name, index);
        return false;
    }
    // A set singular field is visited once; an unset one counts as a completed walk and returns
    // true.
    if (!isRepeatedWord(f->word))
        return !f->value() ||
               visit(ZDMPBBorrowedMessage(*type, static_cast<const ZDMPBMessageInfo*>(f->value())));
    const auto* slot = static_cast<const ZDMPBRepeatedSlot*>(f->value());
    if (!slot) {
        NSLog("<ERROR> Repeated field should have been allocated");
        return false;
    }
    for (uint32_t k = 0; k < slot->count && slot->elements; ++k) {
        if (!slot->elements[k]) {
            NSLog("<ERROR> Unable to convert NULL data to an ObjC object");
            continue;
        }
        // Each element is wrapped together with the field's element descriptor; returning false
        // from visit stops the walk and the whole call returns false.
        const ZDMPBBorrowedMessage element(*type, static_cast<const ZDMPBMessageInfo*>(slot->elements[k]));
        if (!visit(element)) return false;
    }
    return true;
}

void ZDMPBSetArray(NANOMessageBase* message, int32_t index, const std::optional<Value::Array>& elements) {
    auto f = field(message, index, "SetArray", repeatedWord, nullptr);
    if (!f) return;
    auto* slot = static_cast<ZDMPBRepeatedSlot*>(f->value());
    if (!slot) {
        NSLog("<ERROR> Repeated field should have been allocated");
        return;
    }
    // Clearing first means every path below, including refusals, ends with the old contents gone.
    clear(message, *f);
    if (!elements || elements->empty()) return;
    // count is 32-bit, so larger arrays are refused and the field stays empty.
    if (elements->size() > UINT32_MAX) return;
    // The pointer array is zeroed, so entries not yet filled are null.
    slot->elements = static_cast<void**>(HeapMeter::allocateZeroed(elements->size(), sizeof(void*)));
    if (!slot->elements) {
        NSLog("<ERROR> Unable to set NULL data to an ObjC object");
        return;
    }
    for (size_t k = 0; k < elements->size(); ++k) {
        // Counted as it goes, so that emptying after a refusal frees exactly what was built.
        slot->count = static_cast<uint32_t>(k + 1);
        if (!storeElement(message, *f, (*elements)[k], &slot->elements[k])) {
            // When the failed store left its cell null, count drops back to k so emptying sees
            // only built elements; for example, failing at k=2 with a null cell frees elements 0
            // and 1, while a partly built message copy stays counted and is freed with them.
            if (!slot->elements[k]) slot->count = static_cast<uint32_t>(k);
            clear(message, *f);
            return;
        }
    }
}
