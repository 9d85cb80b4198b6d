#pragma once
// The reporting client's log queue in "Logs.sqlite": one row per log with its group id, its keyed
// archive as Base64 text, the encrypted target token and target key of Core Schema logs, its
// priority and, for one stored from a held record (below), that record's id. When the size cap is reached, a
// new log evicts the oldest logs of equal or lower priority, all or nothing (a log that cannot fit even so
// deletes none); a full result below the cap evicts nothing. Logs handed out in a batch stay in the file
// until their batch is deleted, but are not loaded again in this process. A log saved by this process is
// handed out as it was given rather than decoded from its row, as long as the row still holds what was saved
// for it. A file that cannot take a log now (another program holds it past the busy wait, a full disk, an I/O
// error, a file made read-only) loses no log and sends none twice: the log is kept in memory
// (kMaxHeldTextBytes of archives at most) and at once in HeldRecords beside the file, handed out
// with the stored ones and saved as soon as the file lets it; no stored log is evicted for a disk
// that is full below the cap. A log is settled (its `settled` called) once it is on the disk, in
// the file or among the held records. A held record an earlier run left may be stored already (the
// run ended between the commit and the strike): it is handed out only once the file has been asked,
// which a read does even while another program holds the file, and never when the file holds it: a
// note of that commit, or a row written from that record, says so; a row of the same values does not.
// The logs an earlier version kept at exit become held records, all at once, before their file goes,
// and wait for that. A deletion that fails for
// any reason (a busy file, a full disk, an I/O error) is kept in PendingRowDeletions (in memory and beside
// the file), its logs handed out by no later load, and made as soon as the file lets it. Each call first
// makes what was kept, without waiting, and a lasting failure is tried again only at a pace. No lock: the
// channel group's queue orders every call.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DudIzizoz/Internals/Storage/DIZDBStorage.h"
#include "DudIzizoz/Internals/Storage/DIZStorage.h"
#include "platform/foundation/SQLiteBusy.h"

class DIZEncrypter;
class HeldRecords;
struct sqlite3_value;

inline constexpr const char* kDIZLogsDatabaseFilename = "Logs.sqlite";
inline constexpr uint32_t kDIZLogsDatabaseVersion = 5;
inline constexpr const char* kDIZLogsTableName = "logs";
inline constexpr const char* kDIZIdColumnName = "id";
inline constexpr const char* kDIZGroupIdColumnName = "groupId";
inline constexpr const char* kDIZLogColumnName = "log";
inline constexpr const char* kDIZTargetTokenColumnName = "targetToken";
inline constexpr const char* kDIZTargetKeyColumnName = "targetKey";
inline constexpr const char* kDIZPriorityColumnName = "priority";
// Added to files of earlier versions as they are opened, after the columns above.
inline constexpr const char* kDIZHeldRecordColumnName = "heldRecord";

class DIZLogDBStorage : public DIZDBStorage, public DIZStorage {
  public:
    // One stored log as read back: its row id, its group id and the decoded log.
    struct Row {
        int64_t id = 0;
        std::string groupId;
        std::shared_ptr<DIZAbstractLog> log;
    };
    // A pending batch: the group id of the unit that loaded it and the batch id.
    using BatchKey = std::pair<std::string, std::string>;

    // What the logs kept in memory while the file is busy may hold, in archive text.
    static constexpr size_t kMaxHeldTextBytes = 4 * 1024 * 1024;

    DIZLogDBStorage();
    // Made without reading its file, for an owner whose queue runs `open` before any other call:
    // the thread that makes the store then does not wait for the file to be read or laid out.
    struct OpenLater {};
    explicit DIZLogDBStorage(OpenLater);
    ~DIZLogDBStorage() override;
    // Reads the file, or lays out a new one; once, before any other call.
    void open();

    bool saveLog(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId, uint64_t flags,
                 std::function<void(bool stored)> settled = nullptr) override;
    bool saveLogOnce(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId, uint64_t flags,
                     const std::string& identity,
                     std::function<void(bool stored)> settled = nullptr) override;
    uint64_t countLogs() override;
    std::vector<std::shared_ptr<DIZAbstractLog>> deleteLogsWithGroupId(const std::string& groupId) override;
    void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
    bool loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                             const std::vector<std::string>& excludedTargetKeys,
                             const DIZLoadDataCompletionHandler& completionHandler) override;
    void setMaxStorageSize(int64_t sizeInBytes, const std::function<void(bool)>& completionHandler) override;
    // Also makes, if the file lets it now, what was kept while it was busy.
    bool writeBackLongLog() override;
    size_t logsOnlyInMemory() const override { return onlyInMemory_.load(std::memory_order_relaxed); }

    const std::map<BatchKey, std::vector<int64_t>>& batches() const { return batches_; }
    // Logs accepted while the file was busy and not yet saved.
    size_t heldLogCount() const { return held_.size(); }
    // Rows whose deletion waits for the file.
    std::vector<int64_t> pendingDeletionIds() const;
    // Beside the database: the rows whose deletion waits, for a later run.
    std::filesystem::path pendingDeletionsFile() const;
    // Beside the database: the held records of the logs the file could not take yet.
    std::filesystem::path heldLogsFile() const;
    // Beside the database: where an earlier version kept them at exit; taken up still.
    std::filesystem::path earlierHeldLogsFile() const;
    // Bounds the held records' file, as read and as written: the held logs' archives, grown by a
    // third once more in the records' Base64, and records struck since, until it is compacted.
    static constexpr size_t kMaxHeldRecordsFileBytes = 2 * kMaxHeldTextBytes;
    size_t idColumnIndex() const { return idColumnIndex_; }
    size_t groupIdColumnIndex() const { return groupIdColumnIndex_; }
    size_t logColumnIndex() const { return logColumnIndex_; }
    size_t targetTokenColumnIndex() const { return targetTokenColumnIndex_; }
    const std::shared_ptr<DIZEncrypter>& targetTokenEncrypter() const { return targetTokenEncrypter_; }

    static DIZSchema logsSchema();
    // Whether the logs table gives a row id again once its row is gone.
    static PendingRowDeletions::RowIds logRowIds();
    // "(?,?,?)" for 3.
    static std::string buildKeyFormatWithCount(size_t count);
    std::vector<std::shared_ptr<DIZAbstractLog>> logsFromDBWithGroupId(const std::string& groupId);
    // The decodable rows matching `condition`; undecodable ones are deleted on the way.
    std::vector<Row> logsWithCondition(const std::string& condition, const DIZStorageBindableArray& values);
    void deleteLogFromDBWithId(int64_t id);
    void deleteLogsFromDBWithColumnValue(const Value& value, const std::string& columnName);
    void deleteLogsFromDBWithColumnValues(const std::vector<Value>& values, const std::string& columnName);
    // Binds every value; strings as text, integers as numbers.
    static int deleteLogsFromDBWithColumnValues(const std::vector<Value>& values,
                                                const std::string& columnName, sqlite3* database);
    static void createPriorityIndex(sqlite3* database);

  protected:
    void customizeDatabase(sqlite3* database) override;
    int migrateDatabase(sqlite3* database, uint32_t fromVersion) override;
    int validateDatabase(sqlite3* database) override;

  private:
    // A log accepted while the file was busy; its id is negative until it is saved. `log` is read
    // from `text` when first handed out, for one an earlier run kept.
    struct HeldLog {
        int64_t id = 0;
        std::string groupId;
        std::shared_ptr<DIZAbstractLog> log;
        std::string text;
        DIZStorageBindableArray values;
        int64_t priority = 0;
        std::optional<std::string> targetKey;
        std::function<void(bool stored)> settled;
        // Its record among the held records, 0 while it has none.
        uint64_t record = 0;
        // For a log stored once (replayed under kDIZFlagsReplayed, or saved by saveLogOnce), what it is
        // known by; empty for any other.
        std::string replayDigest = {};
        // False while the file may hold it already and could not be asked: the record of a run that
        // ended before it struck it, a replay whose note could not be read.
        bool storeAsked = true;
        // Made of the file an earlier version wrote at exit: which of that file's entries it is.
        std::string earlierEntry = {};
        // Taken up from an earlier run's record: that run may have stored it, and its note may be
        // lost (storedRowOf).
        bool mayBeInFile = false;
    };
    // `identity`: what a log saved once is known by, empty for any other.
    bool saveOrHoldLog(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId, uint64_t flags,
                       const std::string& identity, std::function<void(bool stored)>& settled);
    bool saveSettling(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId, uint64_t flags,
                      const std::string& identity, std::function<void(bool stored)> settled);
    // `fileHeld`: kept because the file is held now, rather than taken up from an earlier run.
    bool holdLog(HeldLog log, bool fileHeld = true);
    void takeUpHeldLogs();
    void takeUpEarlierHeldLogsFile();
    // Records the earlier file's logs not recorded yet, notes it as taken in and removes it; false
    // while the records cannot take them.
    bool recordEarlierHeldLogsFile(std::vector<HeldLog>& recorded);
    // Removes an earlier file taken in, and the records of its digest once it is gone; why it could
    // not be removed.
    std::optional<std::string> removeEarlierFileTakenIn(const std::filesystem::path& file);
    // Strikes the records of earlier files taken in but the one of digest `standing`.
    void forgetEarlierFilesTakenIn(const std::string& standing);
    // Until the earlier file is gone, its logs wait where they are, on the disk.
    bool waitsForTheEarlierFile(const HeldLog& held) const {
        return earlierFilePending_ && !held.earlierEntry.empty();
    }
    bool mayGoOut(const HeldLog& held) const { return held.storeAsked && !waitsForTheEarlierFile(held); }
    // The row the file holds `held` as, when a committed transaction noted it or, for one an earlier
    // run kept, when no note says so and a row was written from its record; nullopt when neither, or
    // with the failure in `result`. A note that fails for good is taken as none (noteDecided).
    std::optional<int64_t> storedRowOf(sqlite3* database, const HeldLog& held, int* result);
    // The row marked as written from `record`; nullopt when none is, or with the failure in `result`.
    static std::optional<int64_t> rowWrittenFrom(sqlite3* database, uint64_t record, int* result);
    // Whether the logs table has the column of held records; false with a failure in `result` too.
    static bool heldRecordColumnIn(sqlite3* database, int* result);
    // Whether rows can be marked now, the column added (with its index) where missing; false, with
    // the failure in `result`, when the insert cannot go on either.
    static bool addHeldRecordColumn(sqlite3* database, int* result);
    static void addHeldRecordColumnWithoutWaiting(sqlite3* database);
    // A note of `table` that cannot be read or written for good is decided once rather than waited
    // on: taken as no note, said, and the table set aside after the operation. Whether it was.
    bool noteDecided(int& result, const char* table);
    bool noteUsable(const char* table) const;
    // Sets aside, outside any transaction, the note tables decided on; a busy file waits for later.
    // Whether one was set aside, or left in place for good, now: either way it is in no retry's way.
    void setFailingNotesAside();
    bool setFailingNotesAside(sqlite3* database);
    // Reads, without a write lock, whether the file holds the held logs it was not asked about yet.
    void askStoreOfHeldLogs();
    // The values of a log's insert, as a record holds them (one line of tokens).
    static std::string recordOf(const HeldLog& held);
    std::optional<HeldLog> heldLogOfValues(std::vector<std::string_view> tokens);
    std::shared_ptr<DIZAbstractLog> logOf(HeldLog& held);
    void recordHeldLog(HeldLog& held);
    // Whether the records were struck.
    bool settleRecords(const std::vector<uint64_t>& records);
    bool keepHeldLogsForTheNextRun();
    // Counts again, for logsOnlyInMemory, after the held logs or the losses changed.
    void publishOnlyInMemory();
    // Runs, outside any statement, what the held logs' fates settled.
    void runSettled();
    // Saves the held logs and makes the pending deletions, without waiting for a busy file.
    void retryBusyWrites();
    int saveHeldLogs(sqlite3* database);
    // Held logs to store (not waiting for the earlier file), or records of stored logs to strike.
    bool heldLogsToStore() const;
    bool heldWritesWaiting() const;
    bool busyWritesKept() const;
    // Deletes the rows, or keeps their deletion pending when it fails.
    void deleteRowsWithIds(const std::vector<int64_t>& ids);
    void deleteOrKeepPending(const std::vector<int64_t>& ids, const std::function<int(sqlite3*)>& deletion);
    void keepPending(sqlite3* database, const std::vector<int64_t>& ids, int failure);
    void dropHeldLogs(const std::function<bool(const HeldLog&)>& which,
                      std::vector<std::shared_ptr<DIZAbstractLog>>* logs = nullptr);
    static std::string replayDigestOf(const std::string& groupId, const std::string& text);
    static std::string onceDigestOf(const std::string& groupId, const std::string& identity);
    // Stores a replayed log, or one saved once, unless it is noted as stored, or a row holds its text already
    // (id 0 then).
    int insertReplayedLog(sqlite3* database, const DIZStorageBindableArray& values, const std::string& text,
                          int64_t priority, const std::string& digest, bool& refused, int64_t& id);
    // `record`: the held record the log is stored from, 0 for none. `refused`: the log itself cannot
    // be stored, rather than the file unable to take it now.
    int insertLog(sqlite3* database, const DIZStorageBindableArray& values, size_t logTextLength,
                  int64_t priority, uint64_t record, bool& refused);
    struct Eviction {
        int64_t deletedCount = 0;
        bool reachedCap = false;
    };
    int evictAndInsert(sqlite3_stmt* insert, sqlite3* database, size_t logTextLength, int64_t priority,
                       int64_t maxPages, Eviction& eviction);
    // Deletes the oldest log of `priority` or lower and runs `insert` again until it stores the log
    // or no candidate is left; `deletedIds` receives the ids deleted.
    int deleteOldestAndInsert(sqlite3_stmt* insert, sqlite3* database, int64_t priority,
                              const std::function<bool()>& lacksPages, std::vector<int64_t>& deletedIds);
    // Inclusive bounds of ids.
    using IdRange = std::pair<int64_t, int64_t>;
    // The ids outside the runs of `sortedPendingIds`, in ascending ranges.
    static std::vector<IdRange> idsBetween(const std::vector<int64_t>& sortedPendingIds);
    // The first `count` rows (every one when negative) matching `condition` with ids in `ranges`,
    // highest priority first and then by id.
    DIZStorageRows rowsInSendingOrder(const std::string& condition, const DIZStorageBindableArray& values,
                                      const std::vector<IdRange>& ranges, int64_t count);
    int readByPriority(sqlite3_stmt* ids, int firstOwnParameter, const std::vector<IdRange>& ranges,
                       int64_t count, DIZStorageRows& rows, sqlite3* database);
    int readPriority(sqlite3_stmt* ids, int firstOwnParameter, const sqlite3_value* priority,
                     const std::vector<IdRange>& ranges, int64_t count, DIZStorageRows& rows,
                     sqlite3* database);
    static int queryFailed(int result, sqlite3* database);
    std::vector<Row> decodedRows(const DIZStorageRows& rows);
    // A saved log waiting to be handed out, and a fingerprint of the text its row was given.
    struct KeptLog {
        std::shared_ptr<DIZAbstractLog> log;
        size_t textHash = 0;
        size_t textLength = 0;
    };
    void keepSavedLog(int64_t id, const std::shared_ptr<DIZAbstractLog>& log, const std::string& text);
    // The kept log of row `id` when the row still holds `text`, else null.
    std::shared_ptr<DIZAbstractLog> keptLog(int64_t id, const std::string& text) const;
    // Once handed out or deleted, a log is not kept any longer.
    void forgetKeptLog(int64_t id);
    // Batches of `groupId` itself and of its twin unit ("<groupId>/..."), never of a group that
    // merely shares the prefix.
    static bool batchBelongsToGroup(const BatchKey& key, const std::string& groupId);

    std::map<BatchKey, std::vector<int64_t>> batches_;
    std::deque<HeldLog> held_;
    std::unique_ptr<HeldRecords> heldRecords_;
    // A held log no file could keep was said once; one line says it for the run.
    bool recordFailureSaid_ = false;
    // Logs accepted this run that memory had no room for, not said at exit yet.
    size_t logsLost_ = 0;
    std::atomic<size_t> onlyInMemory_{0};
    // Records of logs the file holds already (an earlier run stored them and ended before it struck
    // them): struck, and their notes forgotten, by the next save of the held logs.
    std::vector<uint64_t> recordsStoredAlready_;
    // The file an earlier version kept logs in still stands with logs not recorded, or not removed.
    bool earlierFilePending_ = false;
    // Entries of the earlier file that records already hold, from a take-up cut short.
    std::set<std::string> earlierEntriesRecorded_;
    // Digest of an earlier file taken in -> the held records that say so.
    std::map<std::string, std::vector<uint64_t>> earlierFilesTakenIn_;
    LastingFailurePace earlierFilePace_;
    // That the earlier file's logs cannot be recorded yet was said; one line says it for the run.
    bool earlierFileFailureSaid_ = false;
    // Note tables that failed for good and are to be set aside, and those said this run.
    std::set<std::string> notesToSetAside_;
    std::set<std::string> notesFailureSaid_;
    // Note tables that could not be set aside either: left as they are for the rest of the run.
    std::set<std::string> notesLeftInPlace_;
    std::vector<std::function<void()>> settledToRun_;
    size_t heldTextBytes_ = 0;
    // Storing the held logs again after a failure that lasts (a full disk) waits for its pace.
    LastingFailurePace heldLogsPace_;
    // Asking a file that cannot be opened whether it holds a held log waits for its pace too.
    LastingFailurePace storeAskPace_;
    int64_t nextHeldId_ = -1;
    std::unique_ptr<PendingRowDeletions> pendingDeletions_;
    // The marker file's failure was logged already; one line says it for the run.
    bool markerFailureSaid_ = false;
    // The file was laid out anew (created, migrated or dropped as damaged) while opening.
    bool fileMadeAnew_ = false;
    // The last row stored before this process stored any (by earlier runs, or from their held
    // records): a replayed log is one of those rows when one holds its text. Read as the file opens,
    // else (another program kept readers out then) at the first read or insert that can.
    std::optional<int64_t> lastRowOfEarlierRuns_;
    // lastRowOfEarlierRuns_, read now if it is not known yet; nullopt with `result` set when it
    // cannot be read.
    std::optional<int64_t> lastRowOfEarlierRuns(sqlite3* database, int* result);
    // The row of an earlier run that holds exactly this log text, if any.
    std::optional<int64_t> earlierRowHolding(sqlite3* database, const std::string& text, int* result);
    std::map<int64_t, KeptLog> keptLogs_;
    size_t keptTextBytes_ = 0;
    size_t idColumnIndex_ = 0;
    size_t groupIdColumnIndex_ = 0;
    size_t logColumnIndex_ = 0;
    size_t targetTokenColumnIndex_ = 0;
    std::shared_ptr<DIZEncrypter> targetTokenEncrypter_;
};
