// The real agent launched on a damaged measurement database: the bundles that waited to be delivered
// in it reach the collector, each once, whether the damage is in the raw events or in the queue's
// own tree, and on a disk whose room the queue fits while the raw events do not.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "quorvane/tests/ExecutableStoresSupport.h"
#include "testing/SmallBlockFileSystem.h"

namespace {

namespace fs = std::filesystem;
using executable_stores::AgentRun;
using executable_stores::Collector;
using executable_stores::cycledEvents;
using executable_stores::presses;
using executable_stores::runAgent;
using executable_stores::uploadedBundles;

constexpr const char* kMeasurementDatabase = "Application Support/Zizoda/Measurement/zizoda-measurement.sql";
constexpr const char* kWaiting = "waiting ";

int64_t freeBytes(const fs::path& directory) {
    struct statvfs status {};
    if (::statvfs(directory.c_str(), &status) != 0) return -1;
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

// `count` bundles queued for delivery as the engine queues them (gzipped), each told apart by its
// device model, padded with letters that do not compress so that each takes about `bytes` of the file.
void queueBundlesIn(sqlite3* db, int count, size_t bytes) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
                                 "VALUES (?, strftime('%s', 'now'), 0, 0)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t noise = 1;
    for (int i = 0; i < count; ++i) {
        const auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
        ZDMPBSetString(bundle.get(), kBundleAppID, "app");
        ZDMPBSetInt64(bundle.get(), kBundleEndMillis, 1767225600000 + i);
        std::string model = kWaiting + std::to_string(i) + " ";
        for (size_t letters = bytes * 4 / 3; model.size() < letters;) {
            noise = noise * 6364136223846793005u + 1442695040888963407u;
            model += kLetters[noise >> 58];
        }
        ZDMPBSetString(bundle.get(), kBundleDeviceModel, model);
        const auto data = ziz_dataByGzippingData(bundle->protoBuffer().value_or(Data()));
        ASSERT_TRUE(data);
        sqlite3_bind_blob(insert, 1, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

void queueBundles(const fs::path& database, int count, size_t bytes) {
    sqlite3* db = sqlite_test::open(database);
    ASSERT_NE(db, nullptr);
    queueBundlesIn(db, count, bytes);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The same, by a process that then bundles and deletes a run of events and ends without merging its
// write-ahead log (a crash, a power cut): the bundles, and the pages of the events, are in the log
// alone, which merging would add to the file.
void queueBundlesAndEndUnmerged(const fs::path& database, int count, size_t bytes) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = sqlite_test::open(database);
        if (!db || sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK)
            ::_exit(1);
        queueBundlesIn(db, count, bytes);
        const int churned = sqlite3_exec(
            db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO "
            "raw_events (name, timestamp, metadata_fingerprint, data) SELECT 'b' || i, i, 4242, "
            "randomblob(1000) FROM n; DELETE FROM raw_events WHERE name LIKE 'b%'",
            nullptr, nullptr, nullptr);
        ::_exit(churned == SQLITE_OK && !testing::Test::HasFailure() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Raw events of `bytes` each under a metadata row the file does not hold: the repair reads and
// copies them as any others (they take its reads and its room), then settles them away as events
// that could never be bundled, so that what the launch delivers of the damaged file is the queue.
void rawEvents(const fs::path& database, int count, int bytes) {
    ASSERT_EQ(sqlite_test::exec(database,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                "i < " +
                                    std::to_string(count) +
                                    ") INSERT INTO raw_events (name, timestamp, "
                                    "metadata_fingerprint, data) SELECT 'e' || i, i, 4242, "
                                    "randomblob(" +
                                    std::to_string(bytes) + ") FROM n; PRAGMA wal_checkpoint(TRUNCATE)"),
              SQLITE_OK);
}

void overwritePage(const fs::path& database, const std::string& page) {
    const auto pageSize = std::stoll(sqlite_test::scalar(database, "PRAGMA page_size"));
    std::fstream out(database, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::stoll(page) - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\xAB');
    out.write(garbage.data(), pageSize);
    ASSERT_TRUE(out.good());
}

// A leaf in the middle of `table`.
std::string aLeafOf(const fs::path& database, const std::string& table) {
    const auto leaves = sqlite_test::column(database, "SELECT pageno FROM dbstat WHERE name = '" + table +
                                                          "' AND pagetype = 'leaf' ORDER BY path");
    EXPECT_GE(leaves.size(), 3u) << table;
    return leaves.empty() ? "1" : leaves[leaves.size() / 2];
}

// An interior page of the queue's tree other than its root: every leaf under it still reads.
void damageAnInteriorPageOfTheQueue(const fs::path& database) {
    const auto interiors =
        sqlite_test::column(database,
                            "SELECT pageno FROM dbstat WHERE name = 'queue' AND pagetype = "
                            "'internal' AND path <> '/' ORDER BY path");
    ASSERT_GE(interiors.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(overwritePage(database, interiors.back()));
}

// The waiting bundles the collector received, by their number, with how often each arrived.
std::map<int, int> deliveredWaitingBundles(LocalHttpServer& collector) {
    std::map<int, int> delivered;
    for (const auto& bundle : uploadedBundles(collector)) {
        const std::string model = ZDMPBGetString(bundle.get(), kBundleDeviceModel).value_or("");
        if (model.starts_with(kWaiting)) ++delivered[std::stoi(model.substr(std::string(kWaiting).size()))];
    }
    return delivered;
}

struct Damage {
    const char* name;
    int bundles;
    size_t bundleBytes;
    int rawEvents;
    int rawEventBytes;
    bool interiorOfTheQueue;  // else a leaf of the raw events
    // The bundles are in a write-ahead log that a process which ended left unmerged, and the disk
    // has less room than merging it would take.
    bool unmergedLog;
    // A disk of this size, left with `freeBytes` free, whose room (half of what is free past a
    // MiB) the queue fits and the raw events do not; 0 for the test's own disk.
    uintmax_t diskBytes;
    int64_t freeBytes;
};

void PrintTo(const Damage& damage, std::ostream* out) {
    *out << damage.name;
}

class ExecutableRepairDelivery : public testing::TestWithParam<Damage> {};

}  // namespace

// The agent launched once with a collector that refuses everything, so that its database exists,
// then given the damaged file: the next launch repairs it and delivers every bundle that waited in
// it, each exactly once, and says what the repair kept (and, on the small disk, that the raw events
// were left in the damaged file for want of room).
TEST_P(ExecutableRepairDelivery, EveryBundleThatWaitedIsDeliveredOnce) {
    const Damage& given = GetParam();
    TestHome scratch;
    std::optional<SmallBlockFileSystem> disk;
    fs::path home = scratch.path() / "home";
    if (given.diskBytes) {
        disk.emplace(scratch.path(), "tmpfs", given.diskBytes);
        if (!disk->unavailable.empty()) GTEST_SKIP() << disk->unavailable;
        home = disk->path();
    }
    const std::string homeVariable = "QUORVANE_HOME=" + home.string();
    const fs::path database = home / kMeasurementDatabase;
    {
        const Collector refusing(Collector::Answers::Refusing);
        const AgentRun first = runAgent(refusing.environment(homeVariable), presses(1), scratch.path());
        ASSERT_EQ(first.status, 0) << first.err;
    }
    if (given.unmergedLog) {
        ASSERT_NO_FATAL_FAILURE(rawEvents(database, given.rawEvents, given.rawEventBytes));
        const std::string leaf = aLeafOf(database, "raw_events");
        ASSERT_NO_FATAL_FAILURE(queueBundlesAndEndUnmerged(database, given.bundles, given.bundleBytes));
        ASSERT_NO_FATAL_FAILURE(overwritePage(database, leaf));
        ASSERT_GT(static_cast<int64_t>(fs::file_size(database.string() + "-wal")), given.freeBytes);
    } else {
        ASSERT_NO_FATAL_FAILURE(queueBundles(database, given.bundles, given.bundleBytes));
        ASSERT_NO_FATAL_FAILURE(rawEvents(database, given.rawEvents, given.rawEventBytes));
        if (given.interiorOfTheQueue)
            ASSERT_NO_FATAL_FAILURE(damageAnInteriorPageOfTheQueue(database));
        else
            ASSERT_NO_FATAL_FAILURE(overwritePage(database, aLeafOf(database, "raw_events")));
        ASSERT_NE(sqlite_test::scalar(database, "PRAGMA integrity_check"), "ok");
    }
    const auto damagedSize = fs::file_size(database);
    if (given.freeBytes) {
        const int64_t take = freeBytes(home) - given.freeBytes;
        ASSERT_GT(take, 0) << "the disk is already fuller";
        std::ofstream(home / "others") << std::string(static_cast<size_t>(take), 'x');
    }

    Collector collector;
    std::string steps;
    for (int i = 0; i < 6; ++i) steps += std::string(i ? ", " : "") + R"({"advance": 20})";
    const AgentRun next = runAgent(collector.environment(homeVariable), presses(1, steps), scratch.path());
    ASSERT_EQ(next.status, 0) << next.err;

    const size_t said = next.err.find("Kept what reads of the damaged database in the new one");
    ASSERT_NE(said, std::string::npos) << next.err;
    const std::string line = next.err.substr(said, next.err.find('\n', said) - said);
    EXPECT_EQ(line.find("kept in the damaged file only: raw_events") != std::string::npos,
              given.diskBytes != 0)
        << line;
    const std::map<int, int> delivered = deliveredWaitingBundles(collector.server);
    EXPECT_EQ(delivered.size(), size_t(given.bundles)) << line;
    int once = 0;
    for (const auto& [number, times] : delivered) once += number >= 0 && number < given.bundles && times == 1;
    EXPECT_EQ(once, given.bundles);
    // The launch's own event, delivered beside them.
    EXPECT_GE(cycledEvents(collector.server), 1) << line;
    for (const char* left : {".salvaging", ".salvaging-journal", ".salvaged"})
        EXPECT_FALSE(fs::exists(database.string() + left)) << left;
    // The damaged file is kept aside as it was, its log beside it unmerged; the disk keeps room, and
    // the next launch opens the new file as it stands.
    std::vector<uintmax_t> aside;
    for (const auto& entry : fs::directory_iterator(database.parent_path()))
        if (const std::string name = entry.path().filename().string();
            name.starts_with(database.filename().string() + ".corrupt-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            aside.push_back(entry.file_size());
    EXPECT_EQ(aside, std::vector<uintmax_t>{damagedSize});
    if (given.freeBytes) {
        EXPECT_GT(freeBytes(home), given.freeBytes / 2) << line;
    }
    const AgentRun after = runAgent(collector.environment(homeVariable), presses(1), scratch.path());
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err.find("damaged database"), std::string::npos) << after.err;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ExecutableRepairDelivery,
    testing::Values(Damage{"ALeafOfTheRawEvents", 300, 200, 250000, 40, false, false, 0, 0},
                    Damage{"AnInteriorPageOfTheQueue", 3000, 1000, 20, 40, true, false, 0, 0},
                    Damage{"ALeafOfTheRawEventsWhereTheQueueFitsTheRoomAndTheRawEventsDoNot", 300, 1000, 3000,
                           1000, false, false, 9 << 20, 2560 << 10},
                    Damage{"ALeafOfTheRawEventsWithTheQueueInALogThatMergingWouldNotFit", 300, 800, 3000, 200,
                           false, true, 9 << 20, 2072 << 10}),
    [](const auto& info) { return std::string(info.param.name); });
