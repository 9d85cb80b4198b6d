// Held events across a change of version, as a user meets it: this version, the earlier one, and
// this version again take turns with one measurement database, and a local collector counts what
// each event's deliveries add up to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "measurement/engine/tests/UploadFixture.h"
#include "measurement/foundation/tests/EarlierVersionFiles.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {

using HeldEventVersions = UploadFixture;

}  // namespace

// Events are held while another program holds the database; a launch of this version writes the
// first of them (its note naming the raw event it wrote) and ends at that commit, before it can
// strike its record. The earlier version then opens the file, bundles that raw event and delivers
// it, leaving the note as it was. The next launches of this version write and deliver every other
// held event once and that one not again: each event is delivered once in all, and the notes go
// once the records are struck.
TEST_F(HeldEventVersions, AHeldEventTheEarlierVersionDeliveredInBetweenIsNotSentAgain) {
    ShortBusyWait shortWait;
    ASSERT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName,
                                                  ZDMPersistedConfig::sharedInstance()));
    constexpr int kEvents = 4;
    const std::string prefix = "versions";
    std::vector<std::string> logged;
    ASSERT_NO_FATAL_FAILURE(logWhileHeldThenEndAtTheNotingCommit(prefix, kEvents, logged));
    const auto written = RawFile(databasePath())
                             .rows(
                                 "SELECT n.row = max(r.rowid) FROM held_records_stored n JOIN raw_events r "
                                 "ON r.held_record = n.record GROUP BY n.record");
    ASSERT_EQ(written, std::vector<std::string>{"1"}) << "one note, naming the raw event written";

    std::map<std::string, int> delivered;
    for (const std::string& name : bundleAsTheEarlierVersionDoes(databasePath()))
        if (name.starts_with(prefix)) ++delivered[name];
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_EQ(RawFile(databasePath()).rows("SELECT count(*) FROM held_records_stored"),
              std::vector<std::string>{"1"});

    for (int next = 0; next < 3; ++next) {
        SCOPED_TRACE("launch " + std::to_string(next));
        ASSERT_NO_FATAL_FAILURE(
            launchLoggingAndCount(prefix, prefix + "new" + std::to_string(next), delivered));
    }
    int twice = 0;
    for (const auto& name : logged) {
        EXPECT_EQ(delivered[name], 1) << name;
        twice += delivered[name] > 1;
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(RawFile(databasePath()).rows("SELECT count(*) FROM held_records_stored"),
              std::vector<std::string>{"0"});
}
