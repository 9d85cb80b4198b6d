#include "testing/ChildSanitizerReports.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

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

constexpr const char* kDirectoryVariable = "QUORVANE_CHILD_SANITIZER_REPORTS";
fs::path madeDirectory;

}  // namespace

void prepareChildSanitizerReports(int argc, char** argv) {
#ifdef QUORVANE_SANITIZED
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) {
            __sanitizer_set_report_path("stderr");
            return;
        }
    }
    // A child of a test binary reports where its ancestor looks already.
    if (std::getenv(kDirectoryVariable)) return;
    const char* temporary = std::getenv("QUORVANE_TEST_TMP");
    const fs::path directory = fs::path(temporary ? temporary : fs::temp_directory_path().string()) /
                               ("sanitizer-reports-" + std::to_string(getpid()));
    std::error_code error;
    fs::create_directories(directory, error);
    madeDirectory = directory;
    setenv(kDirectoryVariable, directory.c_str(), 1);
    // This process read its options at its start, so its own reports stay on stderr.
    for (const char* options : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* given = std::getenv(options);
        std::string value = given ? given : "";
        if (!value.empty()) value += ":";
        setenv(options, (value + "log_path=" + (directory / "report").string()).c_str(), 1);
    }
#else
    (void)argc;
    (void)argv;
#endif
}

std::vector<std::string> takeChildSanitizerReports() {
    std::vector<std::string> reports;
    const char* directory = std::getenv(kDirectoryVariable);
    if (!directory) return reports;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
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
