/*
 * Drives event editing over one runtime. Loading runs the program's top-level statements, which
 * register callbacks through "internal.registerCallback". It then hands each activity's rule maps
 * to the program function named after that activity. Handling an event resets the shared context
 * and the instruction count, runs the callbacks against that context, and reports whether anything
 * changed. Unreachable values are reclaimed after loading and after every event.
 */
#include "measurement/interpreter/ZDMPEventEditing.h"

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEventNativeFunctions.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/wire/ZDMPBAccessors.h"

namespace {

// Field numbers read from the program message: its instructions and activities, each activities
// entry's list, and each activity's name and entities.
constexpr int32_t kInstructionsField = 0;
constexpr int32_t kActivitiesField = 1;
constexpr int32_t kActivityListField = 0;
constexpr int32_t kActivityNameField = 0;
constexpr int32_t kActivityEntitiesField = 1;

}  // namespace

ZDMPEventEditing::ZDMPEventEditing() : ZDMPEventEditing(std::make_shared<ZDMPRuntime>()) {}

ZDMPEventEditing::ZDMPEventEditing(std::shared_ptr<ZDMPRuntime> runtime)
    : runtime_(std::move(runtime)),
      eventContext_(std::make_shared<ZDMPEventContext>()),
      callbackHandler_(std::make_shared<ZDMPEditingCallbackHandler>()) {
    runtime_->setModuleCreator(
        [handler = callbackHandler_] {
            return std::make_shared<ZDMPRegisterCallbackNativeFunctionValue>(handler);
        },
        u"internal.registerCallback");
    // The logger shares this context, so events a program logs are the ones hasCreatedEvents sees.
    runtime_->setModuleCreator(
        [context = eventContext_] { return std::make_shared<ZDMPEventLogger>(context); },
        u"internal.eventLogger");
}

ZDMPEventEditing::~ZDMPEventEditing() {
    // The callbacks hold scopes that hold "require", whose cache holds the registering module,
    // which holds this handler: drop the callbacks so that the runtime's teardown frees it all.
    callbackHandler_->removeAllCallbacks();
}

void ZDMPEventEditing::setModuleCreator(ZDMPModuleCreator creator, const std::u16string& name) {
    runtime_->setModuleCreator(std::move(creator), name);
}

bool ZDMPEventEditing::loadProgram(const ZDMPBProgram& program, Error* error) {
    const ZDMPRunBudget::Activation activation(&runtime_->globalScope()->budget());
    // The program is read in place, never copied: it may be as large as a configuration carries.
    Error failure;
    // Starts as undefined, so a program with no instructions does not count as ending in a control
    // value.
    ZDMPValueKind last = ZDMPValueKind::undefined;
    ZDMPBForEachMessage(&program, kInstructionsField, [&](const NANOMessageBase& entity) {
        last = runtime_->executeStatement(entity, &failure)->kind();
        return !ZDMPFailed(failure);
    });
    if (!ZDMPFailed(failure) && last == ZDMPValueKind::control)
        ZDMPSetError(&failure, ZDMPEventEditingErrorCode::programEndsInControlValue);
    // Activities are read only when every instruction succeeded; the outer walk continues on what
    // the inner walk returns, so the first failing activity stops both.
    if (!ZDMPFailed(failure)) {
        ZDMPBForEachMessage(&program, kActivitiesField, [&](const NANOMessageBase& activities) {
            return ZDMPBForEachMessage(&activities, kActivityListField, [&](const NANOMessageBase& activity) {
                return loadActivityData(activity, &failure);
            });
        });
    }
    // Reclaiming runs on failure too; the caller's error is written only when loading failed.
    reclaim();
    if (!ZDMPFailed(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

bool ZDMPEventEditing::loadActivityData(const NANOMessageBase& activity, Error* error) {
    const std::u16string name = ZDMPUtf16(ZDMPBGetString(&activity, kActivityNameField).value_or(""));
    Error failure;
    ZDMPBForEachMessage(&activity, kActivityEntitiesField, [&](const NANOMessageBase& entity) {
        const ZDMPValueRef rule = runtime_->executeStatement(entity, &failure);
        // Each entity must evaluate to a map (code 6) before its rule is registered; the first
        // failure stops the walk.
        if (!ZDMPFailed(failure) && rule->kind() != ZDMPValueKind::map)
            ZDMPSetError(&failure, ZDMPEventEditingErrorCode::activityNotAMap);
        if (!ZDMPFailed(failure)) registerRuleWithName(name, rule, &failure);
        return !ZDMPFailed(failure);
    });
    if (!ZDMPFailed(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

bool ZDMPEventEditing::registerRuleWithName(const std::u16string& name, const ZDMPValueRef& rule,
                                            Error* error) {
    const ZDMPScopeRef scope = runtime_->getRunScope();
    // A missing name and a value that is no function both cast to null and give code 7.
    const auto function = std::dynamic_pointer_cast<ZDMPFunctionValue>(scope->valueForName(name));
    if (!function) {
        ZDMPSetError(error, ZDMPEventEditingErrorCode::activityNotAFunction);
        return false;
    }
    Error failure;
    // The rule is the only argument; the function's return value is ignored, and only its failure
    // matters.
    function->invokeWithArguments({rule}, scope, &failure);
    if (!ZDMPFailed(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

bool ZDMPEventEditing::handleEvent(const std::shared_ptr<ZDMPEvent>& event, Error* error) {
    eventContext_->setInputEvent(event);
    // Resetting here gives each event its own instruction count.
    runtime_->resetInstructionCount();
    // Makes what the run creates outside any statement (the callbacks' argument) the run's own.
    const ZDMPRunBudget::Activation activation(&runtime_->globalScope()->budget());
    Error failure;
    callbackHandler_->triggerCallbacksWithScope(runtime_->getRunScope(), eventContext_, &failure);
    reclaim();
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return false;
    }
    // A callback that only logs an event leaves the output equal to the input, yet still makes
    // this true.
    return !eventContext_->outputEvent()->isEqualToEvent(*event) || hasCreatedEvents();
}

bool ZDMPEventEditing::hasEdits() const {
    // Unlike handleEvent's result, this ignores created events.
    return !eventContext_->outputEvent()->isEqualToEvent(*eventContext_->inputEvent());
}

bool ZDMPEventEditing::hasCreatedEvents() const {
    return !eventContext_->eventsToLog().empty();
}

void ZDMPEventEditing::reclaim() {
    // Called after loading and after every event; the callbacks are passed in since they stay
    // registered across runs.
    runtime_->reclaimUnreachable(callbackHandler_->allCallbacks());
}
