#include "measurement/interpreter/ZDMPEventNativeFunctions.h"

#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEditingCallbackHandler.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPEventContext.h"
#include "measurement/interpreter/ZDMPMethodTable.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPRuntimeEntityConverter.h"
#include "measurement/interpreter/ZDMPScope.h"

namespace {

using Handler = ZDMPValueRef (*)(ZDMPValues values, ZDMPEventContext& context, Error* error);

// The text of a value, or nullopt with the failure set.
std::optional<std::string> textOf(const ZDMPValueRef& value, Error* error) {
    Error failure;
    std::u16string text = value->stringValueOrError(&failure);
    if (!ZDMPFailed(failure)) return ZDMPUtf8(text);
    setError(error, std::move(failure));
    return std::nullopt;
}

// A string value that stands for a new one of the same text, charged as making that one would be.
ZDMPValueRef answeredAsNewText(const ZDMPValueRef& text, Error* error) {
    const auto units = static_cast<double>(static_cast<const ZDMPStringValue&>(*text).value().size());
    return ZDMPRunBudget::reserveText(units, error) ? text : ZDMPUndefined();
}

ZDMPValueRef getEventName(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 0, error)) return ZDMPUndefined();
    if (const ZDMPValueRef& made = context.outputNameValue()) return answeredAsNewText(made, error);
    // Converted afresh at every change of the output, and charged as reading it: a long name one
    // callback set comes back with each later callback that discards its edits.
    const std::string& stored = context.outputEvent()->name();
    if (!ZDMPRunBudget::chargeText(static_cast<double>(stored.size()), error)) return ZDMPUndefined();
    ZDMPValueRef name = ZDMPStringValue::make(ZDMPUtf16(stored), error);
    if (name->kind() == ZDMPValueKind::string) context.setOutputNameValue(name);
    return name;
}

// A parameter's name: a string value's stored form as the context keeps it, else the value's text.
std::optional<std::string> parameterName(const ZDMPValueRef& value, ZDMPEventContext& context, Error* error) {
    if (value->kind() != ZDMPValueKind::string) return textOf(value, error);
    Error failure;
    std::string name = context.storedName(value, &failure);
    if (!ZDMPFailed(failure)) return name;
    setError(error, std::move(failure));
    return std::nullopt;
}

ZDMPValueRef getParamValue(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const auto name = parameterName(values[0], context, error);
    if (!name) return ZDMPUndefined();
    const Value* parameter = context.outputEvent()->parameterForName(*name);
    if (!parameter) return ZDMPNull();
    return ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(*parameter, error);
}

ZDMPValueRef getParams(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 0, error)) return ZDMPUndefined();
    return ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(context.outputEvent()->parameters()),
                                                                error);
}

ZDMPValueRef getTimestamp(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 0, error)) return ZDMPUndefined();
    return ZDMPNumberValue::make(context.outputEvent()->timestamp());
}

ZDMPValueRef setEventName(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const ZDMPValueKind kind = values[0]->kind();
    if (kind == ZDMPValueKind::undefined || kind == ZDMPValueKind::null)
        return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    // A string is read in place, charged as reading its text is.
    Error failure;
    std::u16string converted;
    std::u16string_view text;
    if (kind == ZDMPValueKind::string) {
        text = static_cast<const ZDMPStringValue&>(*values[0]).value();
        ZDMPRunBudget::chargeText(static_cast<double>(text.size()), &failure);
    } else {
        converted = values[0]->stringValueOrError(&failure);
        text = converted;
    }
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    std::string name = ZDMPUtf8(text);
    // The name as stored, read back: only an all-ASCII text keeps its length in UTF-8, and only
    // then is the text itself what reading back would give (no unpaired surrogate replaced).
    const bool readsBackAsGiven = name.size() == text.size();
    if (!readsBackAsGiven) converted = ZDMPUtf16(name);
    context.setOutputEventName(std::move(name));
    ZDMPValueRef answer = readsBackAsGiven && kind == ZDMPValueKind::string
                              ? answeredAsNewText(values[0], error)
                              : ZDMPStringValue::make(std::move(converted), error);
    if (answer->kind() == ZDMPValueKind::string) context.setOutputNameValue(answer);
    return answer;
}

ZDMPValueRef setParamValue(ZDMPValues values, ZDMPEventContext& context, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    const auto name = parameterName(values[0], context, error);
    if (!name) return ZDMPUndefined();
    Error failure;
    Value object = ZDMPRuntimeEntityConverter::objectFromRuntimeValue(values[1], &failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    context.editableOutputEvent().setParameter(std::move(object), *name);
    return values[1];
}

// A method call hands over its arguments evaluated already: values that are no statements, whose
// evaluation only counts them. Such a list is counted here, in order, and then serves as it stands;
// false, with nothing counted, when a statement is among them (or with the failure when the budget
// ends first).
bool countedAsValues(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error) {
    for (const auto& argument : arguments)
        if (argument->kind() == ZDMPValueKind::statement) return false;
    for (size_t i = 0; i < arguments.size(); ++i)
        if (!scope->budget().countEvaluation(error)) return false;
    return true;
}

const ZDMPMethodTable<Handler>& handlers() {
    // Never destroyed: the worker queue may still edit an event while the process exits.
    static const auto* table = new ZDMPMethodTable<Handler>{
        {u"getEventName", getEventName}, {u"getParamValue", getParamValue}, {u"getParams", getParams},
        {u"getTimestamp", getTimestamp}, {u"setEventName", setEventName},   {u"setParamValue", setParamValue},
    };
    return *table;
}

}  // namespace

ZDMPEventNativeFunctions::ZDMPEventNativeFunctions(std::shared_ptr<ZDMPEventContext> eventContext)
    : eventContext_(std::move(eventContext)) {}

ZDMPValueRef ZDMPEventNativeFunctions::applyWithName(const std::u16string& name, ZDMPValues arguments,
                                                     const ZDMPScopeRef& scope, Error* error) {
    const Handler handler = handlers().find(name);
    if (!handler) return ZDMPMapValue::applyWithName(name, arguments, scope, error);
    Error failure;
    if (countedAsValues(arguments, scope, &failure)) return handler(arguments, *eventContext_, error);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    return handler(values, *eventContext_, error);
}

ZDMPEventLogger::ZDMPEventLogger(std::shared_ptr<ZDMPEventContext> eventContext)
    : ZDMPNativeFunction(u"internal.eventLogger"), eventContext_(std::move(eventContext)) {}

ZDMPValueRef ZDMPEventLogger::invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                  Error* error) {
    if (!ZDMPEvaluator::hasExactly(arguments, 3, error)) return ZDMPUndefined();
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    std::optional<std::string> name;
    double timestamp = 0;
    if (!ZDMPFailed(failure)) name = textOf(values[0], &failure);
    if (!ZDMPFailed(failure)) timestamp = ZDMPIntegerPart(values[1]->doubleValueOrError(&failure));
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    const auto* parameters = ZDMPAs<ZDMPMapValue>(values[2]);
    if (!parameters) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    if (!ZDMIsStorableTimestamp(timestamp)) {
        ZDMPSetError(error, ZDMPEventEditingErrorCode::unstorableTimestamp);
        return ZDMPUndefined();
    }
    Dictionary dictionary = ZDMPRuntimeEntityConverter::dictionaryFromMapValue(*parameters, &failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    eventContext_->logEventWithName(std::move(*name), timestamp, dictionary);
    return ZDMPUndefined();
}
