/*
 * Prints the wire layer's error lines and fills a record's value cells and string slots. Printing
 * consults two thread-local flags that ZDMPBFirstErrorOnly scopes maintain, so nested scopes share
 * one first line. Setters take zeroed cells from the heap meter on first use and overwrite them
 * later, and string setters and copy helpers give each slot a fresh buffer.
 */
#include "measurement/wire/ZDMPBRuntime.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/foundation/HeapMeter.h"

namespace {
// Counts the live ZDMPBFirstErrorOnly scopes on this thread; tErrorPrinted is reset only when the
// outermost one opens, so inner scopes never reopen printing.
thread_local int tFirstErrorScopes = 0;
thread_local bool tErrorPrinted = false;
}  // namespace

ZDMPBFirstErrorOnly::ZDMPBFirstErrorOnly() {
    if (tFirstErrorScopes++ == 0) tErrorPrinted = false;
}

ZDMPBFirstErrorOnly::~ZDMPBFirstErrorOnly() {
    --tFirstErrorScopes;
}

void ZDMPBPrintError(const char* format, ...) {
    // std::exchange returns the old flag: the first error inside a scope sets it and prints, and
    // every later one returns here.
    if (tFirstErrorScopes > 0 && std::exchange(tErrorPrinted, true)) return;
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    // Writing into sizeof line - 1 caps the text at 1022 characters, so the added newline still
    // fits: a 2000-character text prints 1022 characters and a newline.
    const int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    size_t end = std::min(static_cast<size_t>(length), sizeof line - 2);
    if (end == 0 || line[end - 1] != '\n') line[end++] = '\n';
    // One write, so that lines of two threads do not interleave.
    std::fwrite(line, 1, end, stderr);
}

namespace {

// Cells are zeroed on creation so that a 32-bit or 1-byte value reads back zero-extended.
template <class T>
void setCell(void** value, T v, const char* nullText) {
    if (!value) {
        ZDMPBPrintError("%s", nullText);
        return;
    }
    // Bool goes through uint8_t and uint32 is widened to uint64 by its setter, so only floats get
    // a 4-byte cell.
    constexpr size_t cellSize = std::is_same_v<T, float> ? 4 : 8;
    if (!*value) {
        *value = HeapMeter::allocateZeroed(1, cellSize);
        // A failed allocation leaves the field unset without printing a line.
        if (!*value) return;
    }
    std::memcpy(*value, &v, sizeof(T));
}

bool copyBytes(const void* source, size_t length, ZDMPBStringSlot* slot) {
    // A length past UINT32_MAX cannot fit the slot's 32-bit length and is refused.
    if (!slot || length > UINT32_MAX) return false;
    // At least one byte is taken, so an empty text still gets a non-null buffer and stays present.
    auto* bytes = static_cast<uint8_t*>(HeapMeter::allocate(length > 0 ? length : 1));
    if (!bytes) return false;
    if (length > 0) std::memcpy(bytes, source, length);
    slot->bytes = bytes;
    slot->length = static_cast<uint32_t>(length);
    return true;
}

}  // namespace

void ZDMPBSetBoolValue(void** value, bool b) {
    setCell<uint8_t>(value, b ? 1 : 0, "<ERROR> Unable to set bool. Destination pointer is NULL");
}

void ZDMPBSetUInt32Value(void** value, uint32_t v) {
    setCell<uint64_t>(value, v, "<ERROR> Unable to set uint32. Destination pointer is NULL");
}

void ZDMPBSetUInt64Value(void** value, uint64_t v) {
    setCell<uint64_t>(value, v, "<ERROR> Unable to set uint64. Destination pointer is NULL");
}

void ZDMPBSetFloatValue(void** value, float v) {
    setCell<float>(value, v, "<ERROR> Unable to set float. Destination pointer is NULL");
}

void ZDMPBSetDoubleValue(void** value, double v) {
    setCell<double>(value, v, "<ERROR> Unable to set double. Destination pointer is NULL");
}

void ZDMPBSetStringValue(void** value, const uint8_t* bytes, uint32_t length) {
    if (!value) {
        ZDMPBPrintError("<ERROR> Unable to set string. Destination array is NULL");
        return;
    }
    if (!*value) {
        *value = HeapMeter::allocateZeroed(1, sizeof(ZDMPBStringSlot));
        if (!*value) return;
    }
    auto* slot = static_cast<ZDMPBStringSlot*>(*value);
    // The old bytes go first; if the new buffer cannot be had, the slot is left empty.
    ZDMPBClearString(slot);
    // length + 1 zeroed bytes leave a NUL after the copy, and widening to size_t keeps UINT32_MAX
    // from wrapping to zero.
    auto* copy = static_cast<uint8_t*>(HeapMeter::allocateZeroed(size_t{length} + 1, 1));
    if (!copy) return;
    if (length > 0) std::memcpy(copy, bytes, length);
    slot->bytes = copy;
    slot->length = length;
}

void ZDMPBClearString(ZDMPBStringSlot* slot) {
    if (!slot) {
        ZDMPBPrintError("<ERROR> Unable to dealloc string field. String struct is NULL");
        return;
    }
    HeapMeter::release(slot->bytes);
    *slot = ZDMPBStringSlot{};
}

void ZDMPBClearBytes(ZDMPBStringSlot* slot) {
    if (!slot) {
        ZDMPBPrintError("<ERROR> Unable to initialize the array. Array pointer is NULL");
        return;
    }
    HeapMeter::release(slot->bytes);
    *slot = ZDMPBStringSlot{};
}

void ZDMPBClearBytes(ZDMPBRepeatedSlot* slot) {
    if (!slot) {
        ZDMPBPrintError("<ERROR> Unable to initialize the array. Array pointer is NULL");
        return;
    }
    HeapMeter::release(slot->elements);
    *slot = ZDMPBRepeatedSlot{};
}

bool ZDMPBCopyStringToBytes(const Value& object, ZDMPBStringSlot* slot) {
    // A null object succeeds and leaves the slot as it is; asString yields null for another kind,
    // which fails.
    if (object.isNull()) return true;
    const std::string* text = object.asString();
    return text && copyBytes(text->data(), text->size(), slot);
}

bool ZDMPBCopyDataToBytes(const Value& object, ZDMPBStringSlot* slot) {
    if (object.isNull()) return true;
    const Data* data = object.asData();
    return data && copyBytes(data->data(), data->size(), slot);
}
