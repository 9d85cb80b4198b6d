/*
 * Core Schema extension parts are turned into JSON, compared and archived here. The base class
 * walks the key and text-member pairs from textFields() for all four jobs. Each subclass layers
 * its own non-text members on top: a metadata dictionary, a ticket-key array, or a sequence number
 * and install id. Serializing yields nullopt when nothing is set, so the part can be left out.
 * Decoding returns false when a stored value has the wrong shape.
 */
#include "DudIzizoz/Internals/Model/DIZCSExtension.h"

#include <typeinfo>

namespace {
// An extension with no fields set becomes nullopt instead of an empty object.
std::optional<Dictionary> unlessEmpty(Dictionary dictionary) {
    if (dictionary.empty()) return std::nullopt;
    return dictionary;
}

// A stored dictionary, or nullopt when the archive holds none; false when it holds something else.
bool decodeDictionary(const Archived& stored, std::optional<Dictionary>& out) {
    // The output is cleared first, so a null stored value leaves nullopt rather than a dictionary
    // from before.
    out.reset();
    if (stored.isNull()) return true;
    auto value = stored.toValue();
    // A stored value that is not a dictionary fails the whole decode.
    if (!value || !value->asDictionary()) return false;
    out = *value->asDictionary();
    return true;
}
}  // namespace

std::optional<Dictionary> DIZCSExtension::serializeToDictionary() const {
    Dictionary dictionary;
    // Only the textFields() keys are written here; subclasses write their other members
    // themselves.
    for (const auto& [key, text] : textFields()) DIZSetIfPresent(dictionary, key, *text);
    return unlessEmpty(std::move(dictionary));
}

bool DIZCSExtension::isEqual(const DIZCSExtension& other) const {
    // Exact type equality makes a base compared with a subclass, or two sibling subclasses,
    // unequal. It also gives both textFields() lists the same length and order, which the index
    // loop below relies on.
    if (typeid(*this) != typeid(other)) return false;
    auto mine = textFields(), theirs = other.textFields();
    for (size_t i = 0; i < mine.size(); ++i) {
        if (*mine[i].second != *theirs[i].second) return false;
    }
    return true;
}

void DIZCSExtension::encodeWithCoder(KeyedArchiver& coder) const {
    for (const auto& [key, text] : textFields()) DIZEncode(coder, *text, key);
}

bool DIZCSExtension::initWithCoder(KeyedUnarchiver& coder) {
    // Every text field is overwritten from the archive, so no value set before decoding survives.
    for (const auto& [key, text] : textFields()) *text = coder.decodeString(key);
    return true;
}

std::optional<Dictionary> DIZMetadataExtension::serializeToDictionary() const {
    // The metadata dictionary is the whole JSON of this extension, and nullopt when there is none.
    return metadata_;
}

bool DIZMetadataExtension::isEqual(const DIZCSExtension& other) const {
    // The static_cast only runs after the base check, because && stops early, and that check
    // already proved both sides have the same type.
    return DIZCSExtension::isEqual(other) &&
           metadata_ == static_cast<const DIZMetadataExtension&>(other).metadata_;
}

void DIZMetadataExtension::encodeWithCoder(KeyedArchiver& coder) const {
    // The dictionary is archived whole, or as null when absent, which decodeDictionary reads back
    // as nullopt.
    coder.encodeObject(metadata_ ? Archived(Value(*metadata_)) : Archived());
}

bool DIZMetadataExtension::initWithCoder(KeyedUnarchiver& coder) {
    return decodeDictionary(coder.decodeObject(), metadata_);
}

std::optional<Dictionary> DIZProtocolExtension::serializeToDictionary() const {
    Dictionary dictionary;
    // The ticket keys go out as a JSON array in their stored order.
    if (ticketKeys_)
        dictionary.set("ticketKeys", Value(Value::Array(ticketKeys_->begin(), ticketKeys_->end())));
    DIZSetIfPresent(dictionary, "devMake", devMake_);
    DIZSetIfPresent(dictionary, "devModel", devModel_);
    return unlessEmpty(std::move(dictionary));
}

bool DIZProtocolExtension::isEqual(const DIZCSExtension& other) const {
    return DIZCSExtension::isEqual(other) &&
           ticketKeys_ == static_cast<const DIZProtocolExtension&>(other).ticketKeys_;
}

void DIZProtocolExtension::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeObject(
        ticketKeys_ ? Archived(Value(Value::Array(ticketKeys_->begin(), ticketKeys_->end()))) : Archived(),
        "ticketKeys");
    DIZCSExtension::encodeWithCoder(coder);
}

bool DIZProtocolExtension::initWithCoder(KeyedUnarchiver& coder) {
    // The keys are cleared first, so a failed or absent entry leaves none. An array such as ["a",
    // 3] fails on its second item and returns false.
    ticketKeys_.reset();
    if (Archived stored = coder.decodeObject("ticketKeys"); !stored.isNull()) {
        auto value = stored.toValue();
        const auto* items = value ? value->asArray() : nullptr;
        if (!items) return false;
        std::vector<std::string> keys;
        for (const auto& item : *items) {
            if (!item.asString()) return false;
            keys.push_back(*item.asString());
        }
        ticketKeys_ = std::move(keys);
    }
    return DIZCSExtension::initWithCoder(coder);
}

std::optional<Dictionary> DIZSDKExtension::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "libVer", libVer_);
    DIZSetIfPresent(dictionary, "epoch", epoch_);
    // A sequence number of zero is left out of the JSON, though the archive always keeps it.
    if (seq_ != 0) dictionary.set("seq", Value(seq_));
    if (installId_) dictionary.set("installId", Value(installId_->uuidString()));
    return unlessEmpty(std::move(dictionary));
}

bool DIZSDKExtension::isEqual(const DIZCSExtension& other) const {
    const auto& sdk = static_cast<const DIZSDKExtension&>(other);
    // Besides the base's text fields, seq and installId must match.
    return DIZCSExtension::isEqual(other) && seq_ == sdk.seq_ && installId_ == sdk.installId_;
}

void DIZSDKExtension::encodeWithCoder(KeyedArchiver& coder) const {
    DIZCSExtension::encodeWithCoder(coder);
    coder.encodeInt64(seq_, "seq");
    coder.encodeObject(installId_ ? Archived(installId_->uuidString()) : Archived(), "installId");
}

bool DIZSDKExtension::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZCSExtension::initWithCoder(coder)) return false;
    seq_ = coder.decodeInt64("seq");
    installId_.reset();
    if (auto text = coder.decodeString("installId")) {
        // A stored id that does not parse as a UUID fails the decode instead of being dropped.
        installId_ = UUID::fromString(*text);
        if (!installId_) return false;
    }
    return true;
}
