/*
 * Keeps the facade's process-wide state and the things that must outlive a launch. Calls made
 * before the start go to a suspended, one-at-a-time operation queue. Each operation only forwards
 * its block to the serial queue, so once the queue is unsuspended the blocks run there in call
 * order. Internal events reported from below arrive through logInternalEventWithOrigin. It copies
 * the observer list under a lock, calls each observer outside the lock, then logs the event as
 * non-public. Persisted facts are read and written through a ZDMUserDefaults for the suite, made
 * anew on each call, and consent is kept under separate keys for the third-party and app
 * dictionaries plus one shared source key.
 */
#include "measurement/engine/ZDMAnalytics.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "measurement/engine/VUZArezivodo.h"
#include "measurement/engine/VUZArezivodoConnector.h"
#include "measurement/engine/ZDMAnalyticsState.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMConfigStoreChoice.h"
#include "measurement/foundation/ZDMInternalEventLog.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// Registry of internal-event observers; each entry carries its own ID so a Cancellable removes
// exactly its entry, even when the same function was registered twice.
struct Observers {
    struct Entry {
        uint64_t id;
        ZDMAnalytics::InternalEventObserver observer;
    };
    // Guards nextID and entries; it is held only while copying or editing them, never while an
    // observer runs.
    std::mutex mutex;
    uint64_t nextID = 0;
    std::vector<Entry> entries;
};

// resetForTesting resets the state and facade slots; the observers slot is not reset there.
constinit SharedInstance<Observers> observers;
constinit SharedInstance<ZDMAnalyticsState> facadeState;
constinit SharedInstance<ZDMAnalytics> sharedFacade;

// The foundation reports refused input from below this layer; linking the facade connects it.
void connectFoundation() {
    ZDMSetInternalEventLogger(&ZDMAnalytics::logInternalEventWithOrigin);
}
// The comma expression only gives connectFoundation a namespace-scope initialiser, so it runs
// during this file's static initialisation.
const bool connected = (connectFoundation(), true);
}  // namespace

// Suspended with one operation at a time, so blocks queued before the start are held and later
// forwarded one by one in call order.
ZDMAnalyticsState::ZDMAnalyticsState() {
    operationQueue->setName(ZDMAnalytics::kOperationQueueName);
    operationQueue->setMaxConcurrentOperationCount(1);
    operationQueue->setSuspended(true);
}

std::shared_ptr<ZDMAnalyticsState> ZDMAnalyticsCurrentState() {
    return facadeState.get();
}

void ZDMAnalyticsLog(int64_t level, int64_t code, const std::string& message) {
    zdm_engine::log(level, code, message);
}

void ZDMAnalyticsLog(int64_t level, int64_t code, const std::string& message, const Value& context) {
    zdm_engine::log(level, code, message, context);
}

std::shared_ptr<ZDMAnalytics> ZDMAnalytics::sharedInstance() {
    return sharedFacade.get();
}

ZDMAnalytics::~ZDMAnalytics() {
    // Removes this facade from the default payment queue's transaction observers before it goes
    // away.
    SKPaymentQueue::defaultQueue()->removeTransactionObserver(this);
}

std::shared_ptr<DispatchQueue> ZDMAnalytics::queue() {
    return facadeState.get()->serialQueue;
}

std::shared_ptr<OperationQueue> ZDMAnalytics::operationQueue() {
    return facadeState.get()->operationQueue;
}

void ZDMAnalytics::dispatchAsyncOnSerialQueue(Block block) {
    queue()->async(std::move(block));
}

// Blocks always run on the serial queue; the operation queue only fixes the order in which they
// are handed there.
void ZDMAnalytics::queueOperationWithBlock(Block block) {
    const auto state = facadeState.get();
    // The operation only hands the block on (it runs once), so it may run on the caller's thread.
    state->operationQueue->addOperationRunningHereWhenFree(
        [serialQueue = state->serialQueue, block = std::move(block)]() mutable {
            serialQueue->async(std::move(block));
        });
}

// Example: before the start the queue is suspended, so the block is only held and the call returns
// at once. After the start it waits until every held operation has forwarded its block, not until
// the blocks have run, suspends the queue, and 0.5 s later the serial queue unsuspends it;
// operations queued meanwhile are held.
void ZDMAnalytics::queueOperationWithBlockThenWait(Block block) {
    const auto state = facadeState.get();
    queueOperationWithBlock(std::move(block));
    if (state->operationQueue->isSuspended()) return;
    state->operationQueue->waitUntilAllOperationsAreFinished();
    state->operationQueue->setSuspended(true);
    state->serialQueue->after(
        0.5, [operationQueue = state->operationQueue] { operationQueue->setSuspended(false); });
}

void ZDMAnalytics::unsuspendOperationQueue() {
    facadeState.get()->operationQueue->setSuspended(false);
}

// Compares only the current dispatch label with kQueueLabel, so any queue carrying that label
// counts.
bool ZDMAnalytics::isCurrentQueueSerialQueue() {
    return DispatchQueue::currentLabel() == kQueueLabel;
}

void ZDMAnalytics::resetForTesting() {
    // What was handed over finishes first, so that nothing of one test runs into the next.
    if (const auto state = facadeState.existing()) {
        // A suspended queue is not waited on; its held operations are dropped with the state
        // below.
        if (!state->operationQueue->isSuspended()) state->operationQueue->waitUntilAllOperationsAreFinished();
        // An empty sync returns only after everything queued before it has run; the timestamp
        // queue goes first so that serial-queue work its pending steps may enqueue is drained by
        // the second sync.
        state->timestampQueue->sync([] {});
        state->serialQueue->sync([] {});
    }
    // The next state or sharedInstance() read starts over; observers and the load timestamp are
    // not touched here.
    facadeState.reset();
    sharedFacade.reset();
}

void ZDMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
    auto registry = observers.get();
    std::vector<Observers::Entry> entries;
    {
        std::lock_guard lock(registry->mutex);
        entries = registry->entries;
    }
    // Observers run on the calling thread without the lock, so one may cancel itself or register
    // another; an observer cancelled during the loop still gets this event because it is in the
    // copy.
    for (const auto& entry : entries) entry.observer(origin, name, parameters);
    logEventWithOrigin(origin, false, name, parameters);
}

Cancellable ZDMAnalytics::addInternalEventObserver(InternalEventObserver observer) {
    // Also here, for a program that registers before static initialisation reached this file.
    connectFoundation();
    auto registry = observers.get();
    std::lock_guard lock(registry->mutex);
    // IDs start at 0 and only increase, so none is reused within a registry.
    const uint64_t id = registry->nextID++;
    registry->entries.push_back({id, std::move(observer)});
    // Only a weak reference is kept, so cancelling after the registry is gone does nothing, and
    // erasing by ID makes a second cancel harmless.
    std::weak_ptr<Observers> weakRegistry = registry;
    return Cancellable([weakRegistry, id] {
        if (auto registry = weakRegistry.lock()) {
            std::lock_guard lock(registry->mutex);
            std::erase_if(registry->entries, [id](const Observers::Entry& entry) { return entry.id == id; });
        }
    });
}

namespace {
// Each accessor below makes its own ZDMUserDefaults for the suite and keeps no store of its own.
ZDMUserDefaults suite() {
    return ZDMUserDefaults(ZDMAnalytics::kSuiteName);
}

std::optional<Dictionary> suiteDictionary(const char* key) {
    return suite().dictionaryForKey(key);
}

// The load timestamp outlives no test: a reset makes the next read or hook record it anew.
struct LoadTimestamp {
    std::mutex mutex;
    std::optional<double> value;
};
LoadTimestamp& loadTimestampState() {
    // Made on first use and never deleted; the reset hook clears only the value, so the mutex
    // stays usable by any thread.
    static LoadTimestamp* state = [] {
        auto* made = new LoadTimestamp;
        registerResetForTesting([made] {
            std::lock_guard lock(made->mutex);
            made->value.reset();
        });
        return made;
    }();
    return *state;
}
}  // namespace

double ZDMAnalytics::loadTimestamp() {
    auto& state = loadTimestampState();
    std::lock_guard lock(state.mutex);
    // The first read records the current time; later reads return that value until
    // setLoadTimestamp or a test reset.
    if (!state.value) state.value = Clock::shared()->now();
    return *state.value;
}

void ZDMAnalytics::setLoadTimestamp(double timestamp) {
    auto& state = loadTimestampState();
    std::lock_guard lock(state.mutex);
    state.value = timestamp;
}

void registerMeasurementHooks() {
    ZDMMeasurement::subscribeForAppDidFinishLaunchingNotifications();
    // Reading it here fixes the load time at hook time rather than at the first later read.
    ZDMAnalytics::loadTimestamp();
    VUZArezivodoRegisterClass();
    VUZArezivodoConnector::load();
}

int64_t ZDMAnalytics::resetRetryCount() {
    return suite().integerForKey(kResetRetryCountKey);
}

void ZDMAnalytics::setResetRetryCount(int64_t count) {
    // A count of 0 or below removes the key instead of storing it; resetAnalyticsData's success
    // path uses 0 to clear the count.
    if (count < 1) return suite().removeObjectForKey(kResetRetryCountKey);
    suite().setInteger(count, kResetRetryCountKey);
}

bool ZDMAnalytics::needFirstOpenAfterReset() {
    return suite().boolForKey(kNeedFirstOpenAfterResetKey);
}

void ZDMAnalytics::setNeedFirstOpenAfterReset(bool need) {
    suite().setBool(need, kNeedFirstOpenAfterResetKey);
}

void ZDMAnalytics::removeNeedFirstOpenAfterReset() {
    suite().removeObjectForKey(kNeedFirstOpenAfterResetKey);
}

std::optional<std::string> ZDMAnalytics::appInstanceIDAfterReset() {
    return suite().stringForKey(kAppInstanceIDAfterResetKey);
}

void ZDMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
    // nullopt and "" both remove the key, so an empty text is never stored.
    if (!appInstanceID || appInstanceID->empty())
        return suite().removeObjectForKey(kAppInstanceIDAfterResetKey);
    suite().setObject(Value(*appInstanceID), kAppInstanceIDAfterResetKey);
}

std::optional<Value> ZDMAnalytics::deferredAnalyticsCollection() {
    return suite().objectForKey(kDeferredAnalyticsCollectionKey);
}

void ZDMAnalytics::setDeferredAnalyticsCollection(const std::optional<Value>& value) {
    // A null Value is treated like nullopt and removes the key.
    if (!value || value->isNull()) return suite().removeObjectForKey(kDeferredAnalyticsCollectionKey);
    suite().setObject(*value, kDeferredAnalyticsCollectionKey);
}

bool ZDMAnalytics::persistentConfigInApplicationSupportEnabled() {
    return ZDMConfigStoreChoice::persistentConfigInApplicationSupportEnabled();
}

void ZDMAnalytics::setPersistentConfigInApplicationSupportEnabled(bool enabled) {
    ZDMConfigStoreChoice::setPersistentConfigInApplicationSupportEnabled(enabled);
}

void ZDMAnalytics::persistConsentSettings(const Dictionary& settings, int64_t source) {
    auto store = suite();
    // Example: source 10 writes "consent_settings_3p" and source 30 writes "consent_settings"; the
    // source has one key, so the last call's source wins whichever dictionary it wrote.
    store.setObject(Value(settings), source < 21 ? kConsentSettings3PKey : kConsentSettingsKey);
    store.setInteger(source, kConsentSourceKey);
}

std::optional<Dictionary> ZDMAnalytics::consentSettings1P() {
    return suiteDictionary(kConsentSettingsKey);
}

std::optional<Dictionary> ZDMAnalytics::consentSettings3P() {
    return suiteDictionary(kConsentSettings3PKey);
}

std::optional<Dictionary> ZDMAnalytics::consentSettings1PStart() {
    return suiteDictionary(kConsentSettingsOnStartKey);
}

int64_t ZDMAnalytics::persistedConsentSource() {
    const auto stored = suite().objectForKey(kConsentSourceKey);
    // A missing or non-numeric stored source reads as kSourceNone rather than as integerForKey's
    // reading of it.
    if (!stored || !stored->isNumber()) return ZDMConsentSettingsUtil::kSourceNone;
    return suite().integerForKey(kConsentSourceKey);
}

void ZDMAnalytics::removeStartUpConsentSettings() {
    suite().removeObjectForKey(kConsentSettingsOnStartKey);
}

bool ZDMAnalytics::deferredResetOnDeniedConsent() {
    return suite().boolForKey(kDeferredConsentResetKey);
}

void ZDMAnalytics::removeDeferredResetOnDeniedConsent() {
    suite().removeObjectForKey(kDeferredConsentResetKey);
}

void ZDMAnalytics::clearConsent() {
    auto store = suite();
    for (const char* key : {kConsentSourceKey, kConsentSettings3PKey, kConsentSettingsKey,
                            kConsentSettingsOnStartKey, kDeferredConsentResetKey})
        store.removeObjectForKey(key);
    // The stored keys go first, then the settings in force are cleared.
    ZDMConsentSettingsUtil::setConsentSettings(std::nullopt);
}

void ZDMAnalyticsStoreStartUpConsentSettings(const Dictionary& settings) {
    suite().setObject(Value(settings), ZDMAnalytics::kConsentSettingsOnStartKey);
}

void ZDMAnalyticsStoreDeferredConsentReset() {
    suite().setBool(true, ZDMAnalytics::kDeferredConsentResetKey);
}

// Example: with both dictionaries stored only the third-party one is put in force, its source
// capped by kSourceInfoPlist; with neither, the settings stay as they are but the stored source is
// still set.
void ZDMAnalytics::loadPersistedConsentSettings() {
    int64_t source = persistedConsentSource();
    if (source == ZDMConsentSettingsUtil::kSourceNone) return;
    if (const auto thirdParty = consentSettings3P()) {
        ZDMConsentSettingsUtil::setConsentSettings(thirdParty);
        source = std::min(source, ZDMConsentSettingsUtil::kSourceInfoPlist);
    } else if (const auto app = consentSettings1P()) {
        ZDMConsentSettingsUtil::setConsentSettings(app);
        source = std::min(source, ZDMConsentSettingsUtil::kSourceStoredOnStart);
    }
    ZDMConsentSettingsUtil::setConsentSource(source);
}
