/*
 * Serves the measurement settings sent by the server from a shared dictionary, each getter giving
 * a key, a default and bounds. A getter goes through numberFromCacheWithKey, which stores the
 * default when the key is missing. Otherwise it parses a stored string once into a number,
 * converting milliseconds to seconds for intervals, checks it against the bounds and writes the
 * result back, so later reads return the number directly. Each store bumps a generation counter
 * under keptMutex_, and keptAnswer serves a slot's last answer until that counter moves. reset
 * swaps in empty containers under mutex_ and bumps the generation.
 */
#include "measurement/foundation/ZDMRemoteConfig.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "measurement/foundation/ZDMMonitor.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/zazavaroveridiz/ZIZMutableDictionary.h"

namespace {
// The instance defaultInstance() hands out has an empty app ID and no database, which the
// constructor reads as the default instance. It therefore loads nothing from storage and keeps its
// proto across reset.
constinit SharedInstance<ZDMRemoteConfig> sharedDefault{
    [] { return std::make_shared<ZDMRemoteConfig>(std::string(), nullptr, nullptr); }};

// Only ASCII '0' to '9' count, whatever the locale.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits with at most one point and at least one digit, after an optional sign.
bool isPlainDecimal(std::string_view text) {
    // A sign is skipped only at the front. A second sign, an exponent, a space or a letter ends
    // the check with false, so "1e3", " 5" and "0x10" are not numbers here.
    size_t at = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
    bool digit = false, point = false;
    for (; at < text.size(); ++at) {
        if (isDigit(text[at])) {
            digit = true;
        } else if (text[at] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A sign or point with no digit, such as "+", "-" or ".", fails here.
    return digit;
}

// Numbers compare by value across integer and real; long double holds every int64 exactly.
int compareNumbers(const Value& a, const Value& b) {
    // Two integers compare exactly as int64; any other pair is widened to long double. Example:
    // integer 3 against real 2.5 gives x=3.0 and y=2.5, so 1.
    if (a.isInteger() && b.isInteger()) {
        const int64_t x = *a.asInteger(), y = *b.asInteger();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const long double x = a.isReal() ? *a.asReal() : static_cast<long double>(a.integerOr(0));
    const long double y = b.isReal() ? *b.asReal() : static_cast<long double>(b.integerOr(0));
    return x < y ? -1 : x > y ? 1 : 0;
}

// The integer part of a number, saturated at the type's limits (NaN reads as 0), as the platform's
// number conversions answer without undefined behaviour.
template <class Int>
Int integerOf(const Value& number) {
    // Bools and integers are read through asInteger and clamped as int64. For Int=int32_t,
    // 5000000000 gives 2147483647.
    if (number.isInteger() || number.isBool()) {
        const int64_t value = *number.asInteger();
        if (value < std::numeric_limits<Int>::min()) return std::numeric_limits<Int>::min();
        if (value > std::numeric_limits<Int>::max()) return std::numeric_limits<Int>::max();
        return static_cast<Int>(value);
    }
    const double value = number.realOr(0.0);
    if (std::isnan(value)) return 0;
    // Testing with <= and >= keeps the cast in range: for int64 the maximum rounds up to 2^63 as a
    // double, and a value equal to it saturates instead of being cast. Values inside the range
    // truncate toward zero, so -7.9 gives -7.
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// Reals pass through; any other value goes through integerOr(0).
double doubleOf(const Value& number) {
    return number.isReal() ? *number.asReal() : static_cast<double>(number.integerOr(0));
}

// The server sends milliseconds; a fraction of a millisecond is dropped before the division.
Value millisecondsToSeconds(const Value& milliseconds) {
    // NaN also fails the < test, so NaN and very large reals give a null Value, which
    // numberFromCacheWithKey treats like a failed parse and replaces with the default. Example:
    // "1500.7" parses as 1500.7, is cut to 1500 and gives 1.5 seconds.
    if (milliseconds.isReal() && !(std::fabs(*milliseconds.asReal()) < 9.2e18)) return Value();
    return static_cast<double>(integerOf<int64_t>(milliseconds)) / 1000.0;
}
}  // namespace

std::shared_ptr<ZDMRemoteConfig> ZDMRemoteConfig::defaultInstance() {
    return sharedDefault.get();
}

// An empty app ID or a missing database is logged and gives nullptr, so only a real app's instance
// is built here, never the default one.
std::shared_ptr<ZDMRemoteConfig> ZDMRemoteConfig::initWithAppID(
    const std::string& appID, const std::shared_ptr<ZDMDatabase>& database,
    std::shared_ptr<ZDMEManager> experimentManager) {
    if (appID.empty()) {
        ZDMMonitor::sharedMonitor()->logWithLevel(
            1, 29000, "Cannot init remote configuration without valid Zizoda App ID");
        return nullptr;
    }
    if (!database) {
        ZDMMonitor::sharedMonitor()->logWithLevel(1, 29001,
                                                  "Cannot init remote configuration without valid database");
        return nullptr;
    }
    auto remoteConfig = std::make_shared<ZDMRemoteConfig>(appID, database, std::move(experimentManager));
    // The delegate is set here rather than in the constructor, because only after make_shared does
    // a shared pointer to the new object exist to pass.
    if (remoteConfig->experimentClient_) remoteConfig->experimentClient_->setDelegate(remoteConfig);
    return remoteConfig;
}

// isDefaultInstance_ is true only when both the database and the app ID are missing.
ZDMRemoteConfig::ZDMRemoteConfig(std::string appID, const std::shared_ptr<ZDMDatabase>& database,
                                 std::shared_ptr<ZDMEManager> experimentManager)
    : isDefaultInstance_(!database && appID.empty()),
      appID_(std::move(appID)),
      database_(database),
      experimentManager_(std::move(experimentManager)),
      cachedValueByRemoteConfigKeys_(std::make_shared<ZIZMutableDictionary>()),
      cachedEventConfigByEventName_(std::make_shared<ZIZMutableDictionary>()) {
    registerWithExperimentManager();
    // Every instance registers with the experiment manager, but only a non-default instance with a
    // database loads stored settings.
    if (!isDefaultInstance_ && database) loadFromDatabase();
}

ZDMRemoteConfig::~ZDMRemoteConfig() = default;

void ZDMRemoteConfig::reset() {
    // Fresh containers are built before the lock is taken and swapped in under it. The old
    // contents end up in these locals and are released after the lock is let go, when the function
    // returns. Holders of an earlier settingsCache() pointer keep the old dictionary.
    auto settings = std::make_shared<ZIZMutableDictionary>();
    auto eventConfigs = std::make_shared<ZIZMutableDictionary>();
    std::vector<std::string> dataControls;
    std::shared_ptr<ZDMPBMeasurementConfig> dropped;
    {
        std::lock_guard lock(mutex_);
        cachedValueByRemoteConfigKeys_.swap(settings);
        cachedEventConfigByEventName_.swap(eventConfigs);
        cachedDataControls_.swap(dataControls);
        // The default instance keeps its proto across a reset.
        if (!isDefaultInstance_) remoteConfigProto_.swap(dropped);
    }
    // Bumping the generation makes every kept answer stale, so the next getters read the emptied
    // cache and store their defaults.
    settingsChanged();
    if (experimentManager_) experimentManager_->reset();
}

std::vector<std::string> ZDMRemoteConfig::dataControls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return cachedDataControls_;
}

std::shared_ptr<ZIZMutableDictionary> ZDMRemoteConfig::settingsCache() const {
    std::lock_guard lock(mutex_);
    // Returns the dictionary pointer itself. Callers write into it without holding mutex_, and a
    // later reset swaps in a new dictionary without touching this one.
    return cachedValueByRemoteConfigKeys_;
}

Value ZDMRemoteConfig::numberFromString(const Value& object) const {
    // Only strings are parsed. Any other kind is logged (code 29018) and gives a null Value, which
    // numberFromCacheWithKey replaces with its default.
    const std::string* text = object.asString();
    if (!text) {
        ZDMMonitor::sharedMonitor()->logWithLevel(2, 29018, "Cannot parse number from non-string", object);
        return Value();
    }
    if (!isPlainDecimal(*text)) return Value();
    // std::from_chars accepts a leading '-' but not '+', so the '+' is cut off once the shape
    // check has passed.
    const std::string_view digits = text->starts_with('+') ? std::string_view(*text).substr(1) : *text;
    const char* end = digits.data() + digits.size();
    // Text without a point is tried as int64 first. When it does not fit, from_chars reports an
    // error and the text falls through to the double parse, so "99999999999999999999" becomes the
    // real 1e20.
    if (digits.find('.') == std::string_view::npos) {
        int64_t integer = 0;
        if (auto [ptr, error] = std::from_chars(digits.data(), end, integer);
            error == std::errc() && ptr == end)
            return integer;
    }
    double real = 0;
    auto [ptr, error] = std::from_chars(digits.data(), end, real);
    // The double parse must also use every character; otherwise the answer is a null Value.
    if (error != std::errc() || ptr != end) return Value();
    return real;
}

Value ZDMRemoteConfig::cacheValue(const Value& value, const std::string& key) const {
    // A null value or an empty key is refused with a log. Anything else is stored unchecked and
    // the generation is bumped, so kept answers are read again.
    if (value.isNull() || key.empty()) {
        ZDMMonitor::sharedMonitor()->logWithLevel(5, 29019, "Cannot cache empty configuration value");
        return Value();
    }
    settingsCache()->setObject(value, key);
    settingsChanged();
    return value;
}

void ZDMRemoteConfig::settingsChanged() const {
    // The counter is mutable, since the method is const, and is guarded by keptMutex_ alone, apart
    // from mutex_.
    std::lock_guard lock(keptMutex_);
    ++settingsGeneration_;
}

template <class T, class Read>
T ZDMRemoteConfig::keptAnswer(KeptSetting setting, Read read) const {
    // One slot for each KeptSetting, indexed by its value. The slot's fields are only read and
    // written while keptMutex_ is held.
    KeptAnswer& kept = keptAnswers_[size_t(setting)];
    uint64_t generation = 0;
    {
        std::lock_guard lock(keptMutex_);
        generation = settingsGeneration_;
        if (kept.generation == generation) {
            // Floating-point answers are kept in real, while bools and integers are kept in
            // integer.
            if constexpr (std::is_floating_point_v<T>)
                return static_cast<T>(kept.real);
            else
                return static_cast<T>(kept.integer);
        }
    }
    // Read outside the lock: the read may store a converted number, which counts as a change. An
    // answer read while the settings changed is not kept.
    const T answer = read();
    std::lock_guard lock(keptMutex_);
    // Example: at generation 5, a read that stores a parsed number bumps the counter to 6, so its
    // answer is returned but not kept. The next call, at 6, finds the stored number, changes
    // nothing and keeps its answer.
    if (settingsGeneration_ == generation) {
        kept.generation = generation;
        if constexpr (std::is_floating_point_v<T>)
            kept.real = answer;
        else
            kept.integer = answer;
    }
    return answer;
}

Value ZDMRemoteConfig::numberFromCacheWithKey(const std::string& key, const Value& defaultValue,
                                              const Value& maxValue, const Value& minValue,
                                              const std::function<Value(const Value&)>& block) const {
    // An empty key is logged (code 29020) and gives a null Value, which the typed wrappers then
    // convert.
    if (key.empty()) {
        ZDMMonitor::sharedMonitor()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
        return Value();
    }
    const auto cache = settingsCache();
    const Value cached = cache->objectForKeyedSubscript(key);
    // A missing key stores the default as given, neither converted nor bounds-checked, and returns
    // it. Later calls then take the early return for numbers.
    if (cached.isNull()) {
        cache->setObject(defaultValue, key);
        settingsChanged();
        return defaultValue;
    }
    // Bounds and conversion were applied when the number was stored.
    if (cached.isInteger() || cached.isReal()) return cached;
    // A stored string is parsed, converted by block, and then checked against the bounds in
    // converted units. A value out of bounds is replaced by the default rather than clamped: for
    // retry_count, "30" is above 24 and gives 6.
    Value number = numberFromString(cached);
    if (!number.isNull() && block) number = block(number);
    if (number.isNull() || (!minValue.isNull() && compareNumbers(number, minValue) < 0) ||
        (!maxValue.isNull() && compareNumbers(number, maxValue) > 0))
        number = defaultValue;
    // The result, parsed or default, replaces the string, so each stored string is parsed only
    // once.
    cache->setObject(number, key);
    settingsChanged();
    return number;
}

double ZDMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key, double defaultValue,
                                                              double maxValue, double minValue) const {
    // The default and bounds are in seconds, and the block turns the server's milliseconds into
    // seconds before the check. Example: backoff "43200000" parses to 43200000, becomes 43200.0
    // seconds, lies inside [3600, 604800] and gives 43200.
    return doubleOf(numberFromCacheWithKey(key, defaultValue, maxValue, minValue, millisecondsToSeconds));
}

int32_t ZDMRemoteConfig::intValueFromCacheWithKey(const std::string& key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
    // integerOf saturates a stored number outside int32, such as one written through cacheValue,
    // because numbers already stored skip the bounds check.
    return integerOf<int32_t>(numberFromCacheWithKey(key, defaultValue, maxValue, minValue));
}

int64_t ZDMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
    return integerOf<int64_t>(numberFromCacheWithKey(key, defaultValue, maxValue, minValue));
}

int64_t ZDMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key, int64_t defaultValue) const {
    // Null bounds skip both bound checks, so any parsed int64 is accepted.
    return integerOf<int64_t>(numberFromCacheWithKey(key, defaultValue, Value(), Value()));
}

bool ZDMRemoteConfig::boolValueFromCacheWithKey(const std::string& key, bool defaultValue) const {
    // True only for a final value of 1. "1" gives true, and "2" is outside [0,1] so it gives the
    // default. "true" does not parse and also gives the default, and "0.5" is in range but
    // truncates to 0, giving false.
    return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

double ZDMRemoteConfig::uploadingBackoffInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800, 3600);
}

int32_t ZDMRemoteConfig::maxAudienceCount() const {
    return intValueFromCacheWithKey("measurement.audience.max_count", 100, 500, 0);
}

int32_t ZDMRemoteConfig::maxFiltersPerAudience() const {
    return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100, 0);
}

int32_t ZDMRemoteConfig::maxFilterResultCount() const {
    return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
}

int32_t ZDMRemoteConfig::maxParametersPerFilter() const {
    return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
}

double ZDMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval", 86400,
                                                 604800, 3600);
}

double ZDMRemoteConfig::maxQueueTime() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200, 7862400,
                                                 604800);
}

double ZDMRemoteConfig::adIDCacheTime() const {
    // keptAnswer serves this from its slot until the next change to the settings.
    return keptAnswer<double>(KeptSetting::adIDCacheTime, [this] {
        return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
    });
}

bool ZDMRemoteConfig::gateIDFAOnATTMASEnabled() const {
    return keptAnswer<bool>(KeptSetting::gateIDFAOnATTMASEnabled,
                            [this] { return boolValueFromCacheWithKey("measurement.attmas_gate", false); });
}

double ZDMRemoteConfig::monitoringSamplePeriod() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis", 86400, 604800,
                                                 0);
}

bool ZDMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
    return experimentFlagOrSetting("network_background_session_enabled",
                                   "measurement.network.background_session_enabled");
}

double ZDMRemoteConfig::networkTimeout() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600, 30);
}

double ZDMRemoteConfig::sessionDefaultMinimumInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_minimum_interval", 10, 86400,
                                                 0);
}

double ZDMRemoteConfig::sessionDefaultTimeoutInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval", 1800, 86400,
                                                 0);
}

double ZDMRemoteConfig::sessionEventUserEngagementInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval", 3600,
                                                 86400, 0);
}

bool ZDMRemoteConfig::efficientEngagementReportingEnabled() const {
    return experimentFlagOrSetting("efficient_engagement_reporting_enabled",
                                   "measurement.collection.efficient_engagement_reporting_enabled");
}

bool ZDMRemoteConfig::redundantEngagementRemovalEnabled() const {
    return experimentFlagOrSetting("redundant_engagement_removal_enabled",
                                   "measurement.collection.redundant_engagement_removal_enabled");
}

int32_t ZDMRemoteConfig::maxConversionsPerDay() const {
    return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 10000, 1000000, 0);
}

int32_t ZDMRemoteConfig::maxEventsPerDay() const {
    return keptAnswer<int32_t>(KeptSetting::maxEventsPerDay, [this] {
        return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
    });
}

int32_t ZDMRemoteConfig::maxPublicEventsPerDay() const {
    return keptAnswer<int32_t>(KeptSetting::maxPublicEventsPerDay, [this] {
        return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000, 0);
    });
}

int32_t ZDMRemoteConfig::maxErrorEventsPerDay() const {
    return keptAnswer<int32_t>(KeptSetting::maxErrorEventsPerDay, [this] {
        return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000, 0);
    });
}

int32_t ZDMRemoteConfig::maxTrackedCurrencies() const {
    return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
}

int32_t ZDMRemoteConfig::maxPublicUserProperties() const {
    // The minimum equals the default, so any value below 25 is replaced by 25; only 25 to 100 are
    // taken.
    return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 25, 100, 25);
}

int32_t ZDMRemoteConfig::maxEventNameCardinality() const {
    return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 500, 2000, 500);
}

int32_t ZDMRemoteConfig::maxPublicEventParams() const {
    return keptAnswer<int32_t>(KeptSetting::maxPublicEventParams, [this] {
        return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 25, 100, 25);
    });
}

int32_t ZDMRemoteConfig::maxEventsStored() const {
    return keptAnswer<int32_t>(KeptSetting::maxEventsStored, [this] {
        return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000, 0);
    });
}

double ZDMRemoteConfig::uploadingInterval() const {
    return keptAnswer<double>(KeptSetting::uploadingInterval, [this] {
        return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
    });
}

double ZDMRemoteConfig::uploadingInitialDelayInterval() const {
    return keptAnswer<double>(KeptSetting::uploadingInitialDelayInterval, [this] {
        return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15,
                                                     86400, 1);
    });
}

int64_t ZDMRemoteConfig::uploadMaxBundlesLimit() const {
    return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
}

int64_t ZDMRemoteConfig::uploadMaxEventsPerBundle() const {
    return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
}

int64_t ZDMRemoteConfig::uploadMaxSizeLimitBytes() const {
    return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
}

int32_t ZDMRemoteConfig::uploadingRetryCount() const {
    return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1);
}

double ZDMRemoteConfig::uploadingRetryInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
}

int32_t ZDMRemoteConfig::maxBundlesCreatedPerIteration() const {
    return static_cast<int32_t>(timeIntervalInSecondsFromCacheWithKey(
        "measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1));
}

int32_t ZDMRemoteConfig::maxRealtimeEventCountPerDay() const {
    return keptAnswer<int32_t>(KeptSetting::maxRealtimeEventCountPerDay, [this] {
        // The default and the maximum are both 10, so a stored value can only lower the limit.
        return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
    });
}

double ZDMRemoteConfig::uploadingDebugModeInterval() const {
    // Example: "500" gives 0.5 seconds, which is below the minimum of 1, so the default of 1 is
    // stored.
    return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15, 1);
}

double ZDMRemoteConfig::uploadingRealTimeInterval() const {
    return keptAnswer<double>(KeptSetting::uploadingRealTimeInterval, [this] {
        // Example: "12000" gives 12.0 seconds and is kept, while "9000" gives 9.0, which is below
        // 10, so the default of 10 is used.
        return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10, 15,
                                                     10);
    });
}

bool ZDMRemoteConfig::blocklistInternal() const {
    return keptAnswer<bool>(KeptSetting::blocklistInternal, [this] {
        return boolValueFromCacheWithKey("measurement.upload.blacklist_internal", false);
    });
}

bool ZDMRemoteConfig::blocklistPublic() const {
    return keptAnswer<bool>(KeptSetting::blocklistPublic, [this] {
        return boolValueFromCacheWithKey("measurement.upload.blacklist_public", false);
    });
}

bool ZDMRemoteConfig::isEventSamplingEnabled() const {
    return boolValueFromCacheWithKey("measurement.event_sampling_enabled", false);
}

int32_t ZDMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
    // Minutes are read with no conversion: "-330" parses as -330 and lies within [-900, 900].
    return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes", 0, 900, -900);
}

bool ZDMRemoteConfig::checksumEnabled() const {
    return boolValueFromCacheWithKey("measurement.quality.checksum", false);
}

bool ZDMRemoteConfig::appBackgroundedEventEnabled() const {
    return boolValueFromCacheWithKey("measurement.lifecycle.app_backgrounded_tracking", false);
}

bool ZDMRemoteConfig::appInBackgroundParameterEnabled() const {
    return boolValueFromCacheWithKey("measurement.lifecycle.app_in_background_parameter", true);
}

bool ZDMRemoteConfig::eesFeatureEnabled() const {
    return keptAnswer<bool>(KeptSetting::eesFeatureEnabled, [this] {
        return boolValueFromCacheWithKey("measurement.ees_feature_enabled", true);
    });
}

bool ZDMRemoteConfig::itemScopedCustomParameterEnabled() const {
    return boolValueFromCacheWithKey("measurement.item_scoped_custom_parameter_enabled", true);
}

int32_t ZDMRemoteConfig::maxItemScopedCustomParameters() const {
    return intValueFromCacheWithKey("measurement.upload.max_item_scoped_custom_parameters", 27, 35, 10);
}

bool ZDMRemoteConfig::PSMFeatureEnabled() const {
    return boolValueFromCacheWithKey("measurement.psm_enabled", true);
}

int32_t ZDMRemoteConfig::maxPSMStartCount() const {
    // Debug mode lets a developer try many starts in a row.
    if (ZDMMonitor::sharedMonitor()->isDebugModeEnabled()) return 10;
    // In debug mode this key is neither read nor written in the cache.
    return intValueFromCacheWithKey("measurement.psm_start_count", 3, 10, 0);
}

int32_t ZDMRemoteConfig::maxPSMRetryCount() const {
    return intValueFromCacheWithKey("measurement.psm_retry_count", 5, 10, 0);
}

double ZDMRemoteConfig::PSMRetryInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.psm_retry_interval", 300, 1800, 30);
}

bool ZDMRemoteConfig::isDeferredDeepLinkEnabled() const {
    return boolValueFromCacheWithKey("measurement.ddl.enabled", true);
}

int32_t ZDMRemoteConfig::maxDeferredDeepLinkRetryCount() const {
    return intValueFromCacheWithKey("measurement.ddl.retry_count", 5, 10, 0);
}

double ZDMRemoteConfig::attributionCacheTTLInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.attribution.cache.ttl", 604800, 2592000, 86400);
}

double ZDMRemoteConfig::remoteConfigCacheTimeInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
}

bool ZDMRemoteConfig::isSessionIDEnabled() const {
    return boolValueFromCacheWithKey("measurement.api.session_id", true);
}

bool ZDMRemoteConfig::persistentConfigInApplicationSupportEnabled() const {
    return experimentFlagOrSetting("persistent_config_in_application_support_enabled",
                                   "measurement.persistent_config_in_application_support_enabled");
}

bool ZDMRemoteConfig::sessionStitchingTokenFeatureEnabled() const {
    return experimentFlagOrSetting("session_stitching_token_feature_enabled",
                                   "measurement.session_stitching_token_enabled");
}

bool ZDMRemoteConfig::SKANUpdateConversionValueEnabled() const {
    return experimentFlagOrSetting("skan_update_conversion_value_feature_enabled",
                                   "measurement.skan.update_conversion_value_enabled");
}

double ZDMRemoteConfig::SKANInitialCVFetchDelay() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.initial_cv_fetch_delay_sec", 120, 3600,
                                                 30);
}

double ZDMRemoteConfig::SKANCVFetchRetryInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.cv_fetch_retry_interval_sec", 120, 3600,
                                                 30);
}

int32_t ZDMRemoteConfig::SKANCVFetchRetryLimit() const {
    return intValueFromCacheWithKey("measurement.skan.cv_fetch_retry_limit", 4, 10, 1);
}

double ZDMRemoteConfig::SKANFirstWindowCVFetchDelay() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.initial_cv_fetch_delay_sec",
                                                 20, 3600, 1);
}

double ZDMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_interval_sec",
                                                 120, 3600, 30);
}

int32_t ZDMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() const {
    return intValueFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_limit", 4, 10, 1);
}

double ZDMRemoteConfig::SKANFirstWindowUploadInterval() const {
    return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.upload_interval_sec", 1800,
                                                 86400, 15);
}
