#include "testing/ChildSanitizerReports.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_SANITIZED 1
#endif
#endif

#ifdef QUORVANE_SANITIZED
extern "C" void __sanitizer_set_report_path(const char* path);
#endif

namespace {

namespace fs = std::filesystem;

// Set in the first test binary of a line only: the one process that judges the reports.
fs::path madeDirectory;

#ifdef QUORVANE_SANITIZED
// Where a forked child of the first test binary writes: it runs this process's code without
// reading the options again. Filled before any fork, so the child handler only hands it over.
char forkedChildReports[4096];

void reportToTheDirectoryAfterFork() {
    __sanitizer_set_report_path(forkedChildReports);
}
#endif

}  // namespace

void prepareChildSanitizerReports() {
#ifdef QUORVANE_SANITIZED
    // A later process of a line writes where the first looks already: it read the options at its
    // start, a death test's child too.
    if (std::getenv(kChildSanitizerReportsVariable)) return;
    const char* temporary = std::getenv("QUORVANE_TEST_TMP");
    const fs::path directory = fs::path(temporary ? temporary : fs::temp_directory_path().string()) /
                               ("sanitizer-reports-" + std::to_string(getpid()));
    std::error_code error;
    fs::create_directories(directory, error);
    madeDirectory = directory;
    setenv(kChildSanitizerReportsVariable, directory.c_str(), 1);
    const std::string reports = (directory / "report").string();
    // This process read its options at its start, so its own reports stay on stderr.
    for (const char* options : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* given = std::getenv(options);
        std::string value = given ? given : "";
        if (!value.empty()) value += ":";
        setenv(options, (value + "log_path=" + reports).c_str(), 1);
    }
    if (reports.size() < sizeof forkedChildReports) {
        std::memcpy(forkedChildReports, reports.c_str(), reports.size() + 1);
        pthread_atfork(nullptr, nullptr, &reportToTheDirectoryAfterFork);
    }
#endif
}

std::vector<std::string> takeChildSanitizerReports() {
    std::vector<std::string> reports;
    if (madeDirectory.empty()) return reports;
    std::error_code error;
    for (fs::directory_iterator it(madeDirectory, error), end; !error && it != end; it.increment(error)) {
        std::ifstream file(it->path());
        reports.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        std::error_code removal;
        fs::remove(it->path(), removal);
    }
    return reports;
}

std::vector<std::string> endChildSanitizerReports() {
    auto reports = takeChildSanitizerReports();
    std::error_code error;
    if (!madeDirectory.empty()) fs::remove(madeDirectory, error);
    return reports;
}

std::vector<std::string> sanitizersLeaveSignalAlone(int signal) {
    const char* flag = signal == SIGSEGV   ? "handle_segv"
                       : signal == SIGBUS  ? "handle_sigbus"
                       : signal == SIGFPE  ? "handle_sigfpe"
                       : signal == SIGILL  ? "handle_sigill"
                       : signal == SIGABRT ? "handle_abort"
                                           : nullptr;
    std::vector<std::string> entries;
    if (!flag) return entries;
    for (const char* options : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* given = std::getenv(options);
        std::string value = given ? given : "";
        if (!value.empty()) value += ":";
        entries.push_back(std::string(options) + "=" + value + flag + "=0");
    }
    return entries;
}

void reportSanitizerFindingsToTheDeathTest() {
#ifdef QUORVANE_SANITIZED
    __sanitizer_set_report_path("stderr");
#endif
}
