/*
 * Wrapper SDK details are kept here as six optional text fields. Every method walks the kFields
 * table of key and member pointer, so each field is handled the same way. DIZDevice calls these
 * methods before its own.
 */
#include "DudIzizoz/Internals/Model/DIZWrapperSdk.h"

// The order of this table is the order in which keys are written and compared.
const DIZWrapperSdk::Field DIZWrapperSdk::kFields[6] = {
    {"wrapperSdkVersion", &DIZWrapperSdk::wrapperSdkVersion_},
    {"wrapperSdkName", &DIZWrapperSdk::wrapperSdkName_},
    {"wrapperRuntimeVersion", &DIZWrapperSdk::wrapperRuntimeVersion_},
    {"liveUpdateReleaseLabel", &DIZWrapperSdk::liveUpdateReleaseLabel_},
    {"liveUpdateDeploymentKey", &DIZWrapperSdk::liveUpdateDeploymentKey_},
    {"liveUpdatePackageHash", &DIZWrapperSdk::liveUpdatePackageHash_},
};

DIZWrapperSdk::DIZWrapperSdk(Text wrapperSdkVersion, Text wrapperSdkName, Text wrapperRuntimeVersion,
                             Text liveUpdateReleaseLabel, Text liveUpdateDeploymentKey,
                             Text liveUpdatePackageHash)
    : wrapperSdkVersion_(std::move(wrapperSdkVersion)),
      wrapperSdkName_(std::move(wrapperSdkName)),
      wrapperRuntimeVersion_(std::move(wrapperRuntimeVersion)),
      liveUpdateReleaseLabel_(std::move(liveUpdateReleaseLabel)),
      liveUpdateDeploymentKey_(std::move(liveUpdateDeploymentKey)),
      liveUpdatePackageHash_(std::move(liveUpdatePackageHash)) {}

std::optional<Dictionary> DIZWrapperSdk::serializeToDictionary() const {
    Dictionary dictionary;
    for (const auto& field : kFields) DIZSetIfPresent(dictionary, field.key, this->*field.member);
    // This always returns a dictionary, empty when no field is set; DIZDevice dereferences the
    // result.
    return dictionary;
}

bool DIZWrapperSdk::isEqual(const DIZWrapperSdk& other) const {
    for (const auto& field : kFields) {
        // An absent field equals only another absent field. No type check is made here, and
        // DIZDevice adds its own.
        if (this->*field.member != other.*field.member) return false;
    }
    return true;
}

void DIZWrapperSdk::encodeWithCoder(KeyedArchiver& coder) const {
    for (const auto& field : kFields) DIZEncode(coder, this->*field.member, field.key);
}

bool DIZWrapperSdk::initWithCoder(KeyedUnarchiver& coder) {
    // Every field is overwritten from the archive.
    for (const auto& field : kFields) this->*field.member = coder.decodeString(field.key);
    return true;
}
