#pragma once
// The one implementation behind every message class: an object owning one record of its message
// type. Made empty, from bytes or as a deep copy of a record; never adopts the caller's memory.
// ZDMPBBorrowedMessage alone reads a record that another object owns.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "measurement/wire/NANOMessageBase.h"
#include "platform/foundation/Data.h"

class ZDMPBMessage : public NANOMessageBase {
  public:
    ~ZDMPBMessage() override;
    ZDMPBMessage(const ZDMPBMessage&) = delete;
    ZDMPBMessage& operator=(const ZDMPBMessage&) = delete;

    std::optional<Data> protoBuffer() const override;
    const char* messageID() const override;
    ZDMPBMessageInfo* messageInfo() const override { return messageInfo_; }
    ZDMPBInitMessageInfoFn initMessageInfoFn() const override;
    ZDMPBDeallocMessageFieldFn deallocMessageFieldFn() const override;
    ZDMPBCopyMessageInfoFn copyMessageInfoFn() const override;
    const ZDMPBMessageDescriptor& messageDescriptor() const override { return type_; }
    std::string className() const override;

  protected:
    explicit ZDMPBMessage(const ZDMPBMessageDescriptor& type) : type_(type) {}
    // An object over `borrowed`, which its owner frees, never this object.
    ZDMPBMessage(const ZDMPBMessageDescriptor& type, ZDMPBMessageInfo* borrowed)
        : type_(type), messageInfo_(borrowed), ownsRecord_(false) {}
    // A deep copy of `info` (which must be of this type), or an empty message for nullptr.
    bool copyFrom(const ZDMPBMessageInfo* info);
    // The decoded bytes; nullptr with length 0 is an empty message.
    bool decodeFrom(const uint8_t* bytes, size_t length);

  private:
    const ZDMPBMessageDescriptor& type_;
    ZDMPBMessageInfo* messageInfo_ = nullptr;
    bool ownsRecord_ = true;
};

// A message of type `type` read in place from a record inside another message, without a copy: it
// is valid only while that message lives unchanged, so it is made on the stack for one read and
// never handed out. What reads a program's nested statements reads each level once this way, where
// copies would copy every level's whole subtree again.
class ZDMPBBorrowedMessage final : public ZDMPBMessage {
  public:
    ZDMPBBorrowedMessage(const ZDMPBMessageDescriptor& type, const ZDMPBMessageInfo* record)
        : ZDMPBMessage(type, const_cast<ZDMPBMessageInfo*>(record)) {}
};

// `bytes` of a message of type `type` as they came, less their top-level fields at the indexes
// `without` and those without an index: what they decode to is what `bytes` decode to with those
// fields cleared, and nothing of the rest is encoded again. nullopt when `bytes` are not well formed.
std::optional<Data> ZDMPBFieldsAsReceived(const ZDMPBMessageDescriptor& type, const Data& bytes,
                                          std::initializer_list<int32_t> without);

// What the encodes of this process have done so far: the element messages (those of repeated
// message fields) sized and written. An encode sizes and writes each of its elements once.
struct ZDMPBEncodingWork {
    uint64_t elementsSized = 0;
    uint64_t elementsWritten = 0;
};
ZDMPBEncodingWork ZDMPBEncodingWorkSoFar();

// What the decodes and copies of this process have done so far: the messages decoded (each level
// of a nested one counts) and the messages made as copies of others.
struct ZDMPBDecodingWork {
    uint64_t messagesDecoded = 0;
    uint64_t messagesCopied = 0;
};
ZDMPBDecodingWork ZDMPBDecodingWorkSoFar();

// A message class of type D: `Self` gets the class-level initialisers.
template <class Self, const ZDMPBMessageDescriptor& D>
class ZDMPBMessageOf : public ZDMPBMessage {
  public:
    // A deep copy of `info`; nullptr when `info` is of another message type. nullptr makes an
    // empty message.
    static std::shared_ptr<Self> initWithMessageInfo(const ZDMPBMessageInfo* info) {
        std::shared_ptr<Self> object(new Self);
        return object->copyFrom(info) ? object : nullptr;
    }
    // The decoded message; nullptr when the bytes do not decode. No bytes is an empty message.
    static std::shared_ptr<Self> initWithBuffer(const Data& data) {
        std::shared_ptr<Self> object(new Self);
        return object->decodeFrom(data.data(), data.size()) ? object : nullptr;
    }
    static std::shared_ptr<Self> initWithBuffer(std::nullptr_t) { return initWithBuffer(Data()); }
    // What a message decoded from `bytes` and then cleared of the fields at `without` is stored as,
    // without encoding it again (ZDMPBFieldsAsReceived).
    static std::optional<Data> fieldsAsReceived(const Data& bytes, std::initializer_list<int32_t> without) {
        return ZDMPBFieldsAsReceived(D, bytes, without);
    }
    // The class as GetMessage and GetArray take it.
    static const ZDMPBClass& messageClass() {
        static const ZDMPBClass cls{Self::kClassName, [](const ZDMPBMessageInfo* info) {
                                        return std::shared_ptr<NANOMessageBase>(initWithMessageInfo(info));
                                    }};
        return cls;
    }

  protected:
    ZDMPBMessageOf() : ZDMPBMessage(D) {}
};

#define ZDMPB_MESSAGE_CLASS(M)                                                      \
    extern const ZDMPBMessageDescriptor kZDMPB##M##Descriptor;                      \
    class ZDMPB##M final : public ZDMPBMessageOf<ZDMPB##M, kZDMPB##M##Descriptor> { \
      public:                                                                       \
        static constexpr const char* kClassName = "ZDMPB" #M;                       \
                                                                                    \
      private:                                                                      \
        friend class ZDMPBMessageOf<ZDMPB##M, kZDMPB##M##Descriptor>;               \
        ZDMPB##M() = default;                                                       \
    }
