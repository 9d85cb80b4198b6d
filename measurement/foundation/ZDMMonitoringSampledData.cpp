/*
 * Keeps a one-entry reservoir sample of monitorable reports as a four-item array of encoded
 * context, population, key and start time, restored from stored defaults when it is well formed.
 * Each insert adds to the population and replaces the kept key and context with the chance that
 * the new reports' share gives. When the entry is older than the sample period, dispatch turns it
 * into text and empties it, so the next report starts a new entry with a fresh start time.
 */
#include "measurement/foundation/ZDMMonitoringSampledData.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

namespace {
// Positions inside the four-item entry, in the order sampledDataEntryWithKey builds it.
enum Index { kContext = 0, kPopulation = 1, kKey = 2, kStartTime = 3 };
}  // namespace

ZDMMonitoringSampledData::RandomSource ZDMMonitoringSampledData::systemRandomSource() {
    // The engine is seeded once per source and shared by every copy of the returned function; the
    // mutex serialises draws made through those copies.
    struct Generator {
        std::mutex mutex;
        std::mt19937 engine{std::random_device{}()};
    };
    auto generator = std::make_shared<Generator>();
    return [generator](uint32_t bound) {
        std::lock_guard lock(generator->mutex);
        return std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator->engine);
    };
}

ZDMMonitoringSampledData::ZDMMonitoringSampledData(const Value& array, RandomSource random)
    : random_(std::move(random)) {
    // Stored data of any other shape is dropped, so the sample starts empty instead.
    if (isValidUserDefaultsArrayEntry(array)) sampledData_ = *array.asArray();
}

void ZDMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
    insertOrUpdateSampledDataWithKey(key, encodedContext, 1);
}

void ZDMMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext,
                                                                int64_t count) {
    // The count stops at the largest 32-bit number rather than wrapping to a negative one.
    constexpr int64_t kMaximum = std::numeric_limits<int32_t>::max();
    // A count below 1 is treated as one report.
    count = std::clamp<int64_t>(count, 1, kMaximum);
    // The first reports after an empty state always win: the start time is now, and the population
    // is their count.
    if (sampledData_.empty()) {
        sampledData_ = sampledDataEntryWithKey(key, Date::now(), encodedContext, static_cast<int32_t>(count));
        return;
    }
    // A negative stored population counts as zero.
    const int64_t seen = sampledData_[kPopulation].integerOr(0);
    // Once capped at the 32-bit maximum the population stops growing, and later reports win with
    // chance count over that maximum.
    const auto population = static_cast<int32_t>(std::min(std::max<int64_t>(seen, 0) + count, kMaximum));
    sampledData_[kPopulation] = Value(population);
    // The draw lies in [0, population). For example, with 3 earlier reports and count 2, the
    // population becomes 5 and draws 0 or 1 replace the entry, a 2-in-5 chance.
    if (static_cast<int64_t>(random_(static_cast<uint32_t>(population))) < count) {
        sampledData_[kKey] = Value(key);
        sampledData_[kContext] = Value(encodedContext);
    }
}

std::optional<std::string> ZDMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    const double now = Date::now().timeIntervalSince1970();
    if (sampledData_.empty()) {
        // For example, with a period of 3600, a last sample at 1000 and now 5000, the gap of 4000
        // exceeds the period, so "0:" reports an empty period; a last timestamp of 0 or less never
        // does.
        if (lastSampledTimestamp > 0 && std::fabs(now - lastSampledTimestamp) > samplePeriod) return "0:";
        return std::nullopt;
    }
    // The entry is due only once its start is more than a period ago: a start of 1000, a period of
    // 3600 and now 4700 give 1000 < 1100, so it is due.
    if (!(sampledData_[kStartTime].asDate()->timeIntervalSince1970() < now - samplePeriod))
        return std::nullopt;
    std::string text = monitoringURLParamWithKey(sampledData_[kKey].stringOr(""),
                                                 static_cast<int32_t>(sampledData_[kPopulation].integerOr(0)),
                                                 sampledData_[kContext].stringOr(""));
    // Emptied once read, so each entry is dispatched at most once.
    sampledData_.clear();
    return text;
}

bool ZDMMonitoringSampledData::isValidUserDefaultsArrayEntry(const Value& array) {
    const Value::Array* items = array.asArray();
    return items && items->size() == 4 && (*items)[kContext].isString() && (*items)[kPopulation].isNumber() &&
           (*items)[kKey].isString() && (*items)[kStartTime].isDate();
}

std::string ZDMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, int32_t population,
                                                                const std::string& context) {
    // For example, population 5, key "k" and context "c" give "5:k:c"; an empty context leaves
    // "5:k".
    std::string text = std::to_string(population) + ":" + key;
    if (!context.empty()) text += ":" + context;
    return text;
}

Value::Array ZDMMonitoringSampledData::sampledDataEntryWithKey(const std::string& key, Date timestamp,
                                                               const std::string& context,
                                                               int32_t population) {
    return {Value(context), Value(population), Value(key), Value(timestamp)};
}
