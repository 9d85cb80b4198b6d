/*
 * Keeps the experiment state of every registered SDK and answers flag lookups, while a task
 * manager does the storing and fetching. Registered clients, default flags and the activated,
 * pending and launched snapshots sit in maps keyed by SDK name. Those maps are read and written
 * inside blocks on one serial queue, which public calls enter either synchronously or
 * asynchronously. The task manager calls back as this object's delegate: at start it hands over
 * stored snapshots, and after a fetch it hands over new ones, which become pending. Activation
 * turns a pending snapshot into an activated one and an optional launched one, and asks the task
 * manager to persist the change.
 */
#include "measurement/audiences/experiments/ZDMEManager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "measurement/audiences/experiments/ZDMEExperimentRequestBuilder.h"
#include "measurement/audiences/experiments/ZDMPBFlagWithNameAndValue.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMErrors.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// Threshold below which a timestamp counts as unset.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kStaleAge = 259200;  // three days
constexpr const char* kVersionString = "10000000";

// Created on first use around the engine's monitor; setMonitorForTesting can swap it out.
constinit SharedInstance<ZDMEMonitor> sharedMonitor{
    [] { return std::make_shared<ZDMEMonitor>(ZDMMeasurement::monitor()); }};

// The task manager is started before the manager is handed out, so the first sharedInstance() call
// starts loading stored snapshots and scheduling fetches.
std::shared_ptr<ZDMEManager> makeSharedManager() {
    auto manager = ZDMEManager::initWithTaskManager(ZDMETaskManager::init());
    manager->taskManager()->startTaskManager();
    return manager;
}
constinit SharedInstance<ZDMEManager> sharedManager{&makeSharedManager};

}  // namespace

std::shared_ptr<ZDMEManager> ZDMEManager::sharedInstance() {
    return sharedManager.get();
}

std::shared_ptr<ZDMEMonitor> ZDMEManager::monitor() {
    return sharedMonitor.get();
}

void ZDMEManager::setMonitorForTesting(std::shared_ptr<ZDMEMonitor> monitor) {
    sharedMonitor.set(std::move(monitor));
}

// Parses the leading digits of the version string after dropping its last three characters. For
// example, text "1234567" parses "1234" and returns 1234. If the text is shorter than four
// characters, or from_chars finds no digits, the result stays 0.
int64_t ZDMEManager::version() {
    const std::string_view text = kVersionString;
    if (text.size() < 4) return 0;
    int64_t version = 0;
    std::from_chars(text.data(), text.data() + text.size() - 3, version);
    return version;
}

ZDMEManager::ZDMEManager(std::shared_ptr<ZDMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)), queue_(DispatchQueue::serial("ZDMEExperimentSerialQueue")) {}

// The delegate can only be set once a shared_ptr exists, so it is set here rather than in the
// constructor.
std::shared_ptr<ZDMEManager> ZDMEManager::initWithTaskManager(std::shared_ptr<ZDMETaskManager> taskManager) {
    auto manager = std::make_shared<ZDMEManager>(std::move(taskManager));
    if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
    return manager;
}

// Each block runs through the monitor's runCatchingExceptions with code 800017, so it can be told
// apart from the sync variant.
void ZDMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) {
    queue_->async([block = std::move(block)] {
        monitor()->runCatchingExceptions(block, 800017, "Exception on async Experimentation serial queue");
    });
}

// The caller waits until the block has run, which is why the lambdas below can write into locals
// captured by reference.
void ZDMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) {
    queue_->sync([&block] {
        monitor()->runCatchingExceptions(block, 800018, "Exception on sync Experimentation serial queue");
    });
}

// Checks run in order: property, name, then each default flag. A single invalid flag rejects the
// whole registration. The client is built and returned at once, but the maps are updated later on
// the serial queue.
std::shared_ptr<ZDMEClient> ZDMEManager::registerSDKProperty(const std::shared_ptr<ZDMESDKProperty>& property,
                                                             const Dictionary& defaultFlags) {
    if (!property) {
        monitor()->logWithLevel(0, 800000, "Cannot register client with a nil SDK property");
        return nullptr;
    }
    const std::string name = property->name();
    if (name.empty()) {
        monitor()->logWithLevel(0, 800001, "Cannot register experiment client with no SDK name");
        return nullptr;
    }
    std::vector<ZDMEFlag> flags;
    // If two default entries share a name, the map keeps the last one while the vector keeps both.
    std::map<std::string, ZDMEFlag> flagsByName;
    for (const auto& [flagName, value] : defaultFlags) {
        auto flag = ZDMPBFlagWithNameAndValue(Value(flagName), value);
        if (!flag) {
            monitor()->logWithLevel(0, 800002,
                                    "Cannot register experiment client invalid flags. Flag name, value",
                                    Value(flagName), value);
            return nullptr;
        }
        flags.push_back(flag);
        flagsByName.insert_or_assign(flagName, flag);
    }
    // The client receives only a weak reference, so it does not keep the manager alive.
    auto client = ZDMEClient::initWithSDKProperty(property, flags, weak_from_this());
    if (!client) {
        monitor()->logWithLevel(1, 800004, "Cannot register client. SDK name", Value(name));
        return nullptr;
    }
    // Capturing self keeps the manager alive until this queued block has run.
    dispatchAsyncOnSerialQueue([this, self = shared_from_this(), name, client, flagsByName, property] {
        // A second registration under the same name replaces the client and its defaults, with
        // only a warning.
        if (registeredClientsBySDKName_.get(name))
            monitor()->logWithLevel(
                3, 800003,
                "Registered an SDK that has already registered. Default flags will be overwritten. SDK name",
                Value(name));
        registeredClientsBySDKName_.set(name, client);
        defaultFlagsBySDKName_.set(name, flagsByName);
        ZDMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
        monitor()->logWithLevel(8, 800005, "Registered client", Value(name));
    });
    return client;
}

// Returns nullptr for a name that has not been registered, or whose registration block has not run
// yet.
std::shared_ptr<ZDMEClient> ZDMEManager::clientForSDKName(const std::string& SDKName) {
    std::shared_ptr<ZDMEClient> client;
    dispatchSyncOnSerialQueue([&] { client = registeredClientsBySDKName_.get(SDKName).value_or(nullptr); });
    return client;
}

// Collects experiment IDs from the activated snapshots of clients whose SDK property has no
// diversion key. The result is sorted ascending, and an ID found in more than one SDK appears once
// per SDK.
std::vector<int64_t> ZDMEManager::experimentIDs() {
    std::vector<int64_t> IDs;
    dispatchSyncOnSerialQueue([&] {
        // Iterates over a copy of the registry, not the live map.
        for (const auto& [name, client] : registeredClientsBySDKName_.copy()) {
            if (client->SDKProperty()->diversionKey()) continue;
            auto activated = activatedSnapshotsBySDKName_.get(name).value_or(nullptr);
            if (!activated) continue;
            for (const auto& experiment : activated->experiments()) IDs.push_back(experiment->experimentID());
        }
    });
    std::sort(IDs.begin(), IDs.end());
    return IDs;
}

// Each failed check returns a null Value: first the types, then emptiness.
Value ZDMEManager::flagValueForFlagName(const Value& flagName, const Value& SDKName) {
    if (!SDKName.isString()) {
        monitor()->logWithLevel(0, 800008, "Cannot get flag value for an invalid SDK name", SDKName);
        return Value();
    }
    if (!flagName.isString()) {
        monitor()->logWithLevel(0, 800009, "Cannot get flag value for invalid flag name. SDK name, flag name",
                                SDKName, flagName);
        return Value();
    }
    if (SDKName.asString()->empty()) {
        monitor()->logWithLevel(0, 800010, "Cannot retrieve flag value for empty SDK name");
        return Value();
    }
    if (flagName.asString()->empty()) {
        monitor()->logWithLevel(0, 800011, "Cannot retrieve flag value for empty flag name");
        return Value();
    }
    Value value;
    dispatchSyncOnSerialQueue(
        [&] { value = flagValueOnSerialQueue(*flagName.asString(), *SDKName.asString()); });
    return value;
}

// Looks in three places in order: the activated snapshot, then the launched snapshot, then the
// registered defaults. For example, if the activated flag exists but holds no value, the launched
// flag is tried next.
Value ZDMEManager::flagValueOnSerialQueue(const std::string& flagName, const std::string& SDKName) {
    if (!registeredClientsBySDKName_.get(SDKName)) {
        monitor()->logWithLevel(3, 800012, "SDK is not registered yet", Value(SDKName));
        return Value();
    }
    auto defaults = defaultFlagsBySDKName_.get(SDKName);
    if (!defaults) {
        monitor()->logWithLevel(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name",
                                Value(SDKName), Value(flagName));
        return Value();
    }
    // Only used to label log lines; an absent snapshot logs as a null Value.
    const auto description = [](const std::shared_ptr<ZDMESnapshot>& snapshot) {
        return snapshot ? Value(snapshot->SDKName()) : Value();
    };
    // A flag counts only when it holds a value; one without falls through to the next stage.
    auto activated = activatedSnapshotsBySDKName_.get(SDKName).value_or(nullptr);
    monitor()->logWithLevel(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
                            Value(SDKName), Value(flagName), description(activated));
    if (activated) {
        if (Value value = ZDMPBFlagValue(activated->flagByName(flagName).get()); !value.isNull())
            return value;
    }
    auto launched = launchedSnapshotsBySDKName_.get(SDKName).value_or(nullptr);
    monitor()->logWithLevel(
        8, 800016,
        "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag",
        Value(SDKName), Value(flagName), description(launched));
    if (launched) {
        if (Value value = ZDMPBFlagValue(launched->flagByName(flagName).get()); !value.isNull()) return value;
    }
    // A default that exists is returned even if its value is null, and the search ends there.
    if (auto flag = defaults->find(flagName); flag != defaults->end()) {
        Value value = ZDMPBFlagValue(flag->second.get());
        monitor()->logWithLevel(
            8, 800019,
            "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
            "default flag",
            Value(SDKName), Value(flagName), value);
        return value;
    }
    monitor()->logWithLevel(8, 800014, "No default flag value. SDK name, flag name", Value(SDKName),
                            Value(flagName));
    return Value();
}

// Returns true only when a pending snapshot existed and a fresh active snapshot could be built. A
// nullopt or empty name sets error code 1 and returns false.
bool ZDMEManager::activateSnapshotOfSDK(const std::optional<std::string>& SDKName, Error* error) {
    if (!ZDMCheckObjectOrSetError(SDKName, error, 1, "SDK name cannot be nil")) {
        monitor()->logWithLevel(3, 800021, "Cannot activate a pending snapshot for a nil SDK name");
        return false;
    }
    if (!ZDMCheckLengthOrSetError(SDKName->size(), error, 1, "SDK name cannot be empty")) {
        monitor()->logWithLevel(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
        return false;
    }
    const std::string& name = *SDKName;
    bool activated = false;
    dispatchSyncOnSerialQueue([&] {
        auto pending = pendingSnapshotsBySDKName_.get(name).value_or(nullptr);
        if (!pending) {
            monitor()->logWithLevel(3, 800023, "No pending snapshot to activate. SDK name", Value(name));
            return;
        }
        const double now = Clock::shared()->now();
        // A fresh snapshot is stamped with the same now that is later passed to the task manager,
        // so the stored and in-memory timestamps match.
        auto active = ZDMESnapshot::initWithSDKName(name, {});
        if (!active) return;
        active->setTimestamp(now);
        for (const auto& experiment : pending->experiments()) {
            // An experiment with ID 0 replaces the launched snapshot on its own, so if there are
            // several, the last one wins. Flags of any other experiment are merged into the active
            // snapshot under that experiment's ID.
            if (experiment->experimentID() == 0) {
                if (auto launched = ZDMESnapshot::initWithSDKName(name, {experiment}))
                    launchedSnapshotsBySDKName_.set(name, launched);
            } else {
                active->addFlags(experiment->flags(), experiment->experimentID());
            }
        }
        // Stored even when empty, so that lookups fall through to the launched flags.
        activatedSnapshotsBySDKName_.set(name, active);
        // Once the pending snapshot is removed, a second activation call logs 800023 and returns
        // false.
        pendingSnapshotsBySDKName_.remove(name);
        if (taskManager_) taskManager_->activatePendingSnapshot(pending, now);
        monitor()->logWithLevel(8, 800028, "Successfully activated a snapshot of SDK", Value(name));
        activated = true;
    });
    return activated;
}

// Returns -1 for an empty or unregistered name, and -2 when there is no activated snapshot or its
// timestamp is unset. Otherwise it returns 1 when the timestamp differs from now by more than
// kStaleAge in either direction, and 0 if not. For example, a timestamp 300000 seconds old gives
// 1.
int64_t ZDMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor()->logWithLevel(0, 800024, "Cannot check activated snapshot for empty SDK Name");
        return -1;
    }
    int64_t status = -1;
    dispatchSyncOnSerialQueue([&] {
        if (!registeredClientsBySDKName_.get(SDKName)) return;
        auto activated = activatedSnapshotsBySDKName_.get(SDKName).value_or(nullptr);
        if (!activated || activated->timestamp() <= kEpsilon) {
            status = -2;
            return;
        }
        status = std::fabs(activated->timestamp() - Clock::shared()->now()) > kStaleAge ? 1 : 0;
    });
    return status;
}

// Removes only the activated snapshot; pending and launched snapshots stay, so lookups fall
// through to launched flags and then to defaults. Nothing happens if no activated snapshot exists.
void ZDMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
    if (SDKName.empty()) {
        monitor()->logWithLevel(0, 800025, "Cannot reset to defaults for empty SDK Name");
        return;
    }
    dispatchSyncOnSerialQueue([&] {
        if (!activatedSnapshotsBySDKName_.get(SDKName)) {
            monitor()->logWithLevel(0, 800026, "Cannot reset to defaults for unregistered SDK name");
            return;
        }
        activatedSnapshotsBySDKName_.remove(SDKName);
        if (taskManager_) taskManager_->resetToDefaultsForSDKName(SDKName);
        monitor()->logWithLevel(8, 800027, "Reset all experiments to default. SDK name", Value(SDKName));
    });
}

// Same path as clearAndDelete; only the storage request differs.
void ZDMEManager::reset() {
    forgetSnapshotsAfter([](ZDMETaskManager& taskManager) { taskManager.reset(); });
}

void ZDMEManager::clearAndDelete() {
    forgetSnapshotsAfter([](ZDMETaskManager& taskManager) { taskManager.clearAndDelete(); });
}

// Queues the storage request on the task manager, then clears all three snapshot maps. Registered
// clients and default flags are kept. The weak capture means a manager that is already gone skips
// the whole step.
void ZDMEManager::forgetSnapshotsAfter(std::function<void(ZDMETaskManager&)> storageRequest) {
    std::weak_ptr<ZDMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, storageRequest = std::move(storageRequest)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->taskManager_) storageRequest(*self->taskManager_);
        self->activatedSnapshotsBySDKName_.clear();
        self->pendingSnapshotsBySDKName_.clear();
        self->launchedSnapshotsBySDKName_.clear();
    });
}

// Returns true as soon as one registered client has no delegate, or has a delegate that answers
// yes or gives no answer. With no registered clients it returns false.
std::optional<bool> ZDMEManager::taskManagerShouldFetchExperiments(ZDMETaskManager&) {
    for (const auto& [name, client] : registeredClientsBySDKName_.copy()) {
        auto delegate = client->delegate();
        if (!delegate) return true;
        if (delegate->shouldFetchExperimentsForClient(client).value_or(true)) return true;
    }
    return false;
}

void ZDMEManager::taskManagerDidStart(ZDMETaskManager&, const std::optional<Snapshots>& activated,
                                      const std::optional<Snapshots>& pending,
                                      const std::optional<Snapshots>& launched) {
    std::weak_ptr<ZDMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
        auto self = weak.lock();
        if (!self) return;
        // Copies carry the time of copying, so staleness counts from the start of this run.
        const auto load = [](SnapshotMap& map, const std::optional<Snapshots>& snapshots) {
            // Null snapshots and failed copies are skipped; a later snapshot with the same SDK
            // name replaces an earlier one.
            for (const auto& snapshot : snapshots.value_or(Snapshots{}))
                if (auto copy = snapshot ? snapshot->copy() : nullptr) map.set(copy->SDKName(), copy);
        };
        load(self->activatedSnapshotsBySDKName_, activated);
        load(self->pendingSnapshotsBySDKName_, pending);
        load(self->launchedSnapshotsBySDKName_, launched);
    });
}

void ZDMEManager::taskManagerDidFinishFetching(ZDMETaskManager&, const Snapshots& snapshots,
                                               const std::map<std::string, Error>& errors) {
    // With nothing to store and no errors to report, nothing is queued.
    if (snapshots.empty() && errors.empty()) {
        monitor()->logWithLevel(3, 800020, "No pending snapshots to notify the clients");
        return;
    }
    std::weak_ptr<ZDMEManager> weak = weak_from_this();
    dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
        auto self = weak.lock();
        if (!self) return;
        Snapshots waiting;
        for (const auto& snapshot : snapshots) {
            auto copy = snapshot ? snapshot->copy() : nullptr;
            if (!copy) continue;
            auto client = self->registeredClientsBySDKName_.get(copy->SDKName()).value_or(nullptr);
            auto delegate = client ? client->delegate() : nullptr;
            // Every fetched snapshot becomes pending. Those whose delegate takes new snapshots are
            // also marked manually activated and collected for a second upsert.
            if (delegate && delegate->takesNewSnapshots()) {
                copy->setManuallyActivated(true);
                waiting.push_back(copy);
            }
            self->pendingSnapshotsBySDKName_.set(copy->SDKName(), copy);
        }
        for (const auto& [name, error] : errors) {
            auto client = self->registeredClientsBySDKName_.get(name).value_or(nullptr);
            auto delegate = client ? client->delegate() : nullptr;
            // Errors reach only delegates that opt in, and the call is made right here on the
            // serial queue.
            if (delegate && delegate->takesFetchErrors()) delegate->clientDidReceiveFetchError(client, error);
        }
        // After this upsert succeeds, the task manager calls back
        // taskManagerDidUpsertPendingSnapshots, which notifies the delegates.
        if (!waiting.empty() && self->taskManager_) self->taskManager_->upsertPendingSnapshots(waiting);
    });
}

void ZDMEManager::taskManagerDidUpsertPendingSnapshots(ZDMETaskManager&, const Snapshots& snapshots) {
    notifyNewSnapshots(snapshots);
}

// Each delegate is called asynchronously on its own queue, or on the main queue if it gives none.
// Snapshots without a registered client, or whose delegate does not take new snapshots, are logged
// and skipped.
void ZDMEManager::notifyNewSnapshots(const Snapshots& snapshots) {
    for (const auto& snapshot : snapshots) {
        if (!snapshot) continue;
        auto client = registeredClientsBySDKName_.get(snapshot->SDKName()).value_or(nullptr);
        auto delegate = client ? client->delegate() : nullptr;
        if (!delegate || !delegate->takesNewSnapshots()) {
            monitor()->logWithLevel(0, 800021,
                                    "Cannot notify new snapshot for SDK because the delegate does not "
                                    "implement -clientDidReceiveNewSnapshot:",
                                    Value(snapshot->SDKName()));
            continue;
        }
        std::shared_ptr<DispatchQueue> queue = delegate->queue().value_or(nullptr);
        if (!queue) queue = DispatchQueue::main();
        queue->async([delegate, client] { delegate->clientDidReceiveNewSnapshot(client); });
    }
}
