/*
 * Extends the error-log fields with what a crash report from an Apple platform carries:
 * architecture ids, application path, OS exception details, selector register text, threads,
 * binaries, registers and a model exception. Every method calls the DIZAbstractErrorLog version
 * first and builds on its result, so the whole chain down to DIZLogWithProperties runs in order.
 * Lists and the exception are compared and decoded through the DIZ list and object helpers.
 * Registers are kept as a plain Dictionary value.
 */
#include "DudIzizozCrashes/Internals/Model/DIZAppleErrorLog.h"

std::optional<Dictionary> DIZAppleErrorLog::serializeToDictionary() const {
    auto dictionary = DIZAbstractErrorLog::serializeToDictionary();
    // A failed base serialization is returned unchanged.
    if (!dictionary) return dictionary;
    DIZSetIfPresent(*dictionary, "primaryArchitectureId", primaryArchitectureId_);
    DIZSetIfPresent(*dictionary, "architectureVariantId", architectureVariantId_);
    DIZSetIfPresent(*dictionary, "applicationPath", applicationPath_);
    DIZSetIfPresent(*dictionary, "osExceptionType", osExceptionType_);
    DIZSetIfPresent(*dictionary, "osExceptionCode", osExceptionCode_);
    DIZSetIfPresent(*dictionary, "osExceptionAddress", osExceptionAddress_);
    DIZSetIfPresent(*dictionary, "exceptionType", exceptionType_);
    DIZSetIfPresent(*dictionary, "exceptionReason", exceptionReason_);
    DIZSetIfPresent(*dictionary, "selectorRegisterValue", selectorRegisterValue_);
    DIZSetIfPresent(*dictionary, "threads", threads_);
    DIZSetIfPresent(*dictionary, "binaries", binaries_);
    // Registers are a Dictionary, so they are wrapped in a Value here instead of going through
    // DIZSetIfPresent like the other fields.
    if (registers_) dictionary->set("registers", Value(*registers_));
    DIZSetIfPresent(*dictionary, "exception", exception_);
    return dictionary;
}

bool DIZAppleErrorLog::isValid() const {
    if (!DIZAbstractErrorLog::isValid()) return false;
    // Checked only after the base fields pass; the first missing one in this order is the one
    // logged. architectureVariantId, the exception texts, the selector value, threads, binaries,
    // registers and exception may all be absent in a valid log.
    const char* missing = !primaryArchitectureId_ ? "primaryArchitectureId"
                          : !applicationPath_     ? "applicationPath"
                          : !osExceptionType_     ? "osExceptionType"
                          : !osExceptionCode_     ? "osExceptionCode"
                          : !osExceptionAddress_  ? "osExceptionAddress"
                                                  : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZAppleErrorLog::isEqual(const DIZAbstractLog& other) const {
    const auto* log = dynamic_cast<const DIZAppleErrorLog*>(&other);
    // threads_, binaries_ and exception_ go through DIZEqualLists and DIZEqualObjects rather than
    // ==, while registers_ is compared as a whole dictionary with ==.
    return log && DIZAbstractErrorLog::isEqual(other) &&
           primaryArchitectureId_ == log->primaryArchitectureId_ &&
           architectureVariantId_ == log->architectureVariantId_ &&
           applicationPath_ == log->applicationPath_ && osExceptionType_ == log->osExceptionType_ &&
           osExceptionCode_ == log->osExceptionCode_ && osExceptionAddress_ == log->osExceptionAddress_ &&
           exceptionType_ == log->exceptionType_ && exceptionReason_ == log->exceptionReason_ &&
           selectorRegisterValue_ == log->selectorRegisterValue_ && DIZEqualLists(threads_, log->threads_) &&
           DIZEqualLists(binaries_, log->binaries_) && registers_ == log->registers_ &&
           DIZEqualObjects(exception_, log->exception_);
}

void DIZAppleErrorLog::encodeWithCoder(KeyedArchiver& coder) const {
    DIZAbstractErrorLog::encodeWithCoder(coder);
    coder.encodeObject(DIZArchived(primaryArchitectureId_), "primaryArchitectureId");
    coder.encodeObject(DIZArchived(architectureVariantId_), "architectureVariantId");
    DIZEncode(coder, applicationPath_, "applicationPath");
    DIZEncode(coder, osExceptionType_, "osExceptionType");
    DIZEncode(coder, osExceptionCode_, "osExceptionCode");
    DIZEncode(coder, osExceptionAddress_, "osExceptionAddress");
    DIZEncode(coder, exceptionType_, "exceptionType");
    DIZEncode(coder, exceptionReason_, "exceptionReason");
    DIZEncode(coder, selectorRegisterValue_, "selectorRegisterValue");
    coder.encodeObject(DIZArchived(threads_), "threads");
    coder.encodeObject(DIZArchived(binaries_), "binaries");
    // An absent registers_ is archived as an empty Archived under the same key, which
    // initWithCoder reads back as null, leaving registers_ unset.
    coder.encodeObject(registers_ ? Archived(Value(*registers_)) : Archived(), "registers");
    coder.encodeObject(DIZArchived(exception_), "exception");
}

bool DIZAppleErrorLog::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZAbstractErrorLog::initWithCoder(coder)) return false;
    primaryArchitectureId_ = DIZDecodeNumber(coder, "primaryArchitectureId");
    architectureVariantId_ = DIZDecodeNumber(coder, "architectureVariantId");
    applicationPath_ = coder.decodeString("applicationPath");
    osExceptionType_ = coder.decodeString("osExceptionType");
    osExceptionCode_ = coder.decodeString("osExceptionCode");
    osExceptionAddress_ = coder.decodeString("osExceptionAddress");
    exceptionType_ = coder.decodeString("exceptionType");
    exceptionReason_ = coder.decodeString("exceptionReason");
    selectorRegisterValue_ = coder.decodeString("selectorRegisterValue");
    // Cleared first so that decoding into a used object never keeps registers from its earlier
    // contents when the archive holds none.
    registers_.reset();
    if (Archived stored = coder.decodeObject("registers"); !stored.isNull()) {
        auto value = stored.toValue();
        // A stored registers object that is not a dictionary fails the whole decode; the fields
        // decoded above keep their new values.
        if (!value || !value->asDictionary()) return false;
        registers_ = *value->asDictionary();
    }
    // The lists and the exception are decoded last and their success becomes the result, in the
    // order threads, binaries, exception; && stops at the first failure, so the later ones are not
    // decoded.
    return DIZDecodeList(coder, "threads", threads_) && DIZDecodeList(coder, "binaries", binaries_) &&
           DIZDecodeObject(coder, "exception", exception_);
}
