// The measurement database over real sqlite files that are damaged, held by another connection or
// killed between the steps of their repair: a damaged file is set aside with what reads of its
// events and user properties carried into the new one, and the notes of held events tell a passing
// failure from a lasting one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/tests/DamagedFile.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "testing/DiskSyncs.h"

namespace fs = std::filesystem;
using namespace damaged_file;

namespace {

constexpr int kQueued = 300, kRawEvents = 20, kUserProperties = 5;

// What the line of the copy says: the rows it copied, those it could not read, and the rest.
struct Said {
    int64_t copied = -1, unread = -1;
    std::string rest;
};

Said saidOf(const std::string& line) {
    const std::string copiedAfter = "in the new one: ", unreadAfter = "rows that could not be read: ";
    Said said;
    const size_t copied = line.find(copiedAfter), unread = line.find(unreadAfter);
    if (copied == std::string::npos || unread == std::string::npos) return said;
    said.copied = number(line.substr(copied + copiedAfter.size()));
    const size_t digits = unread + unreadAfter.size();
    said.unread = number(line.substr(digits));
    said.rest = line.substr(line.find_first_not_of("0123456789", digits) == std::string::npos
                                ? line.size()
                                : line.find_first_not_of("0123456789", digits));
    return said;
}

class DamagedDatabase : public Database {
  protected:
    // A database whose queue spans many pages, with raw events under one metadata row, user
    // properties and one note of a held event.
    void fill() {
        ASSERT_TRUE(open());
        RawFile file(path());
        file.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kQueued) +
                  ") INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(100), i FROM n");
        file.exec("INSERT INTO raw_events_metadata VALUES (7, x'0102')");
        file.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRawEvents) +
                  ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                  "SELECT 'e' || i, i, 7, x'03' FROM n");
        file.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kUserProperties) +
                  ") INSERT INTO user_attributes (name, set_timestamp, value) SELECT 'p' || i, i, i FROM n");
        file.exec(held_records_sql::kCreate);
        file.exec("INSERT INTO held_records_stored VALUES (11, 0)");
    }
    void removeEveryFile() const { damaged_file::removeEveryFileOf(path()); }
    // The damaged files kept aside; the write-ahead log of one goes along beside it, unmerged.
    std::vector<std::string> asideCopies() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
            if (const std::string name = entry.path().string();
                name.starts_with(path() + ".corrupt-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
                found.push_back(name);
        return found;
    }
};

struct Kept {
    int64_t queued = kQueued, metadata = 1, rawEvents = kRawEvents, userProperties = kUserProperties,
            notes = 1;
    int64_t unread = 0;
    std::string rest;  // what the line says past the count
    int64_t copied() const { return queued + metadata + rawEvents + userProperties + notes; }
};

const std::string kNotKnown =
    " could not be read is not known (the damage leaves no readable row to bound it)";

}  // namespace

// A page of the queue, of a table beside it, or of one row is overwritten: the next open keeps the
// damaged file aside and starts from what reads of it, and one line counts the rows copied and
// those that could not be read (a row that reads but that its table refuses among them), saying so
// where the damage leaves their number unknown.
TEST_F(DamagedDatabase, WhatStillReadsOfADamagedFileGoesIntoTheNewOne) {
    const struct {
        const char* name;
        std::function<Kept(const std::string& file)> damage;
    } cases[] = {
        {"a leaf in the middle of the queue",
         [](const std::string& file) {
             const auto leaves = pagesOf(file, "queue", "leaf");
             EXPECT_GE(leaves.size(), 5u);
             const Page middle = leaves.at(leaves.size() / 2);
             overwritePage(file, middle.number);
             Kept kept;
             kept.queued = kQueued - middle.cells;
             kept.unread = middle.cells;
             return kept;
         }},
        {"the root of the notes beside the queue",
         [](const std::string& file) {
             overwritePage(file, rootOf(file, held_records_sql::kTable));
             return Kept{.notes = 0,
                         .rest = std::string("; how many rows of ") + held_records_sql::kTable + kNotKnown};
         }},
        // Every leaf under it reads, and every page of the file is explained: nothing was lost.
        {"the root of the queue",
         [](const std::string& file) {
             overwritePage(file, rootOf(file, "queue"));
             return Kept{};
         }},
        {"the root of the raw events' metadata",
         [](const std::string& file) {
             overwritePage(file, rootOf(file, "raw_events_metadata"));
             return Kept{.metadata = 0,
                         .rawEvents = 0,
                         .unread = kRawEvents,
                         .rest = "; how many rows of raw_events_metadata" + kNotKnown};
         }},
        {"a user property its table refuses, beside a damaged leaf of the queue",
         [](const std::string& file) {
             // A row whose value the damage left NULL, which the table's declaration refuses.
             const auto declare = [&](const std::string& from, const std::string& to) {
                 RawFile(file).exec(
                     "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '" + from +
                     "', '" + to + "') WHERE name = 'user_attributes'");
             };
             declare("value BLOB NOT NULL", "value BLOB");
             RawFile(file).exec(
                 "INSERT INTO user_attributes (name, set_timestamp, value) VALUES ('n', 1, NULL)");
             declare("value BLOB", "value BLOB NOT NULL");
             const Page middle = pagesOf(file, "queue", "leaf").at(2);
             overwritePage(file, middle.number);
             Kept kept;
             kept.queued = kQueued - middle.cells;
             kept.unread = middle.cells + 1;
             return kept;
         }},
        // A chain that goes on past its payload is not the one the row wrote.
        {"the last overflow page of one queued row",
         [](const std::string& file) {
             RawFile(file).exec(
                 "INSERT INTO queue (data, bundle_end_timestamp) VALUES (randomblob(20000), 0)");
             const auto overflow = pagesOf(file, "queue", "overflow");
             EXPECT_FALSE(overflow.empty());
             if (!overflow.empty()) overwritePage(file, overflow.back().number);
             Kept kept;
             kept.unread = 1;
             return kept;
         }},
        {"an overflow page of one queued row",
         [](const std::string& file) {
             RawFile(file).exec(
                 "INSERT INTO queue (data, bundle_end_timestamp) VALUES (randomblob(20000), 0)");
             const auto overflow = pagesOf(file, "queue", "overflow");
             EXPECT_FALSE(overflow.empty());
             if (!overflow.empty()) overwritePage(file, overflow.front().number);
             Kept kept;
             kept.unread = 1;
             return kept;
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFile();
        fill();
        const Kept kept = damage.damage(path());
        const size_t aside = messagesOf(34024).size(), said = messagesOf(34027).size();

        auto database = open();
        ASSERT_TRUE(database);
        EXPECT_EQ(asideCopies().size(), 1u);
        EXPECT_EQ(messagesOf(34024).size(), aside + 1);
        EXPECT_EQ(rowsOf(path(), "queue"), kept.queued);
        EXPECT_EQ(rowsOf(path(), "raw_events_metadata"), kept.metadata);
        EXPECT_EQ(rowsOf(path(), "raw_events"), kept.rawEvents);
        EXPECT_EQ(rowsOf(path(), "user_attributes"), kept.userProperties);
        EXPECT_EQ(rowsOf(path(), held_records_sql::kTable), kept.notes);
        EXPECT_EQ(RawFile(path()).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        const auto lines = messagesOf(34027);
        ASSERT_EQ(lines.size(), said + 1);
        const Said counted = saidOf(lines.back());
        EXPECT_EQ(counted.copied, kept.copied()) << lines.back();
        EXPECT_EQ(counted.unread, kept.unread) << lines.back();
        EXPECT_EQ(counted.rest, kept.rest) << lines.back();
    }
}

// The repair of a damaged file cut short by a kill at each of its steps: the copy half made, the
// copy whole but the damaged file not yet aside, the damaged file aside but the copy not yet in its
// place. The next open goes on from there: every row that reads is there once, the damaged file is
// kept aside once, and nothing of the repair is left beside the database.
TEST_F(DamagedDatabase, ARepairCutShortAtAnyStepIsFinishedByTheNextOpen) {
    const struct {
        const char* name;
        bool damaged;        // the database still stands damaged at its place
        bool copyBeside;     // a whole copy stands beside it
        bool halfCopy;       // a copy cut short stands beside it
        bool setAsideByNow;  // the open sets the file aside (now, not before the kill)
    } cases[] = {
        {"killed while copying", true, false, true, true},
        {"killed before the damaged file went aside", true, true, false, true},
        {"killed before the copy took its place", false, true, false, false},
        {"a copy beside a sound file", false, false, true, false},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        removeEveryFile();
        fill();
        int64_t damagedCells = 0;
        if (step.damaged || step.copyBeside) {
            const auto leaves = pagesOf(path(), "queue", "leaf");
            ASSERT_GE(leaves.size(), 5u);
            const Page middle = leaves.at(leaves.size() / 2);
            if (step.copyBeside) {
                RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
                // What the copy holds when the kill came: a file of the tables copied, here whole.
                fs::copy_file(path(), path() + ".salvaged");
            }
            overwritePage(path(), middle.number);
            damagedCells = middle.cells;
            if (!step.damaged) {
                for (const char* suffix : {"", "-wal", "-shm"})
                    if (fs::exists(path() + suffix))
                        fs::rename(path() + suffix, path() + ".corrupt-1" + suffix);
            }
        }
        if (step.halfCopy) {
            std::ofstream(path() + ".salvaging") << "the first pages of a copy";
            std::ofstream(path() + ".salvaging-journal") << "a journal of the copy";
        }
        const size_t aside = messagesOf(34024).size();

        auto database = open();
        ASSERT_TRUE(database);
        // Taken from the damaged file now, or from the copy made before the kill of the file then
        // still whole.
        const int64_t expected = step.damaged ? kQueued - damagedCells : kQueued;
        EXPECT_EQ(rowsOf(path(), "queue"), expected);
        EXPECT_EQ(RawFile(path()).rows("SELECT count(DISTINCT rowid) FROM queue"),
                  std::vector<std::string>{std::to_string(expected)});
        EXPECT_EQ(rowsOf(path(), "raw_events"), kRawEvents);
        EXPECT_EQ(asideCopies().size(), step.damaged || step.copyBeside ? 1u : 0u);
        EXPECT_EQ(messagesOf(34024).size(), aside + (step.setAsideByNow ? 1 : 0));
        for (const char* left : {".salvaging", ".salvaging-journal", ".salvaged"})
            EXPECT_FALSE(fs::exists(path() + left)) << left;
    }
}

namespace {
// The write-ahead log of a transaction on `file`, as a process that ended in it left it; the file
// itself is back in its own journal mode, with the transaction in it.
std::string writeAheadLogOf(const std::string& file, const std::string& sql) {
    std::string log;
    {
        RawFile raw(file);
        raw.rows("PRAGMA journal_mode = WAL");
        raw.exec("PRAGMA wal_autocheckpoint = 0");
        raw.exec(sql);
        std::ifstream in(file + "-wal", std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    RawFile(file).rows("PRAGMA journal_mode = DELETE");
    return log;
}

// The file system's own mark that refuses a file's move and removal: false where the file system
// or the process's rights do not allow it.
bool markUnchangeable(const std::string& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    marked = marked && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return marked;
}

// Where the log goes, and what it holds, once the repair has its copy beside the damaged file.
struct StuckLog {
    std::string at, copy, log;
    bool put = false;
};
StuckLog stuckLog;

// At the first sync once the copy stands: the log appears at the file's name, and can neither be
// moved nor removed.
bool putAStuckLogBesideTheCopy(int, bool) {
    if (!stuckLog.put && fs::exists(stuckLog.copy)) {
        stuckLog.put = true;
        std::ofstream(stuckLog.at, std::ios::binary) << stuckLog.log;
        EXPECT_TRUE(markUnchangeable(stuckLog.at, true));
    }
    return true;
}
}  // namespace

// The damaged file went aside, but a write-ahead log at its name could neither go along nor be
// removed: the copy does not take the name, where the log would be played into it, and every open
// fails while the log stays (or the copy cannot move); once they can, the log goes aside and the
// next open puts the copy in its place with every row that read.
TEST_F(DamagedDatabase, ACopyTakesTheNameOnlyOnceNoLogOfTheDamagedFileStandsThere) {
    fill();
    const std::string probe = path() + ".probe";
    std::ofstream(probe).close();
    const bool markable = markUnchangeable(probe, true) && markUnchangeable(probe, false);
    fs::remove(probe);
    if (!markable) GTEST_SKIP() << "the file system or the process's rights refuse the immutable mark";
    const std::string log = writeAheadLogOf(path(),
                                            "UPDATE queue SET retry_count = 1 WHERE rowid % 50 = 0; UPDATE "
                                            "user_attributes SET value = 'x'");
    ASSERT_FALSE(log.empty());
    const Page middle = pagesOf(path(), "queue", "leaf").at(2);
    overwritePage(path(), middle.number);
    stuckLog = {path() + "-wal", path() + ".salvaged", log};
    const std::shared_ptr<void> syncsAsBefore(nullptr, [](void*) { observeDiskSyncs(nullptr); });
    const std::shared_ptr<void> removable(nullptr, [](void*) {
        markUnchangeable(stuckLog.at, false);
        markUnchangeable(stuckLog.copy, false);
    });
    observeDiskSyncs(putAStuckLogBesideTheCopy);
    Error error;
    EXPECT_FALSE(ZDMDatabase::initWithDatabaseName(kDatabaseName, midnight_, &error));
    ASSERT_TRUE(stuckLog.put);
    EXPECT_EQ(asideCopies().size(), 1u);
    EXPECT_TRUE(ZDMSqliteStore::isDamage(error)) << error.description;
    observeDiskSyncs(nullptr);
    error = Error();
    EXPECT_FALSE(ZDMDatabase::initWithDatabaseName(kDatabaseName, midnight_, &error))
        << "opened while the log still stands";
    EXPECT_NE(error.description.find("Could not remove the journal of the damaged database"),
              std::string::npos)
        << error.description;

    // Nor while the copy cannot be moved.
    ASSERT_TRUE(markUnchangeable(stuckLog.at, false));
    ASSERT_TRUE(markUnchangeable(stuckLog.copy, true));
    EXPECT_FALSE(ZDMDatabase::initWithDatabaseName(kDatabaseName, midnight_, &error))
        << "opened while the copy cannot take its place";
    ASSERT_TRUE(markUnchangeable(stuckLog.copy, false));

    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_EQ(rowsOf(path(), "queue"), kQueued - middle.cells);
    EXPECT_EQ(rowsOf(path(), "user_attributes"), kUserProperties);
    EXPECT_EQ(RawFile(path()).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(asideCopies().size(), 1u);
    std::vector<std::string> logsAside;
    for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
        if (entry.path().string().starts_with(stuckLog.at + ".corrupt-")) logsAside.push_back(entry.path());
    ASSERT_EQ(logsAside.size(), 1u) << "the log kept aside";
    std::ifstream aside(logsAside.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), log);
}

namespace {
// Another connection holding the file's write lock, as a program in the middle of a transaction
// does, until it lets go.
class WriteHolder {
  public:
    explicit WriteHolder(const std::string& file) : raw_(file) {
        raw_.exec("BEGIN IMMEDIATE");
        raw_.exec("CREATE TABLE IF NOT EXISTS holder (x)");
    }
    ~WriteHolder() { raw_.exec("ROLLBACK"); }

  private:
    RawFile raw_;
};

class HeldEventNotes : public DamagedDatabase {
  protected:
    size_t said(int64_t code) { return messagesOf(code).size(); }
    // The notes table of the file stands in another shape: every note fails for good.
    void reshapeNotes() {
        RawFile(path()).exec(
            "DROP TABLE IF EXISTS held_records_stored; CREATE TABLE held_records_stored (note TEXT)");
    }
    bool noteInAUnit(ZDMDatabase& database, uint64_t record) {
        bool noted = false;
        database.performUnitOfWork([&] { noted = database.noteHeldRecordStored(record); });
        return noted;
    }
    ShortBusyWait shortWait_;
};
}  // namespace

// A note that another connection keeps out of reach fails for a passing reason: it is refused for
// now, nothing is said of the notes, and once the file is free every note reads and writes again.
TEST_F(HeldEventNotes, ANoteOutOfReachIsWaitedForAndNotTakenAsLost) {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(noteInAUnit(*database, 42));
    {
        WriteHolder holder(path());
        Error error;
        EXPECT_FALSE(database->noteHeldRecordStored(43, &error));
        EXPECT_TRUE(ZDMSqliteStore::isBusy(error)) << error.description;
        database->setFailingNotesAside();
    }
    EXPECT_EQ(database->heldRecordStored(42), std::optional<bool>(true));
    EXPECT_TRUE(noteInAUnit(*database, 43));
    EXPECT_EQ(database->heldRecordStored(43), std::optional<bool>(true));
    for (const int64_t code : {12057, 12058, 12059}) EXPECT_EQ(said(code), 0u) << code;
}

// Notes in another shape fail for good: the first failure says so once, every later question is
// answered "not written" without asking the table again, and the table is set aside only once the
// unit around has ended; a busy file leaves the setting aside for the next try, which drops it.
// Notes written after that go into a table made anew.
TEST_F(HeldEventNotes, NotesThatFailForGoodAreDecidedOnceAndSetAsideOutsideAnyUnit) {
    for (const bool busyAtFirst : {false, true}) {
        SCOPED_TRACE(busyAtFirst ? "the file busy at the first try" : "the file free");
        removeEveryFile();
        auto database = open();
        ASSERT_TRUE(database);
        const size_t decided = said(12057), dropped = said(12058);
        ASSERT_TRUE(noteInAUnit(*database, 42));
        reshapeNotes();
        database->performUnitOfWork([&] {
            EXPECT_EQ(database->heldRecordStored(42), std::optional<bool>(false));
            EXPECT_EQ(database->heldRecordStored(43), std::optional<bool>(false));
            EXPECT_TRUE(database->noteHeldRecordStored(44));
            EXPECT_TRUE(database->forgetHeldRecordsStored({42}));
            database->setFailingNotesAside();
            EXPECT_EQ(said(12058), dropped);
        });
        EXPECT_EQ(said(12057), decided + 1);
        if (busyAtFirst) {
            WriteHolder holder(path());
            database->setFailingNotesAside();
            EXPECT_EQ(said(12058), dropped);
        }
        database->setFailingNotesAside();
        EXPECT_EQ(said(12058), dropped + 1);
        EXPECT_EQ(said(12059), 0u);
        EXPECT_TRUE(noteInAUnit(*database, 45));
        EXPECT_EQ(database->heldRecordStored(45), std::optional<bool>(true));
        EXPECT_EQ(RawFile(path()).rows("SELECT record FROM held_records_stored"),
                  std::vector<std::string>{"45"});
    }
}

// Notes whose table can neither be dropped (its root page damaged) nor renamed (a view of the file
// names a table that is not there) are given up for the run: said once, and every event after is
// written without a note and without asking the table again.
TEST_F(HeldEventNotes, NotesThatCannotBeSetAsideAreGivenUpOnceForTheRun) {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(noteInAUnit(*database, 42));
    RawFile(path()).exec("CREATE VIEW broken AS SELECT * FROM missing_table");
    overwritePage(path(), rootOf(path(), held_records_sql::kTable));
    // A commit of another connection, so that this one reads the file afresh.
    RawFile(path()).exec("CREATE TABLE other (x)");
    for (int event = 0; event < 3; ++event) {
        SCOPED_TRACE(event);
        EXPECT_EQ(database->heldRecordStored(42), std::optional<bool>(false));
        EXPECT_TRUE(noteInAUnit(*database, 50 + event));
        database->setFailingNotesAside();
        EXPECT_TRUE(database->forgetHeldRecordsStored({42}));
    }
    EXPECT_EQ(said(12057), 1u);
    EXPECT_EQ(said(12059), 1u);
    EXPECT_EQ(said(12058), 0u);
    EXPECT_EQ(said(12056), 0u);
}

// A held record written tells so twice, by its note and by the raw events written from it, and
// stays written while the file shows it: where the note is lost (deleted, the notes' root page
// overwritten and the file set aside with what reads of it, the notes in another shape, a file
// made before raw events carried their record, which gains the column at open) its raw events
// answer; where its raw events are lost with a damaged page, it is not written any more and its
// event goes again; once they are bundled, its note answers alone. A record whose event left no
// raw event is known by its note alone; an event written from no record carries none.
TEST_F(HeldEventNotes, AHeldRecordIsWrittenWhileTheFileShowsWhatItWrote) {
    const struct {
        const char* name;
        bool madeBefore;  // the file's raw events had no column for their held record
        std::function<void(ZDMDatabase&)> lose;
        bool withRawEvents, withNoRawEvent;  // whether each record counts as written after
    } cases[] = {
        {"the note deleted", false,
         [this](ZDMDatabase&) { RawFile(path()).exec("DELETE FROM held_records_stored WHERE record = 42"); },
         true, true},
        {"the notes' root page overwritten", false,
         [this](ZDMDatabase&) { overwritePage(path(), rootOf(path(), held_records_sql::kTable)); }, true,
         false},
        {"the notes in another shape", false, [this](ZDMDatabase&) { reshapeNotes(); }, true, false},
        {"a file made before the column", true,
         [this](ZDMDatabase&) { RawFile(path()).exec("DELETE FROM held_records_stored WHERE record = 42"); },
         true, true},
        {"the raw events' root page overwritten", false,
         [this](ZDMDatabase&) { overwritePage(path(), rootOf(path(), "raw_events")); }, false, true},
        {"the raw events bundled", false,
         [this](ZDMDatabase& database) {
             const auto notes = [this] {
                 return RawFile(path()).rows("SELECT record || ':' || row FROM held_records_stored");
             };
             // The note names the newest raw event written from its record.
             EXPECT_TRUE(database.deleteRawEventsWithMaxRowID(1));
             EXPECT_EQ(notes(), (std::vector<std::string>{"42:2", "43:0"}));
             EXPECT_TRUE(database.deleteRawEventsWithMaxRowID(1000));
             EXPECT_EQ(notes(), (std::vector<std::string>{"42:0", "43:0"}));
         },
         true, true},
        // Notes that fail for good hold no bundling back; what they knew is lost with them.
        {"the raw events bundled beside notes in another shape", false,
         [this](ZDMDatabase& database) {
             reshapeNotes();
             const size_t decided = said(12057);
             for (int bundling = 0; bundling < 2; ++bundling)
                 EXPECT_TRUE(database.deleteRawEventsWithMaxRowID(1000));
             EXPECT_EQ(said(12057), decided + 1);
             EXPECT_EQ(rowsOf(path(), "raw_events"), 0);
         },
         false, false},
    };
    const auto event = [](const char* name) {
        return ZDMEvent::initWithOrigin("app", false, name, 5, 0, {});
    };
    for (const auto& lose : cases) {
        SCOPED_TRACE(lose.name);
        removeEveryFile();
        if (lose.madeBefore) {
            ASSERT_TRUE(open());
            RawFile(path()).exec(
                "DROP INDEX raw_events_held_record; ALTER TABLE raw_events DROP COLUMN held_record");
        }
        {
            auto database = open();
            ASSERT_TRUE(database);
            // Bundling before any note was written finds no notes to fail.
            const size_t decided = said(12057);
            EXPECT_TRUE(database->deleteRawEventsWithMaxRowID(0));
            EXPECT_EQ(said(12057), decided);
            ASSERT_TRUE(database->performUnitOfWork([&] {
                database->insertIfNotExistsRawEventMetadata(Data{1, 2}, 7);
                database->writeFromHeldRecord(42, [&] {
                    database->insertRawEvent(event("held").get(), 7, false);
                    database->insertRawEvent(event("triggered").get(), 7, false);
                });
                database->writeFromHeldRecord(43, [] {});
                database->writeFromHeldRecord(
                    0, [&] { database->insertRawEvent(event("new").get(), 7, false); });
            }));
            EXPECT_EQ(RawFile(path()).rows("SELECT name || ':' || ifnull(held_record, '-') FROM raw_events"),
                      (std::vector<std::string>{"held:42", "triggered:42", "new:-"}));
            EXPECT_EQ(RawFile(path()).rows("SELECT record || ':' || row FROM held_records_stored"),
                      (std::vector<std::string>{"42:2", "43:0"}));
            ASSERT_NO_FATAL_FAILURE(lose.lose(*database));
        }
        auto database = open();
        ASSERT_TRUE(database);
        const auto plan =
            RawFile(path()).rows("EXPLAIN QUERY PLAN SELECT 1 FROM raw_events WHERE held_record = 42");
        EXPECT_NE(plan.at(0).find("USING COVERING INDEX raw_events_held_record"), std::string::npos)
            << plan.at(0);
        EXPECT_EQ(database->heldRecordStored(42), std::optional<bool>(lose.withRawEvents));
        EXPECT_EQ(database->heldRecordStored(43), std::optional<bool>(lose.withNoRawEvent));
        EXPECT_EQ(database->heldRecordStored(44), std::optional<bool>(false));
    }
}
