/*
 * Adds an optional name to a log with properties. The name is serialized and archived under
 * "name", compared in equality, and required by isValid.
 */
#include "DudIzizozAnalytics/Model/DIZLogWithNameAndProperties.h"

std::optional<Dictionary> DIZLogWithNameAndProperties::serializeToDictionary() const {
    auto dictionary = DIZLogWithProperties::serializeToDictionary();
    if (dictionary) DIZSetIfPresent(*dictionary, "name", name_);
    return dictionary;
}

// The base rules come first; a missing name is reported only when they pass.
bool DIZLogWithNameAndProperties::isValid() const {
    if (!DIZLogWithProperties::isValid()) return false;
    if (!name_) DIZLogInvalidField(archiveClassName(), "name");
    return name_.has_value();
}

bool DIZLogWithNameAndProperties::isEqual(const DIZAbstractLog& other) const {
    const auto* log = dynamic_cast<const DIZLogWithNameAndProperties*>(&other);
    return log && DIZLogWithProperties::isEqual(other) && name_ == log->name_;
}

void DIZLogWithNameAndProperties::encodeWithCoder(KeyedArchiver& coder) const {
    DIZLogWithProperties::encodeWithCoder(coder);
    DIZEncode(coder, name_, "name");
}

// A missing name decodes without failing and is refused later by isValid.
bool DIZLogWithNameAndProperties::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZLogWithProperties::initWithCoder(coder)) return false;
    name_ = coder.decodeString("name");
    return true;
}
