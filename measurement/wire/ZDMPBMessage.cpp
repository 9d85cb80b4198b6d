/*
 * Implements the shared message object over one type descriptor. Each operation forwards to the
 * zdmpb engine with that descriptor. A record comes into being only through copyFrom or
 * decodeFrom, and the destructor frees it only when the object owns it. protoBuffer encodes the
 * record and moves the engine's buffer into a Data.
 */
#include "measurement/wire/ZDMPBMessage.h"

#include <cstring>

#include "measurement/wire/ZDMPBCodec.h"
#include "platform/foundation/HeapMeter.h"

ZDMPBMessage::~ZDMPBMessage() {
    // A borrowed record is left to its owner, and an object whose decode failed holds no record.
    if (messageInfo_ && ownsRecord_) zdmpb::deallocMessageInfo(type_, messageInfo_);
}

const char* ZDMPBMessage::messageID() const {
    return type_.name;
}

std::string ZDMPBMessage::className() const {
    return std::string("ZDMPB") + type_.name;
}

ZDMPBInitMessageInfoFn ZDMPBMessage::initMessageInfoFn() const {
    return type_.initMessageInfo;
}

ZDMPBDeallocMessageFieldFn ZDMPBMessage::deallocMessageFieldFn() const {
    return type_.deallocMessageField;
}

ZDMPBCopyMessageInfoFn ZDMPBMessage::copyMessageInfoFn() const {
    return type_.copyMessageInfo;
}

bool ZDMPBMessage::copyFrom(const ZDMPBMessageInfo* info) {
    if (info) {
        // A record of another type is refused by its name, as is one with no name.
        if (!info->name || std::strcmp(info->name, type_.name) != 0) return false;
        return zdmpb::copyMessageInfo(type_, &messageInfo_, info);
    }
    messageInfo_ = static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
    return messageInfo_ && zdmpb::initMessageInfo(type_, messageInfo_);
}

bool ZDMPBMessage::decodeFrom(const uint8_t* bytes, size_t length) {
    auto* decoded = static_cast<ZDMPBMessageInfo*>(HeapMeter::allocateZeroed(1, sizeof(ZDMPBMessageInfo)));
    if (!decoded) return false;
    // The decoded record is this object's own: a copy of it would only double the peak.
    if (!zdmpb::initMessageInfo(type_, decoded) || !zdmpb::decode(type_, bytes, length, decoded)) {
        // Frees the partly filled record; messageInfo_ stays null, so the destructor has nothing
        // to free.
        zdmpb::deallocMessageInfo(type_, decoded);
        return false;
    }
    messageInfo_ = decoded;
    return true;
}

std::optional<Data> ZDMPBMessage::protoBuffer() const {
    if (!messageInfo_) return std::nullopt;
    uint8_t* buffer = nullptr;
    const int32_t length = zdmpb::encode(type_, messageInfo_, &buffer);
    // A failed encode gives -1 or no buffer, while length 0 with a buffer gives an empty Data.
    if (length < 0 || !buffer) return std::nullopt;
    Data data(buffer, buffer + length);
    // The buffer came through the heap meter, so it goes back through it once copied.
    HeapMeter::release(buffer);
    return data;
}
