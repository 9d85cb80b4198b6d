/*
 * Measures how long ad units stay on screen and logs that time as internal events. Each ad unit ID
 * has a nesting count and a start time, and there is one start time for the overall exposure; all
 * of them are touched only on a serial queue. Begins are queued asynchronously, while ends and
 * flushes run synchronously. When a unit's count falls to zero its exposure is logged as _xu, and
 * when no units remain the overall span is logged as _xa. Screen changes, the engagement timer and
 * resigning active flush every tracked unit and restart the clocks; becoming active restarts them
 * without logging.
 */
#include "measurement/engine/ZDMAdExposureReporter.h"

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMScreenViewReporter.h"
#include "measurement/engine/ZDMSecondsSinceBoot.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"

using zdm_engine::log;

namespace {
// The shared reporter uses the default screen source, so its screen state comes from the
// screen-view reporter.
constinit SharedInstance<ZDMAdExposureReporter> sharedReporter([] { return ZDMAdExposureReporter::make(); });

Value int64Value(int64_t value) {
    return Value(ZDMValue::initWithInt64(value));
}

Value stringValue(const std::string& text) {
    return Value(ZDMValue::initWithString(Value(text)));
}

// Whole milliseconds from `start` to `end`, cut toward zero.
int64_t exposureMilliseconds(double start, double end) {
    return ZDMMillisecondsFromSeconds(end - start);
}
}  // namespace

std::shared_ptr<ZDMAdExposureReporter> ZDMAdExposureReporter::sharedInstance() {
    return sharedReporter.get();
}

std::shared_ptr<ZDMAdExposureReporter> ZDMAdExposureReporter::make(ScreenSource source) {
    auto reporter = std::make_shared<ZDMAdExposureReporter>(std::move(source));
    std::weak_ptr<ZDMAdExposureReporter> weakReporter = reporter;
    // The observer holds the reporter weakly, so the notification registration does not keep the
    // reporter alive. Its token is stored on the reporter.
    reporter->engagementTimerObserver_ = NotificationCenter::defaultCenter().addObserver(
        kEngagementTimerDidFireNotification, [weakReporter](const Notification& notification) {
            if (const auto strongReporter = weakReporter.lock())
                strongReporter->handleEngagementTimer(notification);
        });
    return reporter;
}

ZDMAdExposureReporter::ZDMAdExposureReporter(ScreenSource source)
    : source_(std::move(source)), queue_(DispatchQueue::serial(kQueueLabel)), adExposureStartTime_(now()) {}

double ZDMAdExposureReporter::now() const {
    return ZDMSecondsSinceBoot();
}

bool ZDMAdExposureReporter::isAppActive() const {
    if (source_.isAppActive) return source_.isAppActive();
    return ZDMScreenViewReporter::sharedInstance()->isAppActive();
}

Dictionary ZDMAdExposureReporter::currentScreenParameters() const {
    if (source_.screenParameters) return source_.screenParameters();
    return ZDMScreenViewReporter::sharedInstance()->screenParameters();
}

bool ZDMAdExposureReporter::isReportingEnabled() const {
    return reportingEnabled_;
}

void ZDMAdExposureReporter::setReportingEnabled(bool enabled) {
    reportingEnabled_ = enabled;
}

void ZDMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
    if (adUnitID.empty()) {
        log(5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
        return;
    }
    // The time is taken on the caller's thread, so waiting on the queue does not shift the start.
    const double time = now();
    std::weak_ptr<ZDMAdExposureReporter> weakSelf = weak_from_this();
    queue_->async([weakSelf, adUnitID, time] {
        const auto self = weakSelf.lock();
        if (!self) return;
        // The limit counts distinct IDs. While it is reached, even a repeat begin for an already
        // tracked ID is dropped.
        if (self->adUnitCounts_.size() >= kMaxAdUnits) {
            log(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID", Value(adUnitID));
            return;
        }
        // The first tracked unit restarts the overall clock.
        if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = time;
        // A repeat begin keeps the first start time and only raises the count. For example, two
        // begins need two ends before anything is logged.
        self->adUnitStartTimes_.try_emplace(adUnitID, time);
        ++self->adUnitCounts_[adUnitID];
    });
}

void ZDMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
    if (adUnitID.empty()) {
        log(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
        return;
    }
    const double time = now();
    // Screen parameters are read before entering the queue, at the moment the exposure ends.
    const Dictionary screenParameters = currentScreenParameters();
    queue_->sync([&] {
        const auto count = adUnitCounts_.find(adUnitID);
        if (count == adUnitCounts_.end()) {
            log(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", Value(adUnitID));
            return;
        }
        // For nested begins, a count of 2 drops to 1 and nothing is logged.
        if (count->second >= 2) {
            --count->second;
            return;
        }
        // The unit is logged before it is erased, because the log reads the unit's start time.
        logAdUnitExposureEventOnSerialQueueWithID(adUnitID, time, screenParameters);
        adUnitCounts_.erase(count);
        adUnitStartTimes_.erase(adUnitID);
        if (adUnitCounts_.empty()) {
            logAdExposureEventOnSerialQueueWithEndTime(time, screenParameters);
            adExposureStartTime_ = time;
        }
    });
}

void ZDMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID,
                                                                      double endTime,
                                                                      const Dictionary& screenParameters) {
    if (!reportingEnabled_) {
        log(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
        return;
    }
    if (adUnitID.empty()) {
        log(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
        return;
    }
    if (!isAppActive()) {
        log(8, 1011, "Ad unit exposure not logged. App is not active.");
        return;
    }
    const auto start = adUnitStartTimes_.find(adUnitID);
    // A missing start time counts as zero duration, so nothing is logged.
    const int64_t milliseconds =
        exposureMilliseconds(start == adUnitStartTimes_.end() ? endTime : start->second, endTime);
    // For example, 999.9 ms becomes 999 and is dropped, while 1000.4 ms becomes 1000 and is
    // logged.
    if (milliseconds < 1000) {
        log(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    // The event carries the screen parameters plus the ad unit ID and the duration in
    // milliseconds.
    Dictionary parameters = screenParameters;
    parameters.set("_ai", stringValue(adUnitID));
    parameters.set("_xt", int64Value(milliseconds));
    ZDMAnalytics::logInternalEventWithOrigin("am", "_xu", parameters);
}

void ZDMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                                       const Dictionary& screenParameters) {
    if (!reportingEnabled_) {
        log(5, 1005, "Ad exposure not logged. Reporting is disabled.");
        return;
    }
    if (!isAppActive()) {
        log(8, 1010, "Ad exposure not logged. App is not active.");
        return;
    }
    const int64_t milliseconds = exposureMilliseconds(adExposureStartTime_, endTime);
    if (milliseconds < 1000) {
        log(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
        return;
    }
    Dictionary parameters = screenParameters;
    parameters.set("_xt", int64Value(milliseconds));
    ZDMAnalytics::logInternalEventWithOrigin("am", "_xa", parameters);
}

void ZDMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
    // With no tracked units there is nothing to rebase. Otherwise every unit and the overall span
    // restart at `time`, so the next log covers only the time after it.
    if (adUnitCounts_.empty()) return;
    for (auto& [adUnitID, start] : adUnitStartTimes_) start = time;
    adExposureStartTime_ = time;
}

void ZDMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                                      const Dictionary& screenParameters) {
    // Counts are left as they are, so the units stay tracked and are measured again from
    // `endTime`.
    for (const auto& [adUnitID, count] : adUnitCounts_)
        logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters);
    if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
    updateStartTimesOnSerialQueue(endTime);
}

void ZDMAdExposureReporter::logExposureEventsWithScreenParameters(const Dictionary& screenParameters) {
    const double time = now();
    // Runs synchronously, so the events are logged before the caller returns.
    queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(time, screenParameters); });
}

void ZDMAdExposureReporter::handleScreenDidChangeFromScreen(
    const std::optional<Dictionary>& fromScreenParameters,
    const std::optional<Dictionary>& /*toScreenParameters*/) {
    // The exposure belongs to the screen being left, so its parameters are used. Without them,
    // nothing is logged or rebased.
    if (fromScreenParameters) logExposureEventsWithScreenParameters(*fromScreenParameters);
}

void ZDMAdExposureReporter::handleEngagementTimer(const Notification& /*notification*/) {
    logExposureEventsWithScreenParameters(currentScreenParameters());
}

void ZDMAdExposureReporter::handleAppWillResignActiveWithScreen(
    const std::optional<Dictionary>& screenParameters) {
    // Missing or empty parameters fall back to the current screen.
    const Dictionary parameters =
        screenParameters && !screenParameters->empty() ? *screenParameters : currentScreenParameters();
    logExposureEventsWithScreenParameters(parameters);
}

void ZDMAdExposureReporter::handleAppDidBecomeActive() {
    const double time = now();
    // Rebasing without logging keeps the time spent inactive out of the next exposures.
    queue_->sync([&] { updateStartTimesOnSerialQueue(time); });
}
