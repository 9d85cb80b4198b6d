// The engine's event write path: every accepted event ends as one raw row that points at a
// metadata row. All of it runs on the serial worker queue, so it keeps no locks of its own.
// GCC 12 sees the moves of values built in place here as reads of uninitialised storage, wherever
// inlining happens to put them; the values are whole.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMBundleIdentifiers.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMHeldEvent.h"
#include "measurement/engine/ZDMInstalledHook.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/engine/ZDMScreenViewReporter.h"
#include "measurement/engine/ZDMSessionReporter.h"
#include "measurement/foundation/ZDMDailyCounts.h"
#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMDebugDescription.h"
#include "measurement/foundation/ZDMEnvironmentInfo.h"
#include "measurement/foundation/ZDMErrorEventParameters.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMRemoteConfigEventEditing.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/HeldRecords.h"

using zdm_engine::engineMonitor;

namespace {

// Takes each event through the allowlist, session handling, subscription dedupe, rollout checks,
// remote blocklist and editing, daily limits and name cardinality, then writes one raw-event row
// plus a deduplicated metadata row. Each incoming event gets one database unit of work. When the
// database refuses a unit, the event waits in an in-memory deque and in a held-records file beside
// the database, and a timed retry writes them in arrival order, striking their records once
// written. Metadata is rebuilt and re-encoded only when its inputs differ from the last event's on
// the same thread.
constexpr int32_t kMessageEveryRejections = 1000;

// Log lines carry only the error's description text.
Value errorText(const Error& error) {
    return Value(error.description);
}

// The first rejection of a limit and every 1000th after it are worth a line; the rest would flood.
bool rejectionWorthLogging(int64_t count, int64_t limit) {
    // Worked numbers: with a limit of 500, counts of 500, 1500 and 2500 log, and 501 or 999 do
    // not; a count that steps past limit + 1000k without landing on it logs nothing for that step.
    return (count - limit) % kMessageEveryRejections == 0;
}

// Namespace-scope slot shared by every engine in the process; set through
// setConditionalPropertyProcessor and read once per event by processConditionalProperties.
ZDMInstalledHook<ZDMMeasurement::ConditionalPropertyProcessor> conditionalProcessor;

std::optional<std::vector<std::shared_ptr<ZDMEvent>>> processConditionalProperties(
    const std::shared_ptr<ZDMEvent>& event) {
    const auto processor = conditionalProcessor.get();
    // With no processor installed the event triggers no extra events: an empty list, not nullopt,
    // so the caller's failure log is not hit. Nullopt can come only from the processor itself.
    if (!processor) return std::vector<std::shared_ptr<ZDMEvent>>{};
    return processor(event);
}

std::optional<std::string> textParameter(const ZDMEvent& event, const std::string& key) {
    const Value& value = event.parameters()[key];
    // A ZDMValue-wrapped parameter gives its own string reading, a plain string Value is copied,
    // and any other Value gives nullopt.
    if (const auto wrapped = value.objectAs<ZDMValue>()) return wrapped->stringValue();
    if (const auto* text = value.asString()) return *text;
    return std::nullopt;
}

bool nonEmpty(const std::optional<std::string>& text) {
    // True only for a present, non-empty string: nullopt and "" both count as empty.
    return text && !text->empty();
}

// The metadata seldom changes from one event to the next: its digest is taken again only when its
// bytes do. Per thread, as every engine writes on its own worker queue.
int64_t metadataFingerprint(const Data& encoding) {
    thread_local Data lastEncoding;
    thread_local int64_t lastFingerprint = 0;
    // An empty encoding is never taken as cached, so the first call and every empty input compute
    // the digest afresh.
    if (lastEncoding.empty() || encoding != lastEncoding) {
        lastFingerprint = zdm_64LSBMD5(encoding);
        lastEncoding = encoding;
    }
    return lastFingerprint;
}

// What stamping the identifiers reads of the identity, read once, so that it can be compared with
// what the last event's metadata was made of.
class IdentifierValues final : public ZDMBundleIdentitySource {
  public:
    // Copies the reading's flags and moves its resettable device ID and app instance ID out of it,
    // so the reading no longer holds those two afterwards; the vendor identifier and OS flag are
    // asked of the identity here.
    IdentifierValues(ZDMIdentity& identity, ZDMIdentity::EventReading& reading)
        : identity_(&identity),
          iOS14OrAbove_(identity.iOS14OrAbove()),
          appleConsentStatus_(reading.appleConsentStatus),
          hasLimitedAdTracking_(reading.hasLimitedAdTracking),
          limitedAdTracking_(reading.limitedAdTracking),
          resettableDeviceID_(std::move(reading.resettableDeviceID)),
          identifierForVendor_(identity.identifierForVendor()),
          appInstanceID_(std::move(reading.appInstanceID)) {}
    bool iOS14OrAbove() const override { return iOS14OrAbove_; }
    uint64_t appleConsentStatus() override { return appleConsentStatus_; }
    bool hasLimitedAdTracking() override { return hasLimitedAdTracking_; }
    bool limitedAdTracking() override { return limitedAdTracking_; }
    std::optional<std::string> resettableDeviceID() override { return resettableDeviceID_; }
    std::optional<std::string> identifierForVendor() const override { return identifierForVendor_; }
    std::optional<std::string> appInstanceID() override { return appInstanceID_; }
    // No metadata field holds it: asked of the identity itself.
    std::string ephemeralAppInstanceID() override { return identity_->ephemeralAppInstanceID(); }
    // Every snapshot field is compared; the ephemeral instance ID and the identity pointer are
    // left out, so two snapshots of the same identity state compare equal and the kept metadata is
    // reused.
    bool operator==(const IdentifierValues& other) const {
        return iOS14OrAbove_ == other.iOS14OrAbove_ && appleConsentStatus_ == other.appleConsentStatus_ &&
               hasLimitedAdTracking_ == other.hasLimitedAdTracking_ &&
               limitedAdTracking_ == other.limitedAdTracking_ &&
               resettableDeviceID_ == other.resettableDeviceID_ &&
               identifierForVendor_ == other.identifierForVendor_ && appInstanceID_ == other.appInstanceID_;
    }

  private:
    // Not owned; kept only to answer ephemeralAppInstanceID when the bundle is stamped.
    ZDMIdentity* identity_;
    bool iOS14OrAbove_;
    uint64_t appleConsentStatus_;
    bool hasLimitedAdTracking_;
    bool limitedAdTracking_;
    std::optional<std::string> resettableDeviceID_;
    std::optional<std::string> identifierForVendor_;
    std::optional<std::string> appInstanceID_;
};

// Two null attributes are the same, a null and a non-null are not. Otherwise name, origin and
// last-set time must match, and values compare through isEqual, two null values counting as equal.
bool sameAttribute(const std::shared_ptr<ZDMUserAttribute>& a, const std::shared_ptr<ZDMUserAttribute>& b) {
    if (!a || !b) return a == b;
    if (a->name() != b->name() || a->origin() != b->origin() ||
        a->lastSetTimestamp() != b->lastSetTimestamp())
        return false;
    if (!a->value() || !b->value()) return a->value() == b->value();
    return a->value()->isEqual(*b->value());
}

// Everything an event's metadata is made of; the bundle is made from these alone, so equal inputs
// make equal bytes.
struct MetadataInputs {
    std::string appID;
    bool fromAppStore = false;
    std::string appVersion;
    std::optional<std::string> zorAppID;
    std::optional<std::string> adSdkAppID;
    std::optional<std::string> installationID;
    std::optional<std::string> sessionStitchingToken;
    std::optional<int64_t> appVersionMajor, appVersionMinor, appVersionRelease;
    std::string consentSignals;
    bool gateIDFAOnATTMASEnabled = false;
    // Compared by value, so a change in consent status, ad tracking or any ID forces the bundle to
    // be rebuilt.
    IdentifierValues identifiers;
    std::string deviceModel;
    std::string osVersion;
    int32_t timeZoneOffsetMinutes = 0;
    std::optional<std::string> language;
    std::vector<std::shared_ptr<ZDMUserAttribute>> userAttributes;

    // User attributes are compared pairwise in order: the same attributes listed in another order
    // count as changed and make writeEvent build and encode the bundle again.
    bool operator==(const MetadataInputs& other) const {
        return appID == other.appID && fromAppStore == other.fromAppStore && appVersion == other.appVersion &&
               zorAppID == other.zorAppID && adSdkAppID == other.adSdkAppID &&
               installationID == other.installationID &&
               sessionStitchingToken == other.sessionStitchingToken &&
               appVersionMajor == other.appVersionMajor && appVersionMinor == other.appVersionMinor &&
               appVersionRelease == other.appVersionRelease && consentSignals == other.consentSignals &&
               gateIDFAOnATTMASEnabled == other.gateIDFAOnATTMASEnabled && identifiers == other.identifiers &&
               deviceModel == other.deviceModel && osVersion == other.osVersion &&
               timeZoneOffsetMinutes == other.timeZoneOffsetMinutes && language == other.language &&
               std::ranges::equal(userAttributes, other.userAttributes, sameAttribute);
    }
};

// `userIDStored` when already known, else asked of the store.
ZDMIdentity::EventReading readIdentityForEvent(ZDMMeasurement& engine, ZDMIdentity& identity,
                                               std::optional<bool> userIDStored = std::nullopt) {
    // With no session reporter the session counts as expired when the identity is read.
    const bool userIDAvailable = userIDStored ? *userIDStored : engine.hasUserPropertyUserIDOnWorkerQueue();
    const auto reporter = engine.sessionReporter();
    return identity.readForEvent(engine.persistedConfig()->sessionNumber(),
                                 reporter ? reporter->isSessionExpired() : true, userIDAvailable);
}

MetadataInputs metadataInputs(ZDMMeasurement& engine,
                              const std::vector<std::shared_ptr<ZDMUserAttribute>>& userAttributes,
                              ZDMIdentity& identity, ZDMIdentity::EventReading reading) {
    // Taken before the initialiser below moves appIDFromZOR out of the reading.
    const bool fromZOR = nonEmpty(reading.appIDFromZOR);
    const auto environment = ZDMEnvironmentInfo::sharedInstance();
    // Designated initialisers run in written order, so IdentifierValues reads the reading after
    // its ZOR app ID and stitching token were moved out; it uses neither. The ad SDK app ID is
    // dropped whenever the ZOR app ID is non-empty: a present, non-empty ZOR ID sets only
    // kBundleZORAppID, while an absent or empty one lets the ad SDK ID through.
    return MetadataInputs{
        .appID = identity.appID(),
        .fromAppStore = identity.isFromAppStore(),
        .appVersion = identity.appVersion(),
        .zorAppID = std::move(reading.appIDFromZOR),
        .adSdkAppID = fromZOR ? std::nullopt : std::move(reading.appIDFromAdSdk),
        .installationID = identity.zudedaroInstallationID(),
        .sessionStitchingToken = std::move(reading.sessionStitchingToken),
        .appVersionMajor = identity.appVersionMajor(),
        .appVersionMinor = identity.appVersionMinor(),
        .appVersionRelease = identity.appVersionRelease(),
        .consentSignals = ZDMConsentSettingsUtil::consentSignals(),
        .gateIDFAOnATTMASEnabled = engine.remoteConfigInstance()->gateIDFAOnATTMASEnabled(),
        .identifiers = IdentifierValues(identity, reading),
        .deviceModel = environment->deviceModel(),
        .osVersion = environment->deviceOSVersion(),
        .timeZoneOffsetMinutes = environment->timeZoneOffsetMinutes(),
        .language = environment->userDefaultLanguage(),
        .userAttributes = userAttributes,
    };
}

// Inputs are taken by non-const reference because stamping calls the identifiers' non-const
// accessors. Optional fields without a value, and strings checked with nonEmpty that are empty,
// are left unset rather than written blank; the installation ID is written whenever present, even
// if empty.
std::shared_ptr<ZDMPBMeasurementBundle> metadataBundle(MetadataInputs& inputs) {
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetInt32(bundle.get(), kBundleProtocolVersion, 1);
    ZDMPBSetString(bundle.get(), kBundlePlatform, "macos");
    ZDMPBSetString(bundle.get(), kBundleAppID, inputs.appID);
    // Set only when the identity does not report an App Store install.
    if (!inputs.fromAppStore) ZDMPBSetString(bundle.get(), kBundleAppStore, "manual_install");
    ZDMPBSetString(bundle.get(), kBundleAppVersion, inputs.appVersion);
    if (nonEmpty(inputs.zorAppID)) ZDMPBSetString(bundle.get(), kBundleZORAppID, *inputs.zorAppID);
    // The inputs carry the ad SDK's app ID only when the configuration service gave none.
    if (nonEmpty(inputs.adSdkAppID)) ZDMPBSetString(bundle.get(), kBundleAdSdkAppID, *inputs.adSdkAppID);
    ZDMPBSetInt64(bundle.get(), kBundleLibraryVersion, ZDMIdentity::didAdirezaridoLibraryVersion());
    if (inputs.installationID) ZDMPBSetString(bundle.get(), kBundleInstallationID, *inputs.installationID);
    if (nonEmpty(inputs.sessionStitchingToken))
        ZDMPBSetString(bundle.get(), kBundleSessionStitchingToken, *inputs.sessionStitchingToken);
    if (inputs.appVersionMajor)
        ZDMPBSetInt32(bundle.get(), kBundleAppVersionMajor, int32_t(*inputs.appVersionMajor));
    if (inputs.appVersionMinor)
        ZDMPBSetInt32(bundle.get(), kBundleAppVersionMinor, int32_t(*inputs.appVersionMinor));
    if (inputs.appVersionRelease)
        ZDMPBSetInt32(bundle.get(), kBundleAppVersionRelease, int32_t(*inputs.appVersionRelease));
    // Consent and identifiers go through the shared stamping helper, which reads IdentifierValues
    // through the ZDMBundleIdentitySource interface.
    ZDMStampBundleIdentifiers(*bundle, inputs.consentSignals, inputs.gateIDFAOnATTMASEnabled,
                              inputs.identifiers);
    ZDMPBSetString(bundle.get(), kBundleDeviceModel, inputs.deviceModel);
    ZDMPBSetString(bundle.get(), kBundleOSVersion, inputs.osVersion);
    ZDMPBSetInt32(bundle.get(), kBundleTimeZoneOffset, inputs.timeZoneOffsetMinutes);
    if (inputs.language) ZDMPBSetString(bundle.get(), kBundleLanguage, *inputs.language);
    // Null attributes and those without a proto form are skipped, and the array field is left out
    // when none remain, so a list of only nulls writes the same bytes as an empty list.
    if (!inputs.userAttributes.empty()) {
        Value::Array protos;
        for (const auto& attribute : inputs.userAttributes)
            if (attribute)
                if (auto proto = attribute->protoUserAttribute()) protos.push_back(Value(proto));
        if (!protos.empty()) ZDMPBSetArray(bundle.get(), kBundleUserAttributes, protos);
    }
    return bundle;
}

// The last metadata this thread made, with what it was made of: most events find nothing changed,
// and take its bytes and fingerprint instead of making and encoding the bundle again. Per thread,
// as every engine writes on its own worker queue; equal inputs make equal bytes in any engine.
struct KeptMetadata {
    // Nullopt means nothing is kept; encoding, fingerprint and hasResettableDeviceID are read only
    // while it is set, and writeEvent resets it before rebuilding so a failed encode leaves no
    // stale match.
    std::optional<MetadataInputs> inputs;
    Data encoding;
    int64_t fingerprint = 0;
    bool hasResettableDeviceID = false;
};
}  // namespace

int32_t ZDMMeasurement::currentDayNumber() {
    const double now = Clock::shared()->now();
    // Days are counted from the stored midnight offset, and floor puts times before it on negative
    // days. E.g. offset 3600, now 90000: 86400/86400 gives day 1; now 3000 gives −600/86400, day
    // −1 rather than 0.
    return static_cast<int32_t>(std::floor((now - persistedConfig_->midnightOffset()) / 86400.0));
}

void ZDMMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("handleInternalEventOnWorkerQueue:");
    if (!event) return;
    // Error events describe the library itself; the app's defaults do not belong on them.
    if (!ZDMIsErrorEvent(event.get())) {
        // Applied before handling, so safelisting, editing and the daily limits all see the
        // defaults.
        if (auto defaults = persistedConfig_->defaultEventParameters()) event->applyParameters(*defaults);
    }
    // Listeners are told of the event once handling returns, whether it was written, kept for
    // later or dropped.
    handleEventOnWorkerQueue(event);
    ZDMAnalytics::notifyEventListeners(event);
}

std::shared_ptr<ZDMEvent> ZDMMeasurement::eventAfterSafelistingEvent(const std::shared_ptr<ZDMEvent>& event) {
    // An empty allowlist means no allowlisting: every event passes unchanged.
    if (safelistedEvents_.empty()) return event;
    if (std::find(safelistedEvents_.begin(), safelistedEvents_.end(), event->name()) !=
        safelistedEvents_.end()) {
        // A listed event comes back as a copy carrying za_safelisted=1.
        Dictionary parameters = event->parameters();
        parameters.set("za_safelisted", Value(ZDMValue::initWithInt64(1)));
        return event->copyWithParameters(parameters);
    }
    // Not listed: the null result tells road to drop the event.
    engineMonitor().logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin",
                                 Value(event->name()), Value(event->origin()));
    return nullptr;
}

void ZDMMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& incoming) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
    if (!incoming) return;
    // A disabled engine drops the event at once; nothing is kept or held.
    if (!isEnabled()) {
        engineMonitor().logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
        return;
    }
    // Held events of an earlier run are read on the first event but written only once a database
    // exists; without one they stay pending for a later event.
    if ((!heldEvents_ || earlierHeldEventsPending_) && database()) takeUpHeldEvents();
    // Behind the events still kept, so that events are written in the order they came; nor is a
    // database known to be busy waited for once more per event.
    if (!eventsKeptWhileBusy_.empty() || !handleEventNowOnWorkerQueue(incoming))
        keepEventWhileBusy({incoming});
}

std::string ZDMMeasurement::heldEventsFile() const {
    // Once the held records are open their current file is reported; before that the path is
    // derived from the database name.
    if (heldEvents_) return heldEvents_->currentFile().string();
    return ZDMMeasurementSupportFilePath(databaseName_) + ".held-records";
}

HeldRecords& ZDMMeasurement::heldEventRecords() {
    if (!heldEvents_) {
        // Opened lazily, once per engine; what an earlier run left is read out at once and stays
        // pending until takeUpHeldEvents writes it.
        heldEvents_ = std::make_unique<HeldRecords>(heldEventsFile(), kMaxHeldEventsFileBytes);
        earlierHeldEvents_ = heldEvents_->takeUp();
        earlierHeldEventsPending_ = true;
    }
    return *heldEvents_;
}

// Written only into a database that is there: an event handled without one would count as written.
void ZDMMeasurement::takeUpHeldEvents() {
    // Going through heldEventRecords makes sure the file is open and the earlier records are read.
    HeldRecords& records = heldEventRecords();
    if (!earlierHeldEventsPending_) return;
    // Cleared before any work: writing the records below can reach handleEventOnWorkerQueue again,
    // which then finds nothing pending.
    earlierHeldEventsPending_ = false;
    std::vector<uint64_t> unreadable;
    std::deque<KeptEvent> earlier;
    // Records that no longer decode are gathered so they can be struck and not read again by the
    // next run.
    for (auto& record : std::exchange(earlierHeldEvents_, {})) {
        if (auto event = ZDMEventOfHeldRecord(record.bytes)) {
            earlier.push_back({std::move(event), record.id});
        } else {
            unreadable.push_back(record.id);
        }
    }
    // Files of a later version are only named in the log; their records are neither read nor
    // struck here.
    if (const auto& later = records.laterVersionFiles(); !later.empty()) {
        Value::Array named;
        for (const auto& file : later) named.push_back(Value(file.string()));
        engineMonitor().logWithLevel(3, 23258,
                                     "Events kept by a later version are left for it as they are. Files",
                                     Value(std::move(named)));
    }
    // Damage counts both records the file itself could not read and records that read but did not
    // decode as events.
    const size_t damaged = records.unreadableCount() + unreadable.size();
    if (damaged > 0) {
        engineMonitor().logWithLevel(
            1, 23255, "Data loss. Events kept by an earlier run are damaged on the disk. Count",
            Value(static_cast<int64_t>(damaged)));
        records.settle(unreadable);
    }
    // No decodable earlier events: whatever waits already has its own retry timer.
    if (earlier.empty()) return;
    const bool waiting = !eventsKeptWhileBusy_.empty();
    // Earlier-run events go in front of those already waiting, so the older run's events are
    // written first.
    for (auto& kept : eventsKeptWhileBusy_) earlier.push_back(std::move(kept));
    eventsKeptWhileBusy_ = std::move(earlier);
    // If events were already waiting, their retry timer will write the merged queue; otherwise
    // nothing would, so it is written now.
    if (!waiting) writeEventsKeptWhileBusy();
}

// Gives a kept event a held record at most once; a record number of 0 means it has none yet.
void ZDMMeasurement::recordKeptEvent(KeptEvent& kept) {
    if (kept.record != 0) return;
    const auto record = ZDMHeldEventRecord(*kept.event);
    std::string problem = "the event holds a value no record can keep";
    // append reports through problem when it fails; the default text stands when the event could
    // not even be encoded.
    if (record) kept.record = heldEventRecords().append(*record, &problem);
    // The failure is logged once per engine; later failures are silent but still leave the record
    // at 0.
    if (kept.record != 0 || heldEventFailureSaid_) return;
    heldEventFailureSaid_ = true;
    engineMonitor().logWithLevel(1, 23256,
                                 "Data loss. Events the database does not take cannot be kept on the disk "
                                 "either; they are lost if the process ends before the database takes them. "
                                 "Reason",
                                 Value(problem));
}

void ZDMMeasurement::keepEventWhileBusy(KeptEvent kept) {
    // At the cap the event is dropped, its record (if any) struck, and it counts toward the loss
    // reported by keepEventsForTheNextRun.
    if (eventsKeptWhileBusy_.size() >= kMaxEventsKeptWhileBusy) {
        engineMonitor().logWithLevel(
            1, 23226,
            "Data loss. The database does not take writes and too many events wait for it. "
            "Event name",
            Value(kept.event->name()));
        if (kept.record != 0) heldEventRecords().settle({kept.record});
        ++eventsLost_;
        return;
    }
    // Only the step from empty schedules a retry, so one timer serves the whole queue;
    // writeEventsKeptWhileBusy empties the queue before retrying, so a refusal there schedules the
    // next one.
    if (eventsKeptWhileBusy_.empty()) {
        engineMonitor().logWithLevel(
            3, 23224,
            "The database does not take writes (held by another program, full or failing). Events "
            "wait in memory and beside it. Seconds",
            Value(kBusyRetrySeconds));
        // The timer holds only a weak reference: a pending retry does not keep the engine alive
        // and does nothing once it is gone.
        std::weak_ptr<ZDMMeasurement> weakSelf = weak_from_this();
        scheduler_->workerQueue()->after(kBusyRetrySeconds, [weakSelf] {
            if (const auto self = weakSelf.lock()) self->writeEventsKeptWhileBusy();
        });
    }
    // The record is made before the event is queued, so an event waiting in memory is also on disk
    // whenever append succeeds.
    recordKeptEvent(kept);
    eventsKeptWhileBusy_.push_back(std::move(kept));
}

bool ZDMMeasurement::keepEventsForTheNextRun() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("keepEventsForTheNextRun");
    // Losses since the last call are taken and reset, then each waiting event without a record
    // adds one; e.g. 3 dropped at the cap plus 2 that could not be recorded logs Count 5 and
    // returns false.
    size_t lost = std::exchange(eventsLost_, 0);
    for (KeptEvent& kept : eventsKeptWhileBusy_) {
        recordKeptEvent(kept);
        if (kept.record == 0) ++lost;
    }
    // True means every waiting event has a held record for the next run to write.
    if (lost == 0) return true;
    engineMonitor().logWithLevel(
        1, 23257,
        "Data loss. Events the database could not take and no file could keep are lost with this run. Count",
        Value(static_cast<int64_t>(lost)));
    return false;
}

void ZDMMeasurement::writeEventsKeptWhileBusy() {
    std::deque<KeptEvent> kept;
    // The queue is emptied before the loop, so a refused event going back through
    // keepEventWhileBusy finds it empty and schedules a new retry.
    kept.swap(eventsKeptWhileBusy_);
    std::vector<uint64_t> written;
    while (!kept.empty()) {
        KeptEvent next = std::move(kept.front());
        kept.pop_front();
        // When analytics is disabled the event is not written, yet it falls through as handled and
        // its record is struck with the written ones.
        if (isEnabled() && !handleEventNowOnWorkerQueue(next.event, next.record)) {
            // Still refused: the rest go back, in order, and wait for the next try.
            keepEventWhileBusy(std::move(next));
            // Appended behind the refused event, which keeps arrival order.
            for (auto& later : kept) eventsKeptWhileBusy_.push_back(std::move(later));
            break;
        }
        // Only events that had a held record need striking; those that never got one are simply
        // gone from memory.
        if (next.record != 0) written.push_back(next.record);
    }
    // Struck only once written, and their notes forgotten once struck.
    if (written.empty() || !heldEventRecords().settle(written)) return;
    // Skipped when striking fails, so the database's notes still stop a later run from writing
    // those records twice.
    if (const auto db = database()) db->forgetHeldRecordsStored(written);
}

// Returns false only when the event must be kept for a retry: while waitingForDatabase_ is set, or
// when the unit of work reports that the file refused it. Any other outcome, written or dropped,
// returns true.
bool ZDMMeasurement::handleEventNowOnWorkerQueue(const std::shared_ptr<ZDMEvent>& incoming, uint64_t record) {
    if (waitingForDatabase_) return false;
    bool written = false;
    // road runs every step for one incoming event and sets written only when it reaches the
    // writes; any early return leaves written false and the event counts as handled.
    const auto road = [&] {
        auto event = eventAfterSafelistingEvent(incoming);
        if (!event) return;
        processSessionFromEvent(event);
        // Session handling comes first, so an event can extend or start a session even if it is
        // then dropped as a duplicate purchase.
        if (!dedupeSubscriptionEvent(*event)) return;
        auto extraEvents = processConditionalProperties(event);
        if (!extraEvents) {
            engineMonitor().logWithLevel(4, 23050,
                                         "Unable to process conditional user property. Event name, origin",
                                         Value(event->name()), Value(event->origin()));
            // A failed processor costs only the extra events; the incoming event is still written.
            extraEvents.emplace();
        }
        // The check also stores the event's rollouts value when it does not drop the event.
        if (event->name() == "_ssr" && shouldDropDuplicatedSessionStartWithRolloutEvent(*event)) return;
        event = appExceptionEventWithZudedaroFeatureRollouts(event);
        writeEventOnWorkerQueue(event);
        // For a _s event, an _ssr carrying the stored rollouts is written right after it.
        writeSessionStartEventOnWorkerQueue(event);
        for (const auto& extra : *extraEvents) writeEventOnWorkerQueue(extra);
        written = true;
    };
    // The session's properties, the subscription record, the event, the events it triggers and
    // their counts each commit in a transaction of their own; as one unit they share one commit,
    // and so one sync, that is on disk before the queue runs anything else. The schedule's queries
    // run inside the unit too, on its open transaction rather than each taking the file's locks;
    // a unit that fails to commit has the schedule made again from what the file kept.
    const auto db = database();
    // Without a database writeFilteredEventOnWorkerQueue stores nothing, yet the event counts as
    // handled and the schedule is updated if road reached the writes.
    if (!db) {
        road();
        if (written) updateSchedule();
        return true;
    }
    // Whatever made the file refuse it (another program holding it, a full disk, an I/O error, a
    // read-only file), nothing of the unit is left and the event is kept to be made again whole.
    // What the design rejects (a limit, a blocklist, an invalid event) commits as handled.
    // The unit that writes a held event says so in the file: one written by a run that ended before
    // it struck its record is not written again.
    bool notHeld = false;
    const bool committed = db->performUnitOfWork(
        [&] {
            // A held event whose record the database notes as stored was written by an earlier
            // run; the unit does nothing and writeEventsKeptWhileBusy strikes the record.
            if (record != 0 && db->heldRecordStored(record).value_or(false)) return;
            db->writeFromHeldRecord(record, [&] {
                road();
                if (written) updateSchedule();
            });
        },
        &notHeld);
    // Outside the unit: a notes table the unit found failing for good is set aside before the next.
    db->setFailingNotesAside();
    // The file refused the unit: nothing of it remains, so the caller keeps the event.
    if (notHeld) return false;
    if (written && !committed) updateSchedule();
    // The pending session start is cleared only when its _s committed or road dropped it; a write
    // that failed to commit leaves it for logPendingSessionStart.
    if (committed || !written) settlePendingSessionStart(*incoming);
    return true;
}

void ZDMMeasurement::settlePendingSessionStart(const ZDMEvent& event) {
    // Only a _s event whose int64 _sid equals the pending record's _sid clears it; e.g. pending
    // _sid 42 with event _sid 42 clears, event _sid 43 leaves it.
    if (event.name() != "_s") return;
    const auto pending = persistedConfig_->pendingSessionStart();
    if (!pending) return;
    const Dictionary& record = *pending;
    const ZDMValue* sessionID = ZDMValue::heldBy(event.parameter("_sid"));
    if (sessionID && sessionID->isInt64() && record["_sid"].asInteger() == sessionID->int64Value())
        persistedConfig_->setPendingSessionStart(std::nullopt);
}

void ZDMMeasurement::logPendingSessionStart() {
    const auto pending = persistedConfig_->pendingSessionStart();
    const auto db = database();
    // Without a database the record stays pending for a later call.
    if (!pending || !db) return;
    const Dictionary& record = *pending;
    const auto sessionID = record["_sid"].asInteger();
    const auto sessionNumber = record["_sno"].asInteger();
    const auto timestamp = record["timestamp"].asReal();
    // Stored by the process that began it, which ended before it could say so.
    if (!sessionID || !sessionNumber || !timestamp ||
        db->containsRawEventWithName("_s", *timestamp).value_or(false)) {
        persistedConfig_->setPendingSessionStart(std::nullopt);
        return;
    }
    // The session number only moves up, so replaying an old record never lowers it.
    if (persistedConfig_->sessionNumber() < *sessionNumber)
        persistedConfig_->setSessionNumber(*sessionNumber);
    if (const auto reporter = sessionReporter())
        for (const auto& property :
             {reporter->sessionIDPropertyWithTimestamp(*timestamp), reporter->sessionNumberProperty()})
            if (property) setUserAttributeOnWorkerQueue(property);
    // Replayed through the internal path, so defaults apply and it can wait while the database is
    // busy; once committed, settlePendingSessionStart clears the record.
    handleInternalEventOnWorkerQueue(
        ZDMEvent::initWithOrigin("auto", false, "_s", *timestamp, 0,
                                 Dictionary{{"_sid", Value(ZDMValue::initWithInt64(*sessionID))},
                                            {"_sno", Value(ZDMValue::initWithInt64(*sessionNumber))}}));
}

void ZDMMeasurement::setConditionalPropertyProcessor(ConditionalPropertyProcessor processor) {
    // Replaces the one processor shared by every engine in the process.
    conditionalProcessor.set(std::move(processor));
}

// True means write the event: only a duplicate purchase ID, or a failure to trim old records after
// a new one was saved, returns false.
bool ZDMMeasurement::dedupeSubscriptionEvent(const ZDMEvent& event) {
    if (!ZDMIsSubscriptionPurchaseEvent(&event)) return true;
    const auto did = event.parameters()["_did"].objectAs<ZDMValue>();
    // Purchases without an int64 _did, or with no database, are not deduplicated.
    if (!did || did->valueType() != ZDMValue::kTypeInt64) return true;
    const auto db = database();
    if (!db) return true;
    Error error;
    // The ID is stored as decimal text.
    const auto isNew = db->insertIfNotDuplicateSubscriptionID(std::to_string(did->int64Value()), &error);
    if (!isNew) {
        // Losing a purchase is worse than counting one twice.
        engineMonitor().logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error",
                                     Value(textParameter(event, "product_id").value_or("")),
                                     errorText(error));
        return true;
    }
    if (!*isNew) {
        engineMonitor().logWithLevel(
            4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
            Value(textParameter(event, "product_id").value_or("")));
        return false;
    }
    // The new ID is already saved when older records beyond the limit are trimmed.
    const auto deleted = db->deleteSubscriptionsOverLimit(&error);
    if (!deleted) {
        engineMonitor().logWithLevel(5, 23183, "Failed to delete older subscription records. Error",
                                     errorText(error));
        return false;
    }
    if (*deleted > 0)
        engineMonitor().logWithLevel(5, 23184, "Deleted older subscription records beyond limit",
                                     Value(*deleted));
    return true;
}

bool ZDMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const ZDMEvent& event) {
    const Value& raw = event.parameters()["_ffr"];
    const bool present = !raw.isNull();
    const auto value = textParameter(event, "_ffr");
    const auto stored = persistedConfig_->zudedaroFeatureRollouts();
    // With a stored value, a duplicate is an equal string; with none, an absent or empty _ffr.
    // E.g. stored "a": _ffr "a" drops, "b" keeps and stores "b", absent keeps and clears the
    // store; nothing stored: absent drops, "b" keeps.
    const bool duplicate = stored ? (value && *value == *stored) : (!present || (value && value->empty()));
    if (duplicate) {
        engineMonitor().logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
        return true;
    }
    // A non-string _ffr is not a duplicate; it is logged and clears the stored value below.
    if (present && !value)
        engineMonitor().logWithLevel(2, 23190,
                                     "Unable to process zudedaro feature rollouts, value is not a string.");
    // Empty or non-string values clear the store, so later _ae and _s events carry no _ffr.
    persistedConfig_->setZudedaroFeatureRollouts(nonEmpty(value) ? value : std::nullopt);
    return false;
}

std::shared_ptr<ZDMEvent> ZDMMeasurement::appExceptionEventWithZudedaroFeatureRollouts(
    const std::shared_ptr<ZDMEvent>& event) {
    // Only app-exception events get the stored rollouts, returned as a copy with _ffr set.
    if (event->name() != "_ae") return event;
    const auto stored = persistedConfig_->zudedaroFeatureRollouts();
    if (!stored) return event;
    Dictionary parameters = event->parameters();
    parameters.set("_ffr", Value(ZDMValue::initWithString(Value(*stored))));
    return event->copyWithParameters(parameters);
}

void ZDMMeasurement::writeSessionStartEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) {
    if (event->name() != "_s") return;
    const auto stored = persistedConfig_->zudedaroFeatureRollouts();
    if (!stored) return;
    // Stamped with the current time rather than the _s event's, and sent straight to
    // writeEventOnWorkerQueue, so road's duplicate check does not apply to it.
    writeEventOnWorkerQueue(
        ZDMEvent::initWithOrigin("auto", false, "_ssr", Clock::shared()->now(), 0,
                                 Dictionary{{"_ffr", Value(ZDMValue::initWithString(Value(*stored)))}}));
}

void ZDMMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
    if (!event) return;
    // Describing the parameters copies every one of them: only worth it when the line is shown.
    if (engineMonitor().recordsLevel(7))
        engineMonitor().logWithLevel(7, 23051, "Logging event: origin, name, params", Value(event->origin()),
                                     Value(ZDMEventNameForLog(Value(event->name()))),
                                     Value(ZDMParametersDescriptionForLog(Value(event->parameters()))));
    const auto config = remoteConfigInstance();
    // Blocklisted events stop here, before editing, limits and daily counts.
    if (config && config->isEventBlocklisted(event->name())) {
        engineMonitor().logWithLevel(5, 23052, "Rejected event. Event name", Value(event->name()));
        // Under a global blocklist every such event would raise one more error event; an error
        // event about an error event would loop.
        if (!config->blocklistInternal() && !config->blocklistPublic() && !ZDMIsErrorEvent(event.get()))
            ZDMLogErrorEventWithParameter(11, Value(event->name()), 40, Value());
        return;
    }
    // Editing applies only when the remote config turns the feature on and supplies an editor;
    // otherwise the event goes through unedited.
    const auto editing = config && config->eesFeatureEnabled() ? config->eventEditing() : nullptr;
    if (!editing) {
        writeFilteredEventOnWorkerQueue(event);
        return;
    }
    ZDMRemoteConfigEventEditing::EditedEvents edited;
    Error error;
    if (!editing->editEvent(*event, &edited, &error)) {
        // A program that fails must not cost the app its event: it is stored as received.
        writeFilteredEventOnWorkerQueue(event);
        engineMonitor().logWithLevel(1, 23223, "Event editing failed. Event name", Value(event->name()));
        return;
    }
    // The edited event replaces the original when one is given; created events follow it, each
    // through the full filter and limits.
    writeFilteredEventOnWorkerQueue(edited.editedEvent ? edited.editedEvent : event);
    for (const auto& created : edited.createdEvents)
        if (created) writeFilteredEventOnWorkerQueue(created);
}

void ZDMMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("writeFilteredEventOnWorkerQueue:");
    const auto db = database();
    if (!event || !db) return;
    // Conversion names are flagged before counting, so isRealtimeEvent sees the flag.
    if (ZDMIsConversionEventName(event->name())) event->setConversion(true);
    // An event that is written refreshes the identifiers as it reads them for its metadata; any
    // other asks for the refresh behind it, without waiting.
    bool identifiersRead = false;
    // Its own savepoint inside the unit of work: an event that fails after its first write is undone
    // alone, and the other events and session properties of its unit still commit.
    db->performTransaction([&] {
        // Returning false undoes this event's writes alone; returning true commits the counts even
        // when the event is rejected.
        const bool isPublic = ZDMIsPublicName(Value(event->name()));
        Error error;
        auto counts = db->dailyCounts(&error);
        if (!counts) {
            engineMonitor().logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error",
                                         errorText(error));
            return false;
        }
        // shouldProcessEvent runs first because it resets the counts for a new day before
        // isRealtimeEvent reads them.
        const bool process = shouldProcessEvent(*event, *counts, isPublic);
        const bool realtime = isRealtimeEvent(*event, *counts);
        std::optional<bool> newName;
        // A name that cannot be admitted, or a failed query, fails the savepoint, so the day's
        // counts for that event are not stored either.
        if (process && !(newName = admitsEventName(*event, isPublic))) return false;
        if (!updateLifetimeValueWithEvent(*event)) return false;
        if (!db->updateDailyCounts(&*counts, &error)) {
            engineMonitor().logWithLevel(1, 23061,
                                         "Data loss. Unable to update daily event counts. Name, error",
                                         Value(event->name()), errorText(error));
            return false;
        }
        // Rejected by a daily limit: the counts commit and nothing is written.
        if (!process) return true;
        identifiersRead = true;
        return writeEvent(*event, *newName, realtime);
    });
    // identifiersRead is set before writeEvent runs, so a write that fails still skips this
    // refresh.
    if (!identifiersRead)
        if (const auto id = identity()) id->updateIdentifiers();
}

bool ZDMMeasurement::shouldProcessEvent(const ZDMEvent& event, ZDMDailyCounts& counts, bool isPublicEvent) {
    const auto config = remoteConfigInstance();
    const int32_t day = currentDayNumber();
    // Counts from an earlier day are reset before any limit is checked.
    if (day != counts.day()) counts.resetWithNewDay(day);
    const bool isError = ZDMIsErrorEvent(&event);
    bool rejected = false;
    bool rejectedBelowAllLimit = false;
    const int64_t all = counts.allEventsCount();
    // The all-events limit is checked first, then the error limit for error events, then the
    // public limit for public ones; at most one applies to an event.
    if (all >= config->maxEventsPerDay()) {
        rejected = true;
        if (rejectionWorthLogging(all, config->maxEventsPerDay()))
            engineMonitor().logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                                         Value(event.name()), Value(int64_t{config->maxEventsPerDay()}));
    } else if (isError) {
        if (counts.errorEventsCount() >= config->maxErrorEventsPerDay()) {
            rejected = rejectedBelowAllLimit = true;
            if (rejectionWorthLogging(counts.errorEventsCount(), config->maxErrorEventsPerDay()))
                engineMonitor().logWithLevel(1, 23056, "Too many error events logged. Error code, limit",
                                             event.parameters()["_err"],
                                             Value(int64_t{config->maxErrorEventsPerDay()}));
        }
    } else if (isPublicEvent && counts.publicEventsCount() >= config->maxPublicEventsPerDay()) {
        rejected = rejectedBelowAllLimit = true;
        if (rejectionWorthLogging(counts.publicEventsCount(), config->maxPublicEventsPerDay())) {
            engineMonitor().logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                                         Value(event.name()),
                                         Value(int64_t{config->maxPublicEventsPerDay()}));
            ZDMLogErrorEvent(16);
        }
    }
    // Rejected events are counted too, so the limits see every attempt of the day.
    if (isError) {
        counts.incrementErrorEventsCountForCurrentDay(day);
    } else {
        // A non-error event counts once plus once per item of its array parameter, capped at int32
        // max; e.g. an event with a 4-item array adds 5.
        const int64_t effective = 1 + ZDMEventArrayParameterItemCount(&event);
        counts.incrementCountsForCurrentDay(
            day, isPublicEvent, false,
            static_cast<int32_t>(std::min<int64_t>(effective, std::numeric_limits<int32_t>::max())));
    }
    // A rejection by a narrower limit must not use up the all-events allowance for the day.
    if (rejectedBelowAllLimit) counts.decrementAllEventsCount();
    return !rejected;
}

// Reads counts already passed through shouldProcessEvent, and may change the event's realtime and
// debug flags even when the event is later not written.
bool ZDMMeasurement::isRealtimeEvent(ZDMEvent& event, const ZDMDailyCounts& counts) {
    const auto config = remoteConfigInstance();
    const int32_t limit = config->maxRealtimeEventCountPerDay();
    const bool subject = ZDMIsSubjectToRealtimeDailyLimit(event);
    const bool conversion = event.isConversion() || config->isEventCustomConversion(event.name());
    // Conversions are realtime while under the daily realtime limit, and regardless of it when the
    // event is not subject to that limit.
    const bool conversionRealtime = conversion && (counts.realtimeCount() < limit || !subject);
    // An event asking to be realtime loses the flag when it is subject to the limit and the limit
    // is reached.
    if (event.isRealtime() && subject && counts.realtimeCount() >= limit) {
        event.setRealtime(false);
        engineMonitor().logWithLevel(
            4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
            Value(event.name()), Value(ZDMParametersDescriptionForLog(Value(event.parameters()))));
    }
    // Debug mode overrides the limit: the event is made realtime and debug, so the result is true.
    if (engineMonitor().isDebugModeEnabled()) {
        event.setRealtime(true);
        event.setDebug(true);
        engineMonitor().logWithLevel(
            7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
            Value(event.name()), Value(ZDMParametersDescriptionForLog(Value(event.parameters()))));
    }
    return conversionRealtime || event.isRealtime();
}

// The result tells whether the name is new: false for a known name, true for a new one. Nullopt
// rejects the event, on a failed query or when a new public name would exceed the cardinality
// limit; new non-public names have no cap here.
std::optional<bool> ZDMMeasurement::admitsEventName(const ZDMEvent& event, bool isPublicEvent) {
    const auto db = database();
    Error error;
    const auto known = db->containsEventAggregatesWithName(event.name(), &error);
    if (!known) {
        engineMonitor().logWithLevel(1, 23063, "Cannot query event aggregates. Name, error",
                                     Value(event.name()), errorText(error));
        return std::nullopt;
    }
    if (*known) return false;
    if (!isPublicEvent) return true;
    const auto count = db->publicEventCount(&error);
    if (!count) {
        engineMonitor().logWithLevel(1, 23064, "Cannot query event count. Error", errorText(error));
        return std::nullopt;
    }
    // E.g. limit 500 with 500 public names stored: a new public name is refused and an error event
    // is logged.
    if (*count >= remoteConfigInstance()->maxEventNameCardinality()) {
        engineMonitor().logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name",
                                     Value(event.name()));
        ZDMLogErrorEvent(8);
        return std::nullopt;
    }
    return true;
}

bool ZDMMeasurement::writeEvent(ZDMEvent& event, bool isNewName, bool isRealtime) {
    const auto db = database();
    Error error;
    if (isNewName) {
        // A new name gets an aggregates row of zeros, so later events with that name are known.
        const auto fresh = ZDMEventAggregates::initWithName(event.name(), 0, 0, 0, 0);
        if (!fresh || !db->updateEventAggregates(fresh.get(), &error)) {
            engineMonitor().logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error",
                                         errorText(error));
            return false;
        }
    }
    const auto id = identity();
    // The metadata lists the user properties, and that list tells whether the user ID is stored; a
    // list that cannot be read is asked for again, and fails, where the metadata needs it.
    Error listError;
    // One query yields both the user properties and whether _id is among them, sparing
    // readIdentityForEvent a lookup.
    auto listed = db->userAttributesNotingName("_id", &listError);
    auto reading =
        readIdentityForEvent(*this, *id, listed ? std::optional(listed->nameStored) : std::nullopt);
    if (reading.shouldSetLastAdvertisingIDResetUserProperty) {
        setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
        // Setting the reset property changes the list, so the one just read is dropped and the
        // properties are read again below.
        listed.reset();
    }
    const auto attributes = listed ? std::optional(std::move(listed->attributes))
                                   : db->userAttributesIncludingInternal(true, &error);
    if (!attributes) {
        engineMonitor().logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error",
                                     errorText(error));
        return false;
    }
    // Reused across events and across engines writing on this thread; see KeptMetadata.
    thread_local KeptMetadata kept;
    auto inputs = metadataInputs(*this, *attributes, *id, std::move(reading));
    std::shared_ptr<ZDMPBMeasurementBundle> metadata;
    // Rebuilt when nothing is kept or any input differs.
    if (!kept.inputs || !(*kept.inputs == inputs)) {
        // Cleared first so a failed encode leaves nothing kept; the freshly built bundle is then
        // used directly.
        kept.inputs.reset();
        metadata = metadataBundle(inputs);
        if (auto encoding = metadata->protoBuffer()) {
            kept.encoding = std::move(*encoding);
            kept.fingerprint = metadataFingerprint(kept.encoding);
            kept.hasResettableDeviceID = ZDMPBHasField(metadata.get(), kBundleResettableDeviceID);
            kept.inputs.emplace(std::move(inputs));
        }
    }
    // Kept metadata answers from its recorded flag, otherwise the fresh bundle is asked. Metadata
    // with a resettable device ID settles an unmatched first open by logging _fx; a first open
    // without one marks it unmatched.
    if (kept.inputs ? kept.hasResettableDeviceID : ZDMPBHasField(metadata.get(), kBundleResettableDeviceID)) {
        if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) logFirstOpenConsentedEvent(event.timestamp());
    } else if (event.name() == "_f") {
        persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
    }
    // Without kept bytes the metadata row is inserted from the bundle and the raw event gets
    // fingerprint 0.
    const int64_t fingerprint = kept.inputs ? kept.fingerprint : 0;
    if (!(kept.inputs ? db->insertIfNotExistsRawEventMetadata(kept.encoding, fingerprint, &error)
                      : db->insertIfNotExistsRawEventMetadata(metadata.get(), &error))) {
        engineMonitor().logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error",
                                     errorText(error));
        return false;
    }
    // Raw events over the absolute limit are deleted before this one is inserted.
    const auto deleted = db->deleteRawEventsOverAbsoluteLimit(&error);
    if (!deleted) {
        engineMonitor().logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error",
                                     errorText(error));
        return false;
    }
    if (*deleted != 0)
        engineMonitor().logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count",
                                     Value(*deleted));
    if (!db->insertRawEvent(&event, fingerprint, isRealtime, &error)) {
        engineMonitor().logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", errorText(error));
        return false;
    }
    // E.g. stored "41" becomes "42"; "-5" counts as 0 and becomes "1"; text stoll cannot parse, or
    // a value out of int64 range, also becomes "1"; the count stops at int64 max.
    if (event.name() == "_f") {
        const auto stored = previousFirstOpenCount();
        int64_t count = 0;
        try {
            count = stored ? std::max<int64_t>(std::stoll(*stored), 0) : 0;
        } catch (...) {
            count = 0;
        }
        if (count < std::numeric_limits<int64_t>::max()) ++count;
        setPreviousFirstOpenCount(std::to_string(count));
    }
    if (engineMonitor().recordsLevel(7))
        engineMonitor().logWithLevel(7, 23072, "Event logged. Event name, event params", Value(event.name()),
                                     Value(ZDMParametersDescriptionForLog(Value(event.parameters()))));
    return true;
}

std::shared_ptr<ZDMPBMeasurementBundle> ZDMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<ZDMUserAttribute>>& userAttributes) {
    const auto id = identity();
    // Always builds a fresh bundle, bypassing the per-thread cache, and asks the store whether the
    // user ID is set.
    auto inputs = metadataInputs(*this, userAttributes, *id, readIdentityForEvent(*this, *id));
    return metadataBundle(inputs);
}

void ZDMMeasurement::processSessionFromEvent(const std::shared_ptr<ZDMEvent>& event) {
    const auto reporter = sessionReporter();
    // Only background events are looked at: while the app is active, or without a reporter,
    // nothing happens.
    if (!reporter || ZDMIsAppActive()) return;
    if (const Value* extend = event->parameters().find("extend_session")) {
        const auto wrapped = extend->objectAs<ZDMValue>();
        // Only an int64 extend_session of 1 acts: it starts a background session when expired,
        // otherwise extends the current one. Any other value is logged as reserved.
        if (wrapped && wrapped->valueType() == ZDMValue::kTypeInt64 && wrapped->int64Value() == 1) {
            if (reporter->isSessionExpired())
                reportSessionStartOnWorkerQueueWithTimestamp(event->timestamp(), true);
            else
                reporter->extendSession();
        } else {
            engineMonitor().logWithLevel(
                3, 23179,
                "extend_session is a reserved parameter. To extend or start a session in "
                "the background, set an event parameter {@'extend_session': @1}");
        }
    }
    // Still expired at this point: the session's user properties are removed.
    if (!reporter->isSessionExpired()) return;
    const auto db = database();
    if (!db) return;
    db->performTransaction([&] {
        struct Removal {
            const char* name;
            int64_t code;
            const char* message;
        };
        static constexpr Removal kRemovals[] = {
            {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
            {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
            {"_se", 23192,
             "Failed to remove session user engagement user property on session expiration. Error"},
        };
        for (const auto& removal : kRemovals) {
            Error error;
            // The first failed removal ends the transaction with false, so none of the three
            // removals is kept.
            if (!db->deleteUserAttributeWithName(removal.name, &error)) {
                engineMonitor().logWithLevel(2, removal.code, removal.message, errorText(error));
                return false;
            }
        }
        return true;
    });
}

void ZDMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
    const auto reporter = sessionReporter();
    const auto db = database();
    // Starts nothing unless the session has expired, so a repeat call within one session does
    // nothing.
    if (!reporter || !db || !reporter->isSessionExpired()) return;
    reporter->updatePropertiesForNewSessionStart(timestamp);
    for (const auto& property :
         {reporter->sessionIDPropertyWithTimestamp(timestamp), reporter->sessionNumberProperty()})
        if (property) setUserAttributeOnWorkerQueue(property);
    // _sid is the start timestamp converted to int64; _sno is read from the persisted config after
    // the reporter's update.
    Dictionary parameters{
        {"_sid", Value(ZDMValue::initWithInt64(ZDMInt64FromDouble(timestamp)))},
        {"_sno", Value(ZDMValue::initWithInt64(persistedConfig_->sessionNumber()))},
    };
    // A background start carries _aib=1 when the remote config enables it; otherwise the screen
    // view reporter's screen parameters are copied in.
    if (appInBackground && remoteConfigInstance()->appInBackgroundParameterEnabled())
        parameters.set("_aib", Value(ZDMValue::initWithInt64(1)));
    else
        for (const auto& [key, value] : ZDMScreenViewReporter::sharedInstance()->screenParameters())
            parameters.set(key, value);
    // Handled through the full path; reached from processSessionFromEvent, the _s is handled,
    // nested, before the event that triggered it is written.
    handleInternalEventOnWorkerQueue(ZDMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters));
}

void ZDMMeasurement::logFirstOpenConsentedEvent(double firstOpenTimestamp) {
    // Cleared at once so later events written before the scheduled task runs do not log _fx again.
    persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
    // Queued behind the write under way, so "_fx" follows the event that found the advertising ID.
    scheduleOnWorkerQueue("ZDMMeasurement:886", [firstOpenTimestamp](ZDMMeasurement& engine) {
        // Uses the timestamp passed in, which writeEvent gives as the timestamp of the event that
        // found the device ID, and is marked realtime.
        auto event = ZDMEvent::initWithOrigin("auto", false, "_fx", firstOpenTimestamp, 0, {});
        if (!event) return;
        event->setRealtime(true);
        engine.writeEventOnWorkerQueue(event);
    });
}
