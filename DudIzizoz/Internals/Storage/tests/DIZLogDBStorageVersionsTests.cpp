#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Storage/tests/SmallDiskHome.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/foundation/testing/EarlierVersionsFiles.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/StoreHeldByAnotherProcess.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

std::shared_ptr<DIZAbstractLog> namedLog(const std::string& name) {
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(std::vector<std::string>{name});
    return log;
}

struct Delivered {
    std::vector<std::string> names;
    std::optional<std::string> batchId;
};

// What the channel would send now: the names of the logs a load hands out, and their batch.
Delivered load(DIZLogDBStorage& storage, uint64_t limit) {
    Delivered delivered;
    storage.loadLogsWithGroupId(
        "Analytics", limit, {},
        [&](const std::vector<std::shared_ptr<DIZAbstractLog>>& logs,
            const std::optional<std::string>& batchId) {
            for (const auto& log : logs) {
                const auto named = std::dynamic_pointer_cast<DIZStartServiceLog>(log);
                delivered.names.push_back(named && named->services() && !named->services()->empty()
                                              ? named->services()->front()
                                              : "<not a named log>");
            }
            delivered.batchId = batchId;
        });
    return delivered;
}

class DIZLogDBStorageVersionsTest : public ::testing::Test {
  protected:
    void SetUp() override { DIZArchiverUtil::addAllowedDudIzizozModuleClasses(); }

    TestHome home{DIZHostBundle()};
    DIZLogCapture logs;
    ShortBusyWait shortWait;
};

// Logs a and b are delivered while another program holds the store: their deletion waits, noted in
// this version's marker. Then log c is delivered where neither its deletion nor the marker can be
// written (the store held, the disk full): the earlier version, which reads the marker as its own,
// keeps it in a held record without a writing line; this version does the same where it could not
// read the marker (its mode changed, run as any user but its owner). The next launch of this version
// sends only d: no delivered log goes twice.
TEST_F(DIZLogDBStorageVersionsTest, ALogDeliveredWhereNeitherItsDeletionNorTheMarkerCouldBeWrittenGoesOnce) {
    enum class KeptBy { TheEarlierVersion, ThisVersionWithTheMarkerUnreadable };
    for (const KeptBy keptBy : {KeptBy::TheEarlierVersion, KeptBy::ThisVersionWithTheMarkerUnreadable}) {
        SCOPED_TRACE(keptBy == KeptBy::TheEarlierVersion ? "kept by the earlier version"
                                                         : "kept while the marker could not be read");
        SmallDiskHome smallHome(home.path() /
                                (keptBy == KeptBy::TheEarlierVersion ? "earlier" : "unreadable"));
        if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
        std::filesystem::path file, marker, held;
        // Held past each launch's end, so that its deletions still wait when it ends.
        std::optional<store_held::StoreHeldByAnotherProcess> other;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            marker = storage.pendingDeletionsFile();
            held = storage.heldLogsFile();
            for (const char* name : {"a", "b", "c", "d"})
                ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", 1));
            const Delivered delivered = load(storage, 2);
            ASSERT_EQ(delivered.names, (std::vector<std::string>{"a", "b"}));
            other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
            ASSERT_TRUE(other->held());
            storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
            ASSERT_TRUE(std::filesystem::exists(marker));
        }
        ASSERT_TRUE(other->release());
        other.reset();
        // Ids are never given twice in the logs table: c is row 3.
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT group_concat(id) FROM logs"), "1,2,3,4");
        if (keptBy == KeptBy::TheEarlierVersion) {
            const std::string c = sqlite_test::scalar(file, "SELECT log FROM logs WHERE id = 3");
            const std::string record =
                earlier_versions::markerText({{3, earlier_versions::rowFingerprint(c)}});
            std::ofstream(held, std::ios::binary) << earlier_versions::heldRecordsFile({{99, record}});
        } else {
            std::filesystem::permissions(marker, std::filesystem::perms::none);
            {
                WithoutFilePermissionOverride asAnyUser;
                DIZLogDBStorage storage;
                const Delivered delivered = load(storage, 3);
                ASSERT_EQ(delivered.names, (std::vector<std::string>{"a", "b", "c"}))
                    << "a marker it cannot read holds nothing back";
                other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
                ASSERT_TRUE(other->held());
                smallHome.disk.fillLeaving(0);
                storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
                ASSERT_FALSE(std::filesystem::exists(marker.string() + "-2"));
            }
            ASSERT_TRUE(other->release());
            other.reset();
            std::filesystem::remove(smallHome.disk.path() / "filler");
            std::filesystem::permissions(
                marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        {
            DIZLogDBStorage nextLaunch;
            EXPECT_EQ(load(nextLaunch, 50).names, std::vector<std::string>{"d"})
                << "a delivered log sent again";
        }
        DIZLogDBStorage launchAfter;
        EXPECT_EQ(load(launchAfter, 50).names, std::vector<std::string>{"d"});
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT group_concat(id) FROM logs"), "4");
    }
}

}  // namespace
