/*
 * Implements the analytics service: the class-side calls forward to one shared instance, which
 * turns events and pages into logs and enqueues them on a main or a critical channel unit chosen
 * by the persistence flags. Transmission targets are made per token, one of which can serve as the
 * default, and the units whose group ids carry the Did Ozodozuda suffix are looked up lazily so
 * that sending can be paused and resumed by token. Enabling and disabling also drives the session
 * tracker, whose start-session logs take the same send path, and send results reach an optional
 * delegate. lock_ guards the state; calls to targets and to the delegate are made outside it.
 */
#include "DudIzizozAnalytics/DIZAnalytics.h"

#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizozAnalytics/DIZAnalyticsArchiverUtil.h"
#include "DudIzizozAnalytics/DIZAnalyticsCategory.h"
#include "DudIzizozAnalytics/DIZAnalyticsTransmissionTarget.h"
#include "DudIzizozAnalytics/Model/DIZStartSessionLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/UUID.h"

namespace {
// Read by sharedInstance and dropped by resetSharedInstance.
constinit SharedInstance<DIZAnalytics> sharedAnalytics;

// Logs stored by older versions name their classes without the current prefix.
void addMigrationClasses() {
    // Maps each old name to its new one, for example "DZEventLog" to "DIZEventLog".
    std::map<std::string, std::string> migrations;
    for (const char* name :
         {"SessionHistoryInfo", "AbstractLog", "EventLog", "PageLog", "EventProperties",
          "LogWithNameAndProperties", "BooleanTypedProperty", "DateTimeTypedProperty", "DoubleTypedProperty",
          "LongTypedProperty", "StringTypedProperty", "TypedProperty", "StartSessionLog"})
        migrations[std::string("DZ") + name] = std::string("DIZ") + name;
    DIZUtility::addMigrationClasses(migrations);
}

std::string criticalGroupId() {
    // The critical unit's group id: the main group id and the critical suffix, joined by an
    // underscore.
    return std::string(DIZAnalytics::kGroupId) + "_" + DIZAnalytics::kCriticalSuffix;
}
}  // namespace

const DIZServiceClass& DIZAnalytics::classObject() {
    // Never destroyed, as the shared instance it answers for.
    static const auto* object = new DIZServiceClassOf<DIZAnalytics>;
    return *object;
}

std::shared_ptr<DIZAnalytics> DIZAnalytics::sharedInstance() {
    return sharedAnalytics.get();
}

void DIZAnalytics::resetSharedInstance() {
    // Only an instance that already exists is stopped before the reset.
    if (auto existing = sharedAnalytics.existing()) existing->sessionTracker()->stop();
    sharedAnalytics.reset();
}

DIZAnalytics::DIZAnalytics()
    : DIZServiceAbstract(classObject(), kGroupId), flushInterval_(kDIZDefaultFlushInterval) {
    // Moves values stored under the old keys to this service's current keys.
    DIZDudIzizozUserDefaults::shared()->migrateKeys(
        {
            {"DZDudIzizozAnalyticsIsEnabled", DIZUserDefaultsPrefixKey("kDZAnalyticsIsEnabledKey")},
            {"DZDudIzizozPastSessions", std::string("pastSessionsKey")},
        },
        kServiceName);
    addMigrationClasses();
    DIZAnalyticsArchiverUtil::addAllowedAnalyitcsModuleClasses();
    // After the migration, so that the sessions it moved are the ones the tracker drops.
    sessionTracker_ = std::make_shared<DIZSessionTracker>();
}

// The class side.

void DIZAnalytics::trackEvent(const std::string& name, const std::optional<Dictionary>& properties,
                              uint64_t flags) {
    // Every class-side method in this group reaches the shared instance through sharedInstance().
    sharedInstance()->trackEventWithProperties(name, properties, flags);
}

void DIZAnalytics::trackEvent(const std::string& name,
                              const std::shared_ptr<DIZEventProperties>& typedProperties, uint64_t flags) {
    sharedInstance()->trackEventWithTypedProperties(name, typedProperties, flags);
}

void DIZAnalytics::trackEvent(const std::string& name,
                              const std::shared_ptr<DIZEventProperties>& typedProperties,
                              const std::shared_ptr<DIZAnalyticsTransmissionTarget>& target, uint64_t flags) {
    sharedInstance()->trackEventWithTypedProperties(name, typedProperties, target, flags);
}

void DIZAnalytics::trackPage(const std::string& name, const std::optional<Dictionary>& properties) {
    sharedInstance()->trackPageWithProperties(name, properties);
}

std::shared_ptr<DIZAnalyticsTransmissionTarget> DIZAnalytics::transmissionTargetForToken(
    const std::string& token) {
    return sharedInstance()->registeredTransmissionTargetForToken(token);
}

void DIZAnalytics::pause() {
    sharedInstance()->pauseUnits();
}

void DIZAnalytics::resume() {
    sharedInstance()->resumeUnits();
}

void DIZAnalytics::startSession() {
    sharedInstance()->sessionTracker()->startSession();
}

void DIZAnalytics::enableManualSessionTracker() {
    sharedInstance()->sessionTracker()->enableManualSessionTracker();
}

uint64_t DIZAnalytics::transmissionInterval() {
    return sharedInstance()->flushInterval();
}

void DIZAnalytics::setTransmissionInterval(uint64_t seconds) {
    sharedInstance()->setFlushInterval(seconds);
}

void DIZAnalytics::setDelegate(std::shared_ptr<DIZAnalyticsDelegate> delegate) {
    sharedInstance()->setAnalyticsDelegate(std::move(delegate));
}

void DIZAnalytics::pauseTransmissionTargetForToken(const std::string& token) {
    sharedInstance()->pauseSendingForToken(token);
}

void DIZAnalytics::resumeTransmissionTargetForToken(const std::string& token) {
    sharedInstance()->resumeSendingForToken(token);
}

// Start and enabled state.

void DIZAnalytics::startWithChannelGroup(const std::shared_ptr<DIZChannelGroupProtocol>& channelGroup,
                                         const std::optional<std::string>& appSecret,
                                         const std::optional<std::string>& transmissionTargetToken,
                                         bool fromApplication) {
    {
        std::lock_guard guard(lock_);
        // The configuration takes the interval as it is now, which is why setFlushInterval refuses
        // changes once the service has started.
        channelUnitConfiguration_ = std::make_shared<DIZChannelUnitConfiguration>(groupId(), flushInterval_);
        // A weak reference, because this service owns the tracker.
        sessionTracker_->setDelegate(weak_from_this());
    }
    DIZServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken,
                                              fromApplication);
    if (transmissionTargetToken) {
        // Made outside lock_, as in registeredTransmissionTargetForToken, and only stored under
        // it.
        auto target = createTransmissionTargetForToken(*transmissionTargetToken);
        std::lock_guard guard(lock_);
        defaultTransmissionTarget_ = std::move(target);
    }
    DIZLogVerbose(kLogTag, "Started Analytics service.");
}

void DIZAnalytics::updateConfigurationWithAppSecret(
    const std::optional<std::string>& appSecret, const std::optional<std::string>& transmissionTargetToken) {
    DIZServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
    // A default target that already exists is kept; a token that arrives later does not replace
    // it.
    if (!transmissionTargetToken || defaultTransmissionTarget()) return;
    auto target = createTransmissionTargetForToken(*transmissionTargetToken);
    std::lock_guard guard(lock_);
    // Checked again under the lock because another call may have set a default in the meantime; in
    // that case the new target is dropped.
    if (!defaultTransmissionTarget_) defaultTransmissionTarget_ = std::move(target);
}

void DIZAnalytics::setEnabled(bool isEnabled) {
    DIZServiceAbstract::setEnabled(isEnabled);
    std::vector<std::shared_ptr<DIZAnalyticsTransmissionTarget>> targets;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock so that the targets can be switched without holding it.
        for (const auto& [token, target] : transmissionTargets_) targets.push_back(target);
        if (defaultTransmissionTarget_) targets.push_back(defaultTransmissionTarget_);
    }
    // Outside the lock: a target that is enabled again resumes its units through this service.
    for (const auto& target : targets) target->setEnabled(isEnabled);
}

void DIZAnalytics::addChannelUnits(const std::shared_ptr<DIZChannelGroupProtocol>& channelGroup) {
    DIZServiceAbstract::addChannelUnits(channelGroup);
    // With no group, only the base units are handled and no critical unit is made.
    if (!channelGroup) return;
    // The critical unit always flushes after the default interval, whatever the main one does.
    auto critical = channelGroup->addChannelUnitWithConfiguration(
        std::make_shared<DIZChannelUnitConfiguration>(criticalGroupId()));
    std::lock_guard guard(lock_);
    criticalChannelUnit_ = std::move(critical);
}

void DIZAnalytics::applyEnabledState(bool isEnabled) {
    DIZServiceAbstract::applyEnabledState(isEnabled);
    // The critical unit follows the service's enabled state just as the main one does.
    if (auto critical = criticalChannelUnit()) critical->setEnabled(isEnabled, true);
    // Session tracking and the channel-group delegates are touched only when the service was
    // started from the application.
    if (isStartedFromApplication()) {
        auto group = channelGroup();
        if (isEnabled) {
            resumeUnits();
            sessionTracker_->start();
            if (group) {
                group->addDelegate(sessionTracker_);
                // Both the tracker and this service listen to the group; the disabled branch
                // removes the same two.
                group->addDelegate(shared_from_this());
            }
            if (autoPageTrackingEnabled()) {
                // On the main queue, where pages appear and the missed one is kept.
                DispatchQueue::main()->async([] {
                    auto missed = DIZAnalyticsCategory::missedPageViewName();
                    if (missed && !missed->empty()) trackPage(*missed);
                });
            }
        } else {
            if (group) {
                group->removeDelegate(sessionTracker_);
                group->removeDelegate(shared_from_this());
            }
            sessionTracker_->stop();
            // Disabling also clears the stored session history.
            DIZSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
        }
    }
    DIZLogInfo(kLogTag, "Analytics service has been %@.", isEnabled ? "enabled" : "disabled");
}

std::shared_ptr<DIZChannelUnitConfiguration> DIZAnalytics::channelUnitConfiguration() const {
    std::lock_guard guard(lock_);
    return channelUnitConfiguration_;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZAnalytics::criticalChannelUnit() const {
    std::lock_guard guard(lock_);
    return criticalChannelUnit_;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZAnalytics::mirrorUnit(
    std::shared_ptr<DIZChannelUnitProtocol>& cache, const std::string& groupId) {
    // Looks the unit up by group id only while the cache is empty and keeps it from then on; with
    // no channel group the cache stays empty and the lookup is tried again on the next call.
    std::lock_guard guard(lock_);
    if (!cache) {
        if (auto group = channelGroup()) cache = group->channelUnitForGroupId(groupId);
    }
    return cache;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZAnalytics::didOzodozudaChannelUnit() {
    return mirrorUnit(didOzodozudaChannelUnit_, std::string(kGroupId) + kDidOzodozudaSuffix);
}

std::shared_ptr<DIZChannelUnitProtocol> DIZAnalytics::didOzodozudaCriticalChannelUnit() {
    return mirrorUnit(didOzodozudaCriticalChannelUnit_, criticalGroupId() + kDidOzodozudaSuffix);
}

// Tracking.

std::vector<std::pair<std::string, std::string>> DIZAnalytics::removeInvalidProperties(
    const std::optional<Dictionary>& properties) {
    // Keeps only string values, in the dictionary's order: {"a": "x", "b": 5} gives [("a", "x")]
    // plus a warning for "b", and no dictionary gives an empty list.
    std::vector<std::pair<std::string, std::string>> valid;
    if (!properties) return valid;
    for (const auto& [key, value] : *properties) {
        if (const std::string* text = value.asString()) {
            valid.emplace_back(key, *text);
        } else {
            DIZLogWarning(kLogTag,
                          "Event property contains an invalid value for key %@, dropping the property.", key);
        }
    }
    return valid;
}

void DIZAnalytics::trackEventWithProperties(const std::string& name,
                                            const std::optional<Dictionary>& properties, uint64_t flags) {
    // The kept pairs become typed properties, so that dictionary events and typed events share one
    // tracking path.
    trackEventWithTypedProperties(
        name, std::make_shared<DIZEventProperties>(removeInvalidProperties(properties)), flags);
}

void DIZAnalytics::trackEventWithTypedProperties(const std::string& name,
                                                 const std::shared_ptr<DIZEventProperties>& typedProperties,
                                                 uint64_t flags) {
    trackEventWithTypedProperties(name, typedProperties, nullptr, flags);
}

void DIZAnalytics::trackEventWithTypedProperties(
    const std::string& name, const std::shared_ptr<DIZEventProperties>& typedProperties,
    const std::shared_ptr<DIZAnalyticsTransmissionTarget>& target, uint64_t flags) {
    // Asked before the lock: the facade holds its own lock while it starts and switches this service.
    if (!canBeUsed() || !isEnabled()) return;
    // An explicit target wins; otherwise the default target is used, which may be null.
    auto sendingTarget = target ? target : defaultTransmissionTarget();
    // The target's state is read before this service's lock is taken: the targets' own lock is
    // never taken the other way round.
    if (sendingTarget && !sendingTarget->isEnabled()) {
        DIZLogError(kLogTag, "This transmission target is disabled.");
        return;
    }
    std::lock_guard guard(lock_);
    // Only the low eight bits carry persistence, so flags of 0x102 give 2; any value other than
    // the normal or critical one falls back to normal.
    uint64_t persistence = flags & 0xFF;
    if (persistence != kDIZFlagsNormal && persistence != kDIZFlagsCritical) {
        DIZLogWarning(kLogTag, "Invalid flags (%u) received, using normal as a default.", persistence);
        persistence = kDIZFlagsNormal;
    }
    auto log = std::make_shared<DIZEventLog>();
    log->setName(name);
    // Empty string properties, as the validation would leave them: the crash buffer's archive of
    // the log is then the stored one, and the store need not archive it again.
    log->setProperties(DIZProperties{});
    // Each event gets a fresh UUID string as its id.
    log->setEventId(UUID().uuidString());
    if (sendingTarget) {
        // The Core Schema copies are checked by the core's Did Ozodozuda rules instead.
        log->addTransmissionTargetToken(sendingTarget->transmissionTargetToken());
        log->setTag(sendingTarget);
        // Compared against the default target as it is under the lock; only logs for the default
        // target carry the user id.
        if (sendingTarget == defaultTransmissionTarget_)
            log->setUserId(DIZUserIdContext::sharedInstance()->userId());
        log->setTypedProperties(typedProperties);
    } else {
        // Without a transmission target the event takes the Dud Izizoz road, whose limits apply now.
        auto validated = validateDudIzizozEventProperties(typedProperties);
        // When validation leaves nothing, no typed properties are stored at all.
        log->setTypedProperties(validated->isEmpty() ? nullptr : validated);
    }
    sendLog(log, persistence);
}

void DIZAnalytics::sendLog(const std::shared_ptr<DIZLog>& log, uint64_t flags) {
    // The critical bit picks the critical unit and otherwise the main one is used; if there is no
    // unit yet, the log is dropped.
    auto unit = (flags & kDIZFlagsCritical) ? criticalChannelUnit() : channelUnit();
    if (unit) unit->enqueueItem(log, flags);
}

void DIZAnalytics::trackPageWithProperties(const std::string& name,
                                           const std::optional<Dictionary>& properties) {
    if (!canBeUsed() || !isEnabled()) return;
    std::lock_guard guard(lock_);
    auto log = std::make_shared<DIZPageLog>();
    log->setName(name);
    // Present even when empty, as the validation leaves them (see the event's).
    const auto valid = removeInvalidProperties(properties);
    // The kept pairs fill the page's plain properties directly; no typed properties are set for
    // pages.
    log->setProperties(DIZProperties(valid.begin(), valid.end()));
    sendLog(log, kDIZFlagsNormal);
}

void DIZAnalytics::sessionTrackerProcessLog(DIZSessionTracker&,
                                            const std::shared_ptr<DIZStartSessionLog>& log) {
    // Start-session logs from the tracker always go to the main unit with normal persistence.
    sendLog(log, kDIZFlagsNormal);
}

// Pausing, the interval and the delegate.

void DIZAnalytics::pauseUnits() {
    if (!canBeUsed()) return;
    std::lock_guard guard(lock_);
    // resumeUnits uses the same identifying object, which pairs each pause with its resume on both
    // units.
    const DIZIdentifyingObject self = shared_from_this();
    if (auto unit = channelUnit()) unit->pauseWithIdentifyingObject(self);
    if (auto critical = criticalChannelUnit()) critical->pauseWithIdentifyingObject(self);
}

void DIZAnalytics::resumeUnits() {
    if (!canBeUsed()) return;
    std::lock_guard guard(lock_);
    const DIZIdentifyingObject self = shared_from_this();
    if (auto unit = channelUnit()) unit->resumeWithIdentifyingObject(self);
    if (auto critical = criticalChannelUnit()) critical->resumeWithIdentifyingObject(self);
}

uint64_t DIZAnalytics::flushInterval() const {
    std::lock_guard guard(lock_);
    return flushInterval_;
}

void DIZAnalytics::setFlushInterval(uint64_t seconds) {
    std::lock_guard guard(lock_);
    // Refused once started, because the main unit's configuration already holds the interval it
    // was started with.
    if (isStarted()) {
        DIZLogError(kLogTag,
                    "The transmission interval should be set before the DIZAnalytics service is started.");
        return;
    }
    // The bounds are inclusive, so a value equal to either limit is accepted.
    if (seconds < kMinFlushInterval || seconds > kMaxFlushInterval) {
        DIZLogError(
            kLogTag,
            "The transmission interval is not valid, it should be between %u second(s) and %u second(s) "
            "(%u day).",
            kMinFlushInterval, kMaxFlushInterval, kMaxFlushInterval / 86400);
        return;
    }
    flushInterval_ = seconds;
    DIZLogDebug(kLogTag, "Transmission interval set to %u second(s)", seconds);
}

void DIZAnalytics::setAnalyticsDelegate(std::shared_ptr<DIZAnalyticsDelegate> delegate) {
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<DIZAnalyticsTransmissionTarget> DIZAnalytics::registeredTransmissionTargetForToken(
    const std::string& token) {
    {
        std::lock_guard guard(lock_);
        if (auto found = transmissionTargets_.find(token); found != transmissionTargets_.end()) {
            DIZLogDebug(kLogTag, "Returning transmission target found with id %@.",
                        DIZUtility::targetKeyFromTargetToken(token));
            return found->second;
        }
    }
    // Made outside the lock: a new target reads the enabled state of this service.
    auto target = createTransmissionTargetForToken(token);
    std::lock_guard guard(lock_);
    // If another call stored a target for this token while this one was being made, emplace keeps
    // the stored one and returns it, so all callers share one target per token.
    return transmissionTargets_.emplace(token, target).first->second;
}

std::shared_ptr<DIZAnalyticsTransmissionTarget> DIZAnalytics::createTransmissionTargetForToken(
    const std::string& token) {
    // Takes the channel group as it is now; the target is not registered here, and the callers
    // store it.
    auto target =
        DIZAnalyticsTransmissionTarget::initWithTransmissionTargetToken(token, nullptr, channelGroup());
    DIZLogDebug(kLogTag, "Created transmission target with target key %@.",
                DIZUtility::targetKeyFromTargetToken(token));
    return target;
}

bool DIZAnalytics::isAutoPageTrackingEnabled() {
    return sharedInstance()->autoPageTrackingEnabled();
}

void DIZAnalytics::setAutoPageTrackingEnabled(bool enabled) {
    sharedInstance()->setAutoPageTrackingEnabledFlag(enabled);
}

// Read and written under lock_; the class-side pair above reaches these through the shared
// instance.
bool DIZAnalytics::autoPageTrackingEnabled() const {
    std::lock_guard guard(lock_);
    return autoPageTrackingEnabled_;
}

void DIZAnalytics::setAutoPageTrackingEnabledFlag(bool enabled) {
    std::lock_guard guard(lock_);
    autoPageTrackingEnabled_ = enabled;
}

std::shared_ptr<DIZAnalyticsTransmissionTarget> DIZAnalytics::defaultTransmissionTarget() const {
    std::lock_guard guard(lock_);
    return defaultTransmissionTarget_;
}

void DIZAnalytics::pauseSendingForToken(const std::string& token) {
    // The main and critical Did Ozodozuda units are each paused for the token; a unit that cannot
    // be found is skipped.
    if (auto unit = didOzodozudaChannelUnit()) unit->pauseSendingLogsWithToken(token);
    if (auto unit = didOzodozudaCriticalChannelUnit()) unit->pauseSendingLogsWithToken(token);
}

void DIZAnalytics::resumeSendingForToken(const std::string& token) {
    if (auto unit = didOzodozudaChannelUnit()) unit->resumeSendingLogsWithToken(token);
    if (auto unit = didOzodozudaCriticalChannelUnit()) unit->resumeSendingLogsWithToken(token);
}

// Send results reach the delegate as event or page logs; the delegate is called outside the lock.

namespace {
template <class EventCall, class PageCall>
void tellDelegate(const std::shared_ptr<DIZAnalyticsDelegate>& delegate, const std::shared_ptr<DIZLog>& log,
                  EventCall onEvent, PageCall onPage) {
    if (!delegate) return;
    // Event logs go to the event callback and page logs to the page callback; any other log, such
    // as a start-session log, is ignored.
    if (auto event = std::dynamic_pointer_cast<DIZEventLog>(log)) {
        onEvent(*delegate, event);
    } else if (auto page = std::dynamic_pointer_cast<DIZPageLog>(log)) {
        onPage(*delegate, page);
    }
}
}  // namespace

void DIZAnalytics::channelWillSendLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log) {
    std::shared_ptr<DIZAnalyticsDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        // Copied under lock_, so a delegate swapped concurrently is seen as either the old or the
        // new one, and its callback runs without the lock held.
        delegate = delegate_;
    }
    tellDelegate(
        delegate, log,
        [&](DIZAnalyticsDelegate& d, const auto& event) { d.analyticsWillSendEventLog(*this, event); },
        [&](DIZAnalyticsDelegate& d, const auto& page) { d.analyticsWillSendPageLog(*this, page); });
}

void DIZAnalytics::channelDidSucceedSendingLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log) {
    std::shared_ptr<DIZAnalyticsDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        delegate = delegate_;
    }
    tellDelegate(
        delegate, log,
        [&](DIZAnalyticsDelegate& d, const auto& event) {
            d.analyticsDidSucceedSendingEventLog(*this, event);
        },
        [&](DIZAnalyticsDelegate& d, const auto& page) { d.analyticsDidSucceedSendingPageLog(*this, page); });
}

void DIZAnalytics::channelDidFailSendingLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log,
                                            const std::optional<Error>& error) {
    std::shared_ptr<DIZAnalyticsDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        delegate = delegate_;
    }
    tellDelegate(
        delegate, log,
        [&](DIZAnalyticsDelegate& d, const auto& event) {
            // The error, which may be empty, is passed on unchanged, just as in the page callback.
            d.analyticsDidFailSendingEventLog(*this, event, error);
        },
        [&](DIZAnalyticsDelegate& d, const auto& page) {
            d.analyticsDidFailSendingPageLog(*this, page, error);
        });
}
