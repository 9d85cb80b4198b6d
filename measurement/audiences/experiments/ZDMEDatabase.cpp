/*
 * Keeps each SDK's experiment snapshots in an sqlite store with three tables of the same shape:
 * pending, activated and launched. Each row is keyed by sdk_name and holds the serialised snapshot
 * message, a timestamp and an optional manual-activation mark. Opening creates or validates all
 * three tables in one unit of work, and any failure drops the store. Writes go through
 * upsertSnapshot and reads through fetchAllSnapshots and snapshotFromRecord. activateSnapshot
 * moves a snapshot's experiments into the launched and activated rows and clears its pending row;
 * activatePendingSnapshotsAutomatically applies it to each eligible pending row.
 */
#include "measurement/audiences/experiments/ZDMEDatabase.h"

#include "measurement/audiences/experiments/ZDMEManager.h"
#include "measurement/foundation/ZDMErrors.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "platform/dispatch/Clock.h"

namespace {
// Row cap for every fetch. Rows past this count, in rowid order, are never returned.
constexpr int64_t kFetchLimit = 100000;

// One column set shared by all three tables. Because sdk_name is the primary key, each table holds
// at most one row per SDK.
const ZDMSqliteStore::ColumnInfo& snapshotColumns() {
    // Never destroyed: the experiments' queue may still open the store while the process exits.
    static const auto* columns = new ZDMSqliteStore::ColumnInfo{{"sdk_name", "TEXT NOT NULL PRIMARY KEY"},
                                                                {"snapshotProto", "BLOB NOT NULL"},
                                                                {"timestamp", "REAL NOT NULL"},
                                                                {"manually_activated", "INTEGER"}};
    return *columns;
}

// The stored message with the row's own time and activation mark; nullptr when the bytes do not
// make a snapshot.
std::shared_ptr<ZDMESnapshot> snapshotFromRecord(const ZDMSqliteStore::Record& record) {
    // A missing or non-data column is parsed as empty bytes rather than rejected here.
    const Data* bytes = record["snapshotProto"].asData();
    auto message = ZDMPBSnapshot::initWithBuffer(bytes ? *bytes : Data());
    if (!message) return nullptr;
    auto snapshot = ZDMESnapshot::initWithProtobuf(*message);
    if (!snapshot) return nullptr;
    // The row's own timestamp replaces the one from the message; a non-real value gives 0.
    snapshot->setTimestamp(record["timestamp"].realOr(0));
    // A NULL mark, as written by activateSnapshot, leaves the snapshot's own setting untouched.
    if (record["manually_activated"].isNumber())
        snapshot->setManuallyActivated(record["manually_activated"].integerOr(0) != 0);
    return snapshot;
}

// Rebuilds a message for the chosen experiments under the same SDK name, so the launched and
// activated rows hold complete snapshots of their own.
std::shared_ptr<ZDMPBSnapshot> snapshotMessage(
    const std::string& SDKName, const std::vector<std::shared_ptr<ZDMEExperiment>>& experiments) {
    auto snapshot = ZDMESnapshot::initWithSDKName(SDKName, experiments);
    return snapshot ? snapshot->proto() : nullptr;
}
}  // namespace

std::unique_ptr<ZDMEDatabase> ZDMEDatabase::initWithPath(const std::string& path) {
    // Rejected before any store is created.
    if (path.empty()) {
        ZDMEManager::monitor()->logWithLevel(1, 810000, "Cannot initialize the database with invalid path");
        return nullptr;
    }
    auto database = std::make_unique<ZDMEDatabase>();
    if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
    return database;
}

bool ZDMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
    // Kept even when opening fails, so reset can retry the same path.
    databasePath_ = databasePath;
    Error error;
    sqliteStore_ = ZDMSqliteStore::make(databasePath, &error);
    if (!sqliteStore_) {
        ZDMEManager::monitor()->logWithLevel(1, 810001, "Failed to open database (" + context + ")",
                                             ErrorObject::value(error));
        return false;
    }
    // A new file gets its three tables in one commit, not one each.
    Error tableError, commitError;
    bool tablesEnsured = false;
    // The unit of work's result covers only the commit, so the tables' result is captured through
    // the lambda.
    const bool committed =
        sqliteStore_->performUnitOfWork(&commitError, [&] { tablesEnsured = ensureAllTables(&tableError); });
    if (tablesEnsured && committed) return true;
    // Example: the tables are fine but the commit fails, so the commit's error becomes the one
    // judged by isDamage below.
    if (tablesEnsured) tableError = std::move(commitError);
    ZDMEManager::monitor()->logWithLevel(
        1, 810002, "Failed to create or validate required database tables (" + context + ")");
    // Closed before the file is moved aside, with its journal, so that no connection writes into it
    // and the next start opens a fresh one; a file only out of reach stays as it is.
    if (ZDMSqliteStore::isDamage(tableError) && !sqliteStore_->closeAndSetAsideDatabase())
        ZDMEManager::monitor()->logWithLevel(
            4, 810003, "Failed to delete old database file after failed validation. Error (" + context + ")",
            Value(databasePath));
    // Dropped on every failure path, so later calls report "Database not open" instead of using a
    // half-open store.
    sqliteStore_.reset();
    return false;
}

bool ZDMEDatabase::ensureAllTables(Error* error) {
    for (const char* table : {kPendingTable, kActivatedTable, kLaunchedTable}) {
        Error tableError;
        if (sqliteStore_->ensureTableWithName(table, snapshotColumns(), {}, {}, &tableError)) continue;
        // A refusal that names no error is not a failure of the table.
        if (tableError.domain.empty()) continue;
        ZDMEManager::monitor()->logWithLevel(1, 810004, "Failed to ensure table. Table, error", Value(table),
                                             ErrorObject::value(tableError));
        // Stops at the first table that truly fails; later tables are not attempted.
        setError(error, std::move(tableError));
        return false;
    }
    return true;
}

void ZDMEDatabase::closeAndDelete() {
    // A store that is already missing counts as a failed delete and is logged.
    if (!sqliteStore_ || !sqliteStore_->closeAndDeleteDatabase())
        ZDMEManager::monitor()->logWithLevel(4, 810005, "Failed to delete database data");
    sqliteStore_.reset();
}

void ZDMEDatabase::reset() {
    // Unlike closeAndDelete, a failed delete is not logged here. If reopening fails, sqliteStore_
    // stays null.
    if (sqliteStore_) sqliteStore_->closeAndDeleteDatabase();
    sqliteStore_.reset();
    if (!initializeDatabaseResourcesWithContext("Reset", databasePath_))
        ZDMEManager::monitor()->logWithLevel(1, 810006, "Cannot re-initialize the database");
}

bool ZDMEDatabase::performTransaction(const std::function<bool()>& block) {
    // Preset, so that the log names a cause when there is no store at all.
    Error error(kZDMErrorDomain, 2, "Database not open");
    if (sqliteStore_ && sqliteStore_->performTransactionWithError(&error, block)) return true;
    ZDMEManager::monitor()->logWithLevel(1, 810007, "Transaction failed. " + error.description);
    return false;
}

std::optional<std::vector<std::shared_ptr<ZDMESnapshot>>> ZDMEDatabase::fetchAllActivatedSnapshots(
    Error* error) {
    return fetchAllSnapshots(kActivatedTable, error);
}

std::optional<std::vector<std::shared_ptr<ZDMESnapshot>>> ZDMEDatabase::fetchAllPendingSnapshots(
    Error* error) {
    return fetchAllSnapshots(kPendingTable, error);
}

std::optional<std::vector<std::shared_ptr<ZDMESnapshot>>> ZDMEDatabase::fetchAllLaunchedSnapshots(
    Error* error) {
    return fetchAllSnapshots(kLaunchedTable, error);
}

std::optional<std::vector<std::shared_ptr<ZDMESnapshot>>> ZDMEDatabase::fetchAllSnapshots(
    const std::string& table, Error* error) {
    // Rows arrive in rowid order, at most kFetchLimit of them.
    auto records = allDataTypesFromTableWithName(table, kFetchLimit, error);
    if (!records) return std::nullopt;
    std::vector<std::shared_ptr<ZDMESnapshot>> snapshots;
    for (const auto& record : *records) {
        auto snapshot = snapshotFromRecord(record);
        // One unreadable row discards the whole result, and no error is set for it.
        if (!snapshot) return std::nullopt;
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

std::optional<std::vector<ZDMSqliteStore::Record>> ZDMEDatabase::allDataTypesFromTableWithName(
    const std::string& table, int64_t limit, Error* error) {
    if (!ZDMCheckObjectOrSetError(sqliteStore_.get(), error, 2, "Database not open")) return std::nullopt;
    // The table name is pasted into the SQL, so it must be one of the class's table constants.
    return sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(limit), {}, error);
}

bool ZDMEDatabase::upsertSnapshot(const ZDMPBSnapshot& snapshot, const std::string& table, double timestamp,
                                  std::optional<bool> manuallyActivated, Error* error) {
    if (!ZDMCheckObjectOrSetError(sqliteStore_.get(), error, 2, "Database not open")) return false;
    auto bytes = snapshot.protoBuffer();
    // A message that cannot be serialised writes nothing.
    if (!ZDMCheckConditionOrSetError(bytes.has_value(), error, 1, "Cannot serialise snapshot")) return false;
    ZDMSqliteStore::Record record;
    // A message without this string is stored under an empty SDK name.
    record.set("sdk_name", Value(ZDMPBGetString(&snapshot, 0).value_or("")));
    record.set("timestamp", Value(timestamp));
    record.set("snapshotProto", Value(*bytes));
    // With no value, the column is left out of the record and only 0 or 1 is ever written.
    if (manuallyActivated) record.set("manually_activated", Value(int64_t{*manuallyActivated ? 1 : 0}));
    return sqliteStore_->upsertRecord(record, table, error);
}

bool ZDMEDatabase::upsertPendingExperimentSnapshots(
    const std::vector<std::shared_ptr<ZDMESnapshot>>& snapshots, Error* error) {
    // Stops at the first failure. Earlier snapshots are already written unless the caller wraps
    // the loop in performTransaction.
    for (const auto& snapshot : snapshots) {
        // A null snapshot and a snapshot without a message are both reported as nil.
        auto message = snapshot ? snapshot->proto() : nullptr;
        if (!ZDMCheckObjectOrSetError(message.get(), error, 1, "Received nil pending snapshot")) return false;
        if (!upsertSnapshot(*message, kPendingTable, snapshot->timestamp(), snapshot->manuallyActivated(),
                            error))
            return false;
    }
    return true;
}

bool ZDMEDatabase::activateSnapshot(const std::shared_ptr<ZDMESnapshot>& snapshot, double timestamp,
                                    Error* error) {
    if (!ZDMCheckObjectOrSetError(snapshot.get(), error, 1, "Received nil pending snapshot")) return false;
    std::shared_ptr<ZDMEExperiment> launched;
    std::vector<std::shared_ptr<ZDMEExperiment>> activated;
    // Experiment ID 0 is the launched one. If several have ID 0, the last one wins.
    for (const auto& experiment : snapshot->experiments()) {
        if (experiment->experimentID() == 0)
            launched = experiment;
        else
            activated.push_back(experiment);
    }
    const std::string& name = snapshot->SDKName();
    // Without an ID-0 experiment, the launched table is left as it was.
    if (launched) {
        auto message = snapshotMessage(name, {launched});
        // A snapshot that cannot be rebuilt returns false without setting `error`.
        if (!message || !upsertSnapshot(*message, kLaunchedTable, timestamp, std::nullopt, error))
            return false;
    }
    // Also when no experiment is left: the activated row then holds none, as the manager's memory
    // does, so an older row's flags do not come back after a restart.
    auto message = snapshotMessage(name, activated);
    if (!message || !upsertSnapshot(*message, kActivatedTable, timestamp, std::nullopt, error)) return false;
    // Example: activating at 100 removes the SDK's pending row stamped 90 or 100, but keeps one
    // stamped 120, which arrived later.
    return sqliteStore_
        ->deleteRecordsFromTableWithName(kPendingTable, "sdk_name = ? AND timestamp <= ?",
                                         {Value(name), Value(timestamp)}, error)
        .has_value();
}

bool ZDMEDatabase::activatePendingSnapshotsAutomatically(Error* error) {
    if (!ZDMCheckObjectOrSetError(sqliteStore_.get(), error, 2, "Database not open")) return false;
    Error queryError;
    // In SQL, NOT (NULL = 1) is not true, so rows whose mark is NULL are not selected. Only rows
    // with a stored value other than 1 are activated.
    auto records = sqliteStore_->recordsForQuery(
        "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
        {Value(int64_t{1})}, &queryError);
    if (!records) {
        // The query error reaches the caller only when an out-parameter was given.
        if (error) *error = queryError;
        return false;
    }
    for (const auto& record : *records) {
        auto snapshot = snapshotFromRecord(record);
        if (!ZDMCheckObjectOrSetError(snapshot.get(), error, 2, "Received an invalid snapshot from database"))
            return false;
        // Each row is activated at its own stored time, not at the current time.
        if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
        // The row is also removed by name after activateSnapshot has cleared pending rows up to
        // its timestamp.
        if (!sqliteStore_->deleteRecordFromTableWithName(kPendingTable, "sdk_name", record["sdk_name"],
                                                         error))
            return false;
    }
    return true;
}

bool ZDMEDatabase::deleteStaleActivatedSnapshots(Error* error) {
    if (!ZDMCheckObjectOrSetError(sqliteStore_.get(), error, 2, "Database not open")) return false;
    // Example: at now = 1,000,000 the cut-off is 740,800, and activated rows stamped at or before
    // it are deleted.
    const double cutOff = Clock::shared()->now() - kStaleActivatedAge;
    return sqliteStore_
        ->deleteRecordsFromTableWithName(kActivatedTable, "timestamp <= ?", {Value(cutOff)}, error)
        .has_value();
}

bool ZDMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, Error* error) {
    // Only the activated variant rejects an empty name; the pending and launched variants pass it
    // to the delete.
    if (!ZDMCheckLengthOrSetError(SDKName.size(), error, 1, "Received empty SDK Name")) return false;
    return deleteExperimentsOfSDKName(SDKName, kActivatedTable, error);
}

bool ZDMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, Error* error) {
    return deleteExperimentsOfSDKName(SDKName, kPendingTable, error);
}

bool ZDMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, Error* error) {
    return deleteExperimentsOfSDKName(SDKName, kLaunchedTable, error);
}

bool ZDMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& table,
                                              Error* error) {
    if (!ZDMCheckObjectOrSetError(sqliteStore_.get(), error, 2, "Database not open")) return false;
    // Deletes by primary key, so this removes at most the SDK's single row in that table.
    return sqliteStore_->deleteRecordFromTableWithName(table, "sdk_name", Value(SDKName), error);
}
