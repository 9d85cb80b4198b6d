/*
 * Tracks app sessions and user engagement and logs their internal events: "_s" when a session
 * starts, "_e" for engagement time and "_ab" when the app backgrounds. The foreground,
 * screen-change and resign handlers measure engagement from uptime stamps. They use the remote
 * config to decide whether to log time now or carry it forward, and they mark activity, which
 * later decides whether the session has expired. The engagement timer lives on the main queue and
 * logs engagement again after each configured interval while the app is active. Activity marks
 * made off the worker queue are held back, so the worker queue keeps seeing the older mark until
 * the events logged before each mark reach it.
 */
#include "measurement/engine/ZDMSessionReporter.h"

#include <algorithm>
#include <cmath>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/engine/ZDMScreenViewReporter.h"
#include "measurement/engine/ZDMSecondsSinceBoot.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"

using zdm_engine::log;

namespace {
Value int64Value(int64_t value) {
    return Value(ZDMValue::initWithInt64(value));
}

// The running engine's configuration, else the defaults.
std::shared_ptr<ZDMRemoteConfig> remoteConfig() {
    return ZDMMeasurement::remoteConfig();
}

// Engagement is an hour at most per event, however long the app stayed in front.
constexpr double kMaximumEngagementSeconds = 3600;
}  // namespace

std::shared_ptr<ZDMSessionReporter> ZDMSessionReporter::initWithPersistedConfig(
    std::shared_ptr<ZDMPersistedConfig> persistedConfig) {
    return std::make_shared<ZDMSessionReporter>(std::move(persistedConfig));
}

// The timeout starts from the remote config's default, and setTimeoutSessionInterval can override
// it later.
ZDMSessionReporter::ZDMSessionReporter(std::shared_ptr<ZDMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)),
      userEngagementTimer_(ZDMAlarm::make(DispatchQueue::main(), kEngagementTimerName)),
      timeoutSessionInterval_(ZDMMeasurement::remoteConfig()->sessionDefaultTimeoutInterval()) {}

ZDMSessionReporter::~ZDMSessionReporter() {
    // The timer belongs to the main queue: it is cancelled there, whichever thread lets the reporter go.
    if (DispatchQueue::isMainThread())
        userEngagementTimer_->cancel();
    else
        DispatchQueue::main()->async([timer = userEngagementTimer_] { timer->cancel(); });
}

namespace {
bool onWorkerQueue() {
    // Asked for every event: the running queue's own label, not a copy of it.
    const DispatchQueue* queue = DispatchQueue::current();
    return queue && queue->label() == ZDMScheduler::kWorkerQueueLabel;
}
}  // namespace

// The test is strict and uses fabs. With a timeout of 1800, activity 1900 seconds ago (or 1900
// ahead after a clock change) means expired, while exactly 1800 seconds does not.
bool ZDMSessionReporter::isSessionExpired() const {
    const double sinceActivity = Clock::shared()->now() - lastActivity();
    return std::fabs(sinceActivity) > timeoutSessionInterval_;
}

// On the worker queue, the oldest undelivered entry is the mark in force before the main-thread
// marks whose preceding events have not arrived yet. Other threads read the newest persisted mark.
double ZDMSessionReporter::lastActivity() const {
    if (onWorkerQueue()) {
        std::lock_guard lock(activityMutex_);
        if (!activityBeforeUndeliveredChanges_.empty()) return activityBeforeUndeliveredChanges_.front();
    }
    return persistedConfig_->lastSessionActivityClockTime();
}

// The worker queue builds each event's metadata (its session stitching token among it) from whether
// the session has expired. A resign logs "_e" and then marks the activity on the main thread while
// the events logged just before it may still be on their way: read at once, the mark would split
// events of one moment into two metadata groups, and so into two bundles, by thread timing.
void ZDMSessionReporter::markActivity(double time) {
    // On the worker queue, or with no engine to order delivery, the mark applies at once. Pending
    // entries are overwritten rather than dropped, so their count still matches the deliveries
    // queued for them.
    if (onWorkerQueue() || !ZDMMeasurement::hasSharedInstance()) {
        std::lock_guard lock(activityMutex_);
        // The worker queue's own change is its view until the others arrive.
        for (double& before : activityBeforeUndeliveredChanges_) before = time;
        persistedConfig_->setLastSessionActivityClockTime(time);
        return;
    }
    {
        std::lock_guard lock(activityMutex_);
        // The old mark is saved for the worker queue before the new one is persisted. Both happen
        // under the mutex, so a worker read sees one state or the other.
        activityBeforeUndeliveredChanges_.push_back(persistedConfig_->lastSessionActivityClockTime());
        persistedConfig_->setLastSessionActivityClockTime(time);
    }
    std::weak_ptr<ZDMSessionReporter> weak = weak_from_this();
    // The facade's queues carry the events in the order they were logged; the delivery follows them.
    ZDMAnalytics::queueOperationWithBlock([weak] {
        auto deliver = [weak] {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->activityMutex_);
            if (!self->activityBeforeUndeliveredChanges_.empty())
                self->activityBeforeUndeliveredChanges_.pop_front();
        };
        // With no engine there is no worker queue to follow, so the entry is popped at once.
        const auto engine = ZDMMeasurement::hasSharedInstance() ? ZDMMeasurement::sharedInstance() : nullptr;
        if (engine)
            engine->scheduler()->scheduleOnWorkerQueueBlockID("ZDMSessionReporter:activity", deliver);
        else
            deliver();
    });
}

// When the session has expired this returns false without marking activity, leaving the caller to
// start a new session.
bool ZDMSessionReporter::extendSession() {
    if (isSessionExpired()) return false;
    markActivity(Clock::shared()->now());
    return true;
}

// The pending start record and the new number are persisted before activity is marked. The mark
// uses the clock's current time, not timestamp, so expiry counts from this moment.
void ZDMSessionReporter::updatePropertiesForNewSessionStart(double timestamp) {
    const int64_t sessionNumber = persistedConfig_->sessionNumber() + 1;
    persistedConfig_->setPendingSessionStart(Dictionary{{"_sid", Value(ZDMInt64FromDouble(timestamp))},
                                                        {"_sno", Value(sessionNumber)},
                                                        {"timestamp", Value(timestamp)}});
    persistedConfig_->setSessionNumber(sessionNumber);
    markActivity(Clock::shared()->now());
}

void ZDMSessionReporter::setTimeoutSessionInterval(double interval) {
    // A value of -5 becomes 0, with which any gap since the last activity expires the session.
    if (interval < 0) {
        ZDMMeasurement::monitor()->logWithLevel(
            3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
        interval = 0;
    }
    timeoutSessionInterval_ = interval;
}

std::shared_ptr<ZDMUserAttribute> ZDMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
    return ZDMUserAttribute::initWithOrigin(
        "auto", "_sid", ZDMValue::initWithInt64(ZDMInt64FromDouble(timestamp)), timestamp);
}

std::shared_ptr<ZDMUserAttribute> ZDMSessionReporter::sessionNumberProperty() const {
    return ZDMUserAttribute::initWithOrigin(
        "auto", "_sno", ZDMValue::initWithInt64(persistedConfig_->sessionNumber()), Clock::shared()->now());
}

// In the background no new session starts, however long the gap has been.
bool ZDMSessionReporter::shouldStartNewSession() const {
    return ZDMIsAppActive() && isSessionExpired();
}

// nullopt clears a property; handleAppDidBecomeActive clears both before logSessionStartEvent sets
// fresh values.
void ZDMSessionReporter::setSessionID(std::optional<int64_t> sessionID,
                                      std::optional<int64_t> sessionNumber) {
    const auto value = [](std::optional<int64_t> number) {
        return number ? std::optional<Value>(Value(*number)) : std::nullopt;
    };
    ZDMAnalytics::setInternalUserProperty(value(sessionID), "_sid", "auto");
    ZDMAnalytics::setInternalUserProperty(value(sessionNumber), "_sno", "auto");
}

void ZDMSessionReporter::setReportingEnabled(bool enabled) {
    reportingEnabled_ = enabled;
    // Enabling arms the timer only while the app is active and no timer is pending, and disabling
    // cancels it; both run on the main queue.
    onMainQueue(enabled ? &ZDMSessionReporter::armUserEngagementTimerWhenIdle
                        : &ZDMSessionReporter::cancelUserEngagementTimer);
}

// Both start stamps move to the current uptime, so time spent in the background is not counted as
// engagement.
void ZDMSessionReporter::handleAppDidBecomeActive() {
    const double uptime = ZDMSecondsSinceBoot();
    engagementStartUptime_ = uptime;
    freerideEngagementStartUptime_ = uptime;
    rescheduleUserEngagementTimer();
    if (shouldStartNewSession() && reportingEnabled_) {
        setSessionID(std::nullopt, std::nullopt);
        logSessionStartEvent();
    }
}

void ZDMSessionReporter::logSessionStartEvent() {
    if (!ZDMIsAppActive()) return log(7, 33005, "Session start event not logged. Application is not active");
    if (!reportingEnabled_) return;
    const double now = Clock::shared()->now();
    // The same now feeds the pending start record and the event, so "_sid" matches in both.
    updatePropertiesForNewSessionStart(now);
    const auto sessionID = ZDMInt64FromDouble(now);
    const int64_t sessionNumber = persistedConfig_->sessionNumber();
    setSessionID(sessionID, sessionNumber);
    ZDMAnalytics::logInternalEventWithOrigin(
        "auto", "_s", Dictionary{{"_sid", int64Value(sessionID)}, {"_sno", int64Value(sessionNumber)}});
}

// Efficient mode measures from the freeride start, which a redundant "_e" leaves in place;
// otherwise it measures from the last "_e". Becoming active at uptime 100 and asking at 160 gives
// 60. A negative result, for example when the uptime is -1, is clamped to 0.
double ZDMSessionReporter::incurredEngagementTime() {
    const double start = remoteConfig()->efficientEngagementReportingEnabled()
                             ? freerideEngagementStartUptime_.load()
                             : engagementStartUptime_.load();
    const double incurred = ZDMSecondsSinceBoot() - start;
    if (incurred >= 0) return incurred;
    log(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
}

int64_t ZDMSessionReporter::logEngagementEventAndReturnTimeWithScreen(
    const std::shared_ptr<const ZDMScreen>& screen, bool isRedundant) {
    if (!ZDMIsAppActive()) {
        log(7, 33006, "User engagement event not logged. Application is not active");
        return 0;
    }
    const bool efficient = remoteConfig()->efficientEngagementReportingEnabled();
    int64_t millis = 0;
    if (reportingEnabled_) {
        // The time is capped at an hour, so 5400 seconds incurred are reported as the hour.
        millis = ZDMMillisecondsFromSeconds(std::min(incurredEngagementTime(), kMaximumEngagementSeconds));
        Dictionary parameters{{"_et", int64Value(millis)}};
        if (screen)
            for (const auto& [key, value] : screen->parameters()) parameters.set(key, value);
        // "_fr" marks an event whose span the freeride start still holds, so that time will be
        // counted again later.
        if (efficient && isRedundant) parameters.set("_fr", int64Value(1));
        ZDMAnalytics::logInternalEventWithOrigin("auto", "_e", parameters);
    }
    // The stamps move even when reporting is off, so enabling again does not report the time spent
    // disabled.
    const double uptime = ZDMSecondsSinceBoot();
    engagementStartUptime_ = uptime;
    // A redundant event leaves the freeride start alone, so the next non-redundant "_e", or the
    // cut for "_ab", carries the whole span.
    if (efficient && !isRedundant) freerideEngagementStartUptime_ = uptime;
    markActivity(Clock::shared()->now());
    // The timer restarts after each "_e", so ticks are spaced an interval after the last
    // engagement event.
    rescheduleUserEngagementTimer();
    return millis;
}

void ZDMSessionReporter::logUserEngagementEvent() {
    logEngagementEventAndReturnTimeWithScreen(nullptr, false);
}

void ZDMSessionReporter::rescheduleUserEngagementTimer() {
    onMainQueue(&ZDMSessionReporter::armUserEngagementTimer);
}

// Returns the freeride time since the last cut and restarts the span without logging "_e". Outside
// efficient mode it returns 0 and touches no stamps.
int64_t ZDMSessionReporter::cutFreerideEngagementTimeMillis() {
    if (!remoteConfig()->efficientEngagementReportingEnabled()) return 0;
    const auto millis = ZDMMillisecondsFromSeconds(incurredEngagementTime());
    freerideEngagementStartUptime_ = ZDMSecondsSinceBoot();
    return millis;
}

void ZDMSessionReporter::handleScreenDidChangeFromScreen(
    const std::shared_ptr<const ZDMScreen>& previousScreen,
    const std::shared_ptr<const ZDMScreen>& /*newScreen*/) {
    // Under a second on the old screen, or with no previous screen, nothing is logged and the time
    // keeps running. In efficient mode with redundant removal on, nothing is logged here and the
    // time stays in the freeride span.
    if (incurredEngagementTime() < 1 || !previousScreen) return;
    const auto config = remoteConfig();
    if (!config->efficientEngagementReportingEnabled())
        logEngagementEventAndReturnTimeWithScreen(previousScreen, false);
    else if (!config->redundantEngagementRemovalEnabled())
        logEngagementEventAndReturnTimeWithScreen(previousScreen, true);
}

// With background events and redundant removal both on, the freeride span goes into the "_et" of
// "_ab" and no "_e" is logged. Otherwise "_e" is logged, flagged redundant when "_ab" will follow.
void ZDMSessionReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<const ZDMScreen>& screen) {
    const bool backgroundedTracking = remoteConfig()->appBackgroundedEventEnabled();
    const int64_t millis = backgroundedTracking && remoteConfig()->redundantEngagementRemovalEnabled()
                               ? cutFreerideEngagementTimeMillis()
                               : logEngagementEventAndReturnTimeWithScreen(screen, backgroundedTracking);
    logAppBackgroundEvent(millis);
    // Logging "_e" above re-armed the timer through the main queue. This cancel is queued after
    // that, so it wins and no tick fires in the background.
    onMainQueue(&ZDMSessionReporter::cancelUserEngagementTimer);
}

void ZDMSessionReporter::logAppBackgroundEvent(int64_t millis) {
    if (!reportingEnabled_ || !remoteConfig()->appBackgroundedEventEnabled()) return;
    if (!ZDMIsAppActive())
        return log(7, 33008, "App backgrounded event not logged. Application is not active");
    Dictionary parameters;
    if (remoteConfig()->efficientEngagementReportingEnabled() && millis > 0)
        parameters.set("_et", int64Value(millis));
    ZDMAnalytics::logInternalEventWithOrigin("auto", "_ab", parameters);
}

// On the main thread the work runs at once; otherwise it is posted. Either way, calls from one
// thread keep their order, and a reporter released meanwhile is skipped.
void ZDMSessionReporter::onMainQueue(void (ZDMSessionReporter::*work)()) {
    if (DispatchQueue::isMainThread()) return (this->*work)();
    DispatchQueue::main()->async([weak = weak_from_this(), work] {
        if (const auto self = weak.lock()) ((*self).*work)();
    });
}

void ZDMSessionReporter::armUserEngagementTimer() {
    std::weak_ptr<ZDMSessionReporter> weak = weak_from_this();
    userEngagementTimer_->runAfterDelay(
        [weak] {
            // The notification is posted even when the reporter is already gone.
            NotificationCenter::defaultCenter().post(kEngagementTimerDidFireNotification);
            // logUserEngagementEvent re-arms this timer, so the ticks repeat while the app stays
            // active.
            if (const auto self = weak.lock()) self->logUserEngagementEvent();
        },
        remoteConfig()->sessionEventUserEngagementInterval());
}

void ZDMSessionReporter::cancelUserEngagementTimer() {
    userEngagementTimer_->cancel();
}

void ZDMSessionReporter::armUserEngagementTimerWhenIdle() {
    // The scheduled check keeps a pending tick from being pushed back, and the active check keeps
    // the timer from being armed in the background.
    if (ZDMIsAppActive() && !userEngagementTimer_->scheduledTimestamp()) armUserEngagementTimer();
}
