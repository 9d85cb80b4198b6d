#include "platform/foundation/SQLiteBusy.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/RegularFile.h"

namespace {
std::atomic<int> gBusyWaitMilliseconds{5000};

constexpr const char* kMarkerHeader = "pending row deletions 1";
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

bool isSQLiteBusy(int resultCode) {
    const int primary = resultCode & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

PendingRowDeletions::PendingRowDeletions(std::filesystem::path markerFile, std::string table,
                                         std::string idColumn, std::string contentColumn)
    : markerFile_(std::move(markerFile)),
      table_(std::move(table)),
      idColumn_(std::move(idColumn)),
      contentColumn_(std::move(contentColumn)) {}

std::vector<int64_t> PendingRowDeletions::ids() const {
    std::vector<int64_t> ids;
    ids.reserve(rows_.size());
    for (const auto& [id, fingerprint] : rows_) ids.push_back(id);
    return ids;
}

void PendingRowDeletions::load() {
    if (markerFile_.empty()) return;
    std::string contents;
    int error = 0;
    const auto outcome = readRegularFile(markerFile_, kMaxMarkerBytes, contents, &error);
    // One that cannot be read now (no permission) may be read by a later run; it is left alone.
    if (outcome == RegularFileOpening::Outcome::Failed) return;
    std::map<int64_t, uint64_t> rows;
    bool readable = outcome == RegularFileOpening::Outcome::Opened;
    std::istringstream in(contents);
    std::string line;
    readable = readable && std::getline(in, line) && line == kMarkerHeader;
    while (readable && std::getline(in, line)) {
        const char* end = line.data() + line.size();
        int64_t id = 0;
        uint64_t fingerprint = 0;
        const auto first = std::from_chars(line.data(), end, id);
        readable = first.ec == std::errc() && first.ptr != end && *first.ptr == ' ';
        if (!readable) break;
        const auto second = std::from_chars(first.ptr + 1, end, fingerprint);
        readable = second.ec == std::errc() && second.ptr == end && fingerprint != kUnread;
        if (readable) rows[id] = fingerprint;
    }
    if (!readable) {
        std::error_code ignored;
        std::filesystem::remove(markerFile_, ignored);
        return;
    }
    rows_.insert(rows.begin(), rows.end());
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
    pace_.note(SQLITE_OK);
    save();
}

bool PendingRowDeletions::save() {
    if (markerFile_.empty()) return true;
    std::ostringstream text;
    text << kMarkerHeader << '\n';
    bool any = false;
    for (const auto& [id, fingerprint] : rows_) {
        if (fingerprint == kUnread) continue;
        text << id << ' ' << fingerprint << '\n';
        any = true;
    }
    bool saved;
    if (!any) {
        std::error_code ec;
        std::filesystem::remove(markerFile_, ec);
        saved = !ec;
    } else {
        const std::string bytes = text.str();
        saved = bytes.size() <= kMaxMarkerBytes && replaceRegularFile(markerFile_, bytes);
    }
    markerStale_ = !saved;
    return saved;
}
