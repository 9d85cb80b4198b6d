/*
 * Wraps one sqlite connection to the file at databasePath_, and decides what happens to that file
 * when it will not open sound. make() runs in a fixed order: it first moves a copy that an earlier
 * run finished into place, then opens and runs the integrity check. Only on damage does it set the
 * file aside, whole or with its readable rows copied into a new file, and then opens again. After
 * that the store prepares, caches and binds statements, keeps table schemas up to date, reads and
 * writes records, and runs transactions. Transactions nest inside units of work through a
 * savepoint or a restart. fileRefusals_ counts failures of the file itself, so that a unit one of
 * them touched is rolled back whole and its caller learns this through notHeld. Most entries take
 * occupancy_, so that only one thread uses the connection at a time.
 */
#include "measurement/foundation/ZDMSqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "measurement/foundation/ZDMCommittedPages.h"
#include "measurement/foundation/ZDMErrors.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/SQLiteFileSystem.h"
#include "platform/foundation/SQLiteWriteAheadLog.h"

namespace fs = std::filesystem;

namespace {
// No mutex of the connection's own: a store is used by one thread at a time (occupancy_ stops a
// second one arriving), and sqlite's locking of a serialised connection cost every statement its
// round trips through the lock.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// Pins the combined value of the flags, so that any change to the set, or to sqlite's constants,
// fails the build instead of silently changing how the file is opened.
static_assert(kOpenFlags == 0x8006);

// A sound file answers a single row reading "ok"; a damaged one answers rows that describe
// problems. integrityCheck reads only the first row.
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check";
// The primary sqlite result code of a database error, kept in its user info for isDamage().
constexpr const char* kResultCodeKey = "ZDMSqliteResultCode";
// The table name is bound to the marker rather than spliced into the text, so any name is matched
// literally and the same text serves every table.
constexpr const char* kTableExistsQuery = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
// Companions a removed database must not leave behind: a stale hot journal or write-ahead log would
// be replayed into the next file created under the same name.
constexpr const char* kCompanionSuffixes[] = {"", "-journal", "-wal", "-shm"};

// Both overloads only forward to the shared monitor, so that the store's log calls read short; the
// second one also passes a context value.
void logToMonitor(int64_t level, int64_t code, const std::string& message) {
    ZDMMonitor::sharedMonitor()->logWithLevel(level, code, message);
}

void logToMonitor(int64_t level, int64_t code, const std::string& message, const Value& context) {
    ZDMMonitor::sharedMonitor()->logWithLevel(level, code, message, context);
}

// Turns an errno into a foundation error. A missing file or a missing directory on the path
// becomes the no-such-file code, and every other number becomes the unknown-write code. For
// example, ENOENT from stat on "/a/b.db" gives kFileNoSuchFileError with a message ending
// "/a/b.db: No such file or directory".
Error fileSystemError(const std::string& what, const fs::path& path, int number) {
    const int64_t code = number == ENOENT || number == ENOTDIR ? FileAttributes::kFileNoSuchFileError
                                                               : FileAttributes::kFileWriteUnknownError;
    return Error(kFoundationErrorDomain, code,
                 what + " " + path.string() + ": " + std::generic_category().message(number));
}

// The only kinds that bindValue can hand to sqlite. An upsert or update meets any other kind (a
// dictionary, an array) before it builds any SQL, and refuses the record.
bool isBindable(const Value& value) {
    return value.isNull() || value.isNumber() || value.isString() || value.isData();
}

// Lowers each byte of the query and compares it with the lowercase pattern, so "WHERE", "Where"
// and "where" all match. A match inside a longer word counts too, and such a query is then treated
// as uncacheable.
bool containsWhereInAnyCase(const std::string& query) {
    static constexpr std::string_view kWhere = "where";
    auto it = std::search(query.begin(), query.end(), kWhere.begin(), kWhere.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != query.end();
}

// Compares the first six bytes only, without skipping leading blanks: "Select * ..." passes, while
// " SELECT ..." and "WITH ..." are refused as not being selects.
bool beginsWithSelectInAnyCase(const std::string& query) {
    static constexpr std::string_view kSelect = "select";
    if (query.size() < kSelect.size()) return false;
    return std::equal(kSelect.begin(), kSelect.end(), query.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The text up to the first space, or all of it when there is no space. ensureSchemaOfTableWithName
// uses it to reduce "REAL NOT NULL" to "REAL".
std::string firstWord(const std::string& text) {
    const size_t blank = text.find(' ');
    return blank == std::string::npos ? text : text.substr(0, blank);
}

// floor(log10(n)) for n >= 1, counted in digits so that no rounding moves a power of ten.
int floorLog10(uint64_t n) {
    int exponent = 0;
    // Counts the divisions down to a single digit: 1000 goes to 100, 10 and 1 for an exponent of
    // 3, while 999 stops at 9 for 2.
    while (n >= 10) {
        n /= 10;
        ++exponent;
    }
    return exponent;
}

// The separator goes only between names, so an empty list joins to an empty string and one name
// comes back unchanged. For example, {"a","b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

// Hands a statement back to the store on every path out of the operation that took it.
class StatementLease {
  public:
    // `query` outlives the lease: every lease is a local beside the text it was made from.
    StatementLease(ZDMSqliteStore& store, const std::string& query, sqlite3_stmt* statement)
        : store_(store), query_(query), statement_(statement) {}
    // Hands the statement back through cleanUpStatement. That call resets a statement the cache
    // holds, for its next use, and finalizes one it does not hold, such as a statement for a
    // literal WHERE query.
    ~StatementLease() {
        if (statement_) store_.cleanUpStatement(statement_, query_);
    }
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

  private:
    ZDMSqliteStore& store_;
    // A reference, not a copy: this text is the key by which cleanUpStatement finds the statement
    // in the cache.
    const std::string& query_;
    sqlite3_stmt* const statement_;
};

// Hands a statement of the cache back ready for its next use.
struct KeptStatementReset {
    // Resets the statement and clears its bindings but never finalizes it, because the cache still
    // owns it. The deleter runs on every return path of executeKeptSQLWithValues.
    void operator()(sqlite3_stmt* statement) const {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// OwnedStatement finalizes a statement on every path out of its scope unless it is released.
// prepareSQL releases it only on success.
struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, Finalizer>;
}  // namespace

// Only keeps the path; nothing is opened until make() calls openAndValidateDatabase.
ZDMSqliteStore::ZDMSqliteStore(std::string path) : databasePath_(std::move(path)) {}

// Closing finalizes every cached and control statement before the handle goes.
ZDMSqliteStore::~ZDMSqliteStore() {
    closeDatabase();
}

// The one way to get a store. It returns nullptr with `error` set when the path is empty, when a
// finished copy cannot take its place, or when the file neither opens sound nor can be salvaged
// and reopened.
std::unique_ptr<ZDMSqliteStore> ZDMSqliteStore::make(const std::string& path, Error* error,
                                                     const ZDMRowSalvage& salvage) {
    // An empty path is refused with code 1 before any file is touched.
    if (!ZDMCheckLengthOrSetError(path.size(), error, 1, "Received empty database path on init"))
        return nullptr;
    // The constructor only records the path, so the steps below run on a store that is not yet
    // open.
    std::unique_ptr<ZDMSqliteStore> store(new ZDMSqliteStore(path));
    Error attempt;
    // A copy that an earlier run finished takes the name first. Without this, the open below would
    // create an empty file at that name, and the copy would then be removed as stale.
    if (!store->takeUpFinishedSalvage(&attempt)) {
        setError(error, std::move(attempt));
        return nullptr;
    }
    // A file that opens sound makes any copy left beside it redundant. Both copies, and their
    // journals, are removed.
    if (store->openAndValidateDatabase(&attempt)) {
        store->forgetStaleSalvage();
        return store;
    }
    // A file that is only out of reach (held by another connection, on a failing or full disk) keeps
    // its data: it is opened on a later start.
    if (isDamage(attempt) && store->setAsideKeepingWhatReads(salvage, &attempt)) {
        // The first open's damage error is dropped, so that a failure of the reopen reports its
        // own cause.
        attempt = Error();
        if (store->openAndValidateDatabase(&attempt)) return store;
    }
    // Here `attempt` holds either the first open's error, when it was not damage, or the error
    // with which the salvage or the reopen failed.
    setError(error, std::move(attempt));
    return nullptr;
}

// Only database errors (code 3 in kZDMErrorDomain) carry a sqlite result, and only those can be
// busy. isSQLiteBusy judges the stored primary code.
bool ZDMSqliteStore::isBusy(const Error& error) {
    if (error.domain != kZDMErrorDomain || error.code != 3) return false;
    const auto result = error.userInfo[kResultCodeKey].asInteger();
    return result && isSQLiteBusy(static_cast<int>(*result));
}

// True for a database error whose stored result is one of the file refusals that isFileRefusal
// lists. Other errors, and codes 1 and 2, are never refusals.
bool ZDMSqliteStore::isRefusedByTheFile(const Error& error) {
    if (error.domain != kZDMErrorDomain || error.code != 3) return false;
    const auto result = error.userInfo[kResultCodeKey].asInteger();
    return result && isFileRefusal(static_cast<int>(*result));
}

// Returns 0 for an error from another domain or code, and for one with no stored result.
// setDatabaseError stores the primary code only, so an extended code reads back reduced.
int ZDMSqliteStore::resultCodeOf(const Error& error) {
    if (error.domain != kZDMErrorDomain || error.code != 3) return 0;
    return static_cast<int>(error.userInfo[kResultCodeKey].asInteger().value_or(0));
}

// Masks an extended code down to its primary code, so SQLITE_IOERR with any extension still
// counts. These are failures of the file or its surroundings (locks, space, I/O, permissions,
// memory), which may pass; corruption, constraint and SQL errors do not count.
bool ZDMSqliteStore::isFileRefusal(int resultCode) {
    switch (resultCode & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

// Code 2 counts as damage whatever its cause. Code 3 counts only with a stored corrupt or
// not-a-database result, and an extended corrupt code counts too, because the stored value is
// masked to its primary code.
bool ZDMSqliteStore::isDamage(const Error& error) {
    if (error.domain != kZDMErrorDomain) return false;
    if (error.code == 2) return true;
    const auto result = error.userInfo[kResultCodeKey].asInteger();
    return error.code == 3 && (result == SQLITE_CORRUPT || result == SQLITE_NOTADB);
}

namespace {
// Shared by every store in the process and read from the commit hook, so it is atomic: it may be
// replaced while connections are committing.
std::atomic<void (*)()> gWillCommit{nullptr};

}  // namespace

// sqlite's commit hook: a non-zero answer turns the commit into a rollback. A statement that runs
// alone inside a unit whose transaction a refusal took must not commit: the unit is made again whole.
int ZDMSqliteStore::runWillCommit(void* store) {
    // The rollback that sqlite makes of this commit counts in undoCount_ through the rollback
    // hook, like any other rollback.
    if (static_cast<ZDMSqliteStore*>(store)->unitRefused()) return 1;
    // Called on each commit that goes ahead, after the refusal check, so that it never hears of a
    // commit that is undone.
    if (auto willCommit = gWillCommit.load()) willCommit();
    return 0;
}

// True only inside a unit whose caller passed notHeld, and only when at least one refusal of the
// file was counted after that unit began.
bool ZDMSqliteStore::unitRefused() const {
    return inUnitOfWork_ && unitAsksHeld_ && fileRefusals_ != unitStartRefusals_;
}

// Process-wide: it applies to every store's commit hook, and a null pointer turns the call off.
void ZDMSqliteStore::setWillCommit(void (*willCommit)()) {
    gWillCommit.store(willCommit);
}

bool ZDMSqliteStore::openAndValidateDatabase(Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    const fs::path path(databasePath_);
    struct stat status {};
    // An existing file has its immutable flag cleared first, so that sqlite can write it, and
    // later journal it, through this connection.
    if (::stat(path.c_str(), &status) == 0) {
        if (FileAttributes::isImmutable(path) && !FileAttributes::setImmutable(path, false, error))
            return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        setError(error, fileSystemError("Could not read the attributes of", path, errno));
        return false;
    } else if (path.has_parent_path()) {
        std::error_code failure;
        fs::create_directories(path.parent_path(), failure);
        if (failure) {
            setError(error, fileSystemError("Could not create the directory of", path, failure.value()));
            return false;
        }
    }

    // Opened through the named sqlite file system that the salvage also uses, so that both see the
    // file alike.
    const int opened =
        sqlite3_open_v2(databasePath_.c_str(), &sqliteHandle_, kOpenFlags, sqliteFileSystemName());
    // sqlite may allocate a handle even when the open fails; closeDatabase releases it.
    if (opened != SQLITE_OK) {
        setDatabaseError(error, "initialize sqlite handle");
        closeDatabase();
        return false;
    }
    setSQLiteBusyWait(sqliteHandle_, sqliteBusyWaitMilliseconds());
    // The commit hook runs on every commit and can turn one into a rollback (see runWillCommit).
    // The rollback hook counts each rollback that sqlite runs in undoCount_.
    sqlite3_commit_hook(sqliteHandle_, &runWillCommit, this);
    sqlite3_rollback_hook(
        sqliteHandle_, [](void* store) { ++static_cast<ZDMSqliteStore*>(store)->undoCount_; }, this);

    // A failure to exclude the file from backup is only logged; the store still opens.
    Error backupError;
    if (!ZDMExcludePathFromBackup(databasePath_, &backupError))
        logToMonitor(4, 34017, "Failed to exclude database file from backup",
                     ErrorObject::value(std::move(backupError)));

    if (!validateDatabaseWithError(error)) {
        // Not merged before the room for a repair is measured: the repair reads the log where it lies.
        ZDMCommittedPages::keepTheLogOnClose(sqliteHandle_, databasePath_);
        closeDatabase();
        return false;
    }
    // The switch to the write-ahead log comes only once the file has passed the check, so a
    // damaged file keeps its journal mode for the repair.
    useWriteAheadLog();
    return true;
}

void ZDMSqliteStore::useWriteAheadLog() {
    // A commit then costs one sync of the log instead of the four or five a rollback journal takes,
    // and still lasts once it has answered success, through a crash or a power loss.
    sqlite3_exec(sqliteHandle_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    // Where sqlite is built to overwrite every deleted row, each page a delivery frees is written
    // once more, into the log: deleting a backlog would need its size again on the disk. Content is
    // still overwritten wherever its page is written anyway.
    sqlite3_exec(sqliteHandle_, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr);
    // A file another connection holds keeps the journal it has, whose commits are as durable; the
    // switch is made on a later open.
    int failure = SQLITE_OK;
    // When the switch fails, the failure code is logged and the store stays open on the journal it
    // has.
    if (!switchToWriteAheadLog(sqliteHandle_, nullptr, &failure))
        logToMonitor(4, 34026, "Failed to switch the database to write-ahead logging. Got error code",
                     Value(failure));
}

bool ZDMSqliteStore::validateDatabaseWithError(Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Validate database failed. Database not open."))
        return false;
    // The first look does not wait, so that a file held by another connection is reported before
    // the wait for it begins.
    setSQLiteBusyWait(sqliteHandle_, 0);
    std::optional<std::string> answer;
    int result = integrityCheck(answer);
    setSQLiteBusyWait(sqliteHandle_, sqliteBusyWaitMilliseconds());
    // Only a locked file is looked at a second time, with the full wait. Other results go straight
    // to the error below.
    if (result == SQLITE_BUSY || result == SQLITE_LOCKED) {
        logToMonitor(3, 34023, "Database is locked by another connection. Waiting for it (ms)",
                     Value(int64_t{sqliteBusyWaitMilliseconds()}));
        result = integrityCheck(answer);
    }
    // No row means the check itself failed; for a file of foreign bytes that is SQLITE_NOTADB. The
    // error carries sqlite's own result, which isDamage reads.
    if (result != SQLITE_ROW) {
        setDatabaseError(error, "validate database");
        return false;
    }
    // A missing or non-text answer also differs from "ok". The result is forced to SQLITE_CORRUPT
    // so that make() treats the file as damage and salvages it.
    if (answer != "ok") {
        // The check ran and found the file damaged.
        setDatabaseError(error, "validate database", SQLITE_CORRUPT);
        return false;
    }
    return true;
}

// Returns SQLITE_ROW once a first row was read. `answer` then holds its text, or nullopt when the
// row is not a single text column. Any other return is sqlite's result for the prepare or the
// step.
int ZDMSqliteStore::integrityCheck(std::optional<std::string>& answer) {
    sqlite3_stmt* raw = nullptr;
    // A file of foreign bytes already fails here, at the first read of its header.
    const int prepared = sqlite3_prepare_v2(sqliteHandle_, kIntegrityCheck, -1, &raw, nullptr);
    OwnedStatement statement(raw);
    if (prepared != SQLITE_OK) return prepared;
    // A successful prepare with no statement (text with nothing to run) becomes SQLITE_ERROR, so
    // the caller never sees SQLITE_ROW without an answer.
    if (!statement) return SQLITE_ERROR;
    const int stepped = sqlite3_step(statement.get());
    if (stepped != SQLITE_ROW) return stepped;
    const auto text =
        sqlite3_column_count(statement.get()) == 1 ? valueAtColumn(0, statement.get()) : std::nullopt;
    answer = text && text->isString() ? std::optional<std::string>(*text->asString()) : std::nullopt;
    return SQLITE_ROW;
}

void ZDMSqliteStore::closeDatabase() {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!isOpen()) return;
    // Each close counts as an undo: a transaction still open when the connection goes is lost with
    // it.
    ++undoCount_;
    // Statements are finalized before the close, because sqlite refuses to close a connection that
    // still has statements open.
    finalizeAndClearStatements();
    const int closed = sqlite3_close(sqliteHandle_);
    if (closed != SQLITE_OK)
        logToMonitor(1, 34018, "Failed to close database. Got error code", Value(closed));
    sqliteHandle_ = nullptr;
}

void ZDMSqliteStore::finalizeAndClearStatements() {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // The cache's statements and the control statements are both finalized. The control slots are
    // nulled, so controlStatement prepares them again after a reopen.
    for (auto& [query, statement] : statementCache_) sqlite3_finalize(statement);
    statementCache_.clear();
    for (sqlite3_stmt*& statement : controlStatements_) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

bool ZDMSqliteStore::closeAndSetAsideDatabase() {
    closeDatabase();
    const fs::path file(databasePath_);
    // The flag is cleared first, so that the rename can move the file.
    FileAttributes::setImmutable(file, false);
    int failure = 0;
    const auto aside = FileLocations::moveDamagedFileAside(file, &failure);
    // A file that is already gone is no failure: there is nothing to keep, and the companions are
    // still cleared.
    if (!aside && failure != ENOENT) {
        logToMonitor(1, 34025, "Failed to keep the damaged database aside. Error",
                     ErrorObject::value(fileSystemError("Could not move aside", file, failure)));
        return false;
    }
    if (aside) logToMonitor(1, 34024, "Database is damaged. Kept it aside as", Value(aside->string()));
    // The journals go along, so that the copy can still be recovered and no journal is rolled back
    // into the new file.
    bool cleared = true;
    // The empty suffix names the main file, which is moved above; only the three companions are
    // handled here.
    for (const char* suffix : kCompanionSuffixes) {
        if (!*suffix) continue;
        const fs::path companion(databasePath_ + suffix);
        struct stat status {};
        // lstat finds a companion even as a dangling link; an absent one is skipped.
        if (::lstat(companion.c_str(), &status) != 0) continue;
        // A companion moved beside the kept copy, under the same suffix, stays paired with that
        // copy. Only when that fails, or the file itself was not moved, is the companion deleted.
        if (aside && FileLocations::renameWithoutReplacing(companion, aside->string() + suffix) == 0)
            continue;
        if (::unlink(companion.c_str()) != 0 && errno != ENOENT) {
            logToMonitor(1, 34019, "Failed to delete database. Error",
                         ErrorObject::value(fileSystemError("Could not remove", companion, errno)));
            cleared = false;
        }
    }
    // False when any companion stayed at the name, because it would be played into the next file
    // created there.
    return cleared;
}

namespace {
// ".salvaging" names a copy still being written; only the rename to ".salvaged" marks a copy as
// whole. takeUpFinishedSalvage trusts only the second name.
std::string salvagingPath(const std::string& database) {
    return database + ".salvaging";
}
std::string salvagedPath(const std::string& database) {
    return database + ".salvaged";
}

// A copy given up goes with its journal at once, so that the disk has back all the room it took
// before the store opens in it.
void removeCopy(const std::string& copy) {
    // Failures are ignored: a copy or journal that is already gone is the outcome wanted.
    for (const char* suffix : {"", "-journal"}) ::unlink((copy + suffix).c_str());
}

// lstat, so that a dangling link still counts as present and blocks the name.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// For example, a tally with 120 rows copied and 3 unread, and no other entries, gives "...: 120
// row(s) copied; rows that could not be read: 3". Each further clause appears only when its field
// is set.
std::string salvageLine(const ZDMSalvageTally& tally) {
    std::string line =
        "Kept what reads of the damaged database in the new one: " + std::to_string(tally.copied) +
        " row(s) copied; rows that could not be read: " + std::to_string(tally.unread);
    if (!tally.uncounted.empty())
        line += "; how many rows of " + joined(tally.uncounted, ", ") +
                " could not be read is not known (the damage leaves no readable row to bound it)";
    if (tally.bounded)
        line += "; the copy stopped at its bound of " + std::to_string(tally.bound) +
                " page reads, and the rows past it were not read";
    if (!tally.leftForRoom.empty())
        line += "; left out for want of room on the disk, and kept in the damaged file only: " +
                joined(tally.leftForRoom, ", ");
    return line;
}

std::optional<int64_t> freeBytesBeside(const std::string& file) {
    struct statvfs fileSystem {};
    if (::statvfs(file.c_str(), &fileSystem) != 0) return std::nullopt;
    // The blocks free to an ordinary process times the fragment size; for example, 1000 blocks of
    // 4096 bytes give 4,096,000. nullopt when statvfs fails.
    return static_cast<int64_t>(fileSystem.f_bavail) * static_cast<int64_t>(fileSystem.f_frsize);
}
}  // namespace

// The copy is whole and the damaged file aside, but the copy has not taken its place: a kill came
// first, or a journal of the damaged file could neither go along nor be removed. The copy was read
// through such journals, so it holds what they did; left at the name, one would be played into the
// copy. They go aside now (removed where they cannot), and while one stays, or the copy cannot take
// the name, the open fails: a file made anew there would start empty, and the copy would then be
// forgotten as stale.
bool ZDMSqliteStore::takeUpFinishedSalvage(Error* error) {
    const std::string salvaged = salvagedPath(databasePath_);
    // Only when the name is empty and a finished copy exists. A file at the name always wins, and
    // with no copy there is nothing to take up.
    if (exists(databasePath_) || !exists(salvaged)) return true;
    for (const char* suffix : kCompanionSuffixes) {
        const fs::path companion(databasePath_ + suffix);
        // Companions are skipped when they are absent or were moved aside; only one that stayed is
        // deleted.
        if (!*suffix || !exists(companion) || FileLocations::moveDamagedFileAside(companion)) continue;
        if (::unlink(companion.c_str()) != 0 && errno != ENOENT) {
            setError(error, fileSystemError("Could not remove the journal of the damaged database", companion,
                                            errno));
            return false;
        }
    }
    // The journals were cleared above, so none of them can be played into the copy once it holds
    // the name.
    return putSalvagedCopyInPlace(salvaged, error);
}

bool ZDMSqliteStore::putSalvagedCopyInPlace(const std::string& salvaged, Error* error) {
    // Never overwrites a file at the name. A non-zero return is the errno, and the copy then stays
    // under ".salvaged" for the next launch.
    const int placed = FileLocations::renameWithoutReplacing(salvaged, databasePath_);
    if (placed != 0) {
        setError(error, fileSystemError("Could not put in place the copy of the damaged database", salvaged,
                                        placed));
        return false;
    }
    // The directory is synced after the rename, so that the copy's new name is on disk before the
    // store opens it.
    syncDirectoryOf(databasePath_);
    return true;
}

// A copy of a file that opens sound after all holds nothing the file does not.
void ZDMSqliteStore::forgetStaleSalvage() {
    // Both the half-made and the finished copy go, each with its journal.
    for (const std::string& copy : {salvagingPath(databasePath_), salvagedPath(databasePath_)})
        removeCopy(copy);
}

bool ZDMSqliteStore::setAsideKeepingWhatReads(const ZDMRowSalvage& salvage, Error* error) {
    // Closed first, so that no statement of this store holds the file while the salvage reads it.
    closeDatabase();
    // A store that declares no tables to keep sets the whole file aside, and the new file starts
    // empty.
    if (salvage.tables.empty()) return closeAndSetAsideDatabase();
    // A copy from an earlier attempt at this same file is made again; its room counts as free.
    forgetStaleSalvage();
    const std::string salvaging = salvagingPath(databasePath_), salvaged = salvagedPath(databasePath_);
    const std::optional<int64_t> freeRoom = freeBytesBeside(databasePath_);
    // The room is half of what is free beyond the kRoomLeftBesideACopy reserve, and 0 when the
    // reserve is more than what is free. For example, with the reserve plus 200 MB free, the copy
    // may take 100 MB. When free space cannot be read, there is no limit.
    const int64_t room = freeRoom ? std::max<int64_t>(*freeRoom - kRoomLeftBesideACopy, 0) / 2
                                  : std::numeric_limits<int64_t>::max();
    ZDMSalvageTally tally;
    const int copied =
        salvageReadableRows(databasePath_, salvaging, salvage, room, sqliteFileSystemName(), &tally);
    if (copied != SQLITE_OK) {
        // The damaged file stays where it is, all of it, for a launch that can make the copy.
        ZDMSetError(
            error, 3,
            std::string("Failed to copy what reads of the damaged database: ") + sqlite3_errstr(copied));
        // The masked result is stored as setDatabaseError does, so that isRefusedByTheFile and
        // isDamage can read it. A full disk (SQLITE_FULL), for example, counts as a refusal.
        if (error && error->userInfo.asDictionary())
            error->userInfo.asDictionary()->set(kResultCodeKey, Value(int64_t{copied & 0xff}));
        return false;
    }
    if (!tally.leftForRoom.empty() && tally.copied == 0) {
        // Nothing fitted: the file is kept as the version before the copy kept it, whole, and the
        // next launch does not try again (the room it would need is the file's, aside now).
        removeCopy(salvaging);
        if (!closeAndSetAsideDatabase()) return false;
        logToMonitor(1, 34028,
                     "No room on the disk for what reads of the damaged database: it is kept aside whole, "
                     "and the new one starts empty. Bytes free",
                     Value(freeRoom.value_or(-1)));
        return true;
    }
    // This rename is what marks the copy whole. A kill before it leaves ".salvaging", which
    // forgetStaleSalvage removes; a kill after it leaves ".salvaged" for takeUpFinishedSalvage.
    if (std::rename(salvaging.c_str(), salvaged.c_str()) != 0) {
        setError(error,
                 fileSystemError("Could not keep the copy of the damaged database as", salvaged, errno));
        // A copy that cannot be marked whole is given up at once, together with the room it took.
        removeCopy(salvaging);
        return false;
    }
    // The directory is synced so that the rename lasts before the damaged file is moved.
    syncDirectoryOf(salvaged);
    // A damaged file that cannot be set aside keeps its place, and the copy waits beside it for the
    // next launch to make anew.
    if (!closeAndSetAsideDatabase() || !putSalvagedCopyInPlace(salvaged, error)) return false;
    // Logged only once the copy holds the name; the line carries the tally's counts.
    logToMonitor(1, 34027, salvageLine(tally));
    return true;
}

// Removes the main file and each companion, clearing the immutable flag first. A file already gone
// is no failure; false when any of them stayed.
bool ZDMSqliteStore::closeAndDeleteDatabase() {
    closeDatabase();
    bool deleted = true;
    for (const char* suffix : kCompanionSuffixes) {
        const fs::path file(databasePath_ + suffix);
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) continue;
        FileAttributes::setImmutable(file, false);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            logToMonitor(1, 34019, "Failed to delete database. Error",
                         ErrorObject::value(fileSystemError("Could not remove", file, errno)));
            deleted = false;
        }
    }
    return deleted;
}

// MARK: Statements

sqlite3_stmt* ZDMSqliteStore::statementForQuery(const std::string& query, Error* error) {
    // A query with no parameters. A query with "?" markers then fails, because the parameters it
    // needs are empty.
    return statementForQuery(query, {}, error);
}

sqlite3_stmt* ZDMSqliteStore::statementForQuery(const std::string& query, const Value::Array& parameterValues,
                                                Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // A cached statement is returned without checking isOpen, since closeDatabase empties the
    // cache. With parameters it is rebound, and a failed binding resets it for its next caller.
    if (auto cached = statementCache_.find(query); cached != statementCache_.end()) {
        sqlite3_stmt* statement = cached->second;
        if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
            cleanUpStatement(statement, query);
            return nullptr;
        }
        return statement;
    }
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Statement for query failed. Database not open."))
        return nullptr;
    // A query with "?" markers needs at least one parameter, or the call fails with code 1.
    const bool hasMarkers = query.find('?') != std::string::npos;
    if (hasMarkers &&
        !ZDMCheckLengthOrSetError(parameterValues.size(), error, 1, "Received empty parameters"))
        return nullptr;
    // Literal conditions would grow the cache with every distinct value.
    const bool cacheable = hasMarkers || !containsWhereInAnyCase(query);
    // For example, "DELETE FROM t WHERE id=?" is cached, while "DELETE FROM t WHERE id=5" is
    // prepared fresh and finalized when the caller's lease hands it back, because cleanUpStatement
    // finds it in no cache entry.
    sqlite3_stmt* statement = cacheable ? keptStatement(query, error) : prepareSQL(query, error);
    if (!statement) return nullptr;
    if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
        cleanUpStatement(statement, query);
        return nullptr;
    }
    return statement;
}

sqlite3_stmt* ZDMSqliteStore::keptStatement(const std::string& sql, Error* error) {
    // Keyed by the exact text, without the marker or WHERE test: executeKeptSQLWithRecord and
    // executeKeptSQLWithValues decide themselves that their texts are worth keeping. A failed
    // prepare is not cached.
    if (auto cached = statementCache_.find(sql); cached != statementCache_.end()) return cached->second;
    sqlite3_stmt* statement = prepareSQL(sql, error);
    if (statement) statementCache_.emplace(sql, statement);
    return statement;
}

sqlite3_stmt* ZDMSqliteStore::controlStatement(ControlStatement which) {
    // kTexts is indexed by `which`, so its order must follow the ControlStatement values, with
    // kControlStatementCount entries.
    static constexpr const char* kTexts[kControlStatementCount] = {
        "BEGIN EXCLUSIVE TRANSACTION", "END TRANSACTION",         "ROLLBACK",
        "SAVEPOINT zdm_transaction",   "RELEASE zdm_transaction", "ROLLBACK TO zdm_transaction",
        "PRAGMA data_version"};
    sqlite3_stmt*& statement = controlStatements_[which];
    // Prepared on first use for each open connection, and nullptr while the store is closed, so
    // each caller then answers false.
    if (!statement && isOpen()) statement = prepareSQL(kTexts[which]);
    return statement;
}

bool ZDMSqliteStore::executeControlStatement(ControlStatement which) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    sqlite3_stmt* statement = controlStatement(which);
    if (!statement) return false;
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    // Control statements report no Error, but a refusal still counts in fileRefusals_, so that a
    // unit whose BEGIN, RELEASE or END failed on the file is known as refused.
    if (!done && isFileRefusal(sqlite3_errcode(sqliteHandle_))) ++fileRefusals_;
    // Reset every time, so that the same statement can begin, end or roll back again, and no
    // finished statement keeps a read open.
    sqlite3_reset(statement);
    return done;
}

int64_t ZDMSqliteStore::dataVersion() {
    const OneThreadAtATime::Scope occupied(occupancy_);
    sqlite3_stmt* statement = controlStatement(kDataVersion);
    if (!statement) return -1;
    // Any row that is not an integer, and any failed step, answers -1, the same as a closed store.
    // sqlite's data_version changes when another connection commits to the file.
    const int64_t version =
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_INTEGER
            ? sqlite3_column_int64(statement, 0)
            : -1;
    sqlite3_reset(statement);
    return version;
}

void ZDMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // Three cases. A statement the cache does not hold is finalized. A different statement under a
    // cached text is finalized and logged. The cache's own statement is reset and unbound, ready
    // for its next use.
    if (!statement) return;
    const auto cached = statementCache_.find(query);
    if (cached == statementCache_.end()) {
        sqlite3_finalize(statement);
        return;
    }
    if (cached->second != statement) {
        logToMonitor(5, 34016, "Statement is not the same one in the cache");
        // Not the cache's to keep: a statement left unfinalized would also make the close fail.
        sqlite3_finalize(statement);
        return;
    }
    // The cache keeps this statement, so it is only reset: a statement left mid-step would hold
    // its read open, and old bindings would carry over to the next use.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

sqlite3_stmt* ZDMSqliteStore::prepareSQL(const std::string& sql, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(sql.size(), error, 1, "Received empty SQL string to prepare"))
        return nullptr;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Prepare SQL failed. Database not open."))
        return nullptr;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The statement is owned from here, so each early return below finalizes it.
    const int prepared = sqlite3_prepare_v2(sqliteHandle_, sql.c_str(), -1, &raw, &tail);
    OwnedStatement statement(raw);
    if (prepared != SQLITE_OK) {
        setDatabaseError(error, "prepare statement");
        return nullptr;
    }
    // Only the first statement of the text would run. For example, "DELETE FROM a; DELETE FROM b"
    // leaves " DELETE FROM b" as the tail and is refused with code 1.
    if (tail && *tail != '\0') {
        ZDMSetError(error, 1, "Query contained more than one SQL statement.");
        return nullptr;
    }
    return statement.release();
}

bool ZDMSqliteStore::executeSQL(const std::string& sql, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(sql.size(), error, 1, "Received empty SQL string to execute")) return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Execute SQL failed. Database not open."))
        return false;
    // Prepared fresh, never cached. executeSQLStatement takes it over and finalizes it after its
    // single step.
    sqlite3_stmt* statement = prepareSQL(sql, error);
    return statement && executeSQLStatement(statement, error);
}

bool ZDMSqliteStore::executeSQLStatement(sqlite3_stmt* raw, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // A null statement returns before anything is owned. From the next line on, each path
    // finalizes it, including the not-open failure.
    if (!ZDMCheckHandleOrSetError(raw, error, 1, "Execute SQL statement failed. Statement is NULL."))
        return false;
    OwnedStatement statement(raw);
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Execute SQL statement failed. Database not open."))
        return false;
    // Statements of any text land here, a table's creation or change among them: sqlite counts no
    // row change for those.
    if (!sqlite3_stmt_readonly(statement.get())) ++uncountedWrites_;
    // Anything but SQLITE_DONE fails. A statement that answers rows stops at its first row and
    // reports an error.
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "execute statement");
    return done;
}

bool ZDMSqliteStore::bindValues(const Value::Array& values, sqlite3_stmt* statement, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckHandleOrSetError(statement, error, 1, "Failed to bind to NULL statement")) return false;
    // Cleared first, so that no binding from a previous use of a cached statement survives into
    // positions this call does not set.
    sqlite3_clear_bindings(statement);
    bool bound = true;
    for (size_t i = 0; i < values.size(); ++i)
        bound = bindValue(values[i], static_cast<int>(i + 1), statement, error) && bound;
    return bound;
}

bool ZDMSqliteStore::bindValue(const Value& value, int position, sqlite3_stmt* statement, Error* error) {
    // MISMATCH stays the result for a kind that no branch takes, so an unbindable value fails with
    // a database error.
    int result = SQLITE_MISMATCH;
    if (value.isNull()) {
        result = sqlite3_bind_null(statement, position);
    } else if (value.isReal()) {
        result = sqlite3_bind_double(statement, position, *value.asReal());
    } else if (value.isNumber()) {
        result = sqlite3_bind_int64(statement, position, *value.asInteger());
    } else if (const std::string* text = value.asString()) {
        // SQLITE_TRANSIENT makes sqlite copy the text, so the string may go before the step. Blobs
        // below are bound without a copy, and their data must outlive the step.
        result = sqlite3_bind_text64(statement, position, text->data(), text->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
    } else if (const Data* data = value.asData()) {
        // A null pointer would bind NULL; an empty buffer stays a zero-length blob.
        static const uint8_t kNoBytes = 0;
        result = sqlite3_bind_blob64(statement, position, data->empty() ? &kNoBytes : data->data(),
                                     data->size(), SQLITE_STATIC);
    }
    if (result == SQLITE_OK) return true;
    setDatabaseError(error, "bind values");
    return false;
}

std::optional<Value> ZDMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
    if (!statement) return std::nullopt;
    // One Value per sqlite storage class. nullopt only where sqlite gives no pointer or an unknown
    // type, while a SQL NULL gives a null Value.
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            if (!text) return std::nullopt;
            // The length comes from the column's byte count, so the text may hold zero bytes
            // anywhere in it.
            return Value(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
            if (!bytes) return std::nullopt;
            return Value(Data(bytes, bytes + sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_NULL:
            return Value();
        default:
            return std::nullopt;
    }
}

// MARK: Schema

bool ZDMSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo,
                                         const std::map<std::string, std::string>& modifyColumnInfo,
                                         Error* error) {
    // Makes the table as declared first; only with type changes is the schema then compared and,
    // if needed, rebuilt.
    if (!ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, error)) return false;
    if (modifyColumnInfo.empty()) return true;
    // Each column named in modifyColumnInfo takes its new type. For example, {"value": "REAL"}
    // turns "value INTEGER" into "value REAL", and a table still holding INTEGER is rebuilt.
    const auto rewritten = [&](const ColumnInfo& columns) {
        ColumnInfo out = columns;
        for (auto& [name, type] : out)
            if (auto modified = modifyColumnInfo.find(name); modified != modifyColumnInfo.end())
                type = modified->second;
        return out;
    };
    return ensureSchemaOfTableWithName(table, rewritten(elementaryColumnInfo), rewritten(addOnColumnInfo),
                                       error);
}

bool ZDMSqliteStore::ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for ensure table"))
        return false;
    if (!ZDMCheckLengthOrSetError(elementaryColumnInfo.size(), error, 1,
                                  "Received empty elementary column info for ensure table"))
        return false;
    // The "PRIMARY KEY" pair is written like a column and so becomes the table constraint.
    std::string createSQL = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
    // Each column is written as "name type, ". For example, {("id","INTEGER"),("name","TEXT")}
    // gives "CREATE TABLE IF NOT EXISTS t ( id INTEGER, name TEXT, ", whose trailing ", " the next
    // line turns into ");".
    for (const auto& [name, type] : elementaryColumnInfo) createSQL += name + " " + type + ", ";
    createSQL.replace(createSQL.size() - 2, 2, ");");

    // Each add-on column is paired with its own ALTER statement, which validateTableWithName runs
    // only when the column is absent. Pairs with an empty name are left out.
    ColumnInfo addOnStatements;
    for (const auto& [name, type] : addOnColumnInfo)
        if (!name.empty())
            addOnStatements.emplace_back(name, "ALTER TABLE " + table + " ADD COLUMN " + name + " " + type);

    // Every elementary column except the key pair must already be present in a table that exists.
    std::vector<std::string> required;
    for (const auto& [name, type] : elementaryColumnInfo)
        if (name != kPrimaryKey) required.push_back(name);
    return ensureTableWithName(table, createSQL, required, addOnStatements, error);
}

bool ZDMSqliteStore::ensureTableWithName(const std::string& table, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const ColumnInfo& addOnColumns, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for ensure table"))
        return false;
    if (!ZDMCheckLengthOrSetError(requiredColumnNames.size(), error, 1,
                                  "Received no table columns for ensure table"))
        return false;
    if (!ZDMCheckLengthOrSetError(createSQL.size(), error, 1,
                                  "Received empty create statement for ensure table"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Ensure table failed. Database not open."))
        return false;
    const auto exists = tableExists(table, error);
    if (!exists) return false;
    // An existing table is never recreated; a missing one is created from createSQL. Validation
    // then adds any missing add-on columns.
    if (!*exists && !executeSQL(createSQL, error)) return false;
    // nullopt from validation (an empty column list or a bad argument) counts as failure.
    return validateTableWithName(table, requiredColumnNames, addOnColumns, error).value_or(false);
}

std::optional<bool> ZDMSqliteStore::validateTableWithName(const std::string& table,
                                                          const std::vector<std::string>& requiredColumnNames,
                                                          const ColumnInfo& addOnColumns, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for validate table"))
        return std::nullopt;
    if (!ZDMCheckLengthOrSetError(requiredColumnNames.size(), error, 1,
                                  "Received no table columns for validate table"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Validate table failed. Database not open."))
        return std::nullopt;
    const auto columns = columnsForTableWithName(table, error);
    // An empty list, as for a table that does not exist, answers nullopt and not false.
    if (!columns || columns->empty()) return std::nullopt;

    std::set<std::string> leftOver(columns->begin(), columns->end());
    // A required column that is missing cannot be added afterwards, and the table is refused with
    // code 2, which isDamage counts as damage.
    for (const auto& name : requiredColumnNames) {
        if (!leftOver.count(name)) {
            ZDMSetError(error, 2, "Table is missing required columns");
            return false;
        }
    }
    for (const auto& name : requiredColumnNames) leftOver.erase(name);
    for (const auto& [name, statement] : addOnColumns) {
        // An add-on that is present is taken off the leftovers; one that is absent is added by its
        // ALTER statement, and a failed ALTER fails the validation.
        if (leftOver.erase(name) == 0 && !executeSQL(statement, error)) return false;
    }
    // Columns that are neither required nor add-ons are accepted unless they are NOT NULL, as the
    // loop below checks.
    if (leftOver.empty()) return true;

    const std::string query = "PRAGMA table_info(" + table + ")";
    StatementLease statement(*this, query, statementForQuery(query, error));
    if (!statement) return false;
    int stepped;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto name = valueAtColumn(1, statement.get());
        // table_info answers name in column 1 and notnull in column 3. Only a leftover column
        // marked NOT NULL refuses the table.
        if (name && name->isString() && leftOver.count(*name->asString()) &&
            sqlite3_column_int64(statement.get(), 3) != 0) {
            ZDMSetError(error, 2, "Table contains unknown non-optional columns");
            return false;
        }
    }
    if (stepped != SQLITE_DONE) {
        setDatabaseError(error, "validate table");
        return false;
    }
    return true;
}

std::optional<bool> ZDMSqliteStore::tableExists(const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for table exists"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Table exists failed. Database not open."))
        return std::nullopt;
    // Prepared fresh for each call and finalized on return; only the name binding changes between
    // calls.
    OwnedStatement statement(prepareSQL(kTableExistsQuery, error));
    if (!statement || !bindValues({Value(table)}, statement.get(), error)) return std::nullopt;
    const int stepped = sqlite3_step(statement.get());
    // A row means sqlite_master lists the name as a table. With no row the answer is false, and a
    // failed step gives nullopt with the error set.
    if (stepped == SQLITE_ROW) return true;
    if (stepped == SQLITE_DONE) return false;
    setDatabaseError(error, "table exists");
    return std::nullopt;
}

std::optional<std::vector<std::string>> ZDMSqliteStore::columnsForTableWithName(const std::string& table,
                                                                                Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for get columns"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Get table columns failed. Database not open."))
        return std::nullopt;
    // table_info names the table in the text, so each table gets its own cached statement. A
    // missing table answers no rows and an empty list, not an error.
    const std::string query = "PRAGMA table_info(" + table + ")";
    StatementLease statement(*this, query, statementForQuery(query, error));
    if (!statement) return std::nullopt;
    std::vector<std::string> names;
    int stepped;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto name = valueAtColumn(1, statement.get());
        if (name && name->isString() && !name->asString()->empty()) names.push_back(*name->asString());
    }
    if (stepped != SQLITE_DONE) {
        setDatabaseError(error, "get table columns");
        return std::nullopt;
    }
    return names;
}

std::optional<std::map<std::string, std::string>> ZDMSqliteStore::columnInfoForTableWithName(
    const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for column info"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Get table column info failed. Database not open."))
        return std::nullopt;
    const std::string query = "PRAGMA table_info(" + table + ")";
    StatementLease statement(*this, query, statementForQuery(query, error));
    if (!statement) return std::nullopt;
    std::map<std::string, std::string> info;
    int stepped;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto name = valueAtColumn(1, statement.get());
        const auto type = valueAtColumn(2, statement.get());
        // Column 2 is the declared type. A column declared without a type is left out of the map,
        // so ensureSchemaOfTableWithName sees it as missing.
        if (name && name->isString() && !name->asString()->empty() && type && type->isString() &&
            !type->asString()->empty())
            info[*name->asString()] = *type->asString();
    }
    if (stepped != SQLITE_DONE) {
        setDatabaseError(error, "get table column info");
        return std::nullopt;
    }
    return info;
}

bool ZDMSqliteStore::ensureSchemaOfTableWithName(const std::string& table,
                                                 const ColumnInfo& elementaryColumnInfo,
                                                 const ColumnInfo& addOnColumnInfo, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1,
                                  "Received empty table name for ensure table schema"))
        return false;
    if (!ZDMCheckLengthOrSetError(elementaryColumnInfo.size(), error, 1,
                                  "Received empty column info for ensure table schema"))
        return false;
    const auto current = columnInfoForTableWithName(table, error);
    if (!current) return false;
    // An empty map means the table does not exist; there is nothing to bring into shape, and the
    // call fails with code 2.
    if (!ZDMCheckLengthOrSetError(current->size(), error, 2, "Table does not exist for ensure table schema"))
        return false;

    // The table reports a column's type name without its constraints: "REAL NOT NULL" reads "REAL".
    std::map<std::string, std::string> expected;
    for (const auto& [name, type] : elementaryColumnInfo)
        if (name != kPrimaryKey && !name.empty() && !type.empty()) expected[name] = firstWord(type);
    for (const auto& [name, type] : addOnColumnInfo)
        if (!name.empty() && !type.empty()) expected[name] = type;
    // Exact equality of the maps: any extra, missing or retyped column leads to a rebuild.
    if (*current == expected) return true;

    const std::string oldTable = table + "_old";
    Error stepError;
    Error transactionError;
    // Inside one transaction: the old table is renamed, a new one is made to the declared schema,
    // rows are copied by column name, and the old table is dropped. Any step that fails rolls back
    // all of it, and the table keeps its old shape and rows.
    const bool rebuilt = performTransactionWithError(&transactionError, [&] {
        return renameTable(table, oldTable, &stepError) &&
               ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, &stepError) &&
               copyContentsFromTable(oldTable, table, &stepError) && dropTableWithName(oldTable, &stepError);
    });
    // The step's own error is reported only when the transaction's error carries no code.
    if (!rebuilt) setError(error, transactionError.code != 0 ? transactionError : stepError);
    return rebuilt;
}

namespace {
// Never 0, the header's value in a new file and in files that no build stamped.
int64_t tablesStamp(uint32_t declaration, int64_t schemaChanges) {
    // The declaration fills the high 32 bits and the low 32 bits of the schema change count fill
    // the rest. The product with a fixed odd constant spreads both over the top half, which the
    // next line keeps.
    uint64_t mixed = (uint64_t(declaration) << 32 | uint32_t(schemaChanges)) * 0x9E3779B97F4A7C15ull;
    // The low bit forced to 1 makes the stamp odd and so never 0. The int32 cast keeps it within
    // the 32-bit header field, as a possibly negative value.
    return int32_t(uint32_t(mixed >> 32) | 1u);
}
}  // namespace

bool ZDMSqliteStore::tablesStampedFor(uint32_t declaration) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    const auto stamp = numberForQuery("PRAGMA user_version", {});
    const auto schemaChanges = numberForQuery("PRAGMA schema_version", {});
    // Matches only for the same declaration and an unchanged schema_version. Any schema change
    // after stamping, by any connection, moves that count and so unstamps the tables.
    return stamp && schemaChanges &&
           stamp->integerOr(0) == tablesStamp(declaration, schemaChanges->integerOr(0));
}

void ZDMSqliteStore::stampTablesFor(uint32_t declaration) {
    // Does nothing when schema_version cannot be read. A failed write of the stamp only leaves the
    // tables unstamped.
    const OneThreadAtATime::Scope occupied(occupancy_);
    // Writing the header's stamp is no schema change: the count read here stays as it is.
    if (const auto schemaChanges = numberForQuery("PRAGMA schema_version", {}))
        executeSQL("PRAGMA user_version = " +
                   std::to_string(tablesStamp(declaration, schemaChanges->integerOr(0))));
}

bool ZDMSqliteStore::dropTableWithName(const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // Table names are spliced into the SQL text, so they must be plain identifiers.
    return executeSQL("DROP TABLE " + table, error);
}

bool ZDMSqliteStore::renameTable(const std::string& table, const std::string& newName, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    return executeSQL("ALTER TABLE " + table + " RENAME TO " + newName, error);
}

// By name, not by position: an older table may hold an accepted extra column or its add-on columns
// in another order, and a positional copy would fail or move values into the wrong columns.
bool ZDMSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination,
                                           Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    const auto sourceColumns = columnsForTableWithName(source, error);
    if (!sourceColumns) return false;
    const auto destinationColumns = columnsForTableWithName(destination, error);
    if (!destinationColumns) return false;
    std::vector<std::string> shared;
    // The shared columns follow the destination's order. Source columns that the destination lacks
    // are left behind, and destination columns absent from the source take their defaults.
    for (const auto& name : *destinationColumns)
        if (std::find(sourceColumns->begin(), sourceColumns->end(), name) != sourceColumns->end())
            shared.push_back(name);
    // No shared column fails with code 2 instead of running an insert with an empty column list.
    if (!ZDMCheckLengthOrSetError(shared.size(), error, 2, "Tables have no columns in common to copy"))
        return false;
    const std::string columns = joined(shared, ", ");
    return executeSQL(
        "INSERT INTO " + destination + " (" + columns + ") SELECT " + columns + " FROM " + source, error);
}

// MARK: Records

bool ZDMSqliteStore::upsertRecord(const Record& record, const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(record.size(), error, 1, "Received empty record for upsert")) return false;
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for upsert"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Upsert record failed. Database not open."))
        return false;
    std::string sql = "INSERT OR REPLACE INTO " + table + " (";
    for (const auto& [name, value] : record) {
        // An unbindable value stops the upsert before any SQL runs. It is logged, and no Error is
        // set.
        if (!isBindable(value)) {
            logToMonitor(4, 34020, "Record has value of unexpected type");
            return false;
        }
        sql += name + ", ";
    }
    sql.replace(sql.size() - 2, 2, ") VALUES (");
    // For example, {a: 1, b: "x"} gives "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);". Records
    // with the same columns in the same order share one cached statement.
    for (size_t i = 0; i < record.size(); ++i) sql += "?, ";
    sql.replace(sql.size() - 2, 2, ");");
    return executeKeptSQLWithRecord(sql, record, nullptr, error);
}

bool ZDMSqliteStore::updateRecord(const Record& record, const std::string& table,
                                  const std::string& columnName, const Value& columnValue, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(record.size(), error, 1, "Empty record for update")) return false;
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Empty table name for update")) return false;
    if (!ZDMCheckLengthOrSetError(columnName.size(), error, 1, "Empty column name for update")) return false;
    if (!ZDMCheckObjectOrSetError(columnValue, error, 1, "Nil column value for update")) return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Update record failed. Database not open."))
        return false;
    std::string assignments;
    for (const auto& [name, value] : record) {
        if (!isBindable(value)) {
            logToMonitor(4, 34021, "Record has value of unexpected type (update)");
            ZDMSetError(error, 1, "Failed to bind parameter of unexpected type to update statement");
            return false;
        }
        assignments += name + "=?,";
    }
    // Drops the trailing comma. For example, {a, b} with column id gives "UPDATE t SET a=?,b=?
    // WHERE id=?", with columnValue bound last.
    assignments.pop_back();
    return executeKeptSQLWithRecord("UPDATE " + table + " SET " + assignments + " WHERE " + columnName + "=?",
                                    record, &columnValue, error);
}

bool ZDMSqliteStore::executeKeptSQLWithRecord(const std::string& sql, const Record& record, const Value* last,
                                              Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // Kept in the cache whatever its text, since these statements differ only by their record's
    // column names. The lease resets it after the step.
    StatementLease statement(*this, sql, keptStatement(sql, error));
    if (!statement) return false;
    // Bound from the record itself: its blobs are not copied and the record outlives the step.
    bool bound = true;
    int position = 1;
    // The positions follow the record's order, which is the order in which the SQL text was built
    // from the same record.
    for (const auto& [name, value] : record)
        bound = bindValue(value, position++, statement.get(), error) && bound;
    if (last) bound = bindValue(*last, position, statement.get(), error) && bound;
    return bound && stepKeptStatement(statement.get(), error);
}

bool ZDMSqliteStore::executeKeptSQLWithValues(const std::string& sql, std::span<const Value> values,
                                              const char* operation, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!isOpen()) {
        ZDMSetError(error, 2, std::string(operation) + " failed. Database not open.");
        return false;
    }
    // The cache's own statement: readied for its next use without finding it in the cache again.
    const std::unique_ptr<sqlite3_stmt, KeptStatementReset> statement(keptStatement(sql, error));
    if (!statement) return false;
    // Bound in place: blobs are not copied and the values outlive the step.
    bool bound = true;
    int position = 1;
    for (const Value& value : values) bound = bindValue(value, position++, statement.get(), error) && bound;
    return bound && stepKeptStatement(statement.get(), error);
}

bool ZDMSqliteStore::stepKeptStatement(sqlite3_stmt* statement, Error* error) {
    // Anything but SQLITE_DONE is an error, with sqlite's result stored by setDatabaseError.
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "execute statement");
    return done;
}

bool ZDMSqliteStore::updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                                     const Value& columnValue, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Empty table name for update")) return false;
    if (!ZDMCheckLengthOrSetError(columnName.size(), error, 1, "Empty column name for update")) return false;
    if (!ZDMCheckObjectOrSetError(columnValue, error, 1, "Nil column value for update")) return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Update record failed. Database not open."))
        return false;
    // No WHERE clause, so statementForQuery caches the statement, keyed by table and column.
    const std::string query = "UPDATE " + table + " SET " + columnName + "=?";
    const Value::Array values{columnValue};
    StatementLease statement(*this, query, statementForQuery(query, values, error));
    if (!statement) return false;
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "update all records value");
    return done;
}

bool ZDMSqliteStore::increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                                    const std::string& condition, const Value::Array& parameterValues,
                                    Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Empty table name for increase column"))
        return false;
    if (!ZDMCheckLengthOrSetError(column.size(), error, 1, "Empty column name for increase column"))
        return false;
    if (!ZDMCheckLengthOrSetError(condition.size(), error, 1, "Empty condition for increase column"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Increase column failed. Database not open."))
        return false;
    const auto info = columnInfoForTableWithName(table, error);
    if (!info || !info->count(column)) {
        ZDMSetError(error, 1, "Invalid column or table name");
        return false;
    }
    // The declared type is compared in upper case, so "integer" passes, while "INT" or "BIGINT"
    // fail with code 1.
    std::string type = info->at(column);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!ZDMCheckConditionOrSetError(type == "INTEGER", error, 1, "Column type is not integer."))
        return false;

    // The amount is spliced in as a number. For example, -3 gives "SET c = c + -3". The statement
    // is cached only when the condition holds "?" markers.
    const std::string query = "UPDATE " + table + " SET " + column + " = " + column + " + " +
                              std::to_string(amount) + " WHERE " + condition;
    StatementLease statement(*this, query, statementForQuery(query, parameterValues, error));
    if (!statement) return false;
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "increase records value");
    return done;
}

bool ZDMSqliteStore::deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                                   const Value& columnValue, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for delete record"))
        return false;
    if (!ZDMCheckLengthOrSetError(columnName.size(), error, 1, "Received empty column for delete record"))
        return false;
    if (!ZDMCheckObjectOrSetError(columnValue, error, 1, "Received nil value for delete record"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Delete record failed. Database not open."))
        return false;
    // Prepared fresh for each call and finalized on return.
    OwnedStatement statement(prepareSQL("DELETE FROM " + table + " WHERE " + columnName + "=?", error));
    if (!statement || !bindValue(columnValue, 1, statement.get(), error)) return false;
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "delete record");
    return done;
}

std::optional<int64_t> ZDMSqliteStore::deleteRecordsFromTableWithName(const std::string& table,
                                                                      const std::string& condition,
                                                                      const Value::Array& parameterValues,
                                                                      Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for delete record"))
        return std::nullopt;
    if (!ZDMCheckLengthOrSetError(condition.size(), error, 1, "Received empty condition for delete record"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2,
                                     "Delete records with condition failed. Database not open."))
        return std::nullopt;
    const std::string query = "DELETE FROM " + table + " WHERE " + condition;
    StatementLease statement(*this, query, statementForQuery(query, parameterValues, error));
    if (!statement) return std::nullopt;
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        setDatabaseError(error, "delete records with condition");
        return std::nullopt;
    }
    // The rows this delete removed, as sqlite counts them for the connection's latest statement.
    return static_cast<int64_t>(sqlite3_changes64(sqliteHandle_));
}

bool ZDMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for delete all records"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Delete all records failed. Database not open."))
        return false;
    const std::string query = "DELETE FROM " + table;
    StatementLease statement(*this, query, statementForQuery(query, error));
    if (!statement) return false;
    const bool done = sqlite3_step(statement.get()) == SQLITE_DONE;
    if (!done) setDatabaseError(error, "delete all records");
    return done;
}

std::optional<int64_t> ZDMSqliteStore::rowCountForTableWithName(const std::string& table, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for row count"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Row count failed. Database not open."))
        return std::nullopt;
    // A count is never NULL, so a readable table always answers a number.
    const auto count = numberForQuery("SELECT count(1) FROM " + table, {}, error);
    return count ? count->asInteger() : std::nullopt;
}

std::optional<int64_t> ZDMSqliteStore::rowCountForTableWithName(const std::string& table,
                                                                const std::string& columnName,
                                                                const Value& columnValue, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(table.size(), error, 1, "Received empty table name for row count"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Row count failed. Database not open."))
        return std::nullopt;
    const auto count =
        numberForQuery("SELECT count(1) FROM " + table + " WHERE " + columnName + "=?", {columnValue}, error);
    return count ? count->asInteger() : std::nullopt;
}

// MARK: Queries

std::optional<std::vector<ZDMSqliteStore::Record>> ZDMSqliteStore::recordsForQuery(
    const std::string& query, const Value::Array& parameterValues, Error* error) {
    // A filter that keeps every row, so every row the query answers is returned.
    return recordsForQuery(query, parameterValues, error, [](int64_t, const Record&) { return true; });
}

std::optional<std::vector<ZDMSqliteStore::Record>> ZDMSqliteStore::recordsForQuery(
    const std::string& query, const Value::Array& parameterValues, Error* error, const RecordFilter& filter) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(query.size(), error, 1, "Received empty query for records for query"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(static_cast<bool>(filter), error, 1,
                                     "Received empty filter for selecting records"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Query records failed. Database not open."))
        return std::nullopt;
    // Only texts that begin with "select" are run, so this call never writes.
    if (!ZDMCheckConditionOrSetError(beginsWithSelectInAnyCase(query), error, 1,
                                     "Received invalid select query"))
        return std::nullopt;
    StatementLease statement(*this, query, statementForQuery(query, parameterValues, error));
    if (!statement) return std::nullopt;

    std::vector<Record> records;
    int64_t rowIndex = 0;
    int stepped;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        Record record;
        const int columnCount = sqlite3_column_count(statement.get());
        for (int column = 0; column < columnCount; ++column) {
            const char* name = sqlite3_column_name(statement.get(), column);
            if (!name) {
                logToMonitor(4, 34003, "Failed to get column name");
                // A column without a name or readable value is logged and left out of the record;
                // the row is still kept.
                continue;
            }
            auto value = valueAtColumn(column, statement.get());
            if (!value) {
                logToMonitor(4, 34004, "Value is nil for column", Value(name));
                continue;
            }
            record.set(name, std::move(*value));
        }
        const bool kept = filter(rowIndex++, record);
        // The filter stops the read at the first row it refuses, and later rows are never looked
        // at. A break leaves `stepped` at SQLITE_ROW, which the check below accepts.
        if (!kept) break;
        records.push_back(std::move(record));
    }
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
        setDatabaseError(error, "query records");
        return std::nullopt;
    }
    // Logged when rows were read but none kept. For example, a filter that refuses row 0 leaves
    // rowIndex at 1 and the list empty.
    if (rowIndex > 0 && records.empty())
        logToMonitor(4, 34005, "Database contains records that were all filtered out");
    return records;
}

std::optional<Value> ZDMSqliteStore::numberForQuery(const std::string& query,
                                                    const Value::Array& parameterValues, Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckLengthOrSetError(query.size(), error, 1, "Received empty query to get numeric result"))
        return std::nullopt;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Query numeric result failed. Database not open."))
        return std::nullopt;
    StatementLease statement(*this, query, statementForQuery(query, parameterValues, error));
    if (!statement) return std::nullopt;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        setDatabaseError(error, "query numeric result");
        return std::nullopt;
    }
    // A NULL answer, such as max() over an empty table, is nullopt with no error. No row at all is
    // an error.
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) return std::nullopt;
    auto value = valueAtColumn(0, statement.get());
    if (!value || !value->isNumber()) {
        ZDMSetError(error, 1, "Found result that was not numeric");
        return std::nullopt;
    }
    return value;
}

std::optional<Value::Array> ZDMSqliteStore::firstRowForQuery(const std::string& query,
                                                             const Value::Array& parameterValues,
                                                             Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Query first row failed. Database not open."))
        return std::nullopt;
    StatementLease statement(*this, query, statementForQuery(query, parameterValues, error));
    if (!statement) return std::nullopt;
    // A query that answers no row fails like a failed step, with the connection's last error.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        setDatabaseError(error, "query first row");
        return std::nullopt;
    }
    Value::Array values;
    const int columnCount = sqlite3_column_count(statement.get());
    values.reserve(static_cast<size_t>(columnCount));
    for (int column = 0; column < columnCount; ++column) {
        auto value = valueAtColumn(column, statement.get());
        if (!value) {
            // A column whose value cannot be read fails the whole row, unlike recordsForQuery,
            // which skips it.
            setDatabaseError(error, "query first row");
            return std::nullopt;
        }
        values.push_back(std::move(*value));
    }
    return values;
}

// MARK: Transactions

bool ZDMSqliteStore::performTransactionWithError(Error* error, const std::function<bool()>& block) {
    if (!ZDMCheckConditionOrSetError(static_cast<bool>(block), error, 1, "Received nil transaction block"))
        return false;
    if (!ZDMCheckConditionOrSetError(isOpen(), error, 2, "Database not open")) return false;
    // Inside a unit of work the outer transaction is already open: the savepoint keeps this one's
    // all-or-nothing, and a transaction inside it is refused as sqlite refuses a nested BEGIN.
    const bool nested = inUnitOfWork_ && !sqlite3_get_autocommit(sqliteHandle_);
    // A unit that has written nothing yet needs no savepoint to undo this transaction alone: undoing
    // the whole unit and beginning it again leaves the same file. Most units hold one event, and the
    // savepoint would cost it two statements and a copy of every page it writes.
    const bool restartable = nested && !unitHasWritten();
    // A transaction already open in this store refuses the new one with code 3. Outside a unit a
    // full exclusive transaction begins; inside one, a savepoint begins, or nothing when the unit
    // can restart.
    const bool begun = !inTransaction_ && (restartable || (nested ? beginSavepoint() : beginTransaction()));
    if (!ZDMCheckConditionOrSetError(begun, error, 3, "Failed to begin transaction")) return false;
    inTransaction_ = true;
    // A restartable transaction has nothing of its own to end: its statements stay in the unit's
    // transaction.
    const auto end = [&] { return restartable || (nested ? releaseSavepoint() : endTransaction()); };
    const auto rollback = [&] {
        // When sqlite has already rolled back the whole transaction, no rollback statement runs,
        // since it would fail for that alone.
        if (nothingLeftToUndo()) return true;
        if (restartable) return restartUnitOfWork();
        return nested ? rollbackToSavepoint() : rollbackTransaction();
    };
    bool committed;
    try {
        committed = block();
    } catch (...) {
        // Cleared before the rollback, so that the store takes transactions again once the
        // exception has left.
        inTransaction_ = false;
        if (!rollback()) logRollbackFailure(34009, "Failed to rollback transaction after exception");
        throw;
    }
    inTransaction_ = false;
    // A failed END or RELEASE fails the call with code 3; the statements are not rolled back here.
    if (committed) return ZDMCheckConditionOrSetError(end(), error, 3, "Failed to end transaction");
    ZDMSetError(error, 3, "Transaction failed");
    if (!rollback()) logRollbackFailure(34011, "Failed to rollback transaction");
    return false;
}

bool ZDMSqliteStore::performUnitOfWork(Error* error, const std::function<void()>& block, bool* notHeld) {
    // A null block is no work, and it succeeds.
    if (!block) return true;
    const uint64_t refusalsBefore = fileRefusals_;
    // Inside another unit or transaction, or with no open file, the block runs as it stands: the
    // outer unit commits or rolls back its statements.
    if (inUnitOfWork_ || inTransaction_ || !isOpen()) {
        // The unit around it rolls back for the same refusal, so that nothing of this one is left.
        if (notHeld && inUnitOfWork_) unitAsksHeld_ = true;
        block();
        // Reported as not held only when the caller asked and a refusal of the file was counted
        // during the block.
        if (!notHeld || fileRefusals_ == refusalsBefore) return true;
        *notHeld = true;
        ZDMSetError(error, 3, "Transaction failed");
        return false;
    }
    if (!beginTransaction()) {
        // A BEGIN that the file refused is reported, so the caller can make the unit again later.
        // Otherwise the block runs with each statement committing alone.
        if (notHeld && isFileRefusal(sqlite3_errcode(sqliteHandle_))) {
            *notHeld = true;
            setDatabaseError(error, "begin unit of work");
            return false;
        }
        block();
        return true;
    }
    markUnitStart();
    // The count from before BEGIN, so a refusal of the BEGIN itself would count against the unit.
    unitStartRefusals_ = refusalsBefore;
    unitAsksHeld_ = notHeld != nullptr;
    inUnitOfWork_ = true;
    try {
        block();
    } catch (...) {
        // Cleared before the rollback, so that an exception leaves the store free for the next
        // unit.
        inUnitOfWork_ = false;
        if (!nothingLeftToUndo() && !rollbackTransaction())
            logRollbackFailure(34009, "Failed to rollback transaction after exception");
        throw;
    }
    // Read before inUnitOfWork_ is cleared, because unitRefused answers false outside a unit.
    const bool refused = unitRefused();
    inUnitOfWork_ = false;
    // A refusal may have cost a statement, a savepoint or (a full disk, an I/O error) the whole
    // transaction: what is left is rolled back, and the caller makes the whole unit again once the
    // file takes it.
    if (refused) {
        if (notHeld) *notHeld = true;
        ZDMSetError(error, 3, "Transaction failed");
        if (!nothingLeftToUndo() && !rollbackTransaction())
            logRollbackFailure(34011, "Failed to rollback transaction");
        return false;
    }
    // Committing can fail too; notHeld is set only when a refusal of the file was counted along
    // the way.
    const bool committed = commitUnitOfWork(error);
    if (!committed && notHeld && fileRefusals_ != refusalsBefore) *notHeld = true;
    return committed;
}

bool ZDMSqliteStore::commitUnitOfWork(Error* error) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    // A failure that sqlite answers by rolling back the whole transaction (a full disk, an I/O
    // error) leaves nothing to commit: what ran before it is gone, and was reported as it failed.
    if (!isOpen() || sqlite3_get_autocommit(sqliteHandle_)) {
        ZDMSetError(error, 3, "Transaction failed");
        return false;
    }
    // A failed END leaves the transaction open, and it is rolled back below so that the connection
    // is not left inside it.
    if (endTransaction()) return true;
    setDatabaseError(error, "commit unit of work");
    if (!nothingLeftToUndo() && !rollbackTransaction())
        logRollbackFailure(34011, "Failed to rollback transaction");
    return false;
}

// A failed commit or statement that sqlite answers by rolling back the whole transaction itself (a
// full disk, an I/O error) leaves no transaction open: a rollback then has nothing to undo, and
// would fail for that alone.
bool ZDMSqliteStore::nothingLeftToUndo() const {
    return !isOpen() || sqlite3_get_autocommit(sqliteHandle_);
}

// A failing file fails every rollback of a burst alike: each kind of failure (the message and
// sqlite's result code) is said once for the connection.
void ZDMSqliteStore::logRollbackFailure(int64_t code, const char* message) {
    // Keyed by both the code and the extended result, so each distinct kind of failure is logged
    // once per store.
    const int result = isOpen() ? sqlite3_extended_errcode(sqliteHandle_) : SQLITE_MISUSE;
    if (rollbackFailuresSaid_.insert({code, result}).second) logToMonitor(1, code, message);
}

void ZDMSqliteStore::markUnitStart() {
    // sqlite3_total_changes64 counts only row changes; uncountedWrites_ covers statements such as
    // CREATE or ALTER that sqlite does not count.
    unitStartChanges_ = sqlite3_total_changes64(sqliteHandle_);
    unitStartUncountedWrites_ = uncountedWrites_;
}

bool ZDMSqliteStore::unitHasWritten() const {
    // Any change to either count since markUnitStart means the unit has written, and a transaction
    // inside it then needs a savepoint.
    return sqlite3_total_changes64(sqliteHandle_) != unitStartChanges_ ||
           uncountedWrites_ != unitStartUncountedWrites_;
}

// Undoes a unit that holds nothing but the failed transaction, and begins it again for the rest of
// its block (a unit that sqlite has already rolled back is not begun again: the caller looks first).
// A unit that cannot begin again goes on with each statement on its own, as a unit that could not
// begin at all.
bool ZDMSqliteStore::restartUnitOfWork() {
    if (!rollbackTransaction()) return false;
    // The unit's counts start again from the new BEGIN. A BEGIN that fails still answers true, and
    // the unit goes on without a transaction.
    if (beginTransaction()) markUnitStart();
    return true;
}

bool ZDMSqliteStore::beginSavepoint() {
    return executeControlStatement(kSavepoint);
}

bool ZDMSqliteStore::releaseSavepoint() {
    return executeControlStatement(kRelease);
}

bool ZDMSqliteStore::rollbackToSavepoint() {
    // sqlite's rollback hook does not hear of a rollback to a savepoint.
    ++undoCount_;
    // ROLLBACK TO keeps the savepoint open, so it is released after it to leave the stack as it
    // was before this transaction.
    return executeControlStatement(kRollbackToSavepoint) && releaseSavepoint();
}

bool ZDMSqliteStore::beginTransaction() {
    // Counted on every attempt, including a BEGIN that fails.
    ++transactionCount_;
    return executeControlStatement(kBegin);
}

bool ZDMSqliteStore::endTransaction() {
    return executeControlStatement(kEnd);
}

bool ZDMSqliteStore::rollbackTransaction() {
    return executeControlStatement(kRollback);
}

// MARK: Errors

std::optional<std::string> ZDMSqliteStore::lastErrorMessage() const {
    const OneThreadAtATime::Scope occupied(occupancy_);
    if (!isOpen()) {
        // With no handle there is no message: the call logs and answers nullopt.
        logToMonitor(1, 34022, "Failed to get last error message. Database not open");
        return std::nullopt;
    }
    return std::string(sqlite3_errmsg(sqliteHandle_));
}

std::optional<std::string> ZDMSqliteStore::errorDescriptionForDatabaseOperation(
    const std::string& operation) const {
    const OneThreadAtATime::Scope occupied(occupancy_);
    const auto message = lastErrorMessage();
    if (!message) return std::nullopt;
    // For example: Database operation "prepare statement" failed with sqlite code 1 and error
    // message "no such table: t".
    return "Database operation \"" + operation + "\" failed with sqlite code " +
           std::to_string(sqlite3_errcode(sqliteHandle_)) + " and error message \"" + *message + "\"";
}

std::string ZDMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) const {
    const OneThreadAtATime::Scope occupied(occupancy_);
    std::string context = operation.empty() ? "Unknown operation" : operation;
    // The context reads operation, code, writable flag, free space. For example, "query
    // records,5,A,3" is a busy query on a writable file with 2048 MiB free, since floorLog10(2048)
    // is 3. Under 1 MiB the last field is -1, and it is absent when statvfs fails.
    context += "," + std::to_string(sqlite3_errcode(sqliteHandle_));
    context += ::access(databasePath_.c_str(), W_OK) == 0 ? ",A," : ",NA,";
    struct statvfs fileSystem {};
    if (::statvfs(databasePath_.c_str(), &fileSystem) == 0) {
        const uint64_t freeMiB = static_cast<uint64_t>(fileSystem.f_bavail) * fileSystem.f_frsize / 1048576;
        context += freeMiB >= 1 ? std::to_string(floorLog10(freeMiB)) : "-1";
    }
    return context;
}

void ZDMSqliteStore::setDatabaseError(Error* error, const std::string& operation) const {
    // A closed store has no last error, so MISUSE is recorded instead.
    setDatabaseError(error, operation, isOpen() ? sqlite3_errcode(sqliteHandle_) : SQLITE_MISUSE);
}

void ZDMSqliteStore::setDatabaseError(Error* error, const std::string& operation, int resultCode) const {
    // Counted even when the caller passes no Error, so that a unit also learns of refusals met by
    // statements whose errors no one keeps.
    if (isFileRefusal(resultCode)) ++fileRefusals_;
    if (!error) return;
    ZDMSetErrorWithContext(error, 3, errorDescriptionForDatabaseOperation(operation).value_or(std::string()),
                           monitorContextForDatabaseOperation(operation));
    // Only the primary code is stored, so resultCodeOf, isBusy, isRefusedByTheFile and isDamage
    // all compare primary codes.
    if (Dictionary* userInfo = error->userInfo.asDictionary())
        userInfo->set(kResultCodeKey, Value(int64_t{resultCode & 0xff}));
}
