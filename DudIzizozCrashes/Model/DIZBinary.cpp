/*
 * Serializes a binary image's id, address range, name, path and architecture fields to a
 * dictionary and to a keyed archive, and checks them. Validity needs the first five fields only;
 * equality compares all eight. Dictionary and archive use the same keys, with binaryId_ stored
 * under "id".
 */
#include "DudIzizozCrashes/Model/DIZBinary.h"

#include "DudIzizoz/Internals/Util/DIZLogger.h"

std::optional<Dictionary> DIZBinary::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "id", binaryId_);
    DIZSetIfPresent(dictionary, "startAddress", startAddress_);
    DIZSetIfPresent(dictionary, "endAddress", endAddress_);
    DIZSetIfPresent(dictionary, "name", name_);
    DIZSetIfPresent(dictionary, "path", path_);
    DIZSetIfPresent(dictionary, "architecture", architecture_);
    DIZSetIfPresent(dictionary, "primaryArchitectureId", primaryArchitectureId_);
    DIZSetIfPresent(dictionary, "architectureVariantId", architectureVariantId_);
    return dictionary;
}

bool DIZBinary::isValid() const {
    // Fields are checked in this order and only the first missing one is logged; the three
    // architecture fields may be absent.
    const char* missing = !binaryId_       ? "binaryId"
                          : !startAddress_ ? "startAddress"
                          : !endAddress_   ? "endAddress"
                          : !name_         ? "name"
                          : !path_         ? "path"
                                           : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZBinary::isEqual(const DIZBinary& other) const {
    return binaryId_ == other.binaryId_ && startAddress_ == other.startAddress_ &&
           endAddress_ == other.endAddress_ && name_ == other.name_ && path_ == other.path_ &&
           architecture_ == other.architecture_ && primaryArchitectureId_ == other.primaryArchitectureId_ &&
           architectureVariantId_ == other.architectureVariantId_;
}

// If serialization yields nothing, an empty dictionary is described instead.
std::string DIZBinary::description() const {
    return diz_log::describe(Value(serializeToDictionary().value_or(Dictionary{})));
}

void DIZBinary::encodeWithCoder(KeyedArchiver& coder) const {
    DIZEncode(coder, binaryId_, "id");
    DIZEncode(coder, startAddress_, "startAddress");
    DIZEncode(coder, endAddress_, "endAddress");
    DIZEncode(coder, name_, "name");
    DIZEncode(coder, path_, "path");
    DIZEncode(coder, architecture_, "architecture");
    // The two numeric fields go through DIZArchived here and DIZDecodeNumber on decode, unlike the
    // string fields above.
    coder.encodeObject(DIZArchived(primaryArchitectureId_), "primaryArchitectureId");
    coder.encodeObject(DIZArchived(architectureVariantId_), "architectureVariantId");
}

bool DIZBinary::initWithCoder(KeyedUnarchiver& coder) {
    binaryId_ = coder.decodeString("id");
    startAddress_ = coder.decodeString("startAddress");
    endAddress_ = coder.decodeString("endAddress");
    name_ = coder.decodeString("name");
    path_ = coder.decodeString("path");
    architecture_ = coder.decodeString("architecture");
    primaryArchitectureId_ = DIZDecodeNumber(coder, "primaryArchitectureId");
    architectureVariantId_ = DIZDecodeNumber(coder, "architectureVariantId");
    // Decoding does not fail on missing keys; those fields stay empty and the gap shows up later
    // in isValid.
    return true;
}
