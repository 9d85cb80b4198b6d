// The real agent on a small disk whose measurement database is damaged and larger than the room the
// disk has left: the repair does not fill the disk, the launch's own events go out in it, and the
// damaged file is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "quorvane/tests/ExecutableStoresSupport.h"
#include "testing/SmallBlockFileSystem.h"

namespace {

namespace fs = std::filesystem;
using executable_stores::AgentRun;
using executable_stores::Collector;
using executable_stores::cycledEvents;
using executable_stores::presses;
using executable_stores::runAgent;

constexpr const char* kMeasurementDatabase = "Application Support/Zizoda/Measurement/zizoda-measurement.sql";

int64_t freeBytes(const fs::path& directory) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) return -1;
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

// Samples the disk's free room for as long as it lives: the least it saw.
class FreeRoomWatch {
  public:
    explicit FreeRoomWatch(fs::path directory)
        : watcher_([this, directory = std::move(directory)] {
              while (!stop_) {
                  least_ = std::min<int64_t>(least_, freeBytes(directory));
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~FreeRoomWatch() { stopped(); }
    int64_t stopped() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        return least_;
    }

  private:
    std::atomic<bool> stop_ = false;
    std::atomic<int64_t> least_ = INT64_MAX;
    std::thread watcher_;
};

// Queues bundles until the file holds `bytes`, then overwrites a leaf in the middle of the queue.
void growAndDamageTheQueue(const fs::path& database, uintmax_t bytes) {
    while (fs::file_size(database) < bytes)
        ASSERT_EQ(
            sqlite_test::exec(database,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                              "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
                              "SELECT randomblob(1000), strftime('%s', 'now'), 0, 0 FROM n; "
                              "PRAGMA wal_checkpoint(TRUNCATE)"),
            SQLITE_OK);
    const auto leaves = sqlite_test::column(
        database, "SELECT pageno FROM dbstat WHERE name = 'queue' AND pagetype = 'leaf' ORDER BY path");
    ASSERT_GE(leaves.size(), 3u);
    const auto pageSize = std::stoll(sqlite_test::scalar(database, "PRAGMA page_size"));
    std::fstream out(database, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::stoll(leaves[leaves.size() / 2]) - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\xAB');
    out.write(garbage.data(), pageSize);
    ASSERT_TRUE(out.good());
    out.close();
    ASSERT_NE(sqlite_test::scalar(database, "PRAGMA integrity_check"), "ok");
}

// What stands on the disk, with sizes: what a test finds there when the disk is fuller than it made it.
std::string standingOn(const fs::path& disk) {
    std::string files;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(disk, error); !error && entry != fs::end(entry);
         entry.increment(error))
        if (entry->is_regular_file())
            files +=
                " " + fs::relative(entry->path(), disk).string() + " " + std::to_string(entry->file_size());
    return files;
}

// Takes room with a file of its own until the disk has `bytes` free: the free room is measured, so
// that whatever the launches before wrote there counts, not a size the disk was assumed to have.
void leaveFree(const fs::path& disk, int64_t bytes) {
    const int64_t take = freeBytes(disk) - bytes;
    ASSERT_GT(take, 0) << "the disk is already fuller:" << standingOn(disk);
    std::ofstream(disk / "others") << std::string(static_cast<size_t>(take), 'x');
    ASSERT_LE(freeBytes(disk), bytes + (64 << 10)) << standingOn(disk);
}

}  // namespace

// A measurement database of 3.2 MB with a damaged page in its queue, on a disk left with 2 MB free
// (of 16 MiB, so that what the launches wrote first never leaves it fuller): room enough for an empty
// database and its working files, none for a copy of the queue. The
// next launch, with a collector that takes everything, keeps the damaged file aside whole with its
// queue and says so: the disk never runs full, no copy is left, and the launch's own events are
// delivered in it.
TEST(ExecutableRepairRoom, ADamagedDatabaseLargerThanTheRoomLeftIsKeptAsideAndTheLaunchDelivers) {
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), "tmpfs", 16 << 20);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string home = "QUORVANE_HOME=" + disk.path().string();
    const fs::path database = disk.path() / kMeasurementDatabase;
    {
        // Nothing is uploaded yet: the events stay in the database.
        const Collector refusing(Collector::Answers::Refusing);
        const AgentRun first = runAgent(refusing.environment(home), presses(3), scratch.path());
        ASSERT_EQ(first.status, 0) << first.err;
    }
    ASSERT_NO_FATAL_FAILURE(growAndDamageTheQueue(database, 3200 << 10));
    const auto damagedSize = fs::file_size(database);
    ASSERT_NO_FATAL_FAILURE(leaveFree(disk.path(), 2000 << 10));

    Collector collector;
    FreeRoomWatch watch(disk.path());
    const AgentRun next = runAgent(collector.environment(home),
                                   presses(3, R"({"advance": 20}, {"advance": 20})"), scratch.path());
    const int64_t leastFree = watch.stopped();
    ASSERT_EQ(next.status, 0) << next.err;

    EXPECT_GT(leastFree, 0);
    EXPECT_EQ(next.err.find("disk is full"), std::string::npos) << next.err;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(database.parent_path()))
        if (const std::string name = entry.path().filename().string();
            name.starts_with(database.filename().string() + ".corrupt-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << next.err;
    EXPECT_EQ(fs::file_size(aside[0]), damagedSize);
    // Said in a line: kept aside whole, or the queue left in it for want of room.
    const bool whole =
        next.err.find("No room on the disk for what reads of the damaged database") != std::string::npos;
    const size_t leftOut = next.err.find("kept in the damaged file only: ");
    EXPECT_TRUE(whole || (leftOut != std::string::npos &&
                          next.err.substr(leftOut, next.err.find('\n', leftOut) - leftOut).find("queue") !=
                              std::string::npos))
        << next.err;
    // The launch's own events, and those the earlier launch left unbundled where they were copied.
    EXPECT_EQ(cycledEvents(collector.server), whole ? 3 : 6) << next.err;
    for (const char* left : {".salvaging", ".salvaging-journal", ".salvaged"})
        EXPECT_FALSE(fs::exists(database.string() + left)) << left;
}
