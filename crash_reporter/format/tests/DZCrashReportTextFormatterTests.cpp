/*
 * Tests that build crash reports with CrashReportBuilder, decode them through
 * DZCrashReport::initWithData and check the text that DZCrashReportTextFormatter prints, either
 * for a whole report or one stack frame at a time. textOf runs decoding and formatting under a log
 * capture that drops every line. LogLines keeps the log lines so that a test can check what the
 * formatter logged. Tests that check the log create LogLines only after decoding, so only the
 * formatter's own lines are recorded.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/DZCrashReportTextFormatter.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/SystemLog.h"

namespace {

// Base of a second image that lies apart from the builder's kImageBase, so frames can fall in
// either image.
constexpr uint64_t kLibraryBase = 0x7fff20000000;
// A Mach CPU type with the 64-bit flag 0x1000000 set on type 7. The tests show that plain 7 prints
// as X86 or i386, and this value prints as X86-64 or x86_64.
constexpr uint64_t kX86_64 = 0x1000007;

// Uses EXPECT, not ASSERT, so a decode failure records the error and returns nullptr; callers such
// as textOf then turn that into empty text.
std::shared_ptr<DZCrashReport> decode(const CrashReportBuilder& builder) {
    Error error;
    auto report = DZCrashReport::initWithData(builder.fileData(), &error);
    EXPECT_NE(report, nullptr) << error.description;
    return report;
}

// The text alone: frames whose image a test took away are logged, and that is not what it looks at.
std::string textOf(const CrashReportBuilder& builder) {
    // The capture lives until textOf returns, so it covers both decoding and formatting.
    SystemLogCapture quiet([](SystemLogLevel, const std::string&) {});
    auto report = decode(builder);
    return report ? DZCrashReportTextFormatter::stringValueForCrashReport(*report, DZCrashReportTextFormatiOS)
                  : "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// System-log lines written while it lives.
class LogLines {
  public:
    // capture_ is declared after mutex_ and lines_, so those are built before the callback can run
    // and are destroyed only after the capture is gone.
    LogLines()
        : capture_([this](SystemLogLevel level, const std::string& line) {
              std::lock_guard lock(mutex_);
              // The level is stored as its integer, so a formatter line reads like "6
              // [DZCrashReporter] ..." in the expectations below.
              lines_.push_back(std::to_string(static_cast<int>(level)) + " " + line);
          }) {}
    // Returns a copy taken under the lock, so callers never read lines_ while the callback
    // appends.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    SystemLogCapture capture_;
};

}  // namespace

TEST(DZCrashReportTextFormatter, PrintsAFullReportInTheCrashLogLayout) {
    CrashReportBuilder builder;
    using B = CrashReportBuilder;
    // Thread 0 crashed and carries six registers. The rcx value of all ones checks that the widest
    // value keeps its full width.
    builder.setThreads(
        {builder.thread(0, true,
                        {builder.frame(B::kImageBase + 0x1234, "_main", B::kImageBase + 0x1200),
                         builder.frame(B::kImageBase + 0x80)},
                        {{"rax", 1},
                         {"rbx", 2},
                         {"rcx", ~uint64_t{0}},
                         {"rdx", 4},
                         {"rip", B::kImageBase + 0x1234},
                         {"rsp", 0x7ffee000}}),
         builder.thread(1, false,
                        {builder.frame(kLibraryBase + 0x400, "_platform_memmove", kLibraryBase + 0x300)})});
    // Stored out of address order, so the listing has to sort.
    builder.setImages({builder.image(kLibraryBase, 0x1000, "/usr/lib/libfoo.dylib"),
                       builder.image(B::kImageBase, B::kImageSize, "/opt/crasher/bin/crasher",
                                     Data{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                          0xBB, 0xCC, 0xDD, 0xEE, 0xFF})});
    // The exception's backtrace mixes a bare library frame with a symbolicated main-image frame.
    builder.setException("RangeError", "index 3 beyond bounds",
                         {builder.frame(kLibraryBase + 0x10),
                          builder.frame(B::kImageBase + 0x1234, "_main", B::kImageBase + 0x1200)});

    // The comparison is byte for byte, so any change to the layout needs the fixture file changed
    // with it.
    auto golden = FileLocations::readFile(QUORVANE_TEST_FIXTURES "/full_report.txt");
    ASSERT_TRUE(golden);
    EXPECT_EQ(textOf(builder), std::string(golden->begin(), golden->end()));
}

TEST(DZCrashReportTextFormatter, NamesTheOperatingSystem) {
    struct Case {
        int operatingSystem;
        const char* name;
    } cases[] = {{0, "Mac OS X"},    {1, "iPhone OS"},  {2, "Mac OS X"},
                 {3, "Unknown (3)"}, {4, "Apple tvOS"}, {7, "Unknown (7)"}};
    for (const auto& c : cases) {
        CrashReportBuilder builder;
        builder.report().system_info->operating_system =
            static_cast<Dzcrash__CrashReport__SystemInfo__OperatingSystem>(c.operatingSystem);
        // The version "10.15.7" and build "19H2" are builder defaults.
        EXPECT_TRUE(
            contains(textOf(builder), std::string("OS Version:      ") + c.name + " 10.15.7 (19H2)\n"))
            << c.operatingSystem;
    }
}

TEST(DZCrashReportTextFormatter, TakesTheCodeTypeFromTheFirstImageThatNamesOne) {
    struct Case {
        std::vector<uint64_t> imageTypes;
        uint64_t systemType;
        const char* text;
        const char* ripCell;
    } cases[] = {
        {{kX86_64}, kX86_64, "X86-64", "   rip: 0x0000000000001234 "},
        {{99, 7}, kX86_64, "X86", "   rip: 0x00001234 "},
        {{12}, kX86_64, "ARM", "   rip: 0x00001234 "},
        {{18}, kX86_64, "PPC", "   rip: 0x00001234 "},
        {{0x100000C}, 7, "ARM-64", "   rip: 0x0000000000001234 "},
        {{99}, 7, "X86", "   rip: 0x00001234 "},
        {{99}, 99, "Unknown (99)", "   rip: 0x0000000000001234 "},
    };
    for (const auto& c : cases) {
        CrashReportBuilder builder;
        std::vector<CrashReportBuilder::Image*> images;
        // Each image gets its own base 0x1000 apart, because images that share a base are listed
        // only once.
        uint64_t base = 0x1000;
        for (uint64_t type : c.imageTypes) {
            auto* image = builder.image(base, 0x1000, "/lib/image");
            image->code_type = builder.processor(type, 0);
            images.push_back(image);
            base += 0x1000;
        }
        builder.setImages(images);
        builder.report().machine_info->processor = builder.processor(c.systemType, 0);
        builder.setThreads({builder.thread(0, true, {}, {{"rip", 0x1234}})});
        std::string text = textOf(builder);
        EXPECT_TRUE(contains(text, std::string("Code Type:       ") + c.text + "\n")) << c.text << "\n"
                                                                                      << text;
        EXPECT_TRUE(contains(text, c.ripCell)) << c.text;
    }
}

TEST(DZCrashReportTextFormatter, PrintsFourRegisterCellsALine) {
    struct Case {
        size_t registers;
        const char* layout;  // one letter per cell, "|" for a line end
    } cases[] = {{6, "cccc|cc||"}, {4, "cccc||"}, {1, "c||"}, {0, "|"}};
    for (const auto& c : cases) {
        CrashReportBuilder builder;
        // Register names r0, r1 and so on hold no colon, so each ':' counted below is one cell.
        CrashReportBuilder::Registers registers;
        for (size_t i = 0; i < c.registers; ++i) registers.push_back({"r" + std::to_string(i), i});
        builder.setThreads({builder.thread(0, true, {}, registers)});
        std::string text = textOf(builder);
        size_t start = text.find("Thread State:\n");
        size_t end = text.find("Binary Images:");
        ASSERT_NE(start, std::string::npos);
        // 14 is the length of "Thread State:\n", so the slice starts at the first register line
        // and ends just before "Binary Images:". For 6 registers that gives "cccc|cc||": one line
        // of four cells, one of two, then a blank line.
        std::string state = text.substr(start + 14, end - start - 14);
        std::string layout;
        for (size_t i = 0; i < state.size(); ++i) {
            if (state[i] == '\n') layout += '|';
            if (state[i] == ':') layout += 'c';
        }
        EXPECT_EQ(layout, c.layout) << c.registers << " registers:\n" << state;
    }
}

TEST(DZCrashReportTextFormatter, CallsR12IpOnArmMachinesOnly) {
    // The name follows the machine processor. The default images stay x86_64, so the cell keeps 16
    // digits even on 32-bit ARM (type 12).
    for (uint64_t machineType : {uint64_t{12}, uint64_t{0x100000C}, kX86_64}) {
        CrashReportBuilder builder;
        builder.report().machine_info->processor = builder.processor(machineType, 0);
        builder.setThreads({builder.thread(0, true, {}, {{"r12", 7}})});
        std::string text = textOf(builder);
        bool arm = machineType != kX86_64;
        EXPECT_EQ(contains(text, "    ip: 0x0000000000000007 "), arm) << machineType;
        EXPECT_EQ(contains(text, "   r12: 0x0000000000000007 "), !arm) << machineType;
    }
}

TEST(DZCrashReportTextFormatter, WithoutACrashedThreadLeavesOutItsLineAndState) {
    CrashReportBuilder builder;
    builder.setThreads({builder.thread(0, false, {}), builder.thread(1, false, {})});
    std::string text = textOf(builder);
    EXPECT_FALSE(contains(text, "Crashed Thread:"));
    EXPECT_FALSE(contains(text, "Thread State:"));
    // With no frames, each thread prints only its header and a blank line. The exception codes
    // line comes from the builder's default signal.
    EXPECT_TRUE(
        contains(text, "Exception Codes: SEGV_MAPERR at 0x10\n\nThread 0:\n\nThread 1:\n\nBinary Images:\n"))
        << text;
}

TEST(DZCrashReportTextFormatter, StatesTheFirstCrashedThreadAndTheLastOnesRegisters) {
    CrashReportBuilder builder;
    // Threads 3 and 5 both crashed: the header names the first one, 3, but the register state
    // printed is that of 5.
    builder.setThreads({builder.thread(3, true, {}, {{"a", 1}}), builder.thread(4, false, {}),
                        builder.thread(5, true, {}, {{"b", 2}})});
    std::string text = textOf(builder);
    EXPECT_TRUE(contains(text, "Crashed Thread:  3\n"));
    EXPECT_TRUE(contains(text, "Thread 3 Crashed:\n\nThread 4:\n\nThread 5 Crashed:\n\n"));
    EXPECT_TRUE(contains(text, "Thread 5 crashed with X86-64 Thread State:\n     b: 0x0000000000000002 \n\n"))
        << text;
    EXPECT_FALSE(contains(text, "     a: "));
}

TEST(DZCrashReportTextFormatter, ListsImagesOncePerBaseAddressInAddressOrder) {
    CrashReportBuilder builder;
    builder.setImages({builder.image(0x3000, 0x100, "/lib/c"), builder.image(0x2000, 0, "/lib/empty"),
                       builder.image(0x3000, 0x200, "/lib/c-again"),
                       builder.image(0, 0x100, "/lib/at-zero")});
    std::string text = textOf(builder);
    std::string images = text.substr(text.find("Binary Images:\n"));
    EXPECT_EQ(images,
              "Binary Images:\n"
              "            0x2000 -             0x2000  empty x86_64  <??\?> /lib/empty\n"
              "            0x3000 -             0x30ff  c x86_64  <??\?> /lib/c\n");
}

TEST(DZCrashReportTextFormatter, NamesTheArchitectureOfEachImage) {
    struct Case {
        uint64_t type;
        uint64_t subtype;
        const char* name;
    } cases[] = {{7, 3, "i386"},
                 {12, 6, "armv6"},
                 {12, 9, "armv7"},
                 {12, 11, "armv7s"},
                 {12, 5, "arm-unknown"},
                 {18, 0, "powerpc"},
                 {kX86_64, 3, "x86_64"},
                 {0x100000C, 0, "arm64"},
                 {0x100000C, 1, "armv8"},
                 {0x100000C, 0x80000002, "arm64e"},
                 {0x100000C, 7, "arm64-unknown"},
                 {99, 0, "???"}};
    for (const auto& c : cases) {
        CrashReportBuilder builder;
        auto* image = builder.image(0x1000, 0x100, "/lib/x");
        image->code_type = builder.processor(c.type, c.subtype);
        builder.setImages({image});
        EXPECT_TRUE(contains(textOf(builder), std::string(" x ") + c.name + "  <??\?> /lib/x\n")) << c.name;
    }
    CrashReportBuilder builder;
    auto* image = builder.image(0x1000, 0x100, "/lib/x");
    image->code_type->encoding = DZCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_UNKNOWN;
    builder.setImages({image});
    EXPECT_TRUE(contains(textOf(builder), " x ???  <??\?> /lib/x\n")) << "not a Mach code type";
}

TEST(DZCrashReportTextFormatter, AFrameInNoImagePrintsUnknownAndLogsIt) {
    CrashReportBuilder builder;
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);
    // Created after decode, so only lines from formatStackFrame are recorded.
    LogLines log;
    DZCrashReportStackFrameInfo frame(0xdead, nullptr);
    // The frame index is left-aligned in four columns. The fourth argument picks 16 hex digits for
    // the pc when true and 8 when false. With no image, the offset part prints "0x0 + 0".
    EXPECT_EQ(DZCrashReportTextFormatter::formatStackFrame(frame, 12, *report, true),
              "12  ???                                 0x000000000000dead 0x0 + 0\n");
    EXPECT_EQ(DZCrashReportTextFormatter::formatStackFrame(DZCrashReportStackFrameInfo(0, nullptr), 0,
                                                           *report, false),
              "0   ???                                 0x00000000 0x0 + 0\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"6 [DZCrashReporter] Cannot find image for 0xdead"})
        << "a pc of 0 is no frame to look for";
}

// A symbol with an end comes from an ELF table, whose names have no prefix to drop.
TEST(DZCrashReportTextFormatter, DropsTheSymbolPrefixOnlyWhereItsRulesAreKnown) {
    struct Case {
        int operatingSystem;
        const char* symbol;
        uint64_t end;
        const char* text;
        bool logged;
    } cases[] = {
        {0, "_main", 0, "main + 4", false},
        {4, "_main", 0, "main + 4", false},
        {0, "_", 0, "_ + 4", false},
        {0, "main", 0, "main + 4", false},
        {3, "_main", 0, "_main + 4", true},
        {9, "_main", 0, "_main + 4", true},
        {0, "_start", CrashReportBuilder::kImageBase + 8, "_start + 4", false},
        {0, "_ZNSt6thread4joinEv", CrashReportBuilder::kImageBase + 8, "_ZNSt6thread4joinEv + 4", false},
        {3, "_start", CrashReportBuilder::kImageBase + 8, "_start + 4", false}};
    for (const auto& c : cases) {
        CrashReportBuilder builder;
        builder.report().system_info->operating_system =
            static_cast<Dzcrash__CrashReport__SystemInfo__OperatingSystem>(c.operatingSystem);
        auto report = decode(builder);
        ASSERT_NE(report, nullptr);
        LogLines log;
        auto symbol =
            std::make_shared<DZCrashReportSymbolInfo>(c.symbol, CrashReportBuilder::kImageBase, c.end);
        // The pc is 4 past the symbol start kImageBase, which gives the "+ 4" in every expected
        // text.
        DZCrashReportStackFrameInfo frame(CrashReportBuilder::kImageBase + 4, symbol);
        std::string line = DZCrashReportTextFormatter::formatStackFrame(frame, 0, *report, true);
        // The 20 skips " 0x" (3 characters), 16 hex digits and one space, leaving just the symbol
        // part.
        EXPECT_EQ(line.substr(line.find(" 0x") + 20), std::string(c.text) + "\n")
            << c.symbol << " on " << c.operatingSystem;
        std::vector<std::string> expected;
        if (c.logged) {
            expected.push_back(std::string("6 [DZCrashReporter] Symbol \"") + c.symbol +
                               "\" prefix rules are unknown for this OS!");
        }
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(DZCrashReportTextFormatter, PadsTheFileColumnByCharactersNotBytes) {
    CrashReportBuilder builder;
    builder.setImages({builder.image(0x1000, 0x100, "/lib/Prüfung✓")});
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);
    std::string line = DZCrashReportTextFormatter::formatStackFrame(
        DZCrashReportStackFrameInfo(0x1010, nullptr), 0, *report, false);
    // "Prüfung✓" is 8 characters but 11 UTF-8 bytes, and the column is 35 characters wide. The
    // offset 0x1010 - 0x1000 prints in decimal as 16, and the pc has 8 digits because the last
    // argument is false.
    EXPECT_EQ(line, "0   Prüfung✓" + std::string(35 - 8, ' ') + " 0x00001010 0x1000 + 16\n");
}

TEST(DZCrashReportTextFormatter, PrintsMissingPartsAsUnknown) {
    CrashReportBuilder builder;
    builder.report().report_info->has_uuid = false;
    builder.report().machine_info->model = nullptr;
    builder.report().process_info->process_name = nullptr;
    builder.report().process_info->process_path = nullptr;
    builder.report().process_info->parent_process_name = nullptr;
    builder.report().system_info->os_build = nullptr;
    std::string text = textOf(builder);
    EXPECT_TRUE(contains(text,
                         "Incident Identifier: ???\nHardware Model:      ???\nProcess:         ??? [4242]\n"
                         "Path:            ???\n"))
        << text;
    EXPECT_TRUE(contains(text, "Parent Process:  ??? [1]\n"));
    EXPECT_TRUE(contains(text, "OS Version:      Mac OS X 10.15.7 (??\?)\n"));

    CrashReportBuilder bare;
    bare.report().process_info = nullptr;
    bare.report().machine_info = nullptr;
    text = textOf(bare);
    EXPECT_TRUE(
        contains(text, "Hardware Model:      ???\nProcess:         ??? [???]\nPath:            ???\n"))
        << text;
    EXPECT_TRUE(contains(text, "Parent Process:  ??? [???]\n"));
    // With no process path, the main image line is expected with nothing between its name and the
    // next field.
    EXPECT_TRUE(contains(text, "       0x100000000 -        0x10001ffff  crasher "))
        << "no process path to mark";
}

TEST(DZCrashReportTextFormatter, PrintsTheVersionAloneWithoutAMarketingVersion) {
    for (const char* marketing : {static_cast<const char*>(nullptr), ""}) {
        CrashReportBuilder builder;
        builder.report().application_info->marketing_version =
            marketing ? builder.string(marketing) : nullptr;
        // 42 is the builder's default version. A null marketing version and an empty one print the
        // same line.
        EXPECT_TRUE(contains(textOf(builder), "Version:         42\n")) << (marketing ? "empty" : "absent");
    }
}

TEST(DZCrashReportTextFormatter, EncodesTheTextLossilyInItsEncoding) {
    CrashReportBuilder builder;
    builder.report().application_info->identifier = builder.string("com.example.süß✓");
    auto report = decode(builder);
    ASSERT_NE(report, nullptr);
    auto identifierLine = [&](uint64_t encoding) -> std::string {
        auto bytes = DZCrashReportTextFormatter(DZCrashReportTextFormatiOS, encoding).formatReport(*report);
        if (!bytes) return "none";
        std::string text(bytes->begin(), bytes->end());
        size_t start = text.find("Identifier:      ");
        return text.substr(start, text.find('\n', start) - start);
    };
    // Latin-1 keeps ü and ß as the bytes 0xFC and 0xDF but turns ✓ into "?". ASCII turns each of
    // the three non-ASCII characters into "?". An encoding the formatter does not know, 1234,
    // yields no bytes at all.
    EXPECT_EQ(identifierLine(DZUTF8StringEncoding), "Identifier:      com.example.süß✓");
    EXPECT_EQ(identifierLine(DZISOLatin1StringEncoding), "Identifier:      com.example.s\xFC\xDF?");
    EXPECT_EQ(identifierLine(DZASCIIStringEncoding), "Identifier:      com.example.s???");
    EXPECT_EQ(identifierLine(1234), "none");
}

// A file within the decoder's bound can still list a quarter of a million frames (four bytes each); the text
// stops at 4 MiB and says so.
TEST(DZCrashReportTextFormatter, TheTextOfAHugeReportStopsAtItsBound) {
    CrashReportBuilder builder;
    std::vector<CrashReportBuilder::Frame*> frames;
    for (int i = 0; i < 120000; ++i) frames.push_back(builder.frame(1));
    builder.setThreads({builder.thread(0, true, frames), builder.thread(1, false, frames)});
    const std::string text = textOf(builder);
    const std::string end = "[The crash log ends here: it would be longer than 4194304 bytes.]\n";
    EXPECT_GE(text.size(), 4194304u);
    // The text may pass the bound only by less than 4096 bytes, and the closing notice falls
    // within that margin.
    EXPECT_LT(text.size(), 4194304u + 4096u);
    EXPECT_TRUE(text.ends_with(end));
    EXPECT_FALSE(textOf(CrashReportBuilder()).ends_with(end)) << "an ordinary report is whole";
}
