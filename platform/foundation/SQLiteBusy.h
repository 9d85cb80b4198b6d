#pragma once
// What every store does with a file that another program holds (a second agent, a backup tool, a
// database browser): a statement waits for it a while, and a write that still finds it busy is kept
// and made later, never dropped or forgotten. Deletions that must wait are remembered by
// PendingRowDeletions, in memory and in a small file beside the database, so that neither this run
// nor a later one hands the rows out again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
class HeldRecords;

// How long a statement waits for another connection to let go of a file before it fails as busy:
// long enough to outlast another program's short transaction. Read when a connection opens.
int sqliteBusyWaitMilliseconds();
void setSQLiteBusyWaitMilliseconds(int milliseconds);

// Makes `database` wait up to `milliseconds` (none at 0) for a file another connection holds, in
// the steps sqlite's own busy timeout takes. Each wait is counted, and whether it ran out, so that a
// test can tell which statements waited and what ended each wait: the time, or the file let go.
void setSQLiteBusyWait(sqlite3* database, int milliseconds);
struct SQLiteBusyWaits {
    uint64_t begun = 0;
    uint64_t ranOut = 0;
};
// The waits of every connection of this process so far.
SQLiteBusyWaits sqliteBusyWaitsSoFar();

// Whether a result code says that another connection holds the file: no damage, and worth a retry.
bool isSQLiteBusy(int resultCode);

// Paces the attempts at a write that fails for a reason other than "busy" (a full disk, an I/O
// error, a file made read-only): such a failure lasts, where "busy" ends as soon as the other
// program lets go, and trying at every call would only spin on it.
class LastingFailurePace {
  public:
    static constexpr double kPaceSeconds = 10;
    // Notes an attempt's result: a lasting failure holds the next attempt back kPaceSeconds on the
    // monotonic clock; success or "busy" holds nothing back.
    void note(int result);
    // The lasting failure while the next attempt is not due yet, else 0 (SQLITE_OK).
    int holdingBack() const;

  private:
    int failure_ = 0;
    double nextAttemptAt_ = 0;
};

// Rows of one table that must be deleted and could not be yet, whatever the cause: a file another
// program holds, a full disk, an I/O error, a file made read-only. Each is kept with a fingerprint of
// one column's content, read when it is marked, so that a later delete removes a row only while it
// still holds what was marked: a row id that a new or replaced file gave to another row is never
// taken for it. Where the marker file cannot be written (a full disk), the rows are kept among the
// store's held records instead, whose reserve keeps blocks for a full disk, until it can. Whichever of
// the marker and a held record was written later says what a row holds: each carries which writing of
// the marker it is or follows, bound to its rows, in a line earlier versions read as a row no table
// gives. An earlier version's marker is older than every held record (as it read them). A record
// whose writing is older than the marker's, or not known (an earlier version's, which it may have kept
// after this version's marker; one kept while no marker could be read), adds the rows the marker
// lacks where the table never gives an id twice. The marker stays,
// with no row if need be, while a record it was written after may stand. A row that
// could not be read, and a row that neither the marker nor a held record could take, is kept for
// this run only: a later run sends it again rather than lose it.
// No lock: the owning store's callers serialise the calls.
class PendingRowDeletions {
  public:
    static constexpr int kSQLiteBusy = 5;  // SQLITE_BUSY, without sqlite's header here

    // Whether the table may give a row id again once its row is gone (sqlite's rowid gives the one
    // after the largest standing), or never does (AUTOINCREMENT).
    enum class RowIds { MayBeGivenAgain, NeverGivenAgain };

    // Without a marker file, the rows are kept for this run only.
    PendingRowDeletions(std::filesystem::path markerFile, std::string table, std::string idColumn,
                        std::string contentColumn, RowIds rowIds = RowIds::MayBeGivenAgain);

    // Past this, a marker file is no marker of ours (ids and fingerprints take about 40 bytes a row).
    static constexpr size_t kMaxMarkerBytes = 8 * 1024 * 1024;
    // A failure other than "busy" lasts (a full disk): the next attempt waits this long on the clock.
    static constexpr double kRetryPaceSeconds = LastingFailurePace::kPaceSeconds;

    // Takes up what an earlier run left in the marker file, or beside it ("-2", "-3"...) where
    // something else stood at its path. Anything at those places that does not read as one (other
    // content, a FIFO, a link, a directory, a file past the bound, a name that cannot be looked at)
    // is left as it is, and the marker is written beside it.
    void load();
    // Where the marker cannot be written, the rows not on the disk yet go to `records` (the store's
    // own, which outlive this); its owner hands every record it takes up to `takeUpHeldRecord`, after
    // `load` and before anything is marked.
    void keepBesideIn(HeldRecords* records) { heldRecords_ = records; }
    // Whether the held record is rows of ours: they are marked again (unless the file was made anew
    // since), and the record is struck once the marker holds them. A record older than the marker, or
    // of a writing not known (an earlier version's, or one kept while the marker could not be read),
    // adds the rows the marker lacks where the table never gives an id again (such a row is the
    // delivered one or gone), and nothing where it may (the id may be a row still to be sent).
    bool takeUpHeldRecord(uint64_t record, const std::string& bytes);
    bool empty() const { return rows_.empty(); }
    bool contains(int64_t id) const { return rows_.count(id) != 0; }
    std::vector<int64_t> ids() const;
    const std::filesystem::path& markerFile() const { return markerFile_; }

    // Marks rows whose deletion failed with `failure`; their content is read on `database` (when
    // there is one) for the fingerprint. False when the marker file could not be written: the rows
    // are then kept for this run only, and the file is written again at a later retry.
    bool mark(sqlite3* database, const std::vector<int64_t>& ids, int failure = kSQLiteBusy);
    // Deletes, in one transaction, every marked row that still holds what was marked, and forgets
    // rows that are gone or changed. sqlite's result code; on failure everything stays marked. Does
    // nothing inside a transaction of the caller's, which would decide the deletion's fate. Within
    // kRetryPaceSeconds of a lasting failure it tries nothing and answers that failure again.
    int retry(sqlite3* database);
    // For a file that was made anew: nothing marked applies to it.
    void forgetAll();

  private:
    static constexpr uint64_t kUnread = 0;
    int deleteMatching(sqlite3* database, const std::vector<int64_t>& ids, std::vector<int64_t>& gone);
    // Writes the rows that have a fingerprint (or removes the file when none has), else keeps those
    // not on the disk yet among the held records; false when neither could.
    bool save();
    bool keepInHeldRecords();
    void strikeHeldRecords();
    uint64_t nextWriting() const;

    std::filesystem::path markerFile_;
    std::string table_;
    std::string idColumn_;
    std::string contentColumn_;
    RowIds rowIds_;
    // Row id -> fingerprint of its content (kUnread: it could not be read).
    std::map<int64_t, uint64_t> rows_;
    // The marker file lags behind `rows_`: its last write failed, or held records wait to be struck.
    bool markerStale_ = false;
    HeldRecords* heldRecords_ = nullptr;
    // The held records that keep rows of ours, struck once the marker is written.
    std::vector<uint64_t> heldIds_;
    // What the disk keeps of the rows, in the marker or among the held records.
    std::map<int64_t, uint64_t> onDisk_;
    // Which writing of the marker the last one written or found is: each marker carries its own, and
    // each held record the one it was kept after. The marker found at load was written after every
    // held record of an earlier writing, and holds their rows as they stood then.
    uint64_t writing_ = 0;
    uint64_t loadedWriting_ = 0;
    // Rows that only records older than the marker hold: the marker, and any record not older, says
    // more of them.
    std::set<int64_t> ofOlderWriting_;
    // A strike failed: records of rows may stand, older than the marker, which stays (with no row
    // if need be) to say so.
    bool recordsStand_ = false;
    // Nothing marked before applies to the file (it was made anew).
    bool forgotten_ = false;
    LastingFailurePace pace_;
};
