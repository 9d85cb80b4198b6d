/*
 * Keeps, per audience, the latest evaluation time of each dynamic or session-scoped filter and a
 * list of times for each sequence filter. These are seeded from a stored result row and then
 * advanced as filters are evaluated. populateCachedTimestamps decodes the row only for whichever
 * of the two maps lacks the audience. A caller should populate before adding, because dynamic
 * times for an audience never populated are dropped, while sequence times create their entry on
 * demand. The two accessors turn the maps back into wire messages with times as whole 64-bit
 * seconds.
 */
#include "measurement/audiences/filters/ZDMAudienceTimestampsCache.h"

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMEventFilter.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/wire/ZDMPBAccessors.h"

namespace {

// Accessor indexes, one lower than the field numbers the tests write (index 2 reads field 3).
constexpr int32_t kDynamicTimestampsIndex = 2;
constexpr int32_t kSequenceTimestampsIndex = 3;
constexpr int32_t kTimestampFilterIDIndex = 0;
constexpr int32_t kTimestampTimeIndex = 1;

// A row that does not decode reads as an empty one: the audience then starts afresh rather than
// blocking evaluation.
std::shared_ptr<ZDMPBResultData> decodedCurrentResults(const ZDMFilterResult* result) {
    std::shared_ptr<ZDMPBResultData> decoded;
    if (result) decoded = ZDMPBResultData::initWithBuffer(result->currentResults());
    // Both a null result and a failed decode fall back to decoding no bytes, which the callers
    // read as a row without entries.
    return decoded ? decoded : ZDMPBResultData::initWithBuffer(nullptr);
}

template <class Message>
std::vector<std::shared_ptr<Message>> messagesAt(const ZDMPBResultData& data, int32_t index) {
    std::vector<std::shared_ptr<Message>> messages;
    // A missing field reads as an empty array, and elements that are not Message objects are
    // skipped, so the result may be shorter than the stored list.
    for (const Value& element :
         ZDMPBGetArray(&data, index, &Message::messageClass()).value_or(Value::Array())) {
        auto message = element.objectAs<Message>();
        if (message) messages.push_back(std::const_pointer_cast<Message>(message));
    }
    return messages;
}

}  // namespace

void ZDMAudienceTimestampsCache::populateCachedTimestamps(const ZDMFilterResult* result, int32_t audienceID) {
    const bool haveDynamic = cachedDynamicFilterEvaluationTimestamps_.contains(audienceID);
    const bool haveSequence = cachedSequenceEvaluationTimestamps_.contains(audienceID);
    // Each map is filled at most once per audience, so populating again neither decodes nor
    // overwrites times added since.
    if (haveDynamic && haveSequence) return;
    const auto data = decodedCurrentResults(result);
    if (!haveDynamic) {
        std::map<int32_t, double> times;
        // If the row lists a filter ID twice, the later entry's time wins.
        for (const auto& entry :
             messagesAt<ZDMPBDynamicFilterResultTimestamp>(*data, kDynamicTimestampsIndex))
            times[ZDMPBGetInt32(entry.get(), kTimestampFilterIDIndex)] =
                static_cast<double>(ZDMPBGetInt64(entry.get(), kTimestampTimeIndex));
        cachedDynamicFilterEvaluationTimestamps_.emplace(audienceID, std::move(times));
    }
    if (!haveSequence) {
        // Only the last time of each list is carried over, so stored lists grow within one cache's
        // life and no further.
        ZDMSequenceTimestampsCache sequence(audienceID);
        for (const auto& entry :
             messagesAt<ZDMPBSequenceFilterResultTimestamp>(*data, kSequenceTimestampsIndex)) {
            const auto times = ZDMPBGetArray(entry.get(), kTimestampTimeIndex).value_or(Value::Array());
            // A filter whose stored list is empty gets no entry at all.
            if (times.empty()) continue;
            sequence.addEventFilterTimestamp(static_cast<double>(times.back().integerOr(0)),
                                             ZDMPBGetInt32(entry.get(), kTimestampFilterIDIndex));
        }
        cachedSequenceEvaluationTimestamps_.emplace(audienceID, std::move(sequence));
    }
}

void ZDMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp, const ZDMAudienceFilter& filter) {
    const int32_t audienceID = filter.audienceID();
    if (filter.isSequence()) {
        // try_emplace creates the audience's sequence cache if absent, so sequence times are kept
        // even without a prior populate.
        auto& sequence =
            cachedSequenceEvaluationTimestamps_.try_emplace(audienceID, audienceID).first->second;
        // Event filters append a time; any other filter kind replaces the list with this single
        // time.
        if (dynamic_cast<const ZDMEventFilter*>(&filter))
            sequence.addEventFilterTimestamp(timestamp, filter.filterID());
        else
            sequence.setUserPropertyTimestamp(timestamp, filter.filterID());
        return;
    }
    if (!filter.isSessionScoped() && !filter.isDynamic()) return;
    const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    // A missing audience or filter reads as cached 0, so 42.5 for a filter new to a populated
    // audience passes the check below.
    const double cached = audience == cachedDynamicFilterEvaluationTimestamps_.end() ? 0
                          : audience->second.contains(filter.filterID())
                              ? audience->second.at(filter.filterID())
                              : 0;
    // Equal times are refused too: with 100.9 cached, another 100.9 logs the warning and leaves
    // the cache unchanged.
    if (timestamp <= cached) {
        ZDMMeasurement::monitor()->logWithLevel(
            5, 6037,
            "Candidate evaluation timestamp is earlier than cached evaluation "
            "timestamp");
        return;
    }
    // For an audience never populated nothing is stored, so a time above 0 is dropped without a
    // warning.
    if (audience != cachedDynamicFilterEvaluationTimestamps_.end())
        audience->second[filter.filterID()] = timestamp;
}

std::vector<std::shared_ptr<ZDMPBDynamicFilterResultTimestamp>>
ZDMAudienceTimestampsCache::dynamicTimestampsForAudienceID(int32_t audienceID) const {
    std::vector<std::shared_ptr<ZDMPBDynamicFilterResultTimestamp>> results;
    const auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
    if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return results;
    // The inner map is ordered, so messages come out by ascending filter ID. An audience never
    // populated gives an empty vector, the same as one with no times.
    for (const auto& [filterID, time] : audience->second) {
        auto message = ZDMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
        ZDMPBSetInt32(message.get(), kTimestampFilterIDIndex, filterID);
        ZDMPBSetInt64(message.get(), kTimestampTimeIndex, ZDMInt64FromDouble(time));
        results.push_back(std::move(message));
    }
    return results;
}

std::optional<std::vector<std::shared_ptr<ZDMPBSequenceFilterResultTimestamp>>>
ZDMAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
    const auto sequence = cachedSequenceEvaluationTimestamps_.find(audienceID);
    // Unlike the dynamic accessor, an absent audience returns nullopt rather than an empty list.
    if (sequence == cachedSequenceEvaluationTimestamps_.end()) return std::nullopt;
    return sequence->second.sequenceFilterResultTimestamps();
}
