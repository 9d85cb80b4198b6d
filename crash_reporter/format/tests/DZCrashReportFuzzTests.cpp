// Report files come from disk after a crash, so any damage must end in a report or an error,
// never in a crash or a read out of bounds (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "crash_reporter/async/dzcrash_error.h"
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/DZCrashReportTextFormatter.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "testing/FuzzSeeds.h"

namespace {

// A report that reaches every section and repeated field.
Data fullReport() {
    CrashReportBuilder builder;
    builder.setMachException(1, {2, 3});
    builder.setException("RangeError", "index 3 beyond bounds",
                         {builder.frame(0x100000010, "throw", 0x100000000)});
    builder.report().has_custom_data = true;
    builder.report().custom_data = builder.bytes(dataFromString("custom"));
    return builder.fileData();
}

// Either a report, or no report and an invalid-report error with a description.
void expectReportOrError(const Data& file) {
    Error error;
    auto report = DZCrashReport::initWithData(file, &error);
    if (report) return;
    EXPECT_EQ(error.code, DZCrashReporterErrorCrashReportInvalid);
    EXPECT_FALSE(error.description.empty());
}

// protobuf-c stores an enum field's wire value, whatever it is: set the field's bytes as the wire
// would, without a cast to an enum that has no such value.
template <class Field>
void setWireValue(Field& field, int value) {
    static_assert(sizeof field == sizeof value);
    std::memcpy(&field, &value, sizeof value);
}

// Reports that reach every section and the paths a writer takes: the fuzzers' seeds.
std::vector<Data> seedReports() {
    std::vector<Data> reports{fullReport()};
    {
        CrashReportBuilder builder;
        reports.push_back(builder.fileData());
    }
    {
        CrashReportBuilder builder;  // no machine section: the architecture names the processor
        builder.report().machine_info = nullptr;
        builder.report().system_info->architecture = DZCRASH__ARCHITECTURE__ARMV7;
        builder.report().process_info->has_start_time = false;
        builder.report().system_info->timestamp = 0;
        reports.push_back(builder.fileData());
    }
    {
        CrashReportBuilder builder;  // 64-bit ARM with pointer authentication bits in its pcs
        builder.report().machine_info->processor = builder.processor(0x100000C, 2);
        builder.setThreads(
            {builder.thread(0, true, {builder.frame(0xA000000100001234), builder.frame(0x100000080)},
                            {{"pc", 0x100001234}, {"lr", 0x100000080}, {"sp", 0x16f000000}})});
        builder.setException("NSInvalidArgumentException", "unrecognized selector");
        reports.push_back(builder.fileData());
    }
    return reports;
}

}  // namespace

TEST(DZCrashReportFuzzSeeds, ReportsOfTheBuilderAreTheCrashReportFuzzersSeeds) {
    const auto seeds = seedReports();
    for (const Data& seed : seeds) {
        Error error;
        EXPECT_NE(DZCrashReport::initWithData(seed, &error), nullptr) << error.description;
    }
    fuzz_seeds::expectSeedsInCorpus(std::filesystem::path(QUORVANE_FUZZ_CORPORA) / "crash_report_fuzzer",
                                    seeds);
}

// A time no report can mean is damage; formatting it would overflow. The limits are the platform's
// distantPast and the last second of the year 9999.
TEST(DZCrashReportDamage, ImpossibleTimesAreDamage) {
    const struct {
        const char* name;
        int64_t timestamp;
        std::optional<uint64_t> startTime;
        bool decodes;
    } cases[] = {
        {"last second of 9999", 253402300799, 253402300799, true},
        {"time stamp in the year 10000", 253402300800, 1, false},
        {"time stamp of 9.3e15 s", 9300000000000000, 1, false},
        {"time stamp before distantPast", -62135769601, 1, false},
        {"distantPast", -62135769600, 1, true},
        {"start time in the year 10000", 1700000000, 253402300800, false},
        {"start time of 2^64 - 1 s", 1700000000, UINT64_MAX, false},
        {"no start time", 1700000000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashReportBuilder builder;
        builder.report().system_info->timestamp = c.timestamp;
        builder.report().process_info->has_start_time = c.startTime.has_value();
        builder.report().process_info->start_time = c.startTime.value_or(0);
        Error error;
        EXPECT_EQ(DZCrashReport::initWithData(builder.fileData(), &error) != nullptr, c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(error.code, DZCrashReporterErrorCrashReportInvalid);
        }
    }
}

// Loaded as the generated C enums, such values would be undefined behaviour (the sanitizer build
// stops at them); they come through as their numbers, which no reader takes for a known value.
TEST(DZCrashReportDamage, EnumValuesOfNoKnownMeaningComeThroughAsTheirNumbers) {
    CrashReportBuilder builder;
    setWireValue(builder.report().system_info->architecture, 77);
    setWireValue(builder.report().system_info->operating_system, -3);
    setWireValue(builder.report().machine_info->processor->encoding, 1 << 20);
    auto report = DZCrashReport::initWithData(builder.fileData());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(static_cast<int>(report->systemInfo()->architecture()), 77);
    EXPECT_EQ(static_cast<int>(report->systemInfo()->operatingSystem()), -3);
    EXPECT_EQ(static_cast<int>(report->machineInfo()->processorInfo()->typeEncoding()), 1 << 20);
    const std::string text =
        DZCrashReportTextFormatter::stringValueForCrashReport(*report, DZCrashReportTextFormatiOS);
    EXPECT_NE(text.find("Unknown (-3)"), std::string::npos) << text;

    // Without a machine section the architecture must name the processor: an unknown one is an error.
    builder.report().machine_info = nullptr;
    Error error;
    EXPECT_EQ(DZCrashReport::initWithData(builder.fileData(), &error), nullptr);
    EXPECT_EQ(error.description, "Crash report has an unknown architecture");
}

TEST(DZCrashReportDamage, EveryPrefixDecodesOrFails) {
    const Data file = fullReport();
    ASSERT_NE(DZCrashReport::initWithData(file), nullptr);
    for (size_t length = 0; length < file.size(); length++) {
        SCOPED_TRACE(length);
        expectReportOrError(Data(file.begin(), file.begin() + static_cast<ptrdiff_t>(length)));
    }
}

TEST(DZCrashReportDamage, EverySingleByteChangeDecodesOrFails) {
    const Data file = fullReport();
    std::mt19937 random(29);
    std::uniform_int_distribution<size_t> position(0, file.size() - 1);
    std::uniform_int_distribution<int> offset(1, 255);
    for (int i = 0; i < 1000; i++) {
        Data damaged = file;
        size_t at = position(random);
        damaged[at] = static_cast<uint8_t>(damaged[at] + offset(random));
        SCOPED_TRACE(testing::Message() << "byte " << at << " set to " << int(damaged[at]));
        expectReportOrError(damaged);
    }
}
