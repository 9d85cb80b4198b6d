#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/foundation/SQLiteConfiguration.h"
#include "platform/foundation/testing/TestHome.h"

namespace {

// The settings were made before main, ahead of this test's connections whatever ran before it: a
// file name given as a URI opens the file it names, and allocations are not counted.
TEST(SQLiteConfiguration, ProcessSettingsHoldForEveryConnection) {
    EXPECT_EQ(sqliteProcessSettingsResult(), SQLITE_OK);
    TestHome home;
    const std::string file = (home.path() / "uri.sqlite").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(("file:" + file + "?cache=private").c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000));", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_STREQ(sqlite3_db_filename(db, "main"), file.c_str());
    EXPECT_EQ(sqlite3_memory_used(), 0);
    sqlite3_close(db);
    EXPECT_FALSE(givePageCacheItsOwnPool(4096, 8)) << "sqlite has initialised: too late for a pool";
}

long anonymousHugeKiB() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("AnonHugePages:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
    return -1;
}

// The kernel's setting for huge pages: "always", "madvise" (only where asked) or "never".
std::string hugePageSetting() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    if (!std::getline(setting, line)) return "never";
    const auto open = line.find('['), close = line.find(']');
    return open == std::string::npos || close == std::string::npos ? "never"
                                                                   : line.substr(open + 1, close - open - 1);
}

// In a process of its own, as an agent's main gives it before sqlite initialises: the pages of a
// database come from the pool, and the pool's first 2 MiB are one huge page where the kernel has
// them (every slot is touched as sqlite takes the pool, and each small page costs a trap the first
// time) - one, not two: the pool is not rounded up to whole huge pages, so resident memory stays.
void usePoolInFreshProcess() {
    const long hugeBefore = anonymousHugeKiB();
    if (!givePageCacheItsOwnPool(4096, 640)) {
        std::fputs("no pool\n", stderr);
        std::exit(1);
    }
    TestHome home;
    sqlite3* db = nullptr;
    const std::string file = (home.path() / "pool.sqlite").string();
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000));", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        std::fputs("database failed\n", stderr);
        std::exit(1);
    }
    int used = 0, highest = 0;
    sqlite3_status(SQLITE_STATUS_PAGECACHE_USED, &used, &highest, 0);
    sqlite3_close(db);
    if (highest < 20) {
        std::fprintf(stderr, "%d pages from the pool\n", highest);
        std::exit(1);
    }
    const long huge = anonymousHugeKiB() - hugeBefore;
    // Where every mapping may get huge pages, the heap's may come on top.
    const std::string setting = hugePageSetting();
    if ((setting != "never" && huge < 2048) || (setting == "madvise" && huge >= 4096)) {
        std::fprintf(stderr, "%ld KiB of huge pages\n", huge);
        std::exit(1);
    }
    std::exit(0);
}

TEST(SQLiteConfiguration, PoolServesPagesAndLiesOnOneHugePage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(usePoolInFreshProcess(), testing::ExitedWithCode(0), "");
}

}  // namespace
