// The event-aggregate, user-property and conditional-user-property operations of the measurement
// database.
#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "measurement/foundation/ZDMConditionalUserProperty.h"
#include "measurement/foundation/ZDMDataTypeValidator.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMNameMaps.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/dispatch/Clock.h"

namespace {

using Record = ZDMDatabase::Record;

constexpr const char* kEventsTable = "events";
constexpr const char* kUserAttributesTable = "user_attributes";
constexpr const char* kConditionalPropertiesTable = "conditional_properties";
// Row cap for the upserts and full-table reads below; containsEventAggregatesWithName also bounds
// its kept names at twice this value.
constexpr int64_t kMaxRowsPerNameTable = 1000;

// sqlite's LIKE takes "_" and "%" as wildcards; a name or origin given by a caller is matched
// literally, so those and the escape character itself are escaped with "!".
std::string likeLiteral(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        // Each special character is preceded by "!", e.g. "_ltv_" becomes "!_ltv!_", which matches
        // only the literal text under ESCAPE '!'.
        if (c == '!' || c == '_' || c == '%') escaped += '!';
        escaped += c;
    }
    return escaped;
}

// A user property value or a conditional property value as a column: the text of a string, the
// number of a double, the int64 of anything else.
Value storedValue(const ZDMValue& value) {
    // The string test comes first, so a value that yields text is stored as text even if a later
    // test would also hold.
    if (auto text = value.stringValue()) return Value(*text);
    if (value.isDouble()) return Value(value.doubleValue());
    return Value(value.int64Value());
}

std::optional<std::shared_ptr<ZDMEventAggregates>> eventAggregatesFromRow(const Record& row, Error*) {
    const std::string* name = row["name"].asString();
    // A missing name becomes the empty string and missing counts become 0, narrowed to int32; if
    // initWithName refuses these, the row is refused, and the Error is not set here.
    auto aggregates = ZDMEventAggregates::initWithName(
        name ? *name : std::string(), static_cast<int32_t>(row["lifetime_count"].integerOr(0)),
        static_cast<int32_t>(row["current_bundle_count"].integerOr(0)),
        static_cast<int32_t>(row["current_session_count"].integerOr(0)),
        row["last_fire_timestamp"].realOr(0));
    if (!aggregates) return std::nullopt;
    aggregates->setLastBundledTimestamp(row["last_bundled_timestamp"].realOr(0.0));
    // The sampled complex event ID is copied only when the column holds a number, so a null column
    // leaves the object's own default.
    if (row["last_sampled_complex_event_id"].isNumber())
        aggregates->setLastSampledComplexEventID(row["last_sampled_complex_event_id"]);
    // A missing sampling rate reads as 1; the other missing fields read as 0 or false.
    aggregates->setLastSamplingRate(static_cast<int32_t>(row["last_sampling_rate"].integerOr(1)));
    aggregates->setLastExemptFromSampling(row["last_exempt_from_sampling"].integerOr(0) != 0);
    aggregates->setLastBundledDay(static_cast<int32_t>(row["last_bundled_day"].integerOr(0)));
    return aggregates;
}

std::optional<std::shared_ptr<ZDMUserAttribute>> userAttributeFromRow(const Record& row, Error*) {
    // A row whose value column does not convert is refused; missing origin and name become empty
    // strings.
    auto value = ZDMValue::valueFromObject(row["value"]);
    if (!value) return std::nullopt;
    auto attribute = ZDMUserAttribute::initWithOrigin(row["origin"].stringOr(""), row["name"].stringOr(""),
                                                      std::move(value), row["set_timestamp"].realOr(0));
    if (!attribute) return std::nullopt;
    return attribute;
}

// Each of the three events is optional; one that is stored but does not decode refuses the row.
bool readStoredEvent(const Record& row, std::string_view column,
                     void (ZDMConditionalUserProperty::*set)(std::shared_ptr<ZDMEvent>),
                     ZDMConditionalUserProperty& property, Error* error);

std::optional<std::shared_ptr<ZDMConditionalUserProperty>> conditionalPropertyFromRow(const Record& row,
                                                                                      Error* error) {
    auto property = std::make_shared<ZDMConditionalUserProperty>();
    property->setName(row["name"].stringOr(""));
    property->setOrigin(row["origin"].stringOr(""));
    // The value is set even when it does not convert, unlike user attributes, which refuse such a
    // row.
    property->setValue(ZDMValue::valueFromObject(row["value"]));
    property->setTriggerTimeout(row["trigger_timeout"].realOr(0));
    property->setTimeToLive(row["time_to_live"].realOr(0));
    if (const std::string* trigger = row["trigger_event_name"].asString())
        property->setTriggerEventName(*trigger);
    // The events are read in this order and the first that fails stops the rest, leaving its error
    // and refusing the whole row.
    if (!readStoredEvent(row, "triggered_event", &ZDMConditionalUserProperty::setTriggeredEvent, *property,
                         error) ||
        !readStoredEvent(row, "timed_out_event", &ZDMConditionalUserProperty::setTimedOutEvent, *property,
                         error) ||
        !readStoredEvent(row, "expired_event", &ZDMConditionalUserProperty::setExpiredEvent, *property,
                         error))
        return std::nullopt;
    property->setActive(row["active"].integerOr(0) != 0);
    property->setCreationTimestamp(row["creation_timestamp"].realOr(0));
    property->setTriggeredTimestamp(row["triggered_timestamp"].realOr(0));
    return property;
}

bool readStoredEvent(const Record& row, std::string_view column,
                     void (ZDMConditionalUserProperty::*set)(std::shared_ptr<ZDMEvent>),
                     ZDMConditionalUserProperty& property, Error* error) {
    const Value& stored = row[column];
    // A null column means no event was stored, which is accepted.
    if (stored.isNull()) return true;
    auto event = ZDMDatabase::eventFromStoredObject(stored, error);
    if (!event) return false;
    (property.*set)(std::move(event));
    return true;
}

std::optional<Record> conditionalPropertyRow(const ZDMConditionalUserProperty* property, Error* error) {
    // Checks run in order and the first failure sets error code 3 and refuses the property; the
    // later checks dereference property only after the first passed.
    if (!ZDMCheckObjectOrSetError(
            property, error, 3,
            "Received empty conditional user property for getting dictionary representation") ||
        !ZDMCheckLengthOrSetError(
            property->name().size(), error, 3,
            "Received conditional user property with empty name for getting dictionary representation") ||
        !ZDMCheckLengthOrSetError(
            property->origin().size(), error, 3,
            "Received conditional user property with empty origin for getting dictionary representation") ||
        !ZDMCheckObjectOrSetError(
            property->value(), error, 3,
            "Received conditional user property with nil value for getting dictionary representation"))
        return std::nullopt;
    Record row{{"name", Value(property->name())},
               {"origin", Value(property->origin())},
               {"value", storedValue(*property->value())},
               {"creation_timestamp", Value(property->creationTimestamp())},
               {"active", Value(property->isActive())},
               {"trigger_timeout", Value(property->triggerTimeout())},
               {"triggered_timestamp", Value(property->triggeredTimestamp())},
               {"time_to_live", Value(property->timeToLive())}};
    // The trigger event name column is left out when the name is empty, so the replacing write
    // clears any stored name.
    if (!property->triggerEventName().empty())
        row.set("trigger_event_name", Value(property->triggerEventName()));
    const std::pair<const char*, const std::shared_ptr<ZDMEvent>*> events[] = {
        {"triggered_event", &property->triggeredEvent()},
        {"timed_out_event", &property->timedOutEvent()},
        {"expired_event", &property->expiredEvent()}};
    // An event is written only when present and its proto encodes; otherwise its column is absent
    // and the write clears it.
    for (const auto& [column, event] : events)
        if (*event)
            if (auto encoding = (*event)->protoEvent()->protoBuffer())
                row.set(column, Value(std::move(*encoding)));
    return row;
}

}  // namespace

std::shared_ptr<ZDMEvent> ZDMDatabase::eventFromStoredObject(const Value& object, Error* error) {
    const Data* data = object.asData();
    // Each of the three steps sets error code 2 on failure: the object must be Data, the bytes
    // must parse, and the proto must build an event.
    if (!ZDMCheckConditionOrSetError(data != nullptr, error, 2,
                                     "Failed to convert data to an event. Data must be a NSData instance"))
        return nullptr;
    auto proto = ZDMPBEvent::initWithBuffer(*data);
    if (!ZDMCheckObjectOrSetError(proto, error, 2, "Failed to parse event from data")) return nullptr;
    auto event = ZDMEvent::initWithEventProto(proto.get());
    // A failed build returns the null event with the error set.
    ZDMCheckObjectOrSetError(event, error, 2, "Failed to initialize event from proto data");
    return event;
}

std::optional<int64_t> ZDMDatabase::countForQuery(const std::string& query, const Value::Array& values,
                                                  Error* error) {
    // Empty when there is no store or the query yields no number; otherwise the number is read as
    // an integer.
    if (!sqliteStore_) return std::nullopt;
    auto number = sqliteStore_->numberForQuery(query, values, error);
    if (!number) return std::nullopt;
    return number->asInteger();
}

// Event aggregates.

std::optional<int64_t> ZDMDatabase::publicEventCount(Error* error) {
    // The pattern "!_%" with escape "!" matches names that begin with a literal underscore, so
    // only names not starting with "_" are counted.
    return countForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
}

std::optional<std::vector<std::shared_ptr<ZDMEventAggregates>>> ZDMDatabase::allEventAggregates(
    Error* error) {
    // Reads at most kMaxRowsPerNameTable rows, each converted by eventAggregatesFromRow.
    return allDataTypesFromTableWithName<std::shared_ptr<ZDMEventAggregates>>(
        kEventsTable, kMaxRowsPerNameTable, error, eventAggregatesFromRow);
}

std::shared_ptr<ZDMEventAggregates> ZDMDatabase::eventAggregatesWithName(const std::string& name,
                                                                         Error* error) {
    auto records = dataTypesFromTableWithName<std::shared_ptr<ZDMEventAggregates>>(
        kEventsTable, "name", Value(name), error, eventAggregatesFromRow);
    // nullptr means either no row or a failed read; only the error tells them apart.
    return records && !records->empty() ? records->front() : nullptr;
}

std::optional<bool> ZDMDatabase::containsEventAggregatesWithName(const std::string& name, Error* error) {
    // With no store the answer is false, not empty.
    if (!sqliteStore_) return false;
    const ReadStamp stamp = currentReadStamp();
    // A name answered earlier under a read stamp that currentKept accepts is returned from the
    // kept map, whether the answer was true or false.
    if (const auto* kept = currentKept(keptEventNames_, stamp))
        if (const auto found = kept->known.find(name); found != kept->known.end()) return found->second;
    // Never destroyed: the worker queue may still write an event while the process exits.
    static const std::string* query = new std::string(
        "SELECT name, lifetime_count, current_bundle_count, current_session_count FROM events WHERE name = "
        "?");
    // The query reads only the columns that initWithName checks, so validating a row costs no full
    // record.
    sqlite3_stmt* statement = sqliteStore_->statementForQuery(*query, {Value(name)}, error);
    if (!statement) return std::nullopt;
    const auto column = [&](int index) {
        return ZDMSqliteStore::valueAtColumn(index, statement).value_or(Value());
    };
    const auto count = [&](int index) { return static_cast<int32_t>(column(index).integerOr(0)); };
    // rows notes that any row was stepped; record notes that a row passed the same construction as
    // a full read.
    bool rows = false, record = false;
    int stepped;
    // Stepping stops at the first row that builds a record, at the end of the rows, or at a step
    // error.
    while (!record && (stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        rows = true;
        // The checks a record is made with, so that a row the full read refuses is refused here too.
        record = ZDMEventAggregates::initWithName(column(0).stringOr(""), count(1), count(2), count(3), 0) !=
                 nullptr;
    }
    // If the loop stopped on a record, stepped is SQLITE_ROW, so a record alone counts as a
    // complete read; otherwise only SQLITE_DONE does.
    const bool read = record || stepped == SQLITE_DONE;
    if (!read) sqliteStore_->setDatabaseError(error, "query records");
    // The statement is cleaned up before either failure return, so each statement obtained here is
    // cleaned up once.
    sqliteStore_->cleanUpStatement(statement, *query);
    if (!read) return std::nullopt;
    // Rows exist but none would build: reported as error 2 and not kept, matching a full read's
    // refusal.
    if (rows && !record) {
        ZDMSetError(error, 2, "Failed to initialize data types from dictionaries");
        return std::nullopt;
    }
    // Names that are not stored are kept too, within a bound: an app may log many.
    if (!keptEventNames_ || keptEventNames_->known.size() >= 2 * kMaxRowsPerNameTable)
        keptEventNames_ = KeptEventNames{{}, stamp};
    keptEventNames_->known.emplace(name, record);
    return record;
}

bool ZDMDatabase::updateEventAggregates(const ZDMEventAggregates* aggregates, Error* error) {
    // A null object fails with code 3 and an empty name with code 1; both return false before any
    // write.
    if (!ZDMCheckObjectOrSetError(
            aggregates, error, 3,
            "Received empty event aggregates object for getting dictionary representation") ||
        !ZDMCheckLengthOrSetError(
            aggregates->name().size(), error, 1,
            "Received event aggregates object with empty name for getting dictionary representation"))
        return false;
    Record row{{"name", Value(aggregates->name())},
               {"lifetime_count", Value(aggregates->lifetimeCount())},
               {"current_bundle_count", Value(aggregates->currentBundleCount())},
               {"last_fire_timestamp", Value(aggregates->lastFireTimestamp())},
               {"last_bundled_timestamp", Value(aggregates->lastBundledTimestamp())},
               {"last_sampling_rate", Value(aggregates->lastSamplingRate())},
               {"last_exempt_from_sampling", Value(aggregates->lastExemptFromSampling())},
               {"last_bundled_day", Value(aggregates->lastBundledDay())},
               {"current_session_count", Value(aggregates->currentSessionCount())}};
    // The sampled complex event ID column is written only when the ID is not null.
    if (!aggregates->lastSampledComplexEventID().isNull())
        row.set("last_sampled_complex_event_id", aggregates->lastSampledComplexEventID());
    // The write drops the kept names as every write of the table does; only this name's row changes.
    auto kept = std::exchange(keptEventNames_, std::nullopt);
    const bool written =
        upsertDataType(row, kEventsTable, "name", Value(aggregates->name()), kMaxRowsPerNameTable, error);
    if (kept) {
        kept->known.erase(aggregates->name());
        keptEventNames_ = std::move(kept);
    }
    return written;
}

bool ZDMDatabase::clearCurrentSessionCounts(Error* error) {
    // willWriteTable is called before the update, even when there is no store and false is
    // returned.
    willWriteTable(kEventsTable);
    // Sets current_session_count to 0 in every row of the events table.
    return sqliteStore_ && sqliteStore_->updateAllRecordsInTableWithName(
                               kEventsTable, "current_session_count", Value(0), error);
}

// User properties.

std::optional<int64_t> ZDMDatabase::publicUserAttributeCount(Error* error) {
    // Same underscore exclusion as publicEventCount, applied to user property names.
    return countForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {},
                         error);
}

std::optional<int64_t> ZDMDatabase::userAttributeCountForOrigin(const std::string& origin, Error* error) {
    // An empty origin is refused with code 1 before any query.
    if (!ZDMCheckLengthOrSetError(origin.size(), error, 1,
                                  "Received empty user property origin for count query"))
        return std::nullopt;
    return countForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)}, error);
}

std::optional<bool> ZDMDatabase::containsUserAttributeWithName(const std::string& name, Error* error) {
    if (!ZDMCheckLengthOrSetError(name.size(), error, 1,
                                  "Received empty user property name for exists query"))
        return std::nullopt;
    // EXISTS yields a single true or false, so the query answers without reading the row.
    return booleanForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                           {Value(name)}, error);
}

std::shared_ptr<ZDMUserAttribute> ZDMDatabase::userAttributeWithName(const std::string& name, Error* error) {
    auto records = dataTypesFromTableWithName<std::shared_ptr<ZDMUserAttribute>>(
        kUserAttributesTable, "name", Value(name), error, userAttributeFromRow);
    // nullptr means either no such property or a failed read.
    return records && !records->empty() ? records->front() : nullptr;
}

std::optional<std::vector<std::shared_ptr<ZDMUserAttribute>>> ZDMDatabase::userAttributesIncludingInternal(
    bool includeInternal, Error* error) {
    auto attributes = allUserAttributes(error);
    // A failed read or includeInternal returns the list unfiltered.
    if (!attributes || includeInternal) return attributes;
    // The filter works on the returned vector, so the kept list in allUserAttributes keeps
    // internal names.
    std::erase_if(*attributes, [](const std::shared_ptr<ZDMUserAttribute>& attribute) {
        const std::string& name = attribute->name();
        // Names starting with "_", names with a reserved prefix, and keys of the
        // public-to-internal name map are removed.
        return name.starts_with('_') || ZDMDataTypeValidator::hasReservedPrefixes(name) ||
               ZDMPublicToInternalUserPropertyNameMap().contains(name);
    });
    return attributes;
}

std::optional<ZDMDatabase::UserAttributesAndName> ZDMDatabase::userAttributesNotingName(
    const std::string& name, Error* error) {
    bool complete = false;
    auto attributes = allUserAttributes(error, &complete);
    if (!attributes) return std::nullopt;
    const bool listed = std::ranges::any_of(
        *attributes,
        [&](const std::shared_ptr<ZDMUserAttribute>& attribute) { return attribute->name() == name; });
    // Only when the list may be partial is the name checked by a direct query; that call passes no
    // Error, and a failed query counts as not stored.
    const bool stored = listed || (!complete && containsUserAttributeWithName(name).value_or(false));
    return UserAttributesAndName{std::move(*attributes), stored};
}

std::optional<std::vector<std::shared_ptr<ZDMUserAttribute>>> ZDMDatabase::allUserAttributes(Error* error,
                                                                                             bool* complete) {
    // Every event's metadata carries them: most events find them as the last one left them.
    const ReadStamp stamp = currentReadStamp();
    const auto& kept = keptUserAttributes_;
    // A kept list under a current stamp is returned as a copy, with the completeness recorded when
    // it was read.
    if (kept && isCurrent(kept->stamp, stamp)) {
        if (complete) *complete = kept->complete;
        return kept->attributes;
    }
    // The stale list is dropped before reading so a failed read leaves nothing kept.
    keptUserAttributes_.reset();
    int64_t rows = 0;
    bool converted = true;
    auto attributes = allDataTypesFromTableWithName<std::shared_ptr<ZDMUserAttribute>>(
        kUserAttributesTable, kMaxRowsPerNameTable, error, [&](const Record& row, Error* rowError) {
            ++rows;
            auto attribute = userAttributeFromRow(row, rowError);
            converted = converted && attribute;
            return attribute;
        });
    // Reaching the cap means rows may have been left out, e.g. 1000 rows read gives complete false
    // even if all converted.
    const bool whole = converted && rows < kMaxRowsPerNameTable;
    if (complete) *complete = whole;
    // The list is kept only when the read succeeded and the stamp's data version is not negative.
    if (attributes && stamp.dataVersion >= 0)
        keptUserAttributes_ = KeptUserAttributes{*attributes, whole, stamp};
    return attributes;
}

std::optional<std::vector<std::shared_ptr<ZDMUserAttribute>>> ZDMDatabase::allLifetimeValueUserAttributes(
    Error* error) {
    if (!sqliteStore_) return std::nullopt;
    // Names must begin with the literal "_ltv_"; rows come newest set_timestamp first, uncapped
    // and not kept, and any row that fails to convert fails the whole read.
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT * FROM user_attributes WHERE name LIKE ? || '%' ESCAPE '!' ORDER BY set_timestamp DESC",
        {Value(likeLiteral("_ltv_"))}, error);
    if (!rows) return std::nullopt;
    std::vector<std::shared_ptr<ZDMUserAttribute>> attributes;
    for (const Record& row : *rows) {
        auto attribute = userAttributeFromRow(row, error);
        if (!attribute) return std::nullopt;
        attributes.push_back(std::move(*attribute));
    }
    return attributes;
}

bool ZDMDatabase::updateUserAttribute(const ZDMUserAttribute* attribute, Error* error) {
    // Checks in order: a null attribute or empty origin fails with code 3, an empty name with code
    // 1, and a null value with code 3.
    if (!ZDMCheckObjectOrSetError(attribute, error, 3,
                                  "Received empty user property for getting dictionary representation") ||
        !ZDMCheckLengthOrSetError(
            attribute->origin().size(), error, 3,
            "Received user property with empty origin for getting dictionary representation") ||
        !ZDMCheckLengthOrSetError(
            attribute->name().size(), error, 1,
            "Received user property with empty name for getting dictionary representation") ||
        !ZDMCheckObjectOrSetError(
            attribute->value(), error, 3,
            "Received user property with nil value for getting dictionary representation"))
        return false;
    const auto text = attribute->value()->stringValue();
    // Only a string value can be empty; numbers pass this check.
    if (!ZDMCheckConditionOrSetError(!text || !text->empty(), error, 1,
                                     "Received empty string value for user property"))
        return false;
    const Record row{{"origin", Value(attribute->origin())},
                     {"name", Value(attribute->name())},
                     {"value", storedValue(*attribute->value())},
                     {"set_timestamp", Value(attribute->lastSetTimestamp())}};
    // The kept list is dropped before the write, even if the write then fails, so the next
    // allUserAttributes reads the table again.
    keptUserAttributes_.reset();
    return upsertDataType(row, kUserAttributesTable, "name", Value(attribute->name()), kMaxRowsPerNameTable,
                          error);
}

bool ZDMDatabase::deleteUserAttributeWithName(const std::string& name, Error* error) {
    // Dropped before the delete for the same reason; false without a store.
    keptUserAttributes_.reset();
    return sqliteStore_ &&
           sqliteStore_->deleteRecordFromTableWithName(kUserAttributesTable, "name", Value(name), error);
}

// Conditional user properties.

std::shared_ptr<ZDMConditionalUserProperty> ZDMDatabase::conditionalUserPropertyWithName(
    const std::string& name, Error* error) {
    auto records = dataTypesFromTableWithName<std::shared_ptr<ZDMConditionalUserProperty>>(
        kConditionalPropertiesTable, "name", Value(name), error, conditionalPropertyFromRow);
    // nullptr means either no such property or a failed read.
    return records && !records->empty() ? records->front() : nullptr;
}

bool ZDMDatabase::updateConditionalUserProperty(const ZDMConditionalUserProperty* property, Error* error) {
    // property is used for the key only after its row was built, which requires it to be non-null.
    const auto row = conditionalPropertyRow(property, error);
    // The write replaces the whole row, so a column left out of the record is cleared.
    return row && upsertDataType(*row, kConditionalPropertiesTable, "name", Value(property->name()),
                                 kMaxRowsPerNameTable, error);
}

bool ZDMDatabase::deleteConditionalUserPropertyWithName(const std::string& name, Error* error) {
    // willWriteTable is called before the delete, even when there is no store and false is
    // returned.
    willWriteTable(kConditionalPropertiesTable);
    return sqliteStore_ && sqliteStore_->deleteRecordFromTableWithName(kConditionalPropertiesTable, "name",
                                                                       Value(name), error);
}

bool ZDMDatabase::mayHoldConditionalUserProperties() {
    if (!sqliteStore_) return true;
    const ReadStamp stamp = currentReadStamp();
    // A kept answer under a current stamp skips the query.
    if (const auto* kept = currentKept(keptConditionalPropertiesPresence_, stamp)) return kept->any;
    // Unanswered, the table may hold anything: the query itself then meets and reports the fault.
    const auto any = booleanForQuery("SELECT EXISTS (SELECT 1 FROM conditional_properties)", {}, nullptr);
    // A failed query gives true and keeps nothing, so the next call asks again.
    if (!any) return true;
    keptConditionalPropertiesPresence_ = KeptConditionalPropertiesPresence{*any, stamp};
    return *any;
}

std::optional<ZDMDatabase::ConditionalUserProperties> ZDMDatabase::timedOutConditionalUserPropertiesWithError(
    Error* error) {
    // When the table is known empty, an empty list is returned without querying.
    if (!mayHoldConditionalUserProperties()) return ConditionalUserProperties();
    // Timed out: inactive and created more than trigger_timeout seconds from now, e.g. created
    // 100, timeout 30, now 140 gives 40 > 30.
    return conditionalUserPropertiesWithCondition(
        "active=0 and abs(? - creation_timestamp) > trigger_timeout", {Value(Clock::shared()->now())}, error);
}

std::optional<ZDMDatabase::ConditionalUserProperties> ZDMDatabase::expiredConditionalUserPropertiesWithError(
    Error* error) {
    if (!mayHoldConditionalUserProperties()) return ConditionalUserProperties();
    // Expired: active and triggered more than time_to_live from now, e.g. triggered 200, ttl 50,
    // now 260 gives 60 > 50.
    return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                  {Value(Clock::shared()->now())}, error);
}

std::optional<ZDMDatabase::ConditionalUserProperties>
ZDMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName, Error* error) {
    // An empty event name is refused with code 1 before the emptiness check.
    if (!ZDMCheckLengthOrSetError(
            eventName.size(), error, 1,
            "Received nil/empty event name for querying triggered conditional user properties"))
        return std::nullopt;
    if (!mayHoldConditionalUserProperties()) return ConditionalUserProperties();
    // Triggered is the inclusive opposite of timed out: inactive, matching trigger name, and
    // within trigger_timeout of creation, e.g. created 100, timeout 30, now 130 still counts.
    return conditionalUserPropertiesWithCondition(
        "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
        {Value(eventName), Value(Clock::shared()->now())}, error);
}

std::optional<ZDMDatabase::ConditionalUserProperties> ZDMDatabase::conditionalUserPropertiesWithPrefix(
    const std::string& prefix, const std::string& origin, Error* error) {
    std::string condition;
    Value::Array values;
    // The origin has no wildcard appended, so it must match whole, though sqlite's default LIKE
    // ignores ASCII case.
    if (!origin.empty()) {
        condition = "origin LIKE ? ESCAPE '!'";
        values.push_back(Value(likeLiteral(origin)));
    }
    if (!prefix.empty()) {
        // With both given, e.g. origin "app" and prefix "_x", the condition joins both LIKE
        // clauses with AND and binds "app" then "!_x".
        condition += std::string(condition.empty() ? "" : " AND ") + "name LIKE ? || '%' ESCAPE '!'";
        values.push_back(Value(likeLiteral(prefix)));
    }
    // With neither given, "1 == 1" selects every row.
    return conditionalUserPropertiesWithCondition(condition.empty() ? "1 == 1" : condition, values, error);
}

std::optional<ZDMDatabase::ConditionalUserProperties> ZDMDatabase::conditionalUserPropertiesWithCondition(
    const std::string& condition, const Value::Array& parameterValues, Error* error) {
    // An empty condition fails with code 1; a missing store returns empty without an error.
    if (!ZDMCheckLengthOrSetError(condition.size(), error, 1,
                                  "Received empty condition for querying a conditional user property") ||
        !sqliteStore_)
        return std::nullopt;
    auto rows = sqliteStore_->recordsForQuery(
        std::string("SELECT rowid, * FROM ") + kConditionalPropertiesTable + " WHERE " + condition,
        parameterValues, error);
    if (!rows) return std::nullopt;
    ConditionalUserProperties properties;
    // Any row that does not convert fails the whole call, leaving that row's error.
    for (const Record& row : *rows) {
        auto property = conditionalPropertyFromRow(row, error);
        if (!property) return std::nullopt;
        properties.push_back(std::move(*property));
    }
    return properties;
}
