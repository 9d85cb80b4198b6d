// Held events across versions and repairs, on real sqlite files: a file this version wrote that the
// earlier version opened in between and bundled, a damaged file's copy that lost raw events, a bundling whose
// notes cannot follow it, questions to the file that fail, and a unit of work after a reset that could not
// reopen the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/tests/DamagedFile.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/foundation/tests/EarlierVersionFiles.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace fs = std::filesystem;
using namespace damaged_file;

namespace {

std::shared_ptr<ZDMEvent> event(const std::string& name) {
    return ZDMEvent::initWithOrigin("app", false, name, 5, 0, {});
}

// Held record 42 whose event wrote two raw events, 43 whose event wrote none, and an event of no
// record.
void writeAsThisVersion(ZDMDatabase& database) {
    ASSERT_TRUE(database.performUnitOfWork([&] {
        database.insertIfNotExistsRawEventMetadata(Data{1, 2}, 7);
        database.writeFromHeldRecord(42, [&] {
            database.insertRawEvent(event("held").get(), 7, false);
            database.insertRawEvent(event("triggered").get(), 7, false);
        });
        database.writeFromHeldRecord(43, [] {});
        database.writeFromHeldRecord(0, [&] { database.insertRawEvent(event("new").get(), 7, false); });
    }));
}

// Takes a held record up as the engine's write path does: written in one unit, unless the file
// shows it written. Whether it was written now.
bool takeUp(ZDMDatabase& database, uint64_t record) {
    bool wrote = false;
    database.performUnitOfWork([&] {
        if (database.heldRecordStored(record).value_or(false)) return;
        database.insertIfNotExistsRawEventMetadata(Data{1, 2}, 7);
        database.writeFromHeldRecord(record, [&] {
            Error error;
            wrote = database.insertRawEvent(event("held_" + std::to_string(record)).get(), 7, false, &error);
            EXPECT_TRUE(wrote) << error.description;
        });
    });
    return wrote;
}

// The first page of `table` or index of one kind ("leaf", "overflow").
int64_t pageOf(const std::string& file, const std::string& name, const std::string& kind) {
    const auto pages = pagesOf(file, name, kind);
    EXPECT_FALSE(pages.empty()) << name << " " << kind;
    return pages.empty() ? 0 : pages.front().number;
}

std::vector<std::string> notesOf(const std::string& file) {
    return RawFile(file).rows("SELECT record || ':' || row FROM held_records_stored ORDER BY record");
}

std::vector<std::string> rawEventsOf(const std::string& file) {
    return RawFile(file).rows(
        "SELECT rowid || ':' || name || ':' || ifnull(held_record, '-') FROM raw_events ORDER BY rowid");
}

// Refuses, to one connection, the statements that do `action` to `table` (SQLITE_READ, SQLITE_UPDATE):
// they fail to prepare (SQLITE_AUTH), as a refusal of the file would fail them, while everything
// else runs.
class Refused {
  public:
    Refused(sqlite3* connection, int action, std::string table)
        : connection_(connection), action_(action), table_(std::move(table)) {
        sqlite3_set_authorizer(connection_, &Refused::decide, this);
    }
    ~Refused() { sqlite3_set_authorizer(connection_, nullptr, nullptr); }
    Refused(const Refused&) = delete;
    Refused& operator=(const Refused&) = delete;

  private:
    static int decide(void* self, int action, const char* table, const char*, const char*, const char*) {
        const auto& refused = *static_cast<Refused*>(self);
        return action == refused.action_ && table && refused.table_ == table ? SQLITE_DENY : SQLITE_OK;
    }
    sqlite3* connection_;
    int action_;
    std::string table_;
};

class HeldEventVersions : public Database {
  protected:
    void removeEveryFile() const { damaged_file::removeEveryFileOf(path()); }
    // A queue over many pages, so that one of its leaves can be damaged without touching the rest.
    void fillQueue() {
        RawFile(path()).exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(100), i FROM n");
    }
};

}  // namespace

// This version wrote held record 42 (its note names the newest of its raw events) and ended before
// striking it; the earlier version then bundled those raw events and left the note as it was.
// Taken up again, 42 is not written a second time, nor is 43 (whose event wrote no raw event) or
// the earlier version's own 45, even where the earlier version's later raw events took the very row
// numbers the notes name; a record never written is.
// Bundled by this version afterwards, every note says so, and struck, each note goes.
TEST_F(HeldEventVersions, AHeldEventTheEarlierVersionBundledIsNotWrittenAgain) {
    const auto writtenAndBundled = [this] {
        {
            auto database = open();
            ASSERT_TRUE(database);
            writeAsThisVersion(*database);
        }
        EXPECT_EQ(bundleAsTheEarlierVersionDoes(path()),
                  (std::vector<std::string>{"held", "triggered", "new"}));
    };
    const struct {
        const char* name;
        std::function<void()> leave;
        std::vector<std::string> rawEvents;  // what the earlier version left
        std::vector<uint64_t> written;       // the records written before
    } cases[] = {
        {"bundled as the earlier version bundles", writtenAndBundled, {}, {42, 43}},
        {"then a held event of its own and one more, as it writes them",
         [&] {
             ASSERT_NO_FATAL_FAILURE(writtenAndBundled());
             // Its insert names no held record, and its note names no raw event.
             RawFile(path()).exec(
                 "INSERT INTO raw_events_metadata VALUES (7, x'0102'); "
                 "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                 "VALUES ('earlier held', 5, 7, x'03', 0), ('earlier new', 5, 7, x'03', 0); "
                 "INSERT OR REPLACE INTO held_records_stored (record, row) VALUES (45, 0)");
         },
         {"1:earlier held:-", "2:earlier new:-"},
         {42, 43, 45}},
    };
    for (const auto& left : cases) {
        SCOPED_TRACE(left.name);
        removeEveryFile();
        ASSERT_NO_FATAL_FAILURE(left.leave());
        EXPECT_EQ(rawEventsOf(path()), left.rawEvents);
        std::vector<std::string> notes = {"42:2", "43:0"};
        if (left.written.size() > 2) notes.push_back("45:0");
        EXPECT_EQ(notesOf(path()), notes) << "the notes as this version wrote them";

        auto database = open();
        ASSERT_TRUE(database);
        for (const uint64_t record : left.written) EXPECT_FALSE(takeUp(*database, record)) << record;
        EXPECT_TRUE(takeUp(*database, 46));
        EXPECT_FALSE(takeUp(*database, 46)) << "46 written twice";

        ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(1000));
        for (const uint64_t record : left.written) EXPECT_FALSE(takeUp(*database, record)) << record;
        for (const std::string& note : notesOf(path()))
            EXPECT_TRUE(note.ends_with(":0")) << note << " names a bundled raw event";
        std::vector<uint64_t> struck = left.written;
        struck.push_back(46);
        ASSERT_TRUE(database->forgetHeldRecordsStored(struck));
        EXPECT_EQ(notesOf(path()), std::vector<std::string>{});
    }
}

// A damaged file's copy that could not read a held record's raw event drops its note, counted among
// the rows it could not read, and the record is written again; the notes of records whose raw
// events it read, whose raw events this version bundled, or whose event wrote none stay, and
// those records are not written again.
TEST_F(HeldEventVersions, ADamagedFilesCopyThatLostAHeldEventsRawEventsDropsItsNote) {
    ASSERT_TRUE(open());
    fillQueue();
    {
        auto database = open();
        ASSERT_TRUE(database);
        ASSERT_TRUE(takeUp(*database, 48));
        ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(1000));
        ASSERT_TRUE(takeUp(*database, 47));
        ASSERT_TRUE(takeUp(*database, 42));
        ASSERT_TRUE(database->performUnitOfWork([&] { database->writeFromHeldRecord(43, [] {}); }));
    }
    // Bundled, the table starts its row numbers again.
    EXPECT_EQ(notesOf(path()), (std::vector<std::string>{"42:2", "43:0", "47:1", "48:0"}));
    // 42's raw event made to reach past its page, into one of its own, which is then damaged.
    RawFile(path()).exec("UPDATE raw_events SET data = randomblob(20000) WHERE held_record = 42");
    overwritePage(path(), pageOf(path(), "raw_events", "overflow"));
    const size_t said = messagesOf(34027).size();

    auto database = open();
    ASSERT_TRUE(database);
    const auto lines = messagesOf(34027);
    ASSERT_EQ(lines.size(), said + 1);
    EXPECT_NE(lines.back().find("rows that could not be read: 2"), std::string::npos) << lines.back();
    EXPECT_EQ(notesOf(path()), (std::vector<std::string>{"43:0", "47:1", "48:0"}));
    for (const uint64_t record : {43, 47, 48}) EXPECT_FALSE(takeUp(*database, record)) << record;
    EXPECT_TRUE(takeUp(*database, 42));
    EXPECT_FALSE(takeUp(*database, 42)) << "42 written twice";
}

// A bundling whose notes cannot say the raw events went (their update refused for a reason that
// passes) fails whole: its transaction takes the raw events' delete back with it, so that a
// damaged file's copy made afterwards still finds them and the record is not written again. Once
// the notes can follow, the bundling goes, and such a copy keeps the notes that say so.
TEST_F(HeldEventVersions, ABundlingWhoseNotesCannotFollowItIsUndoneWhole) {
    ASSERT_TRUE(open());
    fillQueue();
    {
        auto database = open();
        ASSERT_TRUE(database);
        writeAsThisVersion(*database);
        Refused refused(database->sqliteStore()->sqliteHandle(), SQLITE_UPDATE, held_records_sql::kTable);
        Error error;
        EXPECT_FALSE(
            database->performTransaction([&] { return database->deleteRawEventsWithMaxRowID(3, &error); }));
        EXPECT_NE(error.code, 0);
    }
    EXPECT_EQ(rawEventsOf(path()), (std::vector<std::string>{"1:held:42", "2:triggered:42", "3:new:-"}));
    EXPECT_EQ(notesOf(path()), (std::vector<std::string>{"42:2", "43:0"}));
    for (const bool bundled : {false, true}) {
        SCOPED_TRACE(bundled ? "bundled" : "not bundled");
        if (bundled) {
            auto database = open();
            ASSERT_TRUE(database);
            ASSERT_TRUE(
                database->performTransaction([&] { return database->deleteRawEventsWithMaxRowID(3); }));
        }
        overwritePage(path(), pageOf(path(), "queue", "leaf"));
        auto database = open();
        ASSERT_TRUE(database);
        EXPECT_EQ(rawEventsOf(path()).size(), bundled ? 0u : 3u);
        EXPECT_EQ(notesOf(path()), (std::vector<std::string>{bundled ? "42:0" : "42:2", "43:0"}));
        EXPECT_FALSE(takeUp(*database, 42));
        EXPECT_FALSE(takeUp(*database, 43));
    }
}

// Where the question to the raw events fails (the index it reads damaged, or its statement refused),
// a record without a note is answered with nothing and the failure, never a guess; one with a note
// is answered by the note alone.
TEST_F(HeldEventVersions, AFailedQuestionToTheRawEventsAnswersNothing) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>(ZDMDatabase&)> fail;
        int result;
    } failures[] = {
        {"the index it reads damaged",
         [this](ZDMDatabase&) {
             overwritePage(path(), rootOf(path(), "raw_events_held_record"));
             // A commit of another connection, so that the database reads the file afresh.
             RawFile(path()).exec("CREATE TABLE other (x)");
             return std::shared_ptr<void>();
         },
         SQLITE_CORRUPT},
        {"its statement refused",
         [](ZDMDatabase& database) {
             return std::make_shared<Refused>(database.sqliteStore()->sqliteHandle(), SQLITE_READ,
                                              "raw_events");
         },
         SQLITE_AUTH},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        removeEveryFile();
        auto database = open();
        ASSERT_TRUE(database);
        writeAsThisVersion(*database);
        const auto failing = failure.fail(*database);
        for (const uint64_t record : {42, 44}) {
            Error error;
            const auto stored = database->heldRecordStored(record, &error);
            if (record == 42) {
                EXPECT_EQ(stored, std::optional<bool>(true));
                continue;
            }
            EXPECT_EQ(stored, std::nullopt);
            EXPECT_EQ(ZDMSqliteStore::resultCodeOf(error) & 0xff, failure.result) << error.description;
        }
    }
}

// A reset that deleted the file but could not make it again leaves the database without a store;
// a unit of work still runs its block, in which a held record is neither answered nor written, and
// nothing is noted.
TEST_F(HeldEventVersions, AUnitAfterAResetThatCouldNotReopenTheFileWritesNothing) {
    auto database = open();
    ASSERT_TRUE(database);
    writeAsThisVersion(*database);
    const fs::path directory = fs::path(path()).parent_path();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path() + suffix);
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    {
        WithoutFilePermissionOverride asAUser;
        Error error;
        EXPECT_FALSE(database->reset(&error));
    }
    fs::permissions(directory, fs::perms::owner_all);
    ASSERT_EQ(database->sqliteStore(), nullptr);
    bool ran = false, wrote = true;
    std::optional<bool> stored = true;
    EXPECT_FALSE(database->performUnitOfWork([&] {
        ran = true;
        stored = database->heldRecordStored(42);
        wrote = false;
        database->writeFromHeldRecord(
            42, [&] { wrote = database->insertRawEvent(event("held").get(), 7, false); });
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(stored, std::nullopt);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(fs::exists(path()));
}
