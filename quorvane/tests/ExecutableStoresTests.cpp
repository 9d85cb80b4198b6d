// The real agent over homes where its stores meet what a user, a tool or a fault left beside them,
// and a disk that fills while it runs and stays full through its exit; what it stored reaches a
// collector on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "measurement/engine/ZDMHeldEvent.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/tests/ExecutableStoresSupport.h"
#include "testing/OddThingsAtAPath.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreHeldByAnotherProcess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

using executable_stores::AgentRun;
using executable_stores::Collector;
using executable_stores::cycledEvents;
using executable_stores::cycledLogs;
using executable_stores::presses;
using executable_stores::runAgent;
using executable_stores::sentTwice;

// The lines of `err` that contain `text`.
std::vector<std::string> linesWith(const std::string& err, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// The number that `line` says right before `text` ("135 log(s)"), or right after it ("Count: 3").
int numberBefore(const std::string& line, const std::string& text) {
    const size_t end = line.rfind(' ', line.find(text));
    const size_t start = line.rfind(' ', end - 1) + 1;
    int number = -1;
    std::from_chars(line.data() + start, line.data() + end, number);
    return number;
}

int numberAfter(const std::string& line, const std::string& text) {
    const size_t at = line.find_first_of("0123456789", line.find(text) + text.size());
    int number = -1;
    if (at != std::string::npos) std::from_chars(line.data() + at, line.data() + line.size(), number);
    return number;
}

// Whether user 65534 can run the agent on `home` (a checkout below a private directory leaves it
// out of reach), once the home is theirs.
bool giveToNobody(const fs::path& home) {
    for (const auto& entry : fs::recursive_directory_iterator(home))
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    if (::chown(home.c_str(), kNobody, kNobody) != 0) return false;
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"cd '" + home.string() +
        "' && test -x '" QUORVANE_EXECUTABLE "'\"";
    return std::system(command.c_str()) == 0;
}

}  // namespace

// Whatever stands at a side path of either store (its held records, their reserve, its marker of
// pending deletions, the held logs of an earlier version) is left as it was, links that cannot be
// followed and a directory its user cannot search among it: every launch runs to its end, and each
// log and event of two launches reaches the collector once.
TEST(ExecutableStores, WhateverStandsAtTheStoresSidePathsLeavesEveryLaunchToItsEndAndEachDeliveredOnce) {
    const size_t kinds = [] {
        TestHome counting;
        return oddThingsAtAPath(counting.path() / "scratch").size();
    }();
    for (size_t kind = 0; kind < kinds; ++kind) {
        TestHome home{agentBundle()};
        const OddThing odd = oddThingsAtAPath(home.path() / "scratch")[kind];
        SCOPED_TRACE(odd.name);
        const std::string logs = (DIZUtility::dudIzizozDirectoryURL() / "Logs.sqlite").string();
        const std::string events = ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName);
        fs::create_directories(fs::path(events).parent_path());
        const std::vector<std::string> sidePaths = {
            logs + ".held-records",       logs + ".held-records.reserve", logs + ".pending-deletions",
            logs + ".held-logs",          events + ".held-records",       events + ".held-records.reserve",
            events + ".pending-deletions"};
        std::map<std::string, std::string> before;
        for (const auto& path : sidePaths) {
            odd.make(path);
            before[path] = standingThere(path);
        }
        if (odd.forAUser && !giveToNobody(home.path()))
            GTEST_SKIP() << "user 65534 cannot reach the agent or its home";

        ClosedLocalPort closed;
        const AgentRun first =
            runAgent({"QUORVANE_LOG_URL=" + closed.url(), "QUORVANE_MEASUREMENT_URL=" + closed.url()},
                     presses(3), home.path(), {}, odd.forAUser);
        EXPECT_EQ(first.status, 0) << first.err;
        Collector collector;
        const AgentRun second = runAgent(collector.environment(), presses(3, R"({"advance": 20})"),
                                         home.path(), {}, odd.forAUser);
        EXPECT_EQ(second.status, 0) << second.err;
        const auto delivered = cycledLogs(collector.server);
        EXPECT_EQ(delivered.size(), 6u);
        EXPECT_EQ(sentTwice(delivered), 0u);
        EXPECT_EQ(cycledEvents(collector.server), 6);
        for (const auto& path : sidePaths) EXPECT_EQ(standingThere(path), before[path]) << path;
    }
}

namespace {
// The logs the log store holds become records beside it, as a launch that found the file held keeps
// them, and leave the file but the oldest "cycled" one, as a launch that stored it and ended before
// striking its record leaves it, its row marked as written from that record: each else is held and
// nowhere else. How many records.
size_t moveLogsToHeldRecords(const fs::path& logs) {
    sqlite3* db = sqlite_test::open(logs);
    if (!db) return 0;
    std::vector<std::string> lines;
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT groupId, log, targetToken, targetKey, priority, id FROM logs ORDER BY id",
                       -1, &rows, nullptr);
    int64_t stored = 0;
    size_t storedLine = 0;
    while (rows && sqlite3_step(rows) == SQLITE_ROW) {
        const auto* log = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
        const Data archive = base64DecodeIgnoringUnknown(log ? log : "");
        if (stored == 0 && std::string(archive.begin(), archive.end()).find("cycled") != std::string::npos) {
            stored = sqlite3_column_int64(rows, 5);
            storedLine = lines.size();
        }
        lines.push_back(executable_stores::heldRecordLineOf(rows));
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    HeldRecords records(logs.string() + ".held-records", 8 << 20);
    records.takeUp();
    uint64_t storedRecord = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const uint64_t record = records.append(lines[i]);
        if (record == 0) return 0;
        if (i == storedLine) storedRecord = record;
    }
    const std::string marked =
        "UPDATE logs SET heldRecord = " + std::to_string(held_records_sql::key(storedRecord)) +
        " WHERE id = " + std::to_string(stored);
    return stored != 0 && sqlite_test::exec(logs, marked) == SQLITE_OK &&
                   sqlite_test::exec(logs, "DELETE FROM logs WHERE id != " + std::to_string(stored)) ==
                       SQLITE_OK
               ? lines.size()
               : 0;
}
}  // namespace

// Logs kept beside the log store by a launch that found the file held, the oldest of them stored
// too and its record not struck, and the table of notes that says which of them the file holds
// damaged (its root page overwritten), in another shape, or without a note of it: the next launch
// decides at once, says in a line what it did to a table that fails, knows the stored one by its
// row, and delivers each held log and each of its own once; the launch after it has nothing of the
// earlier ones left to send.
TEST(ExecutableStores, NotesOfTheLogStoreThatCannotBeReadHoldNoLogBack) {
    const struct {
        const char* name;
        const char* sql;
        bool damageRootPage;
        size_t said;
    } damages[] = {
        {"root page overwritten",
         "CREATE TABLE held_records_stored (record INTEGER PRIMARY KEY, row INTEGER NOT NULL); "
         "INSERT INTO held_records_stored VALUES (1, 1)",
         true, 1},
        {"another shape",
         "CREATE TABLE held_records_stored (note TEXT); INSERT INTO held_records_stored VALUES (1)", false,
         1},
        {"no note", "CREATE TABLE held_records_stored (record INTEGER PRIMARY KEY, row INTEGER NOT NULL)",
         false, 0},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        TestHome home{agentBundle()};
        const fs::path logs = DIZUtility::dudIzizozDirectoryURL() / "Logs.sqlite";
        ClosedLocalPort closed;
        const AgentRun first =
            runAgent({"QUORVANE_LOG_URL=" + closed.url(), "QUORVANE_MEASUREMENT_URL=" + closed.url()},
                     presses(3), home.path());
        ASSERT_EQ(first.status, 0) << first.err;
        const size_t held = moveLogsToHeldRecords(logs);
        ASSERT_GE(held, 3u);
        ASSERT_EQ(sqlite_test::exec(logs, damage.sql), SQLITE_OK);
        if (damage.damageRootPage) sqlite_test::damageRootPageOf(logs, "held_records_stored");

        Collector collector;
        const AgentRun second =
            runAgent(collector.environment(), presses(3, R"({"advance": 20})"), home.path());
        EXPECT_EQ(second.status, 0) << second.err;
        auto delivered = cycledLogs(collector.server);
        EXPECT_EQ(delivered.size(), 6u);
        EXPECT_EQ(sentTwice(delivered), 0u);
        EXPECT_EQ(linesWith(second.err, "(held_records_stored) cannot be used").size(), damage.said)
            << second.err;
        EXPECT_EQ(
            linesWith(second.err, "The notes table held_records_stored that could not be used is").size(),
            damage.said)
            << second.err;

        const AgentRun third =
            runAgent(collector.environment(), presses(3, R"({"advance": 20})"), home.path());
        EXPECT_EQ(third.status, 0) << third.err;
        delivered = cycledLogs(collector.server);
        EXPECT_EQ(delivered.size(), 9u);
        EXPECT_EQ(sentTwice(delivered), 0u);
        EXPECT_TRUE(linesWith(third.err, "held_records_stored").empty()) << third.err;
    }
}

// The agent's user cannot search the log store's directory: the store has no file, and nothing
// beside it either. No line says its logs are kept; one says they are in memory alone, and the exit
// counts them as lost.
TEST(ExecutableStores, ALogStoreWithNoFileSaysItsLogsAreInMemoryAlone) {
    TestHome home{agentBundle()};
    const fs::path directory = DIZUtility::dudIzizozDirectoryURL();
    fs::create_directories(directory);
    if (!giveToNobody(home.path())) GTEST_SKIP() << "user 65534 cannot reach the agent or its home";
    fs::permissions(directory, fs::perms::none);
    ClosedLocalPort closed;
    const AgentRun run =
        runAgent({"QUORVANE_LOG_URL=" + closed.url(), "QUORVANE_MEASUREMENT_URL=" + closed.url()}, presses(3),
                 home.path(), {}, true);
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(linesWith(run.err, "kept beside").empty()) << run.err;
    EXPECT_EQ(linesWith(run.err, "(the store has no file to keep them beside); it is kept in memory").size(),
              1u)
        << run.err;
    const auto lost = linesWith(run.err, "log(s) the store could not take and no file could keep are lost.");
    ASSERT_EQ(lost.size(), 1u) << run.err;
    EXPECT_GE(numberBefore(lost[0], "log(s) the store could not take"), 3);
}

namespace {
// The measurement database's table of notes on held events made, `sql` run, and its root page overwritten.
void damageEventNotes(const std::string& events, const std::string& sql) {
    ASSERT_EQ(sqlite_test::exec(events, std::string(held_records_sql::kCreate) + "; " + sql), SQLITE_OK);
    sqlite_test::damageRootPageOf(events, held_records_sql::kTable);
    ASSERT_NE(sqlite_test::scalar(events, "PRAGMA integrity_check"), "ok");
}
}  // namespace

// Three events queued while the collector refused them, then the root page of the table beside the
// queue that notes held events overwritten: the next launch keeps the damaged file aside, carries
// every queued event into the new one and delivers each once, and one line says that no row was
// lost.
TEST(ExecutableStores, EventsQueuedInADatabaseDamagedBesideTheQueueAreDeliveredByTheNextLaunch) {
    TestHome home{agentBundle()};
    const std::string events = ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName);
    Collector refusing(Collector::Answers::Refusing);
    const AgentRun first = runAgent(refusing.environment(), presses(3), home.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_NE(sqlite_test::scalar(events,
                                  "SELECT (SELECT count(*) FROM raw_events) + (SELECT count(*) FROM queue)"),
              "0");
    ASSERT_NO_FATAL_FAILURE(
        damageEventNotes(events, "INSERT OR REPLACE INTO held_records_stored VALUES (1, 0)"));

    Collector collector;
    const AgentRun next =
        runAgent(collector.environment(), presses(0, R"({"advance": 20}, {"advance": 20})"), home.path());
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(cycledEvents(collector.server), 3) << next.err;
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(events).parent_path()))
        aside += entry.path().string().starts_with(events + ".corrupt-");
    EXPECT_EQ(aside, 1u);
    const auto counted = linesWith(next.err, "rows that could not be read: ");
    ASSERT_EQ(counted.size(), 1u) << next.err;
    EXPECT_EQ(numberAfter(counted[0], "rows that could not be read: "), 0) << counted[0];
}

// A launch wrote a held event and ended before it struck its record: the raw event it wrote carries
// the record and the note names it. Then the root page of the notes is overwritten. The next launch
// keeps the damaged file aside, carries the raw events into the new one, knows by the one written
// from the record that the record is written, strikes it without writing it again, and delivers
// each event once.
TEST(ExecutableStores, AHeldEventWrittenBeforeItsNotesWereDamagedIsDeliveredOnce) {
    TestHome home{agentBundle()};
    const std::string events = ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName);
    Collector refusing(Collector::Answers::Refusing);
    const AgentRun first = runAgent(refusing.environment(), presses(3), home.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string row =
        sqlite_test::scalar(events, "SELECT max(rowid) FROM raw_events WHERE name = 'cycled'");
    ASSERT_NE(row, "") << "no cycled event left unbundled";
    const std::string heldFile = events + ".held-records";
    uint64_t record = 0;
    {
        HeldRecords held(heldFile, ZDMMeasurement::kMaxHeldEventsFileBytes);
        ASSERT_TRUE(held.takeUp().empty());
        const auto bytes =
            ZDMHeldEventRecord(*ZDMEvent::initWithOrigin("app", false, "cycled", 1.0e9, 0, {}));
        ASSERT_TRUE(bytes);
        record = held.append(*bytes);
        ASSERT_NE(record, 0u);
    }
    const std::string id = std::to_string(held_records_sql::key(record));
    ASSERT_NO_FATAL_FAILURE(damageEventNotes(
        events, "INSERT INTO held_records_stored VALUES (" + id + ", " + row +
                    "); UPDATE raw_events SET held_record = " + id + " WHERE rowid = " + row));

    Collector collector;
    const AgentRun next =
        runAgent(collector.environment(), presses(0, R"({"advance": 20}, {"advance": 20})"), home.path());
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(cycledEvents(collector.server), 3) << next.err;
    EXPECT_FALSE(fs::exists(heldFile)) << next.err;
}

namespace {
// Writes to the disk for as long as it takes writes, as another program keeps doing on a full disk.
void takeWhatTheDiskGetsBack(const SmallBlockFileSystem& disk) {
    const int fd = ::open((disk.path() / "filler").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const char block[1024] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
    if (fd >= 0) ::close(fd);
}

// What the log store's exit line says it lost, or, where the store was still busy as the process
// ended, the exit's line for it: at most one of them, none when nothing was lost.
int logsSaidLost(const std::string& err) {
    const auto lines = linesWith(err, "log(s) the store could not take and no file could keep are lost.");
    const auto unsettled =
        linesWith(err, "log(s) still waiting for the store when the process ended are lost.");
    EXPECT_LE(lines.size() + unsettled.size(), 1u) << err;
    if (!unsettled.empty()) return numberBefore(unsettled[0], "log(s) still waiting for the store");
    return lines.empty() ? 0 : numberBefore(lines[0], "log(s) the store could not take");
}

struct FullDisk {
    const char* type;
    uintmax_t bytes;
};

class ExecutableOnAFullDisk : public testing::TestWithParam<FullDisk> {};
}  // namespace

// The disk fills to its last block at the 50th of 300 presses and stays full through the agent's
// exit. What the databases refuse from then on goes into the reserves' own blocks, which nothing
// else takes: about a hundred logs and every event. Each store says at exit, in one line, how many it
// lost; the next launch, on a disk with room, delivers every one it kept, once.
TEST_P(ExecutableOnAFullDisk, WhatTheReservesKeptOfWhatItRefusedReachesTheCollectorOnceFromTheNextLaunch) {
    constexpr int kPresses = 300, kFilledAtPress = 50;
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), GetParam().type, GetParam().bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string home = "QUORVANE_HOME=" + disk.path().string();

    // Refused by the collector, so that nothing leaves the home before the next launch.
    Collector refusing(Collector::Answers::Refusing);
    const AgentRun full =
        runAgent(refusing.environment(home), presses(kPresses), scratch.path(), [&](size_t line) {
            if (line == kFilledAtPress + 1) disk.fillLeaving(0);
            // Others write to the disk too: a block it gets back goes to whoever asks first.
            if (line > kFilledAtPress + 1) takeWhatTheDiskGetsBack(disk);
        });
    ASSERT_EQ(full.status, 0) << full.err;

    // Counted in one line each, at error level; none lost, no line: what a run loses depends on the
    // room the store and the reserve still had as the disk filled.
    const auto logLines =
        linesWith(full.err, "log(s) the store could not take and no file could keep are lost.");
    const auto eventLines =
        linesWith(full.err, "Events the database could not take and no file could keep are lost");
    ASSERT_LE(logLines.size(), 1u) << full.err;
    for (const auto& line : logLines) EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    ASSERT_LE(eventLines.size(), 1u) << full.err;
    const int logsLost = logsSaidLost(full.err);
    const int eventsLost = eventLines.empty() ? 0 : numberAfter(eventLines[0], "Count");

    // What the reserves hold of what the databases refused, read as the next launch reads it.
    const auto keptIn = [&](const std::string& store, size_t bound) {
        return HeldRecords(disk.path() / store, bound).takeUp().size();
    };
    const size_t keptLogs = keptIn(
        "Application Support/com.quorvane.agent/com.quorvane.dudizizoz/Logs.sqlite.held-records", 8 << 20);
    const size_t keptEvents =
        keptIn("Application Support/Zizoda/Measurement/zizoda-measurement.sql.held-records", 64 << 20);
    EXPECT_GE(keptLogs, 60u);
    EXPECT_GE(keptEvents, 80u);

    fs::remove(disk.path() / "filler");
    Collector collector;
    std::vector<std::string> environment = collector.environment();
    environment.push_back(home);
    const AgentRun next =
        runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
    ASSERT_EQ(next.status, 0) << next.err;
    const auto delivered = cycledLogs(collector.server);
    EXPECT_EQ(sentTwice(delivered), 0u);
    EXPECT_EQ(static_cast<int>(delivered.size()), kPresses - logsLost) << "lost: " << logsLost;
    EXPECT_EQ(cycledEvents(collector.server), kPresses - eventsLost) << "lost: " << eventsLost;
}

INSTANTIATE_TEST_SUITE_P(Disks, ExecutableOnAFullDisk,
                         testing::Values(FullDisk{"ext4", uintmax_t{64} << 20},
                                         FullDisk{"btrfs", uintmax_t{128} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

namespace {
class ExecutableOnADiskThatFillsWhileItDelivers : public testing::TestWithParam<FullDisk> {};
}  // namespace

// The disk fills to its last block at the 50th of 300 presses while the collector takes every upload,
// and stays full through the agent's exit: the deliveries the log store can neither delete nor note
// in its marker are kept among its held records, in the reserve's blocks, which the records it settles
// free again for the rest of the run. The next launch, on a disk with room, sends none of them again:
// each log reaches the collector once, none is lost, and the exit says so.
TEST_P(ExecutableOnADiskThatFillsWhileItDelivers, NoDeliveredLogIsSentAgainByTheNextLaunch) {
    constexpr int kPresses = 300, kFilledAtPress = 50;
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), GetParam().type, GetParam().bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    std::vector<std::string> environment = {"QUORVANE_HOME=" + disk.path().string()};
    Collector collector;
    for (const auto& variable : collector.environment()) environment.push_back(variable);
    const AgentRun full = runAgent(environment, presses(kPresses), scratch.path(), [&](size_t line) {
        if (line == kFilledAtPress + 1) disk.fillLeaving(0);
        if (line > kFilledAtPress + 1) takeWhatTheDiskGetsBack(disk);
    });
    ASSERT_EQ(full.status, 0) << full.err;
    const size_t deliveredWhileFull = cycledLogs(collector.server).size();
    const int logsLost = logsSaidLost(full.err);

    fs::remove(disk.path() / "filler");
    const AgentRun next =
        runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
    ASSERT_EQ(next.status, 0) << next.err;
    const auto delivered = cycledLogs(collector.server);
    std::cerr << GetParam().type << ": " << deliveredWhileFull << " delivered while the disk was full, "
              << delivered.size() << " in all, " << sentTwice(delivered) << " twice, " << logsLost
              << " said lost\n";
    EXPECT_GT(deliveredWhileFull, 100u);
    EXPECT_EQ(sentTwice(delivered), 0u);
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kPresses));
    EXPECT_EQ(logsLost, kPresses - static_cast<int>(delivered.size())) << full.err;
}

// The same with no reserve to keep anything: the logs the store refuses from the fill on are in memory
// alone, and so are its deliveries of earlier ones. The exit line counts exactly the logs that reach
// the collector neither from this launch nor from the next, uploads still under way at the end
// included.
TEST_P(ExecutableOnADiskThatFillsWhileItDelivers, WithNoReserveTheExitCountsExactlyTheLogsNoneDelivered) {
    constexpr int kPresses = 300, kFilledAtPress = 50;
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), GetParam().type, GetParam().bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    std::vector<std::string> environment = {"QUORVANE_HOME=" + disk.path().string()};
    Collector collector;
    for (const auto& variable : collector.environment()) environment.push_back(variable);
    const fs::path reserve = disk.path() / "Application Support/com.quorvane.agent/com.quorvane.dudizizoz" /
                             "Logs.sqlite.held-records.reserve";
    const AgentRun full = runAgent(environment, presses(kPresses), scratch.path(), [&](size_t line) {
        if (line != kFilledAtPress + 1) return;
        fs::remove(reserve);
        disk.fillLeaving(0);
    });
    ASSERT_EQ(full.status, 0) << full.err;
    const int logsLost = logsSaidLost(full.err);

    fs::remove(disk.path() / "filler");
    const AgentRun next =
        runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
    ASSERT_EQ(next.status, 0) << next.err;
    const auto delivered = cycledLogs(collector.server);
    std::cerr << GetParam().type << ": " << delivered.size() << " delivered, " << logsLost << " said lost\n";
    EXPECT_EQ(logsLost, kPresses - static_cast<int>(delivered.size())) << full.err;
}

INSTANTIATE_TEST_SUITE_P(Disks, ExecutableOnADiskThatFillsWhileItDelivers,
                         testing::Values(FullDisk{"ext4", uintmax_t{64} << 20},
                                         FullDisk{"tmpfs", uintmax_t{64} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

namespace {
class ExecutableOnADiskThatStaysFull : public testing::TestWithParam<FullDisk> {};
}  // namespace

// Runs only as the holder of a store for a test of this file.
TEST(ExecutableStoresChild, HoldsTheStore) {
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
}

// Another program keeps even readers out of the log store (an exclusive lock) through a launch of 30
// presses whose collector cannot be reached: no log is refused as too large for a size cap the store
// could not set, none is said lost, and the two launches after it, with a collector that takes every
// upload, deliver all 30, none twice.
TEST(ExecutableStores, ALogStoreThatKeepsReadersOutLosesNoLogAndEachIsDeliveredOnce) {
    constexpr int kPresses = 30;
    TestHome home{agentBundle()};
    const fs::path store = DIZUtility::dudIzizozDirectoryURL() / "Logs.sqlite";
    ClosedLocalPort closed;
    const std::vector<std::string> unreachable = {"QUORVANE_LOG_URL=" + closed.url(),
                                                  "QUORVANE_MEASUREMENT_URL=" + closed.url()};
    const AgentRun first = runAgent(unreachable, presses(0), home.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(store));
    {
        store_held::StoreHeldByAnotherProcess other("ExecutableStoresChild.HoldsTheStore", store,
                                                    store_held::Hold::ReadersKeptOut);
        ASSERT_TRUE(other.held());
        const AgentRun held = runAgent(unreachable, presses(kPresses), home.path());
        ASSERT_EQ(held.status, 0) << held.err;
        EXPECT_TRUE(linesWith(held.err, "Log is too large").empty()) << held.err;
        EXPECT_EQ(logsSaidLost(held.err), 0) << held.err;
        ASSERT_TRUE(other.release());
    }
    Collector collector;
    for (int launch = 0; launch < 2; ++launch) {
        const AgentRun next =
            runAgent(collector.environment(), presses(0, R"({"advance": 20}, {"advance": 20})"), home.path());
        ASSERT_EQ(next.status, 0) << next.err;
    }
    const auto delivered = cycledLogs(collector.server);
    EXPECT_EQ(delivered.size(), size_t{kPresses});
    EXPECT_EQ(sentTwice(delivered), 0u);
}

// Another program holds the log store through a run of 120 presses whose collector refuses
// everything: its logs are held, in the records file until the disk fills once that file holds some 60
// of them, and in the reserve after it. The disk stays full (another writer takes every block it gets
// back) through the launches whose collector takes every upload: they send every held log once, and
// afterwards the reserve stands at its place of its full size, empty, whatever stays held (deliveries
// whose deletion waits for room) in the older file's smaller blocks.
TEST_P(ExecutableOnADiskThatStaysFull, TheReserveKeepsItsFullSizeOnceTheHeldLogsAreSent) {
    constexpr int kPresses = 120;
    constexpr uintmax_t kFilledAtRecordBytes = 138 << 10;
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), GetParam().type, GetParam().bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string home = "QUORVANE_HOME=" + disk.path().string();
    const fs::path store =
        disk.path() / "Application Support/com.quorvane.agent/com.quorvane.dudizizoz/Logs.sqlite";
    const fs::path records = store.string() + ".held-records";
    const fs::path reserve = records.string() + ".reserve";
    // A run of its own makes the store and the reserve.
    Collector refusing(Collector::Answers::Refusing);
    const std::vector<std::string> refused = refusing.environment(home);
    const AgentRun first = runAgent(refused, presses(0), scratch.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(fs::exists(store));
    ASSERT_EQ(fs::file_size(reserve), uintmax_t{HeldRecords::kDefaultReserveBytes});
    {
        store_held::StoreHeldByAnotherProcess other("ExecutableStoresChild.HoldsTheStore", store,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        // Filled at a size of the records file, seen as the agent writes it, wherever the reading of
        // its output is: most of the disk before the run, so that the rest fills at once.
        disk.fillLeaving(4 << 10);
        std::atomic<bool> filled{false}, ended{false};
        std::thread filling([&] {
            std::error_code error;
            const auto size = [&] {
                const uintmax_t bytes = fs::file_size(records, error);
                return error ? 0 : bytes;
            };
            while (!ended && size() < kFilledAtRecordBytes) std::this_thread::yield();
            takeWhatTheDiskGetsBack(disk);
            filled = true;
        });
        const AgentRun held = runAgent(refused, presses(kPresses), scratch.path(), [&](size_t) {
            if (filled) takeWhatTheDiskGetsBack(disk);
        });
        ended = true;
        filling.join();
        ASSERT_EQ(held.status, 0) << held.err;
        ASSERT_TRUE(other.release());
    }
    const auto standing = [&] {
        std::string files;
        for (const auto& entry : fs::directory_iterator(store.parent_path()))
            files += " " + entry.path().filename().string() + " " +
                     (entry.is_regular_file() ? std::to_string(entry.file_size()) : "-");
        return files;
    };
    // The sizes of the files of records standing, the reserve's among them, smallest first.
    const auto sizesOfRecords = [&] {
        std::vector<uintmax_t> sizes;
        for (const auto& entry : fs::directory_iterator(store.parent_path()))
            if (entry.path().filename().string().starts_with(records.filename().string()))
                sizes.push_back(entry.file_size());
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    };
    const std::string afterTheFill = standing();
    // The older file, and the reserve in use.
    const auto filled = sizesOfRecords();
    ASSERT_EQ(filled.size(), 2u) << afterTheFill;
    ASSERT_LT(filled[0], uintmax_t{HeldRecords::kDefaultReserveBytes}) << afterTheFill;
    ASSERT_EQ(filled[1], uintmax_t{HeldRecords::kDefaultReserveBytes}) << afterTheFill;

    Collector collector;
    std::vector<std::string> environment = collector.environment();
    environment.push_back(home);
    // A loaded machine may end a launch before its uploads are answered: launches go on (three at
    // least) until every held log arrived, and one more settles what the last one kept.
    int launches = 0;
    std::string errs;
    for (bool arrived = false, settled = false; !settled || launches < 3;) {
        ASSERT_LT(launches, 8) << errs;
        ++launches;
        takeWhatTheDiskGetsBack(disk);
        const AgentRun next =
            runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
        ASSERT_EQ(next.status, 0) << next.err;
        errs += next.err;
        settled = arrived;  // a launch after the one in which the last held log arrived
        if (!arrived) arrived = cycledLogs(collector.server).size() >= size_t{kPresses};
    }
    const auto delivered = cycledLogs(collector.server);
    std::cerr << GetParam().type << ": after the fill" << afterTheFill << "; " << delivered.size()
              << " delivered in " << launches << " launches, then" << standing() << "\n";
    EXPECT_EQ(sentTwice(delivered), 0u);
    EXPECT_EQ(delivered.size(), size_t{kPresses});
    // The reserve's full room stands as the reserve, and nothing held is in it.
    const auto sizes = sizesOfRecords();
    ASSERT_FALSE(sizes.empty()) << standing();
    EXPECT_LE(sizes.size(), 2u) << standing();
    EXPECT_EQ(sizes.back(), uintmax_t{HeldRecords::kDefaultReserveBytes}) << standing();
    ASSERT_TRUE(fs::exists(reserve)) << standing();
    EXPECT_EQ(fs::file_size(reserve), uintmax_t{HeldRecords::kDefaultReserveBytes}) << standing();
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), uintmax_t{HeldRecords::kDefaultReserveBytes}), 1)
        << standing();
}

INSTANTIATE_TEST_SUITE_P(Disks, ExecutableOnADiskThatStaysFull,
                         testing::Values(FullDisk{"ext4", uintmax_t{64} << 20},
                                         FullDisk{"tmpfs", uintmax_t{64} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

namespace {
// Runs `atRequest` once the collector received the first request to `path`, and only then answers
// it: whatever it changes is in place before the agent hears of its delivery.
class AtFirstRequest {
  public:
    AtFirstRequest(LocalHttpServer& server, const std::string& path, std::function<void()> atRequest)
        : server_(server) {
        server_.hold(path);
        thread_ = std::thread([this, path, atRequest = std::move(atRequest)] {
            if (server_.waitForRequests(path, 1)) {
                atRequest();
                reached_ = true;
            }
            server_.release();
        });
    }
    ~AtFirstRequest() { done(); }
    // Whether the request came (waits for it, within the test patience).
    bool done() {
        if (thread_.joinable()) thread_.join();
        return reached_;
    }

  private:
    LocalHttpServer& server_;
    std::thread thread_;
    bool reached_ = false;
};

// Another program that takes every block the disk gets back, for as long as this lives.
class KeptFull {
  public:
    explicit KeptFull(const SmallBlockFileSystem& disk)
        : thread_([this, &disk] {
              while (!stop_) {
                  takeWhatTheDiskGetsBack(disk);
                  std::this_thread::yield();
              }
          }) {}
    ~KeptFull() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ExecutableOnADiskFilledAtTheFirstDelivery : public testing::TestWithParam<FullDisk> {};
}  // namespace

// A backlog of logs, and the disk filled to its last block as the collector takes the first upload,
// another writer taking every block it gets back: the store can neither delete what was delivered nor
// note it in its marker, and keeps the fact among its held records. The next launch starts on the disk
// still full, and it is freed as that launch's first upload arrives: no log arrives twice, and every
// log arrives.
TEST_P(ExecutableOnADiskFilledAtTheFirstDelivery, NoDeliveredLogIsSentAgainAndNoneIsLost) {
    constexpr int kBacklog = 302;
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), GetParam().type, GetParam().bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string home = "QUORVANE_HOME=" + disk.path().string();
    {
        ClosedLocalPort closed;
        const AgentRun backlog =
            runAgent({home, "QUORVANE_LOG_URL=" + closed.url(), "QUORVANE_MEASUREMENT_URL=" + closed.url()},
                     presses(kBacklog), scratch.path());
        ASSERT_EQ(backlog.status, 0) << backlog.err;
    }
    Collector collector;
    std::vector<std::string> environment = collector.environment();
    environment.push_back(home);
    std::string errs;
    std::optional<KeptFull> keptFull;
    {
        AtFirstRequest fill(collector.server, "/logs", [&] {
            disk.fillLeaving(0);
            keptFull.emplace(disk);
        });
        const AgentRun filled =
            runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
        ASSERT_TRUE(fill.done());
        ASSERT_EQ(filled.status, 0) << filled.err;
        errs += filled.err;
    }
    const auto deliveredWhileFull = cycledLogs(collector.server);
    {
        AtFirstRequest free(collector.server, "/logs", [&] {
            keptFull.reset();
            fs::remove(disk.path() / "filler");
        });
        const AgentRun next =
            runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
        ASSERT_TRUE(free.done());
        ASSERT_EQ(next.status, 0) << next.err;
        errs += next.err;
    }
    const AgentRun last =
        runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
    ASSERT_EQ(last.status, 0) << last.err;
    errs += last.err;
    const auto delivered = cycledLogs(collector.server);
    std::cerr << GetParam().type << ": " << deliveredWhileFull.size() << " delivered while full, "
              << delivered.size() << " in all, " << sentTwice(delivered) << " twice\n";
    EXPECT_EQ(sentTwice(delivered), 0u) << errs;
    EXPECT_EQ(delivered.size(), size_t{kBacklog}) << errs;
}

INSTANTIATE_TEST_SUITE_P(Disks, ExecutableOnADiskFilledAtTheFirstDelivery,
                         testing::Values(FullDisk{"tmpfs", uintmax_t{100} << 20},
                                         FullDisk{"ext4", uintmax_t{64} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

namespace {
// Every log with an id that the collector received, of any kind, by its id, with how often each
// arrived.
std::map<std::string, int> deliveredLogs(LocalHttpServer& collector) {
    std::map<std::string, int> ids;
    for (const auto& request : collector.received()) {
        if (request.path != "/logs") continue;
        const auto batch = json::parse(request.body).value_or(Value());
        for (const auto& log : batch["logs"].asArray() ? *batch["logs"].asArray() : Value::Array{})
            if (const std::string id = log["id"].stringOr(""); !id.empty()) ++ids[id];
    }
    return ids;
}

// The archived logs that the next launch is to send, from the log store and its held records as
// they stand in `directory` (a copy of the store's own): the store's rows, read with sqlite, less the
// rows whose delivery the marker or a held record notes; and the held logs not settled, read as a
// launch reads them.
std::vector<std::string> logsToSend(const fs::path& directory) {
    const auto archiveOf = [](std::string_view text) {
        const auto bytes = base64Decode(text);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    std::vector<std::string> archives;
    PendingRowDeletions delivered(directory / "Logs.sqlite.pending-deletions", kDIZLogsTableName,
                                  kDIZIdColumnName, kDIZLogColumnName);
    delivered.load();
    for (const auto& record : HeldRecords(directory / "Logs.sqlite.held-records", 64 << 20).takeUp()) {
        if (delivered.takeUpHeldRecord(record.id, record.bytes)) continue;
        // A held log is a line of tokens, its second the log's text: "t" and its Base64.
        const size_t first = record.bytes.find(' ');
        if (first == std::string::npos || record.bytes.compare(first + 1, 1, "t") != 0) continue;
        const size_t second = std::min(record.bytes.find(' ', first + 1), record.bytes.size());
        archives.push_back(archiveOf(archiveOf(record.bytes.substr(first + 2, second - first - 2))));
    }
    if (!fs::exists(directory / "Logs.sqlite")) return archives;
    for (const auto& row :
         sqlite_test::column(directory / "Logs.sqlite", "SELECT id || ' ' || log FROM logs")) {
        const size_t space = row.find(' ');
        int64_t id = 0;
        std::from_chars(row.data(), row.data() + space, id);
        if (!delivered.contains(id)) archives.push_back(archiveOf(row.substr(space + 1)));
    }
    return archives;
}

struct CompactionCut {
    const char* type;
    uintmax_t bytes;
    // "half" or "page", as the preloaded library cuts.
    const char* cut;
    int compaction;
    // The cut points of the compaction are shared out among shards, so that they run side by side.
    int shard;
    static constexpr int kShards = 36;
};

std::vector<CompactionCut> compactionCuts() {
    std::vector<CompactionCut> cuts;
    for (const FullDisk disk : {FullDisk{"ext4", uintmax_t{64} << 20}, FullDisk{"xfs", uintmax_t{300} << 20}})
        for (const char* cut : {"half", "page"})
            for (int compaction = 1; compaction <= 2; ++compaction)
                for (int shard = 0; shard < CompactionCut::kShards; ++shard)
                    cuts.push_back({disk.type, disk.bytes, cut, compaction, shard});
    return cuts;
}

class ExecutableWhoseCompactionIsCut : public testing::TestWithParam<CompactionCut> {};
}  // namespace

// The disk fills at the 50th of 400 presses while the collector takes every upload, as above, and
// the log store's held records fill the reserve's blocks until a compaction in place makes room in
// them (the first, or the second, of the run: 400 presses, so that a loaded machine, where the fill
// comes later, still comes to it). A power cut at one write of that compaction (a
// strike, a filler, a record's copy, its header, its kind, the zeros behind): the writes to the file
// since its last sync are lost, that write reaches the disk only up to its half, or up to the first
// page boundary it crosses, and the agent is killed right there; each of the compaction's cut points
// in turn, in a run of its own, until a run's compaction has no more. Two launches with room then
// deliver every "cycled" log that was to be sent at the cut (in the store and not noted delivered,
// or among the held records as the cut left them, before its write), none arrives twice in all but
// one whose upload's answer the kill kept from the agent, and no line says a log was damaged, where
// none was lost.
TEST_P(ExecutableWhoseCompactionIsCut, EachLogReadableAtTheCutIsDeliveredOnceAndNoneIsSaidDamaged) {
    constexpr int kPresses = 400, kFilledAtPress = 50;
    const CompactionCut cut = GetParam();
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), cut.type, cut.bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const fs::path storeDirectory =
        disk.path() / "Application Support/com.quorvane.agent/com.quorvane.dudizizoz";
    // Room for a run up to its fill and for the launches after it: the filler made smaller, not
    // removed, so that each fill writes only what it gave back (not all of a large disk again).
    const fs::path filler = disk.path() / "filler";
    const auto leaveRoom = [&] {
        constexpr uintmax_t kRoom = 32 << 20;
        struct statvfs space {};
        std::error_code error;
        const uintmax_t filled = fs::file_size(filler, error);
        if (error || ::statvfs(disk.path().c_str(), &space) != 0) return;
        const uintmax_t free = uintmax_t{space.f_bavail} * space.f_frsize;
        if (free < kRoom) fs::resize_file(filler, filled - std::min(filled, kRoom - free));
    };
    int reached = 0, withoutTheCompaction = 0, withoutInARow = 0;
    for (int point = cut.shard;;) {
        SCOPED_TRACE("cut point " + std::to_string(point) + " of compaction " +
                     std::to_string(cut.compaction));
        for (const auto& entry : fs::directory_iterator(disk.path()))
            if (entry.path() != filler) fs::remove_all(entry.path());
        leaveRoom();
        const fs::path copy = scratch.path() / ("cut-" + std::to_string(point));
        fs::remove_all(copy);
        fs::create_directories(copy);
        Collector collector;
        std::vector<std::string> environment = {"QUORVANE_HOME=" + disk.path().string()};
        for (const auto& variable : collector.environment()) environment.push_back(variable);
        // A sanitizer's runtime would otherwise insist on coming first.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> cutting = environment;
        cutting.insert(cutting.end(), {"LD_PRELOAD=" QUORVANE_CUT_WRITE_LIBRARY,
                                       "ASAN_OPTIONS=" + std::string(asan ? asan + std::string(":") : "") +
                                           "verify_asan_link_order=0",
                                       "QUORVANE_CUT_WRITE_FILE=Logs.sqlite.held-records",
                                       "QUORVANE_CUT_WRITE_AT=" + std::to_string(cut.compaction) + " " +
                                           std::to_string(point) + " " + cut.cut,
                                       "QUORVANE_CUT_WRITE_COPY=" + copy.string(),
                                       "QUORVANE_CUT_WRITE_LOG=" + (copy / "points").string()});
        const AgentRun full = runAgent(cutting, presses(kPresses), scratch.path(), [&](size_t line) {
            if (line == kFilledAtPress + 1) disk.fillLeaving(0);
            if (line > kFilledAtPress + 1) takeWhatTheDiskGetsBack(disk);
        });
        if (!fs::exists(copy / "cut")) {
            ASSERT_EQ(full.status, 0) << full.err;
            // A run whose compaction had fewer cut points ends the walk: each was cut in a run before.
            // One that never came to the compaction (the fill found the held records with more
            // room) is run again, and so is one whose compaction came short of this shard's first
            // point: how many records a write sequence of the store's files moves (a compaction, or
            // records that stay moved into the reserve's blocks) depends on what the collector took
            // before the fill.
            std::ifstream points(copy / "points");
            bool compacted = false;
            for (std::string line; std::getline(points, line);)
                compacted = compacted || line.starts_with(std::to_string(cut.compaction) + " ");
            if (compacted && reached > 0) break;
            ++withoutTheCompaction;
            ASSERT_LT(++withoutInARow, 5) << "runs in a row without compaction " << cut.compaction;
            continue;
        }
        withoutInARow = 0;
        ++reached;
        ASSERT_EQ(full.status, -1) << full.err;
        // The store as the kill left it, read from a copy: the held records as they stood before
        // the cut write are in `copy` already.
        for (const auto& entry : fs::directory_iterator(storeDirectory))
            if (entry.path().filename().string().starts_with("Logs.sqlite") &&
                !entry.path().filename().string().starts_with("Logs.sqlite.held-records"))
                fs::copy_file(entry.path(), copy / entry.path().filename());
        const std::vector<std::string> toSend = logsToSend(copy);
        const auto deliveredBefore = deliveredLogs(collector.server);

        leaveRoom();
        std::string errs;
        for (int launch = 0; launch < 2; ++launch) {
            const AgentRun next =
                runAgent(environment, presses(0, R"({"advance": 20}, {"advance": 20})"), scratch.path());
            ASSERT_EQ(next.status, 0) << next.err;
            errs += next.err;
        }
        const auto delivered = deliveredLogs(collector.server);
        const auto toBeSent = [&](const std::string& id) {
            return std::any_of(toSend.begin(), toSend.end(), [&](const std::string& archive) {
                return archive.find(id) != std::string::npos;
            });
        };
        // Sent again: only a log whose delivery the agent had not noted yet when it was killed (an
        // upload under way, its answer not taken in).
        size_t twice = 0, againUnnoted = 0;
        for (const auto& [id, count] : delivered) {
            if (count < 2) continue;
            const auto before = deliveredBefore.find(id);
            const bool unnoted =
                count == 2 && before != deliveredBefore.end() && before->second == 1 && toBeSent(id);
            againUnnoted += unnoted;
            twice += !unnoted;
        }
        EXPECT_EQ(twice, 0u) << errs;
        // Of the logs with an id (not a start of the service), the presses' "cycled" events.
        size_t missing = 0;
        for (const auto& archive : toSend)
            missing += archive.find("cycled") != std::string::npos &&
                       std::none_of(delivered.begin(), delivered.end(), [&](const auto& log) {
                           return archive.find(log.first) != std::string::npos;
                       });
        EXPECT_EQ(missing, 0u) << "of " << toSend.size() << " to send at the cut";
        EXPECT_TRUE(linesWith(errs, "damaged on the disk").empty()) << errs;
        std::ifstream at(copy / "cut");
        std::cerr << cut.type << " " << cut.cut << " compaction " << cut.compaction << " point " << point
                  << " (offset length written): " << std::string(std::istreambuf_iterator<char>(at), {})
                  << "  " << toSend.size() << " to send, " << delivered.size() << " delivered, " << twice
                  << " twice, " << againUnnoted << " again (unnoted), " << missing << " missing\n";
        if (HasFailure()) break;
        point += CompactionCut::kShards;
    }
    std::cerr << cut.type << " " << cut.cut << " compaction " << cut.compaction << " shard " << cut.shard
              << ": " << reached << " writes cut, " << withoutTheCompaction << " runs without it\n";
    EXPECT_GT(reached, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, ExecutableWhoseCompactionIsCut, testing::ValuesIn(compactionCuts()),
                         [](const auto& info) {
                             return std::string(info.param.type) + "_" + info.param.cut + "_" +
                                    std::to_string(info.param.compaction) + "_shard" +
                                    std::to_string(info.param.shard);
                         });
