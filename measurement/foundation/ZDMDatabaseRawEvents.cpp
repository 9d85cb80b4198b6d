// The raw-event, metadata and upload-queue operations of the measurement database.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventEncoding.h"
#include "measurement/foundation/ZDMInstalledRemoteConfig.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMRawEventData.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"

namespace {

using Record = ZDMDatabase::Record;

constexpr const char* kRawEventsTable = "raw_events";
constexpr const char* kRawEventsMetadataTable = "raw_events_metadata";
constexpr const char* kQueueTable = "queue";
// Row cap passed to upsertDataType for the raw_events_metadata table, so the number of distinct
// stored metadata encodings is bounded by this count.
constexpr int64_t kMaxRawEventsMetadataRows = 100000;
// Ceiling for a queued bundle's retry_count: incrementRetryCounterForBundlesWithIDs stops adding
// at it, and queuedBundleFromRow clamps to it so the value always fits the bundle's 32-bit retry
// field.
constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

// Bundle fields by index.
constexpr int32_t kBundleEndTimestampIndex = 5;
// The bundle's string at this index must be present and non-empty, or insertBundle refuses the
// bundle with error code 1.
constexpr int32_t kBundleAppIDIndex = 14;
// Read from the bundle into the queue's retry_count column on insert, and written back from that
// column when a queued row is decoded.
constexpr int32_t kBundleRetryCountIndex = 35;

ZDMMonitor& monitor() {
    return *ZDMMonitor::sharedMonitor();
}

// Compared against stored timestamps in seconds, both for staleness deletion and for the
// queue-time warning in insertBundle.
double now() {
    return Clock::shared()->now();
}

// "rowid IN (?,?,…)" for the given IDs, which must all be numbers.
std::optional<std::string> rowIDCondition(const Value::Array& rowIDs, Error* error) {
    // An empty array fails here with code 3, so a malformed "rowid IN ()" is never built.
    if (!ZDMCheckLengthOrSetError(rowIDs.size(), error, 3, "Received empty row IDs to process"))
        return std::nullopt;
    std::string placeholders;
    for (const Value& rowID : rowIDs) {
        if (!ZDMCheckConditionOrSetError(rowID.isNumber(), error, 3,
                                         "Received invalid type for row ID to process"))
            return std::nullopt;
        // Builds one placeholder per ID, e.g. three IDs give "?,?,?" and "rowid IN (?,?,?)";
        // callers bind the same array as the values, so its order and length must match exactly.
        placeholders += placeholders.empty() ? "?" : ",?";
    }
    return "rowid IN (" + placeholders + ")";
}

// A missing or empty "metadata" blob sets error 3 and yields null; otherwise the bytes are parsed
// as a measurement bundle and whatever the parser returns is passed back.
std::shared_ptr<ZDMPBMeasurementBundle> metadataFromRow(const Record& row, Error* error) {
    const Data* metadata = row["metadata"].asData();
    if (!metadata || metadata->empty()) {
        ZDMSetError(error, 3, "Event metadata should not be empty for getting measurement bundle");
        return nullptr;
    }
    return ZDMPBMeasurementBundle::initWithBuffer(*metadata);
}

}  // namespace

// Asked on every call, so each limit read by the operations below reflects the config installed at
// that moment.
std::shared_ptr<ZDMRemoteConfig> ZDMDatabase::remoteConfig() {
    return ZDMInstalledRemoteConfig();
}

// Yields nullopt when there is no store or the query fails; otherwise any non-zero integer result
// is true, and a NULL or non-integer result reads as 0, that is false.
std::optional<bool> ZDMDatabase::booleanForQuery(const std::string& query, const Value::Array& values,
                                                 Error* error) {
    if (!sqliteStore_) return std::nullopt;
    auto number = sqliteStore_->numberForQuery(query, values, error);
    if (!number) return std::nullopt;
    return number->asInteger().value_or(0) != 0;
}

// Any count of deleted rows, 0 included, is a success.
bool ZDMDatabase::deleteRecords(const std::string& table, const std::string& condition,
                                const Value::Array& values, Error* error) {
    // Kept answers for the table are dropped before the delete runs, so they are gone even when
    // the delete then fails, and the next read goes back to the database.
    willWriteTable(table);
    return sqliteStore_ && sqliteStore_->deleteRecordsFromTableWithName(table, condition, values, error);
}

// A null bundle or one that does not encode fails with code 3; otherwise the encoding and its
// zdm_64LSBMD5 fingerprint go to the overload below.
bool ZDMDatabase::insertIfNotExistsRawEventMetadata(const ZDMPBMeasurementBundle* metadata, Error* error) {
    const std::optional<Data> encoding = metadata ? metadata->protoBuffer() : std::nullopt;
    if (!encoding) {
        ZDMSetError(error, 3,
                    "Received empty measurement bundle metadata for getting dictionary representation");
        return false;
    }
    return insertIfNotExistsRawEventMetadata(*encoding, zdm_64LSBMD5(*encoding), error);
}

// Tries ever more costly steps: the kept answer for the current read stamp, an exact
// fingerprint-and-bytes match, any decodable row under the fingerprint alone, and only then an
// upsert capped at kMaxRawEventsMetadataRows rows.
bool ZDMDatabase::insertIfNotExistsRawEventMetadata(const Data& encoding, int64_t fingerprint, Error* error) {
    const ReadStamp stamp = currentReadStamp();
    // The kept entry counts only while its read stamp is current, and only if both the fingerprint
    // and every byte match.
    if (const auto* kept = currentKept(keptStoredMetadata_, stamp))
        if (kept->fingerprint == fingerprint && kept->encoding == encoding) return true;
    const auto keep = [&] { keptStoredMetadata_ = KeptStoredMetadata{fingerprint, encoding, stamp}; };
    // Nearly every event finds its own bytes stored already, which needs no decoding to know.
    if (booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? AND "
                        "metadata = ?)",
                        {Value(fingerprint), Value(encoding)}, nullptr)
            .value_or(false)) {
        keep();
        return true;
    }
    // A row under the same fingerprint that decodes counts as already stored, even if its bytes
    // differ, so nothing is written; nothing is kept either, so the next call asks the database
    // again.
    if (queryRawEventsMetadataWithFingerprint(fingerprint, error)) return true;
    const Record row{{"metadata_fingerprint", Value(fingerprint)}, {"metadata", Value(encoding)}};
    // Keyed on metadata_fingerprint, so an existing row with this fingerprint is replaced rather
    // than duplicated.
    if (!upsertDataType(row, kRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint),
                        kMaxRawEventsMetadataRows, error))
        return false;
    keep();
    return true;
}

// Yields the first bundle decoded from rows with this fingerprint, or null when the query fails,
// no row matches or no row decodes; rows with empty metadata are rejected by the converter.
std::shared_ptr<ZDMPBMeasurementBundle> ZDMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, Error* error) {
    auto records = dataTypesFromTableWithName<std::shared_ptr<ZDMPBMeasurementBundle>>(
        kRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint), error,
        [](const Record& row, Error* rowError) -> std::optional<std::shared_ptr<ZDMPBMeasurementBundle>> {
            auto bundle = metadataFromRow(row, rowError);
            if (!bundle) return std::nullopt;
            return bundle;
        });
    if (!records || records->empty()) return nullptr;
    return records->front();
}

bool ZDMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, Error* error) {
    return deleteRecords(kRawEventsMetadataTable, "metadata_fingerprint == ?", {Value(fingerprint)}, error);
}

// Drops metadata rows that no raw event refers to any more; run after stale raw events are
// deleted, so their metadata goes with them.
bool ZDMDatabase::deleteUnusedRawEventsMetadata(Error* error) {
    return deleteRecords(kRawEventsMetadataTable,
                         "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)",
                         {}, error);
}

// Returns 0 without writing when the id span shows the table is small enough, otherwise the count
// of rows the delete removed; nullopt only when there is no store or the delete fails.
std::optional<int64_t> ZDMDatabase::deleteRawEventsOverAbsoluteLimit(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    // The newest limit - 1 rows stay, so that the insert which follows makes exactly the limit.
    const int64_t keep = std::max<int64_t>(int64_t{remoteConfig()->maxEventsStored()} - 1, 0);
    // Row ids are distinct integers, so ids spanning no more than `keep` leave nothing to delete. The
    // two ends cost a step down the table each, where the deletion below walks every row; kept, they
    // cost every event nothing.
    if (const auto span = rawEventIDSpan()) {
        // Unsigned, the distance between any two ids is exact.
        const bool within =
            !*span || uint64_t((*span)->second) - uint64_t((*span)->first) < static_cast<uint64_t>(keep);
        // With maxEventsStored 1000, keep is 999: ids 5..1003 span 998, below 999, so nothing is
        // deleted; ids 1..1000 span 999 and go on to the delete. An empty table always returns 0
        // here.
        if (within) return 0;
    }
    willWriteTable(kRawEventsTable);
    // A negative LIMIT means no limit in SQLite, so the subquery picks every row after the newest
    // `keep` rows; when the span is unknown, the delete runs regardless.
    return sqliteStore_->deleteRecordsFromTableWithName(
        kRawEventsTable, "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
        {Value(keep)}, error);
}

// Three outcomes: nullopt when the ends could not be read, an empty inner value when the table
// holds no rows, or the lowest and highest rowid; answers are kept per read stamp, and
// insertRawEvent widens the kept span itself.
std::optional<std::optional<std::pair<int64_t, int64_t>>> ZDMDatabase::rawEventIDSpan() {
    const ReadStamp stamp = currentReadStamp();
    if (const auto* kept = currentKept(keptRawEventIDs_, stamp)) return kept->span;
    // Apart, each end is one step down the table; together they would walk every row.
    const auto ends = sqliteStore_->firstRowForQuery(
        "SELECT (SELECT MIN(rowid) FROM raw_events), (SELECT MAX(rowid) FROM raw_events)", {});
    // A failed or malformed read is not kept, so the next call tries again.
    if (!ends || ends->size() != 2) return std::nullopt;
    const auto first = (*ends)[0].asInteger(), last = (*ends)[1].asInteger();
    // One end NULL and the other not cannot describe a table, so the answer is treated as unknown.
    if (first.has_value() != last.has_value()) return std::nullopt;
    std::optional<std::pair<int64_t, int64_t>> span;
    if (first) span.emplace(*first, *last);
    // An empty table is kept as well, as an empty span.
    keptRawEventIDs_ = KeptRawEventIDs{span, stamp};
    return span;
}

std::optional<bool> ZDMDatabase::isRawEventsTableEmpty(Error* error) {
    return booleanForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

// The upload schedule asks this on every event. The limit is bound so that the statement stays
// prepared; the condition stays literal so that the partial index on real-time rows answers it.
std::optional<bool> ZDMDatabase::containsRealtimeRawEventsWithError(Error* error) {
    return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT ?)",
                           {Value(1)}, error);
}

std::optional<bool> ZDMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint, Error* error) {
    return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                           {Value(fingerprint)}, error);
}

// The timestamp is compared as an exact double, so only an event stored with the very same value
// matches.
std::optional<bool> ZDMDatabase::containsRawEventWithName(const std::string& name, double timestamp,
                                                          Error* error) {
    return booleanForQuery(
        "SELECT EXISTS (SELECT 1 FROM raw_events WHERE name = ? AND timestamp = ? LIMIT 1)",
        {Value(name), Value(timestamp)}, error);
}

std::optional<double> ZDMDatabase::queryLatestRawEventTime(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    auto latest = sqliteStore_->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
    return latest ? latest->asReal() : std::nullopt;
}

// In SQLite a bare column beside MIN() takes its value from the row holding the minimum, so this
// is the fingerprint of the oldest stored raw event; on an empty table the single row holds NULLs.
std::optional<int64_t> ZDMDatabase::nextMetadataFingerprintToProcess(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    auto rows =
        sqliteStore_->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
    if (!rows) return std::nullopt;
    // The aggregate always yields exactly one row, so any other count is reported as error 2.
    if (rows->size() != 1) {
        ZDMSetError(error, 2, "Only one event metadata should be processed");
        return std::nullopt;
    }
    return std::as_const(rows->front())["metadata_fingerprint"].asInteger();
}

// Held records are told only after the delete succeeded; a failed delete short-circuits and skips
// heldRecordsBundled.
bool ZDMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, Error* error) {
    return deleteRecords(kRawEventsTable, "rowid <= ?", {Value(rowID)}, error) &&
           heldRecordsBundled(rowID, error);
}

// Deletes raw events older than maxAge seconds, then the metadata left unused; a negative maxAge
// fails with code 1.
bool ZDMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, Error* error) {
    if (!ZDMCheckConditionOrSetError(maxAge >= 0, error, 1,
                                     "Cannot delete stale raw events given negative time period"))
        return false;
    if (!sqliteStore_) return false;
    willWriteTable(kRawEventsTable);
    // With now 10000 and maxAge 3600, an event at 6000 is 4000 old and deleted, one at 7000 stays;
    // timestamps ahead of now give negative ages and always stay.
    const auto deleted = sqliteStore_->deleteRecordsFromTableWithName(
        kRawEventsTable, "cast(? as REAL) - timestamp > cast(? as REAL)", {Value(now()), Value(maxAge)},
        error);
    if (!deleted) return false;
    // Metadata cleanup runs only when some event was deleted, since otherwise no metadata can have
    // become unused.
    return *deleted == 0 || deleteUnusedRawEventsMetadata(error);
}

// A null bundle or a failed encoding passes empty bytes, so the overload below refuses it with
// code 1.
bool ZDMDatabase::insertBundle(const ZDMPBMeasurementBundle* bundle, bool isRealtime, Error* error) {
    const std::optional<Data> encoding = bundle ? bundle->protoBuffer() : std::nullopt;
    return insertBundle(bundle, encoding.value_or(Data()), isRealtime, error);
}

bool ZDMDatabase::insertBundle(const ZDMPBMeasurementBundle* bundle, const Data& encoding, bool isRealtime,
                               Error* error) {
    // Checks run in order (bundle and bytes, app ID, positive end timestamp), each failing with
    // code 1 before anything is written.
    if (!ZDMCheckConditionOrSetError(bundle && !encoding.empty(), error, 1, "Failed to insert nil bundle"))
        return false;
    const auto appID = ZDMPBGetString(bundle, kBundleAppIDIndex);
    if (!ZDMCheckConditionOrSetError(appID && !appID->empty(), error, 1,
                                     "Failed to insert bundle without App ID"))
        return false;
    const int64_t endMillis = ZDMPBGetInt64(bundle, kBundleEndTimestampIndex);
    if (!ZDMCheckConditionOrSetError(endMillis > 0, error, 1,
                                     "Failed to insert bundle without valid timestamp"))
        return false;
    // Stale data is cleared before every insert; only a failed deletion (nullopt) aborts, while
    // false (not yet due) and true both continue.
    if (!maybeDeleteStaleData(error).has_value()) return false;

    // The bundle's end time is in milliseconds and stored in seconds, e.g. 90500 becomes 90.5.
    const double endSeconds = static_cast<double>(endMillis) / 1000.0;
    // Only logged, never refused; the absolute difference means bundles stamped far ahead of the
    // clock are logged too.
    if (remoteConfig()->maxQueueTime() < std::fabs(now() - endSeconds))
        monitor().logWithLevel(4, 12016, "Storing bundle outside of the max uploading time span");
    // Stored gzipped; queuedBundleFromRow inflates the data column again before parsing.
    const auto compressed = ziz_dataByGzippingData(encoding);
    if (!ZDMCheckConditionOrSetError(compressed && !compressed->empty(), error, 2,
                                     "Failed to compress bundle"))
        return false;
    monitor().logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                           Value(std::to_string(compressed->size())));
    Record row{{"bundle_end_timestamp", Value(endSeconds)},
               {"data", Value(*compressed)},
               {"is_realtime", Value(isRealtime)}};
    // An absent retry count is stored as 0, which reads back as none: a NULL would stay NULL when
    // a failed upload adds 1 to it, and the bundle's retries would never be counted.
    row.set("retry_count", Value(int64_t{ZDMPBGetInt32(bundle, kBundleRetryCountIndex)}));
    // The queue is about to change, so any kept upload-schedule answer would be out of date.
    forgetUploadScheduleFacts();
    return sqliteStore_ && sqliteStore_->upsertRecord(row, kQueueTable, error);
}

// Turns one queue row into a bundle paired with its rowid: inflates the data, parses it, then
// overlays a positive retry count from the column.
std::optional<ZDMDatabase::QueuedBundle> ZDMDatabase::queuedBundleFromRow(const Record& row, Error* error) {
    if (!ZDMCheckConditionOrSetError(!row.empty(), error, 3, "Cannot process empty rowData"))
        return std::nullopt;
    const Data* data = row["data"].asData();
    if (!ZDMCheckConditionOrSetError(data && !data->empty(), error, 3,
                                     "Cannot decompress an empty bundle data"))
        return std::nullopt;
    // Inflation reports into its own error so that its description can be passed on under code 2.
    Error inflateError;
    const auto inflated = ziz_dataByInflatingGzippedData(*data, &inflateError);
    if (!inflated || inflated->empty()) {
        ZDMSetError(error, 2, inflateError.description);
        return std::nullopt;
    }
    auto bundle = ZDMPBMeasurementBundle::initWithBuffer(*inflated);
    if (!ZDMCheckObjectOrSetError(bundle, error, 2, "Unable to parse bundle from decompressed data"))
        return std::nullopt;
    // Only a positive count overrides the bundle's field, clamped to kMaxRetryCount, e.g. 3 sets
    // 3; a NULL or 0 leaves the encoded field as stored.
    const int64_t retryCount = row["retry_count"].asInteger().value_or(0);
    if (retryCount > 0)
        ZDMPBSetInt32(bundle.get(), kBundleRetryCountIndex,
                      static_cast<int32_t>(std::min<int64_t>(retryCount, kMaxRetryCount)));
    const auto rowID = row["rowid"].asInteger();
    // A row whose rowid is missing or not an integer is dropped without setting any error.
    if (!rowID) return std::nullopt;
    return QueuedBundle{bundle, *rowID};
}

// Rows that fail to decode are skipped; their errors may still be set, yet the bundles that did
// decode are returned.
std::optional<std::vector<ZDMDatabase::QueuedBundle>> ZDMDatabase::queuedBundlesForQuery(
    const std::string& query, const Value::Array& values, Error* error) {
    if (!sqliteStore_) return std::nullopt;
    auto rows = sqliteStore_->recordsForQuery(query, values, error);
    if (!rows) return std::nullopt;
    std::vector<QueuedBundle> bundles;
    for (const Record& row : *rows)
        if (auto bundle = queuedBundleFromRow(row, error)) bundles.push_back(std::move(*bundle));
    return bundles;
}

// Reads pages of queue rows in rowid order until countLimit rows have decoded or the queue runs
// out, then takes bundles while their summed encoded size stays within sizeLimit.
std::optional<std::vector<ZDMDatabase::QueuedBundle>> ZDMDatabase::queryBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, Error* error) {
    // Bundles delivered already, whose deletion waits for the file, never go out again.
    std::string query = "SELECT rowid, data, retry_count FROM queue WHERE rowid >= ? ";
    // The first page starts below every rowid; each later page starts just past the last row read,
    // so no row is read twice.
    Value::Array values{Value(std::numeric_limits<int64_t>::min())};
    bool first = true;
    for (const int64_t rowID : bundlesPendingDeletion()) {
        query += first ? "AND rowid NOT IN (?" : ",?";
        first = false;
        values.emplace_back(rowID);
    }
    if (!first) query += ") ";
    query += "ORDER BY rowid ASC LIMIT ?";
    values.emplace_back(countLimit);
    // Rows that do not decode are skipped without spending the count: a run of them at the front of
    // the queue would otherwise hold back every bundle behind it until they grew stale. (A negative
    // count reads the whole queue at once, as sqlite takes it.)
    std::vector<QueuedBundle> decoded;
    // With countLimit 10, a first page of 10 rows of which 2 fail to decode leaves 8, so the next
    // page asks for 2 more rows; a countLimit of 0 reads nothing and returns an empty list.
    const auto wanted = [&] {
        return countLimit < 0 ? countLimit : countLimit - static_cast<int64_t>(decoded.size());
    };
    while (wanted() != 0) {
        const int64_t asked = wanted();
        values.back() = Value(asked);
        auto rows = sqliteStore_ ? sqliteStore_->recordsForQuery(query, values, error) : std::nullopt;
        if (!rows) return std::nullopt;
        for (const Record& row : *rows)
            if (auto bundle = queuedBundleFromRow(row, error)) decoded.push_back(std::move(*bundle));
        // A page shorter than asked means the queue has no more rows; a negative ask has already
        // read them all.
        if (asked < 0 || static_cast<int64_t>(rows->size()) < asked) break;
        // The restart point is the last row read, decoded or not, so undecodable rows are not
        // fetched again.
        const auto last = rows->back()["rowid"].asInteger();
        // The highest possible rowid has no successor to start from, so reading ends there.
        if (!last || *last == std::numeric_limits<int64_t>::max()) break;
        values.front() = Value(*last + 1);
    }
    std::vector<QueuedBundle> taken;
    // Summed in 64 bits: a 32-bit sum could overflow past 2 GiB, where it would be undefined.
    int64_t total = 0;
    // Sizes are of each bundle's re-encoded form, not its compressed stored size.
    for (auto& queued : decoded) {
        const auto encoding = queued.first->protoBuffer();
        const int64_t size = encoding ? static_cast<int64_t>(encoding->size()) : 0;
        // The first bundle is always taken; later ones only if they fit. With sizeLimit 100 and
        // sizes 60, 30, 20, the first two are taken (90) and 20 would make 110, so reading stops.
        if (!taken.empty() && total + size > sizeLimit) break;
        taken.push_back(std::move(queued));
        total += size;
        // Reached only when the first bundle alone exceeds sizeLimit, e.g. 150 of 100: it goes out
        // alone.
        if (total > sizeLimit) break;
    }
    return taken;
}

// The same IDs serve as the condition's bound values; unlike the count-limited read, bundles
// pending deletion are not excluded here.
std::optional<std::vector<ZDMDatabase::QueuedBundle>> ZDMDatabase::queryBundlesWithRowIDs(
    const Value::Array& rowIDs, Error* error) {
    const auto condition = rowIDCondition(rowIDs, error);
    if (!condition) return std::nullopt;
    return queuedBundlesForQuery("SELECT rowid, data, retry_count FROM queue WHERE " + *condition, rowIDs,
                                 error);
}

// Earlier failed deletions are retried first, whatever their outcome; then these rows are deleted,
// and a failure marks them pending so queryBundlesWithCountLimit no longer hands them out.
bool ZDMDatabase::deleteBundlesWithRowIDs(const Value::Array& rowIDs, Error* error) {
    const auto condition = rowIDCondition(rowIDs, error);
    if (!condition) return false;
    retryPendingDeletions();
    Error deleteError;
    if (deleteRecords(kQueueTable, *condition, rowIDs, &deleteError)) return true;
    // Whatever kept the rows (a busy file, a full disk, an I/O error, a read-only file), they were
    // delivered: sending them again is worse than keeping them until a later delete holds.
    if (pendingBundleDeletions_ && sqliteStore_ && sqliteStore_->sqliteHandle()) {
        std::vector<int64_t> ids;
        // rowIDCondition has already checked that each ID is a number.
        for (const Value& rowID : rowIDs) ids.push_back(rowID.integerOr(0));
        pendingBundleDeletions_->mark(sqliteStore_->sqliteHandle(), ids);
    }
    // The caller still sees the delete's own error and false, even though the rows are now marked.
    setError(error, std::move(deleteError));
    return false;
}

// True when nothing is pending or the retry returned SQLITE_OK; false when there is no open handle
// or the retry failed.
bool ZDMDatabase::retryPendingDeletions() {
    if (!pendingBundleDeletions_ || pendingBundleDeletions_->empty()) return true;
    if (!sqliteStore_ || !sqliteStore_->sqliteHandle()) return false;
    if (pendingBundleDeletions_->retry(sqliteStore_->sqliteHandle()) != SQLITE_OK) return false;
    // Made on the connection beside the store's own statements: nothing kept from before stands.
    forgetEverythingKept();
    return true;
}

std::vector<int64_t> ZDMDatabase::bundlesPendingDeletion() const {
    return pendingBundleDeletions_ ? pendingBundleDeletions_->ids() : std::vector<int64_t>();
}

// True only if the list is non-empty and every entry is an integer marked pending; an empty list
// or any other entry gives false.
bool ZDMDatabase::areBundlesPendingDeletion(const Value::Array& rowIDs) const {
    if (!pendingBundleDeletions_ || rowIDs.empty()) return false;
    return std::all_of(rowIDs.begin(), rowIDs.end(), [&](const Value& rowID) {
        const auto id = rowID.asInteger();
        return id && pendingBundleDeletions_->contains(*id);
    });
}

bool ZDMDatabase::incrementRetryCounterForBundlesWithIDs(const Value::Array& rowIDs, Error* error) {
    // An empty list fails here with code 1, before rowIDCondition could report it with code 3.
    if (!ZDMCheckLengthOrSetError(rowIDs.size(), error, 1, "Failed to increment retry counter")) return false;
    const auto condition = rowIDCondition(rowIDs, error);
    if (!condition || !sqliteStore_) return false;
    // Logs when any queue row has reached the ceiling, whether or not it is among the given IDs;
    // the check's own failure is ignored.
    if (booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                        {Value(kMaxRetryCount)}, nullptr)
            .value_or(false))
        monitor().logWithLevel(1, 12054,
                               "The number of upload retries exceeds the limit. Will remain unchanged.");
    Value::Array values = rowIDs;
    // The ceiling is bound after the row IDs, matching the placeholder order of "rowid IN (...)
    // AND retry_count < ?", so rows already at kMaxRetryCount stay unchanged.
    values.push_back(Value(kMaxRetryCount));
    forgetUploadScheduleFacts();
    return sqliteStore_->increaseColumn("retry_count", 1, kQueueTable, *condition + " AND retry_count < ?",
                                        values, error);
}

std::optional<bool> ZDMDatabase::isQueuedBundleTableEmpty(Error* error) {
    return booleanForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

// Bound and literal as containsRealtimeRawEventsWithError is, for the same reasons.
std::optional<bool> ZDMDatabase::containsRealtimeBundlesWithError(Error* error) {
    return booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT ?)", {Value(1)},
                           error);
}

std::optional<double> ZDMDatabase::queryLatestBundleTime(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    auto latest = sqliteStore_->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
    return latest ? latest->asReal() : std::nullopt;
}

// Bound and literal where the queries above are, for the same reasons.
std::optional<ZDMUploadScheduleFacts> ZDMDatabase::uploadScheduleFacts() {
    // One statement answers all six facts the upload schedule needs, instead of six separate
    // queries.
    if (!sqliteStore_) return std::nullopt;
    // Asked after every event, which brought the kept answer up to date as it was stored.
    const ReadStamp stamp = currentReadStamp();
    // While the read stamp is current the kept facts stand; insertRawEvent updates them in place
    // for each new event.
    if (keptUploadScheduleFacts_ && isCurrent(keptUploadScheduleFacts_->stamp, stamp))
        return keptUploadScheduleFacts_->facts;
    forgetUploadScheduleFacts();
    const auto row = sqliteStore_->firstRowForQuery(
        "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1), NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1), "
        "(SELECT MAX(timestamp) FROM raw_events), (SELECT MAX(bundle_end_timestamp) FROM queue), "
        "EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT ?), "
        "EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT ?)",
        {Value(1), Value(1)});
    // Each column is one fact, in the order the fields are filled below.
    if (!row || row->size() != 6) return std::nullopt;
    // A time that is not a number is an error of its own query; a NULL is no time.
    for (const size_t time : {2, 3})
        if (!(*row)[time].isNull() && !(*row)[time].isNumber()) return std::nullopt;
    // The four flag columns read as 0 when NULL or not an integer, that is false.
    const auto flag = [&](size_t column) { return (*row)[column].integerOr(0) != 0; };
    const ZDMUploadScheduleFacts facts{.queueEmpty = flag(0),
                                       .rawEventsEmpty = flag(1),
                                       .latestRawEventTime = (*row)[2].asReal(),
                                       .latestBundleTime = (*row)[3].asReal(),
                                       .containsRealtimeBundles = flag(4),
                                       .containsRealtimeRawEvents = flag(5)};
    // An answer read under a negative data version is not kept, so the next call queries again.
    if (stamp.dataVersion >= 0) keptUploadScheduleFacts_ = KeptUploadScheduleFacts{facts, stamp};
    return facts;
}

// Returns false when the interval has not yet passed, nullopt when a deletion failed, and true
// after both deletions; the time stamp advances only on success, so a failure is retried on the
// next insert.
std::optional<bool> ZDMDatabase::maybeDeleteStaleData(Error* error) {
    const double current = now();
    double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
    if (last > current) {
        // A clock set back: the last deletion ran now at the latest, and the next one must not wait
        // for a time stamp that may be months ahead.
        last = current;
        if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
    }
    const auto config = remoteConfig();
    // With an interval of 86400, last 1000 and current 50000, 49000 seconds have passed, so
    // nothing runs and false is returned.
    if (current - last <= config->databaseDeleteStaleBundlesInterval()) return false;
    const double maxAge = config->maxQueueTime();
    // Raw events are cleared first; if that fails, bundles are not touched in this round.
    if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error) ||
        !deleteStaleBundlesOlderThanMaxAge(maxAge, error))
        return std::nullopt;
    if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
    return true;
}

bool ZDMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error) {
    if (!ZDMCheckConditionOrSetError(maxAge >= 0, error, 1,
                                     "Cannot delete stale bundles after negative time period"))
        return false;
    // Only age makes data stale: rows stamped ahead of a clock set back are still to be sent.
    return deleteRecords(kQueueTable, "cast(? as REAL) - bundle_end_timestamp > cast(? as REAL)",
                         {Value(now()), Value(maxAge)}, error);
}

namespace {

// Both raw-event reads return at most this many rows per call, oldest first.
constexpr int64_t kRawEventsReadLimit = 1000;
// EventParam fields by index.
constexpr int32_t kParamName = 0;
constexpr int32_t kParamString = 1;
constexpr int32_t kParamInt64 = 2;
constexpr int32_t kParamDouble = 4;
constexpr int32_t kParamChildren = 5;

// Elements of the children array that are not event params are skipped; a param without children
// gives an empty list.
std::vector<std::shared_ptr<const ZDMPBEventParam>> childrenOf(const ZDMPBEventParam* param) {
    std::vector<std::shared_ptr<const ZDMPBEventParam>> children;
    for (const Value& child :
         ZDMPBGetArray(param, kParamChildren, &ZDMPBEventParam::messageClass()).value_or(Value::Array()))
        if (auto p = child.objectAs<ZDMPBEventParam>()) children.push_back(p);
    return children;
}

// One stored parameter as name -> ZDMValue. At top level an array parameter becomes an array of
// item dictionaries under its name; nested, a nameless item answers the dictionary of its own
// entries.
std::optional<Dictionary> decodeParameter(const ZDMPBEventParam* param, bool nested, Error* error) {
    // A null param fails with code 1.
    if (!param) {
        ZDMSetError(error, 1, "Failed to parse empty event params data");
        return std::nullopt;
    }
    const auto name = ZDMPBGetString(param, kParamName);
    // Only top-level params need a name; a nested one may be nameless and is then keyed by the
    // empty string.
    if (!nested && !name) {
        ZDMSetError(error, 1, "Event parameter name is empty");
        return std::nullopt;
    }
    std::string key = name.value_or("");
    // Bundling decodes every parameter of every stored event: each answer is built in place.
    const auto single = [&key](std::shared_ptr<const ZDMValue> value) {
        std::optional<Dictionary> decoded(std::in_place);
        decoded->emplaceNew(std::move(key), std::move(value));
        return decoded;
    };
    // A param's value is chosen in this order: string, then int64, then double, then children; a
    // param carrying both a string and an int64 decodes as the string.
    if (auto text = ZDMPBGetString(param, kParamString))
        return single(ZDMValue::initWithString(Value(std::move(*text))));
    if (ZDMPBHasField(param, kParamInt64))
        return single(ZDMValue::initWithInt64(ZDMPBGetInt64(param, kParamInt64)));
    if (ZDMPBHasField(param, kParamDouble))
        return single(ZDMValue::initWithDouble(ZDMPBGetDouble(param, kParamDouble)));
    const auto children = childrenOf(param);
    // No value and no children: the param fails with code 2.
    if (children.empty()) {
        ZDMSetError(error, 2, "Failed to parse invalid event params data");
        return std::nullopt;
    }
    // At top level each child becomes one item of the array, e.g. "items" with two children gives
    // {"items": [item, item]}; children that fail to decode are left out of the array.
    if (!nested) {
        Value::Array items;
        for (const auto& child : children)
            if (auto item = decodeParameter(child.get(), true, error)) items.emplace_back(std::move(*item));
        return single(ZDMValue::initWithArray(Value(std::move(items))));
    }
    // Nested, a child is kept only when it has a name and its decoded dictionary's first key is
    // that name; nameless children and children whose first key differs are dropped.
    Dictionary entries;
    for (const auto& child : children) {
        auto decoded = decodeParameter(child.get(), true, error);
        const auto childName = ZDMPBGetString(child.get(), kParamName);
        if (decoded && childName && !decoded->empty() && decoded->begin()->first == *childName)
            entries.set(*childName, std::move(*decoded->find(*childName)));
    }
    return entries;
}

}  // namespace

// Writes one event row with one bound statement and then brings the kept id span and
// upload-schedule facts up to date by hand, rather than letting the next read query them again.
bool ZDMDatabase::insertRawEvent(const ZDMEvent* event, int64_t metadataFingerprint, bool isRealtime,
                                 Error* error) {
    if (!ZDMCheckConditionOrSetError(event != nullptr, error, 1,
                                     "Received empty event for inserting in the database"))
        return false;
    // The name has its own column.
    Data encoding;
    if (!ZDMCheckConditionOrSetError(ZDMEncodeEvent(*event, false, encoding), error, 3,
                                     "Received empty raw event data for getting dictionary representation"))
        return false;
    // A missing store refuses the event without setting an error.
    if (!sqliteStore_) return false;
    // Every event is inserted: one kept statement with the values bound, no record or text made.
    // Never destroyed: the worker queue may still write an event while the process exits.
    static const std::string* insert = new std::string(
        "INSERT OR REPLACE INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime, "
        "held_record) VALUES (?, ?, ?, ?, ?, ?)");
    // Values follow the column list order; held_record is NULL when no held record has been
    // written.
    const Value values[] = {Value(event->name()),
                            Value(event->timestamp()),
                            Value(metadataFingerprint),
                            Value(std::move(encoding)),
                            Value(isRealtime),
                            heldRecordWritten_ ? Value(held_records_sql::key(heldRecordWritten_)) : Value()};
    // The insert drops the kept facts as every write does; this one knows what it changed.
    auto kept = std::exchange(keptUploadScheduleFacts_, std::nullopt);
    // The id span is taken out the same way, so a failed insert leaves both kept answers cleared
    // and the next read queries again.
    auto keptIDs = std::exchange(keptRawEventIDs_, std::nullopt);
    willWriteTable(kRawEventsTable);
    if (!sqliteStore_->executeKeptSQLWithValues(*insert, values, "Upsert record", error)) return false;
    if (keptIDs) {
        // The new rowid widens the kept span, e.g. (10, 20) with id 21 becomes (10, 21); an empty
        // table becomes (21, 21).
        const int64_t id = sqlite3_last_insert_rowid(sqliteStore_->sqliteHandle());
        auto& span = keptIDs->span;
        span = span ? std::pair(std::min(span->first, id), std::max(span->second, id)) : std::pair(id, id);
        keptRawEventIDs_ = std::move(keptIDs);
    }
    // What the store makes of a time that is not a number is its own to say.
    if (kept && !std::isnan(event->timestamp())) {
        ZDMUploadScheduleFacts& facts = kept->facts;
        facts.rawEventsEmpty = false;
        // The latest time only moves forward: kept 100 and event 90 stay 100, and with no kept
        // time the event's own becomes it.
        facts.latestRawEventTime =
            std::max(facts.latestRawEventTime.value_or(event->timestamp()), event->timestamp());
        facts.containsRealtimeRawEvents = facts.containsRealtimeRawEvents || isRealtime;
        keptUploadScheduleFacts_ = std::move(kept);
    }
    return true;
}

// Maps each table to the kept answers that a write to it would make stale; writing to any other
// table drops nothing.
void ZDMDatabase::willWriteTable(const std::string& table) {
    if (table == kRawEventsTable || table == kQueueTable) forgetUploadScheduleFacts();
    if (table == kRawEventsTable) keptRawEventIDs_.reset();
    if (table == kRawEventsMetadataTable) keptStoredMetadata_.reset();
    if (table == "events") keptEventNames_.reset();
    if (table == kAppMetadataTable) keptDailyCounts_.reset();
    if (table == "conditional_properties") keptConditionalPropertiesPresence_.reset();
}

// Returns up to kRawEventsReadLimit events with this fingerprint, oldest first; rows the filter
// rejects are not returned, and with no filter every row passes.
std::optional<std::vector<std::shared_ptr<ZDMRawEventData>>> ZDMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, Error* error, const RawEventFilter& eventFilter) {
    if (!sqliteStore_) return std::nullopt;
    const ZDMSqliteStore::RecordFilter filter = [&](int64_t index, const Record& row) {
        return !eventFilter || eventFilter(index, row);
    };
    auto rows = sqliteStore_->recordsForQuery(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        {Value(fingerprint), Value(kRawEventsReadLimit)}, error, filter);
    if (!rows) return std::nullopt;
    std::vector<std::shared_ptr<ZDMRawEventData>> events;
    for (const Record& row : *rows)
        if (auto data = rawEventDataFromDictionary(row, error)) events.push_back(std::move(data));
    // Rows that do not convert are skipped, but if every row fails the whole read fails, so an
    // empty list always means no matching rows.
    if (!rows->empty() && events.empty()) return std::nullopt;
    return events;
}

// Streams up to kRawEventsReadLimit rows with this fingerprint to the visitor in rowid order,
// reusing one row object; the visitor stops early by returning false.
bool ZDMDatabase::visitRawEventsWithMetadataFingerprint(int64_t fingerprint, Error* error,
                                                        const RawEventRowVisitor& visitor) {
    if (!sqliteStore_) return false;
    // Never destroyed: an upload timer's work on the worker queue may still read events while the
    // process exits and runs its static destructors.
    static const std::string* query = new std::string(
        "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE "
        "metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?");
    sqlite3_stmt* statement =
        sqliteStore_->statementForQuery(*query, {Value(fingerprint), Value(kRawEventsReadLimit)}, error);
    if (!statement) return false;
    // A column that does not read yields an empty value rather than ending the read.
    const auto column = [&](int index) {
        return ZDMSqliteStore::valueAtColumn(index, statement).value_or(Value());
    };
    int64_t rowIndex = 0;
    int stepped;
    RawEventRow row;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        row.rowID = column(0);
        row.name = column(1);
        row.timestamp = column(2);
        row.metadataFingerprint = column(3);
        // Each row's bytes go where the row before's were: one allocation serves the whole read.
        Data* held = row.data.asData();
        const auto* bytes = held && sqlite3_column_type(statement, 4) == SQLITE_BLOB
                                ? static_cast<const uint8_t*>(sqlite3_column_blob(statement, 4))
                                : nullptr;
        if (bytes)
            held->assign(bytes, bytes + sqlite3_column_bytes(statement, 4));
        else
            row.data = column(4);
        // Stopping early leaves the last step at SQLITE_ROW, which still counts as a successful
        // read below.
        if (!visitor(rowIndex++, row)) break;
    }
    const bool read = stepped == SQLITE_ROW || stepped == SQLITE_DONE;
    if (!read) sqliteStore_->setDatabaseError(error, "query records");
    // The statement is released on both success and failure.
    sqliteStore_->cleanUpStatement(statement, *query);
    return read;
}

// An empty record fails with code 1; otherwise its columns are handed on by name, so absent keys
// arrive as whatever the record yields for them.
std::shared_ptr<ZDMRawEventData> ZDMDatabase::rawEventDataFromDictionary(const Record& row, Error* error) {
    if (!ZDMCheckConditionOrSetError(!row.empty(), error, 1,
                                     "Received empty dictionary for getting raw event data"))
        return nullptr;
    return rawEventDataFromRow(
        {row["rowid"], row["name"], row["timestamp"], row["metadata_fingerprint"], row["data"]}, error);
}

std::shared_ptr<ZDMRawEventData> ZDMDatabase::rawEventDataFromRow(const RawEventRow& row, Error* error) {
    // rowid, data and metadata_fingerprint must all be present, each failing with code 1; name and
    // timestamp may be absent and default below.
    if (!ZDMCheckObjectOrSetError(row.rowID, error, 1, "Unable to find row ID in the database dictionary") ||
        !ZDMCheckObjectOrSetError(row.data, error, 1,
                                  "Unable to find event data in the database dictionary") ||
        !ZDMCheckObjectOrSetError(row.metadataFingerprint, error, 1,
                                  "Unable to find event metadata in the database dictionary"))
        return nullptr;
    const Data* data = row.data.asData();
    auto proto = data ? ZDMPBEvent::initWithBuffer(*data) : nullptr;
    if (!ZDMCheckObjectOrSetError(proto, error, 3, "Failed to parse event from data")) return nullptr;
    const std::string name = row.name.asString() ? *row.name.asString() : std::string();
    const double timestamp = row.timestamp.asReal().value_or(0.0);
    // Field 3 of the event holds milliseconds, so 1500 becomes a previous timestamp of 1.5
    // seconds.
    const double previous = static_cast<double>(ZDMPBGetInt64(proto.get(), 3)) / 1000.0;

    std::string origin;
    Dictionary parameters;
    for (const Value& element :
         ZDMPBGetArray(proto.get(), 0, &ZDMPBEventParam::messageClass()).value_or(Value::Array())) {
        auto param = element.objectAs<ZDMPBEventParam>();
        const auto paramName = param ? ZDMPBGetString(param.get(), kParamName) : std::nullopt;
        // The "_o" param carries the origin, must be a string, and is not added to the parameters.
        if (paramName == "_o") {
            const auto text = ZDMPBGetString(param.get(), kParamString);
            if (!ZDMCheckConditionOrSetError(
                    text.has_value(), error, 2,
                    "Cannot create an event from database. Origin parameter is not a string"))
                return nullptr;
            origin = *text;
            continue;
        }
        auto decoded = decodeParameter(param.get(), false, error);
        // A top-level decode yields a one-entry dictionary keyed by the param's name, so the value
        // is looked up by that name; any param that fails makes the whole event fail with code 2.
        Value* value = decoded && paramName ? decoded->find(*paramName) : nullptr;
        if (!ZDMCheckConditionOrSetError(value != nullptr, error, 2, "Failed to parse event params data"))
            return nullptr;
        parameters.set(*paramName, std::move(*value));
    }
    // An event without an origin param is refused with code 2.
    if (!ZDMCheckConditionOrSetError(!origin.empty(), error, 2,
                                     "Cannot create an event from database. Missing origin parameter"))
        return nullptr;
    auto event = ZDMEvent::initWithOrigin(origin, false, name, timestamp, previous, parameters);
    // A rowid that is not an integer becomes -1 and a fingerprint that is not an integer becomes
    // 0, though both were checked as present above.
    auto rawEvent = ZDMRawEventData::initWithRawEvent(event, row.rowID.asInteger().value_or(-1),
                                                      row.metadataFingerprint.asInteger().value_or(0));
    if (!ZDMCheckObjectOrSetError(rawEvent, error, 2, "Failed to initialize raw event data from dictionary"))
        return nullptr;
    return rawEvent;
}
