/*
 * Runs programs for one interpreter instance. Wire entities are converted and evaluated in the
 * global scope, and the run budget is kept in the root scope. Between events, the runtime frees
 * unreachable scopes and values by walking from the global scope, the require cache and the
 * caller's values. A walk happens only once the storage held has grown enough to pay for it. The
 * roots list is kept in the object so that its storage serves every reclaim.
 */
#include "measurement/interpreter/ZDMPRuntime.h"

#include <algorithm>

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPRuntimeEntityConverter.h"
#include "measurement/interpreter/ZDMPScope.h"

// Members are built in declaration order, so the global scope is made as a child of the root
// scope, and require_ gets the provider built just before it.
ZDMPRuntime::ZDMPRuntime()
    : initScope_(ZDMPScope::initWithParentScope(nullptr)),
      globalScope_(initScope_->createChildScope()),
      provider_(std::make_shared<ZDMPDynamicProvider>()),
      require_(std::make_shared<ZDMPRequire>(provider_)) {
    // Resetting here records the account's starting bytes and sets the heap limit before any run.
    resetInstructionCount();
    // These two entries are the roots every reclaim starts from; callers' values are appended
    // after them.
    roots_.scopes.assign(1, globalScope_.get());
    roots_.values.assign(1, require_.get());
    provider_->setModuleCreator([] { return std::make_shared<ZDMPRuntimePlatform>(); }, u"internal.platform");
    globalScope_->addValue(require_, u"require");
}

void ZDMPRuntime::setModuleCreator(ZDMPModuleCreator creator, const std::u16string& name) {
    provider_->setModuleCreator(std::move(creator), name);
}

ZDMPRuntime::~ZDMPRuntime() {
    // Releasing everything the reclaimer registered breaks the cycles that closures make through
    // their scopes. Only then are require_'s own references released.
    initScope_->budget().reclaimer()->releaseAll();
    require_->releaseReferences();
}

void ZDMPRuntime::reclaimUnreachable(const ZDMPValueList& roots) {
    roots_.scopes.assign(1, globalScope_.get());
    roots_.values.assign(1, require_.get());
    for (const auto& root : roots) roots_.values.push_back(root.get());
    const ZDMPStorageAccount& account = *initScope_->budget().account();
    // Growth counts from the least held since the last walk: storage given back is not garbage.
    keptAfterWalk_ = std::min(keptAfterWalk_, account.bytes());
    // With 2 MiB as the baseline and 2.5 MiB held now, growth is 0.5 MiB. That is under the 1 MiB
    // step, so no walk happens unless the account is near its budget.
    const int64_t growth = account.bytes() - keptAfterWalk_;
    // Within a step of the budget, garbage too little to wait for could be all that keeps the next
    // run from fitting (a refused run grows nothing, so it would stay), so any growth pays a walk.
    const bool nearBudget = account.bytes() + kReclaimStep > ZDMPStorageAccount::kMaximumBytes;
    if (growth < kReclaimStep && !(nearBudget && growth > 0)) return;
    walkFromRoots();
    // The new baseline is what survived this walk.
    keptAfterWalk_ = account.bytes();
}

void ZDMPRuntime::walkFromRoots() const {
    initScope_->budget().reclaimer()->reclaimUnreachable(roots_);
}

size_t ZDMPRuntime::keptStorage() const {
    return static_cast<size_t>(initScope_->budget().account()->bytes());
}

size_t ZDMPRuntime::liveScopeCount() const {
    // The walk runs first so that the counts leave out whatever the last roots no longer reach.
    walkFromRoots();
    return initScope_->budget().reclaimer()->liveScopeCount();
}

size_t ZDMPRuntime::liveValueCount() const {
    walkFromRoots();
    return initScope_->budget().reclaimer()->liveValueCount();
}

ZDMPValueRef ZDMPRuntime::executeStatements(
    const std::vector<std::shared_ptr<const ZDMPBRuntimeEntity>>& entities, Error* error) {
    ZDMPValueRef result = ZDMPUndefined();
    for (const auto& entity : entities) {
        // Each entity gets a fresh Error. The first failure stops the loop and discards the
        // results so far, and an empty list yields undefined.
        Error failure;
        result = executeStatement(*entity, &failure);
        if (ZDMPFailed(failure)) {
            setError(error, std::move(failure));
            return ZDMPUndefined();
        }
    }
    return result;
}

ZDMPValueRef ZDMPRuntime::executeStatement(const NANOMessageBase& entity, Error* error) {
    Error failure;
    const ZDMPValueRef value = ZDMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(&entity, &failure);
    const ZDMPValueRef result =
        ZDMPFailed(failure) ? value : ZDMPEvaluator::evaluateStatement(value, globalScope_, &failure);
    if (!ZDMPFailed(failure)) return result;
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

ZDMPScopeRef ZDMPRuntime::getRunScope() {
    return globalScope_->createChildScope();
}

int32_t ZDMPRuntime::getInstructionCount(Error*) const {
    // The count stays within 1,000,000, so it fits the 32-bit result.
    return ZDMPToInt32(static_cast<double>(initScope_->budget().instructionCount()));
}

void ZDMPRuntime::resetInstructionCount() {
    initScope_->budget().reset();
}
