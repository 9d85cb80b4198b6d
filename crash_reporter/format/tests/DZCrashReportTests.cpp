/*
 * Tests that decoding a report file gives back what `CrashReportBuilder` put in, and refuses bad
 * files with the right error. Each test builds a report with the builder, encodes it with
 * `fileData()` and decodes it with `DZCrashReport::initWithData`, then checks the accessors. The
 * tests cover: every section, optional parts left out, the processor derived from the
 * architecture, arm64 pc stripping, image lookup by address, a table of refused files, the size
 * limit, and whole versus cut reading. `inWritersOrder` uses `topLevelFieldEnds` to lay the
 * builder's fields out as the writer does, with or without an end mark.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash_reporter/async/dzcrash_error.h"
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/dzcrash_report_file.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "crash_reporter/format/testing/ReportFileLayout.h"

namespace {

// Builds the file and decodes it; on failure it records a non-fatal failure carrying the decoder's
// description and returns null. `EXPECT_NE` does not stop the test, so callers still need
// `ASSERT_NE` before dereferencing.
std::shared_ptr<DZCrashReport> decode(const CrashReportBuilder& builder) {
    Error error;
    auto report = DZCrashReport::initWithData(builder.fileData(), &error);
    EXPECT_NE(report, nullptr) << error.description;
    return report;
}

}  // namespace

// Most of the expected values (OS version, pid, paths, registers, image UUID) come from the
// builder's defaults. The test adds a Mach exception, a language exception with one frame, and
// custom data, so that every optional section is present.
TEST(DZCrashReport, DecodesEverySection) {
    CrashReportBuilder builder;
    builder.setMachException(1, {2, 3});
    builder.setException("RangeError", "index 3 beyond bounds", {builder.frame(0x100000010)});
    builder.report().has_custom_data = true;
    builder.report().custom_data = builder.bytes(dataFromString("custom"));
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);

    const auto& system = *report->systemInfo();
    EXPECT_EQ(system.operatingSystem(), DZCrashReportOperatingSystem::MacOSX);
    EXPECT_EQ(system.operatingSystemVersion(), "10.15.7");
    EXPECT_EQ(system.operatingSystemBuild(), std::optional<std::string>("19H2"));
    EXPECT_EQ(system.architecture(), DZCrashReportArchitecture::X86_64);
    EXPECT_EQ(system.timestamp(), Date::fromUnix(1700000000));
    EXPECT_EQ(system.processorInfo(), report->machineInfo()->processorInfo())
        << "the machine's processor is reused";

    ASSERT_TRUE(report->hasMachineInfo());
    EXPECT_EQ(report->machineInfo()->modelName(), std::optional<std::string>("TestMachine1,1"));
    EXPECT_EQ(report->machineInfo()->processorInfo()->typeEncoding(),
              DZCrashReportProcessorTypeEncoding::Mach);
    EXPECT_EQ(report->machineInfo()->processorCount(), 8u);
    EXPECT_EQ(report->machineInfo()->logicalProcessorCount(), 16u);

    EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "com.example.crasher");
    EXPECT_EQ(report->applicationInfo()->applicationVersion(), "42");
    EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>("1.2.3"));

    ASSERT_TRUE(report->hasProcessInfo());
    const auto& process = *report->processInfo();
    EXPECT_EQ(process.processName(), std::optional<std::string>("crasher"));
    EXPECT_EQ(process.processID(), 4242u);
    EXPECT_EQ(process.processPath(), std::optional<std::string>("/opt/crasher/bin/crasher"));
    EXPECT_EQ(process.processStartTime(), Date::fromUnix(1699999000));
    EXPECT_EQ(process.parentProcessName(), std::optional<std::string>("init"));
    EXPECT_EQ(process.parentProcessID(), 1u);
    EXPECT_TRUE(process.native());

    ASSERT_EQ(report->threads().size(), 2u);
    const auto& crashed = *report->threads()[0];
    EXPECT_EQ(crashed.threadNumber(), 0);
    EXPECT_TRUE(crashed.crashed());
    ASSERT_EQ(crashed.stackFrames().size(), 2u);
    // The builder places its first frame 0x1234 into the one image, whose base is `kImageBase`,
    // and the frame's symbol starts at offset 0x1200 of that image.
    EXPECT_EQ(crashed.stackFrames()[0]->instructionPointer(), CrashReportBuilder::kImageBase + 0x1234);
    ASSERT_NE(crashed.stackFrames()[0]->symbolInfo(), nullptr);
    EXPECT_EQ(crashed.stackFrames()[0]->symbolInfo()->symbolName(), "main");
    EXPECT_EQ(crashed.stackFrames()[0]->symbolInfo()->startAddress(),
              CrashReportBuilder::kImageBase + 0x1200);
    EXPECT_EQ(crashed.stackFrames()[0]->symbolInfo()->endAddress(), 0u);
    EXPECT_EQ(crashed.stackFrames()[1]->symbolInfo(), nullptr);
    ASSERT_EQ(crashed.registers().size(), 2u);
    EXPECT_EQ(crashed.registers()[1]->registerName(), "rsp");
    EXPECT_EQ(crashed.registers()[1]->registerValue(), 0x7ffee000u);
    EXPECT_FALSE(report->threads()[1]->crashed());
    EXPECT_TRUE(report->threads()[1]->registers().empty());

    ASSERT_EQ(report->images().size(), 1u);
    const auto& image = *report->images()[0];
    EXPECT_EQ(image.imageBaseAddress(), CrashReportBuilder::kImageBase);
    EXPECT_EQ(image.imageSize(), CrashReportBuilder::kImageSize);
    EXPECT_EQ(image.imageName(), "/opt/crasher/bin/crasher");
    EXPECT_TRUE(image.hasImageUUID());
    // The image UUID reads back as 32 lowercase hex digits with no dashes. The report UUID further
    // down is formatted uppercase with dashes, so the two must not be compared as strings.
    EXPECT_EQ(image.imageUUID(), std::optional<std::string>("00112233445566778899aabbccddeeff"));
    ASSERT_NE(image.codeType(), nullptr);
    EXPECT_EQ(image.codeType()->subtype(), 3u);

    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    EXPECT_EQ(report->signalInfo()->code(), "SEGV_MAPERR");
    EXPECT_EQ(report->signalInfo()->address(), 0x10u);
    ASSERT_NE(report->machExceptionInfo(), nullptr);
    EXPECT_EQ(report->machExceptionInfo()->type(), 1u);
    EXPECT_EQ(report->machExceptionInfo()->codes(), (std::vector<uint64_t>{2, 3}));

    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "RangeError");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "index 3 beyond bounds");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    EXPECT_EQ(report->exceptionInfo()->stackFrames()->at(0)->instructionPointer(), 0x100000010u);

    EXPECT_EQ(report->customData(), dataFromString("custom"));
    ASSERT_TRUE(report->uuidRef());
    EXPECT_EQ(report->uuidRef()->uuidString(), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

// Every section or field nulled here is optional: the decode still succeeds, and each one reads
// back as nullopt, false, an empty list or nullptr rather than as an error.
TEST(DZCrashReport, OptionalSectionsAndFieldsMayBeAbsent) {
    CrashReportBuilder builder;
    builder.report().report_info = nullptr;
    builder.report().process_info = nullptr;
    builder.report().system_info->os_build = nullptr;
    builder.report().system_info->timestamp = 0;
    builder.report().application_info->marketing_version = nullptr;
    builder.report().machine_info->model = nullptr;
    builder.report().threads[1]->n_frames = 0;
    builder.setImages({builder.image(0x1000, 0x100, "/lib/no-uuid.so")});
    builder.report().binary_images[0]->code_type = nullptr;
    // No frames are passed, which is what the check below relies on to see `stackFrames()` as
    // absent rather than empty.
    builder.setException("RangeError", "");
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);

    EXPECT_FALSE(report->uuidRef());
    EXPECT_FALSE(report->hasProcessInfo());
    EXPECT_FALSE(report->systemInfo()->operatingSystemBuild());
    EXPECT_FALSE(report->systemInfo()->timestamp()) << "a timestamp of 0 means the clock could not be read";
    EXPECT_FALSE(report->applicationInfo()->applicationMarketingVersion());
    EXPECT_FALSE(report->machineInfo()->modelName());
    EXPECT_TRUE(report->threads()[1]->stackFrames().empty());
    EXPECT_FALSE(report->images()[0]->hasImageUUID());
    EXPECT_FALSE(report->images()[0]->imageUUID());
    EXPECT_EQ(report->images()[0]->codeType(), nullptr);
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "");
    EXPECT_FALSE(report->exceptionInfo()->stackFrames())
        << "an exception without frames has none, not an empty list";
    EXPECT_EQ(report->machExceptionInfo(), nullptr);
    EXPECT_FALSE(report->customData());
}

// An empty marketing version is a present field holding "", which is different from the null one
// above that reads as nullopt.
TEST(DZCrashReport, AnEmptyMarketingVersionStaysEmpty) {
    CrashReportBuilder builder;
    builder.report().application_info->marketing_version = builder.string("");
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>(""));
}

// Each case maps an architecture to the Mach type and subtype the decoder must produce when there
// is no machine section. The 64-bit entries are their 32-bit type with 0x1000000 added: 7 becomes
// 0x1000007 and 18 becomes 0x1000012.
TEST(DZCrashReport, WithoutMachineInfoTheProcessorComesFromTheArchitecture) {
    const struct {
        Dzcrash__Architecture architecture;
        uint64_t type;
        uint64_t subtype;
    } cases[] = {
        {DZCRASH__ARCHITECTURE__X86_32, 7, 3},        {DZCRASH__ARCHITECTURE__X86_64, 0x1000007, 3},
        {DZCRASH__ARCHITECTURE__ARMV6, 12, 6},        {DZCRASH__ARCHITECTURE__PPC, 18, 0},
        {DZCRASH__ARCHITECTURE__PPC64, 0x1000012, 0}, {DZCRASH__ARCHITECTURE__ARMV7, 12, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.architecture);
        CrashReportBuilder builder;
        builder.report().machine_info = nullptr;
        builder.report().system_info->architecture = c.architecture;
        auto report = decode(builder);
        ASSERT_NE(report, nullptr);
        EXPECT_FALSE(report->hasMachineInfo());
        const auto& processor = *report->systemInfo()->processorInfo();
        EXPECT_EQ(processor.typeEncoding(), DZCrashReportProcessorTypeEncoding::Mach);
        EXPECT_EQ(processor.type(), c.type);
        EXPECT_EQ(processor.subtype(), c.subtype);
    }
}

// 0x100000C is the ARM type 12 from the table above with 0x1000000 added. With subtype 2 the high
// bits of each pc are cleared, so 0xABCD000123456789 reads as 0x123456789. With subtype 0 the pc
// is kept as written. Both thread frames and exception frames are checked.
TEST(DZCrashReport, PointerAuthenticatedARM64ReportsKeepOnlyTheAddressBitsOfEachPC) {
    const uint64_t signedPC = 0xABCD000123456789;
    const struct {
        uint64_t subtype;
        uint64_t expected;
    } cases[] = {{2, 0x123456789}, {0, signedPC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtype);
        CrashReportBuilder builder;
        builder.report().machine_info->processor = builder.processor(0x100000C, c.subtype);
        builder.setThreads({builder.thread(0, true, {builder.frame(signedPC), builder.frame(signedPC)})});
        builder.setException("RangeError", "", {builder.frame(signedPC)});
        auto report = decode(builder);
        ASSERT_NE(report, nullptr);
        for (const auto& frame : report->threads()[0]->stackFrames())
            EXPECT_EQ(frame->instructionPointer(), c.expected);
        EXPECT_EQ(report->exceptionInfo()->stackFrames()->at(0)->instructionPointer(), c.expected);
    }
}

// Images are half-open ranges [base, base + size). With overlaps, the first listed image that
// holds the address wins. /lib/top.so ends exactly at 2^64, so base + size wraps to 0 in 64 bits,
// yet its last address must still be found.
TEST(DZCrashReport, FindsTheImageHoldingAnAddress) {
    CrashReportBuilder builder;
    builder.setImages(
        {builder.image(0x1000, 0x1000, "/lib/a.so"), builder.image(0x1800, 0x1000, "/lib/overlap.so"),
         builder.image(0xFFFFFFFFFFFFF000, 0x1000, "/lib/top.so"),
         builder.image(0x5400, 0x400, "/lib/inner.so"), builder.image(0x5000, 0x1000, "/lib/outer.so"),
         builder.image(0x7000, 0, "/lib/empty.so")});
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);

    auto nameAt = [&](uint64_t address) -> std::string {
        auto image = report->imageForAddress(address);
        return image ? image->imageName() : "none";
    };
    // 0xFFF lies one byte below the lowest image base, 0x1000.
    EXPECT_EQ(nameAt(0xFFF), "none");
    EXPECT_EQ(nameAt(0x1000), "/lib/a.so");
    EXPECT_EQ(nameAt(0x1900), "/lib/a.so") << "the first image in the list wins";
    EXPECT_EQ(nameAt(0x2000), "/lib/overlap.so") << "the end is not part of the image";
    // 0x2800 is 0x1800 + 0x1000, the end of /lib/overlap.so, and no later image starts there.
    EXPECT_EQ(nameAt(0x2800), "none");
    EXPECT_EQ(nameAt(0xFFFFFFFFFFFFFFFF), "/lib/top.so");
    EXPECT_EQ(nameAt(0x5200), "/lib/outer.so");
    EXPECT_EQ(nameAt(0x5500), "/lib/inner.so") << "listed first, though it starts later";
    EXPECT_EQ(nameAt(0x5900), "/lib/outer.so") << "holding the address again past the inner one";
    EXPECT_EQ(nameAt(0x7000), "none") << "an image of no size holds nothing";
}

namespace {

// One refused file. `file` is a factory, so every run builds fresh bytes. `description` must equal
// the decoder's text exactly.
struct DecodeFailure {
    const char* name;
    std::function<Data()> file;
    std::string description;
};

// Takes the data by value, so the builder's file is changed only in this copy.
Data withByte(Data data, size_t index, uint8_t byte) {
    data[index] = byte;
    return data;
}

// Defers building until the case runs: each call makes a new builder, applies the change, then
// encodes.
template <class Change>
std::function<Data()> changed(Change change) {
    return [change] {
        CrashReportBuilder builder;
        change(builder);
        return builder.fileData();
    };
}

// The decoder's catch-all description, compared byte for byte.
const char* const kUnknownError = "An unknown error occured decoding the crash report";

const std::vector<DecodeFailure> kDecodeFailures = {
    {"header only",
     [] {
         // Resizing to 8 keeps only the 7 magic bytes and the version byte, leaving an empty
         // message. That is reported as truncated, as is a file of no bytes.
         Data file = CrashReportBuilder().fileData();
         file.resize(8);
         return file;
     },
     "Could not decode truncated crash log"},
    {"empty", [] { return Data{}; }, "Could not decode truncated crash log"},
    {"bad magic", [] { return withByte(CrashReportBuilder().fileData(), 0, 'D'); },
     "Could not decode invalid crash log header"},
    {"version 2", [] { return withByte(CrashReportBuilder().fileData(), 7, 2); },
     "Could not decode unsupported crash report version: 2"},
    {"nine bytes", [] { return dataFromString(std::string("dzcrash\x01\x00", 9)); }, kUnknownError},
    {"signal without its required fields",
     changed([](CrashReportBuilder& b) { b.report().signal = nullptr; }),
     "Could not decode truncated crash log"},
    {"15-byte report UUID",
     changed([](CrashReportBuilder& b) { b.report().report_info->uuid = b.bytes(Data(15, 0xAB)); }),
     "Report UUID value is not a standard 16 bytes"},
    {"no threads", changed([](CrashReportBuilder& b) { b.setThreads({}); }),
     "Crash report is missing thread state information"},
    {"no images", changed([](CrashReportBuilder& b) { b.setImages({}); }),
     "Crash report is missing binary image information"},
    {"unknown architecture without machine info", changed([](CrashReportBuilder& b) {
         // Without a machine section the processor must come from the architecture, so an unknown
         // one has nothing to map to.
         b.report().machine_info = nullptr;
         b.report().system_info->architecture = DZCRASH__ARCHITECTURE__ARCHITECTURE_UNKNOWN;
     }),
     "Crash report has an unknown architecture"},
    {"architecture outside the enum without machine info", changed([](CrashReportBuilder& b) {
         b.report().machine_info = nullptr;
         // A value outside the generated enum has to fail the same way as the enum's own unknown
         // value.
         b.report().system_info->architecture = static_cast<Dzcrash__Architecture>(99);
     }),
     "Crash report has an unknown architecture"},
    {"256 Mach codes",
     changed([](CrashReportBuilder& b) { b.setMachException(1, std::vector<uint64_t>(256, 7)); }),
     "Crash report includes too many Mach Exception codes"},
};

}  // namespace

// Every refusal must carry the crash-reporter domain, the invalid-report code, and the same text
// both in `description` and under `NSLocalizedDescription` in `userInfo`.
TEST(DZCrashReport, RefusesBadReportsWithAnInvalidReportErrorNamingTheProblem) {
    for (const DecodeFailure& failure : kDecodeFailures) {
        SCOPED_TRACE(failure.name);
        Error error;
        EXPECT_EQ(DZCrashReport::initWithData(failure.file(), &error), nullptr);
        EXPECT_EQ(error.domain, DZCrashReporterErrorDomain);
        EXPECT_EQ(error.code, DZCrashReporterErrorCrashReportInvalid);
        EXPECT_EQ(error.description, failure.description);
        EXPECT_EQ(error.userInfo["NSLocalizedDescription"].stringOr(""), failure.description);
    }
}

// The counterpart of the 256-code case in the table: 255 is the most that decodes.
TEST(DZCrashReport, TwoHundredFiftyFiveMachCodesStillDecode) {
    CrashReportBuilder builder;
    builder.setMachException(1, std::vector<uint64_t>(255, 7));
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->machExceptionInfo()->codes().size(), 255u);
}

namespace {

// A well-formed report file of exactly `size` bytes, padded with custom data.
Data reportFileOfSize(size_t size) {
    CrashReportBuilder builder;
    builder.report().has_custom_data = true;
    const size_t bare = builder.fileData().size();
    for (size_t padding = size - bare - 8;; ++padding) {
        builder.report().custom_data = builder.bytes(Data(padding, 0x5A));
        Data file = builder.fileData();
        if (file.size() >= size) return file;
    }
}

}  // namespace

// The writer never writes more than 256 KiB; a file four times that is read, a larger one refused
// before its message is unpacked.
TEST(DZCrashReport, RefusesAFileLargerThanFourTimesWhatIsEverWritten) {
    // 4 × 262144 = 1048576 bytes, the largest file the decoder reads.
    const Data largest = reportFileOfSize(kDZCrashReportFileDecodeLimit);
    ASSERT_EQ(largest.size(), 1048576u);
    auto report = DZCrashReport::initWithData(largest);
    EXPECT_NE(report, nullptr);

    Data larger = largest;
    larger.push_back(0);  // an unknown field 0 would make it undecodable anyway: refused for its size
    Error error;
    EXPECT_EQ(DZCrashReport::initWithData(larger, &error), nullptr);
    EXPECT_EQ(error.code, DZCrashReporterErrorCrashReportInvalid);
    // The message names both the file's size and the limit.
    EXPECT_EQ(error.description,
              "Could not decode a crash log of 1048577 bytes: a crash log has at most 1048576 bytes");
}

namespace {

// The builder's report as the writer lays it out (its fixed sections, the signal, the threads and
// images, and after them the end mark when `mark` is given), its top-level fields moved in that
// order. `mark` is the offset the mark names; `after` bytes follow it.
Data inWritersOrder(std::optional<uint64_t> mark, const Data& after = {}) {
    // Cuts the builder's file into its top-level fields, each one from the previous end to its own
    // end as `topLevelFieldEnds` reports them.
    const Data built = CrashReportBuilder().fileData();
    std::vector<std::pair<uint32_t, Data>> fields;
    size_t start = kDZCrashReportFileHeaderSize;
    for (const auto& [number, end] : topLevelFieldEnds(built)) {
        fields.emplace_back(number, Data(built.begin() + static_cast<ptrdiff_t>(start),
                                         built.begin() + static_cast<ptrdiff_t>(end)));
        start = end;
    }
    // Position of each field number in the writer's order. Numbers not listed rank 99 and go last,
    // and `stable_sort` keeps fields of equal rank in the order they were built.
    const auto rank = [](uint32_t number) {
        for (int i = 0; const uint32_t n : {9u, 1u, 8u, 2u, 7u, 6u, 3u, 4u, 5u, 10u}) {
            if (n == number) return i;
            ++i;
        }
        return 99;
    };
    std::stable_sort(fields.begin(), fields.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    Data file(built.begin(), built.begin() + kDZCrashReportFileHeaderSize);
    for (const auto& field : fields) file.insert(file.end(), field.second.begin(), field.second.end());
    if (mark) {
        // `kRightOffset` asks for the mark's own offset: the message bytes before it, which is the
        // file size minus the 8-byte header. For example, 300 message bytes give a mark of 300.
        const uint64_t offset = *mark == UINT64_MAX ? file.size() - kDZCrashReportFileHeaderSize : *mark;
        // Key 88 is field 11 with wire type 0 (varint).
        file.push_back(11 << 3);
        // Protobuf varint, low 7 bits first, with 0x80 set on every byte but the last. For
        // example, 300 is written as 0xAC 0x02.
        for (uint64_t value = offset;; value >>= 7) {
            file.push_back(static_cast<uint8_t>(value & 0x7F) | (value >= 0x80 ? 0x80 : 0));
            if (value < 0x80) break;
        }
    }
    file.insert(file.end(), after.begin(), after.end());
    return file;
}

// A sentinel, not an offset: `inWritersOrder` replaces it with the mark's real position.
constexpr uint64_t kRightOffset = UINT64_MAX;

}  // namespace

// A report is whole when its writer reached the end: the end mark, last and naming its own offset,
// says so; files written before there was a mark, whose signal follows their threads and images
// (the builder's, as every earlier writer's), still read whole. A report whose signal leads and
// that lacks the mark was cut between two fields: it reads only as cut.
TEST(DZCrashReport, AReportIsWholeByItsEndMarkOrByTheOrderOfEarlierWriters) {
    // Field 10, length-delimited (wire type 2), holding one byte 'x'. It is appended after the
    // mark, so the mark is no longer last.
    const Data custom = {10 << 3 | 2, 1, 'x'};
    struct Case {
        const char* name;
        Data file;
        bool whole;
    } cases[] = {
        {"earlier writers' order, no mark", CrashReportBuilder().fileData(), true},
        {"signal first, marked at its offset", inWritersOrder(kRightOffset), true},
        {"signal first, no mark", inWritersOrder(std::nullopt), false},
        {"signal first, mark naming another offset", inWritersOrder(5), false},
        {"signal first, a field after the mark", inWritersOrder(kRightOffset, custom), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const auto whole = DZCrashReport::initWithData(c.file, &error);
        // Both reads run for every case, but the cut read is checked only for files that must not
        // read as whole.
        const auto cut = DZCrashReport::initWithTruncatedData(c.file);
        if (c.whole) {
            ASSERT_NE(whole, nullptr) << error.description;
            EXPECT_FALSE(whole->isTruncated());
            // The builder's default report has two threads, so this shows nothing was dropped.
            EXPECT_EQ(whole->threads().size(), 2u);
            continue;
        }
        EXPECT_EQ(whole, nullptr);
        EXPECT_EQ(error.description, "Could not decode truncated crash log");
        ASSERT_NE(cut, nullptr);
        EXPECT_TRUE(cut->isTruncated());
        // The cut read still has the signal, because in the writer's order the signal is the first
        // field.
        EXPECT_EQ(cut->signalInfo()->name(), "SIGSEGV");
    }
}
