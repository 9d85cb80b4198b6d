#include <gtest/gtest.h>
#include <sqlite3.h>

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

}  // namespace
