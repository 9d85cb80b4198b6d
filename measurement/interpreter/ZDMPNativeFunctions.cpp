/*
 * Implements the host functions that programs call. "require" evaluates its one argument to a
 * name, answers from its own cache or else from the provider, and caches the result while charging
 * storage for each entry. The cached modules are reported through collectReferences and dropped by
 * releaseReferences. The object and key-value functions hand their work to host blocks. Every log
 * function evaluates all its arguments, converts the level, message and up to three context texts,
 * and passes them to a logger delegate; ZDMPixieLogger turns program levels into monitor levels.
 */
#include "measurement/interpreter/ZDMPNativeFunctions.h"

#include <cmath>
#include <limits>

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPReclaimer.h"
#include "measurement/interpreter/ZDMPRuntime.h"
#include "measurement/interpreter/ZDMPRuntimeEntityConverter.h"
#include "measurement/interpreter/ZDMPScope.h"

namespace {

// Puts the failure in the caller's error and gives undefined, so a handler can fail and return in
// one statement.
ZDMPValueRef failed(Error* error, Error&& failure) {
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

// Truncated toward zero, values beyond the 64-bit range at the nearest bound; NaN the lowest, so
// that it counts as "other" and not as a level of the table.
int64_t integer64(double x) {
    return std::isnan(x) ? std::numeric_limits<int64_t>::min() : ZDMPInt64Part(x);
}

}  // namespace

void ZDMPDynamicProvider::setModuleCreator(ZDMPModuleCreator creator, const std::u16string& name) {
    creators_[name] = std::move(creator);
}

ZDMPValueRef ZDMPDynamicProvider::moduleForName(const std::u16string& name, Error* error) const {
    const auto found = creators_.find(name);
    if (found == creators_.end()) return ZDMPUndefined();
    // A creator registered as empty is treated like one that makes nothing: the module is null and
    // the next line sets moduleCreatorFailed. An unknown name leaves error untouched.
    ZDMPValueRef module = found->second ? found->second() : nullptr;
    if (!module) ZDMPSetError(error, ZDMPErrorCode::moduleCreatorFailed);
    return module;
}

ZDMPNativeFunction::ZDMPNativeFunction(std::u16string name)
    : ZDMPFunctionValue(std::move(name), {}, {}, ZDMPScope::initWithParentScope(nullptr)) {}

ZDMPRequire::ZDMPRequire(std::shared_ptr<ZDMPDynamicProvider> provider)
    : ZDMPNativeFunction(u"require"), provider_(std::move(provider)) {}

ZDMPValueRef ZDMPRequire::invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(arguments, 1, error)) return ZDMPUndefined();
    Error failure;
    const ZDMPValueRef value = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure)[0];
    // The string conversion runs only after evaluation succeeded, so the failure reported is
    // always the first one.
    const std::u16string name = ZDMPFailed(failure) ? u"" : value->stringValueOrError(&failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // A cached name, undefined included, gives the same value on every later call without asking
    // the provider again.
    if (const auto cached = modules_.find(name); cached != modules_.end()) return cached->second;
    ZDMPValueRef module = provider_->moduleForName(name, &failure);
    if (ZDMPFailed(failure) || !module) return failed(error, std::move(failure));
    // An unknown name caches undefined: a creator registered later is not seen by this runtime.
    if (module->kind() == ZDMPValueKind::undefined) {
        // Past either bound the undefined is returned without being cached, so the provider is
        // asked again next time. For example, once 256 unknown names are cached, a 257th is never
        // stored.
        if (unknownNames_ >= kMaximumUnknownNames || unknownUnits_ + name.size() > kMaximumUnknownUnits)
            return module;
        ++unknownNames_;
        unknownUnits_ += name.size();
    }
    const auto made = modules_.emplace(name, module).first;
    // Only new entries reach this point, because the lookup above returned on a hit. Each one
    // charges its own storage cost.
    cacheStorage_.add(static_cast<int64_t>(ZDMPPropertyMap::entryStorage(made->first, true)));
    return module;
}

void ZDMPRequire::collectReferences(ZDMPReferences& references) const {
    ZDMPFunctionValue::collectReferences(references);
    // Each cached module is reported, so the modules live as long as this function does.
    for (const auto& [name, module] : modules_) references.add(module.get());
}

void ZDMPRequire::releaseReferences() {
    ZDMPFunctionValue::releaseReferences();
    // modules_ is emptied before the moved-out modules are released at the end of this method. The
    // clear is needed because a moved-from map's contents are unspecified.
    auto modules = std::move(modules_);
    modules_.clear();
    // A charge of zero matches the now empty cache.
    cacheStorage_.set(0);
}

ZDMPRuntimePlatform::ZDMPRuntimePlatform() : ZDMPNativeFunction(u"internal.platform") {
    setValue(std::make_shared<ZDMPFunctionGetVersion>(), u"getVersion");
}

ZDMPValueRef ZDMPRuntimePlatform::invokeWithArguments(ZDMPValues, const ZDMPScopeRef&, Error*) {
    return ZDMPUndefined();
}

ZDMPValueRef ZDMPFunctionGetVersion::invokeWithArguments(ZDMPValues, const ZDMPScopeRef&, Error*) {
    return ZDMPNumberValue::make(static_cast<double>(ZDMPRuntime::runtimeVersion()));
}

ZDMPObjectProvider::ZDMPObjectProvider(std::u16string name, std::function<Value()> block)
    : ZDMPNativeFunction(std::move(name)), block_(std::move(block)) {}

ZDMPValueRef ZDMPObjectProvider::invokeWithArguments(ZDMPValues, const ZDMPScopeRef&, Error* error) {
    Error failure;
    ZDMPValueRef value =
        ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(block_ ? block_() : Value(), &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return value;
}

ZDMPKeyValueStore::ZDMPKeyValueStore(std::u16string name, ZDMPGetValueBlock block)
    : ZDMPNativeFunction(std::move(name)) {
    setValue(std::make_shared<ZDMPKeyValueStoreGetValue>(std::move(block)), u"getValue");
}

ZDMPKeyValueStoreGetValue::ZDMPKeyValueStoreGetValue(ZDMPGetValueBlock block)
    : ZDMPNativeFunction(u"getValue"), block_(std::move(block)) {}

ZDMPValueRef ZDMPKeyValueStoreGetValue::invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                            Error* error) {
    // Both the key and the default are evaluated before the key is converted, so the default's
    // side effects happen even when the block answers.
    if (!ZDMPEvaluator::hasExactly(arguments, 2, error)) return ZDMPUndefined();
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    const std::u16string key = ZDMPFailed(failure) ? u"" : values[0]->stringValueOrError(&failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    const std::optional<std::u16string> answer = block_ ? block_(key) : std::nullopt;
    // With no block, or when the block gives nothing, the default is returned exactly as it was
    // evaluated.
    if (!answer) return values[1];
    return ZDMPStringValue::make(*answer, error);
}

ZDMPixieLogger::ZDMPixieLogger(std::shared_ptr<ZDMMonitor> monitor) : monitor_(std::move(monitor)) {}

// Level 2 gives 8 and level 3 gives 7. Level 5 gives 5 when silent, 4 when only monitored, and 3
// when neither. Level 6 gives 2, 1 or 0 by the same choice. Every other level gives 6, including
// the default 4 and the lowest value that stands for NaN.
int64_t ZDMPixieLogger::monitorLevel(int64_t level, bool silent, bool monitored) {
    switch (level) {
        case 2:
            return 8;
        case 3:
            return 7;
        case 5:
            return silent ? 5 : (monitored ? 4 : 3);
        case 6:
            return silent ? 2 : (monitored ? 1 : 0);
        default:
            return 6;
    }
}

void ZDMPixieLogger::logWithLevel(int64_t level, const std::u16string& message,
                                  const std::vector<std::u16string>& context, bool silent, bool monitored) {
    Value::Array contexts;
    for (const auto& text : context) contexts.push_back(Value(ZDMPUtf8(text)));
    // Without its own monitor, the library's monitor is fetched again on each log.
    const std::shared_ptr<ZDMMonitor> monitor = monitor_ ? monitor_ : ZDMMeasurement::monitor();
    monitor->logWithContexts(monitorLevel(level, silent, monitored), kMessageCode, ZDMPUtf8(message),
                             contexts);
}

ZDMPFunctionLog::ZDMPFunctionLog(std::shared_ptr<ZDMPLoggerDelegate> logger, bool silent, bool monitored)
    : ZDMPNativeFunction(u"log"), logger_(std::move(logger)), silent_(silent), monitored_(monitored) {}

ZDMPValueRef ZDMPFunctionLog::invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                  Error* error) {
    // Every argument is evaluated, including any extras past the fifth that are later ignored.
    if (!ZDMPEvaluator::hasAtLeast(arguments, 1, error)) return ZDMPUndefined();
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // The level used when only a message is given; monitorLevel maps it to 6.
    int64_t level = 4;
    std::u16string message;
    std::vector<std::u16string> context;
    if (values.size() == 1) {
        message = values[0]->stringValueOrError(&failure);
    } else {
        level = integer64(ZDMPIntegerPart(values[0]->doubleValueOrError(&failure)));
        if (!ZDMPFailed(failure)) message = values[1]->stringValueOrError(&failure);
        // Only arguments two to four become context. For example, log(6, "m", "a", "b", "c", "d")
        // logs context a, b and c; "d" is never converted. Conversion stops at the first failure.
        for (size_t i = 2; i < values.size() && i < 5 && !ZDMPFailed(failure); ++i)
            context.push_back(values[i]->stringValueOrError(&failure));
    }
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // Without a logger the call still succeeds and logs nothing.
    if (logger_) logger_->logWithLevel(level, message, context, silent_, monitored_);
    return ZDMPUndefined();
}

ZDMPFunctionLogVariant::ZDMPFunctionLogVariant(std::u16string name,
                                               const std::shared_ptr<ZDMPLoggerDelegate>& logger, bool silent,
                                               bool monitored)
    : ZDMPNativeFunction(std::move(name)) {
    // Its "log" carries this variant's silent and monitored flags.
    setValue(std::make_shared<ZDMPFunctionLog>(logger, silent, monitored), u"log");
}

ZDMPValueRef ZDMPFunctionLogVariant::invokeWithArguments(ZDMPValues, const ZDMPScopeRef&, Error*) {
    // Gives the variant itself, so that a call on it reaches the same "log" property.
    return std::static_pointer_cast<ZDMPRuntimeValue>(shared_from_this());
}

ZDMPMessageLogger::ZDMPMessageLogger(const std::shared_ptr<ZDMPLoggerDelegate>& logger)
    : ZDMPNativeFunction(u"internal.logger") {
    // Plain "log" is neither silent nor unmonitored.
    setValue(std::make_shared<ZDMPFunctionLog>(logger, false, true), u"log");
    setValue(std::make_shared<ZDMPFunctionLogSilent>(logger), u"silent");
    setValue(std::make_shared<ZDMPFunctionLogUnmonitored>(logger), u"unmonitored");
}

ZDMPValueRef ZDMPMessageLogger::invokeWithArguments(ZDMPValues, const ZDMPScopeRef&, Error*) {
    return ZDMPUndefined();
}
