#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/foundation/SQLiteFileSystem.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/ChildSanitizerReports.h"
#include "testing/DiskSyncCounter.h"
#include "testing/Eventually.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreSeenFromAnotherProcess.h"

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

// The text of the first column of the first row `sql` returns ("" without one).
std::string firstText(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        if (const unsigned char* column = sqlite3_column_text(statement, 0))
            text = reinterpret_cast<const char*>(column);
    }
    sqlite3_finalize(statement);
    return text;
}

// A connection of a second process: through our file system when `ours`, else through sqlite's own;
// it waits its turn behind a writer as the stores do.
sqlite3* openShared(const std::string& path, bool ours) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, ours ? sqliteFileSystemName() : nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 60000);
    return db;
}

std::string childSetting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool childSucceeded(pid_t child) {
    if (child <= 0) return false;
    const auto status = waitForChild(child);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Commits `count` rows, one transaction each, waiting its turn behind the other writer.
bool commitRows(sqlite3* db, int count, const char* writer) {
    const std::string insert = std::string("INSERT INTO t (v) VALUES ('") + writer + "')";
    for (int i = 0; i < count; ++i) {
        if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
        if (exec(db, insert.c_str()) != SQLITE_OK || exec(db, "COMMIT") != SQLITE_OK) {
            exec(db, "ROLLBACK");
            return false;
        }
    }
    return true;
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

TEST(SQLiteFileSystemChild, SeesTheStore) {
    if (!store_seen::reportStoreToParent()) GTEST_SKIP() << "runs as a child process only";
}

TEST(SQLiteFileSystemChild, CommitsRows) {
    const std::string database = childSetting("QUORVANE_INDEX_CHILD_DATABASE");
    if (database.empty()) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = openShared(database, true);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = NORMAL"), SQLITE_OK);
    EXPECT_TRUE(commitRows(db, std::atoi(childSetting("QUORVANE_INDEX_CHILD_COMMITS").c_str()), "child"));
    sqlite3_close(db);
}

// Another program (a backup tool, a database browser) opens a store while its writer is in the
// middle of a transaction whose log has grown past the index's first region: it must see the
// writer's locks on the index as sqlite's own file system leaves them, or it takes the index for
// abandoned and cuts it short under the writer's mapping.
TEST(SQLiteFileSystem, AnotherProcessSeesTheIndexLockedAsWithSqlitesOwnFileSystem) {
    struct Case {
        const char* what;
        bool ours;
        bool anotherConnectionCameAndWent;  // of this process, to the same store
    };
    const Case cases[] = {{"sqlite's own file system", false, false},
                          {"ours", true, false},
                          {"ours, after another connection let the index go", true, true}};
    constexpr int kRows = 5000;  // a page each: past the 4062 frames of the index's first region
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        const std::string database = (home.path() / "shared.sqlite").string();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  c.ours ? sqliteFileSystemName() : nullptr),
                  SQLITE_OK);
        // Small pages and a small cache: the transaction spills its pages into the log as it goes.
        ASSERT_EQ(exec(db,
                       "PRAGMA page_size = 512; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                       "PRAGMA synchronous = NORMAL; PRAGMA cache_size = 16;"
                       "CREATE TABLE t (v BLOB); INSERT INTO t VALUES ('committed')"),
                  SQLITE_OK);
        if (c.anotherConnectionCameAndWent) {
            sqlite3* other = openShared(database, true);
            ASSERT_EQ(firstText(other, "SELECT count(*) FROM t"), "1");
            sqlite3_close(other);
        }
        ASSERT_EQ(exec(db, "BEGIN IMMEDIATE"), SQLITE_OK);
        const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kRows) + ") INSERT INTO t SELECT randomblob(400) FROM n";
        ASSERT_EQ(exec(db, rows.c_str()), SQLITE_OK);
        ASSERT_GT(std::filesystem::file_size(database + "-shm"), 32768u)
            << "the log stayed in the first region";

        EXPECT_EQ(store_seen::seeFromAnotherProcess("SQLiteFileSystemChild.SeesTheStore", database),
                  store_seen::asWhileWriting());

        ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
        EXPECT_EQ(firstText(db, "SELECT count(*) FROM t"), std::to_string(kRows + 1));
        EXPECT_EQ(firstText(db, "PRAGMA integrity_check"), "ok");
        sqlite3_close(db);
    }
}

// How many descriptors of this process are open on `path` (or on what was there before it was removed).
int descriptorsOn(const std::string& path) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(path)) ++count;
    }
    return count;
}

// Our descriptor of an index lives as long as sqlite's: one beside it however many connections
// share the index, none once the last one has closed, however often the store was opened.
TEST(SQLiteFileSystem, KeepsOneDescriptorOfAnIndexForAsLongAsSqliteHasItOpen) {
    TestHome home;
    const std::string database = (home.path() / "shared.sqlite").string();
    sqlite3* first = openLogged(database, "NORMAL");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(exec(first, "CREATE TABLE t (v TEXT)"), SQLITE_OK);
    for (int round = 0; round < 20; ++round) {
        sqlite3* second = openShared(database, true);
        ASSERT_EQ(firstText(second, "SELECT count(*) FROM t"), "0");
        EXPECT_EQ(descriptorsOn(database + "-shm"), 2) << "sqlite's and ours";
        sqlite3_close(second);
    }
    EXPECT_EQ(descriptorsOn(database + "-shm"), 2);
    sqlite3_close(first);
    EXPECT_EQ(descriptorsOn(database + "-shm"), 0);
}

// Two processes write one store through our file system at once, each its own transactions.
TEST(SQLiteFileSystem, TwoProcessesWriteOneStoreThroughIt) {
    constexpr int kCommits = 3000;
    TestHome home;
    const std::string database = (home.path() / "shared.sqlite").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              sqliteFileSystemName()),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    ASSERT_EQ(exec(db,
                   "PRAGMA page_size = 512; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                   "PRAGMA synchronous = NORMAL; CREATE TABLE t (v TEXT)"),
              SQLITE_OK);
    // The index is mapped before the second writer comes.
    ASSERT_TRUE(commitRows(db, 1, "parent"));

    const pid_t child =
        spawnThisTestBinary("SQLiteFileSystemChild.CommitsRows",
                            {.environment = {"QUORVANE_INDEX_CHILD_DATABASE=" + database,
                                             "QUORVANE_INDEX_CHILD_COMMITS=" + std::to_string(kCommits)},
                             .quiet = true});
    // Half of this side's commits come after the other side's first, whenever that process starts.
    EXPECT_TRUE(commitRows(db, kCommits / 2 - 1, "parent"));
    EXPECT_TRUE(eventually([&] { return firstText(db, "SELECT count(*) FROM t WHERE v = 'child'") != "0"; }));
    EXPECT_TRUE(commitRows(db, kCommits - kCommits / 2, "parent"));
    EXPECT_TRUE(childSucceeded(child));

    EXPECT_EQ(firstText(db, "SELECT count(*) FROM t WHERE v = 'parent'"), std::to_string(kCommits));
    EXPECT_EQ(firstText(db, "SELECT count(*) FROM t WHERE v = 'child'"), std::to_string(kCommits));
    EXPECT_EQ(firstText(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

// An index that is a link (to a file elsewhere, whatever it holds) is never followed: the store
// refuses it, as sqlite does, and the file it points at is left as it was.
TEST(SQLiteFileSystem, AnIndexThatIsALinkIsNeverFollowed) {
    TestHome home;
    const std::string database = (home.path() / "linked.sqlite").string();
    sqlite3* db = openLogged(database, "FULL");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t (v) VALUES ('kept')"), SQLITE_OK);
    sqlite3_close(db);
    const auto elsewhere = home.path() / "elsewhere";
    std::ofstream(elsewhere) << "not an index";
    std::filesystem::create_symlink(elsewhere, database + "-shm");

    db = openLogged(database, "FULL");
    ASSERT_NE(db, nullptr);
    EXPECT_NE(exec(db, "INSERT INTO t (v) VALUES ('refused')"), SQLITE_OK);
    sqlite3_close(db);
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not an index");
}

}  // namespace

namespace {

// A second process that holds a store open until released: another program, through sqlite's own
// file system, or another process of ours, through this one. Another program may die of SIGBUS at
// its close on a full disk, as the program it stands for would: that is the fate this store's file
// system spares the agent. A holder that ends any other way (ours of SIGBUS too) fails the test, at
// the line that made it: it was to show that the store was held, and did something else.
class StoreHolder {
  public:
    // `endAs` is for the test of holders: how the holder ends once released ("abort", "SIGBUS" or
    // "failure"; well when empty).
    StoreHolder(const std::filesystem::path& directory, const std::string& database, bool ours,
                const std::string& endAs = "", std::source_location madeAt = std::source_location::current())
        : release_(directory / "release"), ours_(ours), madeAt_(madeAt) {
        if (mkfifo(release_.c_str(), 0600) != 0) {
            fail(std::string("could not be given its FIFO: ") + std::strerror(errno));
            return;
        }
        std::vector<std::string> environment = {
            "QUORVANE_FULL_DISK_HOLDER_DATABASE=" + database,
            "QUORVANE_FULL_DISK_HOLDER_RELEASE=" + release_.string(),
            std::string("QUORVANE_FULL_DISK_HOLDER_OURS=") + (ours ? "1" : "0"),
            "QUORVANE_FULL_DISK_HOLDER_END=" + endAs};
        if (!ours) {
            const auto alone = sanitizersLeaveSignalAlone(SIGBUS);
            environment.insert(environment.end(), alone.begin(), alone.end());
        }
        pid_ = spawnThisTestBinary("SQLiteFileSystemChild.HoldsTheStoreOpenThroughSqlitesOwnFileSystem",
                                   {.environment = std::move(environment), .quiet = true});
        if (pid_ <= 0) fail("could not be started");
        holding_ = pid_ > 0 && eventually([&] { return ready() || ended(); }) && ready();
    }
    ~StoreHolder() {
        if (pid_ > 0) {
            // Released once it reads the FIFO, or gone already.
            eventually([&] {
                const int fifo = open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fifo >= 0) close(fifo);
                return fifo >= 0 || ended();
            });
            if (!status_) status_ = waitForChild(pid_);
            judge();
        }
        std::error_code ignored;
        std::filesystem::remove(release_, ignored);
        std::filesystem::remove(release_.string() + ".ready", ignored);
    }
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;
    bool holding() const { return holding_; }

  private:
    bool ready() const { return std::filesystem::exists(release_.string() + ".ready"); }
    bool ended() {
        int status = 0;
        if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    void judge() const {
        if (status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return;
        if (!ours_ && status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGBUS) return;
        if (!status_)
            fail("did not end within its time and was killed");
        else if (WIFSIGNALED(*status_))
            fail("was ended by signal " + std::to_string(WTERMSIG(*status_)));
        else
            fail("exited with " + std::to_string(WEXITSTATUS(*status_)));
    }
    void fail(const std::string& how) const {
        ADD_FAILURE_AT(madeAt_.file_name(), static_cast<int>(madeAt_.line()))
            << "The " << (ours_ ? "process of ours" : "other program") << " holding the store " << how;
    }

    std::filesystem::path release_;
    bool ours_;
    std::source_location madeAt_;
    pid_t pid_ = -1;
    bool holding_ = false;
    std::optional<int> status_;
};

}  // namespace

// Runs only as a child of the tests below: another program's sqlite, on its own file system unless
// told otherwise, opens the store (growing the index with holes, one block in each memory page) and
// keeps it open until the FIFO it is given is closed; then it ends as it was asked to.
TEST(SQLiteFileSystemChild, HoldsTheStoreOpenThroughSqlitesOwnFileSystem) {
    const std::string database = childSetting("QUORVANE_FULL_DISK_HOLDER_DATABASE");
    if (database.empty()) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = openShared(database, childSetting("QUORVANE_FULL_DISK_HOLDER_OURS") == "1");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "SELECT count(*) FROM t"), SQLITE_OK);
    const std::string release = childSetting("QUORVANE_FULL_DISK_HOLDER_RELEASE");
    std::ofstream(release + ".ready").close();
    const int fifo = open(release.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    while (fifo >= 0 && read(fifo, &byte, 1) > 0) {
    }
    if (fifo >= 0) close(fifo);
    sqlite3_close(db);
    const std::string end = childSetting("QUORVANE_FULL_DISK_HOLDER_END");
    if (end == "abort") std::abort();
    if (end == "SIGBUS") {
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
    }
    if (end == "failure") ADD_FAILURE() << "ends failing, as asked";
}

// A holder that ends badly once it held the store fails the test that made it, however it ends;
// another program's holder alone may die of SIGBUS, as that program would on a full disk.
TEST(SQLiteFileSystem, AStoreHolderThatEndsBadlyFailsTheTestThatMadeIt) {
    TestHome home;
    const std::string database = (home.path() / "store.sql").string();
    {
        sqlite3* db = openLogged(database, "FULL");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(exec(db, "CREATE TABLE t (v TEXT)"), SQLITE_OK);
        sqlite3_close(db);
    }
    const struct {
        bool ours;
        const char* end;
        bool fails;
    } cases[] = {{true, "", false},        {false, "", false},      {true, "SIGBUS", true},
                 {false, "SIGBUS", false}, {true, "abort", true},   {false, "abort", true},
                 {true, "failure", true},  {false, "failure", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ours ? "ours" : "another program's") + ", ending by " +
                     (*c.end ? c.end : "its end"));
        const auto hold = [&] {
            StoreHolder holder(home.path(), database, c.ours, c.end);
            EXPECT_TRUE(holder.holding());
        };
        if (c.fails) {
            EXPECT_NONFATAL_FAILURE(hold(), "holding the store");
        } else {
            hold();
        }
    }
}

// Runs only as a child of the test below: writes a row through our file system, whether or not the
// disk has room for it.
TEST(SQLiteFileSystemChild, WritesOnAFullDisk) {
    const std::string database = childSetting("QUORVANE_FULL_DISK_WRITER_DATABASE");
    if (database.empty()) GTEST_SKIP() << "runs as a child process only";
    if (sqlite3* db = openShared(database, true)) {
        exec(db, "INSERT INTO t (v) VALUES ('on a full disk')");
        sqlite3_close(db);
    }
}

// On a file system of 1 KiB blocks that allocates ahead, a region of the index whose blocks cannot
// all be had is refused, not mapped with holes that a write through the mapping would meet with
// SIGBUS: whether this process grows the index or another program's sqlite grew it with holes
// before the disk filled. Whatever room is left, the writer fails or succeeds and lives on.
TEST(SQLiteFileSystem, OnAFullDiskARegionWithoutItsBlocksIsRefused) {
    TestHome home;
    SmallBlockFileSystem small(home.path(), "ext4");
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    const auto database = small.path() / "store.sql";
    {
        sqlite3* db = openLogged(database, "FULL");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t (v) VALUES ('before')"), SQLITE_OK);
        sqlite3_close(db);
    }
    for (const bool grownByAnother : {false, true}) {
        for (int free = 0; free <= 40; free += 2) {
            SCOPED_TRACE(
                std::string(grownByAnother ? "another program's index, " : "this process's index, ") +
                std::to_string(free) + " blocks free");
            for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
            std::filesystem::remove(small.path() / "filler");
            std::optional<StoreHolder> holder;
            if (grownByAnother) {
                holder.emplace(home.path(), database.string(), false);
                ASSERT_TRUE(holder->holding());
            }
            small.fillLeaving(free);
            const pid_t writer = spawnThisTestBinary(
                "SQLiteFileSystemChild.WritesOnAFullDisk",
                {.environment = {"QUORVANE_FULL_DISK_WRITER_DATABASE=" + database.string()}, .quiet = true});
            const auto status = writer > 0 ? waitForChild(writer) : std::nullopt;
            holder.reset();
            ASSERT_TRUE(status);
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        }
    }
    std::filesystem::remove(small.path() / "filler");
    sqlite3* db = openLogged(database, "FULL");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(firstText(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(firstText(db, "SELECT v FROM t ORDER BY rowid LIMIT 1"), "before");
    sqlite3_close(db);
}

namespace {

// Rows a writer on a full disk commits at most.
constexpr int kRowsPerWriter = 3;

bool writtenInPlace(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool got = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (descriptor >= 0) close(descriptor);
    return got && (flags & FS_NOCOW_FL);
}

}  // namespace

// Runs only as a child of the test below: another program's sqlite (or an earlier version) writes a
// row and ends without closing the store, leaving its log and its index behind as they were.
TEST(SQLiteFileSystemChild, LeavesItsIndexBehind) {
    const std::string database = childSetting("QUORVANE_LEAVING_DATABASE");
    if (database.empty()) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(
        exec(db,
             "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE IF NOT EXISTS t (v "
             "TEXT); INSERT INTO t (v) VALUES ('left')"),
        SQLITE_OK);
    _exit(0);
}

// Runs only as a child of the test below: commits rows through our file system as far as the disk
// takes them, the index written out to the disk between them as time would, says by its exit code
// how many it committed, and ends without closing the store.
TEST(SQLiteFileSystemChild, CommitsOnAFullDisk) {
    const std::string database = childSetting("QUORVANE_FULL_DISK_WRITER_DATABASE");
    if (database.empty()) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = openShared(database, true);
    int committed = 0;
    for (int row = 0; db && row < kRowsPerWriter; ++row) {
        if (exec(db, "INSERT INTO t (v) VALUES ('written')") == SQLITE_OK) ++committed;
        if (std::filesystem::exists(database + "-shm")) SmallBlockFileSystem::writeOut(database + "-shm");
    }
    // As the agent does, the store is left open: its index stays behind to be looked at.
    _exit(committed);
}

// On btrfs an index that sqlite's own file system made (another program, an earlier version) is
// copied at every write, and a write through its mapping on a full disk ended the process with
// SIGBUS. Whoever made the index, however it came (left behind, copied with the database, held open
// by its maker), the writer lives on, run after run, and every row it said it committed is there
// once. An index nobody holds is made to be written in place from then on; one held by its maker is
// not mapped while it is held.
TEST(SQLiteFileSystem, AnIndexMadeElsewhereNeverEndsTheProcessOnAFullCopyOnWriteDisk) {
    TestHome home;
    SmallBlockFileSystem small(home.path(), "btrfs");
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    enum class Made { LeftBehind, CopiedWithTheDatabase, HeldByItsMaker, HeldByAnotherProcessOfOurs };
    const struct {
        const char* what;
        Made made;
    } cases[] = {{"left behind", Made::LeftBehind},
                 {"copied with the database", Made::CopiedWithTheDatabase},
                 {"held by its maker", Made::HeldByItsMaker},
                 {"held by another process of ours", Made::HeldByAnotherProcessOfOurs}};
    const std::filesystem::path elsewhere = small.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::string database = (small.path() / "store.sql").string();
    int left = 0, written = 0;
    for (const auto& c : cases) {
        for (const int free : {0, 16, 64}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(free) + " KiB free");
            std::filesystem::remove(small.path() / "filler");
            // Whatever index the last round left is let go; its log keeps what was committed.
            std::filesystem::remove(database + "-shm");
            const std::string maker =
                c.made == Made::CopiedWithTheDatabase ? (elsewhere / "store.sql").string() : database;
            if (c.made != Made::HeldByAnotherProcessOfOurs) {
                if (c.made == Made::CopiedWithTheDatabase) {
                    for (const char* suffix : {"", "-wal"})
                        std::filesystem::copy_file(database + suffix, maker + suffix,
                                                   std::filesystem::copy_options::overwrite_existing);
                }
                ASSERT_TRUE(childSucceeded(spawnThisTestBinary(
                    "SQLiteFileSystemChild.LeavesItsIndexBehind",
                    {.environment = {"QUORVANE_LEAVING_DATABASE=" + maker}, .quiet = true})));
                ++left;
                SmallBlockFileSystem::writeOut(maker + "-shm");
                if (c.made == Made::CopiedWithTheDatabase) {
                    for (const char* suffix : {"", "-wal", "-shm"})
                        ASSERT_EQ(std::system(("cp --reflink=always '" + maker + suffix + "' '" + database +
                                               suffix + "'")
                                                  .c_str()),
                                  0);
                }
            }
            const bool held = c.made == Made::HeldByItsMaker || c.made == Made::HeldByAnotherProcessOfOurs;
            std::optional<StoreHolder> holder;
            if (held) holder.emplace(home.path(), database, c.made == Made::HeldByAnotherProcessOfOurs);
            if (holder) {
                ASSERT_TRUE(holder->holding());
            }
            small.fillLeaving(free);
            const pid_t writer = spawnThisTestBinary(
                "SQLiteFileSystemChild.CommitsOnAFullDisk",
                {.environment = {"QUORVANE_FULL_DISK_WRITER_DATABASE=" + database}, .quiet = true});
            const auto status = writer > 0 ? waitForChild(writer) : std::nullopt;
            ASSERT_TRUE(status);
            ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
            ASSERT_LE(WEXITSTATUS(*status), kRowsPerWriter);
            written += WEXITSTATUS(*status);
            if (c.made == Made::HeldByItsMaker) {
                EXPECT_EQ(WEXITSTATUS(*status), 0) << "a copying index was mapped";
            }
            if (c.made != Made::HeldByItsMaker) {
                EXPECT_TRUE(writtenInPlace(database + "-shm"));
            }
        }
    }
    std::filesystem::remove(small.path() / "filler");
    sqlite3* db = openLogged(database, "FULL");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(firstText(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(firstText(db, "SELECT count(*) FROM t WHERE v = 'left'"), std::to_string(left));
    EXPECT_EQ(firstText(db, "SELECT count(*) FROM t WHERE v = 'written'"), std::to_string(written));
    sqlite3_close(db);
}

// An index whose blocks another file shares (a clone, a snapshot of it) takes new blocks when written,
// whatever flag asks for it to be written in place: while another process holds it, so that it is
// taken as it is, it is not mapped, and a write the disk could not give blocks to never meets it.
TEST(SQLiteFileSystem, AHeldIndexWhoseBlocksAreSharedIsNotMapped) {
    TestHome home;
    SmallBlockFileSystem small(home.path(), "btrfs");
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    const std::string database = (small.path() / "store.sql").string();
    {
        sqlite3* db = openLogged(database, "FULL");
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(exec(db, "CREATE TABLE t (v TEXT); INSERT INTO t (v) VALUES ('before')"), SQLITE_OK);
        sqlite3_close(db);
    }
    StoreHolder holder(home.path(), database, true);
    ASSERT_TRUE(holder.holding());
    const std::string index = database + "-shm";
    ASSERT_TRUE(writtenInPlace(index));
    SmallBlockFileSystem::writeOut(index);
    {
        const int source = open(index.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string clone = (small.path() / "clone of the index").string();
        const int copy = open(clone.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(source, 0);
        ASSERT_GE(copy, 0);
        // A clone keeps the no-copy flag of what it clones, or is refused.
        int flags = 0;
        ASSERT_EQ(ioctl(copy, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_NOCOW_FL;
        ASSERT_EQ(ioctl(copy, FS_IOC_SETFLAGS, &flags), 0);
        ASSERT_EQ(ioctl(copy, FICLONE, source), 0) << std::strerror(errno);
        close(copy);
        close(source);
    }
    const pid_t writer = spawnThisTestBinary(
        "SQLiteFileSystemChild.CommitsOnAFullDisk",
        {.environment = {"QUORVANE_FULL_DISK_WRITER_DATABASE=" + database}, .quiet = true});
    const auto status = writer > 0 ? waitForChild(writer) : std::nullopt;
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "an index whose blocks are shared was mapped";
}
