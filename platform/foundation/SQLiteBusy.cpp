#include "platform/foundation/SQLiteBusy.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/RegularFile.h"

namespace {
std::atomic<int> gBusyWaitMilliseconds{5000};
std::atomic<uint64_t> gWaitsBegun{0};
std::atomic<uint64_t> gWaitsRunOut{0};

// sqlite's busy timeout: sleeps of 1, 2, 5... up to 100 ms, the last cut to what is left of the wait.
int waitOnce(void* milliseconds, int calls) {
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int kSteps = static_cast<int>(std::size(kDelays));
    const auto limit = static_cast<int>(reinterpret_cast<intptr_t>(milliseconds));
    if (calls == 0) gWaitsBegun.fetch_add(1, std::memory_order_relaxed);
    int delay = kDelays[std::min(calls, kSteps - 1)];
    const int64_t prior =
        calls < kSteps ? kTotals[calls] : kTotals[kSteps - 1] + int64_t{delay} * (calls - (kSteps - 1));
    if (prior + delay > limit) {
        delay = static_cast<int>(limit - prior);
        if (delay <= 0) {
            gWaitsRunOut.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    }
    sqlite3_sleep(delay);
    return 1;
}

constexpr const char* kMarkerHeader = "pending row deletions 1";
// The line that says which writing of the rows a marker or a held record is: earlier versions read it
// as a row of an id no table of ours gives, which their retry finds gone.
constexpr int64_t kWritingLineId = std::numeric_limits<int64_t>::min();
// A writing's number and a check of it with the rows after it share the line's value.
constexpr int kWritingCheckBits = 24;
// Few enough bound values for any sqlite build.
constexpr size_t kIdsPerStatement = 500;

std::string quotedName(const std::string& name) {
    std::string text = "\"";
    for (char c : name) {
        if (c == '"') text += '"';
        text += c;
    }
    return text + "\"";
}

std::string placeholders(size_t count) {
    std::string text = "(";
    for (size_t i = 0; i < count; ++i) text += i ? ",?" : "?";
    return text + ")";
}

// FNV-1a: stable across builds and runs, unlike std::hash. Never the "unread" value 0.
uint64_t fingerprintOf(const void* bytes, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    return hash ? hash : 1;
}

int runOnce(sqlite3* database, const char* sql) {
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
}

// Runs `sql` with `ids` bound in order, handing each result row to `row`.
template <class Row>
int runWithIds(sqlite3* database, const std::string& sql, const std::vector<int64_t>& ids, const Row& row) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(statement, static_cast<int>(i + 1), ids[i]);
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
    return result == SQLITE_DONE ? SQLITE_OK : result;
}
}  // namespace

int sqliteBusyWaitMilliseconds() {
    return gBusyWaitMilliseconds.load();
}

void setSQLiteBusyWaitMilliseconds(int milliseconds) {
    gBusyWaitMilliseconds.store(milliseconds);
}

void setSQLiteBusyWait(sqlite3* database, int milliseconds) {
    if (milliseconds <= 0) {
        sqlite3_busy_handler(database, nullptr, nullptr);
        return;
    }
    sqlite3_busy_handler(database, &waitOnce, reinterpret_cast<void*>(static_cast<intptr_t>(milliseconds)));
}

SQLiteBusyWaits sqliteBusyWaitsSoFar() {
    return {gWaitsBegun.load(std::memory_order_relaxed), gWaitsRunOut.load(std::memory_order_relaxed)};
}

bool isSQLiteBusy(int resultCode) {
    const int primary = resultCode & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

PendingRowDeletions::PendingRowDeletions(std::filesystem::path markerFile, std::string table,
                                         std::string idColumn, std::string contentColumn, RowIds rowIds)
    : markerFile_(std::move(markerFile)),
      table_(std::move(table)),
      idColumn_(std::move(idColumn)),
      contentColumn_(std::move(contentColumn)),
      rowIds_(rowIds) {}

std::vector<int64_t> PendingRowDeletions::ids() const {
    std::vector<int64_t> ids;
    ids.reserve(rows_.size());
    for (const auto& [id, fingerprint] : rows_) ids.push_back(id);
    return ids;
}

namespace {
// A marker's places: its path, then a few beside it for when something else stands there.
constexpr int kMarkerPlaces = 4;

std::filesystem::path markerPlace(const std::filesystem::path& marker, int place) {
    return place == 0 ? marker : std::filesystem::path(marker.string() + "-" + std::to_string(place + 1));
}

enum class Standing { Nothing, RegularFile, Other };

// Looked at without following a link; a name that cannot be looked at counts as another's.
Standing standingAt(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Standing::Nothing : Standing::Other;
    return S_ISREG(status.st_mode) ? Standing::RegularFile : Standing::Other;
}

// What a marker or a held record holds: its rows, and which writing of them it is.
struct Marked {
    std::map<int64_t, uint64_t> rows;
    // A marker's own writing; a held record's, the marker's that stood when it was kept. 0 for an
    // earlier version's, and for one whose writing line does not hold with its rows (an earlier
    // version wrote other rows under it): its time is not known.
    uint64_t writing = 0;
};

uint64_t writingCheck(uint64_t writing, std::string_view rows) {
    std::string bound = std::to_string(writing) + '\n';
    bound.append(rows);
    return fingerprintOf(bound.data(), bound.size()) & ((uint64_t{1} << kWritingCheckBits) - 1);
}

// What a marker's text holds; nullopt for any other text.
std::optional<Marked> markedIn(const std::string& contents, uint64_t unread) {
    Marked marked;
    std::istringstream in(contents);
    std::string line;
    if (!std::getline(in, line) || line != kMarkerHeader) return std::nullopt;
    std::optional<uint64_t> writingLine;
    size_t rowsFrom = contents.size();
    bool isFirst = true;
    while (std::getline(in, line)) {
        const char* end = line.data() + line.size();
        int64_t id = 0;
        uint64_t fingerprint = 0;
        const auto first = std::from_chars(line.data(), end, id);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return std::nullopt;
        const auto second = std::from_chars(first.ptr + 1, end, fingerprint);
        if (second.ec != std::errc() || second.ptr != end || fingerprint == unread) return std::nullopt;
        if (id != kWritingLineId) {
            marked.rows[id] = fingerprint;
        } else if (isFirst) {
            writingLine = fingerprint;
            rowsFrom = in.eof() ? contents.size() : static_cast<size_t>(in.tellg());
        }
        isFirst = false;
    }
    if (writingLine) {
        const uint64_t writing = *writingLine >> kWritingCheckBits;
        const std::string_view rows = std::string_view(contents).substr(rowsFrom);
        if (writingCheck(writing, rows) == (*writingLine & ((uint64_t{1} << kWritingCheckBits) - 1)))
            marked.writing = writing;
    }
    return marked;
}

// What a marker of ours at `place` holds; nullopt for anything else, which is left as it is.
std::optional<Marked> markedAt(const std::filesystem::path& place, uint64_t unread) {
    if (standingAt(place) != Standing::RegularFile) return std::nullopt;
    std::string contents;
    if (readRegularFile(place, PendingRowDeletions::kMaxMarkerBytes, contents) !=
        RegularFileOpening::Outcome::Opened)
        return std::nullopt;
    return markedIn(contents, unread);
}

std::string markerText(const std::map<int64_t, uint64_t>& rows, uint64_t writing, uint64_t unread) {
    std::ostringstream text;
    for (const auto& [id, fingerprint] : rows)
        if (fingerprint != unread && id != kWritingLineId) text << id << ' ' << fingerprint << '\n';
    const std::string lines = text.str();
    return std::string(kMarkerHeader) + '\n' + std::to_string(kWritingLineId) + ' ' +
           std::to_string(writing << kWritingCheckBits | writingCheck(writing, lines)) + '\n' + lines;
}
}  // namespace

// Each marker written holds every row known then, those of the held records taken up included: a
// record kept before the last marker is of no use. A marker beside another one (the path could not be
// read when it was written) may lack rows of the other, which stand unless it says otherwise.
void PendingRowDeletions::load() {
    if (markerFile_.empty()) return;
    std::map<int64_t, uint64_t> writingOfRow;
    for (int place = 0; place < kMarkerPlaces; ++place) {
        const auto marked = markedAt(markerPlace(markerFile_, place), kUnread);
        if (!marked) continue;
        loadedWriting_ = std::max(loadedWriting_, marked->writing);
        for (const auto& [id, fingerprint] : marked->rows) {
            const auto [at, first] = writingOfRow.try_emplace(id, marked->writing);
            if (!first && marked->writing <= at->second) continue;
            at->second = marked->writing;
            rows_[id] = fingerprint;
        }
    }
    writing_ = loadedWriting_;
    onDisk_ = rows_;
}

bool PendingRowDeletions::takeUpHeldRecord(uint64_t record, const std::string& bytes) {
    if (!bytes.starts_with(kMarkerHeader)) return false;
    const auto marked = markedIn(bytes, kUnread);
    if (!marked) return false;
    writing_ = std::max(writing_, marked->writing);
    if (forgotten_ && heldRecords_) {
        // One that stays is older than a marker the next save writes.
        if (!heldRecords_->settle({record})) recordsStand_ = markerStale_ = true;
        return true;
    }
    // Records come oldest first, and a row marked again since its content changed (an id a new row
    // was given, delivered in turn) is kept again: what it was last marked with is what it holds.
    // A record the marker was written after (its strike failed, or the run ended before it) says
    // what the marker says already, or what has become untrue since: where ids are given again, its
    // row may be gone and its id another row's, still to be sent.
    if (marked->writing >= loadedWriting_) {
        for (const auto& [id, fingerprint] : marked->rows) {
            rows_[id] = onDisk_[id] = fingerprint;
            ofOlderWriting_.erase(id);
        }
    } else if (rowIds_ == RowIds::NeverGivenAgain) {
        // Kept while no marker could be read, or by an earlier version after this one's marker: a row
        // in it was delivered and may be missing from the marker. Where ids are never given again it
        // is that row or gone; a row the marker holds is as the marker says (a content changed in
        // place and marked since spares the row: sent again rather than lost).
        for (const auto& [id, fingerprint] : marked->rows) {
            if (rows_.count(id) && !ofOlderWriting_.count(id)) continue;
            rows_[id] = onDisk_[id] = fingerprint;
            ofOlderWriting_.insert(id);
        }
    }
    heldIds_.push_back(record);
    markerStale_ = true;
    return true;
}

bool PendingRowDeletions::mark(sqlite3* database, const std::vector<int64_t>& ids, int failure) {
    for (const int64_t id : ids) rows_.emplace(id, kUnread);
    pace_.note(failure);
    for (size_t from = 0; database && from < ids.size(); from += kIdsPerStatement) {
        const std::vector<int64_t> chunk(
            ids.begin() + static_cast<std::ptrdiff_t>(from),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kIdsPerStatement)));
        runWithIds(
            database,
            "SELECT " + quotedName(idColumn_) + ", " + quotedName(contentColumn_) + " FROM " +
                quotedName(table_) + " WHERE " + quotedName(idColumn_) + " IN " + placeholders(chunk.size()),
            chunk, [&](sqlite3_stmt* row) {
                const void* content = sqlite3_column_blob(row, 1);
                const int length = sqlite3_column_bytes(row, 1);
                rows_[sqlite3_column_int64(row, 0)] = fingerprintOf(content, static_cast<size_t>(length));
            });
    }
    return save();
}

void LastingFailurePace::note(int result) {
    if (result == SQLITE_OK || isSQLiteBusy(result)) {
        failure_ = SQLITE_OK;
        return;
    }
    failure_ = result;
    nextAttemptAt_ = Clock::shared()->monotonic() + kPaceSeconds;
}

int LastingFailurePace::holdingBack() const {
    return failure_ != SQLITE_OK && Clock::shared()->monotonic() < nextAttemptAt_ ? failure_ : SQLITE_OK;
}

int PendingRowDeletions::retry(sqlite3* database) {
    if (!database || !sqlite3_get_autocommit(database) || (rows_.empty() && !markerStale_)) return SQLITE_OK;
    if (const int failure = pace_.holdingBack(); failure != SQLITE_OK) return failure;
    if (markerStale_) save();
    if (rows_.empty()) return SQLITE_OK;
    int result = runOnce(database, "BEGIN IMMEDIATE");
    std::vector<int64_t> gone;
    const std::vector<int64_t> all = ids();
    for (size_t from = 0; result == SQLITE_OK && from < all.size(); from += kIdsPerStatement) {
        const std::vector<int64_t> chunk(
            all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + kIdsPerStatement)));
        result = deleteMatching(database, chunk, gone);
    }
    if (result == SQLITE_OK) result = runOnce(database, "COMMIT");
    if (result != SQLITE_OK) {
        if (!sqlite3_get_autocommit(database)) runOnce(database, "ROLLBACK");
        pace_.note(result);
        return result;
    }
    pace_.note(SQLITE_OK);
    for (const int64_t id : gone) rows_.erase(id);
    save();
    return SQLITE_OK;
}

int PendingRowDeletions::deleteMatching(sqlite3* database, const std::vector<int64_t>& ids,
                                        std::vector<int64_t>& gone) {
    std::vector<int64_t> matching;
    const int read = runWithIds(
        database,
        "SELECT " + quotedName(idColumn_) + ", " + quotedName(contentColumn_) + " FROM " +
            quotedName(table_) + " WHERE " + quotedName(idColumn_) + " IN " + placeholders(ids.size()),
        ids, [&](sqlite3_stmt* row) {
            const int64_t id = sqlite3_column_int64(row, 0);
            const auto found = rows_.find(id);
            const uint64_t marked = found == rows_.end() ? kUnread : found->second;
            const uint64_t now =
                fingerprintOf(sqlite3_column_blob(row, 1), static_cast<size_t>(sqlite3_column_bytes(row, 1)));
            if (marked == kUnread || marked == now) matching.push_back(id);
        });
    if (read != SQLITE_OK) return read;
    // Every row is settled once this commits: deleted, gone already, or holding something else.
    gone.insert(gone.end(), ids.begin(), ids.end());
    if (matching.empty()) return SQLITE_OK;
    return runWithIds(database,
                      "DELETE FROM " + quotedName(table_) + " WHERE " + quotedName(idColumn_) + " IN " +
                          placeholders(matching.size()),
                      matching, [](sqlite3_stmt*) {});
}

void PendingRowDeletions::forgetAll() {
    rows_.clear();
    forgotten_ = true;
    pace_.note(SQLITE_OK);
    save();
}

// Written at the first place that holds nothing or a marker of ours, and every other marker of ours
// goes once it is written; whatever else stands at a place is left as it is.
bool PendingRowDeletions::save() {
    if (markerFile_.empty()) return true;
    const bool any =
        std::any_of(rows_.begin(), rows_.end(), [](const auto& row) { return row.second != kUnread; });
    // With no row to keep, the records can go first: only one that stays needs a marker after it.
    if (!any) strikeHeldRecords();
    const bool written = any || recordsStand_;
    std::vector<std::filesystem::path> ours;
    std::filesystem::path target;
    for (int place = 0; place < kMarkerPlaces; ++place) {
        const std::filesystem::path candidate = markerPlace(markerFile_, place);
        const bool marker = markedAt(candidate, kUnread).has_value();
        if (marker) ours.push_back(candidate);
        if (target.empty() && (marker || standingAt(candidate) == Standing::Nothing)) target = candidate;
    }
    bool saved = true;
    if (written) {
        const uint64_t writing = nextWriting();
        const std::string bytes = markerText(rows_, writing, kUnread);
        saved = !target.empty() && bytes.size() <= kMaxMarkerBytes && replaceRegularFile(target, bytes);
        if (saved) writing_ = writing;
    }
    if (saved) {
        for (const auto& marker : ours)
            if (!written || marker != target)
                saved = (::unlink(marker.c_str()) == 0 || errno == ENOENT) && saved;
    }
    markerStale_ = !saved;
    if (!saved) return keepInHeldRecords();
    onDisk_.clear();
    for (const auto& [id, fingerprint] : rows_)
        if (fingerprint != kUnread) onDisk_[id] = fingerprint;
    // The marker holds every row now, and says that it was written after the records.
    strikeHeldRecords();
    return true;
}

// After every writing known, and, where a marker could not be read, after it too as long as the
// clock is not set back: the second a marker is written in counts as its writing.
uint64_t PendingRowDeletions::nextWriting() const {
    constexpr uint64_t kLargest = (uint64_t{1} << (64 - kWritingCheckBits)) - 1;
    const double now = Clock::shared()->now();
    const uint64_t second = now > 0 && now < static_cast<double>(kLargest) ? static_cast<uint64_t>(now) : 0;
    return std::min(std::max(writing_ + 1, second), kLargest);
}

void PendingRowDeletions::strikeHeldRecords() {
    if (!heldRecords_ || heldIds_.empty()) return;
    recordsStand_ = !heldRecords_->settle(std::exchange(heldIds_, {}));
}

// Only the rows the disk does not keep yet, so that a full disk's reserve is not spent on the same
// rows at every mark.
bool PendingRowDeletions::keepInHeldRecords() {
    std::map<int64_t, uint64_t> missing;
    for (const auto& [id, fingerprint] : rows_) {
        const auto kept = onDisk_.find(id);
        if (fingerprint != kUnread && (kept == onDisk_.end() || kept->second != fingerprint))
            missing[id] = fingerprint;
    }
    if (missing.empty()) return true;
    if (!heldRecords_) return false;
    const uint64_t record = heldRecords_->append(markerText(missing, writing_, kUnread));
    if (record == 0) return false;
    heldIds_.push_back(record);
    for (const auto& [id, fingerprint] : missing) onDisk_[id] = fingerprint;
    return true;
}
