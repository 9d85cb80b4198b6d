// The repair of a damaged measurement database side by side with sqlite's own recovery (its shell's
// .recover) over hundreds of files the library wrote through its own calls and that were then
// damaged as a disk, a copy or a restore damages them. On every file the repair keeps every live row
// sqlite's recovery keeps, each in its own table with its row ID and values, and no row that was
// not live when the file was damaged (a delivered bundle, a bundled raw event, a deleted or
// replaced user property): the library wrote the file, so it knows each row's history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMRowSalvage.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/DamagedFile.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/HeapMeter.h"
#include "testing/CommandOutput.h"
#include "testing/DiskSyncs.h"
#include "testing/SanitizerSlowdown.h"

namespace fs = std::filesystem;
using namespace damaged_file;

namespace {

using Bytes = std::vector<uint8_t>;

// Files of each kind: 200, fewer under a sanitizer, whose checks slow the library's writes, or as
// many as QUORVANE_SIDE_BY_SIDE_FILES asks.
const int kFilesOfEachKind = [] {
    const char* files = std::getenv("QUORVANE_SIDE_BY_SIDE_FILES");
    const int64_t asked = files ? number(files) : -1;
    return asked > 0 ? static_cast<int>(asked) : 200 / kSanitizerSlowdown;
}();

// Whether the freelist the header of `file` names reads whole: each trunk within the file, as many
// pages listed as the header counts, each within the file or within the pages the header counts past
// a cut of its tail; or the list ends in a trunk that cut took, the one free page the header counts
// besides those listed. Where it does not, a page no tree claims may be a free one, whose rows were
// deleted, and the repair takes none back (sqlite's recovery takes them all).
bool freelistReads(const std::string& file) {
    // Only the header and the trunks are read: the file may be gigabytes, most of them holes.
    const uint64_t fileSize = fs::file_size(file);
    std::ifstream in(file, std::ios::binary);
    const auto read = [&](uint64_t at, size_t amount) {
        std::vector<uint8_t> bytes(amount, 0);
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(amount));
        return bytes;
    };
    if (fileSize < 100) return false;
    const std::vector<uint8_t> header = read(0, 100);
    const uint32_t size = header[16] * 256u + header[17] == 1 ? 65536u : header[16] * 256u + header[17];
    if (size < 512) return false;
    uint64_t counted = 0;
    const uint32_t expected = be32(header.data() + 36), declared = be32(header.data() + 28);
    for (uint32_t trunk = be32(header.data() + 32), hops = 0; trunk != 0; ++hops) {
        const uint64_t at = uint64_t{trunk - 1} * size;
        if (at + size > fileSize) return trunk <= declared && counted + 1 == expected;
        if (hops > expected) return false;
        const std::vector<uint8_t> page = read(at, size);
        const uint32_t leaves = be32(page.data() + 4);
        if (leaves > (size - 8) / 4) return false;
        for (uint32_t i = 0; i < leaves; ++i)
            if (const uint32_t leaf = be32(page.data() + 8 + 4 * i);
                uint64_t{leaf} * size > fileSize && leaf > declared)
                return false;
        counted += 1 + leaves;
        trunk = be32(page.data());
    }
    return counted == expected;
}

// Copies `from` over `to` keeping its holes: a sparse file of gigabytes stays a few megabytes.
void copySparse(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const off_t size = ::lseek(in, 0, SEEK_END);
    std::vector<char> buffer(1 << 20);
    for (off_t data = ::lseek(in, 0, SEEK_DATA); data >= 0 && data < size;) {
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            const ssize_t got = ::pread(in, buffer.data(), std::min<off_t>(hole - at, 1 << 20), at);
            ASSERT_GT(got, 0);
            ASSERT_EQ(::pwrite(out, buffer.data(), static_cast<size_t>(got), at), got);
            at += got;
        }
        data = ::lseek(in, hole, SEEK_DATA);
    }
    ASSERT_EQ(::ftruncate(out, size), 0);
    ::close(in);
    ::close(out);
}

// A stored value with its kind, so that values of two kinds never compare equal.
std::string fieldOf(sqlite3_stmt* statement, int column) {
    const int type = sqlite3_column_type(statement, column);
    switch (type) {
        case SQLITE_INTEGER:
            return "i" + std::to_string(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT: {
            std::ostringstream out;
            out.precision(17);
            out << sqlite3_column_double(statement, column);
            return "r" + out.str();
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const char*>(
                type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                    : sqlite3_column_blob(statement, column));
            return (type == SQLITE_TEXT ? "t" : "b") +
                   std::string(bytes ? bytes : "",
                               static_cast<size_t>(sqlite3_column_bytes(statement, column)));
        }
        default:
            return "n";
    }
}

// Calls `each` with every row of `sql` on `db`; false where the statement does not run.
bool eachRow(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& each) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) each(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// The tables compared, each with the column whose value no other row of any table ever holds: a
// bundle's compressed bytes, an event's encoding, a metadata's encoding, a property's value (which
// names the property and the time it was set).
const std::map<std::string, std::string> kKeyColumn = {{"queue", "data"},
                                                       {"raw_events", "data"},
                                                       {"raw_events_metadata", "metadata"},
                                                       {"user_attributes", "value"}};

// Where a raw event names its metadata row among its columns.
constexpr int kMetadataColumn = 2;

struct Row {
    std::string table;
    int64_t rowid = 0;
    std::string values;  // every column, in the table's order
    bool live = false;
    // A raw event's metadata row, without which the library cannot bundle it: a repair that could
    // not read the metadata drops its raw events.
    std::optional<int64_t> metadata;
};

// Every row the library ever wrote into the file, by the value of its key column: those it holds now
// are live, those gone since (deleted, replaced) are not.
class History {
  public:
    // Reads every row of the compared tables of `file`, which holds them now.
    void see(const std::string& file) {
        for (auto& [key, row] : rows_) row.live = false;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        for (const auto& [table, key] : kKeyColumn)
            EXPECT_TRUE(eachRow(db, "SELECT rowid, " + key + ", * FROM " + table, [&](sqlite3_stmt* s) {
                Row& row = rows_[fieldOf(s, 1)];
                row = {table, sqlite3_column_int64(s, 0), valuesOf(s, 2), true, std::nullopt};
                if (table == "raw_events") row.metadata = sqlite3_column_int64(s, 2 + kMetadataColumn);
            })) << table;
        sqlite3_close(db);
    }
    const Row* find(const std::string& key) const {
        const auto found = rows_.find(key);
        return found == rows_.end() ? nullptr : &found->second;
    }
    int64_t live() const {
        return std::count_if(rows_.begin(), rows_.end(), [](const auto& entry) { return entry.second.live; });
    }

    static std::string valuesOf(sqlite3_stmt* statement, int from) {
        std::string values;
        for (int column = from; column < sqlite3_column_count(statement); ++column) {
            const std::string field = fieldOf(statement, column);
            values += std::to_string(field.size()) + ":" + field;
        }
        return values;
    }

  private:
    std::map<std::string, Row> rows_;
};

std::shared_ptr<ZDMPBMeasurementBundle> bundleOf(int64_t index, size_t padding, std::mt19937& random) {
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetString(bundle.get(), 14, "app");
    ZDMPBSetInt64(bundle.get(), 5, 1767225600000 + index);
    // Letters the compression cannot take back: a long bundle spills over pages of its own.
    std::string model = "bundle " + std::to_string(index) + " ";
    std::uniform_int_distribution<int> letter('a', 'z');
    for (size_t i = 0; i < padding; ++i) model += static_cast<char>(letter(random));
    ZDMPBSetString(bundle.get(), 10, model);
    return bundle;
}

Bytes readPage(const std::string& file, int64_t page, int64_t size) {
    Bytes bytes(static_cast<size_t>(size), 0);
    std::ifstream in(file, std::ios::binary);
    in.seekg((page - 1) * size);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    return bytes;
}

// What a damaged page holds instead: garbage of one byte, zeros, or noise.
Bytes garbage(int64_t size, std::mt19937& random) {
    Bytes bytes(static_cast<size_t>(size), 0);
    switch (random() % 3) {
        case 0:
            std::fill(bytes.begin(), bytes.end(), 0xAB);
            break;
        case 1:
            break;
        default:
            for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

struct Tally {
    int64_t files = 0, live = 0, ours = 0, theirs = 0, theirsGone = 0, withoutMetadata = 0;
    // Files whose freelist does not read, and the live rows sqlite's recovery kept of them that the
    // repair declined, unable to tell their pages from free ones.
    int64_t freelistUnread = 0, maybeFree = 0;
    // Live rows sqlite's recovery kept and the repair did not, for whatever reason.
    int64_t dropped = 0;
    // What went wrong, by file, table and how: the number of rows.
    std::map<std::string, int64_t> faults, byHow;
    // The files whose line says the loss of a table is not known, by table.
    std::map<std::string, int64_t> notKnown;
    int64_t faultyRows = 0;
    // Whole seconds each side took, and the most the repair held of the heap at once (its own blocks
    // and sqlite's, each at its peak).
    double oursSeconds = 0, theirsSeconds = 0;
    int64_t peak = 0;
    void fault(const std::string& file, const std::string& how) {
        ++faults[file + ": " + how];
        ++byHow[how];
        ++faultyRows;
    }
};

// The files of a kind are compared in shards of the seeds, each shard a test of its own, so that no
// test runs long on a loaded machine: shard k takes kSeedsPerShard seeds from k times as many on
// (more where more files than kShards shards of them are asked).
constexpr int kShards = 4;
constexpr int kSeedsPerShard = 50;

class RepairBesideRecovery : public Database {
  protected:
    // The shard of each kind's seeds this test compares; all of them where none is set.
    std::optional<int> shard_;

    void SetUp() override {
        ASSERT_EQ(commandOutput("sqlite3 -version >/dev/null 2>&1; echo $?"), "0\n|exit=0")
            << "sqlite3's shell is needed (./scripts/deps installs it)";
        // A shell that cannot load the page table (a sanitizer runtime it was not built with) recovers
        // nothing, and every comparison would pass against it.
        ASSERT_EQ(commandOutput("sqlite3 :memory: '.load " QUORVANE_PAGE_TABLE_LIBRARY
                                "' 'SELECT count(*) >= 0 FROM sqlite_dbpage' 2>&1"),
                  "1\n|exit=0")
            << "sqlite3's shell does not load " QUORVANE_PAGE_TABLE_LIBRARY;
        work_ = fs::path(path()).parent_path() / "side-by-side";
        fs::create_directories(work_);
        // What is compared is what the files hold, not what a power cut leaves of them: hundreds of
        // files are written without waiting for the disk.
        observeDiskSyncs([](int, bool) { return false; });
    }
    void TearDown() override { observeDiskSyncs(nullptr); }

    // The moments a file's making can be stopped at, to take what a kind of damage needs.
    struct Moments {
        std::function<void(const std::string& file)> beforeDeliveries;
        // The file as it stands before the last writes are merged into it from the log.
        std::function<void(const std::string& file)> beforeTheLastMerge;
    };

    // Makes the library's file through its own calls, from `seed`: bundles queued (some long enough
    // to spill over pages), raw events under two metadata rows, user properties; then bundles
    // delivered, raw events bundled, properties replaced and deleted, more of each written. The
    // file is closed (its log merged) and `history_` knows every row it ever held.
    void make(uint32_t seed, const Moments& moments = {}) {
        damaged_file::removeEveryFileOf(path());
        history_ = History();
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> some(0, 99);
        int64_t bundles = 0, events = 0;
        std::map<std::string, int> properties;  // name -> times set
        const auto queue = [&](ZDMDatabase& database, int count) {
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(database.insertBundle(
                    bundleOf(++bundles, some(random) < 6 ? 4000 + random() % 9000 : random() % 700, random)
                        .get(),
                    false));
        };
        const auto log = [&](ZDMDatabase& database, int count) {
            for (int i = 0; i < count; ++i) {
                ++events;
                Dictionary parameters;
                parameters.set("n", Value(events));
                const auto event =
                    ZDMEvent::initWithOrigin("app", false, "e" + std::to_string(events % 7),
                                             1767225600.0 + static_cast<double>(events), 0, parameters);
                ASSERT_TRUE(event);
                ASSERT_TRUE(database.insertRawEvent(event.get(), 1 + events % 2, false));
            }
        };
        const auto set = [&](ZDMDatabase& database, const std::string& name) {
            const int times = ++properties[name];
            const auto attribute = ZDMUserAttribute::initWithOrigin(
                "app", name, ZDMValue::initWithString(Value(name + " set " + std::to_string(times))), times);
            ASSERT_TRUE(attribute);
            ASSERT_TRUE(database.updateUserAttribute(attribute.get()));
        };
        {
            auto database = open();
            ASSERT_TRUE(database);
            ASSERT_TRUE(database->performUnitOfWork([&] {
                for (int64_t fingerprint : {1, 2}) {
                    auto metadata = bundleOf(fingerprint, 20, random);
                    ASSERT_TRUE(
                        database->insertIfNotExistsRawEventMetadata(*metadata->protoBuffer(), fingerprint));
                }
                queue(*database, 200 + static_cast<int>(random() % 300));
                log(*database, 300 + static_cast<int>(random() % 1200));
                for (int i = 0; i < 20 + static_cast<int>(random() % 30); ++i)
                    set(*database, "p" + std::to_string(i));
            }));
            history_.see(path());
        }
        if (moments.beforeDeliveries) moments.beforeDeliveries(path());
        auto database = open();
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->performUnitOfWork([&] {
            // Delivered as an upload deletes them: batches from the front of the queue and a few more.
            Value::Array delivered;
            const int64_t front = bundles * (20 + some(random) % 50) / 100;
            for (int64_t rowid = 1; rowid <= bundles; ++rowid)
                if (rowid <= front || some(random) < 15) delivered.push_back(Value(rowid));
            ASSERT_TRUE(database->deleteBundlesWithRowIDs(delivered));
            ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(events * (10 + some(random) % 60) / 100));
            for (const auto& [name, times] : std::map<std::string, int>(properties)) {
                if (some(random) < 30) {
                    set(*database, name);
                } else if (some(random) < 15) {
                    ASSERT_TRUE(database->deleteUserAttributeWithName(name));
                }
            }
            queue(*database, static_cast<int>(random() % 100));
            log(*database, static_cast<int>(random() % 300));
        }));
        history_.see(path());
        if (moments.beforeTheLastMerge) moments.beforeTheLastMerge(path());
        database.reset();
        // Nothing of the file is left in a log: the damage lands on the file as it stands.
        ASSERT_FALSE(fs::exists(path() + "-wal") && fs::file_size(path() + "-wal") > 0);
    }

    // Compares the repair of the damaged `file` with sqlite's recovery of a copy of it; `salvage` is
    // what the repair's line says.
    void compare(const std::string& what, const std::string& file, Tally& tally, ZDMSalvageTally& salvage) {
        ++tally.files;
        tally.live += history_.live();
        const std::string ours = (work_ / "repaired").string(), input = (work_ / "recovery-input").string();
        copySparse(recoveredFrom_.empty() ? file : recoveredFrom_, input);
        const bool freelist = freelistReads(file);
        if (!freelist) ++tally.freelistUnread;
        HeapMeter heap;
        heap.restart(INT64_MAX);
        sqlite3_memory_highwater(1);
        const auto started = std::chrono::steady_clock::now();
        int repaired = SQLITE_ERROR;
        {
            const HeapMeter::Activation activation(&heap);
            repaired = salvageReadableRows(file, ours, ZDMDatabase::whatADamagedFileGivesUp(), INT64_MAX,
                                           nullptr, &salvage);
        }
        const auto done = std::chrono::steady_clock::now();
        tally.oursSeconds += std::chrono::duration<double>(done - started).count();
        const int64_t peak = heap.peak() + sqlite3_memory_highwater(0);
        tally.peak = std::max(tally.peak, peak);
        if (peak >= int64_t{64} << 20) tally.fault(what, "repairs that held 64 MB or more of the heap");
        ASSERT_EQ(repaired, SQLITE_OK) << what;

        // What the repair kept: each row in its own table, with its row ID and values, and live.
        std::set<std::string> kept;
        std::set<int64_t> metadataKept;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(ours.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        for (const auto& [table, key] : kKeyColumn)
            eachRow(db, "SELECT rowid, " + key + ", * FROM " + table, [&](sqlite3_stmt* s) {
                const Row* row = history_.find(fieldOf(s, 1));
                const std::string where = "rows of " + table;
                if (!row)
                    tally.fault(what, where + " never written");
                else if (!row->live)
                    tally.fault(what, where + " not live");
                else if (row->table != table)
                    tally.fault(what, where + " belonging to " + row->table);
                else if (row->rowid != sqlite3_column_int64(s, 0) || row->values != History::valuesOf(s, 2))
                    tally.fault(what, where + " that differ from the rows written");
                else if (kept.insert(fieldOf(s, 1)).second) {
                    ++tally.ours;
                    if (table == "raw_events_metadata") metadataKept.insert(row->rowid);
                }
            });
        sqlite3_close(db);

        // What sqlite's recovery kept, wherever it put it (a table of its own, or the rows it found
        // without a table): a row counts by its key column's value, read whole.
        const auto recovering = std::chrono::steady_clock::now();
        const std::string sql = commandOutput(
            "sqlite3 '" + input + "' '.load " QUORVANE_PAGE_TABLE_LIBRARY "' .recover 2>/dev/null");
        tally.theirsSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - recovering).count();
        const size_t status = sql.rfind("|exit=");
        ASSERT_NE(status, std::string::npos);
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        char* message = nullptr;
        // The output may stop short (the shell ends it at a failure): what it wrote before counts.
        sqlite3_exec(db, sql.substr(0, status).c_str(), nullptr, nullptr, &message);
        sqlite3_free(message);
        std::vector<std::string> tables;
        eachRow(db, "SELECT name FROM sqlite_schema WHERE type = 'table'",
                [&](sqlite3_stmt* s) { tables.push_back(fieldOf(s, 0).substr(1)); });
        std::set<std::string> theirs;
        for (const std::string& table : tables)
            eachRow(db, "SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* s) {
                for (int column = 0; column < sqlite3_column_count(s); ++column) {
                    const int type = sqlite3_column_type(s, column);
                    if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;
                    const std::string key = fieldOf(s, column);
                    const Row* row = history_.find(key);
                    if (!row) continue;
                    if (!row->live) {
                        ++tally.theirsGone;
                    } else if (theirs.insert(key).second) {
                        ++tally.theirs;
                        if (!kept.contains(key)) ++tally.dropped;
                        if (row->metadata && !metadataKept.contains(*row->metadata) && !kept.contains(key))
                            ++tally.withoutMetadata;
                        else if (!freelist && !kept.contains(key))
                            ++tally.maybeFree;
                        else if (!kept.contains(key))
                            tally.fault(what, "rows of " + row->table +
                                                  " kept by sqlite's recovery and not by the repair");
                    }
                }
            });
        sqlite3_close(db);
    }

    using Damage =
        std::function<void(uint32_t seed, std::mt19937& random, const std::string& file, std::string& what)>;

    // Faults of a kind (their account, "rows of queue not live") that a kind of damage leaves where
    // the file cannot tell, each with the most rows it may cost over each shard's seeds (or any fewer
    // of them): more fails.
    using Allowed = std::map<std::string, std::array<int64_t, kShards>>;

    // What the repair is held to beyond keeping every live row sqlite's recovery keeps.
    enum class Held {
        AsSqlitesRecovery,
        // The damage leaves every row's page readable and reached: every live row is kept, and the
        // line counts none lost.
        EveryLiveRow,
        // Every live row the repair does not keep, its line counts.
        TheLineCountsEachRowLost,
    };

    // Runs `damage` on `files` files made from as many seeds and compares each. Where `only` is
    // given, only faults whose account holds it fail the test; those `allowed` lists fail it past
    // their count.
    void sideBySide(const std::string& kind, int files, const Damage& damage,
                    Held held = Held::AsSqlitesRecovery, const std::string& only = "",
                    const Allowed& allowed = {}) {
        Tally tally;
        const int block = std::max(kSeedsPerShard, (files + kShards - 1) / kShards);
        const int first = shard_ ? std::min(files, *shard_ * block) : 0;
        const int last = shard_ ? std::min(files, first + block) : files;
        for (int i = first; i < last; ++i) {
            const uint32_t seed = static_cast<uint32_t>(177000 + i);
            std::mt19937 random(seed * 7 + 1);
            std::string what = kind + " (seed " + std::to_string(seed) + ")";
            recoveredFrom_.clear();
            damage(seed, random, path(), what);
            if (HasFatalFailure()) return;
            const int64_t ours = tally.ours, dropped = tally.dropped;
            ZDMSalvageTally salvage;
            compare(what, path(), tally, salvage);
            if (HasFatalFailure()) return;
            const int64_t missing = history_.live() - (tally.ours - ours);
            // A live row the file still holds and the repair drops is counted, or the line says how
            // many rows were lost is not known (rows no page holds any more, it may not know of).
            if (salvage.uncounted.empty())
                for (int64_t row = salvage.unread; row < tally.dropped - dropped; ++row)
                    tally.fault(what, "live rows dropped beyond what the line counts");
            if (held == Held::AsSqlitesRecovery) continue;
            const int64_t said = held == Held::EveryLiveRow ? 0 : missing;
            for (int64_t row = said; row < missing; ++row)
                tally.fault(what, "live rows the repair did not keep");
            if (salvage.unread != said)
                tally.fault(what, "lines that count " + std::to_string(salvage.unread) +
                                      " rows unread where " + std::to_string(said) + " were");
            // Where the schema does not read whole, a table the writer declares and the file never
            // had may be said not known: true, if vague.
            for (const std::string& table : salvage.uncounted) ++tally.notKnown[table];
        }
        std::cout << kind << ": " << tally.files << " files, " << tally.live << " live rows; the repair kept "
                  << tally.ours << ", sqlite's recovery " << tally.theirs << " (and " << tally.theirsGone
                  << " rows not live); raw events the repair dropped with their metadata: "
                  << tally.withoutMetadata << "; files whose freelist does not read: " << tally.freelistUnread
                  << ", rows of them sqlite's recovery kept and the repair did not: " << tally.maybeFree
                  << "; seconds taken: the repair " << tally.oursSeconds << ", sqlite's recovery "
                  << tally.theirsSeconds << "; the repair's heap peak " << tally.peak << " bytes\n";
        for (const auto& [how, rows] : tally.byHow) std::cout << "  " << how << ": " << rows << "\n";
        for (const auto& [table, lines] : tally.notKnown)
            std::cout << "  lines that say the loss of " << table << " is not known: " << lines << "\n";
        EXPECT_EQ(tally.files, last - first);
        int shown = 0;
        int64_t faulty = 0;
        const auto allows = [&](const std::string& fault) {
            return std::any_of(allowed.begin(), allowed.end(),
                               [&](const auto& how) { return fault.ends_with(": " + how.first); });
        };
        // The counts hold for each shard's seeds, and for any fewer.
        if (shard_ && block == kSeedsPerShard)
            for (const auto& [how, most] : allowed) {
                const auto found = tally.byHow.find(how);
                EXPECT_LE(found == tally.byHow.end() ? 0 : found->second, most[*shard_])
                    << kind << ": " << how;
            }
        for (const auto& [fault, rows] : tally.faults) {
            if (fault.find(only) == std::string::npos || allows(fault)) continue;
            faulty += rows;
            if (++shown <= 30) ADD_FAILURE() << fault << ": " << rows;
        }
        EXPECT_EQ(faulty, 0) << kind << ", in " << shown << " groups";
    }

    // Makes the file from `seed` and loses a tenth to a half of the writes of its last checkpoint:
    // the disk acknowledged them and kept the pages as they were (a page past the file's old end
    // reads as the hole the lost write left).
    void loseAShareOfTheLastCheckpoint(uint32_t seed, std::mt19937& random, const std::string& file,
                                       std::string& what) {
        std::string before;
        make(seed, {{}, [&](const std::string& at) {
                        std::ifstream in(at, std::ios::binary);
                        before.assign(std::istreambuf_iterator<char>(in), {});
                    }});
        const int64_t size = pageSizeOf(file);
        const int64_t pages = static_cast<int64_t>(fs::file_size(file)) / size;
        std::vector<int64_t> written;
        for (int64_t page = 1; page <= pages; ++page) {
            const Bytes now = readPage(file, page, size);
            const size_t at = static_cast<size_t>((page - 1) * size);
            if (at >= before.size() || std::memcmp(now.data(), before.data() + at, now.size()) != 0)
                written.push_back(page);
        }
        ASSERT_FALSE(written.empty());
        std::shuffle(written.begin(), written.end(), random);
        const size_t lost = std::max<size_t>(1, written.size() * (10 + random() % 41) / 100);
        what += " " + std::to_string(lost) + " of " + std::to_string(written.size()) + " pages";
        for (size_t i = 0; i < lost; ++i) {
            const int64_t page = written[i];
            const size_t at = static_cast<size_t>((page - 1) * size);
            Bytes old(static_cast<size_t>(size), 0);
            if (at < before.size()) std::memcpy(old.data(), before.data() + at, old.size());
            writePage(file, page, old);
        }
    }

    fs::path work_;
    History history_;
    // Where sqlite's recovery is given another file than the repair (the same damage, without what
    // costs it hours and gives it no row).
    std::string recoveredFrom_;
};

}  // namespace

// Each kind's seeds, a shard a test.
class RepairBesideRecoveryInShards : public RepairBesideRecovery, public testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        shard_ = GetParam();
        RepairBesideRecovery::SetUp();
    }
};

// A few files, compared in one test.
class RepairBesideRecoveryOfSixFiles : public RepairBesideRecovery {};

TEST_P(RepairBesideRecoveryInShards, OnePageShort) {
    sideBySide("one page short", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937&, const std::string& file, std::string&) {
                   make(seed);
                   const int64_t size = pageSizeOf(file);
                   fs::resize_file(file, fs::file_size(file) - static_cast<uintmax_t>(size));
               });
}

TEST_P(RepairBesideRecoveryInShards, CutAtARandomPage) {
    sideBySide("cut at a random page", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
                   make(seed);
                   const int64_t size = pageSizeOf(file);
                   const int64_t pages = static_cast<int64_t>(fs::file_size(file)) / size;
                   const int64_t kept = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(pages - 1));
                   what += " at page " + std::to_string(kept);
                   fs::resize_file(file, static_cast<uintmax_t>(kept * size));
               });
}

TEST_P(RepairBesideRecoveryInShards, TheSchemaPageOverwritten) {
    sideBySide("the schema's page overwritten", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
                   make(seed);
                   auto leaves = damaged_file::pagesOf(file, "sqlite_schema", "leaf");
                   ASSERT_FALSE(leaves.empty());
                   const int64_t size = pageSizeOf(file);
                   const auto& leaf = leaves[random() % leaves.size()];
                   what += " page " + std::to_string(leaf.number);
                   writePage(file, leaf.number, garbage(size, random));
               });
}

// The header and the schema's root go with page 1: the repair decides the page size and finds the
// schema's leaf by what it holds.
TEST_P(RepairBesideRecoveryInShards, PageOneOverwritten) {
    sideBySide(
        "page 1 overwritten", kFilesOfEachKind,
        [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string&) {
            make(seed);
            writePage(file, 1, garbage(pageSizeOf(file), random));
        },
        Held::EveryLiveRow);
}

TEST_P(RepairBesideRecoveryInShards, TheQueueRootPutBackAfterDeliveries) {
    sideBySide("the queue's root put back after deliveries", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937&, const std::string& file, std::string& what) {
                   int64_t root = 0;
                   Bytes before;
                   make(seed, {[&](const std::string& at) {
                                   root = damaged_file::rootOf(at, "queue");
                                   before = readPage(at, root, pageSizeOf(at));
                               },
                               {}});
                   what += " page " + std::to_string(root);
                   writePage(file, root, before);
               });
}

TEST_P(RepairBesideRecoveryInShards, AQueuePageOverAnotherTablesRoot) {
    sideBySide("a queue page over another table's root", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
                   make(seed);
                   const auto leaves = damaged_file::pagesOf(file, "queue", "leaf");
                   ASSERT_FALSE(leaves.empty());
                   const std::string others[] = {"user_attributes", "raw_events", "raw_events_metadata"};
                   const std::string& other = others[random() % 3];
                   const int64_t size = pageSizeOf(file);
                   const auto& leaf = leaves[random() % leaves.size()];
                   const int64_t root = damaged_file::rootOf(file, other);
                   what += " leaf " + std::to_string(leaf.number) + " over " + other + "'s root " +
                           std::to_string(root);
                   writePage(file, root, readPage(file, leaf.number, size));
               });
}

// A file the repair wrote is laid out as the library's own once the library opened it: page 1 an
// interior page over the leaves that hold every declaration. Then bundles are delivered, raw events
// bundled, properties replaced, more of each written (pages freed and taken again), and page 1 or
// one of those leaves is overwritten: no row is lost.
TEST_P(RepairBesideRecoveryInShards, ARepairedFilesSchemaPageOverwritten) {
    sideBySide(
        "a repaired file's schema page overwritten", kFilesOfEachKind,
        [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
            make(seed, {[&](const std::string& at) {
                            // An index's page overwritten: the next open repairs the file, and an
                            // index holds no row.
                            const auto roots = RawFile(at).rows(
                                "SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND rootpage > 0");
                            ASSERT_FALSE(roots.empty());
                            overwritePage(at, number(roots[random() % roots.size()]));
                        },
                        {}});
            const auto interior = pagesOf(file, "sqlite_schema", "internal");
            ASSERT_EQ(interior.size(), 1u) << "the file was not repaired";
            ASSERT_EQ(interior[0].number, 1);
            std::vector<int64_t> schema = {1};
            for (const Page& leaf : pagesOf(file, "sqlite_schema", "leaf")) schema.push_back(leaf.number);
            const int64_t page = schema[random() % schema.size()];
            what += " page " + std::to_string(page) + " of " + std::to_string(schema.size());
            writePage(file, page, garbage(pageSizeOf(file), random));
        },
        Held::EveryLiveRow);
}

// The freelist made to list a table's root: a page its first trunk lists written over with it, or
// the header naming it as that trunk. No delete frees a root while the schema names it: every live
// row is kept, and the free pages the list no longer names give back no deleted row.
TEST_P(RepairBesideRecoveryInShards, AFreelistListingATablesRoot) {
    sideBySide(
        "a freelist listing a table's root", kFilesOfEachKind,
        [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
            make(seed);
            const std::string tables[] = {"user_attributes", "queue", "raw_events", "raw_events_metadata"};
            const std::string& table = tables[random() % 4];
            const auto root = static_cast<uint32_t>(damaged_file::rootOf(file, table));
            const auto put = [&](Bytes& bytes, size_t at) {
                for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(root >> (24 - 8 * i));
            };
            const int64_t size = pageSizeOf(file);
            Bytes header = readPage(file, 1, size);
            const uint32_t trunk = be32(header.data() + 32);
            Bytes list = trunk ? readPage(file, trunk, size) : Bytes();
            const uint32_t listed = trunk ? be32(list.data() + 4) : 0;
            if (listed > 0 && random() % 2) {
                const uint32_t entry = static_cast<uint32_t>(random() % listed);
                what += " entry " + std::to_string(entry) + " of " + std::to_string(listed);
                put(list, 8 + 4 * size_t{entry});
                writePage(file, trunk, list);
            } else {
                what += " as the first trunk";
                put(header, 32);
                writePage(file, 1, header);
            }
            what += ": " + table + "'s root " + std::to_string(root);
        },
        Held::EveryLiveRow);
}

// Two bundles queued long enough to spill over several pages each, then one long bundle's overflow
// chain made to loop (a page before its last pointing back at one of the chain's, itself included),
// the file grown to 4 GB, sparse, its header counting every page: the repair holds no more of the
// heap than for a file of megabytes, and the bundle whose chain loops is the one row it loses, and
// counts.
TEST_P(RepairBesideRecoveryInShards, ALoopingChainInAFourGigabyteFile) {
    sideBySide(
        "a looping overflow chain in a 4 GB file", kFilesOfEachKind,
        [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
            make(seed);
            {
                auto database = open();
                ASSERT_TRUE(database);
                for (int64_t index : {1000000, 1000001})
                    ASSERT_TRUE(database->insertBundle(
                        bundleOf(index, 20000 + random() % 20000, random).get(), false));
            }
            history_.see(file);
            const int64_t size = pageSizeOf(file);
            std::vector<std::vector<int64_t>> chains;
            for (const std::string& head :
                 RawFile(file).rows("SELECT pageno FROM dbstat WHERE name = 'queue' AND "
                                    "pagetype = 'overflow' AND path LIKE '%+000000'")) {
                std::vector<int64_t> chain = {number(head)};
                for (Bytes page = readPage(file, chain.back(), size); be32(page.data()) != 0;
                     page = readPage(file, chain.back(), size))
                    chain.push_back(be32(page.data()));
                if (chain.size() > 1) chains.push_back(chain);
            }
            ASSERT_FALSE(chains.empty());
            const std::vector<int64_t>& chain = chains[random() % chains.size()];
            const size_t from = random() % (chain.size() - 1), to = random() % (from + 1);
            Bytes page = readPage(file, chain[from], size);
            for (int i = 0; i < 4; ++i) page[i] = static_cast<uint8_t>(chain[to] >> (24 - 8 * i));
            writePage(file, chain[from], page);
            what += " page " + std::to_string(from + 1) + " of " + std::to_string(chain.size()) +
                    " pointing at page " + std::to_string(to + 1);
            // sqlite's recovery reads each of the million pages of zeros the growth adds, which hold no
            // row, for minutes a file: it is given the file as it was before it grew.
            recoveredFrom_ = (work_ / "before-growth").string();
            fs::copy_file(file, recoveredFrom_, fs::copy_options::overwrite_existing);
            constexpr uint64_t kFourGigabytes = uint64_t{4} << 30;
            fs::resize_file(file, kFourGigabytes);
            Bytes first = readPage(file, 1, size);
            const auto pages = static_cast<uint32_t>(kFourGigabytes / static_cast<uint64_t>(size));
            for (int i = 0; i < 4; ++i) first[28 + i] = static_cast<uint8_t>(pages >> (24 - 8 * i));
            writePage(file, 1, first);
        },
        Held::TheLineCountsEachRowLost);
}

// Where a checkpoint lost some of its writes, a live row may be left only on its page as it was
// before: a page that now also spans rows of a leaf the tree took (rows moved between pages as the
// tree settled), or one whose long rows' chains were written again for rows of now. Over the
// kind's first six files: every live row sqlite's recovery keeps, the repair keeps (where the
// freelist does not read, no page that may be free is read, as in every kind).
TEST_F(RepairBesideRecoveryOfSixFiles, ACheckpointsLostWritesCostNoLiveRowSqlitesRecoveryKeeps) {
    sideBySide(
        "a tenth to a half of a checkpoint's writes lost, of 6 files", std::min(kFilesOfEachKind, 6),
        [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
            loseAShareOfTheLastCheckpoint(seed, random, file, what);
        },
        Held::AsSqlitesRecovery, "kept by sqlite's recovery and not by the repair");
}

// Over 200 files (four shards of 50), what the file cannot tell is held to what it costs today in
// each shard; anything else fails (a row in a table it was not in, a row that differs from the row
// written, a live row dropped by
// another cause). Lost writes leave pages of rows since deleted or replaced that nothing in the file
// tells from current ones: the repair keeps rows that are not live (delivered bundles, bundled raw
// events, old values of user properties) and, now and then, a long row whose chain runs into a page
// written since. And it keeps fewer rows than sqlite's recovery of some files: a live row left only on
// a page the newest freelist holds beside rows deleted with it; on a leaf no damage of its tree can
// own (its tree read whole, or the leaves taken spanning its rows), whose rows may be deleted ones;
// past the page count of a page 1 that lost its write; or where no tree shows damage at all.
// The line names a table not known wherever a leaf taken for no table holds a row of its shape that
// the copy lacks (a page another tree points at, or one no tree claims where the freelist does not
// read). What it still leaves uncounted is where no tree shows damage: a leaf that lost its write
// reads whole within its parent's bounds, holding rows since deleted, while the live rows of its span
// stand on a page the newest freelist holds, or on one no tree claims that the repair, finding no
// damage, never maps. Nothing in such a file differs from a sound one with deleted rows on free pages.
TEST_P(RepairBesideRecoveryInShards, ATenthToAHalfOfACheckpointsWritesLost) {
    sideBySide("a tenth to a half of a checkpoint's writes lost", kFilesOfEachKind,
               [&](uint32_t seed, std::mt19937& random, const std::string& file, std::string& what) {
                   loseAShareOfTheLastCheckpoint(seed, random, file, what);
               },
               Held::AsSqlitesRecovery, "",
               {{"rows of queue kept by sqlite's recovery and not by the repair", {73, 63, 96, 80}},
                {"live rows dropped beyond what the line counts", {8, 2, 76, 9}},
                {"rows of raw_events kept by sqlite's recovery and not by the repair", {88, 127, 121, 140}},
                {"rows of queue not live", {1400, 2221, 1890, 1922}},
                {"rows of raw_events not live", {1410, 2171, 2508, 3168}},
                {"rows of user_attributes not live", {151, 172, 119, 159}},
                {"rows of queue never written", {5, 4, 4, 7}}});
}

INSTANTIATE_TEST_SUITE_P(Shards, RepairBesideRecoveryInShards, testing::Range(0, kShards));
