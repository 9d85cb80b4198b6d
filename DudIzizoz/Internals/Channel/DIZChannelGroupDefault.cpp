/*
 * Builds units that share one ingestion, one store, one serial queue and one counter of logs
 * awaiting the store, and relays each unit's callbacks to the group's delegates. Every store
 * access is ordered on that serial queue, and the first task queued there opens the store. The
 * enable, pause and resume switches reach the group's ingestion first and then each unit present
 * at the time of the call. A unit gets the group as a delegate before it is published, so the
 * group relays the unit's callbacks from then on.
 */
#include "DudIzizoz/Internals/Channel/DIZChannelGroupDefault.h"

#include <algorithm>

#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitDefault.h"
#include "DudIzizoz/Internals/Ingestion/DIZDudIzizozIngestion.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UUID.h"

std::shared_ptr<DIZChannelGroupDefault> DIZChannelGroupDefault::make(
    std::shared_ptr<DIZHttpClientProtocol> httpClient, const UUID& installId, const std::string& logUrl) {
    // The install id is passed to the ingestion as its string form; the other overload then builds
    // the store and queue.
    return make(DIZDudIzizozIngestion::make(std::move(httpClient), logUrl, installId.uuidString()));
}

std::shared_ptr<DIZChannelGroupDefault> DIZChannelGroupDefault::make(
    std::shared_ptr<DIZDudIzizozIngestion> ingestion) {
    auto storage = std::make_shared<DIZLogDBStorage>(DIZLogDBStorage::OpenLater{});
    // The constructor is private, so `std::make_shared` cannot reach it. The group must still be
    // owned by a shared_ptr, because `addChannelUnitWithConfiguration` calls `shared_from_this`.
    std::shared_ptr<DIZChannelGroupDefault> group(new DIZChannelGroupDefault(std::move(ingestion), storage));
    // The store is read (or laid out, at a first launch) as the queue's first task, ahead of every
    // call the queue orders, rather than on the launching thread, which only makes the group.
    group->logsDispatchQueue_->async([storage] { storage->open(); });
    return group;
}

DIZChannelGroupDefault::DIZChannelGroupDefault(std::shared_ptr<DIZDudIzizozIngestion> ingestion,
                                               std::shared_ptr<DIZStorage> storage)
    : ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      logsDispatchQueue_(DispatchQueue::serial(std::string(kDIZSdkIdentifier) + kDIZChannelGroupQueueSuffix)),
      logsAwaitingStore_(std::make_shared<DIZLogsAwaitingStore>()) {}

// Units

std::shared_ptr<DIZChannelUnitProtocol> DIZChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::shared_ptr<DIZChannelUnitConfiguration>& configuration) {
    // A null ingestion makes the unit fall back to the group's ingestion.
    return addChannelUnitWithConfiguration(configuration, nullptr);
}

std::shared_ptr<DIZChannelUnitProtocol> DIZChannelGroupDefault::addChannelUnitWithConfiguration(
    const std::shared_ptr<DIZChannelUnitConfiguration>& configuration,
    const std::shared_ptr<DIZIngestionProtocol>& ingestion) {
    // A null configuration makes no unit, queues nothing and tells no delegate.
    if (!configuration) return nullptr;
    // The unit's own ingestion wins. Otherwise the group's ingestion is used, and that may itself
    // be null. Every unit gets the same store, queue and awaiting counter, so their store calls
    // are serialised together.
    std::shared_ptr<DIZChannelUnitProtocol> unit =
        DIZChannelUnitDefault::make(ingestion ? ingestion : std::shared_ptr<DIZIngestionProtocol>(ingestion_),
                                    storage_, configuration, logsDispatchQueue_, logsAwaitingStore_);
    unit->addDelegate(shared_from_this());
    // Logs left in the store by an earlier run are considered as soon as the unit exists.
    logsDispatchQueue_->async([unit] { unit->checkPendingLogs(); });
    {
        // The lock covers only the push. It is released before the delegates run, so a delegate
        // that adds a unit from `channelGroupDidAddChannelUnit` does not block on this
        // non-recursive mutex.
        std::lock_guard lock(channelsLock_);
        // No check is made for a group id that is already present, so two units may share one.
        channels_.push_back(unit);
    }
    enumerateDelegates(
        [&](DIZChannelDelegate& delegate) { delegate.channelGroupDidAddChannelUnit(*this, unit); });
    return unit;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZChannelGroupDefault::channelUnitForGroupId(
    const std::string& groupId) const {
    // The search is linear and runs under the lock. With duplicate group ids the unit added first
    // is returned; with no match the result is null.
    std::lock_guard lock(channelsLock_);
    const auto found = std::find_if(channels_.begin(), channels_.end(), [&](const auto& unit) {
        return unit->configuration()->groupId() == groupId;
    });
    return found == channels_.end() ? nullptr : *found;
}

uint64_t DIZChannelGroupDefault::logsAwaitingStore() const {
    // Each unit counts up when it hands a log to the queue and counts down once its store call
    // returns. Two units with one log in flight each give 2.
    return logsAwaitingStore_->count();
}

std::vector<std::shared_ptr<DIZChannelUnitProtocol>> DIZChannelGroupDefault::channels() const {
    std::lock_guard lock(channelsLock_);
    // The copy is taken under the lock, so callers iterate without holding it and may add units
    // meanwhile.
    return channels_;
}

void DIZChannelGroupDefault::setMaxStorageSize(int64_t sizeInBytes,
                                               std::function<void(bool)> completionHandler) {
    // Queued behind every earlier task, this call runs only after the store has been opened.
    logsDispatchQueue_->async(
        [storage = storage_, sizeInBytes, completionHandler = std::move(completionHandler)] {
            storage->setMaxStorageSize(sizeInBytes, completionHandler);
        });
}

// Switches

void DIZChannelGroupDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
    // Each unit's `setEnabled` only queues the change, so it may not have taken effect when this
    // method returns. The group's delegates are told once here, with the group as the channel, and
    // again for each unit once its queued change runs and is relayed.
    if (ingestion_) ingestion_->setEnabled(isEnabled, deleteDataOnDisabled);
    // A unit added while this loop runs is not in the copy and keeps its own state.
    for (const auto& unit : channels()) unit->setEnabled(isEnabled, deleteDataOnDisabled);
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidSetEnabled(*this, isEnabled, deleteDataOnDisabled);
    });
}

void DIZChannelGroupDefault::pauseWithIdentifyingObject(const DIZIdentifyingObject& identifyingObject) {
    // Unlike `setEnabled`, the group's delegates hear no direct callback here. They learn of the
    // pause only through each unit's relayed `channelDidPauseWithIdentifyingObject`.
    if (ingestion_) ingestion_->setEnabled(false, false);
    for (const auto& unit : channels()) unit->pauseWithIdentifyingObject(identifyingObject);
}

void DIZChannelGroupDefault::resumeWithIdentifyingObject(const DIZIdentifyingObject& identifyingObject) {
    if (ingestion_) ingestion_->setEnabled(true, false);
    for (const auto& unit : channels()) unit->resumeWithIdentifyingObject(identifyingObject);
}

std::string DIZChannelGroupDefault::logUrl() const {
    // With no ingestion the address reads as an empty string, and setting it does nothing.
    return ingestion_ ? ingestion_->baseURL() : std::string();
}

void DIZChannelGroupDefault::setLogUrl(const std::string& logUrl) {
    if (ingestion_) ingestion_->setBaseURL(logUrl);
}

std::optional<std::string> DIZChannelGroupDefault::appSecret() const {
    // With no ingestion there is no secret, and setting one does nothing.
    return ingestion_ ? ingestion_->appSecret() : std::nullopt;
}

void DIZChannelGroupDefault::setAppSecret(std::optional<std::string> appSecret) {
    if (ingestion_) ingestion_->setAppSecret(std::move(appSecret));
}

// Delegates

void DIZChannelGroupDefault::addDelegate(const std::shared_ptr<DIZChannelDelegate>& delegate) {
    delegates_.add(delegate);
}

void DIZChannelGroupDefault::removeDelegate(const std::shared_ptr<DIZChannelDelegate>& delegate) {
    delegates_.remove(delegate);
}

// Delegates are called outside the table's lock, so a callback may add units or delegates.
template <class Call>
void DIZChannelGroupDefault::enumerateDelegates(const Call& call) const {
    // The delegates run in snapshot order. One removed during the loop is still called in this
    // pass.
    for (const auto& delegate : delegates_.snapshot()) call(*delegate);
}

void DIZChannelGroupDefault::channelPrepareLog(DIZChannelProtocol& channel,
                                               const std::shared_ptr<DIZLog>& log) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) { delegate.channelPrepareLog(channel, log); });
}

void DIZChannelGroupDefault::channelDidPrepareLog(DIZChannelProtocol& channel,
                                                  const std::shared_ptr<DIZLog>& log,
                                                  const std::string& internalId, uint64_t flags) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidPrepareLog(channel, log, internalId, flags);
    });
}

void DIZChannelGroupDefault::channelDidCompleteEnqueueingLog(DIZChannelProtocol& channel,
                                                             const std::shared_ptr<DIZLog>& log,
                                                             const std::string& internalId) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidCompleteEnqueueingLog(channel, log, internalId);
    });
}

void DIZChannelGroupDefault::channelWillSendLog(DIZChannelProtocol& channel,
                                                const std::shared_ptr<DIZLog>& log) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) { delegate.channelWillSendLog(channel, log); });
}

void DIZChannelGroupDefault::channelDidSucceedSendingLog(DIZChannelProtocol& channel,
                                                         const std::shared_ptr<DIZLog>& log) {
    enumerateDelegates(
        [&](DIZChannelDelegate& delegate) { delegate.channelDidSucceedSendingLog(channel, log); });
}

void DIZChannelGroupDefault::channelDidFailSendingLog(DIZChannelProtocol& channel,
                                                      const std::shared_ptr<DIZLog>& log,
                                                      const std::optional<Error>& error) {
    enumerateDelegates(
        [&](DIZChannelDelegate& delegate) { delegate.channelDidFailSendingLog(channel, log, error); });
}

void DIZChannelGroupDefault::channelDidSetEnabled(DIZChannelProtocol& channel, bool isEnabled,
                                                  bool deleteDataOnDisabled) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidSetEnabled(channel, isEnabled, deleteDataOnDisabled);
    });
}

void DIZChannelGroupDefault::channelDidPauseWithIdentifyingObject(
    DIZChannelProtocol& channel, const DIZIdentifyingObject& identifyingObject) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidPauseWithIdentifyingObject(channel, identifyingObject);
    });
}

void DIZChannelGroupDefault::channelDidResumeWithIdentifyingObject(
    DIZChannelProtocol& channel, const DIZIdentifyingObject& identifyingObject) {
    enumerateDelegates([&](DIZChannelDelegate& delegate) {
        delegate.channelDidResumeWithIdentifyingObject(channel, identifyingObject);
    });
}

bool DIZChannelGroupDefault::channelUnitShouldFilterLog(DIZChannelUnitProtocol& unit,
                                                        const std::shared_ptr<DIZLog>& log) {
    const auto delegates = delegates_.snapshot();
    // With no delegates `any_of` yields false, so the log is kept.
    return std::any_of(delegates.begin(), delegates.end(),
                       [&](const auto& delegate) { return delegate->channelUnitShouldFilterLog(unit, log); });
}
