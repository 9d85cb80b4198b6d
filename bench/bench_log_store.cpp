// What the log store's durable save costs next to sqlite itself. saveLog archives the log, runs the
// store's checks and inserts it in the store's write-ahead-log mode, and answers only once the log
// is on disk; the baseline inserts the same row, into the same file and schema, in the same
// journal mode, on one connection kept open: one autocommit insert per log, each one durable too. The two
// alternate in batches so that both meet the same disk, and the store is emptied between batches, as sending
// empties it, so that neither side reaches the size cap. `ratio` is saveLog's rate over the baseline's. Rates
// are wall-clock: the time goes to the disk, not to the CPU. `save_syncs` and `raw_syncs` count the disk
// syncs per log of each. The floor of sqlite's per-row cost, all logs in one transaction, stands beside them.
// Reading a stored log back, as the store does for every log it loads to send, is timed on its own, and
// so is a first launch that takes up the logs an earlier version kept.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/DiskSyncCounter.h"

namespace {

constexpr int kRowsPerTransaction = 100;

// The log as a channel unit hands it to the store: stamped with the time and the device record.
std::shared_ptr<DIZAbstractLog> channelLog() {
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(std::vector<std::string>{"Crashes", "Analytics"});
    log->setTimestamp(Date::now());
    log->setDevice(DIZDeviceTracker::sharedInstance()->device());
    return log;
}

// A home with an empty store, and the row of `channelLog` as the store writes it.
class Fixture {
  public:
    Fixture() {
        DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
        storage_ = std::make_unique<DIZLogDBStorage>();
        log_ = channelLog();
        text_ = base64Encode(*DIZUtility::archiveKeyedData(log_));
    }
    DIZLogDBStorage& storage() { return *storage_; }
    const std::shared_ptr<DIZAbstractLog>& log() const { return log_; }

    // A connection to the store's file in the store's journal mode, with the store's insert prepared.
    struct RawInsert {
        sqlite3* db = nullptr;
        sqlite3_stmt* insert = nullptr;
        ~RawInsert() {
            sqlite3_finalize(insert);
            sqlite3_close(db);
        }
        void step(const std::string& text) {
            sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, 1);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        // Untimed, between batches: the raw connection knows no size cap, so a store left to fill
        // would soon have every save evict a row while the raw inserts just grow the file.
        void empty() {
            if (sqlite3_exec(db, "DELETE FROM \"logs\"", nullptr, nullptr, nullptr) != SQLITE_OK)
                std::abort();
        }
    };
    std::unique_ptr<RawInsert> rawInsert() {
        auto raw = std::make_unique<RawInsert>();
        sqlite3_open_v2(storage_->dbFileURL().c_str(), &raw->db, SQLITE_OPEN_READWRITE, nullptr);
        const std::string settings = "PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = " +
                                     std::to_string(DIZDBStorage::kLogFileSizeInBytes);
        sqlite3_exec(raw->db, settings.c_str(), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(raw->db,
                           "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\") VALUES (?, ?, ?)", -1,
                           &raw->insert, nullptr);
        return raw;
    }
    const std::string& text() const { return text_; }

  private:
    TestHome home_;
    std::unique_ptr<DIZLogDBStorage> storage_;
    std::shared_ptr<DIZAbstractLog> log_;
    std::string text_;
};

void BM_SaveLogAgainstRawInsert(benchmark::State& state) {
    constexpr int kBatch = 10;
    using Clock = std::chrono::steady_clock;
    Fixture fixture;
    auto raw = fixture.rawInsert();
    double saveSeconds = 0, rawSeconds = 0;
    uint64_t saveSyncs = 0, rawSyncs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        uint64_t syncs = diskSyncCount();
        for (int i = 0; i < kBatch; ++i)
            if (!fixture.storage().saveLog(fixture.log(), "Analytics", 1)) state.SkipWithError("not stored");
        const std::chrono::duration<double> save = Clock::now() - start;
        saveSyncs += diskSyncCount() - syncs;
        start = Clock::now();
        syncs = diskSyncCount();
        for (int i = 0; i < kBatch; ++i) raw->step(fixture.text());
        rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        rawSyncs += diskSyncCount() - syncs;
        saveSeconds += save.count();
        state.SetIterationTime(save.count());
        raw->empty();
    }
    const double logs = double(state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["save_per_s"] = benchmark::Counter(logs / saveSeconds);
    state.counters["raw_per_s"] = benchmark::Counter(logs / rawSeconds);
    state.counters["ratio"] = benchmark::Counter(rawSeconds / saveSeconds);
    state.counters["save_syncs"] = benchmark::Counter(double(saveSyncs) / logs);
    state.counters["raw_syncs"] = benchmark::Counter(double(rawSyncs) / logs);
}
BENCHMARK(BM_SaveLogAgainstRawInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RawInsertsInOneTransaction(benchmark::State& state) {
    Fixture fixture;
    auto raw = fixture.rawInsert();
    for (auto _ : state) {
        sqlite3_exec(raw->db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kRowsPerTransaction; ++i) raw->step(fixture.text());
        sqlite3_exec(raw->db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerTransaction);
}
BENCHMARK(BM_RawInsertsInOneTransaction)->UseRealTime();

// The row's archive made into a log again, the CPU cost of every log loaded to be sent.
void BM_UnarchiveStoredLog(benchmark::State& state) {
    Fixture fixture;
    const Data archive = base64Decode(fixture.text()).value_or(Data());
    for (auto _ : state) {
        auto log = DIZUtility::unarchiveKeyedData(archive);
        if (!log || !log->objectAs<DIZAbstractLog>()) state.SkipWithError("not read");
        benchmark::DoNotOptimize(log);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnarchiveStoredLog);

// Apart, so that an instruction count can be taken of the timed load alone
// (valgrind --tool=callgrind --toggle-collect='*timedLoad*').
[[gnu::noinline]] std::vector<std::shared_ptr<DIZAbstractLog>> timedLoad(DIZLogDBStorage& storage,
                                                                         uint64_t limit) {
    std::vector<std::shared_ptr<DIZAbstractLog>> logs;
    storage.loadLogsWithGroupId("Analytics", limit, {},
                                [&](const auto& batch, const auto&) { logs = batch; });
    return logs;
}

// A batch loaded to be sent, from a store of `stored` logs of which the oldest `pending` wait in
// batches still unanswered (as while sends fail), against the floor of that work: reading the same
// rows' archives by id with one prepared query and unarchiving them. The time is the batch's;
// `ratio` is the floor's time over the load's.
void BM_LoadBatchAgainstReadingItsRows(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr uint64_t kBatchSize = 50;
    Fixture fixture;
    const auto stored = static_cast<int>(state.range(0));
    const auto pending = static_cast<uint64_t>(state.range(1));
    {
        auto raw = fixture.rawInsert();
        sqlite3_exec(raw->db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < stored; ++i) raw->step(fixture.text());
        sqlite3_exec(raw->db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* byId = nullptr;
    sqlite3_open_v2(fixture.storage().dbFileURL().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db, "SELECT \"log\" FROM \"logs\" WHERE \"id\" = ?", -1, &byId, nullptr);
    double loadSeconds = 0, floorSeconds = 0;
    uint64_t loaded = 0;
    for (auto _ : state) {
        DIZLogDBStorage storage;
        if (pending > 0) storage.loadLogsWithGroupId("Analytics", pending, {}, nullptr);
        auto start = Clock::now();
        const auto logs = timedLoad(storage, kBatchSize);
        const std::chrono::duration<double> load = Clock::now() - start;
        std::vector<int64_t> ids;
        for (const auto& [key, batchIds] : storage.batches())
            ids.insert(ids.end(), batchIds.begin(), batchIds.end());
        std::sort(ids.begin(), ids.end());
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(logs.size()));
        const auto readAll = [&] {
            for (const int64_t id : ids) {
                sqlite3_bind_int64(byId, 1, id);
                if (sqlite3_step(byId) != SQLITE_ROW) std::abort();
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(byId, 0));
                const auto archive = base64Decode(std::string(text, sqlite3_column_bytes(byId, 0)));
                auto log = DIZUtility::unarchiveKeyedData(archive.value_or(Data()));
                if (!log || !log->objectAs<DIZAbstractLog>()) std::abort();
                sqlite3_reset(byId);
            }
        };
        // Once untimed, so that the floor meets the pages in its cache as the store's load does.
        readAll();
        start = Clock::now();
        readAll();
        floorSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        loadSeconds += load.count();
        loaded += logs.size();
        state.SetIterationTime(load.count());
    }
    sqlite3_finalize(byId);
    sqlite3_close(db);
    state.counters["load_us_per_log"] = benchmark::Counter(loadSeconds * 1e6 / double(loaded));
    state.counters["floor_us_per_log"] = benchmark::Counter(floorSeconds * 1e6 / double(loaded));
    state.counters["ratio"] = benchmark::Counter(floorSeconds / loadSeconds);
}
// A full store as a launch after a long time offline finds it, with nothing pending yet.
BENCHMARK(BM_LoadBatchAgainstReadingItsRows)
    ->ArgNames({"stored", "pending"})
    ->Args({100, 50})
    ->Args({1000, 500})
    ->Args({5000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

// The first launch after an upgrade finds the 42 logs an earlier version kept at exit and takes them
// up: recorded beside the store, the earlier file removed, stored and struck. Timed against the
// baseline of a first launch that finds nothing to take up, the two alternating in new homes.
// `takeup_ms` is the difference per launch; `takeup_syncs` and `plain_syncs` count each one's syncs.
void BM_FirstLaunchTakingUpAnEarlierVersionsLogs(benchmark::State& state) {
    constexpr int kLogs = 42;
    using Clock = std::chrono::steady_clock;
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    const auto token = [](const std::string& text) {
        return "t" + base64Encode(Data(text.begin(), text.end()));
    };
    std::string earlierContents = "held logs 1\n";
    for (int i = 0; i < kLogs; ++i)
        earlierContents += token("Analytics") + " " +
                           token(base64Encode(*DIZUtility::archiveKeyedData(channelLog()))) + " i1\n";
    double takeUpSeconds = 0, plainSeconds = 0;
    uint64_t takeUpSyncs = 0, plainSyncs = 0;
    for (auto _ : state) {
        for (const bool takingUp : {true, false}) {
            TestHome home;
            std::filesystem::path earlier;
            {
                DIZLogDBStorage made;
                earlier = made.earlierHeldLogsFile();
            }
            if (takingUp) std::ofstream(earlier, std::ios::binary) << earlierContents;
            const uint64_t syncs = diskSyncCount();
            const auto start = Clock::now();
            std::optional<DIZLogDBStorage> launch(std::in_place);
            const std::chrono::duration<double> took = Clock::now() - start;
            if (launch->countLogs() != (takingUp ? uint64_t{kLogs} : 0)) state.SkipWithError("not taken up");
            (takingUp ? takeUpSeconds : plainSeconds) += took.count();
            (takingUp ? takeUpSyncs : plainSyncs) += diskSyncCount() - syncs;
            if (takingUp) state.SetIterationTime(took.count());
        }
    }
    const double launches = double(state.iterations());
    state.counters["takeup_ms"] = benchmark::Counter((takeUpSeconds - plainSeconds) * 1000 / launches);
    state.counters["takeup_syncs"] = benchmark::Counter(double(takeUpSyncs) / launches);
    state.counters["plain_syncs"] = benchmark::Counter(double(plainSyncs) / launches);
}
BENCHMARK(BM_FirstLaunchTakingUpAnEarlierVersionsLogs)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
