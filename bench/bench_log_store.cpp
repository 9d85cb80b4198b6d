// What the log store's durable save costs next to sqlite itself. saveLog archives the log, runs the
// store's checks and inserts it in the store's write-ahead-log mode, and answers only once the log
// is on disk; the baseline inserts the same row, into the same file and schema, in the same
// journal mode, on one connection kept open: one autocommit insert per log, each one durable too. The two
// alternate in batches so that both meet the same disk, and the store is emptied between batches, as sending
// empties it, so that neither side reaches the size cap. `ratio` is saveLog's rate over the baseline's. Rates
// are wall-clock: the time goes to the disk, not to the CPU. `save_syncs` and `raw_syncs` count the disk
// syncs per log of each. The floor of sqlite's per-row cost, all logs in one transaction, stands beside them.
// Reading a stored log back, as the store does for every log it loads to send, is timed on its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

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
        sqlite3_exec(raw->db, "PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = 1048576", nullptr,
                     nullptr, nullptr);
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

}  // namespace

BENCHMARK_MAIN();
