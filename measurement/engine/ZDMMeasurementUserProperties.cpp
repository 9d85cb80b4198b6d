// The engine's user-property operations on the worker queue: every property the engine or the app
// sets goes through one gate that keeps the per-origin limits and the user-ID rules.
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMDebugDescription.h"
#include "measurement/foundation/ZDMErrorEventParameters.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/Clock.h"

using zdm_engine::engineMonitor;

namespace {
// Wraps the name from ZDMUserPropertyNameForLog in a Value, so every log line below shows a
// property name in the same form.
Value nameForLog(const std::string& name) {
    return Value(ZDMUserPropertyNameForLog(Value(name)));
}

// A null value reads as empty text, so two values that are both null compare equal below and log
// as blank.
std::string valueText(const std::shared_ptr<const ZDMValue>& value) {
    return value ? value->description() : std::string();
}
}  // namespace

// Drops a null attribute, and while analytics is disabled only logs; otherwise it hands over to
// the database gate and ignores whether the write happened.
void ZDMMeasurement::setUserAttributeOnWorkerQueue(const std::shared_ptr<ZDMUserAttribute>& attribute) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
    if (!attribute) return;
    if (!isEnabled()) {
        engineMonitor().logWithLevel(7, 23081, "Analytics is disabled. User property not set");
        return;
    }
    setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

// Returns true only when the row was written. The steps run in this order: existence check,
// user-ID change, limit check for new names only, then the write. If the existence query fails,
// the write is refused, because the limit could not be checked.
bool ZDMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<ZDMUserAttribute>& attribute) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
    const auto db = database();
    if (!attribute || !db) return false;
    Error error;
    const auto exists = db->containsUserAttributeWithName(attribute->name(), &error);
    if (!exists) {
        engineMonitor().logWithLevel(1, 23082, "Unable to query existence of user property. Name, error",
                                     nameForLog(attribute->name()), Value(error.description));
        return false;
    }
    // Only an existing "_id" replaced by a different value resets the stitching token and deletes
    // "_lair". The values are compared by their description text, and a stored row that cannot be
    // read counts as different. Setting "_id" for the first time resets neither.
    if (*exists && attribute->name() == "_id") {
        // A different user on this install: the stitching token and the reset mark belong to the old one.
        const auto stored = db->userAttributeWithName("_id");
        if (!stored || valueText(stored->value()) != valueText(attribute->value())) {
            if (const auto id = identity()) id->resetSessionStitchingToken();
            db->deleteUserAttributeWithName("_lair");
        }
    }
    // Only a new name is counted against a limit, so overwriting an existing property is never
    // refused here. Public properties share the remote configuration's limit across all of them;
    // the others are capped per origin at kMaxUserPropertiesPerOrigin.
    if (!*exists) {
        Error countError;
        std::optional<int64_t> count;
        int64_t limit = kMaxUserPropertiesPerOrigin;
        if (attribute->isPublic()) {
            count = db->publicUserAttributeCount(&countError);
            limit = remoteConfigInstance()->maxPublicUserProperties();
        } else {
            count = db->userAttributeCountForOrigin(attribute->origin(), &countError);
        }
        // A count that does not come back refuses the write just as a full count does. With a
        // limit of 25, a count of 25 is refused, and a count of 24 is written and makes 25. Only a
        // failed count with an error description is logged as a store failure; every other refusal
        // is logged and recorded as reaching the limit.
        if (!count || *count >= limit) {
            if (!count && !countError.description.empty()) {
                engineMonitor().logWithLevel(1, 23083, "Unable to query user property count. Origin, error",
                                             Value(attribute->origin()), Value(countError.description));
            } else {
                engineMonitor().logWithLevel(3, 23084,
                                             "Unable to set user property. Reached limit on set user "
                                             "properties for origin. Origin, name, value",
                                             Value(attribute->origin()), nameForLog(attribute->name()),
                                             Value(valueText(attribute->value())));
                ZDMLogErrorEvent(9);
            }
            return false;
        }
    }
    if (!db->updateUserAttribute(attribute.get(), &error)) {
        engineMonitor().logWithLevel(1, 23085, "Unable to set user property. Name, value, error",
                                     nameForLog(attribute->name()), Value(valueText(attribute->value())),
                                     Value(error.description));
        return false;
    }
    engineMonitor().logWithLevel(7, 23087, "User property set. Name, value", nameForLog(attribute->name()),
                                 Value(valueText(attribute->value())));
    return true;
}

void ZDMMeasurement::removeUserAttributeOnWorkerQueue(const std::shared_ptr<ZDMUserAttribute>& attribute) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
    if (!attribute) return;
    if (!isEnabled()) {
        engineMonitor().logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
        return;
    }
    const auto db = database();
    if (!db) return;
    // The stitching token is reset before the delete is tried, and whether or not it succeeds.
    if (attribute->name() == "_id")
        if (const auto id = identity()) id->resetSessionStitchingToken();
    Error error;
    // A delete that reports failure but leaves no error description is still logged as removed.
    if (db->deleteUserAttributeWithName(attribute->name(), &error) || error.description.empty()) {
        engineMonitor().logWithLevel(7, 23078, "User property removed. Name", nameForLog(attribute->name()));
    } else {
        engineMonitor().logWithLevel(1, 23077, "Unable to remove user property. Name, error",
                                     nameForLog(attribute->name()), Value(error.description));
    }
}

// The count is stored as a number and handed out as decimal text; a stored value that is not an
// integer reads as absent.
std::optional<std::string> ZDMMeasurement::previousFirstOpenCount() {
    const auto stored = persistedConfig_->previousFirstOpenCount();
    if (!stored) return std::nullopt;
    const auto number = stored->asInteger();
    return number ? std::optional(std::to_string(*number)) : std::nullopt;
}

void ZDMMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
    if (!count) {
        persistedConfig_->setPreviousFirstOpenCount(std::nullopt);
        return;
    }
    // Text that is not a number reads as 0, as a plain integer conversion would.
    int64_t value = 0;
    // std::stoll reads a leading number and ignores the rest, so "12abc" gives 12; a value out of
    // the int64 range throws and also gives 0.
    try {
        value = std::stoll(*count);
    } catch (...) {
        value = 0;
    }
    persistedConfig_->setPreviousFirstOpenCount(Value(value));
}

// "_lair" is set to 1 at most once per user, only when "_id" exists and no "_lair" is stored. A
// lookup that fails with an error description skips the set. The identity flag is cleared even if
// the set was refused.
void ZDMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
    const auto db = database();
    if (!db || !hasUserPropertyUserIDOnWorkerQueue()) return;
    Error error;
    const auto existing = db->userAttributeWithName("_lair", &error);
    if (existing || !error.description.empty()) return;
    setUserAttributeOnWorkerQueue(ZDMUserAttribute::initWithOrigin(
        "auto", "_lair", ZDMValue::initWithInt64(1), Clock::shared()->now()));
    if (const auto id = identity()) id->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

// A failed query counts as no user ID.
bool ZDMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
    const auto db = database();
    return db && db->containsUserAttributeWithName("_id").value_or(false);
}
