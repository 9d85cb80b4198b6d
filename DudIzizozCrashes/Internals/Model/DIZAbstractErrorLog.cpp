/*
 * Gives the fields shared by crash-style error logs their serialization to a dictionary, their
 * validity check, their equality test and keyed archiving in both directions. Each method first
 * runs the DIZLogWithProperties version and stops or fails when that does, then handles its own
 * fields, so subclasses chain the same way on top of it. The keys written by encodeWithCoder are
 * the ones initWithCoder reads back. errorId_ travels under "id" in both the archive and the
 * dictionary.
 */
#include "DudIzizozCrashes/Internals/Model/DIZAbstractErrorLog.h"

#include "DudIzizoz/Internals/Util/DIZUtility.h"

std::optional<Dictionary> DIZAbstractErrorLog::serializeToDictionary() const {
    auto dictionary = DIZLogWithProperties::serializeToDictionary();
    // A nullopt from the base class is passed through as is, so the caller sees the base's failure
    // rather than a dictionary holding only error fields.
    if (!dictionary) return dictionary;
    DIZSetIfPresent(*dictionary, "id", errorId_);
    DIZSetIfPresent(*dictionary, "processId", processId_);
    DIZSetIfPresent(*dictionary, "processName", processName_);
    DIZSetIfPresent(*dictionary, "parentProcessId", parentProcessId_);
    DIZSetIfPresent(*dictionary, "parentProcessName", parentProcessName_);
    DIZSetIfPresent(*dictionary, "errorThreadId", errorThreadId_);
    DIZSetIfPresent(*dictionary, "errorThreadName", errorThreadName_);
    // fatal is always written, as false when unset, while each optional field above is left out
    // when empty.
    dictionary->set("fatal", Value(fatal_));
    // The launch time goes out as an ISO 8601 string rather than a raw date; an absent one leaves
    // the key out.
    if (appLaunchTimestamp_)
        dictionary->set("appLaunchTimestamp", Value(DIZUtility::dateToISO8601(*appLaunchTimestamp_)));
    DIZSetIfPresent(*dictionary, "architecture", architecture_);
    return dictionary;
}

bool DIZAbstractErrorLog::isValid() const {
    if (!DIZLogWithProperties::isValid()) return false;
    // Only the first missing required field in this order is reported: a log missing both errorId
    // and processName is logged as missing "errorId". Parent process, thread, launch time and
    // architecture are optional.
    const char* missing = !errorId_       ? "errorId"
                          : !processId_   ? "processId"
                          : !processName_ ? "processName"
                                          : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZAbstractErrorLog::isEqual(const DIZAbstractLog& other) const {
    // The cast fails for any log that is not an error log or one of its subclasses, making the
    // result false before any field is compared.
    const auto* log = dynamic_cast<const DIZAbstractErrorLog*>(&other);
    return log && DIZLogWithProperties::isEqual(other) && errorId_ == log->errorId_ &&
           processId_ == log->processId_ && processName_ == log->processName_ &&
           parentProcessId_ == log->parentProcessId_ && parentProcessName_ == log->parentProcessName_ &&
           errorThreadId_ == log->errorThreadId_ && errorThreadName_ == log->errorThreadName_ &&
           fatal_ == log->fatal_ && appLaunchTimestamp_ == log->appLaunchTimestamp_ &&
           architecture_ == log->architecture_;
}

void DIZAbstractErrorLog::encodeWithCoder(KeyedArchiver& coder) const {
    DIZLogWithProperties::encodeWithCoder(coder);
    DIZEncode(coder, errorId_, "id");
    // Number fields are wrapped with DIZArchived and stored as objects, strings go through
    // DIZEncode, and fatal is stored as a plain bool.
    coder.encodeObject(DIZArchived(processId_), "processId");
    DIZEncode(coder, processName_, "processName");
    coder.encodeObject(DIZArchived(parentProcessId_), "parentProcessId");
    DIZEncode(coder, parentProcessName_, "parentProcessName");
    coder.encodeObject(DIZArchived(errorThreadId_), "errorThreadId");
    DIZEncode(coder, errorThreadName_, "errorThreadName");
    coder.encodeBool(fatal_, "fatal");
    coder.encodeObject(DIZArchived(appLaunchTimestamp_), "appLaunchTimestamp");
    DIZEncode(coder, architecture_, "architecture");
}

bool DIZAbstractErrorLog::initWithCoder(KeyedUnarchiver& coder) {
    // A failing base decode is the only way this returns false; each own key is then assigned
    // whatever the coder yields for it.
    if (!DIZLogWithProperties::initWithCoder(coder)) return false;
    errorId_ = coder.decodeString("id");
    processId_ = DIZDecodeNumber(coder, "processId");
    processName_ = coder.decodeString("processName");
    parentProcessId_ = DIZDecodeNumber(coder, "parentProcessId");
    parentProcessName_ = coder.decodeString("parentProcessName");
    errorThreadId_ = DIZDecodeNumber(coder, "errorThreadId");
    errorThreadName_ = coder.decodeString("errorThreadName");
    fatal_ = coder.decodeBool("fatal");
    appLaunchTimestamp_ = coder.decodeDate("appLaunchTimestamp");
    architecture_ = coder.decodeString("architecture");
    return true;
}
