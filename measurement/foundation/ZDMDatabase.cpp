#include "measurement/foundation/ZDMDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/SQLiteBusy.h"

namespace {

using ColumnInfo = ZDMSqliteStore::ColumnInfo;
using Record = ZDMDatabase::Record;

struct TableSchema {
    const char* name;
    ColumnInfo elementary;
    ColumnInfo addOn;
    std::map<std::string, std::string> modify;
};

// The composite key of the filter tables, written into the CREATE statement like a column.
std::pair<std::string, std::string> compositeKey(const std::string& first, const std::string& second) {
    return {ZDMSqliteStore::kPrimaryKey, "(" + first + ", " + second + ")"};
}

// Never destroyed: the worker queue may still open or reset the database while the process exits.
const std::vector<TableSchema>& schema() {
    static const auto* tables = new std::vector<TableSchema>{
        {"app_metadata",
         {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
         {{"last_bundle_start_timestamp", "REAL"},
          {"day", "INTEGER"},
          {"daily_conversions_count", "INTEGER"},
          {"daily_events_count", "INTEGER"},
          {"daily_public_events_count", "INTEGER"},
          {"daily_error_events_count", "INTEGER"},
          {"remote_config_data", "BLOB"},
          {"remote_config_timestamp", "REAL"},
          {"daily_real_time_conversion_events_count", "INTEGER"}},
         {}},
        {"raw_events_metadata",
         {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
         {},
         {}},
        // The timestamp was once an integer; files made then are rebuilt with a real one.
        {"raw_events",
         {{"name", "TEXT NOT NULL"},
          {"timestamp", "INTEGER NOT NULL"},
          {"metadata_fingerprint", "INTEGER NOT NULL"},
          {"data", "BLOB NOT NULL"}},
         // The held record the event was written from, if any (heldRecordStored).
         {{"is_realtime", "INTEGER"}, {"held_record", "INTEGER"}},
         {{"timestamp", "REAL NOT NULL"}}},
        {"events",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"lifetime_count", "INTEGER NOT NULL"},
          {"current_bundle_count", "INTEGER NOT NULL"},
          {"last_fire_timestamp", "REAL NOT NULL"}},
         {{"last_bundled_timestamp", "REAL"},
          {"last_sampled_complex_event_id", "INTEGER"},
          {"last_sampling_rate", "INTEGER"},
          {"last_exempt_from_sampling", "INTEGER"},
          {"last_bundled_day", "INTEGER"},
          {"current_session_count", "INTEGER"}},
         {}},
        {"user_attributes",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"set_timestamp", "REAL NOT NULL"},
          {"value", "BLOB NOT NULL"}},
         {{"origin", "TEXT"}},
         {}},
        {"queue",
         {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
         {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
         {}},
        {"event_filters",
         {{"audience_id", "INTEGER NOT NULL"},
          {"filter_id", "INTEGER NOT NULL"},
          {"event_name", "TEXT NOT NULL"},
          {"data", "BLOB NOT NULL"},
          compositeKey("audience_id", "filter_id")},
         {{"session_scoped", "INTEGER"}},
         {}},
        {"property_filters",
         {{"audience_id", "INTEGER NOT NULL"},
          {"filter_id", "INTEGER NOT NULL"},
          {"property_name", "TEXT NOT NULL"},
          {"data", "BLOB NOT NULL"},
          compositeKey("audience_id", "filter_id")},
         {{"session_scoped", "INTEGER"}},
         {}},
        {"audience_filter_values",
         {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"current_results", "BLOB"},
          {"previous_results", "BLOB"}},
         {},
         {}},
        {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
        {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
        {"conditional_properties",
         {{"name", "TEXT NOT NULL PRIMARY KEY"},
          {"origin", "TEXT NOT NULL"},
          {"value", "BLOB NOT NULL"},
          {"creation_timestamp", "REAL NOT NULL"},
          {"active", "INTEGER NOT NULL"},
          {"trigger_timeout", "REAL NOT NULL"},
          {"triggered_timestamp", "REAL NOT NULL"},
          {"time_to_live", "REAL NOT NULL"},
          {"trigger_event_name", "TEXT"},
          {"timed_out_event", "BLOB"},
          {"triggered_event", "BLOB"},
          {"expired_event", "BLOB"}},
         {},
         {}},
        {"main_event_params",
         {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
          {"children_to_process", "INTEGER NOT NULL"},
          {"main_event", "BLOB NOT NULL"}},
         {},
         {}},
    };
    return *tables;
}

// The upload schedule asks on every event for the newest stored time and whether anything
// real-time waits; without these each question walks every row, and the row's blob before the
// column asked for.
constexpr const char* kIndexes[] = {
    "raw_events_timestamp ON raw_events (timestamp)",
    "raw_events_realtime ON raw_events (is_realtime) WHERE is_realtime = 1",
    "queue_bundle_end_timestamp ON queue (bundle_end_timestamp)",
    "queue_realtime ON queue (is_realtime) WHERE is_realtime = 1",
    // Asked once per held event taken up; only the rows written from one are in it.
    "raw_events_held_record ON raw_events (held_record) WHERE held_record IS NOT NULL",
};

// The tables and indexes as declared above, folded into one number (FNV-1a): any change to them
// makes another, so a file stamped by a build that declared them otherwise is checked again.
uint32_t declarationStamp() {
    static const uint32_t stamp = [] {
        uint32_t hash = 2166136261u;
        const auto add = [&hash](std::string_view text) {
            for (const unsigned char c : text) hash = (hash ^ c) * 16777619u;
            hash = (hash ^ 0xffu) * 16777619u;  // ends each text, so "ab","c" differs from "a","bc"
        };
        for (const TableSchema& table : schema()) {
            add(table.name);
            for (const auto* columns : {&table.elementary, &table.addOn}) {
                add("|");
                for (const auto& [name, type] : *columns) add(name), add(type);
            }
            add("|");
            for (const auto& [name, type] : table.modify) add(name), add(type);
        }
        for (const char* index : kIndexes) add(index);
        return hash;
    }();
    return stamp;
}

// The single bookkeeping row is addressed by rowid with the text "1", which sqlite compares with
// the integer rowid 1.
const std::string kRowIDColumn = "rowid";
const Value kAppMetadataRowID = Value("1");

ZDMMonitor& monitor() {
    return *ZDMMonitor::sharedMonitor();
}

// An update of a key without a row changes nothing: the update itself says whether one exists,
// without counting first.
bool updatedARow(ZDMSqliteStore& store, Error* error) {
    if (sqlite3_changes(store.sqliteHandle()) != 0) return true;
    ZDMSetError(error, 2, "Failed to update record. Item doesn't exist");
    return false;
}

// A stored counter or index as an int32: a number out of range (a damaged file) is held at the
// nearest bound rather than cut to arbitrary bits.
std::optional<int32_t> int32Value(const Value& value) {
    if (!value.isNumber()) return std::nullopt;
    const int64_t number = value.asInteger().value_or(0);
    return static_cast<int32_t>(std::clamp<int64_t>(number, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

std::optional<Record> appMetadataRow(const ZDMAppMetadata* appMetadata, Error* error) {
    if (!appMetadata) {
        ZDMSetError(error, 3, "Received empty app metadata for getting dictionary representation");
        return std::nullopt;
    }
    return Record{{kRowIDColumn, kAppMetadataRowID},
                  {"last_bundle_index", Value(appMetadata->lastBundleIndex())},
                  {"last_bundle_start_timestamp", Value(appMetadata->lastBundleStartTimestamp())},
                  {"last_bundle_end_timestamp", Value(appMetadata->lastBundleEndTimestamp())}};
}

std::optional<int32_t> int32Column(const Record& row, std::string_view column) {
    return int32Value(row[column]);
}

std::optional<ZDMAppMetadata> appMetadataFromRow(const Record& row) {
    const int32_t index = int32Column(row, "last_bundle_index").value_or(-1);
    const double start = row["last_bundle_start_timestamp"].asReal().value_or(0.0);
    const double end = row["last_bundle_end_timestamp"].asReal().value_or(0.0);
    return ZDMAppMetadata::initWithLastBundleIndex(index, start, end);
}

}  // namespace

// What a damaged file must not take with it when it is set aside: the events not yet delivered,
// with the metadata they are bundled under, the user properties, and the notes that say which held
// events were written already (without them, one would be written twice). The bundles waiting for
// delivery come first, in one commit with the notes, which say which held events the queue (or a
// delivery) has already: a queue kept without them would have its held events written and sent
// again. The raw events, the one table that grows large, come last: a bound met there costs no
// other table. A raw event whose metadata could not be read could never be bundled: it goes,
// counted as unread. So does the note of a held record whose raw events are not bundled yet (it
// names one) where none of them is left: the copy is the one place that knows they were lost
// rather than bundled, and without its note the record is written again (heldRecordStored).
//
// Where the file's schema does not read, each table is known as declared above, its columns added
// since included; the columns it was first made with are in every record, and the queued bundles,
// the raw events' encodings and their metadata are written as blobs alone: what tells a page of one
// table from a page of another by its records. No record is longer than the largest bundle the
// upload settings allow (10 MiB) with room to spare.
const ZDMRowSalvage& ZDMDatabase::whatADamagedFileGivesUp() {
    static const auto* salvage = [] {
        auto* out = new ZDMRowSalvage{
            {"queue", held_records_sql::kTable, "user_attributes", "raw_events_metadata", "raw_events"},
            {"DELETE FROM raw_events WHERE metadata_fingerprint NOT IN "
             "(SELECT metadata_fingerprint FROM raw_events_metadata)",
             "DELETE FROM held_records_stored WHERE row <> 0 AND record NOT IN "
             "(SELECT held_record FROM raw_events WHERE held_record IS NOT NULL)"},
            kSalvageReadBound,
            {held_records_sql::kTable}};
        const std::map<std::string, std::vector<std::string>> blobs = {
            {"queue", {"data"}}, {"raw_events", {"data"}}, {"raw_events_metadata", {"metadata"}}};
        for (const TableSchema& table : schema()) {
            ZDMKnownTable known;
            std::string columns, key;
            const auto typeOf = [&](const std::pair<std::string, std::string>& column) {
                const auto modified = table.modify.find(column.first);
                return modified == table.modify.end() ? column.second : modified->second;
            };
            for (const auto& column : table.elementary) {
                if (column.first == ZDMSqliteStore::kPrimaryKey) {
                    key = ", " + column.first + " " + column.second;
                    continue;
                }
                columns += (columns.empty() ? "" : ", ") + column.first + " " + typeOf(column);
                known.always.push_back(column.first);
            }
            for (const auto& column : table.addOn) columns += ", " + column.first + " " + typeOf(column);
            known.create = std::string("CREATE TABLE ") + table.name + " (" + columns + key + ")";
            if (const auto found = blobs.find(table.name); found != blobs.end()) known.blobs = found->second;
            out->known[table.name] = std::move(known);
        }
        out->known[held_records_sql::kTable] = {held_records_sql::kCreate, {"record", "row"}, {}};
        out->longestRecord = 16 << 20;
        return out;
    }();
    return *salvage;
}

std::unique_ptr<ZDMDatabase> ZDMDatabase::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<PersistedConfig> persistedConfig, Error* error) {
    if (!ZDMCheckLengthOrSetError(databaseName.size(), error, 1, "Received empty database name in init"))
        return nullptr;
    std::unique_ptr<ZDMDatabase> database(new ZDMDatabase);
    if (!database->initializeDatabaseResourcesWithContext("Init", ZDMMeasurementSupportFilePath(databaseName),
                                                          error))
        return nullptr;
    database->persistedConfig_ = std::move(persistedConfig);
    return database;
}

bool ZDMDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& path,
                                                         Error* error) {
    forgetEverythingKept();
    sqliteStore_ = ZDMSqliteStore::make(path, error, whatADamagedFileGivesUp());
    if (!sqliteStore_) return false;
    // A new file gets its thirteen tables and their added columns in one commit, not one each.
    Error tableError, unitError;
    bool tablesEnsured = false, metadataInitialized = false, notHeld = false;
    const bool committed = performUnitOfWork(
        [&] {
            tablesEnsured = ensureAllTables(&tableError);
            metadataInitialized = tablesEnsured && initializeAppMetadata();
        },
        &notHeld, &unitError);
    // Another program holds the file, or the disk is full or failing: nothing is wrong with the file,
    // and the caller may try again later.
    if (ZDMSqliteStore::isRefusedByTheFile(unitError) ||
        (notHeld && ZDMSqliteStore::isRefusedByTheFile(tableError))) {
        setError(error, std::move(ZDMSqliteStore::isRefusedByTheFile(unitError) ? unitError : tableError));
        sqliteStore_.reset();
        return false;
    }
    if (!tablesEnsured) {
        monitor().logWithLevel(1, 12002,
                               "Failed to create or validate required database tables (" + context + ")");
        // The store still holds the file: it closes before moving it, and takes the journal and
        // write-ahead files along, so that the next open starts from a truly empty file.
        if (ZDMSqliteStore::isDamage(tableError) && !sqliteStore_->closeAndSetAsideDatabase())
            monitor().logWithLevel(
                4, 12003,
                "Failed to delete old database file after failed validation. Error (" + context + ")",
                Value(path));
        setError(error, std::move(tableError));
        sqliteStore_.reset();
        return false;
    }
    if (!metadataInitialized || !committed) {
        monitor().logWithLevel(1, 12004, "Failed to initialize App Metadata table (" + context + ")");
        return false;
    }
    // Marked rows are checked against their content before they go, so a file made anew since
    // loses nothing to a marker left beside it.
    pendingBundleDeletions_ =
        std::make_shared<PendingRowDeletions>(path + ".pending-deletions", "queue", "rowid", "data");
    pendingBundleDeletions_->load();
    retryPendingDeletions();
    return true;
}

ZDMDatabase::ReadStamp ZDMDatabase::currentReadStamp() {
    if (!sqliteStore_) return {};
    const bool inTransaction =
        sqliteStore_->sqliteHandle() && !sqlite3_get_autocommit(sqliteStore_->sqliteHandle());
    const uint64_t transaction = sqliteStore_->transactionCount();
    if (inTransaction && transactionDataVersion_ && transactionDataVersion_->transaction == transaction)
        return {sqliteStore_->undoCount(), transactionDataVersion_->dataVersion};
    const int64_t dataVersion = sqliteStore_->dataVersion();
    if (inTransaction && dataVersion >= 0)
        transactionDataVersion_ = TransactionDataVersion{transaction, dataVersion};
    return {sqliteStore_->undoCount(), dataVersion};
}

bool ZDMDatabase::isCurrent(const ReadStamp& kept, const ReadStamp& current) const {
    return current.dataVersion >= 0 && kept.dataVersion == current.dataVersion &&
           kept.undoCount == current.undoCount;
}

void ZDMDatabase::forgetEverythingKept() {
    keptUserAttributes_.reset();
    forgetUploadScheduleFacts();
    keptDailyCounts_.reset();
    keptEventNames_.reset();
    keptRawEventIDs_.reset();
    keptStoredMetadata_.reset();
    keptConditionalPropertiesPresence_.reset();
    transactionDataVersion_.reset();
}

bool ZDMDatabase::reset(Error* error) {
    forgetEverythingKept();
    if (pendingBundleDeletions_) pendingBundleDeletions_->forgetAll();
    if (!sqliteStore_ || !sqliteStore_->closeAndDeleteDatabase()) {
        ZDMSetError(error, 2, "Failed to delete database data");
        return false;
    }
    const std::string path = sqliteStore_->databasePath();
    return initializeDatabaseResourcesWithContext("Reset", path, error);
}

bool ZDMDatabase::performTransaction(const std::function<bool()>& block) {
    Error error;
    if (sqliteStore_ && sqliteStore_->performTransactionWithError(&error, block)) return true;
    monitor().logWithLevel(1, 12056, "Transaction failed. " + error.description);
    return false;
}

bool ZDMDatabase::performUnitOfWork(const std::function<void()>& block, bool* notHeld, Error* error) {
    if (!sqliteStore_) {
        block();
        return false;
    }
    Error failure;
    if (sqliteStore_->performUnitOfWork(&failure, block, notHeld)) return true;
    if (!ZDMSqliteStore::isBusy(failure))
        monitor().logWithLevel(1, 12056, "Transaction failed. " + failure.description);
    setError(error, std::move(failure));
    return false;
}

bool ZDMDatabase::ensureAllTables(Error* error) {
    if (!sqliteStore_) return false;
    // Reading every table's columns again costs each launch more than the rest of the open.
    if (sqliteStore_->tablesStampedFor(declarationStamp())) return true;
    for (const TableSchema& table : schema()) {
        Error tableError;
        if (!sqliteStore_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify,
                                               &tableError)) {
            monitor().logWithLevel(1, 12047, "Failed to ensure table. Table, error", Value(table.name),
                                   ErrorObject::value(tableError));
            setError(error, std::move(tableError));
            return false;
        }
    }
    // The indexes are made after the tables, so a table rebuilt above gets them again; files made
    // before gain them, and builds that know nothing of them still read and write the tables. A
    // file refusing one answers the same questions by the walk, so the open goes on (and the next
    // one tries again).
    bool indexesMade = true;
    for (const char* index : kIndexes) {
        Error indexError;
        if (sqliteStore_->executeSQL(std::string("CREATE INDEX IF NOT EXISTS ") + index, &indexError))
            continue;
        indexesMade = false;
        monitor().logWithLevel(4, 12047, "Failed to ensure index. Index, error", Value(index),
                               ErrorObject::value(indexError));
    }
    if (indexesMade) sqliteStore_->stampTablesFor(declarationStamp());
    return true;
}

bool ZDMDatabase::initializeAppMetadata() {
    return performTransaction([this] {
        Error error;
        const auto existing =
            dataTypesFromTableWithName<bool>(kAppMetadataTable, kRowIDColumn, kAppMetadataRowID, &error,
                                             [](const Record&, Error*) { return std::optional<bool>(true); });
        if (!existing) {
            monitor().logWithLevel(1, 12005, "Failed to query app metadata");
            return false;
        }
        if (!existing->empty()) return true;
        const auto fresh = ZDMAppMetadata::initWithLastBundleIndex(0, 0.0, 0.0);
        const auto row = appMetadataRow(&*fresh, &error);
        if (!row || !upsertDataType(*row, kAppMetadataTable, kRowIDColumn, kAppMetadataRowID, 1, &error)) {
            monitor().logWithLevel(1, 12006, "Unable to update the app metadata. Error",
                                   ErrorObject::value(error));
            return false;
        }
        return true;
    });
}

std::optional<std::vector<Record>> ZDMDatabase::rowsFromTable(const std::string& table, int64_t tableLimit,
                                                              Error* error, bool hasBlock) {
    if (!ZDMCheckConditionOrSetError(hasBlock, error, 1, "Received nil block to get all data types"))
        return std::nullopt;
    if (!sqliteStore_) return std::nullopt;
    return sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {}, error);
}

std::optional<std::vector<Record>> ZDMDatabase::rowsFromTable(const std::string& table,
                                                              const std::string& columnName,
                                                              const Value& columnValue, Error* error,
                                                              bool hasBlock) {
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1,
                                  "Received empty table name to create data type from table") ||
        !ZDMCheckLengthOrSetError(columnName.size(), error, 1,
                                  "Received empty column name to create data type from table") ||
        !ZDMCheckObjectOrSetError(columnValue, error, 1,
                                  "Received nil column value to create data type from table") ||
        !ZDMCheckConditionOrSetError(hasBlock, error, 2, "Received nil block to create data type from table"))
        return std::nullopt;
    if (!sqliteStore_) return std::nullopt;
    return sqliteStore_->recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?",
                                         {columnValue}, error);
}

bool ZDMDatabase::insertDataType(const Record& record, const std::string& table, Error* error) {
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for inserting") ||
        !ZDMCheckLengthOrSetError(record.size(), error, 2, "Failed to insert empty record"))
        return false;
    willWriteTable(table);
    return sqliteStore_ && sqliteStore_->upsertRecord(record, table, error);
}

bool ZDMDatabase::upsertDataType(const Record& record, const std::string& table,
                                 const std::string& columnName, const Value& columnValue, int64_t tableLimit,
                                 Error* error) {
    if (!ZDMCheckLengthOrSetError(record.size(), error, 1, "Received empty data type to upsert") ||
        !ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for checking upsert"))
        return false;
    if (!sqliteStore_) return false;
    const auto keyRows = sqliteStore_->rowCountForTableWithName(table, columnName, columnValue, error);
    if (!keyRows) return false;
    const auto allRows = sqliteStore_->rowCountForTableWithName(table, error);
    if (!allRows) return false;
    if (*keyRows == 0 && *allRows >= tableLimit) {
        ZDMSetError(error, 2, "Failed to insert data type. Table is full");
        return false;
    }
    willWriteTable(table);
    return sqliteStore_->upsertRecord(record, table, error);
}

bool ZDMDatabase::updateDataType(const Record& record, const std::string& table,
                                 const std::string& columnName, const Value& columnValue, Error* error) {
    if (!ZDMCheckLengthOrSetError(record.size(), error, 1, "Received empty data type to update") ||
        !ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for updating"))
        return false;
    if (!sqliteStore_) return false;
    willWriteTable(table);
    return sqliteStore_->updateRecord(record, table, columnName, columnValue, error) &&
           updatedARow(*sqliteStore_, error);
}

std::optional<ZDMAppMetadata> ZDMDatabase::queryAppMetadata(Error* error) {
    auto records = dataTypesFromTableWithName<ZDMAppMetadata>(
        kAppMetadataTable, kRowIDColumn, kAppMetadataRowID, error,
        [](const Record& row, Error*) { return appMetadataFromRow(row); });
    if (!records || records->empty()) return std::nullopt;
    return records->front();
}

bool ZDMDatabase::updateAppMetadata(const ZDMAppMetadata* appMetadata, Error* error) {
    const auto row = appMetadataRow(appMetadata, error);
    return row && updateDataType(*row, kAppMetadataTable, kRowIDColumn, kAppMetadataRowID, error);
}

int32_t ZDMDatabase::today() const {
    const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
    const double day = std::floor((Clock::shared()->now() - offset) / 86400.0);
    return static_cast<int32_t>(
        std::clamp<double>(day, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::optional<ZDMDailyCounts> ZDMDatabase::dailyCounts(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    const ReadStamp stamp = currentReadStamp();
    if (keptDailyCounts_ && isCurrent(keptDailyCounts_->stamp, stamp)) return keptDailyCounts_->counts;
    keptDailyCounts_.reset();
    const int32_t day = today();
    // The counters alone, read by their columns' places without a record: every event reads them,
    // and the row also holds the stored configuration.
    // Never destroyed: the worker queue may still count an event while the process exits.
    static const std::string* query = new std::string(
        "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
        "daily_error_events_count, daily_real_time_conversion_events_count FROM app_metadata WHERE rowid = "
        "?");
    sqlite3_stmt* statement = sqliteStore_->statementForQuery(*query, {kAppMetadataRowID}, error);
    if (!statement) return std::nullopt;
    std::optional<ZDMDailyCounts> counts;
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) {
        const auto column = [&](int index, int32_t fallback) {
            return int32Value(ZDMSqliteStore::valueAtColumn(index, statement).value_or(Value()))
                .value_or(fallback);
        };
        counts.emplace(column(0, day), column(1, 0), column(2, 0), column(3, 0), column(4, 0), column(5, 0));
        // A day that stands in for none stored is today's, which tomorrow is not.
        const bool dayStored =
            int32Value(ZDMSqliteStore::valueAtColumn(0, statement).value_or(Value())).has_value();
        if (dayStored && stamp.dataVersion >= 0) keptDailyCounts_ = KeptDailyCounts{*counts, stamp};
    } else if (stepped != SQLITE_DONE) {
        sqliteStore_->setDatabaseError(error, "query records");
    }
    sqliteStore_->cleanUpStatement(statement, *query);
    return counts;
}

bool ZDMDatabase::updateDailyCounts(const ZDMDailyCounts* dailyCounts, Error* error) {
    if (!dailyCounts) {
        ZDMSetError(error, 3, "Received empty daily counts for getting dictionary representation");
        return false;
    }
    if (!sqliteStore_) return false;
    // Every event writes the counters: one kept statement with the values bound, no record or text
    // made for it.
    // Never destroyed: the worker queue may still count an event while the process exits.
    static const std::string* update = new std::string(
        "UPDATE app_metadata SET day=?,daily_conversions_count=?,daily_events_count=?,"
        "daily_public_events_count=?,daily_error_events_count=?,daily_real_time_conversion_events_count=? "
        "WHERE rowid=?");
    const Value values[] = {Value(dailyCounts->day()),
                            Value(dailyCounts->conversionsCount()),
                            Value(dailyCounts->allEventsCount()),
                            Value(dailyCounts->publicEventsCount()),
                            Value(dailyCounts->errorEventsCount()),
                            Value(dailyCounts->realtimeCount()),
                            kAppMetadataRowID};
    // The update drops the kept counters as every write of the row does; this one knows them.
    auto kept = std::exchange(keptDailyCounts_, std::nullopt);
    willWriteTable(kAppMetadataTable);
    if (!sqliteStore_->executeKeptSQLWithValues(*update, values, "Update record", error) ||
        !updatedARow(*sqliteStore_, error))
        return false;
    if (kept) {
        kept->counts = *dailyCounts;
        keptDailyCounts_ = std::move(kept);
    }
    return true;
}

std::optional<bool> ZDMDatabase::heldRecordStored(uint64_t record, Error* error) {
    if (!sqliteStore_) return std::nullopt;
    // A note says it alone. It commits with the raw events written from the record, so the row it
    // names was written; where that row is gone, it went as any raw event goes: bundled (by this
    // version, which turns the note to 0, or by an earlier one, which leaves notes as they are) or
    // dropped as stale. The one loss a note outlives is a damaged file's, and its copy drops the note
    // (whatADamagedFileGivesUp). Where the note is lost or unusable, the raw events written from the
    // record still tell.
    const auto noted = heldRecordNoted(record, error);
    if (!noted) return std::nullopt;
    if (*noted) return true;
    return rawEventFromHeldRecord(record, error);
}

std::optional<bool> ZDMDatabase::rawEventFromHeldRecord(uint64_t record, Error* error) {
    // Never destroyed: the worker queue may still take up held events while the process exits.
    static const std::string* query =
        new std::string("SELECT 1 FROM raw_events WHERE held_record = ? LIMIT 1");
    const auto rows = sqliteStore_->recordsForQuery(*query, {Value(held_records_sql::key(record))}, error);
    if (!rows) return std::nullopt;
    return !rows->empty();
}

void ZDMDatabase::writeFromHeldRecord(uint64_t record, const std::function<void()>& write) {
    if (record == 0) return write();
    heldRecordWritten_ = record;
    write();
    heldRecordWritten_ = 0;
    if (!sqliteStore_) return;
    // The newest raw event written from it, which bundling turns to 0 (heldRecordsBundled): a
    // damaged file's copy that lacks all of them then knows they were lost.
    static const std::string* newest =
        new std::string("SELECT ifnull(max(rowid), 0) FROM raw_events WHERE held_record = ?");
    const auto row = sqliteStore_->firstRowForQuery(*newest, {Value(held_records_sql::key(record))});
    noteHeldRecord(record, row ? row->at(0).asInteger().value_or(0) : 0);
}

bool ZDMDatabase::heldRecordsBundled(int64_t rowID, Error* error) {
    if (!sqliteStore_ || notes_ != Notes::Usable) return true;
    Error failure;
    const auto noted = sqliteStore_->tableExists(held_records_sql::kTable, &failure);
    if (noted && !*noted) return true;
    const Value values[] = {Value(rowID)};
    if (noted && sqliteStore_->executeKeptSQLWithValues(
                     "UPDATE held_records_stored SET row = 0 WHERE row > 0 AND row <= ?", values,
                     "Note held records bundled", &failure))
        return true;
    // Notes that fail for good never hold bundling back.
    if (noteDecided(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

std::optional<bool> ZDMDatabase::heldRecordNoted(uint64_t record, Error* error) {
    if (notes_ != Notes::Usable) return false;
    Error failure;
    std::optional<bool> stored = sqliteStore_->tableExists(held_records_sql::kTable, &failure);
    if (stored && *stored) {
        const auto rows = sqliteStore_->recordsForQuery(held_records_sql::kSelect,
                                                        {Value(held_records_sql::key(record))}, &failure);
        stored = rows ? std::optional<bool>(!rows->empty()) : std::nullopt;
    }
    if (!stored && noteDecided(failure)) return false;
    if (!stored) setError(error, std::move(failure));
    return stored;
}

// Only another program's hold, or the state of the file or the disk, ends by itself; a note that
// fails otherwise would hold its event back at every launch. Sending an event twice is the lesser
// harm than never sending it.
bool ZDMDatabase::noteDecided(const Error& failure) {
    if (!noteFailsForGood(ZDMSqliteStore::resultCodeOf(failure))) return false;
    notes_ = Notes::Failing;
    monitor().logWithLevel(1, 12057,
                           "The notes of held events written already cannot be used; the raw events "
                           "written from them answer alone, so one whose raw events were bundled already "
                           "is sent twice, and the notes are set aside. Table, error",
                           Value(held_records_sql::kTable), ErrorObject::value(failure));
    return true;
}

void ZDMDatabase::setFailingNotesAside() {
    if (notes_ != Notes::Failing || !sqliteStore_ || !sqliteStore_->sqliteHandle()) return;
    // Inside a transaction (a unit around the caller's): once it has ended.
    if (!sqlite3_get_autocommit(sqliteStore_->sqliteHandle())) return;
    std::string done;
    const int result = setNoteTableAside(sqliteStore_->sqliteHandle(), held_records_sql::kTable, &done);
    // Another program's hold, a full or failing disk: the next unit tries again.
    if (ZDMSqliteStore::isFileRefusal(result)) return;
    notes_ = result == SQLITE_OK ? Notes::Usable : Notes::Unusable;
    if (result == SQLITE_OK) {
        monitor().logWithLevel(4, 12058,
                               "The notes table of held events that could not be used is " + done +
                                   "; it is made anew with the next note");
    } else {
        monitor().logWithLevel(
            1, 12059,
            "The notes table of held events that cannot be used cannot be set aside either; "
            "events are written without its notes. Error",
            Value(std::string(sqlite3_errstr(result))));
    }
}

bool ZDMDatabase::noteHeldRecordStored(uint64_t record, Error* error) {
    return noteHeldRecord(record, 0, error);
}

bool ZDMDatabase::noteHeldRecord(uint64_t record, int64_t row, Error* error) {
    // A table that fails for good is set aside once the unit has ended: a note written into it now
    // would fail, or go with it.
    if (notes_ != Notes::Usable) return true;
    if (!sqliteStore_) return false;
    Error failure;
    const Value values[] = {Value(held_records_sql::key(record)), Value(row)};
    if (sqliteStore_->executeSQL(held_records_sql::kCreate, &failure) &&
        sqliteStore_->executeKeptSQLWithValues(held_records_sql::kInsert, values, "Note held record",
                                               &failure))
        return true;
    // Written without its note, the event goes twice at worst.
    if (noteDecided(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

bool ZDMDatabase::forgetHeldRecordsStored(const std::vector<uint64_t>& records, Error* error) {
    if (!sqliteStore_ || records.empty() || notes_ != Notes::Usable) return true;
    const auto noted = sqliteStore_->tableExists(held_records_sql::kTable, error);
    if (!noted || !*noted) return noted.has_value();
    return performTransaction([&] {
        for (const uint64_t record : records) {
            const Value values[] = {Value(held_records_sql::key(record))};
            if (!sqliteStore_->executeKeptSQLWithValues(held_records_sql::kDelete, values,
                                                        "Forget held record", error))
                return false;
        }
        return true;
    });
}
