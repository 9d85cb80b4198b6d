/*
 * Persisted configuration values, stored either in a file-backed dictionary or in a defaults
 * suite, chosen and migrated when the object is made. Every read and write runs as a synchronous
 * block on one serial queue; writes drop any in-memory copy of the key and schedule a disk
 * synchronize one second later, which a later write pushes back through a generation counter. A
 * few keys read by every event, and the midnight offset, are kept in memory and dropped only by
 * blocks on that queue. While a HeldWrites object lives, the SQLite store's will-commit callback
 * synchronizes the defaults suite.
 */
#include "measurement/foundation/ZDMPersistedConfig.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "measurement/foundation/ZDMConfigStoreChoice.h"
#include "measurement/foundation/ZDMFileMoves.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMPersistentDictionary.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/ZDMSqliteStore.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// A burst of writes within this many seconds of each other ends in one synchronize.
constexpr double kSynchronizeDelaySeconds = 1.0;
constexpr const char* kMeasurementEnabledStateKey = "/zizoda/measurement/measurement_enabled_state";
constexpr const char* kMidnightOffsetKey = "/zizoda/measurement/midnight_offset";
constexpr const char* kSearchAdCampaignKey = "/zizoda/measurement/is_search_ad_campaign";

std::shared_ptr<ZDMPersistedConfig> makeShared() {
    return ZDMPersistedConfig::make(ZDMPersistedConfig::kSuiteName);
}
// makeShared is passed as the factory for the process-wide config.
constinit SharedInstance<ZDMPersistedConfig> sharedConfig{&makeShared};

// The store the facade's choice asks for, with the values of the other one moved over first.
std::shared_ptr<ZDMConfigStore> makeStore(const std::string& suiteName) {
    // Values are moved into the chosen store's format before it is opened, so the store starts
    // with whatever the other one held.
    if (ZDMConfigStoreChoice::persistentConfigInApplicationSupportEnabled()) {
        ZDMMigrateDefaultsSuiteToPlistFile(suiteName);
        return ZDMPersistentDictionary::make(suiteName);
    }
    ZDMMigratePlistFileToDefaultsSuite(suiteName);
    return std::make_shared<ZDMUserDefaults>(suiteName);
}

// The number of live HeldWrites objects; the commit callback stays registered after the last one
// is destroyed, so it checks this count first.
std::atomic<int> gHeldWrites{0};

void writeHeldWrites() {
    if (gHeldWrites.load() > 0) UserDefaults::suite(ZDMPersistedConfig::kSuiteName)->synchronize();
}

// A uniform whole number of milliseconds in one day, returned as seconds: a draw of 43,200,000
// gives 43200.0, and the largest is 86399.999.
double drawMidnightOffset() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int64_t> milliseconds(0, 86'400'000 - 1);
    std::lock_guard lock(mutex);
    return static_cast<double>(milliseconds(engine)) / 1000.0;
}

int64_t storedInt64(ZDMConfigStore& store, const std::string& key) {
    auto value = store.objectForKey(key);
    // A missing or non-number value reads as 0.
    return value && value->isNumber() ? *value->asInteger() : 0;
}

// What every event reads, some keys twice: a pass through the queue each would cost more than the
// event's own queries. Each is written only through this object, whose writing blocks drop the copy.
bool keptKey(const std::string& key) {
    static const std::string kKeys[] = {
        ZDMPersistedConfig::key("last_engagement_end"),
        ZDMPersistedConfig::key("session_number"),
        ZDMPersistedConfig::key("app_instance_id"),
        ZDMPersistedConfig::key("set_last_advertising_id_reset"),
        ZDMPersistedConfig::key("unmatched_first_open"),
        ZDMPersistedConfig::key("last_successful_upload"),
        ZDMPersistedConfig::key("last_failed_upload"),
        ZDMPersistedConfig::key("last_backoff"),
    };
    // A linear search over the eight keys listed above; only these keys are kept in memory.
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}
}  // namespace

ZDMPersistedConfig::HeldWrites::HeldWrites() : held_(UserDefaults::suite(kSuiteName)) {
    ZDMSqliteStore::setWillCommit(&writeHeldWrites);
    ++gHeldWrites;
}

ZDMPersistedConfig::HeldWrites::~HeldWrites() {
    --gHeldWrites;
}

std::shared_ptr<ZDMPersistedConfig> ZDMPersistedConfig::sharedInstance() {
    auto config = sharedConfig.get();
    // A null instance is logged at level 1 and still returned, so callers must check it.
    if (!config)
        ZDMMonitor::sharedMonitor()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
    return config;
}

std::shared_ptr<ZDMPersistedConfig> ZDMPersistedConfig::make(const std::string& suiteName) {
    // An empty suite name gives no config at all, and no store is made or migrated.
    if (suiteName.empty()) return nullptr;
    return std::make_shared<ZDMPersistedConfig>(suiteName, makeStore(suiteName));
}

ZDMPersistedConfig::ZDMPersistedConfig(std::string name, std::shared_ptr<ZDMConfigStore> store)
    : name_(std::move(name)),
      store_(std::move(store)),
      serialQueue_(DispatchQueue::serial("ZDMPersistedConfig")) {}

ZDMPersistedConfig::~ZDMPersistedConfig() {
    cancelScheduledSynchronize();
}

template <class F>
auto ZDMPersistedConfig::onQueue(F&& work) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        serialQueue_->sync([&] { work(); });
    } else {
        // The result type must be default-constructible; the block overwrites it.
        Result result{};
        serialQueue_->sync([&] { result = work(); });
        return result;
    }
}

// Filled and dropped only in blocks on the queue, so a copy never outlives the write that follows
// its read; a reader off the queue that finds one reads what the queue would have answered.
template <class T, class Read>
T ZDMPersistedConfig::keptOrRead(const std::string& key, Read&& read) {
    // Keys outside the kept list are always read on the queue.
    if (!keptKey(key)) return onQueue(read);
    {
        std::lock_guard lock(keptLock_);
        // A copy of another alternative type is not returned; the read below replaces it.
        if (const auto found = keptValues_.find(key); found != keptValues_.end())
            if (const T* kept = std::get_if<T>(&found->second)) return *kept;
    }
    // The read and the storing of its copy share one block, so no write block can fall between
    // them and leave an outdated copy.
    return onQueue([&] {
        T value = read();
        std::lock_guard lock(keptLock_);
        keptValues_.insert_or_assign(key, value);
        return value;
    });
}

bool ZDMPersistedConfig::boolForKey(const std::string& key) {
    // An empty key or a missing store answers the default without entering the queue.
    if (key.empty() || !store_) return false;
    return onQueue([&] { return store_->boolForKey(key); });
}

int64_t ZDMPersistedConfig::int64ForKey(const std::string& key) {
    if (key.empty() || !store_) return 0;
    return keptOrRead<int64_t>(key, [&] { return storedInt64(*store_, key); });
}

// Reads from the given store on this object's queue, without keeping a copy.
int64_t ZDMPersistedConfig::int64ForKey(const std::string& key, ZDMConfigStore& userDefault) {
    if (key.empty()) return 0;
    return onQueue([&] { return storedInt64(userDefault, key); });
}

double ZDMPersistedConfig::doubleForKey(const std::string& key) {
    if (key.empty() || !store_) return 0;
    return keptOrRead<double>(key, [&] { return store_->doubleForKey(key); });
}

std::optional<std::string> ZDMPersistedConfig::stringForKey(const std::string& key) {
    if (key.empty() || !store_) return std::nullopt;
    return keptOrRead<std::optional<std::string>>(key, [&] { return store_->stringForKey(key); });
}

std::optional<Dictionary> ZDMPersistedConfig::dictionaryForKey(const std::string& key) {
    if (key.empty() || !store_) return std::nullopt;
    return onQueue([&] { return store_->dictionaryForKey(key); });
}

// Unlike the other reads, an empty key goes on to the store, which logs it.
std::optional<Value> ZDMPersistedConfig::numberForKey(const std::string& key) {
    return plainObject(key);
}

void ZDMPersistedConfig::storeThenSchedule(const Value& value, const std::string& key) {
    if (!store_) return;
    onQueue([&] {
        // Forgetting, writing and scheduling the synchronize happen in one block, so a reader
        // never sees a copy older than the stored value.
        forgetKeptValue(key);
        store_->setObject(value, key);
        scheduleSynchronizeToDisk();
    });
}

void ZDMPersistedConfig::setBool(bool value, const std::string& key) {
    storeThenSchedule(Value(value), key);
}

void ZDMPersistedConfig::setInt64(int64_t value, const std::string& key) {
    storeThenSchedule(Value(value), key);
}

void ZDMPersistedConfig::setDouble(double value, const std::string& key) {
    storeThenSchedule(Value(value), key);
}

void ZDMPersistedConfig::setString(const std::optional<std::string>& value, const std::string& key) {
    // nullopt is stored as an empty Value.
    storeThenSchedule(value ? Value(*value) : Value(), key);
}

void ZDMPersistedConfig::setDictionary(const std::optional<Dictionary>& value, const std::string& key) {
    if (!store_) return;
    onQueue([&] {
        forgetKeptValue(key);
        try {
            // The kept copy is already forgotten, so a failed write leaves no outdated copy
            // behind; on failure no synchronize is scheduled.
            store_->setObject(value ? Value(*value) : Value(), key);
        } catch (const Exception&) {
            ZDMMonitor::sharedMonitor()->logWithLevel(1, 27002, "Unsupported value passed in dictionary");
            return;
        }
        scheduleSynchronizeToDisk();
    });
}

void ZDMPersistedConfig::setNumber(const std::optional<Value>& value, const std::string& key) {
    storeThenSchedule(value.value_or(Value()), key);
}

std::optional<Value> ZDMPersistedConfig::plainObject(const std::string& key) {
    if (!store_) return std::nullopt;
    return onQueue([&] { return store_->objectForKey(key); });
}

void ZDMPersistedConfig::setPlainObject(const std::optional<Value>& value, const std::string& key) {
    if (!store_) return;
    // No synchronize is scheduled here; the value reaches disk with the next scheduled or direct
    // one.
    onQueue([&] {
        forgetKeptValue(key);
        store_->setObject(value.value_or(Value()), key);
    });
}

std::optional<Value> ZDMPersistedConfig::searchAdCampaignValue() {
    // Read and written directly on the store, outside the queue and with no synchronize scheduled.
    return store_ ? store_->objectForKey(kSearchAdCampaignKey) : std::nullopt;
}

void ZDMPersistedConfig::setSearchAdCampaignValue(const std::optional<Value>& value) {
    // Only numbers are written; nullopt or any other type leaves the stored value unchanged.
    if (store_ && value && value->isNumber()) store_->setObject(*value, kSearchAdCampaignKey);
}

int64_t ZDMPersistedConfig::measurementEnabledState() {
    // Kept in the standard user defaults rather than this object's store, so clearValues leaves it
    // untouched.
    return int64ForKey(kMeasurementEnabledStateKey, *ZDMUserDefaults::standardUserDefaults());
}

void ZDMPersistedConfig::setMeasurementEnabledState(int64_t state) {
    // Written and synchronized at once instead of through the delayed synchronize.
    onQueue([&] {
        auto standard = ZDMUserDefaults::standardUserDefaults();
        standard->setObject(Value(state), kMeasurementEnabledStateKey);
        standard->synchronize();
    });
}

// Read, draw and store in one block on the queue, so two first readers cannot draw two offsets.
// Every event reads the offset twice: once known it is kept, and forgotten in the blocks that write
// it, which the blocks keeping it cannot pass.
double ZDMPersistedConfig::midnightOffset() {
    if (!store_) return 0;
    // A non-NaN copy is answered without entering the queue.
    if (const double kept = keptMidnightOffset_.load(); !std::isnan(kept)) return kept;
    return onQueue([&] {
        auto stored = store_->objectForKey(kMidnightOffsetKey);
        double offset;
        if (stored && stored->isNumber()) {
            offset = *stored->asReal();
        } else {
            offset = drawMidnightOffset();
            store_->setDouble(offset, kMidnightOffsetKey);
            scheduleSynchronizeToDisk();
        }
        keptMidnightOffset_.store(offset);
        return offset;
    });
}

void ZDMPersistedConfig::forgetKeptValue(const std::string& key) {
    // NaN marks the offset as unknown, so the next midnightOffset reads the store again.
    if (key == kMidnightOffsetKey) keptMidnightOffset_.store(std::numeric_limits<double>::quiet_NaN());
    std::lock_guard lock(keptLock_);
    keptValues_.erase(key);
}

void ZDMPersistedConfig::clearValues() {
    if (!store_) return;
    onQueue([&] {
        // Both kinds of copies are dropped in the same block that clears the store.
        keptMidnightOffset_.store(std::numeric_limits<double>::quiet_NaN());
        {
            std::lock_guard lock(keptLock_);
            keptValues_.clear();
        }
        store_->clearAllData();
    });
}

void ZDMPersistedConfig::synchronizeToDisk() {
    // The main thread never waits for the disk.
    if (DispatchQueue::isMainThread()) {
        scheduleSynchronizeToDisk();
        return;
    }
    if (store_) store_->synchronize();
}

void ZDMPersistedConfig::scheduleSynchronizeToDisk() {
    // Cancelling first outdates any pending timer. For example, from generation 4, write A cancels
    // to 5 and schedules timer 6; write B within a second cancels to 7 and schedules timer 8.
    // Timer 6 then finds 8 and returns, and only timer 8 synchronizes.
    cancelScheduledSynchronize();
    {
        std::lock_guard lock(lock_);
        const uint64_t generation = ++synchronizeGeneration_;
        synchronizePending_ = true;
        // The timer holds the object weakly, so a pending synchronize does not keep it alive; the
        // destructor's cancel outdates the timer as well.
        std::weak_ptr<ZDMPersistedConfig> weak = weak_from_this();
        serialQueue_->after(kSynchronizeDelaySeconds, [weak, generation] {
            if (auto self = weak.lock()) self->runScheduledSynchronize(generation);
        });
    }
    updateConfigStoreMigrationFlagIfNeeded();
}

void ZDMPersistedConfig::runScheduledSynchronize(uint64_t generation) {
    {
        std::lock_guard lock(lock_);
        // A timer whose generation is outdated, or that was cancelled, does nothing.
        if (!synchronizePending_ || generation != synchronizeGeneration_) return;
        synchronizePending_ = false;
    }
    // The timer runs on the serial queue, so this synchronizes the store directly, unless that
    // queue runs on the main thread.
    synchronizeToDisk();
}

// A cancelled write stays in the queue's timer list but finds its generation outdated.
void ZDMPersistedConfig::cancelScheduledSynchronize() {
    std::lock_guard lock(lock_);
    synchronizePending_ = false;
    ++synchronizeGeneration_;
}

void ZDMPersistedConfig::updateConfigStoreMigrationFlagIfNeeded() {
    {
        std::lock_guard lock(lock_);
        // Once the flag has been cleared, later writes skip the remote-config lookup.
        if (!shouldCheckConfigStoreMigrationFlag_) return;
    }
    auto remoteConfig = ZDMConfigStoreChoice::remoteConfig();
    // With no remote config, or only the default one, the flag stays set and the next scheduled
    // synchronize tries again.
    if (!remoteConfig || remoteConfig->isDefaultInstance()) return;
    {
        std::lock_guard lock(lock_);
        // Checked again under the lock, because the lookup ran outside it; only the caller that
        // clears the flag sets the choice, which makeStore reads when a config is next made.
        if (!shouldCheckConfigStoreMigrationFlag_) return;
        shouldCheckConfigStoreMigrationFlag_ = false;
    }
    ZDMConfigStoreChoice::setPersistentConfigInApplicationSupportEnabled(
        remoteConfig->persistentConfigInApplicationSupportEnabled());
}
