/*
 * An attachment to an error report holds bytes, a content type, a file name, the id of the error
 * it belongs to and its own id. Each constructor chains to the default one, which draws a new UUID
 * and sets the log type to "errorAttachment"; the text form stores the text's bytes as
 * "text/plain". The dictionary and the archive both extend the base log's output, but the
 * dictionary carries the data base64-encoded while the archive keeps the raw bytes.
 */
#include "DudIzizozCrashes/Model/DIZErrorAttachmentLog.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/UUID.h"

namespace {
constexpr const char* kTextContentType = "text/plain";
}

// Each attachment gets a fresh UUID, so two built from the same bytes and name are not isEqual.
DIZErrorAttachmentLog::DIZErrorAttachmentLog() : attachmentId_(UUID().uuidString()) {
    setType("errorAttachment");
}

DIZErrorAttachmentLog::DIZErrorAttachmentLog(Text filename, Data attachmentBinary, Text contentType)
    : DIZErrorAttachmentLog() {
    // No constructor sets errorId_; it has to be set before isValid can pass.
    data_ = std::move(attachmentBinary);
    contentType_ = std::move(contentType);
    filename_ = std::move(filename);
}

// The string's bytes are copied unchanged into Data; no character encoding is applied.
DIZErrorAttachmentLog::DIZErrorAttachmentLog(Text filename, const std::string& attachmentText)
    : DIZErrorAttachmentLog(std::move(filename), Data(attachmentText.begin(), attachmentText.end()),
                            kTextContentType) {}

std::shared_ptr<DIZErrorAttachmentLog> DIZErrorAttachmentLog::attachmentWithText(const std::string& text,
                                                                                 Text filename) {
    return std::make_shared<DIZErrorAttachmentLog>(std::move(filename), text);
}

std::shared_ptr<DIZErrorAttachmentLog> DIZErrorAttachmentLog::attachmentWithBinary(Data data, Text filename,
                                                                                   Text contentType) {
    return std::make_shared<DIZErrorAttachmentLog>(std::move(filename), std::move(data),
                                                   std::move(contentType));
}

std::optional<Dictionary> DIZErrorAttachmentLog::serializeToDictionary() const {
    auto dictionary = DIZAbstractLog::serializeToDictionary();
    // When the base log yields no dictionary, none of the attachment fields are added.
    if (!dictionary) return dictionary;
    DIZSetIfPresent(*dictionary, "id", attachmentId_);
    DIZSetIfPresent(*dictionary, "errorId", errorId_);
    DIZSetIfPresent(*dictionary, "contentType", contentType_);
    DIZSetIfPresent(*dictionary, "fileName", filename_);
    // Base64 here because the dictionary is text-friendly; the archive at encodeWithCoder stores
    // the same bytes raw.
    if (data_) dictionary->set("data", Value(base64Encode(*data_)));
    return dictionary;
}

bool DIZErrorAttachmentLog::isValid() const {
    if (!DIZAbstractLog::isValid()) return false;
    // Checked only after the base log is valid; the first missing field in this order is the one
    // logged, and fileName is not required.
    const char* missing = !errorId_        ? "errorId"
                          : !attachmentId_ ? "attachmentId"
                          : !data_         ? "data"
                          : !contentType_  ? "contentType"
                                           : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZErrorAttachmentLog::isEqual(const DIZAbstractLog& other) const {
    // A log of another type fails the cast and compares unequal before the base comparison is
    // made.
    const auto* attachment = dynamic_cast<const DIZErrorAttachmentLog*>(&other);
    return attachment && DIZAbstractLog::isEqual(other) && attachmentId_ == attachment->attachmentId_ &&
           errorId_ == attachment->errorId_ && contentType_ == attachment->contentType_ &&
           filename_ == attachment->filename_ && data_ == attachment->data_;
}

void DIZErrorAttachmentLog::encodeWithCoder(KeyedArchiver& coder) const {
    DIZAbstractLog::encodeWithCoder(coder);
    DIZEncode(coder, attachmentId_, "id");
    DIZEncode(coder, errorId_, "errorId");
    DIZEncode(coder, contentType_, "contentType");
    DIZEncode(coder, filename_, "fileName");
    // Absent data is written as an empty Archived so decoding sees a null entry rather than bytes.
    coder.encodeObject(data_ ? Archived(Value(*data_)) : Archived(), "data");
}

bool DIZErrorAttachmentLog::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZAbstractLog::initWithCoder(coder)) return false;
    attachmentId_ = coder.decodeString("id");
    errorId_ = coder.decodeString("errorId");
    contentType_ = coder.decodeString("contentType");
    filename_ = coder.decodeString("fileName");
    Archived stored = coder.decodeObject("data");
    const Data* bytes = stored.value() ? stored.value()->asData() : nullptr;
    data_ = bytes ? std::optional<Data>(*bytes) : std::nullopt;
    // Decoding succeeds when "data" is null or holds bytes; a stored value of another kind fails
    // it, leaving data_ empty.
    return stored.isNull() || bytes;
}
