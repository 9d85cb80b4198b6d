#include "crash_reporter/format/DZCrashReport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>

#include "crash_reporter/async/dzcrash_error.h"
#include "crash_reporter/dzcrash.pb-c.h"
#include "crash_reporter/format/dzcrash_report_file.h"

namespace {

using ProcessorInfo = std::shared_ptr<DZCrashReportProcessorInfo>;
using StackFrames = std::vector<std::shared_ptr<DZCrashReportStackFrameInfo>>;

struct UnpackedReportDeleter {
    void operator()(Dzcrash__CrashReport* report) const {
        dzcrash__crash_report__free_unpacked(report, nullptr);
    }
};
using UnpackedReport = std::unique_ptr<Dzcrash__CrashReport, UnpackedReportDeleter>;

// Mach CPU type of 64-bit ARM, and the subtype whose reports carry pointer authentication bits
// above the 36 bits of address in each pc.
constexpr uint64_t kCPUTypeARM64 = 0x100000C;
constexpr uint64_t kCPUSubtypeARM64E = 2;
constexpr uint64_t kARM64EAddressMask = 0xFFFFFFFFF;

// The Mach CPU type and subtype of each architecture, for reports that name no processor.
struct ArchitectureProcessor {
    DZCrashReportArchitecture architecture;
    uint64_t type;
    uint64_t subtype;
};
constexpr ArchitectureProcessor kArchitectureProcessors[] = {
    {DZCrashReportArchitecture::X86_32, 7, 3},        {DZCrashReportArchitecture::X86_64, 0x1000007, 3},
    {DZCrashReportArchitecture::ARMv6, 12, 6},        {DZCrashReportArchitecture::PPC, 18, 0},
    {DZCrashReportArchitecture::PPC64, 0x1000012, 0}, {DZCrashReportArchitecture::ARMv7, 12, 9},
};

constexpr size_t kMaxMachExceptionCodes = 256;
constexpr size_t kReportUUIDSize = 16;

// Every decoding failure is an invalid report, described by a fixed text.
std::nullptr_t fail(Error* error, const std::string& description) {
    dzcrash_make_error(error, DZCrashReporterErrorCrashReportInvalid, description);
    return nullptr;
}

// protobuf-c keeps an enum field's wire value as it came, whatever it is; loaded as the C enum it
// may be none of its values. Read as the int it is: the report's enums hold any int, and its
// readers name a value they do not know as unknown, with its number.
template <class Result, class WireEnum>
Result wireValue(const WireEnum& field) {
    static_assert(sizeof(WireEnum) == sizeof(int));
    int value;
    std::memcpy(&value, &field, sizeof value);
    return static_cast<Result>(value);
}

// Seconds since 1970 as the report stores them; none when they name no possible date.
std::optional<Date> reportDate(double unixSeconds) {
    const Date date = Date::fromUnix(unixSeconds);
    return date.isWithinFourDigitYears() ? std::optional<Date>(date) : std::nullopt;
}

std::optional<std::string> optionalString(const char* string) {
    if (!string) return std::nullopt;
    return std::string(string);
}

constexpr const char* kTruncatedText = "Could not decode truncated crash log";

// Reads a varint at `at`, moving past it; false when the bytes end inside it or it runs past ten
// bytes.
bool readVarint(const uint8_t* bytes, size_t size, size_t* at, uint64_t* value) {
    *value = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
        if (*at >= size) return false;
        const uint8_t byte = bytes[(*at)++];
        *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Top-level field numbers the scan looks for.
enum : uint64_t {
    kFieldThreads = 3,
    kFieldBinaryImages = 4,
    kFieldSignal = 6,
    kFieldEndOffset = 11,
};

// Where the message body's last whole top-level field ends, and whether the body ends inside a
// field (it was cut short) rather than after its last one or at a field no writer makes; and what
// tells a whole body from one cut between two fields: the end mark standing at the offset it names,
// or, in files written before the mark, a thread or image ahead of the signal.
struct BodyScan {
    size_t wholeFieldsEnd = 0;
    bool endsInsideAField = false;
    bool endMarked = false;
    bool threadOrImageBeforeSignal = false;
};

BodyScan scanBody(const uint8_t* bytes, size_t size) {
    BodyScan scan;
    size_t at = 0;
    // False, noting whether the bytes ran out, when a varint does not read whole.
    const auto varint = [&](uint64_t* value) {
        if (readVarint(bytes, size, &at, value)) return true;
        scan.endsInsideAField = at >= size;
        return false;
    };
    bool signalSeen = false, threadOrImageSeen = false;
    while (at < size) {
        const size_t fieldAt = at;
        uint64_t key = 0;
        if (!varint(&key)) return scan;
        const uint64_t number = key >> 3;
        if (number == 0) return scan;
        if (number == kFieldSignal && !signalSeen) {
            signalSeen = true;
            scan.threadOrImageBeforeSignal = threadOrImageSeen;
        }
        threadOrImageSeen = threadOrImageSeen || number == kFieldThreads || number == kFieldBinaryImages;
        uint64_t length = 0;
        bool mark = false;
        switch (key & 7) {
            case 0:
                if (!varint(&length)) return scan;
                mark = number == kFieldEndOffset && length == fieldAt;
                length = 0;
                break;
            case 1:
                length = 8;
                break;
            case 2:
                if (!varint(&length)) return scan;
                break;
            case 5:
                length = 4;
                break;
            default:
                return scan;
        }
        if (size - at < length) {
            scan.endsInsideAField = true;
            return scan;
        }
        at += length;
        scan.wholeFieldsEnd = at;
        // The mark counts only as the last field: bytes after it are none the writer made.
        scan.endMarked = mark;
    }
    return scan;
}

// A body that does not unpack was cut short when it ends inside a field, or is whole fields that
// lack a required section (the writer's last ones, or, in files of earlier versions, the signal
// that came last): however short, it says so in one text. One with a field no writer makes is not.
bool wasCut(const Data& data) {
    const size_t size = data.size() - kDZCrashReportFileHeaderSize;
    const BodyScan scan = scanBody(data.data() + kDZCrashReportFileHeaderSize, size);
    return scan.endsInsideAField || scan.wholeFieldsEnd == size;
}

// A body that unpacks is whole when its writer reached the end: it carries the end mark, or it was
// written before there was one, when the signal came after the threads and images (a cut before
// the signal then left no report to unpack). A body whose signal leads and that has no mark was cut,
// also where it stops between two whole fields.
bool endsWhole(const Data& data) {
    const BodyScan scan =
        scanBody(data.data() + kDZCrashReportFileHeaderSize, data.size() - kDZCrashReportFileHeaderSize);
    return scan.endMarked || scan.threadOrImageBeforeSignal;
}

UnpackedReport decodeCrashData(const Data& data, Error* error) {
    if (data.size() <= kDZCrashReportFileHeaderSize) {
        return fail(error, kTruncatedText);
    }
    if (data.size() > kDZCrashReportFileDecodeLimit) {
        return fail(error, "Could not decode a crash log of " + std::to_string(data.size()) +
                               " bytes: a crash log has at most " +
                               std::to_string(kDZCrashReportFileDecodeLimit) + " bytes");
    }
    if (std::memcmp(data.data(), kDZCrashReportFileMagic, sizeof(kDZCrashReportFileMagic)) != 0) {
        return fail(error, "Could not decode invalid crash log header");
    }
    uint8_t version = data[sizeof(kDZCrashReportFileMagic)];
    if (version != kDZCrashReportFileVersion) {
        return fail(error, "Could not decode unsupported crash report version: " + std::to_string(version));
    }
    UnpackedReport report(dzcrash__crash_report__unpack(nullptr, data.size() - kDZCrashReportFileHeaderSize,
                                                        data.data() + kDZCrashReportFileHeaderSize));
    if (!report) {
        return fail(error,
                    wasCut(data) ? kTruncatedText : "An unknown error occured decoding the crash report");
    }
    if (!endsWhole(data)) return fail(error, kTruncatedText);
    return report;
}

// The whole top-level fields of a report file whose end was cut, unpacked; the header must be whole
// and right.
UnpackedReport decodeCutCrashData(const Data& data, Error* error) {
    if (data.size() <= kDZCrashReportFileHeaderSize || data.size() > kDZCrashReportFileDecodeLimit ||
        std::memcmp(data.data(), kDZCrashReportFileMagic, sizeof(kDZCrashReportFileMagic)) != 0 ||
        data[sizeof(kDZCrashReportFileMagic)] != kDZCrashReportFileVersion) {
        return fail(error, kTruncatedText);
    }
    const uint8_t* body = data.data() + kDZCrashReportFileHeaderSize;
    const BodyScan scan = scanBody(body, data.size() - kDZCrashReportFileHeaderSize);
    UnpackedReport report(dzcrash__crash_report__unpack(nullptr, scan.wholeFieldsEnd, body));
    if (!report) return fail(error, kTruncatedText);
    return report;
}

ProcessorInfo extractProcessorInfo(const Dzcrash__CrashReport__Processor* processor, Error* error) {
    if (!processor) return fail(error, "Crash report is missing processor info section");
    return std::make_shared<DZCrashReportProcessorInfo>(
        wireValue<DZCrashReportProcessorTypeEncoding>(processor->encoding), processor->type,
        processor->subtype);
}

ProcessorInfo synthesizeProcessorInfoFromArchitecture(DZCrashReportArchitecture architecture, Error* error) {
    for (const ArchitectureProcessor& known : kArchitectureProcessors) {
        if (known.architecture == architecture) {
            return std::make_shared<DZCrashReportProcessorInfo>(DZCrashReportProcessorTypeEncoding::Mach,
                                                                known.type, known.subtype);
        }
    }
    return fail(error, "Crash report has an unknown architecture");
}

std::shared_ptr<DZCrashReportSystemInfo> extractSystemInfo(const Dzcrash__CrashReport__SystemInfo* systemInfo,
                                                           ProcessorInfo processorInfo, Error* error) {
    if (!systemInfo) return fail(error, "Crash report is missing System Information section");
    if (!systemInfo->os_version) {
        return fail(error, "Crash report is missing System Information OS version field");
    }
    const auto architecture = wireValue<DZCrashReportArchitecture>(systemInfo->architecture);
    if (!processorInfo) {
        processorInfo = synthesizeProcessorInfoFromArchitecture(architecture, error);
        if (!processorInfo) return nullptr;
    }
    std::optional<Date> timestamp;
    if (systemInfo->timestamp != 0) {
        timestamp = reportDate(static_cast<double>(systemInfo->timestamp));
        if (!timestamp) return fail(error, "Crash report has an impossible time stamp");
    }
    return std::make_shared<DZCrashReportSystemInfo>(
        wireValue<DZCrashReportOperatingSystem>(systemInfo->operating_system), systemInfo->os_version,
        optionalString(systemInfo->os_build), architecture, std::move(processorInfo), timestamp);
}

std::shared_ptr<DZCrashReportMachineInfo> extractMachineInfo(
    const Dzcrash__CrashReport__MachineInfo* machineInfo, Error* error) {
    if (!machineInfo) return fail(error, "Crash report is missing Machine Information section");
    ProcessorInfo processorInfo;
    if (machineInfo->processor) {
        processorInfo = extractProcessorInfo(machineInfo->processor, error);
        if (!processorInfo) return nullptr;
    }
    return std::make_shared<DZCrashReportMachineInfo>(optionalString(machineInfo->model),
                                                      std::move(processorInfo), machineInfo->processor_count,
                                                      machineInfo->logical_processor_count);
}

std::shared_ptr<DZCrashReportApplicationInfo> extractApplicationInfo(
    const Dzcrash__CrashReport__ApplicationInfo* applicationInfo, Error* error) {
    if (!applicationInfo) return fail(error, "Crash report is missing Application Information section");
    if (!applicationInfo->identifier) {
        return fail(error, "Crash report is missing Application Information app identifier field");
    }
    if (!applicationInfo->version) {
        return fail(error, "Crash report is missing Application Information app version field");
    }
    return std::make_shared<DZCrashReportApplicationInfo>(applicationInfo->identifier,
                                                          applicationInfo->version,
                                                          optionalString(applicationInfo->marketing_version));
}

std::shared_ptr<DZCrashReportProcessInfo> extractProcessInfo(
    const Dzcrash__CrashReport__ProcessInfo* processInfo, Error* error) {
    if (!processInfo) return fail(error, "Crash report is missing Process Information section");
    std::optional<Date> startTime;
    if (processInfo->has_start_time) {
        startTime = reportDate(static_cast<double>(processInfo->start_time));
        if (!startTime) return fail(error, "Crash report has an impossible process start time");
    }
    // The writer stores the path with its terminating NUL. Unpacked strings end at their first NUL,
    // so the path arrives without it and equals the same image's path.
    return std::make_shared<DZCrashReportProcessInfo>(optionalString(processInfo->process_name),
                                                      processInfo->process_id,
                                                      optionalString(processInfo->process_path), startTime,
                                                      optionalString(processInfo->parent_process_name),
                                                      processInfo->parent_process_id, processInfo->native);
}

std::shared_ptr<DZCrashReportSymbolInfo> extractSymbolInfo(const Dzcrash__CrashReport__Symbol* symbol,
                                                           Error* error) {
    if (!symbol || !symbol->name) return fail(error, "Crash report is missing symbol information");
    return std::make_shared<DZCrashReportSymbolInfo>(symbol->name, symbol->start_address,
                                                     symbol->has_end_address ? symbol->end_address : 0);
}

std::shared_ptr<DZCrashReportStackFrameInfo> extractStackFrameInfo(
    const Dzcrash__CrashReport__Thread__StackFrame* frame, bool cutPCToAddressBits, Error* error) {
    if (!frame) return fail(error, "Crash report is missing stack frame information");
    std::shared_ptr<DZCrashReportSymbolInfo> symbolInfo;
    if (frame->symbol) {
        symbolInfo = extractSymbolInfo(frame->symbol, error);
        if (!symbolInfo) return nullptr;
    }
    uint64_t pc = cutPCToAddressBits ? frame->pc & kARM64EAddressMask : frame->pc;
    return std::make_shared<DZCrashReportStackFrameInfo>(pc, std::move(symbolInfo));
}

bool extractStackFrames(Dzcrash__CrashReport__Thread__StackFrame* const* frames, size_t count,
                        bool cutPCToAddressBits, StackFrames* out, Error* error) {
    out->reserve(count);
    for (size_t i = 0; i < count; i++) {
        auto frame = extractStackFrameInfo(frames[i], cutPCToAddressBits, error);
        if (!frame) return false;
        out->push_back(std::move(frame));
    }
    return true;
}

std::shared_ptr<DZCrashReportThreadInfo> extractThreadInfo(const Dzcrash__CrashReport__Thread* thread,
                                                           bool cutPCToAddressBits, Error* error) {
    StackFrames frames;
    if (!extractStackFrames(thread->frames, thread->n_frames, cutPCToAddressBits, &frames, error)) {
        return nullptr;
    }
    std::vector<std::shared_ptr<DZCrashReportRegisterInfo>> registers;
    registers.reserve(thread->n_registers);
    for (size_t i = 0; i < thread->n_registers; i++) {
        const Dzcrash__CrashReport__Thread__RegisterValue* value = thread->registers[i];
        if (!value->name) return fail(error, "Missing register name in register value");
        registers.push_back(std::make_shared<DZCrashReportRegisterInfo>(value->name, value->value));
    }
    return std::make_shared<DZCrashReportThreadInfo>(thread->thread_number, std::move(frames),
                                                     thread->crashed, std::move(registers));
}

std::shared_ptr<DZCrashReportBinaryImageInfo> extractImageInfo(const Dzcrash__CrashReport__BinaryImage* image,
                                                               Error* error) {
    if (!image->name) return fail(error, "Missing image name in image record");
    std::optional<Data> uuid;
    if (image->has_uuid && image->uuid.len > 0) {
        uuid = Data(image->uuid.data, image->uuid.data + image->uuid.len);
    }
    ProcessorInfo codeType;
    if (image->code_type) {
        codeType = extractProcessorInfo(image->code_type, error);
        if (!codeType) return nullptr;
    }
    return std::make_shared<DZCrashReportBinaryImageInfo>(std::move(codeType), image->base_address,
                                                          image->size, image->name, uuid);
}

std::shared_ptr<DZCrashReportExceptionInfo> extractExceptionInfo(
    const Dzcrash__CrashReport__Exception* exception, bool cutPCToAddressBits, Error* error) {
    if (!exception) return fail(error, "Crash report is missing Exception Information section");
    if (!exception->name) return fail(error, "Crash report is missing exception name field");
    if (!exception->reason) return fail(error, "Crash report is missing exception reason field");
    std::optional<StackFrames> frames;
    if (exception->n_frames > 0) {
        frames.emplace();
        if (!extractStackFrames(exception->frames, exception->n_frames, cutPCToAddressBits, &*frames,
                                error)) {
            return nullptr;
        }
    }
    return std::make_shared<DZCrashReportExceptionInfo>(exception->name, exception->reason,
                                                        std::move(frames));
}

std::shared_ptr<DZCrashReportSignalInfo> extractSignalInfo(const Dzcrash__CrashReport__Signal* signal,
                                                           Error* error) {
    if (!signal) return fail(error, "Crash report is missing Signal Information section");
    if (!signal->name) return fail(error, "Crash report is missing signal name field");
    if (!signal->code) return fail(error, "Crash report is missing signal code field");
    return std::make_shared<DZCrashReportSignalInfo>(signal->name, signal->code, signal->address);
}

std::shared_ptr<DZCrashReportMachExceptionInfo> extractMachExceptionInfo(
    const Dzcrash__CrashReport__Signal__MachException* exception, Error* error) {
    if (!exception) return fail(error, "Crash report is missing Mach Exception Information section");
    if (exception->n_codes >= kMaxMachExceptionCodes) {
        return fail(error, "Crash report includes too many Mach Exception codes");
    }
    return std::make_shared<DZCrashReportMachExceptionInfo>(
        exception->type, std::vector<uint64_t>(exception->codes, exception->codes + exception->n_codes));
}

bool reportCutsPCToAddressBits(const Dzcrash__CrashReport* report) {
    const Dzcrash__CrashReport__Processor* processor =
        report->machine_info ? report->machine_info->processor : nullptr;
    return processor && processor->type == kCPUTypeARM64 && processor->subtype == kCPUSubtypeARM64E;
}

}  // namespace

std::shared_ptr<DZCrashReport> DZCrashReport::initWithData(const Data& data, Error* error) {
    UnpackedReport unpacked = decodeCrashData(data, error);
    if (!unpacked) return nullptr;
    return fromMessage(unpacked.get(), false, error);
}

std::shared_ptr<DZCrashReport> DZCrashReport::initWithTruncatedData(const Data& data, Error* error) {
    UnpackedReport unpacked = decodeCutCrashData(data, error);
    if (!unpacked) return nullptr;
    return fromMessage(unpacked.get(), true, error);
}

std::shared_ptr<DZCrashReport> DZCrashReport::fromMessage(const Dzcrash__CrashReport* message, bool truncated,
                                                          Error* error) {
    std::shared_ptr<DZCrashReport> report(new DZCrashReport());
    report->truncated_ = truncated;

    if (message->report_info && message->report_info->has_uuid) {
        const ProtobufCBinaryData& uuid = message->report_info->uuid;
        if (uuid.len != kReportUUIDSize) return fail(error, "Report UUID value is not a standard 16 bytes");
        std::array<uint8_t, kReportUUIDSize> bytes;
        std::copy(uuid.data, uuid.data + uuid.len, bytes.begin());
        report->uuidRef_ = UUID::fromBytes(bytes);
    }

    ProcessorInfo machineProcessor;
    if (message->machine_info) {
        report->machineInfo_ = extractMachineInfo(message->machine_info, error);
        if (!report->machineInfo_) return nullptr;
        machineProcessor = report->machineInfo_->processorInfo();
    }
    report->systemInfo_ = extractSystemInfo(message->system_info, machineProcessor, error);
    if (!report->systemInfo_) return nullptr;
    report->applicationInfo_ = extractApplicationInfo(message->application_info, error);
    if (!report->applicationInfo_) return nullptr;
    if (message->process_info) {
        report->processInfo_ = extractProcessInfo(message->process_info, error);
        if (!report->processInfo_) return nullptr;
    }

    report->signalInfo_ = extractSignalInfo(message->signal, error);
    if (!report->signalInfo_) return nullptr;
    if (message->signal->mach_exception) {
        report->machExceptionInfo_ = extractMachExceptionInfo(message->signal->mach_exception, error);
        if (!report->machExceptionInfo_) return nullptr;
    }

    bool cutPCToAddressBits = reportCutsPCToAddressBits(message);
    if (message->n_threads == 0 && !truncated) {
        return fail(error, "Crash report is missing thread state information");
    }
    for (size_t i = 0; i < message->n_threads; i++) {
        auto thread = extractThreadInfo(message->threads[i], cutPCToAddressBits, error);
        if (!thread) return nullptr;
        report->threads_.push_back(std::move(thread));
    }
    if (message->n_binary_images == 0 && !truncated) {
        return fail(error, "Crash report is missing binary image information");
    }
    for (size_t i = 0; i < message->n_binary_images; i++) {
        auto image = extractImageInfo(message->binary_images[i], error);
        if (!image) return nullptr;
        report->images_.push_back(std::move(image));
    }
    report->imageSpans_ = spansOf(report->images_);

    if (message->exception) {
        report->exceptionInfo_ = extractExceptionInfo(message->exception, cutPCToAddressBits, error);
        if (!report->exceptionInfo_) return nullptr;
    }
    if (message->has_custom_data) {
        report->customData_ =
            Data(message->custom_data.data, message->custom_data.data + message->custom_data.len);
    }
    return report;
}

// A sweep over the images' starts and ends: between two neighbouring ones the images holding an
// address do not change, and the first of them in the report owns the stretch.
std::vector<DZCrashReport::ImageSpan> DZCrashReport::spansOf(
    const std::vector<std::shared_ptr<DZCrashReportBinaryImageInfo>>& images) {
    struct Event {
        uint64_t at;
        bool starts;
        size_t image;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < images.size(); ++i) {
        const uint64_t base = images[i]->imageBaseAddress();
        const uint64_t size = images[i]->imageSize();
        if (size == 0) continue;
        events.push_back({base, true, i});
        // An image that reaches the top of the address space never ends.
        if (size <= UINT64_MAX - base) events.push_back({base + size, false, i});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::vector<ImageSpan> spans;
    std::set<size_t> holding;
    for (size_t e = 0; e < events.size();) {
        const uint64_t at = events[e].at;
        for (; e < events.size() && events[e].at == at; ++e) {
            if (events[e].starts) {
                holding.insert(events[e].image);
            } else {
                holding.erase(events[e].image);
            }
        }
        if (holding.empty()) continue;
        const uint64_t last = e < events.size() ? events[e].at - 1 : UINT64_MAX;
        const size_t owner = *holding.begin();
        if (!spans.empty() && spans.back().image == owner && spans.back().last + 1 == at) {
            spans.back().last = last;
        } else {
            spans.push_back({at, last, owner});
        }
    }
    return spans;
}

std::shared_ptr<DZCrashReportBinaryImageInfo> DZCrashReport::imageForAddress(uint64_t address) const {
    auto after = std::upper_bound(imageSpans_.begin(), imageSpans_.end(), address,
                                  [](uint64_t value, const ImageSpan& span) { return value < span.first; });
    if (after == imageSpans_.begin()) return nullptr;
    const ImageSpan& span = *std::prev(after);
    return address <= span.last ? images_[span.image] : nullptr;
}
