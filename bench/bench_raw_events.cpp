// The measurement engine's two paths that touch the disk, each beside a baseline doing the same
// work with the same durability, interleaved in one run so that both meet the same disk:
// - the write of a logged event (the engine's main road, answered only once committed) against a
//   prepared INSERT of the same row bytes into the same file on the same connection, one autocommit
//   (durable) each;
// - bundling 1,000 stored events against reading the same rows, gzipping each bundle's worth,
//   queueing it and deleting its rows, one transaction per bundle as bundling commits;
// and the step of the write path that needs no disk: an event encoded into its stored bytes
// against protobuf-c packing the same message into the same bytes.
// Each prints `ratio`: the product's rate over the baseline's (above 1 is faster), and the CPU each
// side spends (the write path per event in the whole process, bundling per 1,000 events on its own
// thread), which a loaded machine disturbs far less than the wall clock.
// The process holds its heap as the agent's does: the engine runs inside the agent, and with the
// allocator's own defaults each bundle would hand its memory back and fault it in again, a cost the
// agent's users do not meet.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventEncoding.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "quorvane/AgentMemory.h"
#include "testing/DiskSyncCounter.h"
#include "upload.pb-c.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds used so far, by the calling thread or (CLOCK_PROCESS_CPUTIME_ID) by every thread.
double cpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Context switches so far of every thread of the process, voluntary (a wait) or not (preempted).
uint64_t contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_nvcsw) + uint64_t(usage.ru_nivcsw);
}

// Pages the calling thread has touched for the first time so far: on a virtual machine each such
// fault costs tens of microseconds, more than reading a stored event back.
uint64_t threadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return uint64_t(usage.ru_minflt);
}

// An event with ten parameters of the three scalar kinds, at `timestamp`.
std::shared_ptr<ZDMEvent> tenParameterEvent(double timestamp = 1767225600.5) {
    Dictionary parameters;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "param_" + std::to_string(i);
        if (i % 3 == 0)
            parameters.set(name, Value(ZDMValue::initWithString(Value("value number " + std::to_string(i)))));
        else if (i % 3 == 1)
            parameters.set(name, Value(ZDMValue::initWithInt64(i * 1000)));
        else
            parameters.set(name, Value(ZDMValue::initWithDouble(i * 1.25)));
    }
    return ZDMEvent::initWithOrigin("app", true, "cycled", timestamp, 0, parameters);
}

// A started engine in a home of its own, as the agent starts it, without a network.
class Engine {
  public:
    Engine() {
        auto scheduler = ZDMScheduler::initWithWorkerQueueLabel(ZDMScheduler::kWorkerQueueLabel);
        auto alarm = ZDMAlarm::make(scheduler->workerQueue(), ZDMMeasurement::kAlarmName);
        engine_ = ZDMMeasurement::initWithDatabaseName(
            ZDMMeasurement::kDatabaseName, ZDMPersistedConfig::sharedInstance(), nullptr,
            std::move(scheduler), std::move(alarm), "1:1:ios:bench", true, false, {}, nullptr);
        onWorkerQueue([] {});
    }
    ~Engine() {
        onWorkerQueue([] {});
        engine_.reset();
        ZDMMeasurement::resetSharedInstance();
    }
    ZDMMeasurement& engine() { return *engine_; }
    void onWorkerQueue(const std::function<void()>& block) {
        engine_->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", block);
    }
    std::string path() const { return ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName); }

  private:
    TestHome home_;
    std::shared_ptr<ZDMMeasurement> engine_;
};

// A connection of the benchmark's own to the engine's file, as durable as the engine's: the file's
// write-ahead log, synced at every commit.
class Connection {
  public:
    explicit Connection(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA synchronous = FULL");
    }
    ~Connection() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }

  private:
    sqlite3* db_ = nullptr;
};

struct Statement {
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
    ~Statement() { sqlite3_finalize(statement); }
    void stepDone() {
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(statement);
    }
    sqlite3_stmt* statement = nullptr;
};

void reportRates(benchmark::State& state, double productSeconds, double baselineSeconds, int64_t items) {
    state.counters["product_per_s"] = benchmark::Counter(double(items) / productSeconds);
    state.counters["baseline_per_s"] = benchmark::Counter(double(items) / baselineSeconds);
    state.counters["ratio"] = benchmark::Counter(baselineSeconds / productSeconds);
}

// The items of the run, `perIteration` an iteration, as a rate of each side and their ratio.
int64_t reportItems(benchmark::State& state, double productSeconds, double baselineSeconds,
                    int64_t perIteration) {
    const int64_t items = state.iterations() * perIteration;
    state.SetItemsProcessed(items);
    reportRates(state, productSeconds, baselineSeconds, items);
    return items;
}

// Per iteration, ten events through the engine's main road, then ten inserts of the same row.
void BM_EngineWritePathAgainstPreparedInsert(benchmark::State& state) {
    constexpr int kBatch = 10;
    Engine engine;
    const auto proto = tenParameterEvent()->protoEvent();
    const Data bytes = *proto->protoBuffer();
    // The engine's own connection, as the agent has no other: a second connection's commits would
    // make the engine read what it keeps again, a cost no user's events meet.
    sqlite3* const connection = engine.engine().database()->sqliteStore()->sqliteHandle();
    Statement insert(connection,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                     "VALUES ('cycled', 1767225600.5, 42, ?, 0)");
    double product = 0, baseline = 0, productCPU = 0, baselineCPU = 0;
    uint64_t productSyncs = 0, baselineSyncs = 0, productSwitches = 0, baselineSwitches = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        uint64_t syncStart = diskSyncCount();
        uint64_t switchStart = contextSwitches();
        for (int i = 0; i < kBatch; ++i) {
            auto event = tenParameterEvent();
            engine.onWorkerQueue([&] { engine.engine().handleEventOnWorkerQueue(event); });
        }
        const double productBatch = secondsSince(start);
        productCPU += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        productSyncs += diskSyncCount() - syncStart;
        productSwitches += contextSwitches() - switchStart;
        start = Clock::now();
        cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        syncStart = diskSyncCount();
        switchStart = contextSwitches();
        engine.onWorkerQueue([&] {
            for (int i = 0; i < kBatch; ++i) {
                sqlite3_bind_blob(insert.statement, 1, bytes.data(), int(bytes.size()), SQLITE_STATIC);
                insert.stepDone();
            }
        });
        baseline += secondsSince(start);
        baselineCPU += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        baselineSyncs += diskSyncCount() - syncStart;
        baselineSwitches += contextSwitches() - switchStart;
        product += productBatch;
        state.SetIterationTime(productBatch);
    }
    const int64_t events = reportItems(state, product, baseline, kBatch);
    state.counters["product_cpu_us"] = benchmark::Counter(productCPU * 1e6 / double(events));
    state.counters["baseline_cpu_us"] = benchmark::Counter(baselineCPU * 1e6 / double(events));
    state.counters["product_syncs"] = benchmark::Counter(double(productSyncs) / double(events));
    state.counters["baseline_syncs"] = benchmark::Counter(double(baselineSyncs) / double(events));
    state.counters["product_switches"] = benchmark::Counter(double(productSwitches) / double(events));
    state.counters["baseline_switches"] = benchmark::Counter(double(baselineSwitches) / double(events));
}
BENCHMARK(BM_EngineWritePathAgainstPreparedInsert)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The event's stored form as a protobuf-c message, made once: the baseline packs it again and again.
class ProtobufCEvent {
  public:
    explicit ProtobufCEvent(const ZDMEvent& event) {
        // Reserved whole, so that the pointers into them stay put.
        texts_.reserve(event.parameters().size());
        params_.reserve(event.parameters().size());
        for (const auto& [name, value] : event.parameters()) {
            const auto typed = value.objectAs<ZDMValue>();
            Zdmpb__EventParam& param = params_.emplace_back();
            param = ZDMPB__EVENT_PARAM__INIT;
            param.name = const_cast<char*>(name.c_str());
            if (typed->isString()) {
                param.string_value = texts_.emplace_back(*typed->stringValue()).data();
            } else if (typed->isInt64()) {
                param.has_int_value = true;
                param.int_value = typed->int64Value();
            } else {
                param.has_double_value = true;
                param.double_value = typed->doubleValue();
            }
            pointers_.push_back(&param);
        }
        message_.n_params = pointers_.size();
        message_.params = pointers_.data();
        message_.has_timestamp_millis = true;
        message_.timestamp_millis = int64_t(event.timestamp() * 1000);
    }
    ProtobufCEvent(const ProtobufCEvent&) = delete;
    const ProtobufCMessage* message() const { return &message_.base; }

  private:
    Zdmpb__Event message_ = ZDMPB__EVENT__INIT;
    std::vector<std::string> texts_;
    std::vector<Zdmpb__EventParam> params_;
    std::vector<Zdmpb__EventParam*> pointers_;
};

Data packed(const ProtobufCMessage* message) {
    Data bytes(protobuf_c_message_get_packed_size(message));
    protobuf_c_message_pack(message, bytes.data());
    return bytes;
}

// Per iteration, 1,000 events encoded into their stored bytes, then the same message packed 1,000
// times by protobuf-c, each into a buffer of its own as the product's.
void BM_EventEncodingAgainstProtobufC(benchmark::State& state) {
    constexpr int kBatch = 1000;
    const auto event = tenParameterEvent();
    const ProtobufCEvent baselineEvent(*event);
    Data stored;
    if (!ZDMEncodeEvent(*event, false, stored) || stored != packed(baselineEvent.message())) {
        state.SkipWithError("the two encoders disagree");
        return;
    }
    double product = 0, baseline = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            Data encoding;
            ZDMEncodeEvent(*event, false, encoding);
            bytes += encoding.size();
            benchmark::DoNotOptimize(encoding.data());
        }
        const double productBatch = secondsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const Data encoding = packed(baselineEvent.message());
            bytes -= encoding.size();
            benchmark::DoNotOptimize(encoding.data());
        }
        baseline += secondsSince(start);
        product += productBatch;
        state.SetIterationTime(productBatch);
    }
    const int64_t events = reportItems(state, product, baseline, kBatch);
    state.counters["product_ns"] = benchmark::Counter(product * 1e9 / double(events));
    state.counters["baseline_ns"] = benchmark::Counter(baseline * 1e9 / double(events));
    state.counters["times_baseline"] = benchmark::Counter(product / baseline);
    if (bytes != 0) state.SkipWithError("the two encoders wrote different sizes");
}
BENCHMARK(BM_EventEncodingAgainstProtobufC)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// 1,000 stored events of one metadata row within the current clock hour, as the agent's own are
// when it bundles them: bundles of older ones take the road of late bundles, which logs each one.
// The row goes in again each time: bundling deletes a metadata row once no stored event refers to
// it.
void storeEvents(Engine& engine, const ZDMPBMeasurementBundle& metadata, int64_t fingerprint) {
    const double hour = std::floor(double(std::time(nullptr)) / 3600) * 3600;
    engine.onWorkerQueue([&] {
        const auto db = engine.engine().database();
        db->performUnitOfWork([&] {
            db->insertIfNotExistsRawEventMetadata(&metadata);
            for (int i = 0; i < 1000; ++i)
                db->insertRawEvent(tenParameterEvent(hour + 0.5 + i).get(), fingerprint, false);
        });
    });
}

// One side's run over 1,000 stored events: its wall time, and its thread's CPU and new pages.
struct Run {
    double seconds = 0, cpu = 0;
    uint64_t faults = 0;
};

template <class Work>
Run timeOnWorkerQueue(Engine& engine, const Work& work) {
    Run run;
    const auto start = Clock::now();
    engine.onWorkerQueue([&] {
        const double cpu = cpuSeconds();
        const uint64_t faults = threadPageFaults();
        work();
        run.cpu = cpuSeconds() - cpu;
        run.faults = threadPageFaults() - faults;
    });
    run.seconds = secondsSince(start);
    return run;
}

void BM_BundlingAgainstReadGzipQueue(benchmark::State& state) {
    Engine engine;
    auto metadata = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetString(metadata.get(), 14, "1:1:ios:bench");
    const int64_t fingerprint = zdm_64LSBMD5(*metadata->protoBuffer());
    Connection raw(engine.path());
    // The engine's own start-up events go first, lest the first run bundle them, or fail on them,
    // instead of the 1,000 that both sides are timed on.
    engine.onWorkerQueue([&] { raw.exec("DELETE FROM raw_events"); });
    int made = 0;
    const auto bundleAll = [&] {
        storeEvents(engine, *metadata, fingerprint);
        made = 0;
        return timeOnWorkerQueue(engine, [&] {
            while (engine.engine().bundleRawEvents()) ++made;
        });
    };
    const auto readGzipQueueAll = [&] {
        storeEvents(engine, *metadata, fingerprint);
        const Run run = timeOnWorkerQueue(engine, [&] {
            const int perBundle = (1000 + made - 1) / std::max(made, 1);
            for (int first = 0; first < 1000; first += perBundle) {
                raw.exec("BEGIN EXCLUSIVE");
                Statement read(raw.get(), "SELECT rowid, data FROM raw_events ORDER BY rowid LIMIT ?");
                sqlite3_bind_int(read.statement, 1, perBundle);
                Data joined;
                int64_t lastRow = 0;
                while (sqlite3_step(read.statement) == SQLITE_ROW) {
                    lastRow = sqlite3_column_int64(read.statement, 0);
                    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(read.statement, 1));
                    joined.insert(joined.end(), blob, blob + sqlite3_column_bytes(read.statement, 1));
                }
                const auto gzipped = ziz_dataByGzippingData(joined);
                Statement queue(raw.get(), "INSERT INTO queue (data, bundle_end_timestamp) VALUES (?, 0)");
                sqlite3_bind_blob(queue.statement, 1, gzipped->data(), int(gzipped->size()), SQLITE_STATIC);
                queue.stepDone();
                Statement remove(raw.get(), "DELETE FROM raw_events WHERE rowid <= ?");
                sqlite3_bind_int64(remove.statement, 1, lastRow);
                remove.stepDone();
                raw.exec("COMMIT");
            }
        });
        raw.exec("DELETE FROM queue");
        return run;
    };
    // A round of each first, untimed: the first run in a process grows the heap and the database's
    // cache to what every later run reuses, a cost the agent pays once and not at each bundle.
    bundleAll();
    readGzipQueueAll();
    double product = 0, baseline = 0, productCPU = 0, baselineCPU = 0;
    uint64_t productFaults = 0, baselineFaults = 0;
    int64_t bundles = 0;
    for (auto _ : state) {
        const Run productRun = bundleAll();
        bundles += made;
        const Run baselineRun = readGzipQueueAll();
        product += productRun.seconds;
        productCPU += productRun.cpu;
        productFaults += productRun.faults;
        baseline += baselineRun.seconds;
        baselineCPU += baselineRun.cpu;
        baselineFaults += baselineRun.faults;
        state.SetIterationTime(productRun.seconds);
    }
    const double runs = double(state.iterations());
    state.counters["bundles"] = benchmark::Counter(double(bundles) / runs);
    state.counters["product_cpu_ms"] = benchmark::Counter(productCPU * 1000 / runs);
    state.counters["baseline_cpu_ms"] = benchmark::Counter(baselineCPU * 1000 / runs);
    state.counters["cpu_ratio"] = benchmark::Counter(baselineCPU / productCPU);
    state.counters["product_faults"] = benchmark::Counter(double(productFaults) / runs);
    state.counters["baseline_faults"] = benchmark::Counter(double(baselineFaults) / runs);
    reportRates(state, product, baseline, state.iterations() * 1000);
}
BENCHMARK(BM_BundlingAgainstReadGzipQueue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    configureAgentMemory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
