// Cost of writing one crash report of the whole process, as crash time pays it: suspending the
// other threads, walking every stack, listing the images and writing the file. The goal for 20
// threads is under 10 ms; the run with no other thread is the baseline of the fixed part.
//
// BM_FirstReportOf20Threads writes the first report a process makes, symbols not yet looked up in
// any image, with and without naming the frames: the report without symbols is the baseline, and
// the goal is a ratio of at most 2.
//
// Each report goes to a new file, as a crash's does (the report before it was purged once read):
// the file of the previous one is removed untimed, so no report waits for the file system to free
// the blocks of the one before it.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/dzcrash_log_writer.h"
#include "platform/dyld/dyld.h"
#include "platform/mach/mach_port.h"

namespace {

// Threads parked a few calls deep in a futex wait until the helper goes, as idle threads sit.
[[gnu::noinline]] void parkDeep(int depth, std::atomic<uint32_t>* release, std::atomic<int>* parked) {
    if (depth > 0) {
        parkDeep(depth - 1, release, parked);
        asm volatile("" ::: "memory");
        return;
    }
    ++*parked;
    while (release->load() == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(release), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}

class ParkedThreads {
  public:
    explicit ParkedThreads(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { parkDeep(20, &release_, &parked_); });
        while (parked_.load() < count) std::this_thread::yield();
    }
    ~ParkedThreads() {
        release_.store(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&release_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                nullptr, 0);
        for (auto& thread : threads_) thread.join();
    }

  private:
    std::atomic<uint32_t> release_{0};
    std::atomic<int> parked_{0};
    std::vector<std::thread> threads_;
};

struct WriteRequest {
    dzcrash_log_writer_state* writer;
    const char* path;
};

void BM_CrashWrite(benchmark::State& state) {
    ParkedThreads parked(static_cast<int>(state.range(0)));
    dzcrash_log_writer_state writer;
    dzcrash_log_writer_init(&writer, "com.example.bench", "1", "1.0", 0, false);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench-crash-" + std::to_string(getpid()))).string();
    WriteRequest request{&writer, path.c_str()};
    uintmax_t bytes = 0;
    for (auto _ : state) {
        const dzcrash_error_t result = dzcrash_async_thread_state_capture_current(
            [](dzcrash_async_thread_state* threadState, void* context) {
                auto* write = static_cast<WriteRequest*>(context);
                const dzcrash_log_writer_signal signal{{11, 1, true}, 0, nullptr};
                return dzcrash_write_report_file(write->writer, write->path, dzcrash_shared_image_list(),
                                                 dzcrash_thread_self(), threadState, &signal);
            },
            &request);
        if (result != DZCRASH_ESUCCESS) state.SkipWithError("the report was not written");
        state.PauseTiming();
        bytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    dzcrash_log_writer_release(&writer);
}
BENCHMARK(BM_CrashWrite)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ColdWrite {
    dzcrash_log_writer_state* writer;
    dzcrash_image_list* images;
    const char* path;
};

// Seconds to write one report with a list of the process's images made for it, as a crash meets
// them: read, but not one symbol looked up yet. Making the list is not timed.
double secondsOfFirstReport(dzcrash_log_writer_state* writer, const char* path) {
    dzcrash_image_list images;
    dzcrash_image_list_init(&images, mach_task_self());
    for (uint32_t i = 0; i < _dyld_image_count(); ++i) {
        dzcrash_image_list_add(&images, reinterpret_cast<uintptr_t>(_dyld_get_image_header(i)),
                               _dyld_get_image_name(i));
    }
    ColdWrite write{writer, &images, path};
    const auto start = std::chrono::steady_clock::now();
    const dzcrash_error_t result = dzcrash_async_thread_state_capture_current(
        [](dzcrash_async_thread_state* threadState, void* context) {
            auto* cold = static_cast<ColdWrite*>(context);
            const dzcrash_log_writer_signal signal{{11, 1, true}, 0, nullptr};
            return dzcrash_write_report_file(cold->writer, cold->path, cold->images, dzcrash_thread_self(),
                                             threadState, &signal);
        },
        &write);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::filesystem::remove(path);
    return result == DZCRASH_ESUCCESS ? elapsed.count() : -1;
}

void BM_FirstReportOf20Threads(benchmark::State& state) {
    ParkedThreads parked(20);
    dzcrash_log_writer_state plain;
    dzcrash_log_writer_state named;
    dzcrash_log_writer_init(&plain, "com.example.bench", "1", "1.0", 0, false);
    dzcrash_log_writer_init(&named, "com.example.bench", "1", "1.0", 1, false);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench-first-crash-" + std::to_string(getpid()))).string();
    double withoutSymbols = 0;
    double withSymbols = 0;
    for (auto _ : state) {
        const double without = secondsOfFirstReport(&plain, path.c_str());
        const double with = secondsOfFirstReport(&named, path.c_str());
        if (without < 0 || with < 0) state.SkipWithError("the report was not written");
        withoutSymbols += without;
        withSymbols += with;
        state.SetIterationTime(with);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["without_symbols_ms"] = benchmark::Counter(withoutSymbols / iterations * 1e3);
    state.counters["with_symbols_ms"] = benchmark::Counter(withSymbols / iterations * 1e3);
    state.counters["ratio"] = benchmark::Counter(withoutSymbols > 0 ? withSymbols / withoutSymbols : 0);
    dzcrash_log_writer_release(&plain);
    dzcrash_log_writer_release(&named);
}
BENCHMARK(BM_FirstReportOf20Threads)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
