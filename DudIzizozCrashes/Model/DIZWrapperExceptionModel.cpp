/*
 * Adds a wrapper SDK name and a list of inner exception models to the exception model. Each method
 * runs the base class's version first and then handles the two extra fields, so the wrapper's keys
 * follow the base's.
 */
#include "DudIzizozCrashes/Model/DIZWrapperExceptionModel.h"

std::optional<Dictionary> DIZWrapperExceptionModel::serializeToDictionary() const {
    auto dictionary = DIZExceptionModel::serializeToDictionary();
    if (dictionary) {
        DIZSetIfPresent(*dictionary, "wrapperSdkName", wrapperSdkName_);
        DIZSetIfPresent(*dictionary, "innerExceptions", innerExceptions_);
    }
    return dictionary;
}

bool DIZWrapperExceptionModel::isEqual(const DIZExceptionModel& other) const {
    // Only another wrapper model can equal this one, while the base's isEqual accepts a wrapper,
    // so the comparison is one-sided.
    const auto* wrapper = dynamic_cast<const DIZWrapperExceptionModel*>(&other);
    return wrapper && DIZExceptionModel::isEqual(other) &&
           DIZEqualLists(innerExceptions_, wrapper->innerExceptions_) &&
           wrapperSdkName_ == wrapper->wrapperSdkName_;
}

void DIZWrapperExceptionModel::encodeWithCoder(KeyedArchiver& coder) const {
    DIZExceptionModel::encodeWithCoder(coder);
    coder.encodeObject(DIZArchived(innerExceptions_), "innerExceptions");
    DIZEncode(coder, wrapperSdkName_, "wrapperSdkName");
}

bool DIZWrapperExceptionModel::initWithCoder(KeyedUnarchiver& coder) {
    // A failed base decode returns before the wrapper's own fields are read.
    if (!DIZExceptionModel::initWithCoder(coder)) return false;
    wrapperSdkName_ = coder.decodeString("wrapperSdkName");
    return DIZDecodeList(coder, "innerExceptions", innerExceptions_);
}
