/*
 * Builds errors in the measurement error domain. The description and an optional monitor context
 * go into userInfo only when non-empty. The setters hand the built error to setError. The check
 * helpers return their condition unchanged and set the error only when it is false, so a caller
 * can write `if (!check(...)) return`.
 */
#include "measurement/foundation/ZDMErrors.h"

Error zdm_errorWithCode(int64_t code, const std::string& description) {
    return zdm_errorWithCode(code, description, std::string());
}

Error zdm_errorWithCode(int64_t code, const std::string& description, const std::string& monitorContext) {
    Dictionary userInfo;
    if (!description.empty()) userInfo.set(kNSLocalizedDescriptionKey, description);
    if (!monitorContext.empty()) userInfo.set(kZDMMonitorContextKey, monitorContext);
    // The description is passed both directly and in userInfo. An empty description leaves
    // userInfo without the localized-description key.
    return Error(kZDMErrorDomain, code, description, Value(std::move(userInfo)));
}

void ZDMSetError(Error* error, int64_t code, const std::string& description) {
    setError(error, zdm_errorWithCode(code, description));
}

void ZDMSetErrorWithContext(Error* error, int64_t code, const std::string& description,
                            const std::string& context) {
    setError(error, zdm_errorWithCode(code, description, context));
}

// The description is copied into a std::string only on failure.
bool ZDMCheckConditionOrSetError(bool condition, Error* error, int64_t code, std::string_view description) {
    if (!condition) ZDMSetError(error, code, std::string(description));
    return condition;
}

bool ZDMCheckObjectOrSetError(const Value& object, Error* error, int64_t code, std::string_view description) {
    return ZDMCheckConditionOrSetError(!object.isNull(), error, code, description);
}

bool ZDMCheckHandleOrSetError(const void* handle, Error* error, int64_t code, std::string_view description) {
    return ZDMCheckConditionOrSetError(handle != nullptr, error, code, description);
}

// A length of zero counts as failure; any non-zero length passes.
bool ZDMCheckLengthOrSetError(uint64_t length, Error* error, int64_t code, std::string_view description) {
    return ZDMCheckConditionOrSetError(length != 0, error, code, description);
}
