// A database file's pages read as its last commit left them, the log's committed frames over the
// file's own: byte for byte what sqlite makes of the two when it merges them, whatever the log's
// tail holds (a transaction a crash cut short, a frame of garbage, frames of a log started again).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMCommittedPages.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "platform/foundation/testing/TestHome.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// What sqlite makes of the file and its log: a copy of both, merged by sqlite itself.
std::string mergedBySqlite(const fs::path& file, const fs::path& scratch) {
    const fs::path copy = scratch / "merged.sql";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(file, copy);
    if (fs::exists(file.string() + "-wal")) fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
    RawFile(copy.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return contents(copy);
}

// The file and its log as ZDMCommittedPages reads them.
std::string readThrough(const fs::path& file) {
    const std::string main = contents(file), log = contents(file.string() + "-wal");
    const auto reader = [](const std::string& bytes) {
        return [&bytes](int64_t offset, void* into, int amount) {
            const int64_t have = std::clamp<int64_t>(static_cast<int64_t>(bytes.size()) - offset, 0, amount);
            std::memcpy(into, bytes.data() + offset, static_cast<size_t>(have));
            std::memset(static_cast<char*>(into) + have, 0, static_cast<size_t>(amount - have));
            return have == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
        };
    };
    ZDMCommittedPages pages(reader(main), static_cast<int64_t>(main.size()));
    EXPECT_EQ(pages.readLog(reader(log), static_cast<int64_t>(log.size())), SQLITE_OK);
    std::string out(static_cast<size_t>(pages.size()), '\0');
    // In pieces that cross pages, as a reader of headers and cells does.
    for (size_t at = 0; at < out.size(); at += 1000) {
        const int amount = static_cast<int>(std::min<size_t>(1000, out.size() - at));
        EXPECT_EQ(pages.read(static_cast<int64_t>(at), out.data() + at, amount), SQLITE_OK) << at;
    }
    return out;
}

constexpr int kFrame = 24 + 4096;

struct LogTail {
    const char* name;
    // What the process that ends unmerged does, after a first transaction of its own.
    const char* then;
    // What is done to its log after it ended.
    std::function<void(std::string& log)> change;
};

}  // namespace

TEST(CommittedPages, AreWhatSqliteMakesOfTheFileAndItsLog) {
    const std::vector<LogTail> tails = {
        {"AWholeLog", "UPDATE t SET v = randomblob(300) WHERE rowid % 3 = 0", [](std::string&) {}},
        // The last transaction's frames, all but the one that commits it.
        {"ATransactionCutShort", "UPDATE t SET v = randomblob(300) WHERE rowid % 3 = 0",
         [](std::string& log) { log.resize(log.size() - kFrame); }},
        {"AFrameOfGarbage", "UPDATE t SET v = randomblob(300) WHERE rowid % 3 = 0",
         [](std::string& log) { log[log.size() - kFrame / 2] ^= 0x5a; }},
        // A log merged and started again from its front: frames of the earlier round, with the
        // earlier salts, stand behind the new ones.
        {"ALogStartedAgain", "PRAGMA wal_checkpoint(PASSIVE); UPDATE t SET v = 'short' WHERE rowid = 5",
         [](std::string&) {}},
        {"ATransactionThatGrowsTheFile",
         "INSERT INTO t SELECT NULL, randomblob(900) FROM t; DELETE FROM t WHERE rowid < 50",
         [](std::string&) {}},
    };
    TestHome scratch;
    const fs::path file = scratch.path() / "pages.sql";
    for (const LogTail& tail : tails) {
        SCOPED_TRACE(tail.name);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
        RawFile(file.string())
            .exec(
                "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                "ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t SELECT i, randomblob(200) FROM n");
        ASSERT_NO_FATAL_FAILURE(inAProcessThatEndsUnmerged(
            file.string(),
            std::string("PRAGMA journal_mode = WAL; INSERT INTO t SELECT NULL, randomblob(500) FROM t; ") +
                tail.then));
        std::string log = contents(file.string() + "-wal");
        ASSERT_GT(log.size(), size_t{10 * kFrame});
        tail.change(log);
        put(file.string() + "-wal", log);
        fs::remove(file.string() + "-shm");

        const std::string read = readThrough(file);
        EXPECT_NE(read, contents(file));
        const std::string merged = mergedBySqlite(file, scratch.path());
        ASSERT_EQ(read.size(), merged.size());
        EXPECT_TRUE(read == merged);
    }
}

// A file with no log, or a log that holds no commit (a header alone, or no log at all), reads as
// the file stands.
TEST(CommittedPages, AFileWithoutACommittedLogReadsAsItStands) {
    TestHome scratch;
    const fs::path file = scratch.path() / "pages.sql";
    RawFile(file.string()).exec("CREATE TABLE t (v); INSERT INTO t VALUES (randomblob(5000))");
    for (const std::string& log : {std::string(), contents(file).substr(0, 32), std::string(32, '\x37')}) {
        put(file.string() + "-wal", log);
        EXPECT_EQ(readThrough(file), contents(file));
    }
}
