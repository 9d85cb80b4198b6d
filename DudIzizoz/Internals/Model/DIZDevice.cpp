/*
 * A device description is attached to logs here, extending the wrapper SDK part. One static table,
 * kFields, gives each device key with its text or number member pointer and a required flag.
 * Serializing, validating, comparing and archiving all walk that table after doing the wrapper's
 * part. A new field therefore needs one row and no code.
 */
#include "DudIzizoz/Internals/Model/DIZDevice.h"

#include "platform/foundation/JSON.h"

// Each row sets exactly one of the text or number pointers; validation reads the number pointer
// whenever the text one is null. The eight rows marked true must be present for isValid.
const DIZDevice::Field DIZDevice::kFields[16] = {
    {"sdkName", &DIZDevice::sdkName_, nullptr, true},
    {"sdkVersion", &DIZDevice::sdkVersion_, nullptr, true},
    {"model", &DIZDevice::model_, nullptr, false},
    {"oemName", &DIZDevice::oemName_, nullptr, false},
    {"osName", &DIZDevice::osName_, nullptr, true},
    {"osVersion", &DIZDevice::osVersion_, nullptr, true},
    {"osBuild", &DIZDevice::osBuild_, nullptr, false},
    {"osApiLevel", nullptr, &DIZDevice::osApiLevel_, false},
    {"locale", &DIZDevice::locale_, nullptr, true},
    {"timeZoneOffset", nullptr, &DIZDevice::timeZoneOffset_, true},
    {"screenSize", &DIZDevice::screenSize_, nullptr, false},
    {"appVersion", &DIZDevice::appVersion_, nullptr, true},
    {"carrierName", &DIZDevice::carrierName_, nullptr, false},
    {"carrierCountry", &DIZDevice::carrierCountry_, nullptr, false},
    {"appBuild", &DIZDevice::appBuild_, nullptr, true},
    {"appNamespace", &DIZDevice::appNamespace_, nullptr, false},
};

std::optional<Dictionary> DIZDevice::serializeToDictionary() const {
    // The wrapper always returns a dictionary, so dereferencing it is sound.
    Dictionary dictionary = *DIZWrapperSdk::serializeToDictionary();
    // Every log sent carries its device. No key of the device is one of the wrapper's, so each is
    // added without looking for it first, into room made once.
    dictionary.reserve(dictionary.size() + std::size(kFields));
    for (const auto& field : kFields) {
        // Members that are not set add no key.
        if (field.text && this->*field.text) dictionary.emplaceNew(field.key, *(this->*field.text));
        if (field.number && this->*field.number) dictionary.emplaceNew(field.key, *(this->*field.number));
    }
    return dictionary;
}

bool DIZDevice::isValid() const {
    if (!DIZWrapperSdk::isValid()) return false;
    for (const auto& field : kFields) {
        bool present = field.text ? (this->*field.text).has_value() : (this->*field.number).has_value();
        if (field.required && !present) {
            // The first missing required field in table order is logged and stops the check. For
            // example, a device lacking osName and locale reports osName only.
            DIZLogInvalidField(archiveClassName(), field.key);
            return false;
        }
    }
    return true;
}

bool DIZDevice::isEqual(const DIZWrapperSdk& other) const {
    // A plain wrapper SDK object is never equal to a device.
    const auto* device = dynamic_cast<const DIZDevice*>(&other);
    if (!device || !DIZWrapperSdk::isEqual(other)) return false;
    for (const auto& field : kFields) {
        if (field.text && this->*field.text != device->*field.text) return false;
        if (field.number && this->*field.number != device->*field.number) return false;
    }
    return true;
}

std::string DIZDevice::description() const {
    return json::write(Value(*serializeToDictionary()));
}

void DIZDevice::encodeWithCoder(KeyedArchiver& coder) const {
    DIZWrapperSdk::encodeWithCoder(coder);
    for (const auto& field : kFields) {
        if (field.text) DIZEncode(coder, this->*field.text, field.key);
        // Numbers are archived as objects, so an absent number stays absent after decoding.
        if (field.number) coder.encodeObject(DIZArchived(this->*field.number), field.key);
    }
}

bool DIZDevice::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZWrapperSdk::initWithCoder(coder)) return false;
    for (const auto& field : kFields) {
        if (field.text) this->*field.text = coder.decodeString(field.key);
        if (field.number) this->*field.number = DIZDecodeNumber(coder, field.key);
    }
    return true;
}
