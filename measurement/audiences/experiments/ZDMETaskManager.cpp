/*
 * Handles storage and fetching for the experiment manager on one serial worker queue. At start it
 * opens the database, deletes stale activated rows, activates pending ones automatically, reports
 * what is stored to the delegate, and arms an alarm. The alarm time is worked out from success,
 * failure and backoff timestamps kept in persisted storage: a four-hour cadence, a doubling retry
 * ladder after failures, and a twelve-hour hold-off after unavailable answers. When the alarm
 * fires and the delegate agrees, it posts the request, inflates the gzipped body, parses snapshots
 * and per-SDK errors, upserts the snapshots as pending, tells the delegate, and schedules again.
 */
#include "measurement/audiences/experiments/ZDMETaskManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/audiences/experiments/ZDMEExperimentRequestBuilder.h"
#include "measurement/audiences/experiments/ZDMEManager.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMMeasurementService.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/URLSession.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "platform/zed/ZEDUdovade.h"

namespace {
// Threshold below which a timestamp or delay counts as zero.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kFetchInterval = 14400;  // four hours
constexpr double kInitialFetchDelay = 10;
// Length of the first retry step; each later step doubles it, across kRetrySteps steps.
constexpr double kFirstRetryStep = 1800;
constexpr int kRetrySteps = 6;
constexpr double kBackoffInterval = 43200;  // twelve hours
// Delay used when the computed time is already due, so the alarm still goes through runAfterDelay.
constexpr double kMinimumDelay = 0.001;

// Field indices used with the ZDMPB accessors on the response, per-SDK response and snapshot
// messages.
constexpr int32_t kResponseSnapshots = 0;
constexpr int32_t kResponseSdkResponses = 1;
constexpr int32_t kSdkResponseName = 0;
constexpr int32_t kSdkResponseStatus = 1;
constexpr int32_t kSdkResponseSnapshot = 2;
constexpr int32_t kSnapshotName = 0;

std::shared_ptr<ZDMEMonitor> monitor() {
    return ZDMEManager::monitor();
}

double now() {
    return Clock::shared()->now();
}

// Maps status 1 to -2, 2 to -3 and 3 to -4; anything else maps to -1. Status 0 is filtered out
// before this is called.
int64_t errorCodeForStatus(uint32_t status) {
    switch (status) {
        case 1:
            return -2;
        case 2:
            return -3;
        case 3:
            return -4;
        default:
            return -1;
    }
}

// Returns the elements of a repeated field that cast to Message, dropping the rest; a missing
// field gives an empty vector.
template <class Message>
std::vector<std::shared_ptr<const Message>> messagesOf(const NANOMessageBase* message, int32_t index) {
    std::vector<std::shared_ptr<const Message>> messages;
    for (const auto& element :
         ZDMPBGetArray(message, index, &Message::messageClass()).value_or(Value::Array{}))
        if (auto typed = std::dynamic_pointer_cast<const Message>(element.asObject()))
            messages.push_back(typed);
    return messages;
}
}  // namespace

ZDMETaskManager::ZDMETaskManager(std::shared_ptr<DispatchQueue> queue, std::shared_ptr<ZDMAlarm> alarm,
                                 std::shared_ptr<ZEDUdovade> network,
                                 std::shared_ptr<ZDMConfigStore> persistedStorage, std::string databasePath,
                                 double initTimestamp)
    : alarm_(std::move(alarm)),
      network_(std::move(network)),
      persistedStorage_(std::move(persistedStorage)),
      workerQueue_(std::move(queue)),
      databasePath_(std::move(databasePath)),
      initializationTimestamp_(initTimestamp) {}

// Builds a production instance: a serial worker queue shared with the alarm, networking that
// checks reachability of the current service host, and user-defaults storage.
std::shared_ptr<ZDMETaskManager> ZDMETaskManager::init() {
    auto queue = DispatchQueue::serial(kWorkerQueueLabel);
    return initWithQueue(queue, ZDMAlarm::make(queue, kAlarmName),
                         ZEDUdovade::initWithReachabilityHost(ZDMMeasurementService::current().host),
                         std::make_shared<ZDMUserDefaults>(kSuiteName),
                         ZDMMeasurementSupportFilePath(ZDMEDatabase::kFileName), now());
}

// Takes every collaborator as a parameter, so other queues, alarms, networks and stores can be
// passed in.
std::shared_ptr<ZDMETaskManager> ZDMETaskManager::initWithQueue(
    std::shared_ptr<DispatchQueue> queue, std::shared_ptr<ZDMAlarm> alarm,
    std::shared_ptr<ZEDUdovade> network, std::shared_ptr<ZDMConfigStore> persistedStorage,
    std::string databasePath, double initTimestamp) {
    return std::make_shared<ZDMETaskManager>(std::move(queue), std::move(alarm), std::move(network),
                                             std::move(persistedStorage), std::move(databasePath),
                                             initTimestamp);
}

void ZDMETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
    workerQueue_->async([block = std::move(block)] {
        // Code 820026 marks failures from async blocks, and 820027 those from sync blocks.
        monitor()->runCatchingExceptions(block, 820026, "Exception on async worker queue");
    });
}

void ZDMETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
    workerQueue_->sync(
        [&block] { monitor()->runCatchingExceptions(block, 820027, "Exception on sync worker queue"); });
}

// Keeps a strong reference until the start block has run on the worker queue.
void ZDMETaskManager::startTaskManager() {
    dispatchAsyncOnWorkerQueue([self = shared_from_this()] { self->startTaskManagerOnWorkerQueue(); });
}

void ZDMETaskManager::startTaskManagerOnWorkerQueue() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("startTaskManagerOnWorkerQueue");
    // Without storage nothing is loaded or fetched in this run; the next start tries again.
    database_ = ZDMEDatabase::initWithPath(databasePath_);
    if (!database_) return;
    fetchAllSnapshotsOnWorkerQueue();
    scheduleFetchingExperimentsOnWorkerQueue();
}

void ZDMETaskManager::fetchAllSnapshotsOnWorkerQueue() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("fetchAllSnapshotsOnWorkerQueue");
    // Every later step depends on the database opened at start.
    if (!database_) return;
    // Stale rows go before pending ones are activated, so that a pending snapshot activated now
    // with an old timestamp survives this run.
    const bool started = database_->performTransaction([this] {
        Error error;
        if (!database_->deleteStaleActivatedSnapshots(&error)) {
            monitor()->logWithLevel(1, 820006, "Cannot delete stale activated snapshots. Error",
                                    ErrorObject::value(error));
            return false;
        }
        if (!database_->activatePendingSnapshotsAutomatically(&error)) {
            monitor()->logWithLevel(1, 820007, "Cannot activate pending snapshots automatically. Error",
                                    ErrorObject::value(error));
            return false;
        }
        return true;
    });
    // If the transaction fails, stored snapshots are not reported to the delegate in this run, but
    // the caller still schedules a fetch.
    if (!started) {
        monitor()->logWithLevel(2, 820008, "Failed to start the task manager");
        return;
    }
    monitor()->logWithLevel(8, 820009, "Successfully start the task manager");
    auto delegate = this->delegate();
    if (!delegate) return;
    // Logs a failed read and passes the nullopt through, so each list reaches the delegate on its
    // own.
    const auto read = [](auto fetched, const Error& error, int64_t code, const char* message) {
        if (!fetched) monitor()->logWithLevel(2, code, message, ErrorObject::value(error));
        return fetched;
    };
    Error activatedError, pendingError, launchedError;
    auto activated = read(database_->fetchAllActivatedSnapshots(&activatedError), activatedError, 820010,
                          "Error in fetching all activated snapshots. Error");
    auto pending = read(database_->fetchAllPendingSnapshots(&pendingError), pendingError, 820011,
                        "Error in fetching all pending snapshots. Error");
    auto launched = read(database_->fetchAllLaunchedSnapshots(&launchedError), launchedError, 820012,
                         "Error in fetching all launched snapshots. Error");
    delegate->taskManagerDidStart(*this, activated, pending, launched);
}

// The first call after start fetches no sooner than ten seconds from now; for example, with no
// success yet the result is now + 10. Later calls return success + four hours when there is no
// failure. After a failure the ladder adds 1800, 3600, 7200 and so on to the base, and returns the
// first step past the failure. For example, success S and failure S+16400 give S+16200 (too
// early), then S+19800. When all six steps are at or before the failure, it returns 0.
double ZDMETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure) {
    const double current = now();
    // Stamps in the future (a clock set back) count as now: a failure there would have the ladder
    // climb to it and give up, a success would put the next fetch months away.
    const double a = std::min(lastSuccess, current);
    lastFailure = std::min(lastFailure, current);
    const double t = a + kFetchInterval;
    if (!hasMadeInitialFetch_) {
        hasMadeInitialFetch_ = true;
        return std::max(t, current + kInitialFetchDelay);
    }
    if (lastFailure <= 0) return t;
    // Without any success the ladder counts from the task manager's creation.
    double base = a == 0 ? initializationTimestamp_ : t;
    for (int i = 0; i < kRetrySteps; ++i) {
        base += kFirstRetryStep * std::pow(2.0, i);
        if (base > lastFailure) return base;
    }
    return 0;
}

void ZDMETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("scheduleFetchingExperimentsOnWorkerQueue");
    double t = fetchTimeFromLastSuccessfulTimestamp(persistedStorage_->doubleForKey(kSuccessTimestampKey),
                                                    persistedStorage_->doubleForKey(kFailureTimestampKey));
    // A result of 0 means giving up. The success stamp is cleared and no alarm is armed until this
    // method runs again.
    if (std::fabs(t) < kEpsilon) {
        persistedStorage_->removeObjectForKey(kSuccessTimestampKey);
        monitor()->logWithLevel(2, 820024,
                                "Network attempted too many times. Will not schedule new network.");
        return;
    }
    const double current = now();
    const auto& scheduled = alarm_->scheduledTimestamp();
    const double pendingAt = scheduled ? scheduled->timeIntervalSince1970() : 0;
    // A pending alarm due no later than t is left as it is; only an earlier time goes ahead.
    if (pendingAt != 0 && t >= pendingAt) {
        monitor()->logWithLevel(
            8, 820017, "Do not schedule a fetch task. Task already exists. Will be executed in seconds",
            Value(pendingAt - current));
        return;
    }
    // A backoff stamp in the future counts as now. Within twelve hours of the stamp, t is pushed
    // to at least backoff + twelve hours; for example, a stamp two hours old sets t at least ten
    // hours ahead.
    const double backoff = std::min(persistedStorage_->doubleForKey(kBackoffTimestampKey), current);
    if (std::fabs(backoff) >= kEpsilon && current - backoff < kBackoffInterval)
        t = std::max(backoff + kBackoffInterval, t);
    double delay = t - current;
    if (delay < 0 || std::fabs(delay) < kEpsilon) delay = kMinimumDelay;
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    // The weak capture means a destroyed task manager simply ignores the alarm.
    alarm_->runAfterDelay(
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->shouldFetchExperiments())
                self->fetchExperiments();
            else
                self->postponeFetchExperiments();
        },
        delay);
}

// Asked when the timer fires, not when it is armed: the first timer is armed at start, while the
// engine that answers may still be starting on its own queue, and an answer taken then would
// fetch or postpone for four hours by which queue came first.
bool ZDMETaskManager::shouldFetchExperiments() {
    // With no delegate, or a delegate that gives no answer, the fetch goes ahead.
    auto delegate = this->delegate();
    return !delegate || delegate->taskManagerShouldFetchExperiments(*this).value_or(true);
}

// Treating now as a success moves the next fetch a full interval away and clears the retry and
// backoff state.
void ZDMETaskManager::postponeFetchExperiments() {
    persistedStorage_->setDouble(now(), kSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kBackoffTimestampKey);
    scheduleFetchingExperimentsOnWorkerQueue();
}

// With no request the body is empty but the post is still made. The completion runs on the worker
// queue, because that queue is passed to postURL.
void ZDMETaskManager::fetchExperiments() {
    auto request = ZDMEExperimentRequestBuilder::sharedInstance()->request();
    const Data body = request ? request->protoBuffer().value_or(Data()) : Data();
    monitor()->logWithLevel(8, 820001, "Fetching new experiments. Request",
                            request ? Value(Value::ObjectPtr(request)) : Value());
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    // The measurement service of the moment, as for every request of the library.
    network_->postURL(
        ZDMMeasurementService::current().urlWithPath("/sdk-exp"), std::nullopt, body, workerQueue_, false,
        [weak](std::shared_ptr<const HTTPURLResponse> response, std::optional<Data> data,
               std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            // If inflation fails, the data is passed on as nullopt, while the status and error are
            // kept.
            std::optional<Data> inflated;
            if (data) {
                Error inflateError;
                inflated = ziz_dataByInflatingGzippedData(*data, &inflateError);
                if (!inflated)
                    monitor()->logWithLevel(2, 820023, "Cannot inflate downloaded experiment data. Error",
                                            ErrorObject::value(inflateError));
            }
            self->handleFetchingExperimentsResponse(response, inflated, error);
        });
}

void ZDMETaskManager::handleFetchingExperimentsResponse(
    const std::shared_ptr<const HTTPURLResponse>& response, const std::optional<Data>& data,
    const std::optional<Error>& error) {
    const double current = now();
    // No answer at all is a failure like any refused status, and so is an answer whose body did not
    // come whole: the experiments are in the body.
    const long status = response ? response->statusCode : 0;
    // Any transport error, or a status other than OK or No Content, records a failure; a missing
    // response counts as status 0.
    if (error || (status != kZEDUdovadeHTTPStatusOK && status != kZEDUdovadeHTTPStatusNoContent)) {
        persistedStorage_->setDouble(current, kFailureTimestampKey);
        // Only these two statuses start the twelve-hour backoff.
        if (status == kZEDUdovadeHTTPStatusCodeUnavailable ||
            status == kZEDUdovadeHTTPStatusCodeCannotAcceptTraffic)
            persistedStorage_->setDouble(current, kBackoffTimestampKey);
        // The placeholder host of a library given no service address never answers: expected, so
        // not an error each time.
        const bool expected = error && isPlaceholderHostFailure(*error);
        monitor()->logWithLevel(expected ? 8 : 1, 820002,
                                "Network fetch failed. Will retry later. Code, error", Value(int64_t{status}),
                                error ? ErrorObject::value(*error) : Value());
        // Rescheduling now picks up the new failure stamp and climbs the retry ladder.
        scheduleFetchingExperimentsOnWorkerQueue();
        return;
    }
    // A response with no data is parsed from an empty buffer.
    auto message = ZDMPBExperimentResponse::initWithBuffer(data.value_or(Data()));
    monitor()->logWithLevel(8, 820003, "Successful fetch. Got network response. Code, data",
                            Value(int64_t{status}), message ? Value(Value::ObjectPtr(message)) : Value());
    // Success clears any failure and backoff, so the next fetch returns to the four-hour cadence.
    persistedStorage_->setDouble(current, kSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kBackoffTimestampKey);
    const Snapshots snapshots =
        experimentSnapshotsFromExperimentResponse(message.get()).value_or(Snapshots{});
    const auto errors = message
                            ? errorsFromExperimentResponse(*message).value_or(std::map<std::string, Error>{})
                            : std::map<std::string, Error>{};
    if (!snapshots.empty()) {
        Error upsertError(kErrorDomain, -1, "Database not open");
        // A failed upsert is only logged; the delegate below still gets the parsed snapshots.
        if (!database_ || !database_->upsertPendingExperimentSnapshots(snapshots, &upsertError)) {
            Value::Array names;
            for (const auto& snapshot : snapshots) names.emplace_back(snapshot->SDKName());
            monitor()->logWithLevel(1, 820022, "Cannot upsert pending snapshots. Error, snapshots",
                                    ErrorObject::value(upsertError), Value(names));
        }
    }
    // The manager stores these snapshots as pending in memory and may send the manually activated
    // ones back through upsertPendingSnapshots.
    if (auto delegate = this->delegate()) delegate->taskManagerDidFinishFetching(*this, snapshots, errors);
    scheduleFetchingExperimentsOnWorkerQueue();
}

// Top-level snapshots take priority; the per-SDK answers are read only when there are none.
// Snapshots whose proto gives no valid snapshot, for example one with an empty name, are logged
// and skipped.
std::optional<ZDMETaskManager::Snapshots> ZDMETaskManager::experimentSnapshotsFromExperimentResponse(
    const ZDMPBExperimentResponse* response) {
    if (!response) {
        monitor()->logWithLevel(2, 820015, "Cannot create experiment snapshots from nil response");
        return std::nullopt;
    }
    auto messages = messagesOf<ZDMPBSnapshot>(response, kResponseSnapshots);
    if (messages.empty()) {
        for (const auto& sdkResponse : messagesOf<ZDMPBSdkResponse>(response, kResponseSdkResponses)) {
            auto snapshot = ZDMPBGetMessage<ZDMPBSnapshot>(sdkResponse.get(), kSdkResponseSnapshot);
            if (!snapshot) continue;
            // The answer's name is the one the service meant, whatever the snapshot carries.
            const auto name = ZDMPBGetString(sdkResponse.get(), kSdkResponseName).value_or("");
            if (!name.empty()) ZDMPBSetString(snapshot.get(), kSnapshotName, name);
            messages.push_back(snapshot);
        }
    }
    Snapshots snapshots;
    for (const auto& message : messages) {
        auto snapshot = ZDMESnapshot::initWithProtobuf(*message);
        if (!snapshot) {
            monitor()->logWithLevel(2, 820016, "Cannot create a snapshot from the proto");
            continue;
        }
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

// Returns nullopt when there are no per-SDK answers. Answers with no status field, status 0 or an
// empty name are skipped, and for a repeated name the last answer wins.
std::optional<std::map<std::string, Error>> ZDMETaskManager::errorsFromExperimentResponse(
    const ZDMPBExperimentResponse& response) {
    const auto sdkResponses = messagesOf<ZDMPBSdkResponse>(&response, kResponseSdkResponses);
    if (sdkResponses.empty()) return std::nullopt;
    std::map<std::string, Error> errors;
    for (const auto& sdkResponse : sdkResponses) {
        if (!ZDMPBHasField(sdkResponse.get(), kSdkResponseStatus)) continue;
        const auto status = static_cast<uint32_t>(ZDMPBGetInt32(sdkResponse.get(), kSdkResponseStatus));
        const auto name = ZDMPBGetString(sdkResponse.get(), kSdkResponseName).value_or("");
        if (status == 0 || name.empty()) continue;
        errors.insert_or_assign(name, Error(kErrorDomain, errorCodeForStatus(status)));
    }
    return errors;
}

std::optional<ZDMETaskManager::Snapshots> ZDMETaskManager::experimentSnapshotsFromData(
    const std::optional<Data>& data) {
    // Empty or missing data returns nullopt without parsing; anything else goes through the same
    // path as a network response.
    if (!data || data->empty()) {
        monitor()->logWithLevel(2, 820025, "Cannot create experiment snapshots from empty data");
        return std::nullopt;
    }
    auto message = ZDMPBExperimentResponse::initWithBuffer(*data);
    return experimentSnapshotsFromExperimentResponse(message.get());
}

// Persists the activation on the worker queue inside a transaction, using the timestamp the
// manager stamped in memory.
void ZDMETaskManager::activatePendingSnapshot(const std::shared_ptr<ZDMESnapshot>& snapshot,
                                              double timestamp) {
    if (!snapshot) {
        monitor()->logWithLevel(0, 820013, "Cannot activate an empty snapshot");
        return;
    }
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, snapshot, timestamp] {
        auto self = weak.lock();
        if (!self || !self->database_) return;
        self->database_->performTransaction([&] {
            Error error;
            if (self->database_->activateSnapshot(snapshot, timestamp, &error)) return true;
            monitor()->logWithLevel(1, 820014, "Cannot activate snapshot for SDK Name. Error",
                                    Value(snapshot->SDKName()), ErrorObject::value(error));
            return false;
        });
    });
}

// Deletes only the SDK's activated experiments from the database; nothing is done when the
// database is not open.
void ZDMETaskManager::resetToDefaultsForSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor()->logWithLevel(1, 820018, "Cannot reset to defaults for empty SDK name");
        return;
    }
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, SDKName] {
        auto self = weak.lock();
        if (!self || !self->database_) return;
        Error error;
        if (!self->database_->deleteActivatedExperimentsOfSDKName(SDKName, &error))
            monitor()->logWithLevel(1, 820019, "Cannot reset to defaults in the database. SDK Name, error",
                                    Value(SDKName), ErrorObject::value(error));
    });
}

// The delegate hears about the snapshots only after the database write succeeds; a missing
// database reports the preset "Database not open" error.
void ZDMETaskManager::upsertPendingSnapshots(const Snapshots& snapshots) {
    if (snapshots.empty()) {
        monitor()->logWithLevel(2, 820020, "Cannot upsert empty pending snapshot list");
        return;
    }
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak, snapshots] {
        auto self = weak.lock();
        if (!self) return;
        Error error(kErrorDomain, -1, "Database not open");
        if (self->database_ && self->database_->upsertPendingExperimentSnapshots(snapshots, &error)) {
            if (auto delegate = self->delegate())
                delegate->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
        } else {
            monitor()->logWithLevel(1, 820021, "Cannot upsert pending snapshots into the database. Error",
                                    ErrorObject::value(error));
        }
    });
}

// Clearing all three stamps makes the next schedule count as if no fetch had happened.
void ZDMETaskManager::removeFetchTimestamps() {
    persistedStorage_->removeObjectForKey(kSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kBackoffTimestampKey);
}

// After the stamps are cleared, scheduling computes t = 0 + 14400, which lies in the past, so the
// delay becomes kMinimumDelay and a fetch follows almost at once.
void ZDMETaskManager::reset() {
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->database_) self->database_->reset();
        self->removeFetchTimestamps();
        self->scheduleFetchingExperimentsOnWorkerQueue();
    });
}

// Unlike reset, nothing is rescheduled here, so no fetch happens until the task manager starts
// again.
void ZDMETaskManager::clearAndDelete() {
    std::weak_ptr<ZDMETaskManager> weak = weak_from_this();
    dispatchAsyncOnWorkerQueue([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->database_) self->database_->closeAndDelete();
        self->removeFetchTimestamps();
        // A timer left pending would fetch into a store that is gone.
        self->alarm_->cancel();
    });
}
