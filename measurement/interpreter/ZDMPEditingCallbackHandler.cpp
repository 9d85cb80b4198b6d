/*
 * Keeps script callbacks for edit and create rules, each in a map ordered by priority, and runs
 * them for an event. Registration comes through the internal.registerCallback native function into
 * registerWithPriority, which drops the cached run order. runOrder rebuilds that order lazily,
 * with every edit callback ahead of every create callback. triggerCallbacksWithScope walks the
 * order and hands every callback one shared native-function object over the event context. An edit
 * callback's changes to the output event are rolled back when it fails, returns a non-number or
 * returns 2; a create callback can only stop the walk, by failing.
 */
#include "measurement/interpreter/ZDMPEditingCallbackHandler.h"

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPEventContext.h"
#include "measurement/interpreter/ZDMPEventNativeFunctions.h"

namespace {

// Used when the options map has no priority property.
constexpr int32_t kDefaultPriority = 1000;
// A numeric result that truncates to 2, such as 2 or 2.7, makes its edit be discarded.
constexpr int32_t kOutcomeDiscard = 2;
constexpr int32_t kOutcomeNotANumber = -1;

}  // namespace

void ZDMPSetError(Error* error, ZDMPEventEditingErrorCode code) {
    setError(error, Error(kZDMPEventEditingErrorDomain, static_cast<int64_t>(code)));
}

bool ZDMPEditingCallbackHandler::registerWithPriority(int32_t priority,
                                                      std::shared_ptr<ZDMPFunctionValue> callback,
                                                      const std::u16string& ruleType, Error* error) {
    // The cap counts both tables together and is checked before the rule type, so a full handler
    // reports too many callbacks even for an unknown type.
    if (editCallbacks_.size() + createCallbacks_.size() >= kMaximumCallbacks) {
        ZDMPSetError(error, ZDMPEventEditingErrorCode::tooManyCallbacks);
        return false;
    }
    Table* table = ruleType == u"create" ? &createCallbacks_
                   : ruleType == u"edit" ? &editCallbacks_
                                         : nullptr;
    if (!table) {
        ZDMPSetError(error, ZDMPEventEditingErrorCode::unknownRuleType);
        return false;
    }
    // A priority already taken moves after every key in that table: with keys 5 and 1000, a second
    // 5 is stored at 1001. The table is not empty when the key is found, so rbegin is valid.
    int64_t key = priority;
    if (table->contains(key)) key = table->rbegin()->first + 1;
    (*table)[key] = std::move(callback);
    // Drops the cached order so the next runOrder call includes this callback; an order already
    // handed out keeps its contents.
    runOrder_ = nullptr;
    return true;
}

const std::shared_ptr<const ZDMPEditingCallbackHandler::RunOrder>& ZDMPEditingCallbackHandler::runOrder() {
    if (runOrder_) return runOrder_;
    auto order = std::make_shared<RunOrder>();
    order->callbacks.reserve(editCallbacks_.size() + createCallbacks_.size());
    for (const auto& [priority, callback] : editCallbacks_) order->callbacks.push_back(callback);
    // Marks where the create callbacks start in the flat list.
    order->edits = order->callbacks.size();
    for (const auto& [priority, callback] : createCallbacks_) order->callbacks.push_back(callback);
    runOrder_ = std::move(order);
    return runOrder_;
}

bool ZDMPEditingCallbackHandler::triggerCallbacksWithScope(
    const ZDMPScopeRef& scope, const std::shared_ptr<ZDMPEventContext>& eventContext, Error* error) {
    const auto eventHandler = std::make_shared<ZDMPEventNativeFunctions>(eventContext);
    // Held: a callback may register further callbacks, which replaces the order, during the walk.
    const std::shared_ptr<const RunOrder> order = runOrder();
    const auto callback = [&](size_t index) -> ZDMPFunctionValue& {
        return static_cast<ZDMPFunctionValue&>(*order->callbacks[index]);
    };
    for (size_t index = 0; index < order->edits; ++index) {
        // Taken before each edit callback, so that callback's changes alone can be undone.
        auto before = eventContext->outputEventSnapshot();
        Error failure;
        const int32_t outcome = invokeCallbackWithScope(scope, callback(index), eventHandler, &failure);
        if (ZDMPFailed(failure)) {
            eventContext->setOutputEvent(std::move(before));
            setError(error, std::move(failure));
            return false;
        }
        if (outcome == kOutcomeDiscard || outcome == kOutcomeNotANumber)
            eventContext->setOutputEvent(std::move(before));
    }
    // Create callbacks' results are ignored and their changes are never rolled back.
    for (size_t index = order->edits; index < order->callbacks.size(); ++index) {
        Error failure;
        invokeCallbackWithScope(scope, callback(index), eventHandler, &failure);
        if (ZDMPFailed(failure)) {
            setError(error, std::move(failure));
            return false;
        }
    }
    return true;
}

int32_t ZDMPEditingCallbackHandler::invokeCallbackWithScope(
    const ZDMPScopeRef& scope, ZDMPFunctionValue& function,
    const std::shared_ptr<ZDMPEventNativeFunctions>& eventHandler, Error* error) {
    Error failure;
    const ZDMPValueRef result = function.invokeWithArguments({eventHandler}, scope, &failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        // The failure is already in `error`, which the caller checks before it looks at the
        // outcome.
        return kOutcomeDiscard;
    }
    if (result->kind() != ZDMPValueKind::number) return kOutcomeNotANumber;
    // Truncated and wrapped to 32 bits, so 2.9 gives 2, a discard.
    return ZDMPToInt32(result->doubleValueOrError(nullptr));
}

namespace {
// Keys in ascending order, the order in which that table's callbacks run.
std::vector<int64_t> prioritiesOf(const std::map<int64_t, std::shared_ptr<ZDMPFunctionValue>>& table) {
    std::vector<int64_t> priorities;
    for (const auto& [priority, callback] : table) priorities.push_back(priority);
    return priorities;
}
}  // namespace

std::vector<int64_t> ZDMPEditingCallbackHandler::editPriorities() const {
    return prioritiesOf(editCallbacks_);
}

std::vector<int64_t> ZDMPEditingCallbackHandler::createPriorities() const {
    return prioritiesOf(createCallbacks_);
}

// Builds and caches the run order when it is absent.
const ZDMPValueList& ZDMPEditingCallbackHandler::allCallbacks() {
    return runOrder()->callbacks;
}

void ZDMPEditingCallbackHandler::removeAllCallbacks() {
    editCallbacks_.clear();
    createCallbacks_.clear();
    runOrder_ = nullptr;
}

ZDMPRegisterCallbackNativeFunctionValue::ZDMPRegisterCallbackNativeFunctionValue(
    std::shared_ptr<ZDMPEditingCallbackHandler> handler)
    : ZDMPNativeFunction(u"internal.registerCallback"), callbackHandler_(std::move(handler)) {}

ZDMPValueRef ZDMPRegisterCallbackNativeFunctionValue::invokeWithArguments(ZDMPValues arguments,
                                                                          const ZDMPScopeRef& scope,
                                                                          Error* error) {
    // The first argument is evaluated but not used; the second must be a function and the third a
    // map.
    if (!ZDMPEvaluator::hasExactly(arguments, 3, error)) return ZDMPUndefined();
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    auto callback = std::dynamic_pointer_cast<ZDMPFunctionValue>(values[1]);
    const auto* options = ZDMPAs<ZDMPMapValue>(values[2]);
    if (!callback || !options) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    if (!options->hasProperty(u"type")) {
        ZDMPSetError(error, ZDMPEventEditingErrorCode::optionsWithoutType);
        return ZDMPUndefined();
    }
    const std::u16string ruleType = options->valueForProperty(u"type")->stringValueOrError(&failure);
    // Each later step runs only if every earlier conversion succeeded. The priority goes through
    // ZDMPToInt32, so 1000.9 becomes 1000 and 4294967297 becomes 1.
    int32_t priority = kDefaultPriority;
    if (!ZDMPFailed(failure) && options->hasProperty(u"priority"))
        priority = ZDMPToInt32(options->valueForProperty(u"priority")->doubleValueOrError(&failure));
    if (!ZDMPFailed(failure))
        callbackHandler_->registerWithPriority(priority, std::move(callback), ruleType, &failure);
    if (ZDMPFailed(failure)) setError(error, std::move(failure));
    // Undefined in every case; success or failure shows only in `error`.
    return ZDMPUndefined();
}
