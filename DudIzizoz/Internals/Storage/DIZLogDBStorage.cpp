#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "DudIzizoz/Internals/Model/DIZAbstractLog.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZEncrypter.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/UUID.h"

namespace {

std::string quoted(const char* name) {
    return DIZDBStorage::quotedIdentifier(name);
}

std::string joinedValues(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "','" : "") + texts[i];
    return joined;
}

std::string valueText(const Value& value) {
    if (const auto* text = value.asString()) return *text;
    return std::to_string(value.integerOr(0));
}

// The insert of a plain log, or of a Core Schema log with its target token and key, and with the held
// record the row is written from where the table has the column for it (heldRecordColumnIn). Its row
// comes from a SELECT rather than VALUES: sqlite then undoes only the insert when it finds the file full
// inside a transaction, where a VALUES insert rolls back the whole transaction, and the logs evicted
// for the new one must stay deleted or be restored together (evictAndInsert).
std::string insertQuery(bool withTargetToken, bool marked) {
    std::string columns = quoted(kDIZGroupIdColumnName) + ", " + quoted(kDIZLogColumnName) + ", ";
    std::string placeholders = "?, ?, ?";
    if (withTargetToken) {
        columns += quoted(kDIZTargetTokenColumnName) + ", " + quoted(kDIZTargetKeyColumnName) + ", ";
        placeholders += ", ?, ?";
    }
    columns += quoted(kDIZPriorityColumnName);
    if (marked) {
        columns += ", " + quoted(kDIZHeldRecordColumnName);
        placeholders += ", ?";
    }
    return "INSERT INTO " + quoted(kDIZLogsTableName) + " (" + columns + ") SELECT " + placeholders;
}

// Never destroyed: a flush timer's work on the channel group's queue may still save a log while
// the process exits and runs its static destructors.
const std::string& insertStatement(bool withTargetToken, bool marked) {
    static const std::string* const inserts[2][2] = {
        {new std::string(insertQuery(false, false)), new std::string(insertQuery(false, true))},
        {new std::string(insertQuery(true, false)), new std::string(insertQuery(true, true))}};
    return *inserts[withTargetToken][marked];
}

std::string selectQuery(const std::string& condition, const std::string& columns = "*") {
    std::string query = "SELECT " + columns + " FROM " + quoted(kDIZLogsTableName);
    if (!condition.empty()) query += " WHERE " + condition;
    return query;
}

void logDeletion(const std::string& columnName, const std::vector<std::string>& values, int result) {
    const std::string description =
        "Deletion of log(s) by " + columnName + " with value(s) '" + joinedValues(values) + "'";
    if (result == SQLITE_OK) {
        DIZLogVerbose(kDIZLogTag, "%@ succeeded.", description);
    } else {
        DIZLogError(kDIZLogTag, "%@ failed.", description);
    }
}

}  // namespace

DIZLogDBStorage::DIZLogDBStorage() : DIZLogDBStorage(OpenLater{}) {
    open();
}

DIZLogDBStorage::DIZLogDBStorage(OpenLater) : targetTokenEncrypter_(std::make_shared<DIZEncrypter>()) {
    const auto columns = columnsIndexes(logsSchema()).at(kDIZLogsTableName);
    idColumnIndex_ = columns.at(kDIZIdColumnName);
    groupIdColumnIndex_ = columns.at(kDIZGroupIdColumnName);
    logColumnIndex_ = columns.at(kDIZLogColumnName);
    targetTokenColumnIndex_ = columns.at(kDIZTargetTokenColumnName);
}

DIZLogDBStorage::~DIZLogDBStorage() = default;

void DIZLogDBStorage::open() {
    fileMadeAnew_ = false;
    initWithSchema(logsSchema(), kDIZLogsDatabaseVersion, kDIZLogsDatabaseFilename);
    pendingDeletions_ = std::make_unique<PendingRowDeletions>(
        pendingDeletionsFile(), kDIZLogsTableName, kDIZIdColumnName, kDIZLogColumnName, logRowIds());
    // Ids of a file laid out anew start again from 1: an earlier file's pending rows are not its rows.
    if (fileMadeAnew_) {
        pendingDeletions_->forgetAll();
    } else {
        pendingDeletions_->load();
    }
    // Logs are logs whatever became of the file: those an earlier run kept come first.
    takeUpHeldLogs();
    executeQueryUsingBlock(
        [&](sqlite3* database) {
            int result = SQLITE_OK;
            lastRowOfEarlierRuns(database, &result);
            return result;
        },
        false);
    retryBusyWrites();
}

std::filesystem::path DIZLogDBStorage::heldLogsFile() const {
    if (heldRecords_) return heldRecords_->currentFile();
    if (dbFileURL().empty()) return {};
    return dbFileURL().string() + ".held-records";
}

std::filesystem::path DIZLogDBStorage::earlierHeldLogsFile() const {
    if (dbFileURL().empty()) return {};
    return dbFileURL().string() + ".held-logs";
}

namespace {
constexpr const char* kHeldLogsHeader = "held logs 1";
// A held record that says an earlier version's file of that digest was taken in: its logs are
// recorded, so no later launch takes the same file in again while it stands.
constexpr std::string_view kEarlierFileTakenIn = "earlier held logs taken in 1 ";

// One value a line's token: "t" and Base64 text, "n" for no text, "i" and a number.
std::string tokenOf(const DIZStorageBindableType& value) {
    if (const auto* number = dynamic_cast<const DIZStorageNumberType*>(&value))
        return "i" + std::to_string(number->value());
    const auto& text = static_cast<const DIZStorageTextType&>(value).value();
    return text ? "t" + base64Encode(Data(text->begin(), text->end())) : "n";
}

std::optional<std::string> textOf(std::string_view token) {
    if (token == "n" || !token.starts_with('t')) return std::nullopt;
    const auto bytes = base64Decode(token.substr(1));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}
}  // namespace

std::string DIZLogDBStorage::recordOf(const HeldLog& held) {
    std::string text;
    const auto& values = held.values.array();
    for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + tokenOf(*values[i]);
    // A replayed log is marked so, after its values (its digest comes again of them), one saved once by
    // its digest; one of the earlier version's file, by its entry.
    if (!held.replayDigest.empty())
        text +=
            held.replayDigest == replayDigestOf(held.groupId, held.text) ? " r" : " o" + held.replayDigest;
    if (!held.earlierEntry.empty()) text += " e" + held.earlierEntry;
    return text;
}

namespace {
std::vector<std::string_view> tokensOf(std::string_view line) {
    std::vector<std::string_view> tokens;
    while (!line.empty()) {
        const size_t space = std::min(line.find(' '), line.size());
        tokens.push_back(line.substr(0, space));
        line.remove_prefix(std::min(line.size(), space + 1));
    }
    return tokens;
}
}  // namespace

namespace {
// Notes of the replayed logs stored, and of those saved once, each with its row: a replayed file is
// emptied (a file a log is made of again is removed) as soon as its log is stored, so a note matters
// only until then, and the newest are enough.
constexpr const char* kReplayedTable = "replayed_logs_stored";
constexpr int kReplayedNotesKept = 1000;

int stepDone(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return result == SQLITE_DONE || result == SQLITE_ROW ? SQLITE_OK : result;
}

std::optional<int64_t> replayedLogStoredAs(sqlite3* database, const std::string& digest, int* result) {
    if (!sqliteTableExists(database, kReplayedTable, result)) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(database, "SELECT row FROM replayed_logs_stored WHERE digest = ?", -1,
                                 &statement, nullptr);
    if (*result != SQLITE_OK) return std::nullopt;
    sqlite3_bind_text(statement, 1, digest.c_str(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    std::optional<int64_t> row;
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) row = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return row;
}

// Whether a row of the earlier runs (up to `lastRow`) holds exactly this log text: a row this process
// stored is a log of its own, however alike. A log that a run committed in the moment before its
// crash-time buffer slot was freed (its commit still syncing when the crash came) is replayed at the
// next start under the replay unit, with the text of that row: it is that row, and is not stored again.
std::optional<int64_t> rowHoldingLogText(sqlite3* database, const std::string& text, int64_t lastRow,
                                         int* result) {
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(
        database,
        ("SELECT " + quoted(kDIZIdColumnName) + " FROM " + quoted(kDIZLogsTableName) + " WHERE " +
         quoted(kDIZLogColumnName) + " = ? AND " + quoted(kDIZIdColumnName) + " <= ? LIMIT 1")
            .c_str(),
        -1, &statement, nullptr);
    if (*result != SQLITE_OK) return std::nullopt;
    sqlite3_bind_text(statement, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, lastRow);
    const int step = sqlite3_step(statement);
    std::optional<int64_t> row;
    if (step == SQLITE_ROW) row = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return row;
}

std::optional<int64_t> largestLogRow(sqlite3* database, int* result) {
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(
        database,
        ("SELECT IFNULL(max(" + quoted(kDIZIdColumnName) + "), 0) FROM " + quoted(kDIZLogsTableName)).c_str(),
        -1, &statement, nullptr);
    if (*result != SQLITE_OK) return std::nullopt;
    const int step = sqlite3_step(statement);
    std::optional<int64_t> row;
    if (step == SQLITE_ROW) row = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW ? SQLITE_OK : step;
    return row;
}

// Inside the caller's transaction.
int noteReplayedLogStored(sqlite3* database, const std::string& digest, int64_t row) {
    int result = sqlite3_exec(
        database,
        "CREATE TABLE IF NOT EXISTS replayed_logs_stored "
        "(n INTEGER PRIMARY KEY AUTOINCREMENT, digest TEXT UNIQUE NOT NULL, row INTEGER NOT NULL)",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (result == SQLITE_OK)
        result = sqlite3_prepare_v2(database,
                                    "INSERT OR REPLACE INTO replayed_logs_stored (digest, row) VALUES (?, ?)",
                                    -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_bind_text(statement, 1, digest.c_str(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, row);
    result = stepDone(statement);
    if (result != SQLITE_OK) return result;
    result = sqlite3_prepare_v2(
        database, "DELETE FROM replayed_logs_stored WHERE n <= (SELECT max(n) FROM replayed_logs_stored) - ?",
        -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_bind_int(statement, 1, kReplayedNotesKept);
    return stepDone(statement);
}
}  // namespace

std::string DIZLogDBStorage::replayDigestOf(const std::string& groupId, const std::string& text) {
    return DIZUtility::sha256(groupId + "\n" + text);
}

// Beside the replays' digests in one table: a log's text is base64, so no replay's digest input has
// this one's shape.
std::string DIZLogDBStorage::onceDigestOf(const std::string& groupId, const std::string& identity) {
    return DIZUtility::sha256("once\n" + groupId + "\n" + identity);
}

// Until this process has stored a row, the largest row is the last of the earlier runs.
std::optional<int64_t> DIZLogDBStorage::lastRowOfEarlierRuns(sqlite3* database, int* result) {
    *result = SQLITE_OK;
    if (!lastRowOfEarlierRuns_) lastRowOfEarlierRuns_ = largestLogRow(database, result);
    return lastRowOfEarlierRuns_;
}

std::optional<int64_t> DIZLogDBStorage::earlierRowHolding(sqlite3* database, const std::string& text,
                                                          int* result) {
    const auto lastRow = lastRowOfEarlierRuns(database, result);
    return lastRow ? rowHoldingLogText(database, text, *lastRow, result) : std::nullopt;
}

// A replayed log is stored, and noted as stored, in one transaction; one noted already is stored.
int DIZLogDBStorage::insertReplayedLog(sqlite3* database, const DIZStorageBindableArray& values,
                                       const std::string& text, int64_t priority, const std::string& digest,
                                       bool& refused, int64_t& id) {
    const size_t logTextLength = text.size();
    refused = false;
    id = 0;
    int result = executeNonSelectionQueryInOpenedDatabase("BEGIN IMMEDIATE", database);
    if (result != SQLITE_OK) return result;
    const auto stored =
        noteUsable(kReplayedTable) ? replayedLogStoredAs(database, digest, &result) : std::nullopt;
    noteDecided(result, kReplayedTable);
    const bool committedBefore =
        result == SQLITE_OK && !stored && earlierRowHolding(database, text, &result).has_value();
    if (result == SQLITE_OK && !stored && !committedBefore) {
        result = insertLog(database, values, logTextLength, priority, 0, refused);
        if (result == SQLITE_OK) {
            id = sqlite3_last_insert_rowid(database);
            if (noteUsable(kReplayedTable)) result = noteReplayedLogStored(database, digest, id);
            // A store at its cap may have no page for the note: the log is stored all the same.
            if (result == SQLITE_FULL && !sqlite3_get_autocommit(database)) result = SQLITE_OK;
            if (!sqlite3_get_autocommit(database)) noteDecided(result, kReplayedTable);
        }
    }
    if (result == SQLITE_OK) result = executeNonSelectionQueryInOpenedDatabase("COMMIT", database);
    if (result != SQLITE_OK && !sqlite3_get_autocommit(database))
        executeNonSelectionQueryInOpenedDatabase("ROLLBACK", database);
    if (result != SQLITE_OK) id = 0;
    return result;
}

// What an earlier run kept is taken up as the values of its insert, which need no class to be
// stored: the log itself is read only when it is handed out, once every class a log may be is known.
// A run may have ended after the commit that stored a record and before it struck it: until the file
// has been asked whether it holds it (retryBusyWrites, which reads even while another program holds
// the file), such a log is not handed out.
void DIZLogDBStorage::takeUpHeldLogs() {
    const auto file = heldLogsFile();
    if (file.empty()) return;
    heldRecords_ = std::make_unique<HeldRecords>(file, kMaxHeldRecordsFileBytes);
    // Deliveries a full disk let neither delete nor note in the marker are kept among these records.
    if (pendingDeletions_) pendingDeletions_->keepBesideIn(heldRecords_.get());
    std::vector<uint64_t> unreadable;
    for (HeldRecords::Record& record : heldRecords_->takeUp()) {
        if (pendingDeletions_ && pendingDeletions_->takeUpHeldRecord(record.id, record.bytes)) continue;
        if (record.bytes.starts_with(kEarlierFileTakenIn)) {
            earlierFilesTakenIn_[record.bytes.substr(kEarlierFileTakenIn.size())].push_back(record.id);
            continue;
        }
        auto held = heldLogOfValues(tokensOf(record.bytes));
        if (!held) {
            unreadable.push_back(record.id);
            continue;
        }
        held->record = record.id;
        held->storeAsked = false;
        held->mayBeInFile = true;
        if (!held->earlierEntry.empty()) earlierEntriesRecorded_.insert(held->earlierEntry);
        holdLog(std::move(*held), false);
    }
    if (const auto& later = heldRecords_->laterVersionFiles(); !later.empty()) {
        std::string named;
        for (const auto& file : later) named += (named.empty() ? "" : ", ") + file.string();
        DIZLogWarning(kDIZLogTag,
                      "%tu file(s) of logs kept by a later version are left for it as they are: %@",
                      later.size(), named);
    }
    const size_t damaged = heldRecords_->unreadableCount() + unreadable.size();
    if (damaged > 0) {
        DIZLogError(kDIZLogTag,
                    "%tu log(s) kept by an earlier run are damaged on the disk; they are dropped.", damaged);
        heldRecords_->settle(unreadable);
    }
    takeUpEarlierHeldLogsFile();
}

void DIZLogDBStorage::takeUpEarlierHeldLogsFile() {
    std::vector<HeldLog> recorded;
    earlierFilePending_ = !recordEarlierHeldLogsFile(recorded);
    earlierFilePace_.note(earlierFilePending_ ? SQLITE_IOERR : SQLITE_OK);
    if (!earlierFilePending_) earlierEntriesRecorded_.clear();
    for (HeldLog& held : recorded) holdLog(std::move(held), false);
}

// The file an earlier version wrote at exit: one line of insert values per log under a header. Its
// logs become held records, in one write and one sync with a record of the file's digest as taken in,
// each marked with the entry of the file it is; then the file goes, and the digest's record with it.
// A take-up cut short (a kill, a full disk) leaves both: the next one records only the entries no
// record holds yet. A file that cannot be removed (a read-only or unwritable directory, a mount)
// would hold its logs back at every launch: its logs go out all the same, and its digest's record
// stays as long as it stands, so that no launch takes the same file in again (one of another digest
// is a new file). A log the records take is held in memory as far as its bound lets; the rest stay
// recorded for a later run, as any record.
bool DIZLogDBStorage::recordEarlierHeldLogsFile(std::vector<HeldLog>& recorded) {
    const auto file = earlierHeldLogsFile();
    if (file.empty() || !heldRecords_) return true;
    std::string contents;
    const auto outcome = readRegularFile(file, kMaxHeldRecordsFileBytes, contents);
    if (outcome == RegularFileOpening::Outcome::Failed) {
        struct stat standing {};
        if (::lstat(file.c_str(), &standing) != 0 && errno == ENOENT) forgetEarlierFilesTakenIn({});
        return true;
    }
    if (outcome != RegularFileOpening::Outcome::Opened || !contents.starts_with(kHeldLogsHeader)) {
        DIZLogError(kDIZLogTag, "%@ does not hold logs kept by an earlier run; it is left as it is.",
                    file.string());
        forgetEarlierFilesTakenIn({});
        return true;
    }
    // The file's own digest tells its entries from those of another file an earlier version wrote since.
    const std::string digest = DIZUtility::sha256(contents).substr(0, 32);
    forgetEarlierFilesTakenIn(digest);
    if (earlierFilesTakenIn_.count(digest)) {
        removeEarlierFileTakenIn(file);
        return true;
    }
    const std::string entries = digest + ".";
    size_t unreadable = 0;
    std::vector<std::string> records;
    std::string_view rest = contents;
    rest.remove_prefix(std::min(rest.size(), std::string_view(kHeldLogsHeader).size() + 1));
    for (size_t entry = 0; !rest.empty(); ++entry) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        auto held = heldLogOfValues(tokensOf(rest.substr(0, end)));
        rest.remove_prefix(std::min(rest.size(), end + 1));
        if (!held) {
            ++unreadable;
            continue;
        }
        held->earlierEntry = entries + std::to_string(entry);
        if (earlierEntriesRecorded_.count(held->earlierEntry)) continue;
        records.push_back(recordOf(*held));
        recorded.push_back(std::move(*held));
    }
    records.push_back(std::string(kEarlierFileTakenIn) + digest);
    std::string problem;
    std::vector<uint64_t> ids = heldRecords_->append(records, &problem);
    if (ids.size() != records.size()) {
        recorded.clear();
        if (!earlierFileFailureSaid_) {
            earlierFileFailureSaid_ = true;
            DIZLogError(kDIZLogTag,
                        "The logs an earlier version kept in %@ cannot be kept beside the store yet (%@); "
                        "they stay in that file until they can.",
                        file.string(), problem);
        }
        return false;
    }
    earlierFilesTakenIn_[digest].push_back(ids.back());
    ids.pop_back();
    for (size_t i = 0; i < ids.size(); ++i) {
        recorded[i].record = ids[i];
        earlierEntriesRecorded_.insert(recorded[i].earlierEntry);
    }
    if (unreadable > 0)
        DIZLogError(kDIZLogTag, "%tu log(s) kept by an earlier run cannot be read; they are dropped.",
                    unreadable);
    if (const auto failure = removeEarlierFileTakenIn(file))
        DIZLogError(kDIZLogTag,
                    "%@ cannot be removed (%@); the logs it kept go out all the same, and no later launch "
                    "takes this file in again while it stands.",
                    file.string(), *failure);
    return true;
}

std::optional<std::string> DIZLogDBStorage::removeEarlierFileTakenIn(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return error.message();
    // Gone for good before the record that it was taken in is struck.
    syncDirectoryOf(file);
    forgetEarlierFilesTakenIn({});
    return std::nullopt;
}

// A digest's record goes once no file of that digest stands at the path: a file written there again
// since is a new one.
void DIZLogDBStorage::forgetEarlierFilesTakenIn(const std::string& standing) {
    std::vector<uint64_t> records;
    for (auto taken = earlierFilesTakenIn_.begin(); taken != earlierFilesTakenIn_.end();) {
        if (taken->first == standing) {
            ++taken;
            continue;
        }
        records.insert(records.end(), taken->second.begin(), taken->second.end());
        taken = earlierFilesTakenIn_.erase(taken);
    }
    if (!records.empty()) heldRecords_->settle(records);
}

std::optional<DIZLogDBStorage::HeldLog> DIZLogDBStorage::heldLogOfValues(
    std::vector<std::string_view> tokens) {
    std::string earlierEntry;
    if (!tokens.empty() && tokens.back().starts_with('e')) {
        earlierEntry = tokens.back().substr(1);
        tokens.pop_back();
    }
    const bool replayed = !tokens.empty() && tokens.back() == "r";
    std::string onceDigest;
    if (!tokens.empty() && tokens.back().starts_with('o')) onceDigest = tokens.back().substr(1);
    if (replayed || !onceDigest.empty()) tokens.pop_back();
    const bool targeted = tokens.size() == 5;
    if (tokens.size() != 3 && !targeted) return std::nullopt;
    int64_t priority = 0;
    const std::string_view last = tokens.back();
    if (!last.starts_with('i') ||
        std::from_chars(last.data() + 1, last.data() + last.size(), priority).ec != std::errc())
        return std::nullopt;
    const auto groupId = textOf(tokens[0]);
    const auto text = textOf(tokens[1]);
    if (!groupId || !text) return std::nullopt;
    HeldLog held{0, *groupId, nullptr, *text, {}, priority, {}, nullptr};
    held.values.addString(*groupId);
    held.values.addString(*text);
    if (targeted) {
        held.targetKey = textOf(tokens[3]);
        held.values.addString(textOf(tokens[2]));
        held.values.addString(held.targetKey);
    }
    held.values.addNumber(priority);
    held.replayDigest = replayed ? replayDigestOf(held.groupId, held.text) : std::move(onceDigest);
    held.earlierEntry = std::move(earlierEntry);
    return held;
}

// Read when first handed out; a log that cannot be read now stays held and is tried again.
std::shared_ptr<DIZAbstractLog> DIZLogDBStorage::logOf(HeldLog& held) {
    if (held.log) return held.log;
    const auto archived = DIZUtility::unarchiveKeyedData(base64DecodeIgnoringUnknown(held.text));
    std::shared_ptr<DIZAbstractLog> log = archived ? archived->objectAs<DIZAbstractLog>() : nullptr;
    if (!log) return nullptr;
    const auto& values = held.values.array();
    if (values.size() == 5) {
        const auto& encryptedToken = static_cast<const DIZStorageTextType&>(*values[2]).value();
        if (encryptedToken) {
            if (auto token = targetTokenEncrypter_->decryptString(*encryptedToken))
                log->addTransmissionTargetToken(*token);
        }
    }
    held.log = log;
    return log;
}

// A held log goes to the held records at once; one that no file takes stays in memory alone, and
// is tried again at exit.
void DIZLogDBStorage::recordHeldLog(HeldLog& held) {
    if (held.record != 0) return;
    std::string problem = "the store has no file to keep them beside";
    if (heldRecords_) held.record = heldRecords_->append(recordOf(held), &problem);
    if (held.record != 0) {
        if (held.settled)
            settledToRun_.push_back([settled = std::exchange(held.settled, nullptr)] { settled(true); });
        return;
    }
    if (!recordFailureSaid_) {
        recordFailureSaid_ = true;
        DIZLogError(kDIZLogTag,
                    "A log the store cannot take now cannot be kept on the disk either (%@); it is kept in "
                    "memory and lost if the process ends before the store takes it.",
                    problem);
    }
}

bool DIZLogDBStorage::settleRecords(const std::vector<uint64_t>& records) {
    if (records.empty() || !heldRecords_) return false;
    std::string problem;
    if (heldRecords_->settle(records, &problem)) return true;
    DIZLogError(kDIZLogTag,
                "Logs stored or sent cannot be struck from %@ (%@); a later run may send them again.",
                heldLogsFile().string(), problem);
    return false;
}

// At exit what memory alone holds gets a last chance at the disk; what none can take is lost, and
// said so, with the logs that memory had no room for earlier in the run.
bool DIZLogDBStorage::keepHeldLogsForTheNextRun() {
    size_t lost = std::exchange(logsLost_, 0);
    for (HeldLog& held : held_) {
        recordHeldLog(held);
        if (held.record == 0) ++lost;
    }
    if (lost > 0)
        DIZLogError(kDIZLogTag, "%tu log(s) the store could not take and no file could keep are lost.", lost);
    // Said now: an exit that comes after this has nothing of the store's to say.
    onlyInMemory_.store(0, std::memory_order_relaxed);
    return lost == 0;
}

void DIZLogDBStorage::publishOnlyInMemory() {
    const auto unkept =
        std::count_if(held_.begin(), held_.end(), [](const HeldLog& held) { return held.record == 0; });
    onlyInMemory_.store(logsLost_ + static_cast<size_t>(unkept), std::memory_order_relaxed);
}

std::filesystem::path DIZLogDBStorage::pendingDeletionsFile() const {
    if (dbFileURL().empty()) return {};
    return dbFileURL().string() + ".pending-deletions";
}

std::vector<int64_t> DIZLogDBStorage::pendingDeletionIds() const {
    return pendingDeletions_ ? pendingDeletions_->ids() : std::vector<int64_t>();
}

// The store makes its table from the schema, and a file laid out anew forgets every deletion pending.
// A row is deleted only while it holds the log that was marked, whatever the table gives its ids.
PendingRowDeletions::RowIds DIZLogDBStorage::logRowIds() {
    const DIZSchema schema = logsSchema();
    for (const auto& column : schema.front().second) {
        if (column.name != kDIZIdColumnName) continue;
        const bool never =
            std::find(column.words.begin(), column.words.end(), "AUTOINCREMENT") != column.words.end();
        return never ? PendingRowDeletions::RowIds::NeverGivenAgain
                     : PendingRowDeletions::RowIds::MayBeGivenAgain;
    }
    return PendingRowDeletions::RowIds::MayBeGivenAgain;
}

DIZSchema DIZLogDBStorage::logsSchema() {
    return {{kDIZLogsTableName,
             {{kDIZIdColumnName, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
              {kDIZGroupIdColumnName, {"TEXT", "NOT NULL"}},
              {kDIZLogColumnName, {"TEXT", "NOT NULL"}},
              {kDIZTargetTokenColumnName, {"TEXT"}},
              {kDIZTargetKeyColumnName, {"TEXT"}},
              {kDIZPriorityColumnName, {"INTEGER"}}}}};
}

std::string DIZLogDBStorage::buildKeyFormatWithCount(size_t count) {
    std::string format = "(";
    for (size_t i = 0; i < count; ++i) format += i ? ",?" : "?";
    return format + ")";
}

bool DIZLogDBStorage::saveLog(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                              uint64_t flags, std::function<void(bool stored)> settled) {
    return saveSettling(log, groupId, flags, {}, std::move(settled));
}

bool DIZLogDBStorage::saveLogOnce(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                                  uint64_t flags, const std::string& identity,
                                  std::function<void(bool stored)> settled) {
    return saveSettling(log, groupId, flags, identity, std::move(settled));
}

bool DIZLogDBStorage::saveSettling(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                                   uint64_t flags, const std::string& identity,
                                   std::function<void(bool stored)> settled) {
    const bool saved = saveOrHoldLog(log, groupId, flags, identity, settled);
    // A log kept in memory took `settled` along; any other's fate is known now.
    if (settled) settled(saved);
    setFailingNotesAside();
    runSettled();
    return saved;
}

bool DIZLogDBStorage::saveOrHoldLog(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                                    uint64_t flags, const std::string& identity,
                                    std::function<void(bool stored)>& settled) {
    if (!log) return false;
    // A row whose archive is missing could never be read back: refuse it rather than report it stored.
    const auto archive = DIZAbstractLog::takeKeyedArchive(log);
    if (!archive) return false;
    const std::string logText = base64Encode(*archive);
    const auto priority = static_cast<int64_t>(flags & 0xFF);

    DIZStorageBindableArray values;
    std::optional<std::string> targetKey;
    const auto coreSchemaLog = std::dynamic_pointer_cast<DIZCoreSchemaLog>(log);
    if (coreSchemaLog) {
        std::optional<std::string> encryptedToken;
        const auto tokens = coreSchemaLog->transmissionTargetTokens();
        if (tokens && !tokens->empty()) {
            const std::string& token = *tokens->begin();
            encryptedToken = targetTokenEncrypter_->encryptString(token);
            if (!encryptedToken) {
                DIZLogError(kDIZLogTag, "Failed to encrypt the target token; the log is not stored.");
                return false;
            }
            targetKey = DIZUtility::targetKeyFromTargetToken(token);
        }
        values.addString(groupId);
        values.addString(logText);
        values.addString(encryptedToken);
        values.addString(targetKey);
        values.addNumber(priority);
    } else {
        values.addString(groupId);
        values.addString(logText);
        values.addNumber(priority);
    }
    const std::string digest = !identity.empty()           ? onceDigestOf(groupId, identity)
                               : flags & kDIZFlagsReplayed ? replayDigestOf(groupId, logText)
                                                           : std::string();
    retryBusyWrites();
    bool storeAsked = true;
    // The replay of a log stored or kept already (by an earlier run that ended before its file was
    // emptied) is that log, as is a log saved once under the identity of one stored or kept already. The file
    // is read for it even while another program holds it for writing.
    if (!digest.empty()) {
        if (std::any_of(held_.begin(), held_.end(), [&](const HeldLog& held) {
                return held.replayDigest == digest || (held.mayBeInFile && held.text == logText);
            }))
            return true;
        bool stored = false;
        const int read = executeQueryUsingBlock(
            [&](sqlite3* database) {
                int result = SQLITE_OK;
                stored =
                    noteUsable(kReplayedTable) && replayedLogStoredAs(database, digest, &result).has_value();
                noteDecided(result, kReplayedTable);
                if (result == SQLITE_OK && !stored)
                    stored = earlierRowHolding(database, logText, &result).has_value();
                return result;
            },
            false);
        if (stored) return true;
        storeAsked = read == SQLITE_OK;
    }
    const auto held = [&] {
        HeldLog kept{0, groupId, log, logText, values, priority, targetKey, std::exchange(settled, nullptr)};
        kept.replayDigest = digest;
        kept.storeAsked = storeAsked;
        return holdLog(std::move(kept));
    };
    // Behind the logs still waiting, so that logs are stored in the order they came.
    if (heldLogsToStore()) return held();
    int64_t id = 0;
    bool refused = false;
    const int result = executeQueryUsingBlock([&](sqlite3* database) {
        const auto insert = [&] {
            if (!digest.empty())
                return insertReplayedLog(database, values, logText, priority, digest, refused, id);
            const int inserted = insertLog(database, values, logText.size(), priority, 0, refused);
            if (inserted == SQLITE_OK) id = sqlite3_last_insert_rowid(database);
            return inserted;
        };
        const int inserted = insert();
        // As for the held logs: a damaged note table set aside, the log is stored at once.
        return inserted != SQLITE_OK && !refused && setFailingNotesAside(database) ? insert() : inserted;
    });
    if (result != SQLITE_OK && !refused) {
        heldLogsPace_.note(result);
        return held();
    }
    if (result != SQLITE_OK) return false;
    keepSavedLog(id, log, logText);
    return true;
}

namespace {
// What the kept logs may hold. Logs are loaded oldest first, so once it is reached the newer ones
// are read back from the file as any other.
constexpr size_t kMaxKeptLogs = 500;
constexpr size_t kMaxKeptTextBytes = 1024 * 1024;

// Whether `log` is what decoding its row would give: the archive carries no target tokens, and the
// row only the first one of a Core Schema log.
bool decodesToItself(const DIZAbstractLog& log, bool coreSchema) {
    const auto tokens = log.transmissionTargetTokens();
    return coreSchema ? !tokens || tokens->size() == 1 : !tokens;
}
}  // namespace

void DIZLogDBStorage::keepSavedLog(int64_t id, const std::shared_ptr<DIZAbstractLog>& log,
                                   const std::string& text) {
    if (id <= 0 || keptLogs_.size() >= kMaxKeptLogs || keptTextBytes_ + text.size() > kMaxKeptTextBytes ||
        !decodesToItself(*log, std::dynamic_pointer_cast<DIZCoreSchemaLog>(log) != nullptr)) {
        return;
    }
    keptLogs_.emplace(id, KeptLog{log, std::hash<std::string_view>()(text), text.size()});
    keptTextBytes_ += text.size();
}

void DIZLogDBStorage::forgetKeptLog(int64_t id) {
    const auto found = keptLogs_.find(id);
    if (found == keptLogs_.end()) return;
    keptTextBytes_ -= found->second.textLength;
    keptLogs_.erase(found);
}

std::shared_ptr<DIZAbstractLog> DIZLogDBStorage::keptLog(int64_t id, const std::string& text) const {
    const auto found = keptLogs_.find(id);
    if (found == keptLogs_.end()) return nullptr;
    // A row rewritten since (a file replaced, a row edited) is decoded as any other.
    const KeptLog& kept = found->second;
    const bool unchanged =
        kept.textLength == text.size() && kept.textHash == std::hash<std::string_view>()(text);
    return unchanged ? kept.log : nullptr;
}

namespace {
// Values sqlite turns down whatever the state of the file.
bool refusesTheValues(int result) {
    switch (result & 0xFF) {
        case SQLITE_TOOBIG:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
    }
}

// With AUTOINCREMENT no row id is ever given twice: once the largest is taken every insert is FULL
// however much room the disk has, and keeping the log for later would not help either.
bool rowIdsUsedUp(sqlite3* database) {
    DIZStorageBindableArray table;
    table.addString(std::string(kDIZLogsTableName));
    bool usedUp = false;
    DIZDBStorage::executeQuery(
        "SELECT seq FROM sqlite_sequence WHERE name = ?", database, table, [&](sqlite3_stmt* sequence) {
            usedUp = sqlite3_step(sequence) == SQLITE_ROW &&
                     sqlite3_column_int64(sequence, 0) == std::numeric_limits<int64_t>::max();
            return SQLITE_OK;
        });
    return usedUp;
}
}  // namespace

// A log is refused for good only for what it is: too large for the store, or no room under the
// store's own cap even once every log it may evict is gone. Any other failure is the file's (held by
// another program, a full disk, an I/O error, a file made read-only) and passes once the file lets
// it: the caller keeps the log rather than drop it.
int DIZLogDBStorage::insertLog(sqlite3* database, const DIZStorageBindableArray& values, size_t logTextLength,
                               int64_t priority, uint64_t record, bool& refused) {
    refused = false;
    // A cap that could not be set says nothing of the log: the file cannot take it now (another
    // program keeps even readers out), and the caller keeps it as for any busy file.
    const std::optional<int64_t> maxPages = appliedMaxPageCount();
    if (!maxPages) return maxPageCountFailure();
    const int64_t capacity = *maxPages * pageSize();
    if (static_cast<int64_t>(logTextLength) >= capacity) {
        refused = true;
        DIZLogError(
            kDIZLogTag,
            "Log is too large (%tu bytes) to store in database. Current maximum database size is %tu bytes.",
            logTextLength, capacity);
        return SQLITE_ERROR;
    }

    Eviction eviction;
    int result = SQLITE_OK;
    // Known before this process's first row, or that row would pass for an earlier run's.
    if (!lastRowOfEarlierRuns(database, &result)) return result;
    const bool marked = addHeldRecordColumn(database, &result);
    if (!marked && result != SQLITE_OK) return result;
    const bool targeted = values.array().size() == 5;
    sqlite3_stmt* insert = keptStatement(insertStatement(targeted, marked), &result);
    if (!insert) return result;
    result = values.bindAllValuesWithStatement(insert, database);
    if (result == SQLITE_OK && marked) {
        const int parameter = static_cast<int>(values.array().size()) + 1;
        result = record != 0 ? sqlite3_bind_int64(insert, parameter, held_records_sql::key(record))
                             : sqlite3_bind_null(insert, parameter);
    }
    if (result == SQLITE_OK) {
        result = stepNonSelection(insert, database);
        if (result == SQLITE_FULL)
            result = evictAndInsert(insert, database, logTextLength, priority, *maxPages, eviction);
    }
    // The kept statement would otherwise hold a copy of the log's text until the next save.
    sqlite3_clear_bindings(insert);
    if (eviction.deletedCount > 0) {
        DIZLogDebug(kDIZLogTag,
                    "Log storage was over capacity, %ld oldest log(s) with equal or lower priority deleted.",
                    eviction.deletedCount);
    }
    refused = refusesTheValues(result) ||
              (result == SQLITE_FULL && (eviction.reachedCap || rowIdsUsedUp(database)));
    if (result == SQLITE_FULL && eviction.reachedCap) {
        DIZLogError(kDIZLogTag,
                    "Storage is full and no logs with equal or lower priority exist; discarding the log.");
    } else if (result == SQLITE_FULL && refused) {
        DIZLogError(kDIZLogTag, "No row id is left in the store; the log is not stored.");
    } else if (result == SQLITE_FULL) {
        DIZLogError(kDIZLogTag,
                    "Storage cannot take the log although it is below its size limit; "
                    "no stored log is deleted for it, and the log is kept until the disk has room.");
    } else if (result == SQLITE_OK) {
        DIZLogVerbose(kDIZLogTag, "Log is stored with id: '%ld'",
                      static_cast<int64_t>(sqlite3_last_insert_rowid(database)));
    }
    return result;
}

// sqlite answers FULL also when no row id is left, and deleting stored logs cannot help then. So
// logs are evicted only while the file lacks pages for the new one under its cap: the pages in
// use, the row's own and a few for splitting the table and index trees it lands in. One log is
// deleted at a time, oldest of the lowest priority first, and `insert` runs again after each.
// Eviction is all or nothing: the deletions share a savepoint with the insert, and a log that
// still does not fit once every candidate is gone rolls them back, so no stored log is lost for it.
int DIZLogDBStorage::evictAndInsert(sqlite3_stmt* insert, sqlite3* database, size_t logTextLength,
                                    int64_t priority, int64_t maxPages, Eviction& eviction) {
    constexpr int64_t kTreeSplitPages = 6;
    const int64_t rowPages = static_cast<int64_t>(logTextLength) / pageSize() + 1;
    // Inside the savepoint freed pages stay in the file, on its free list, until the commit.
    return executeQuery(
        "SELECT page_count - freelist_count FROM pragma_page_count, pragma_freelist_count", database, {},
        [&](sqlite3_stmt* pagesInUse) {
            const auto lacksPages = [&] {
                const bool read = sqlite3_step(pagesInUse) == SQLITE_ROW;
                const int64_t pages = read ? sqlite3_column_int64(pagesInUse, 0) : 0;
                sqlite3_reset(pagesInUse);
                return read && pages + rowPages + kTreeSplitPages > maxPages;
            };
            if (!lacksPages()) return SQLITE_FULL;
            eviction.reachedCap = true;

            int result = executeNonSelectionQueryInOpenedDatabase("SAVEPOINT eviction", database);
            if (result != SQLITE_OK) return result;
            std::vector<int64_t> deletedIds;
            result = deleteOldestAndInsert(insert, database, priority, lacksPages, deletedIds);
            if (result == SQLITE_OK)
                result = executeNonSelectionQueryInOpenedDatabase("RELEASE eviction", database);
            if (result != SQLITE_OK) {
                // A failure that sqlite answers by rolling back the whole transaction took the
                // savepoint with it, and the deletions too.
                if (!sqlite3_get_autocommit(database) &&
                    executeNonSelectionQueryInOpenedDatabase("ROLLBACK TO eviction", database) == SQLITE_OK) {
                    executeNonSelectionQueryInOpenedDatabase("RELEASE eviction", database);
                }
                if (!deletedIds.empty()) {
                    DIZLogDebug(kDIZLogTag,
                                "The new log does not fit; the %ld log(s) deleted for it are kept.",
                                static_cast<int64_t>(deletedIds.size()));
                }
                return result;
            }
            for (const int64_t id : deletedIds) {
                forgetKeptLog(id);
                logDeletion(kDIZIdColumnName, {std::to_string(id)}, SQLITE_OK);
                DIZLogDebug(kDIZLogTag, "Deleted a log with id %ld to store a new log.", id);
            }
            eviction.deletedCount = static_cast<int64_t>(deletedIds.size());
            return result;
        });
}

int DIZLogDBStorage::deleteOldestAndInsert(sqlite3_stmt* insert, sqlite3* database, int64_t priority,
                                           const std::function<bool()>& lacksPages,
                                           std::vector<int64_t>& deletedIds) {
    // The oldest candidate is looked up again before each deletion instead of listing them all up
    // front: once the store sits at its cap every insert evicts, and a list of every stored id, made
    // and freed per log, grows with the store and leaves the heap the larger for it.
    DIZStorageBindableArray priorityValue;
    priorityValue.addNumber(priority);
    const std::string oldestCandidate =
        "SELECT " + quoted(kDIZIdColumnName) + " FROM " + quoted(kDIZLogsTableName) + " WHERE " +
        quoted(kDIZPriorityColumnName) + " <= ? ORDER BY " + quoted(kDIZPriorityColumnName) + " ASC, " +
        quoted(kDIZIdColumnName) + " ASC LIMIT 1";
    const std::string deletion =
        "DELETE FROM " + quoted(kDIZLogsTableName) + " WHERE " + quoted(kDIZIdColumnName) + " = ?";
    return executeQuery(oldestCandidate, database, priorityValue, [&](sqlite3_stmt* candidate) {
        return executeQuery(deletion, database, {}, [&](sqlite3_stmt* deleteById) {
            int result = SQLITE_FULL;
            while (true) {
                const int found = sqlite3_step(candidate);
                const int64_t id = found == SQLITE_ROW ? sqlite3_column_int64(candidate, 0) : 0;
                sqlite3_reset(candidate);
                if (found == SQLITE_DONE) break;
                if (found != SQLITE_ROW) return found;
                sqlite3_bind_int64(deleteById, 1, id);
                const int deleted = stepNonSelection(deleteById, database);
                if (deleted != SQLITE_OK) {
                    logDeletion(kDIZIdColumnName, {std::to_string(id)}, deleted);
                    return deleted;
                }
                deletedIds.push_back(id);
                result = stepNonSelection(insert, database);
                // A failure that rolled back the whole transaction restored what was deleted.
                if (sqlite3_get_autocommit(database)) {
                    deletedIds.clear();
                    return result;
                }
                if (result != SQLITE_FULL || !lacksPages()) break;
            }
            return result;
        });
    });
}

uint64_t DIZLogDBStorage::countLogs() {
    retryBusyWrites();
    return countEntriesForTable(kDIZLogsTableName) + held_.size();
}

std::vector<std::shared_ptr<DIZAbstractLog>> DIZLogDBStorage::deleteLogsWithGroupId(
    const std::string& groupId) {
    retryBusyWrites();
    DIZStorageBindableArray values;
    values.addString(groupId);
    std::vector<int64_t> ids;
    std::vector<std::shared_ptr<DIZAbstractLog>> logs;
    for (auto& row : logsWithCondition(quoted(kDIZGroupIdColumnName) + " = ?", values)) {
        forgetKeptLog(row.id);
        // Its deletion is only waiting: it was delivered, or dropped, already.
        if (pendingDeletions_ && pendingDeletions_->contains(row.id)) continue;
        ids.push_back(row.id);
        logs.push_back(std::move(row.log));
    }
    dropHeldLogs([&](const HeldLog& held) { return held.groupId == groupId; }, &logs);
    deleteOrKeepPending(ids, [&](sqlite3* database) {
        return deleteLogsFromDBWithColumnValues({Value(groupId)}, kDIZGroupIdColumnName, database);
    });
    std::erase_if(batches_, [&](const auto& entry) { return batchBelongsToGroup(entry.first, groupId); });
    return logs;
}

void DIZLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
    retryBusyWrites();
    const auto entry = batches_.find({groupId, batchId});
    if (entry == batches_.end() || entry->second.empty()) return;
    std::vector<int64_t> stored;
    std::set<int64_t> held;
    for (const int64_t id : entry->second) {
        if (id < 0) {
            held.insert(id);
        } else {
            stored.push_back(id);
        }
    }
    batches_.erase(entry);
    dropHeldLogs([&](const HeldLog& log) { return held.count(log.id) != 0; });
    deleteRowsWithIds(stored);
}

void DIZLogDBStorage::deleteRowsWithIds(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    const std::vector<Value> values(ids.begin(), ids.end());
    deleteOrKeepPending(ids, [&](sqlite3* database) {
        return deleteLogsFromDBWithColumnValues(values, kDIZIdColumnName, database);
    });
}

// A deletion is done only once it succeeded: whatever made it fail (a busy file, a full disk, an
// I/O error, a file made read-only or one that cannot be opened), its rows stay pending and out of
// every load until a retry deletes them. A busy file is not waited for: the rows were delivered, and
// until their deletion is on the disk a process that ends meanwhile (a crash, a kill) would send them
// again at its next launch, so the pending deletion is noted beside the file at once.
void DIZLogDBStorage::deleteOrKeepPending(const std::vector<int64_t>& ids,
                                          const std::function<int(sqlite3*)>& deletion) {
    bool marked = false;
    const int result = executeQueryUsingBlock(
        [&](sqlite3* database) {
            const int deleted = deletion(database);
            if (deleted != SQLITE_OK && pendingDeletions_) {
                keepPending(database, ids, deleted);
                marked = true;
            }
            return deleted;
        },
        false);
    if (result != SQLITE_OK && !marked && pendingDeletions_) keepPending(nullptr, ids, result);
}

void DIZLogDBStorage::keepPending(sqlite3* database, const std::vector<int64_t>& ids, int failure) {
    if (pendingDeletions_->mark(database, ids, failure) || markerFailureSaid_) return;
    markerFailureSaid_ = true;
    DIZLogError(kDIZLogTag,
                "The logs whose deletion failed cannot be noted in %@; until they are deleted they are "
                "not sent again by this run, but a later one would send them again.",
                pendingDeletionsFile().string());
}

bool DIZLogDBStorage::heldLogsToStore() const {
    if (!earlierFilePending_) return !held_.empty();
    return std::any_of(held_.begin(), held_.end(),
                       [&](const HeldLog& held) { return !waitsForTheEarlierFile(held); });
}

bool DIZLogDBStorage::heldWritesWaiting() const {
    return heldLogsToStore() || !recordsStoredAlready_.empty();
}

bool DIZLogDBStorage::busyWritesKept() const {
    return !held_.empty() || !recordsStoredAlready_.empty() || earlierFilePending_ ||
           (pendingDeletions_ && !pendingDeletions_->empty());
}

bool DIZLogDBStorage::holdLog(HeldLog log, bool fileHeld) {
    if (heldTextBytes_ + log.text.size() > kMaxHeldTextBytes) {
        DIZLogError(kDIZLogTag,
                    "The log store cannot take logs and keeps %tu bytes of them in memory already; "
                    "the log is not stored.",
                    heldTextBytes_);
        if (log.settled) settledToRun_.push_back([settled = std::move(log.settled)] { settled(false); });
        // One taken up from the disk stays there for a later run.
        if (fileHeld) ++logsLost_;
        publishOnlyInMemory();
        return false;
    }
    log.id = nextHeldId_--;
    heldTextBytes_ += log.text.size();
    if (fileHeld) recordHeldLog(log);
    // Said only where a record keeps the log: recordHeldLog says what becomes of one none keeps.
    if (held_.empty() && fileHeld && log.record != 0) {
        DIZLogWarning(kDIZLogTag,
                      "The log store cannot take logs now (held by another program, a full disk, an I/O "
                      "error); they are kept beside it until it can.");
    }
    held_.push_back(std::move(log));
    publishOnlyInMemory();
    return true;
}

void DIZLogDBStorage::dropHeldLogs(const std::function<bool(const HeldLog&)>& which,
                                   std::vector<std::shared_ptr<DIZAbstractLog>>* logs) {
    std::vector<uint64_t> records;
    std::erase_if(held_, [&](HeldLog& held) {
        if (!which(held)) return false;
        heldTextBytes_ -= held.text.size();
        if (held.record != 0) records.push_back(held.record);
        if (logs) {
            if (auto log = logOf(held)) logs->push_back(std::move(log));
        }
        // Sent from memory, it is where storing would have taken it; handed back, it failed.
        if (held.settled)
            settledToRun_.push_back([settled = std::move(held.settled), sent = !logs] { settled(sent); });
        return true;
    });
    publishOnlyInMemory();
    settleRecords(records);
    runSettled();
}

void DIZLogDBStorage::runSettled() {
    for (auto settled = std::exchange(settledToRun_, {}); auto& run : settled) run();
}

void DIZLogDBStorage::retryBusyWrites() {
    if (!busyWritesKept()) return;
    if (earlierFilePending_ && earlierFilePace_.holdingBack() == SQLITE_OK) takeUpEarlierHeldLogsFile();
    const bool saveDue = heldWritesWaiting() && heldLogsPace_.holdingBack() == SQLITE_OK;
    if (saveDue || (pendingDeletions_ && !pendingDeletions_->empty())) {
        bool opened = false;
        const int result = executeQueryUsingBlock(
            [&](sqlite3* database) {
                opened = true;
                const int deleted = pendingDeletions_ ? pendingDeletions_->retry(database) : SQLITE_OK;
                // A busy file refuses the saves too; a deletion that fails for a reason of its own (a
                // trigger, a damaged page) must not keep the logs in memory until they overflow.
                if (isSQLiteBusy(deleted) || !saveDue) return deleted;
                int saved = saveHeldLogs(database);
                // A damaged note table fails the whole transaction that read it: set aside, the
                // save is made again at once rather than at the pace of a lasting failure.
                if (saved != SQLITE_OK && setFailingNotesAside(database)) saved = saveHeldLogs(database);
                heldLogsPace_.note(saved);
                return deleted != SQLITE_OK ? deleted : saved;
            },
            false);
        // A file that cannot even be opened is a lasting failure as well.
        if (!opened && saveDue) heldLogsPace_.note(result);
    }
    // What the save did not settle is read all the same, while the file takes no writes.
    askStoreOfHeldLogs();
    setFailingNotesAside();
    runSettled();
}

std::optional<int64_t> DIZLogDBStorage::storedRowOf(sqlite3* database, const HeldLog& held, int* result) {
    *result = SQLITE_OK;
    std::optional<int64_t> stored;
    if (held.record != 0 && noteUsable(held_records_sql::kTable)) {
        stored = heldRecordStoredAs(database, held.record, result);
        if (noteDecided(*result, held_records_sql::kTable)) stored.reset();
    }
    if (*result == SQLITE_OK && !stored && !held.replayDigest.empty() && noteUsable(kReplayedTable)) {
        stored = replayedLogStoredAs(database, held.replayDigest, result);
        if (noteDecided(*result, kReplayedTable)) stored.reset();
    }
    // Its note may be lost (a table set aside, damaged, of another shape, a row gone) while the row
    // written from its record stands: that row is the log. A row that merely holds the same values
    // may be another log logged alike (the same object twice, a twin of the same time), stored
    // directly: it is never taken for this one.
    if (*result == SQLITE_OK && !stored && held.mayBeInFile && held.record != 0)
        stored = rowWrittenFrom(database, held.record, result);
    // A replay kept while nothing could be asked is the row of an earlier run that holds its text.
    if (*result == SQLITE_OK && !stored && !held.replayDigest.empty())
        stored = earlierRowHolding(database, held.text, result);
    return *result == SQLITE_OK ? stored : std::nullopt;
}

namespace {
// Marks the rows written from a held record with its id. An earlier version's statements name their
// columns, and it reads a table with columns past its own, so its inserts leave the mark NULL and it
// reads this version's rows as ever. Its own held logs' rows carry no mark: where their note is lost,
// nothing on disk tells such a row from a twin stored directly, and the log is stored again rather
// than taken for the twin and lost.
const std::string& addHeldRecordColumnStatement() {
    static const std::string* statement = new std::string(
        "SAVEPOINT heldRecordColumn; ALTER TABLE " + quoted(kDIZLogsTableName) + " ADD COLUMN " +
        quoted(kDIZHeldRecordColumnName) + " INTEGER; CREATE INDEX IF NOT EXISTS \"ix_logs_heldRecord\" ON " +
        quoted(kDIZLogsTableName) + " (" + quoted(kDIZHeldRecordColumnName) + ") WHERE " +
        quoted(kDIZHeldRecordColumnName) + " IS NOT NULL; RELEASE heldRecordColumn");
    return *statement;
}
}  // namespace

bool DIZLogDBStorage::heldRecordColumnIn(sqlite3* database, int* result) {
    static const std::string* query =
        new std::string(std::string("SELECT 1 FROM pragma_table_info('") + kDIZLogsTableName +
                        "') WHERE name = '" + kDIZHeldRecordColumnName + "'");
    bool found = false;
    *result = executeQuery(*query, database, {}, [&](sqlite3_stmt* statement) {
        const int step = sqlite3_step(statement);
        found = step == SQLITE_ROW;
        return step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    });
    return *result == SQLITE_OK && found;
}

// The column and its index come in one step or not at all. One that cannot be added now (the file
// held, full, read-only) leaves the log's insert to meet the same failure, or to go in unmarked where
// only the change of the table fails; a failure that ended the caller's transaction ends the insert.
bool DIZLogDBStorage::addHeldRecordColumn(sqlite3* database, int* result) {
    if (heldRecordColumnIn(database, result) || *result != SQLITE_OK) return *result == SQLITE_OK;
    const bool inTransaction = !sqlite3_get_autocommit(database);
    const int added =
        sqlite3_exec(database, addHeldRecordColumnStatement().c_str(), nullptr, nullptr, nullptr);
    if (added == SQLITE_OK) return true;
    if (!sqlite3_get_autocommit(database)) {
        sqlite3_exec(database, "ROLLBACK TO heldRecordColumn; RELEASE heldRecordColumn", nullptr, nullptr,
                     nullptr);
    }
    if (isSQLiteBusy(added) || (inTransaction && sqlite3_get_autocommit(database))) *result = added;
    return false;
}

std::optional<int64_t> DIZLogDBStorage::rowWrittenFrom(sqlite3* database, uint64_t record, int* result) {
    if (!heldRecordColumnIn(database, result)) return std::nullopt;
    static const std::string* query = new std::string(
        selectQuery(quoted(kDIZHeldRecordColumnName) + " = ? LIMIT 1", quoted(kDIZIdColumnName)));
    DIZStorageBindableArray values;
    values.addNumber(held_records_sql::key(record));
    std::optional<int64_t> row;
    *result = executeQuery(*query, database, values, [&](sqlite3_stmt* statement) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW) row = sqlite3_column_int64(statement, 0);
        return step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    });
    return *result == SQLITE_OK ? row : std::nullopt;
}

// Only another program's hold ends by itself: a note table that is damaged, or of another shape,
// would fail the same way at every launch, and the logs it is about would wait for ever, and every
// new log behind them. A held log is then known by its row (storedRowOf); a replayed one has none
// to be known by, and sending it twice is the lesser harm than never sending it.
bool DIZLogDBStorage::noteDecided(int& result, const char* table) {
    if (result == SQLITE_OK || !noteFailsForGood(result)) return false;
    notesToSetAside_.insert(table);
    const bool replayed = table == std::string_view(kReplayedTable);
    if (notesFailureSaid_.insert(table).second)
        DIZLogError(
            kDIZLogTag,
            "The notes of logs stored already (%@) cannot be used (%@); %@, and the notes are set aside.",
            table, sqlite3_errstr(result),
            replayed ? "the logs they are about are taken as not stored, so one the store holds already is "
                       "sent twice"
                     : "a log kept beside the store that they are about is taken as stored where a row was "
                       "written from it, else as not stored");
    result = SQLITE_OK;
    return true;
}

// A table that could not be set aside is not read or written for the rest of the run (nor tried to be
// set aside by every log again): a damaged one that a transaction touched fails its commit, and with
// it the log the note is about.
bool DIZLogDBStorage::noteUsable(const char* table) const {
    return !notesLeftInPlace_.count(table);
}

void DIZLogDBStorage::setFailingNotesAside() {
    if (notesToSetAside_.empty()) return;
    executeQueryUsingBlock(
        [&](sqlite3* database) {
            setFailingNotesAside(database);
            return SQLITE_OK;
        },
        false);
}

bool DIZLogDBStorage::setFailingNotesAside(sqlite3* database) {
    bool decided = false;
    for (auto table = notesToSetAside_.begin(); table != notesToSetAside_.end();) {
        std::string done;
        const int result = setNoteTableAside(database, *table, &done);
        // Another program's hold ends: the next call tries again.
        if (isSQLiteBusy(result)) return decided;
        decided = true;
        if (result == SQLITE_OK) {
            DIZLogWarning(kDIZLogTag, "The notes table %@ that could not be used is %@; it is made anew.",
                          *table, done);
        } else {
            notesLeftInPlace_.insert(*table);
            DIZLogError(kDIZLogTag,
                        "The notes table %@ that cannot be used cannot be set aside either (%@); logs are "
                        "stored without its notes.",
                        *table, sqlite3_errstr(result));
        }
        table = notesToSetAside_.erase(table);
    }
    return decided;
}

// A read needs no write lock: the notes are read in one snapshot while another program holds the
// file for writing. A log found stored is the file's row from now on, whatever becomes of the note:
// it leaves the held logs, and its record is struck by the next save. One not asked yet (the file
// cannot be read either) stays held and is not handed out.
void DIZLogDBStorage::askStoreOfHeldLogs() {
    if (std::all_of(held_.begin(), held_.end(), [](const HeldLog& held) { return held.storeAsked; }) ||
        storeAskPace_.holdingBack() != SQLITE_OK)
        return;
    std::set<int64_t> stored;
    bool opened = false;
    const int result = executeQueryUsingBlock(
        [&](sqlite3* database) {
            opened = true;
            int read = executeNonSelectionQueryInOpenedDatabase("BEGIN", database);
            if (read != SQLITE_OK) return read;
            for (HeldLog& held : held_) {
                if (held.storeAsked) continue;
                const auto row = storedRowOf(database, held, &read);
                if (read != SQLITE_OK) break;
                if (row) stored.insert(held.id);
                held.storeAsked = true;
            }
            executeNonSelectionQueryInOpenedDatabase("COMMIT", database);
            return read;
        },
        false);
    // A file that cannot be opened is asked again only at the pace of a lasting failure.
    storeAskPace_.note(opened ? SQLITE_OK : result);
    std::erase_if(held_, [&](HeldLog& held) {
        if (!stored.count(held.id)) return false;
        heldTextBytes_ -= held.text.size();
        if (held.record != 0) recordsStoredAlready_.push_back(held.record);
        if (held.settled) settledToRun_.push_back([settled = std::move(held.settled)] { settled(true); });
        return true;
    });
    publishOnlyInMemory();
}

// All of them in one transaction, oldest first; the ids of those already handed out in a batch are
// replaced by their rows' ids once it commits. A log refused for good (too large, no room under the
// cap) is dropped as a save would have refused it; any other failure keeps every one of them. Those
// that wait for the earlier version's file to go stay held.
int DIZLogDBStorage::saveHeldLogs(sqlite3* database) {
    if (!heldWritesWaiting()) return SQLITE_OK;
    int result = executeNonSelectionQueryInOpenedDatabase("BEGIN IMMEDIATE", database);
    if (result != SQLITE_OK) return result;
    std::map<int64_t, int64_t> rowIds;
    for (const HeldLog& held : held_) {
        if (waitsForTheEarlierFile(held)) continue;
        // Stored by a run that ended before it could strike the record, or replayed and stored by one
        // that ended before it emptied the replayed file: its row is the log.
        const auto stored = storedRowOf(database, held, &result);
        if (result != SQLITE_OK) break;
        if (stored) {
            rowIds[held.id] = *stored;
            continue;
        }
        bool refused = false;
        result = insertLog(database, held.values, held.text.size(), held.priority, held.record, refused);
        if (result == SQLITE_OK) {
            rowIds[held.id] = sqlite3_last_insert_rowid(database);
        } else if (!refused || sqlite3_get_autocommit(database)) {
            break;
        } else {
            DIZLogError(kDIZLogTag, "A log kept in memory cannot be stored; it is dropped.");
            rowIds[held.id] = 0;
            result = SQLITE_OK;
        }
        const auto noteFailure = [&](const char* table) {
            if (!sqlite3_get_autocommit(database)) noteDecided(result, table);
        };
        if (!held.replayDigest.empty() && noteUsable(kReplayedTable)) {
            result = noteReplayedLogStored(database, held.replayDigest, rowIds[held.id]);
            noteFailure(kReplayedTable);
        }
        if (result == SQLITE_OK && held.record != 0 && noteUsable(held_records_sql::kTable)) {
            result = noteHeldRecordStored(database, held.record, rowIds[held.id]);
            noteFailure(held_records_sql::kTable);
        }
        // A store at its cap may have no page for the note: the log is stored all the same, and only a
        // crash before its record is struck would store it twice.
        if (result == SQLITE_FULL && !sqlite3_get_autocommit(database)) result = SQLITE_OK;
        if (result != SQLITE_OK) break;
    }
    if (result == SQLITE_OK) result = executeNonSelectionQueryInOpenedDatabase("COMMIT", database);
    if (result != SQLITE_OK) {
        if (!sqlite3_get_autocommit(database)) executeNonSelectionQueryInOpenedDatabase("ROLLBACK", database);
        return result;
    }
    for (auto& [key, ids] : batches_) {
        for (int64_t& id : ids) {
            if (const auto saved = rowIds.find(id); saved != rowIds.end()) id = saved->second;
        }
        std::erase(ids, int64_t{0});
    }
    std::vector<uint64_t> records = std::exchange(recordsStoredAlready_, {});
    std::erase_if(held_, [&](HeldLog& held) {
        const auto saved = rowIds.find(held.id);
        if (saved == rowIds.end()) return false;
        heldTextBytes_ -= held.text.size();
        if (held.record != 0) records.push_back(held.record);
        if (held.settled)
            settledToRun_.push_back(
                [settled = std::move(held.settled), stored = saved->second != 0] { settled(stored); });
        return true;
    });
    publishOnlyInMemory();
    // Struck only once the store holds them, and their notes forgotten once struck.
    if (settleRecords(records)) forgetHeldRecordsStored(database, records);
    return SQLITE_OK;
}

bool DIZLogDBStorage::loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                                          const std::vector<std::string>& excludedTargetKeys,
                                          const DIZLoadDataCompletionHandler& completionHandler) {
    retryBusyWrites();
    std::vector<int64_t> pendingIds = pendingDeletionIds();
    std::set<int64_t> heldHandedOut;
    for (const auto& [key, ids] : batches_) {
        for (const int64_t id : ids) {
            if (id < 0) {
                heldHandedOut.insert(id);
            } else if (batchBelongsToGroup(key, groupId)) {
                pendingIds.push_back(id);
            }
        }
    }

    DIZStorageBindableArray values;
    std::string condition = quoted(kDIZGroupIdColumnName) + " = ?";
    values.addString(groupId);
    if (!excludedTargetKeys.empty()) {
        condition += " AND " + quoted(kDIZTargetKeyColumnName) + " NOT IN " +
                     buildKeyFormatWithCount(excludedTargetKeys.size());
        for (const auto& key : excludedTargetKeys) values.addString(key);
    }
    // One row beyond the limit tells whether more remain. sqlite's limit is signed: a limit past
    // its range means no limit at all (-1).
    const int64_t wanted = limit < static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               ? static_cast<int64_t>(limit) + 1
                               : -1;
    std::sort(pendingIds.begin(), pendingIds.end());
    std::vector<Row> rows =
        decodedRows(rowsInSendingOrder(condition, values, idsBetween(pendingIds), wanted));
    // Logs waiting to be stored go out after the stored ones, as the newest.
    for (HeldLog& held : held_) {
        if (wanted >= 0 && rows.size() >= static_cast<uint64_t>(wanted)) break;
        if (held.groupId != groupId || heldHandedOut.count(held.id) || !mayGoOut(held)) continue;
        // As the query's NOT IN: a log without a target key is left out too.
        if (!excludedTargetKeys.empty() &&
            (!held.targetKey || std::find(excludedTargetKeys.begin(), excludedTargetKeys.end(),
                                          *held.targetKey) != excludedTargetKeys.end()))
            continue;
        if (auto log = logOf(held)) rows.push_back({held.id, held.groupId, std::move(log)});
    }
    bool moreLogsAvailable = false;
    if (rows.size() > limit) {
        rows.resize(limit);
        moreLogsAvailable = true;
    }

    std::vector<int64_t> ids;
    std::vector<std::shared_ptr<DIZAbstractLog>> logs;
    for (const auto& row : rows) {
        ids.push_back(row.id);
        logs.push_back(row.log);
        forgetKeptLog(row.id);
    }
    std::optional<std::string> batchId;
    if (!logs.empty()) {
        batchId = UUID().uuidString();
        batches_[{groupId, *batchId}] = ids;
        std::vector<std::string> idTexts;
        for (int64_t id : ids) idTexts.push_back(std::to_string(id));
        DIZLogVerbose(kDIZLogTag, "Load log(s) with id(s) '%@' as batch Id:%@", joinedValues(idTexts),
                      *batchId);
    }
    if (completionHandler) completionHandler(logs, batchId);
    return moreLogsAvailable;
}

bool DIZLogDBStorage::writeBackLongLog() {
    retryBusyWrites();
    const bool held = keepHeldLogsForTheNextRun();
    runSettled();
    return DIZDBStorage::writeBackLongLog() && held;
}

void DIZLogDBStorage::setMaxStorageSize(int64_t sizeInBytes,
                                        const std::function<void(bool)>& completionHandler) {
    DIZDBStorage::setMaxStorageSize(sizeInBytes, completionHandler);
}

std::vector<std::shared_ptr<DIZAbstractLog>> DIZLogDBStorage::logsFromDBWithGroupId(
    const std::string& groupId) {
    DIZStorageBindableArray values;
    values.addString(groupId);
    std::vector<std::shared_ptr<DIZAbstractLog>> logs;
    for (auto& row : logsWithCondition(quoted(kDIZGroupIdColumnName) + " = ?", values)) {
        forgetKeptLog(row.id);
        logs.push_back(row.log);
    }
    return logs;
}

std::vector<DIZLogDBStorage::Row> DIZLogDBStorage::logsWithCondition(const std::string& condition,
                                                                     const DIZStorageBindableArray& values) {
    return decodedRows(executeSelectionQuery(selectQuery(condition), values));
}

// Pending batches hold runs of consecutive ids, and batches that failed stay pending: one range
// per run keeps a load as quick after thousands of failed sends as after one. The ranges are the
// ids between the runs, so that a load seeks past the pending logs (all of them while sends fail)
// instead of reading them.
std::vector<DIZLogDBStorage::IdRange> DIZLogDBStorage::idsBetween(
    const std::vector<int64_t>& sortedPendingIds) {
    // In unsigned arithmetic, where the difference of any two ids is defined.
    const auto adjacent = [](int64_t id, int64_t next) {
        return static_cast<uint64_t>(next) - static_cast<uint64_t>(id) <= 1;
    };
    std::vector<IdRange> ranges;
    int64_t from = std::numeric_limits<int64_t>::min();
    for (size_t first = 0; first < sortedPendingIds.size();) {
        size_t last = first;
        while (last + 1 < sortedPendingIds.size() &&
               adjacent(sortedPendingIds[last], sortedPendingIds[last + 1]))
            ++last;
        if (sortedPendingIds[first] > from) ranges.push_back({from, sortedPendingIds[first] - 1});
        if (sortedPendingIds[last] == std::numeric_limits<int64_t>::max()) return ranges;
        from = sortedPendingIds[last] + 1;
        first = last + 1;
    }
    ranges.push_back({from, std::numeric_limits<int64_t>::max()});
    return ranges;
}

// Logs go out highest priority first and oldest first within a priority. Rather than sort every
// log waiting (thousands while sends fail) to hand out a batch, each priority the file holds is
// found through the priority index, highest first, and its logs are read in id order, range by
// range, until the batch is full: a load reads about the rows it hands out. Rows without a
// priority come last, as sqlite orders NULL below every value. One read transaction holds the
// file still for all of it.
DIZStorageRows DIZLogDBStorage::rowsInSendingOrder(const std::string& condition,
                                                   const DIZStorageBindableArray& values,
                                                   const std::vector<IdRange>& ranges, int64_t count) {
    const std::string priority = quoted(kDIZPriorityColumnName);
    const std::string id = quoted(kDIZIdColumnName);
    const std::string idsQuery = selectQuery(condition + " AND " + priority + " IS ? AND " + id +
                                                 " >= ? AND " + id + " <= ? ORDER BY " + id + " LIMIT ?",
                                             id);
    // Never destroyed, as the inserts in saveLog.
    static const std::string* begin = new std::string("BEGIN");
    static const std::string* commit = new std::string("COMMIT");
    DIZStorageRows rows;
    executeQueryUsingBlock([&](sqlite3* database) {
        int result = SQLITE_OK;
        sqlite3_stmt* beginning = keptStatement(*begin, &result);
        sqlite3_stmt* committing = beginning ? keptStatement(*commit, &result) : nullptr;
        if (!committing) return result;
        result = stepNonSelection(beginning, database);
        if (result != SQLITE_OK) return result;
        result = executeQuery(idsQuery, database, values, [&](sqlite3_stmt* ids) {
            const int firstOwnParameter = static_cast<int>(values.array().size()) + 1;
            return readByPriority(ids, firstOwnParameter, ranges, count, rows, database);
        });
        const int ended = stepNonSelection(committing, database);
        return result != SQLITE_OK ? result : ended;
    });
    return rows;
}

int DIZLogDBStorage::readByPriority(sqlite3_stmt* ids, int firstOwnParameter,
                                    const std::vector<IdRange>& ranges, int64_t count, DIZStorageRows& rows,
                                    sqlite3* database) {
    static const std::string* highest =
        new std::string("SELECT " + quoted(kDIZPriorityColumnName) + " FROM " + quoted(kDIZLogsTableName) +
                        " ORDER BY " + quoted(kDIZPriorityColumnName) + " DESC LIMIT 1");
    static const std::string* nextLower = new std::string(
        "SELECT " + quoted(kDIZPriorityColumnName) + " FROM " + quoted(kDIZLogsTableName) + " WHERE " +
        quoted(kDIZPriorityColumnName) + " < ? ORDER BY " + quoted(kDIZPriorityColumnName) + " DESC LIMIT 1");
    int result = SQLITE_OK;
    sqlite3_stmt* first = keptStatement(*highest, &result);
    sqlite3_stmt* lower = first ? keptStatement(*nextLower, &result) : nullptr;
    if (!lower) return result;
    std::unique_ptr<sqlite3_value, decltype(&sqlite3_value_free)> value(nullptr, sqlite3_value_free);
    sqlite3_stmt* finder = first;
    while (count < 0 || static_cast<int64_t>(rows.size()) < count) {
        const int found = sqlite3_step(finder);
        if (found == SQLITE_ROW) value.reset(sqlite3_value_dup(sqlite3_column_value(finder, 0)));
        sqlite3_reset(finder);
        if (found != SQLITE_ROW && found != SQLITE_DONE) return queryFailed(found, database);
        if (found == SQLITE_ROW && !value) return queryFailed(SQLITE_NOMEM, database);
        const bool lastOne = found == SQLITE_DONE || sqlite3_value_type(value.get()) == SQLITE_NULL;
        result = readPriority(ids, firstOwnParameter, lastOne ? nullptr : value.get(), ranges, count, rows,
                              database);
        if (result != SQLITE_OK || lastOne) return result;
        sqlite3_bind_value(lower, 1, value.get());
        finder = lower;
    }
    return SQLITE_OK;
}

// The logs of one priority (none: those without one) in id order, range by range, until `rows`
// holds `count`.
int DIZLogDBStorage::readPriority(sqlite3_stmt* ids, int firstOwnParameter, const sqlite3_value* priority,
                                  const std::vector<IdRange>& ranges, int64_t count, DIZStorageRows& rows,
                                  sqlite3* database) {
    static const std::string* rowById = new std::string(selectQuery(quoted(kDIZIdColumnName) + " = ?"));
    int result = SQLITE_OK;
    sqlite3_stmt* byId = keptStatement(*rowById, &result);
    if (!byId) return result;
    if (priority) {
        sqlite3_bind_value(ids, firstOwnParameter, priority);
    } else {
        sqlite3_bind_null(ids, firstOwnParameter);
    }
    for (const auto& [from, to] : ranges) {
        const int64_t remaining = count < 0 ? -1 : count - static_cast<int64_t>(rows.size());
        if (remaining == 0) break;
        sqlite3_bind_int64(ids, firstOwnParameter + 1, from);
        sqlite3_bind_int64(ids, firstOwnParameter + 2, to);
        sqlite3_bind_int64(ids, firstOwnParameter + 3, remaining);
        int stepped;
        while ((stepped = sqlite3_step(ids)) == SQLITE_ROW) {
            sqlite3_bind_int64(byId, 1, sqlite3_column_int64(ids, 0));
            stepped = sqlite3_step(byId);
            if (stepped == SQLITE_ROW) rows.push_back(rowFromStatement(byId));
            sqlite3_reset(byId);
            if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) break;
        }
        sqlite3_reset(ids);
        if (stepped != SQLITE_DONE) return queryFailed(stepped, database);
    }
    return SQLITE_OK;
}

int DIZLogDBStorage::queryFailed(int result, sqlite3* database) {
    DIZLogError(kDIZLogTag, "Query failed with error: %d\n\t%@", result, sqlite3_errmsg(database));
    return result;
}

std::vector<DIZLogDBStorage::Row> DIZLogDBStorage::decodedRows(const DIZStorageRows& rows) {
    const size_t columnCount =
        std::max({idColumnIndex_, groupIdColumnIndex_, logColumnIndex_, targetTokenColumnIndex_}) + 1;

    std::vector<Row> result;
    for (const auto& row : rows) {
        if (row.size() < columnCount) continue;
        const auto id = row[idColumnIndex_].asInteger();
        if (!id) continue;

        std::shared_ptr<DIZAbstractLog> log;
        const auto* text = row[logColumnIndex_].asString();
        if (text) {
            if (auto kept = keptLog(*id, *text)) {
                result.push_back({*id, row[groupIdColumnIndex_].stringOr(""), std::move(kept)});
                continue;
            }
            if (auto archived = DIZUtility::unarchiveKeyedData(base64DecodeIgnoringUnknown(*text))) {
                log = archived->objectAs<DIZAbstractLog>();
            }
        }
        if (!log) {
            DIZLogError(kDIZLogTag, "Deserialization failed for log with Id %@", *id);
            deleteLogFromDBWithId(*id);
            continue;
        }

        if (const auto* encryptedToken = row[targetTokenColumnIndex_].asString()) {
            if (encryptedToken->empty()) {
                DIZLogError(kDIZLogTag, "Unexpected empty target token for log with Id %@.", *id);
            } else if (auto token = targetTokenEncrypter_->decryptString(*encryptedToken)) {
                log->addTransmissionTargetToken(*token);
            } else {
                DIZLogError(kDIZLogTag, "Failed to decrypt the target token for log with Id %@.", *id);
            }
        }
        result.push_back({*id, row[groupIdColumnIndex_].stringOr(""), std::move(log)});
    }
    return result;
}

void DIZLogDBStorage::deleteLogFromDBWithId(int64_t id) {
    deleteRowsWithIds({id});
}

void DIZLogDBStorage::deleteLogsFromDBWithColumnValue(const Value& value, const std::string& columnName) {
    deleteLogsFromDBWithColumnValues(std::vector<Value>{value}, columnName);
}

void DIZLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<Value>& values,
                                                       const std::string& columnName) {
    executeQueryUsingBlock(
        [&](sqlite3* database) { return deleteLogsFromDBWithColumnValues(values, columnName, database); });
}

int DIZLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<Value>& values,
                                                      const std::string& columnName, sqlite3* database) {
    if (values.empty()) return SQLITE_OK;
    DIZStorageBindableArray bound;
    std::vector<std::string> texts;
    for (const auto& value : values) {
        if (const auto* text = value.asString()) {
            bound.addString(*text);
        } else {
            bound.addNumber(value.integerOr(0));
        }
        texts.push_back(valueText(value));
    }
    const std::string query = "DELETE FROM " + quoted(kDIZLogsTableName) + " WHERE " +
                              quotedIdentifier(columnName) + " IN " + buildKeyFormatWithCount(values.size());
    const int result = executeNonSelectionQueryInOpenedDatabase(query, database, bound);
    logDeletion(columnName, texts, result);
    return result;
}

void DIZLogDBStorage::createPriorityIndex(sqlite3* database) {
    executeNonSelectionQueryInOpenedDatabase("CREATE INDEX \"ix_logs_priority\" ON " +
                                                 quoted(kDIZLogsTableName) + " (" +
                                                 quoted(kDIZPriorityColumnName) + ")",
                                             database);
}

void DIZLogDBStorage::customizeDatabase(sqlite3* database) {
    fileMadeAnew_ = true;
    createPriorityIndex(database);
}

// The index only speeds up eviction and loads, so the migration stands without it.
int DIZLogDBStorage::migrateDatabase(sqlite3* database, uint32_t) {
    fileMadeAnew_ = true;
    if (!dropTable(kDIZLogsTableName)) return SQLITE_ERROR;
    const int result = createTablesWithSchema(*schema(), database);
    if (result == SQLITE_OK) customizeDatabase(database);
    return result;
}

// A "logs" table that the store's statements do not fit (other columns under the current version)
// would fail every later operation; like a corrupt file, it is dropped and created anew.
int DIZLogDBStorage::validateDatabase(sqlite3* database) {
    const DIZColumnsSchema& columns = schema()->front().second;
    int result =
        executeQuery(insertQuery(true, false), database, {}, [](sqlite3_stmt*) { return SQLITE_OK; });
    if (result == SQLITE_OK) {
        result = executeQuery(selectQuery(""), database, {}, [&](sqlite3_stmt* statement) {
            if (sqlite3_column_count(statement) < static_cast<int>(columns.size())) return SQLITE_ERROR;
            for (size_t i = 0; i < columns.size(); ++i) {
                const char* name = sqlite3_column_name(statement, static_cast<int>(i));
                if (!name || columns[i].name != name) return SQLITE_ERROR;
            }
            return SQLITE_OK;
        });
    }
    if (result == SQLITE_OK) addHeldRecordColumnWithoutWaiting(database);
    if (result != SQLITE_ERROR) return result;
    DIZLogError(kDIZLogTag, "The table \"%@\" does not fit the log store; the file is treated as corrupt.",
                kDIZLogsTableName);
    return SQLITE_CORRUPT;
}

// A file gains the column as it is opened, unless another program holds it: the first insert adds it
// then, the log's own failure if the file still cannot take it.
void DIZLogDBStorage::addHeldRecordColumnWithoutWaiting(sqlite3* database) {
    setSQLiteBusyWait(database, 0);
    int result = SQLITE_OK;
    addHeldRecordColumn(database, &result);
    setSQLiteBusyWait(database, sqliteBusyWaitMilliseconds());
}

bool DIZLogDBStorage::batchBelongsToGroup(const BatchKey& key, const std::string& groupId) {
    const std::string& owner = key.first;
    return owner == groupId ||
           (owner.size() > groupId.size() && owner.compare(0, groupId.size(), groupId) == 0 &&
            owner[groupId.size()] == '/');
}
