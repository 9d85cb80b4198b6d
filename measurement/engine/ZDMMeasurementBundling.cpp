// Turning stored raw events into queued upload bundles. One call of bundleRawEvents makes at most
// one bundle in one database transaction, so a failure anywhere leaves the raw rows, counters,
// aggregates and the bundle index exactly as they were and the next upload tries again.
#include "measurement/engine/ZDMMeasurementBundling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "measurement/engine/ZDMBundleIdentifiers.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMEngineAudience.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMEventEncoding.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMRawEventData.h"
#include "measurement/foundation/ZDMSanitizer.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBAudienceMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/dispatch/Clock.h"

using namespace zdm_wire;
using zdm_engine::log;

namespace {
constexpr int64_t kHourSeconds = 3600;

// UserAttribute fields by index.
constexpr int32_t kAttributeSetMillis = 0, kAttributeName = 1, kAttributeInt = 3;

std::optional<int64_t> integerParameter(const ZDMEvent& event, std::string_view name) {
    const Value parameter = event.parameter(name);
    const ZDMValue* value = ZDMValue::heldBy(parameter);
    if (!value || !value->isInt64()) return std::nullopt;
    return value->int64Value();
}

int64_t millis(double seconds) {
    return ZDMMillisecondsFromSeconds(seconds);
}

Value intValue(int64_t value) {
    return Value(ZDMValue::initWithInt64(value));
}

// The bundle's events field, written beside the encoder's other fields.
constexpr uint8_t kBundleProtocolVersionKey = (1 << 3) | 0, kBundleEventKey = (2 << 3) | 2;

// The number of EventParam fields of a stored event's bytes; 0 for bytes that do not parse.
size_t parameterCount(const uint8_t* at, const uint8_t* end) {
    size_t count = 0;
    while (at < end) {
        const uint8_t key = *at++;
        std::string_view field;
        uint64_t number = 0;
        if (key == kEventParamKey && readField(at, end, field))
            ++count;
        else if ((key == kEventMillisKey || key == kEventPreviousMillisKey) && readVarint(at, end, number))
            continue;
        else
            return 0;
    }
    return count;
}

// A stored event that carries its custom parameters' fields as they were stored: when each field
// is the bytes its value encodes to again, and their names follow a list found clean before,
// decoding and cleaning them would change nothing. `carriable` is false for any other event, left
// to decoding.
std::shared_ptr<ZDMEvent> carriedEvent(const Data& data, const std::string& name, double timestamp,
                                       ZDMInternalEventParametersCheck& check, bool& carriable) {
    carriable = false;
    const uint8_t* at = data.data();
    const uint8_t* end = at + data.size();
    Data fields;
    fields.reserve(data.size());
    Dictionary decoded;
    std::string_view origin;
    const std::vector<std::string>* cleanNames = nullptr;
    size_t count = 0, longestText = 0;
    bool hasMillis = false, hasPrevious = false;
    uint64_t previous = 0, ignored = 0;
    while (at < end) {
        const uint8_t* field = at;
        const uint8_t key = *at++;
        std::string_view body;
        StoredParameter parameter;
        if (key == kEventMillisKey && !hasMillis && readVarint(at, end, ignored)) {
            hasMillis = true;  // the row's own column holds the time
            continue;
        }
        if (key == kEventPreviousMillisKey && !hasPrevious && readVarint(at, end, previous)) {
            hasPrevious = true;
            continue;
        }
        if (key != kEventParamKey || !readField(at, end, body) || !readParameter(body, parameter) ||
            !parameter.namedFirst || size_t(at - field) != storedParameterFieldSize(parameter))
            return nullptr;
        if (parameter.name == "_o") {
            if (!origin.empty() || parameter.type != ZDMValue::kTypeString) return nullptr;
            origin = parameter.text;
            continue;
        }
        if (count == 0) cleanNames = check.cleanNamesStartingWith(parameter.name);
        if (!cleanNames || count >= cleanNames->size() || (*cleanNames)[count] != parameter.name)
            return nullptr;
        ++count;
        if (parameter.type == ZDMValue::kTypeString)
            longestText = std::max(longestText, parameter.text.size());
        // The internal parameters, which bundling looks at, are decoded, and so is all after the
        // first of them, in order.
        if (decoded.empty() && !parameter.name.starts_with('_'))
            fields.insert(fields.end(), field, at);
        else
            decoded.emplaceNew(std::string(parameter.name), storedValue(parameter));
    }
    if (origin.empty() || !ZDMInternalEventParametersCheck::areClean(cleanNames, count, longestText))
        return nullptr;
    carriable = true;
    return ZDMEvent::initWithCarriedFields(std::string(origin), name, timestamp,
                                           static_cast<double>(static_cast<int64_t>(previous)) / 1000.0,
                                           std::move(fields), std::move(decoded));
}

// Stored events read back from their bytes straight into their fields: the plain form the write
// path stores (named parameters holding one string, integer or double each, a timestamp and a
// previous time), carried as they are where they can be. Anything else answers nullptr and is left
// to the database's general decode, which also reports what is wrong with it. `plainSize` is set
// to the event's encoded size with its name when its parameters are the ones read, counted as they
// were read.
std::shared_ptr<ZDMRawEventData> storedRawEvent(const ZDMDatabase::RawEventRow& row,
                                                ZDMInternalEventParametersCheck& check,
                                                std::optional<size_t>& plainSize) {
    const Data* data = row.data.asData();
    const std::string* name = row.name.asString();
    const auto timestamp = row.timestamp.asReal();
    const auto rowID = row.rowID.asInteger();
    const auto fingerprint = row.metadataFingerprint.asInteger();
    if (!data || !name || !timestamp || !rowID || *rowID < 0 || !fingerprint) return nullptr;
    bool carriable = false;
    // Its size is counted from its fields, as cheaply as here.
    if (auto event = carriedEvent(*data, *name, *timestamp, check, carriable))
        return ZDMRawEventData::initWithRawEvent(std::move(event), *rowID, *fingerprint);
    if (carriable) return nullptr;  // refused: the general decode reports why
    const uint8_t* at = data->data();
    const uint8_t* end = at + data->size();
    std::string origin;
    Dictionary parameters;
    // The origin's field becomes the event's "_o" parameter again: one allocation holds them all.
    parameters.reserve(parameterCount(at, end));
    // Names in the order of an earlier event's clean ones are distinct: no search for them.
    const std::vector<std::string>* cleanNames = nullptr;
    bool followsCleanNames = true;
    size_t longestText = 0;
    size_t parametersRead = 0, parametersSize = 0;
    bool hasMillis = false, hasPrevious = false;
    uint64_t previous = 0;
    while (at < end) {
        const uint8_t key = *at++;
        std::string_view field;
        uint64_t ignored = 0;
        if (key == kEventParamKey) {
            StoredParameter parameter;
            if (!readField(at, end, field) || !readParameter(field, parameter)) return nullptr;
            if (parameter.name == "_o") {
                if (parameter.type != ZDMValue::kTypeString) return nullptr;
                origin = parameter.text;
                continue;
            }
            if (parameter.type == ZDMValue::kTypeString)
                longestText = std::max(longestText, parameter.text.size());
            ++parametersRead;
            parametersSize += storedParameterFieldSize(parameter);
            const size_t index = parameters.size();
            if (index == 0) cleanNames = check.cleanNamesStartingWith(parameter.name);
            followsCleanNames = followsCleanNames && cleanNames && index < cleanNames->size() &&
                                (*cleanNames)[index] == parameter.name;
            if (followsCleanNames)
                parameters.emplaceNew(std::string(parameter.name), storedValue(parameter));
            else
                parameters.set(std::string(parameter.name), storedValue(parameter));
        } else if (key == kEventMillisKey && !hasMillis && readVarint(at, end, ignored)) {
            hasMillis = true;  // the row's own column holds the time
        } else if (key == kEventPreviousMillisKey && !hasPrevious && readVarint(at, end, previous)) {
            hasPrevious = true;
        } else {
            return nullptr;
        }
    }
    if (origin.empty()) return nullptr;
    // A repeated name keeps one value, and the event may drop a parameter that fails its checks:
    // then the size read is not the event's.
    const size_t distinct = parameters.size();
    auto event = ZDMEvent::initWithStoredFields(origin, *name, *timestamp,
                                                static_cast<double>(static_cast<int64_t>(previous)) / 1000.0,
                                                std::move(parameters), longestText, check);
    if (event && distinct == parametersRead && event->parameters().size() == parametersRead + 1)
        plainSize = ZDMPlainEventEncodingSize(
            *event, parametersSize + parameterFieldSize("_o", lengthFieldSize(origin.size())));
    return event ? ZDMRawEventData::initWithRawEvent(std::move(event), *rowID, *fingerprint) : nullptr;
}

// The bundle's encoding with `events` (its events field, encoded) where the encoder puts that
// field: after the protocol version, the one field numbered below it.
std::optional<Data> encodingWithEvents(ZDMPBMeasurementBundle& bundle, const Data& events) {
    ZDMPBClearField(&bundle, kBundleEvents);
    auto encoding = bundle.protoBuffer();
    if (!encoding) return std::nullopt;
    size_t at = 0;
    if (!encoding->empty() && (*encoding)[0] == kBundleProtocolVersionKey) {
        do ++at;
        while (at < encoding->size() && ((*encoding)[at] & 0x80) != 0);
        ++at;
    }
    // Written once into room for the whole: a bundle is tens of kilobytes, and an insert into the
    // middle would move the tail and grow the buffer into memory touched for the first time.
    const auto split = encoding->begin() + static_cast<std::ptrdiff_t>(std::min(at, encoding->size()));
    Data whole;
    whole.reserve(encoding->size() + events.size());
    whole.insert(whole.end(), encoding->begin(), split);
    whole.insert(whole.end(), events.begin(), events.end());
    whole.insert(whole.end(), split, encoding->end());
    return whole;
}

std::shared_ptr<ZDMEvent> withParameter(const ZDMEvent& event, const std::string& name, int64_t value) {
    Dictionary parameters = event.parameters();
    parameters.set(name, intValue(value));
    return ZDMEvent::initWithOrigin(event.origin(), false, event.name(), event.timestamp(),
                                    event.previousTimestamp(), parameters);
}
}  // namespace

// Rows up to the last one read, then the group's metadata once no row uses it any more; a failure
// leaves the caller's transaction to roll back.
bool ZDMDeleteProcessedRawEvents(ZDMDatabase& database, int64_t lastRowID, int64_t fingerprint) {
    Error error;
    if (!database.deleteRawEventsWithMaxRowID(lastRowID, &error)) {
        log(1, 23119, "Unable to delete raw events. RowID, error", Value(error.description));
        return false;
    }
    const auto inUse = database.containsRawEventWithMetadataFingerprint(fingerprint, &error);
    if (!inUse) {
        log(1, 23120, "Unable to query existence of raw event. Metadata, error", Value(error.description));
        return false;
    }
    if (!*inUse && !database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
        log(1, 23121, "Unable to delete raw event metadata. Metadata, error", Value(error.description));
        return false;
    }
    return true;
}

std::optional<ZDMMeasurement::RawEvents> ZDMMeasurement::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, int64_t* lastRowRead) {
    const auto db = database();
    const auto config = remoteConfigInstance();
    if (!db || !config) return std::nullopt;
    const int64_t maxEvents = config->uploadMaxEventsPerBundle();
    const int64_t maxBytes = config->uploadMaxSizeLimitBytes();
    std::optional<int64_t> hour;
    int64_t lastRowID = -1;
    int64_t totalBytes = 0;
    bool readable = false;
    RawEvents events;
    Data scratch;
    ZDMInternalEventParametersCheck check;
    const auto visit = [&](int64_t index, const ZDMDatabase::RawEventRow& row) {
        if (index > 0 && index >= maxEvents) return false;
        Error error;
        std::optional<size_t> plainSize;
        auto raw = storedRawEvent(row, check, plainSize);
        if (!raw) {
            plainSize.reset();
            raw = db->rawEventDataFromRow(row, &error);
        }
        if (!raw) {
            // Refused, it would stay first in line and hold back every row behind it: it goes with
            // the group, as a row without an event.
            const int64_t rowID = row.rowID.integerOr(lastRowID + 1);
            if (index > 0 && rowID != lastRowID + 1) return false;
            log(4, 23096, "Failed to filter raw event. Error", Value(error.description));
            lastRowID = rowID;
            return true;
        }
        const int64_t h = ZDMInt64FromDouble(std::floor(raw->rawEvent()->timestamp())) / kHourSeconds;
        if (!hour) {
            hour = h;
        } else if (h != *hour) {
            return false;
        }
        if (index > 0 && raw->rowID() != lastRowID + 1) return false;
        if (!plainSize) plainSize = ZDMPlainEventEncodingSize(*raw->rawEvent());
        if (!plainSize) plainSize = ZDMEncodeEvent(*raw->rawEvent(), true, scratch) ? scratch.size() : 0;
        const auto size = static_cast<int64_t>(*plainSize);
        // An event too large for any bundle still travels, alone: refusing the group's first row
        // would leave it first in line forever and stop every later bundle.
        if (readable && totalBytes + size >= maxBytes) return false;
        totalBytes += size;
        lastRowID = raw->rowID();
        readable = true;
        events.push_back(std::move(raw));
        return true;
    };
    Error error;
    if (!db->visitRawEventsWithMetadataFingerprint(fingerprint, &error, visit)) {
        log(1, 23097, "Inconsistent state, raw event is expected. Error", Value(error.description));
        return std::nullopt;
    }
    if (lastRowRead) *lastRowRead = lastRowID;
    return events;
}

std::optional<ZDMMeasurement::Events> ZDMMeasurement::processRawEvents(const RawEvents& rawEvents,
                                                                       int64_t fingerprint) {
    const auto db = database();
    const auto config = remoteConfigInstance();
    if (!db || !config || rawEvents.empty()) return std::nullopt;
    const auto& reservedNames = ZDMLoggableReservedEventNameMap();
    const bool keepReserved = config->blocklistInternal() && !config->blocklistPublic();
    const bool dropRedundantEngagement = config->redundantEngagementRemovalEnabled();
    // A bundle's events share a few names: each name's answer is read once from the configuration.
    std::unordered_map<std::string_view, bool> blockedNames;
    const auto isBlocked = [&](const std::string& name, const Value* mapped) {
        const auto [known, added] = blockedNames.try_emplace(name, false);
        if (added)
            known->second = config->isEventBlocklisted(name) ||
                            (mapped && mapped->isString() && config->isEventBlocklisted(*mapped->asString()));
        return known->second;
    };
    RawEvents kept;
    for (const auto& raw : rawEvents) {
        const auto& event = *raw->rawEvent();
        const Value* mapped = reservedNames.find(event.name());
        if (mapped && keepReserved) {
            kept.push_back(raw);
            continue;
        }
        if (isBlocked(event.name(), mapped)) {
            log(4, 23099, "Rejected event. Event name", Value(event.name()));
            continue;
        }
        if (dropRedundantEngagement && event.name() == "_e") {
            if (integerParameter(event, "_fr") == 1) continue;
        }
        kept.push_back(raw);
    }
    if (kept.empty()) {
        if (!ZDMDeleteProcessedRawEvents(*db, rawEvents.back()->rowID(), fingerprint)) return std::nullopt;
        log(4, 23100, "Rejected all events.");
        return Events{};
    }
    Error error;
    auto counts = db->dailyCounts(&error);
    if (!counts) {
        log(1, 23101, "Failed to query daily event counts. Error", Value(error.description));
        return std::nullopt;
    }
    Events events;
    bool countsChanged = false;
    // Likewise whether each name, as renamed, is made a conversion.
    std::unordered_map<std::string, bool> customConversions;
    for (const auto& raw : kept) {
        auto event = internalEventFromPublicEvent(raw->rawEvent());
        const auto [known, added] = customConversions.try_emplace(event->name(), false);
        if (added) known->second = config->isEventCustomConversion(event->name());
        countsChanged = checkConversion(*event, known->second, *counts) || countsChanged;
        countsChanged = checkRealtime(*event, *counts) || countsChanged;
        events.push_back(validatePurchaseEvent(event));
    }
    if (countsChanged && !db->updateDailyCounts(&*counts, &error)) {
        log(2, 23106, "Failed to update daily event counts. Name, error", Value(error.description));
        return std::nullopt;
    }
    return events;
}

std::shared_ptr<ZDMEvent> ZDMMeasurement::internalEventFromPublicEvent(
    const std::shared_ptr<ZDMEvent>& event) {
    const Value* internal = ZDMLoggableReservedEventNameMap().find(event->name());
    if (!internal || !internal->isString()) return event;
    auto renamed = ZDMEvent::initWithOrigin(event->origin(), false, *internal->asString(), event->timestamp(),
                                            event->previousTimestamp(), event->parameters());
    return renamed ? renamed : event;
}

bool ZDMMeasurement::checkConversion(ZDMEvent& event, bool customConversion, ZDMDailyCounts& counts) {
    if (customConversion) event.setConversion(true);
    if (!event.isConversion() || !ZDMIsPublicName(Value(event.name()))) return false;
    const int32_t limit = remoteConfigInstance()->maxConversionsPerDay();
    if (counts.conversionsCount() < limit) {
        // Only the conversion count grows: the event was counted once when it was written.
        counts.incrementCountsForCurrentDay(database()->today(), false, true);
        counts.decrementAllEventsCount();
        return true;
    }
    event.setConversion(false);
    log(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
        Value(event.name()));
    return false;
}

bool ZDMMeasurement::checkRealtime(ZDMEvent& event, ZDMDailyCounts& counts) {
    if (!event.isRealtime() && !event.isConversion()) return false;
    if (!ZDMIsSubjectToRealtimeDailyLimit(event)) {
        event.setRealtime(true);
        log(7, 23105,
            "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event "
            "name, parameters",
            Value(event.name()));
        return false;
    }
    if (counts.realtimeCount() < remoteConfigInstance()->maxRealtimeEventCountPerDay()) {
        counts.incrementRealtimeCountsForCurrentDay(database()->today());
        event.setRealtime(true);
        log(7, 23103,
            "Event is under real-time event count daily limit. Marking the event as real-time. Event name, "
            "parameters",
            Value(event.name()));
        return true;
    }
    event.setRealtime(false);
    log(4, 23104,
        "Number of real-time events is over the real-time event count daily limit. Event is no longer "
        "real-time. Event name, parameters",
        Value(event.name()));
    return false;
}

std::shared_ptr<ZDMEvent> ZDMMeasurement::validatePurchaseEvent(const std::shared_ptr<ZDMEvent>& event) {
    if (event->name() != "_iap" || !ZDMAEU::isASRS()) return event;
    auto sandbox = withParameter(*event, "sandbox", 1);
    return sandbox ? sandbox : event;
}

void ZDMMeasurement::evaluationTimeFromRawEvents(const RawEvents& rawEvents, ZDMPBMeasurementBundle& bundle) {
    const auto db = database();
    const bool sessionStart =
        std::ranges::any_of(rawEvents, [](const auto& raw) { return raw->rawEvent()->name() == "_s"; });
    if (sessionStart) {
        const auto evaluator = audience();
        if (evaluator) evaluator->clearEvaluationResultsForSessionScopedFilters();
        const auto attributes =
            ZDMPBGetArray(&bundle, kBundleUserAttributes, &ZDMPBUserAttribute::messageClass())
                .value_or(Value::Array{});
        for (const auto& element : attributes) {
            const auto attribute = element.objectAs<ZDMPBUserAttribute>();
            if (evaluator && attribute &&
                !evaluator->evaluateFiltersForNanoUserProperty(*attribute, nullptr, std::nullopt))
                return;
        }
        Error error;
        if (!db->clearCurrentSessionCounts(&error)) {
            log(1, 23185, "Failed to clear event session counts. Error", Value(error.description));
            return;
        }
    }
    int64_t sum = 0;
    for (const auto& raw : rawEvents) {
        const auto& event = *raw->rawEvent();
        if (!event.parameter("_fr").isNull()) continue;
        if (const auto engagement = integerParameter(event, "_et")) sum += *engagement;
    }
    if (!updateUserEngagement(sum, bundle, false)) return;
    Error error;
    if (sessionStart && !db->deleteUserAttributeWithName("_se", &error)) {
        log(1, 23188, "Unable to delete session engagement property on session start. Error",
            Value(error.description));
        return;
    }
    updateUserEngagement(sum, bundle, true);
}

bool ZDMMeasurement::updateUserEngagement(int64_t amount, ZDMPBMeasurementBundle& bundle,
                                          bool sessionScoped) {
    if (amount < 0) {
        log(2, 23186, "User engagement time is negative.");
        return false;
    }
    if (amount == 0) return true;
    const auto db = database();
    const std::string name = sessionScoped ? "_se" : "_lte";
    Error error;
    const auto stored = db->userAttributeWithName(name, &error);
    if (!stored && error.code != 0) {
        log(1, 23187, "Failed to query for user engagement user property. Name, error", Value(name));
        return false;
    }
    int64_t total = amount;
    if (stored && stored->value() && stored->value()->isInt64()) total += stored->value()->int64Value();
    const double now = Clock::shared()->now();
    const auto attribute =
        ZDMUserAttribute::initWithOrigin("auto", name, ZDMValue::initWithInt64(total), now);
    if (!attribute || !setUserPropertyInDatabaseOnWorkerQueue(attribute)) return false;

    auto attributes = ZDMPBGetArray(&bundle, kBundleUserAttributes, &ZDMPBUserAttribute::messageClass())
                          .value_or(Value::Array{});
    bool found = false;
    for (auto& element : attributes) {
        const auto entry = element.objectAs<ZDMPBUserAttribute>();
        if (!entry || ZDMPBGetString(entry.get(), kAttributeName) != name) continue;
        // Array elements are shared; the stored copy is changed on a copy of its own.
        auto copy = ZDMPBUserAttribute::initWithBuffer(*entry->protoBuffer());
        ZDMPBSetInt64(copy.get(), kAttributeInt, total);
        ZDMPBSetInt64(copy.get(), kAttributeSetMillis, millis(now));
        element = Value(std::static_pointer_cast<const Object>(copy));
        found = true;
    }
    if (!found)
        attributes.emplace_back(std::static_pointer_cast<const Object>(attribute->protoUserAttribute()));
    ZDMPBSetArray(&bundle, kBundleUserAttributes, attributes);
    return true;
}

std::optional<ZDMMeasurement::Events> ZDMMeasurement::eventsAfterUpdatingEventAggregates(
    const Events& events, ZDMAudienceTimestampsCache* audienceTimestampsCache) {
    const auto db = database();
    const auto evaluator = audience();
    // A name's row is read at its first event and written once, after its last: nothing reads it in
    // between. The rows are written in the order of their names' last events, the order in which
    // writing each event's row would have left them.
    struct Counted {
        std::shared_ptr<ZDMEventAggregates> aggregates;
        size_t lastEvent;
    };
    std::unordered_map<std::string, Counted> counted;
    Events updated;
    for (const auto& event : events) {
        Error error;
        const auto found = counted.find(event->name());
        auto aggregates = found != counted.end() ? found->second.aggregates
                                                 : db->eventAggregatesWithName(event->name(), &error);
        if (!aggregates && error.code != 0) {
            log(1, 23107, "Failed to query event aggregates. Name, error", Value(event->name()));
            return std::nullopt;
        }
        if (aggregates) {
            // The pass's own events: none is shared with a caller, so the time is set in place.
            event->setPreviousTimestamp(aggregates->lastFireTimestamp());
            aggregates->incrementCurrentBundleCount();
            aggregates->incrementLifetimeCount();
            aggregates->incrementCurrentSessionCount();
            aggregates->setLastFireTimestamp(event->timestamp());
        } else {
            aggregates = ZDMEventAggregates::initWithName(event->name(), 1, 1, 1, event->timestamp());
        }
        if (!aggregates) {
            log(1, 23108, "Failed to update event aggregates. Error", Value(error.description));
            return std::nullopt;
        }
        counted.insert_or_assign(event->name(), Counted{aggregates, updated.size()});
        if (evaluator &&
            !evaluator->evaluateFiltersForEvent(*event, aggregates.get(), audienceTimestampsCache))
            return std::nullopt;
        updated.push_back(event);
    }
    std::vector<const Counted*> rows;
    for (const auto& [name, entry] : counted) rows.push_back(&entry);
    std::ranges::sort(rows, {}, &Counted::lastEvent);
    for (const Counted* row : rows) {
        Error error;
        if (!db->updateEventAggregates(row->aggregates.get(), &error)) {
            log(1, 23108, "Failed to update event aggregates. Error", Value(error.description));
            return std::nullopt;
        }
    }
    return updated;
}

bool ZDMMeasurement::updateAppMetadataForBundle(ZDMPBMeasurementBundle& bundle, double start, double end) {
    const auto db = database();
    Error error;
    auto metadata = db->queryAppMetadata(&error);
    if (!metadata) {
        log(1, 23111, "Unable to fetch app metadata for bundling events. Error", Value(error.description));
        return false;
    }
    const double previousEnd = metadata->lastBundleEndTimestamp();
    const double previousStart = metadata->lastBundleStartTimestamp();
    if (previousEnd > 0) ZDMPBSetInt64(&bundle, kBundlePreviousEndMillis, millis(previousEnd));
    if (previousStart > 0)
        ZDMPBSetInt64(&bundle, kBundlePreviousStartMillis, millis(previousStart));
    else if (previousEnd > 0)
        ZDMPBSetInt64(&bundle, kBundlePreviousStartMillis, millis(previousEnd));
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleStartTimestamp(start);
    metadata->setLastBundleEndTimestamp(end);
    ZDMPBSetInt32(&bundle, kBundleIndex, metadata->lastBundleIndex());
    if (!db->updateAppMetadata(&*metadata, &error)) {
        log(1, 23112, "Unable to update the app metadata. Error", Value(error.description));
        return false;
    }
    return true;
}

void ZDMMeasurement::addBundleMetadataIntoBundle(ZDMPBMeasurementBundle& bundle, double start, double end) {
    const auto config = remoteConfigInstance();
    if (config) {
        const auto ids = config->experimentIDs();
        if (!ids.empty()) {
            Value::Array array;
            for (int64_t id : ids) array.emplace_back(id);
            ZDMPBSetArray(&bundle, kBundleExperimentIDs, array);
        }
        const auto& persisted = persistedConfig();
        const auto sample = monitor()->monitoringDataForDispatchWithSamplePeriod(
            config->monitoringSamplePeriod(), persisted ? persisted->lastMonitorDataSampledTimestamp() : 0);
        if (sample && !sample->empty()) {
            ZDMPBSetString(&bundle, kBundleMonitoringData, *sample);
            if (persisted) persisted->setLastMonitorDataSampledTimestamp(Clock::shared()->now());
        }
        if (config->version() >= 0) ZDMPBSetInt64(&bundle, kBundleConfigVersion, config->version());
    }
    const auto appID = ZDMPBGetString(&bundle, kBundleAppID);
    if (!appID || appID->empty()) {
        const auto id = identity();
        std::string fallback = id ? id->appID() : std::string();
        if (!fallback.empty()) ZDMPBSetString(&bundle, kBundleAppID, fallback);
    }
    ZDMPBSetInt64(&bundle, kBundleStartMillis, millis(start));
    ZDMPBSetInt64(&bundle, kBundleEndMillis, millis(end));
}

bool ZDMMeasurement::bundleRawEvents() {
    const auto db = database();
    if (!db) return false;
    bool queued = false;
    bool setAside = false;
    const bool committed = db->performTransaction([&] {
        Error error;
        const auto next = db->nextMetadataFingerprintToProcess(&error);
        if (!next) {
            if (error.code == 0) return true;  // nothing to bundle: an empty pass, no failure
            log(1, 23095, "Unable to fetch next event metadata. Error", Value(error.description));
            return false;
        }
        const int64_t fingerprint = *next;
        int64_t lastRowRead = -1;
        const auto raw = rawEventsWithMetadataFingerprint(fingerprint, &lastRowRead);
        if (!raw) return false;
        if (raw->empty()) {
            if (lastRowRead < 0) return true;
            // Only rows that cannot be read: they go, and the groups behind them come next.
            setAside = ZDMDeleteProcessedRawEvents(*db, lastRowRead, fingerprint);
            return setAside;
        }
        auto bundle = db->queryRawEventsMetadataWithFingerprint(fingerprint, &error);
        if (!bundle) {
            log(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                Value(error.description));
            return false;
        }
        const auto processed = processRawEvents(*raw, fingerprint);
        if (!processed) return false;
        // Every event was rejected: the deletion of their rows is kept, no bundle is made.
        if (processed->empty()) return true;
        evaluationTimeFromRawEvents(*raw, *bundle);
        // One cache for the whole bundle: its events and then its user properties.
        const auto evaluator = audience();
        const auto cache = evaluator ? evaluator->makeTimestampsCache() : nullptr;
        const auto events = eventsAfterUpdatingEventAggregates(*processed, cache.get());
        if (!events) return false;

        bool realtime = false;
        for (const auto& event : *events) realtime = realtime || event->isRealtime();
        Data eventsField;
        const auto addEvent = [&](const Data& encoding) {
            putBytes(eventsField, kBundleEventKey, encoding.data(), encoding.size());
        };
        const auto config = remoteConfigInstance();
        if (config && config->isEventSamplingEnabled() && !monitor()->isDebugModeEnabled()) {
            WireEvents wire;
            for (const auto& event : *events) wire.push_back(event->protoEvent());
            auto sampled = sampleEvents(wire, &error);
            if (!sampled) return false;
            if (sampled->empty()) {
                log(5, 23159, "No events left after sampling. Dropping bundle");
                if (!ZDMDeleteProcessedRawEvents(*db, lastRowRead, fingerprint)) return false;
                queued = true;
                return true;
            }
            for (const auto& event : *sampled) {
                const auto encoding = event->protoBuffer();
                if (!encoding) return false;
                addEvent(*encoding);
            }
        } else {
            Data encoding;
            for (const auto& event : *events) {
                if (!ZDMEncodeEvent(*event, true, encoding)) return false;
                // Room for events the size of the first, with their keys and lengths, so that the
                // field seldom grows by copying.
                if (eventsField.empty()) eventsField.reserve(events->size() * (encoding.size() + 4));
                addEvent(encoding);
            }
        }

        double start = std::numeric_limits<double>::max();
        double end = std::numeric_limits<double>::min();
        for (const auto& record : *raw) {
            start = std::min(start, record->rawEvent()->timestamp());
            end = std::max(end, record->rawEvent()->timestamp());
        }
        if (!updateAppMetadataForBundle(*bundle, start, end)) return false;
        if (evaluator) {
            const auto attributes =
                ZDMPBGetArray(bundle.get(), kBundleUserAttributes, &ZDMPBUserAttribute::messageClass())
                    .value_or(Value::Array{});
            for (const auto& element : attributes) {
                const auto attribute = element.objectAs<ZDMPBUserAttribute>();
                if (attribute &&
                    !evaluator->evaluateFiltersForNanoUserProperty(*attribute, cache.get(), start))
                    return false;
            }
            std::vector<std::shared_ptr<ZDMPBAudienceLeafFilterResult>> results;
            if (!evaluator->resultsForBundling(&results)) {
                log(1, 23113, "Unable to read audience evaluation results");
                return false;
            }
            if (!results.empty()) {
                Value::Array array;
                for (const auto& result : results)
                    array.emplace_back(std::static_pointer_cast<const Object>(result));
                ZDMPBSetArray(bundle.get(), kBundleAudienceResults, array);
            }
        }
        addBundleMetadataIntoBundle(*bundle, start, end);
        if (!(config && config->sessionStitchingTokenFeatureEnabled() &&
              !ZDMConsentSettingsUtil::isAnalyticsStorageDenied()) &&
            ZDMPBHasField(bundle.get(), kBundleSessionStitchingToken))
            ZDMPBClearField(bundle.get(), kBundleSessionStitchingToken);
        const auto encoding = encodingWithEvents(*bundle, eventsField);
        if (!encoding || !db->insertBundle(bundle.get(), *encoding, realtime, &error)) {
            log(1, 23115, "Unable to insert bundle. Error", Value(error.description));
            return false;
        }
        log(8, 23221, ZDMConsentSettingsUtil::description());
        log(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
            Value(static_cast<int64_t>(ZDMPBGetInt32(bundle.get(), kBundleIndex))));
        if (!ZDMDeleteProcessedRawEvents(*db, lastRowRead, fingerprint)) return false;
        queued = true;
        return true;
    });
    if (!committed) return false;
    if (queued) setSuspendedUploadTimestamp(0);
    return queued || setAside;
}
