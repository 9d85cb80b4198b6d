/*
 * Keeps conditional user properties: records that put a user property in force either at once or
 * when an event of a named trigger arrives, and take it away again on time-out, expiry or an
 * explicit clear. The public setters validate and copy the request on the caller's thread and then
 * schedule it on the engine's worker queue, where a record with a value is set and one without a
 * value is removed, each inside a database transaction. processEventOnWorkerQueue runs, in one
 * transaction, the removal of timed-out records, then of expired records, then the activation of
 * records waiting on the event's name. Events made from the records' stored templates reach the
 * engine only after a commit. The engine is held weakly behind a mutex; until setEngine gives one,
 * nothing is scheduled, queried or written.
 */
#include "measurement/audiences/conditional/ZDMConditionalUserPropertyController.h"

#include <utility>

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMDataTypeValidator.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMDebugDescription.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "platform/dispatch/BoundedWait.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/ValueClassName.h"

namespace {

// The process-wide controller that sharedInstance returns; constinit makes its initialization
// happen before any dynamic initializer runs.
constinit SharedInstance<ZDMConditionalUserPropertyController> sharedController;

// 180 days.
constexpr double kMaxDuration = 15552000;
// Both bounds are inclusive and in seconds: 0.001 and 15552000 pass, 0.0009 and 15552001 are
// refused.
constexpr double kMinDuration = 0.001;

// Forwards to the monitor with up to three values; the values left out are null Values. The code
// is what tests count messages by.
void log(int64_t level, int64_t code, const std::string& message, const Value& a = {}, const Value& b = {},
         const Value& c = {}) {
    ZDMMeasurement::monitor()->logWithLevel(level, code, message, a, b, c);
}

Value nameForLog(const std::string& name) {
    return Value(ZDMUserPropertyNameForLog(Value(name)));
}
Value errorForLog(const Error& error) {
    return ErrorObject::value(error);
}
// A missing value becomes a null Value rather than an object holding an empty pointer, both for
// the validator and for log arguments.
Value valueObject(const std::shared_ptr<const ZDMValue>& value) {
    return value ? Value(Value::ObjectPtr(value)) : Value();
}
// A default Error, with code 0 and an empty domain, counts as no error; either a code or a domain
// marks a failure.
bool hasError(const Error& error) {
    return error.code != 0 || !error.domain.empty();
}

// The negated test also refuses NaN.
bool isValidDuration(double seconds) {
    // Worked example: 0.0009 fails the lower comparison and 15552001 the upper one, so both return
    // false.
    return seconds >= kMinDuration && seconds <= kMaxDuration;
}

// Events a record stores are templates: what is logged is a new internal event of the record's
// origin at the moment of the transition. nullptr when the event is refused; the caller skips it.
std::shared_ptr<ZDMEvent> internalEvent(const std::string& origin, const ZDMEvent& stored, double timestamp) {
    // Only the name and parameters of the stored template are kept; its own timestamp is replaced
    // by the transition time and the event is made non-public, which is what the tests check.
    return ZDMEvent::initWithOrigin(origin, false, stored.name(), timestamp, 0, stored.parameters());
}

bool writeUserProperty(ZDMDatabase& database, const ZDMConditionalUserProperty& record,
                       double lastSetTimestamp, Error* error) {
    // The attribute's set time is the given timestamp, not the record's creation time: at
    // activation through a trigger it is the trigger's moment.
    const auto attribute =
        ZDMUserAttribute::initWithOrigin(record.origin(), record.name(), record.value(), lastSetTimestamp);
    // Returns false when the attribute cannot be built or the database refuses it; in the first
    // case error is left as it was.
    return attribute && database.updateUserAttribute(attribute.get(), error);
}

void appendIfMade(ZDMConditionalUserPropertyController::Events& events, std::shared_ptr<ZDMEvent> event) {
    // Only events that were actually made are kept, so the lists handed to the engine hold no
    // nulls.
    if (event) events.push_back(std::move(event));
}

}  // namespace

// Checks origin and name first; a record without a value passes the value check, which is what
// lets removal requests through. Failures of origin, name or value log nothing here, while each
// duration failure logs its own code: 11000 for the trigger timeout, 11001 for the time to live.
bool ZDMIsValidConditionalUserProperty(const ZDMConditionalUserProperty* property) {
    if (!property) return false;
    if (!ZDMDataTypeValidator::isValidConditionalUserPropertyOrigin(Value(property->origin())) ||
        !ZDMDataTypeValidator::isValidConditionalUserPropertyName(Value(property->name())))
        return false;
    if (property->value() &&
        !ZDMDataTypeValidator::isValidConditionalUserPropertyValue(valueObject(property->value())))
        return false;
    if (!isValidDuration(property->triggerTimeout())) {
        log(2, 11000, "Invalid conditional user property trigger timeout", Value(property->triggerTimeout()));
        return false;
    }
    if (!isValidDuration(property->timeToLive())) {
        log(2, 11001, "Invalid conditional user property time to live", Value(property->timeToLive()));
        return false;
    }
    return true;
}

std::shared_ptr<ZDMConditionalUserPropertyController> ZDMConditionalUserPropertyController::sharedInstance() {
    return sharedController.get();
}

// The engine is held weakly, so the controller never keeps it alive; engine() returns null once it
// is gone.
void ZDMConditionalUserPropertyController::setEngine(std::weak_ptr<ZDMConditionalUserPropertyEngine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
}

std::shared_ptr<ZDMConditionalUserPropertyEngine> ZDMConditionalUserPropertyController::engine() const {
    std::lock_guard lock(mutex_);
    return engine_.lock();
}

void ZDMConditionalUserPropertyController::setConditionalUserProperty(
    const ZDMConditionalUserProperty* property, const std::string& name) {
    if (!property) {
        log(2, 11002, "Cannot set nil conditional user property");
        return;
    }
    // Working on a copy leaves the caller's record untouched and lets the name argument take the
    // place of the record's name before validation, so a name the validator refuses stops the
    // request here.
    auto copy = std::make_shared<ZDMConditionalUserProperty>(*property);
    copy->setName(name);
    if (!ZDMIsValidConditionalUserProperty(copy.get())) return;
    // Stamped on the caller's thread, so a delay on the worker queue does not move the creation
    // time; a record without trigger is later dated from this moment.
    copy->setCreationTimestamp(Clock::shared()->now());
    schedule("ZDMConditionalUserPropertyController:88", std::move(copy));
}

void ZDMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<ZDMEvent>& clearEvent, const std::string& name) {
    // Only the name is checked; the clear event may be null, in which case removal logs nothing to
    // the engine.
    if (!ZDMDataTypeValidator::isValidConditionalUserPropertyName(Value(name))) return;
    // No value is set on the request, so schedule routes it to removal, and its origin stays
    // empty.
    auto request = std::make_shared<ZDMConditionalUserProperty>();
    request->setName(name);
    request->setExpiredEvent(clearEvent);
    schedule("ZDMConditionalUserPropertyController:113", std::move(request));
}

// A record without a value asks for removal, its expired event standing for the clear event.
void ZDMConditionalUserPropertyController::schedule(const std::string& blockID,
                                                    std::shared_ptr<ZDMConditionalUserProperty> property) {
    // Without an engine the request is dropped silently.
    const auto engine = this->engine();
    if (!engine) return;
    engine->scheduler().scheduleOnWorkerQueueBlockID(
        blockID, [weakSelf = weak_from_this(), property = std::move(property)] {
            // The block holds the controller only weakly; if it is destroyed before the block
            // runs, the request is dropped.
            const auto self = weakSelf.lock();
            if (!self) return;
            if (property->value())
                self->setConditionalUserPropertyOnWorkerQueue(property);
            else
                self->removeConditionalUserPropertyOnWorkerQueue(property);
        });
}

// Null arguments stand for no filter and are passed on as empty strings; any other non-string type
// is refused with its class name logged. Returns nullopt on a refusal, without an engine, when the
// wait ends unanswered or when the query fails.
std::optional<ZDMConditionalUserPropertyController::Properties>
ZDMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& prefix,
                                                                              const Value& origin) {
    if (!prefix.isNull() && !prefix.isString()) {
        log(2, 11003, "Cannot query for conditional user properties. Name prefix is not a string. Class",
            Value(classNameOf(prefix)));
        return std::nullopt;
    }
    if (!origin.isNull() && !origin.isString()) {
        log(2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
            Value(classNameOf(origin)));
        return std::nullopt;
    }
    const auto engine = this->engine();
    if (!engine) return std::nullopt;

    // Carries both the rows and the error out of the block, since both are only known on the
    // worker queue.
    struct Rows {
        std::optional<Properties> rows;
        Error error;
    };
    // Captures the strings by value and the controller weakly, so the block stays valid when it
    // runs after the caller has stopped waiting.
    auto query = [weakSelf = weak_from_this(), prefix = prefix.stringOr(""), origin = origin.stringOr("")] {
        Rows answer;
        if (const auto self = weakSelf.lock())
            answer.rows = self->queryOnWorkerQueue(prefix, origin, &answer.error);
        return answer;
    };

    ZDMScheduler& scheduler = engine->scheduler();
    std::optional<Rows> answer;
    if (scheduler.workerQueue()->isCurrent()) {
        // Queued behind its own caller the block could never run in time: the engine's only worker
        // queue would stand still for the whole wait and the caller would get nothing.
        answer = query();
    } else {
        // The wait is measured on the process clock, so that it follows the clock tests move; an
        // answer that comes after it gave up is dropped.
        answer = BoundedWait<Rows>::await(kQueryTimeout, [&](BoundedWait<Rows>::Answer answered) {
            // The block holds its own copies of query and answered; it does not refer to this
            // stack frame.
            scheduler.scheduleOnWorkerQueueBlockID("ZDMConditionalUserPropertyController:161",
                                                   [query, answered] { answered(query()); });
        });
    }

    // Empty when the wait ended before the block answered.
    if (!answer) return std::nullopt;
    // Rows that exist are a success even when the list is empty.
    if (answer->rows) return std::move(answer->rows);
    // Failures without a recorded error (no engine, disabled analytics, no database, controller
    // gone) return nullopt without this message; the disabled case has already logged 11005.
    if (hasError(answer->error))
        log(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error", prefix,
            origin, errorForLog(answer->error));
    return std::nullopt;
}

std::optional<ZDMConditionalUserPropertyController::Properties>
ZDMConditionalUserPropertyController::queryOnWorkerQueue(const std::string& prefix, const std::string& origin,
                                                         Error* error) {
    const auto engine = this->engine();
    if (!engine) return std::nullopt;
    // Disabled analytics is logged at level 3 and gives no rows, which the caller cannot tell from
    // a failed query except by the log.
    if (!engine->isEnabled()) {
        log(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
        return std::nullopt;
    }
    ZDMDatabase* database = engine->database();
    if (!database) return std::nullopt;
    return database->conditionalUserPropertiesWithPrefix(prefix, origin, error);
}

void ZDMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<ZDMConditionalUserProperty>& property) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
    const auto engine = this->engine();
    if (!engine) return;
    if (!engine->isEnabled()) {
        log(3, 11007, "Cannot set conditional user property. Analytics is disabled");
        return;
    }
    if (!property) {
        log(2, 11008, "Cannot set nil conditional user property on worker queue");
        return;
    }
    ZDMDatabase* database = engine->database();
    if (!database) return;

    std::shared_ptr<ZDMEvent> eventToLog;
    // The block's return value decides the outcome: true commits, false ends the transaction
    // without committing, and the caller acts only on a commit.
    const bool committed = database->performTransaction([&] {
        // Copying the request and clearing eventToLog inside the block lets each run of it start
        // from the request as scheduled.
        auto record = std::make_shared<ZDMConditionalUserProperty>(*property);
        eventToLog.reset();
        Error error;
        // No record and no error means the name is new.
        const auto stored = database->conditionalUserPropertyWithName(record->name(), &error);
        if (hasError(error)) {
            log(1, 11009, "Cannot query conditional user property. Name, origin, error",
                nameForLog(record->name()), Value(record->origin()), errorForLog(error));
            return false;
        }
        // A different origin is only logged; when the stored record is active its origin is kept
        // below.
        if (stored && stored->origin() != record->origin())
            log(5, 11010,
                "Updating a conditional user property with different origin. Name, origin, saved origin",
                nameForLog(record->name()), Value(record->origin()), Value(stored->origin()));

        bool activatedNow = false;
        // Re-setting an active record keeps its origin, creation time, trigger fields and
        // activation time, and takes the new value, time to live and the other events. Example: an
        // active "blue" record re-set as "red" with trigger "later", timeout 200 and time to live
        // 300 stays active with trigger NULL, timeout 100 and time to live 300, and its user
        // property becomes "red".
        if (stored && stored->isActive()) {
            record->setOrigin(stored->origin());
            record->setCreationTimestamp(stored->creationTimestamp());
            record->setTriggerEventName(stored->triggerEventName());
            record->setTriggeredEvent(stored->triggeredEvent());
            record->setTriggerTimeout(stored->triggerTimeout());
            // Taken before the user property is written, so that a re-set carries its new value into
            // the user property too, dated from the original activation.
            record->setActive(true);
            record->setTriggeredTimestamp(stored->triggeredTimestamp());
        } else if (record->triggerEventName().empty()) {
            record->setActive(true);
            record->setTriggeredTimestamp(record->creationTimestamp());
            // Marks a first activation, so the triggered event is logged only then and not when an
            // active record is re-set.
            activatedNow = true;
        }

        // A failed user-property write is logged but does not stop the record from being written.
        if (record->isActive()) {
            Error userPropertyError;
            if (writeUserProperty(*database, *record, record->triggeredTimestamp(), &userPropertyError))
                log(7, 11012, "User property updated. Name, origin", nameForLog(record->name()),
                    Value(record->origin()));
            else
                log(1, 11011,
                    "Cannot update user property from conditional user property. Name, origin, error",
                    nameForLog(record->name()), Value(record->origin()), errorForLog(userPropertyError));
            if (activatedNow && record->triggeredEvent())
                eventToLog =
                    internalEvent(record->origin(), *record->triggeredEvent(), record->triggeredTimestamp());
        }

        if (!database->updateConditionalUserProperty(record.get(), &error)) {
            log(1, 11014, "Cannot insert user property from conditional user property. Name, origin, error",
                nameForLog(record->name()), Value(record->origin()), errorForLog(error));
            // Committing here would leave the user property in force with no record to expire it,
            // and log its triggered event: nothing of the request may stay.
            eventToLog.reset();
            return false;
        }
        log(7, 11013, "Conditional user property added. Name, origin", nameForLog(record->name()),
            Value(record->origin()));
        return true;
    });
    // Handing the event over after the transaction means the engine always sees the committed
    // state; a rolled-back request logs nothing.
    if (committed && eventToLog) engine->writeEventOnWorkerQueue(eventToLog);
}

void ZDMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<ZDMConditionalUserProperty>& request) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
    const auto engine = this->engine();
    if (!engine) return;
    if (!engine->isEnabled()) {
        log(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
        return;
    }
    if (!request) {
        log(0, 11016, "Cannot remove nil conditional user property on worker queue");
        return;
    }
    ZDMDatabase* database = engine->database();
    if (!database) return;

    // A reference into the request, which outlives this call's transaction.
    const std::string& name = request->name();
    std::shared_ptr<ZDMEvent> eventToLog;
    const bool committed = database->performTransaction([&] {
        eventToLog.reset();
        Error error;
        const auto stored = database->conditionalUserPropertyWithName(name, &error);
        // A missing record is not a failure: the transaction commits as a no-op with a level-4
        // message (11018). A failed lookup rolls back.
        if (!stored) {
            if (hasError(error)) {
                log(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
                    nameForLog(name), Value(request->origin()), errorForLog(error));
                return false;
            }
            log(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
                nameForLog(name), Value(request->origin()));
            return true;
        }
        // The record row goes first; the user property is deleted only when the record is active,
        // so a pending record never removes a same-named user property it did not set.
        if (!database->deleteConditionalUserPropertyWithName(name, &error)) {
            log(1, 11019, "Cannot delete conditional user property. Name, origin, error", nameForLog(name),
                Value(request->origin()), errorForLog(error));
            return false;
        }
        if (stored->isActive() && !database->deleteUserAttributeWithName(name, &error)) {
            log(1, 11020,
                "Cannot remove conditional user property. Failed to delete the user property. Name, origin, "
                "error",
                nameForLog(name), Value(request->origin()), errorForLog(error));
            return false;
        }
        // The clear event carries the stored record's origin, not the request's, and is dated at
        // the moment of removal.
        if (request->expiredEvent())
            eventToLog = internalEvent(stored->origin(), *request->expiredEvent(), Clock::shared()->now());
        return true;
    });
    if (committed && eventToLog) engine->writeEventOnWorkerQueue(eventToLog);
}

// Timed-out and expired events are written to the engine here after the commit; the triggered
// events are only returned to the caller. Any failure rolls back the whole pass, removals
// included, and returns nullopt.
std::optional<ZDMConditionalUserPropertyController::Events>
ZDMConditionalUserPropertyController::processEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
    if (!event) {
        log(2, 10000, "Cannot process nil event for conditional user property");
        return std::nullopt;
    }
    const auto engine = this->engine();
    ZDMDatabase* database = engine ? engine->database() : nullptr;
    if (!database) return std::nullopt;

    // Filled inside the transaction and cleared on each run of its block, so a run that is not
    // committed leaves nothing to write.
    Events timedOut;
    Events expired;
    std::optional<Events> triggered;
    // Time-outs go first, so that a trigger that came too late finds its record already removed.
    const bool committed = database->performTransaction([&] {
        timedOut.clear();
        expired.clear();
        // Expiry also runs before the triggers, so a record past its time to live is gone before
        // the event could re-activate it.
        if (!removeTimedOutCUPWithTimedOutEvents(&timedOut) || !removeExpiredCUPWithExpiredEvents(&expired))
            return false;
        triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
        return triggered.has_value();
    });
    // After a rollback no event is written, including the events of removals that were undone.
    if (!committed) return std::nullopt;
    // Time-out events are written before expiry events, in the order the database listed each
    // kind.
    for (const auto& logged : timedOut) engine->writeEventOnWorkerQueue(logged);
    for (const auto& logged : expired) engine->writeEventOnWorkerQueue(logged);
    return triggered;
}

// The database decides which records have timed out; only their rows are deleted here, no user
// property. Events are gathered locally and moved into the output only when every delete
// succeeded, and the output pointer may be null.
bool ZDMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events* timedOutEvents) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
    const auto engine = this->engine();
    ZDMDatabase* database = engine ? engine->database() : nullptr;
    if (!database) return false;
    Error error;
    const auto records = database->timedOutConditionalUserPropertiesWithError(&error);
    if (!records) {
        log(1, 10001, "Cannot fetch timed out conditional user properties. Error", errorForLog(error));
        return false;
    }
    Events events;
    for (const auto& record : *records) {
        log(7, 10002, "Conditional user property has timed out. Name", nameForLog(record->name()));
        // One failed delete stops the pass and returns false, so the caller's transaction undoes
        // the deletes before it.
        if (!database->deleteConditionalUserPropertyWithName(record->name(), &error)) {
            log(1, 10003, "Cannot delete timed out condition user property. Name, error",
                nameForLog(record->name()), errorForLog(error));
            return false;
        }
        if (record->timedOutEvent())
            appendIfMade(events,
                         internalEvent(record->origin(), *record->timedOutEvent(), Clock::shared()->now()));
    }
    if (timedOutEvents) *timedOutEvents = std::move(events);
    return true;
}

// Each expired record loses its user property first and then its row; either failure stops the
// pass and returns false. As with time-outs, events reach the output only on full success.
bool ZDMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events* expiredEvents) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
    const auto engine = this->engine();
    ZDMDatabase* database = engine ? engine->database() : nullptr;
    if (!database) return false;
    Error error;
    const auto records = database->expiredConditionalUserPropertiesWithError(&error);
    if (!records) {
        log(1, 10004, "Cannot fetch expired conditional user properties. Error", errorForLog(error));
        return false;
    }
    Events events;
    for (const auto& record : *records) {
        const auto& expired = record->expiredEvent();
        log(7, 10005, "Conditional user property has expired. Name, expired event",
            nameForLog(record->name()),
            expired ? Value(ZDMEventNameForLog(Value(expired->name()))) : Value());
        if (!database->deleteUserAttributeWithName(record->name(), &error)) {
            log(1, 10006,
                "Cannot remove conditional user property. Failed to delete the user property. Name, origin, "
                "error",
                nameForLog(record->name()), Value(record->origin()), errorForLog(error));
            return false;
        }
        if (!database->deleteConditionalUserPropertyWithName(record->name(), &error)) {
            log(1, 10007, "Cannot delete expired condition user property. Name, error",
                nameForLog(record->name()), errorForLog(error));
            return false;
        }
        if (expired) appendIfMade(events, internalEvent(record->origin(), *expired, Clock::shared()->now()));
    }
    if (expiredEvents) *expiredEvents = std::move(events);
    return true;
}

// Activates every pending record whose trigger is this event's name: its user property is written,
// its triggered event made, and the record stored as active. An empty match list gives an empty
// event list, not nullopt, so the caller commits.
std::optional<ZDMConditionalUserPropertyController::Events>
ZDMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName(
        "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
    const auto engine = this->engine();
    ZDMDatabase* database = engine ? engine->database() : nullptr;
    if (!database) return std::nullopt;
    Error error;
    const auto records = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
    if (!records) {
        log(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
            Value(ZDMEventNameForLog(Value(eventName))), errorForLog(error));
        return std::nullopt;
    }
    Events events;
    for (const auto& record : *records) {
        // Read per record: the user property's set time, the event's timestamp and the triggered
        // timestamp of one record share this value.
        const double now = Clock::shared()->now();
        Error userPropertyError;
        // A failed user-property write is only logged; the record is still activated.
        if (writeUserProperty(*database, *record, now, &userPropertyError))
            log(7, 10010, "User property updated. Name, origin, value", nameForLog(record->name()),
                Value(record->origin()), valueObject(record->value()));
        else
            log(1, 10009, "Cannot update user property from conditional user property. Name, origin, error",
                nameForLog(record->name()), Value(record->origin()), errorForLog(userPropertyError));
        if (record->triggeredEvent())
            appendIfMade(events, internalEvent(record->origin(), *record->triggeredEvent(), now));
        record->setActive(true);
        record->setTriggeredTimestamp(now);
        // A failed record write returns nullopt, and the caller's transaction then undoes this
        // whole pass.
        if (!database->updateConditionalUserProperty(record.get(), &error)) {
            log(1, 10011, "Cannot update conditional user property. Name, origin, error",
                nameForLog(record->name()), Value(record->origin()), errorForLog(error));
            return std::nullopt;
        }
    }
    return events;
}
