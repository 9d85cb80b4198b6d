#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/foundation/SQLiteFileSystem.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/DiskSyncCounter.h"

namespace {

// A connection through the file system under test, in write-ahead-log mode with the given
// synchronous setting, that leaves checkpoints to the test.
sqlite3* openLogged(const std::filesystem::path& file, const char* synchronous) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        sqliteFileSystemName()) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    const std::string settings = std::string("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; ") +
                                 "PRAGMA synchronous = " + synchronous + ";";
    sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr);
    return db;
}

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The log is copied back into the database by a checkpoint, which syncs the log first and then
// the database. Commits in FULL mode synced the log already; one in NORMAL mode did not, through
// whichever connection of the process it came.
TEST(SQLiteFileSystem, ACheckpointSyncsTheLogOnlyWhenAWriteOfTheProcessIsLeftUnsynced) {
    struct Case {
        const char* what;
        const char* lastWriter;  // the synchronous mode of the last commit before the checkpoint
        bool lastWriterIsAnotherConnection;
        uint64_t checkpointSyncs;
    };
    const Case cases[] = {
        {"every commit synced", "FULL", false, 1},
        {"the checkpointing connection's last commit unsynced", "NORMAL", false, 2},
        {"another connection's last commit unsynced", "NORMAL", true, 2},
        {"another connection's last commit synced", "FULL", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        const auto file = home.path() / "logged.sqlite";
        sqlite3* checkpointing = openLogged(file, "FULL");
        ASSERT_NE(checkpointing, nullptr);
        ASSERT_EQ(exec(checkpointing, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('synced')"), SQLITE_OK);
        sqlite3* other = c.lastWriterIsAnotherConnection ? openLogged(file, c.lastWriter) : nullptr;
        sqlite3* writer = other ? other : checkpointing;
        if (!other) exec(writer, (std::string("PRAGMA synchronous = ") + c.lastWriter).c_str());
        ASSERT_EQ(exec(writer, "INSERT INTO t VALUES ('last')"), SQLITE_OK);

        const uint64_t before = diskSyncCount();
        ASSERT_EQ(exec(checkpointing, "PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
        EXPECT_EQ(diskSyncCount() - before, c.checkpointSyncs);

        sqlite3_close(other);
        sqlite3_close(checkpointing);
    }
}

}  // namespace
