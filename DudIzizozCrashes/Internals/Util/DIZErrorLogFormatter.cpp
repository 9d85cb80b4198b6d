/*
 * Turns a crash report into an Apple error log and from there into an error report.
 * errorLogFromCrashReport drives the work. It derives the error id from the report's UUID or from
 * a SHA-256 based UUID of its contents, and fills the process and time fields. It then picks the
 * code type that decides 32- or 64-bit address formatting and converts threads, registers and the
 * binaries that matter. Device data from the report is merged with the tracker's history. The
 * anonymous-namespace helpers classify and anonymise paths and read loaded Mach-O images to
 * recover a selector string from a register.
 */
#include "DudIzizozCrashes/Internals/Util/DIZErrorLogFormatter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizozCrashes/Internals/Util/DIZWrapperExceptionManager.h"
#include "platform/dyld/dyld.h"
#include "platform/dyld/loader.h"
#include "platform/security/CommonCrypto.h"

namespace {

constexpr const char* kLogTag = "DudIzizozCrashes";
constexpr const char* kUnknown = "???";

// Formats into a 64-byte stack buffer, so output longer than 63 characters is cut; every caller
// here prints a number or a short fixed text.
std::string printed(const char* format, auto... args) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), format, args...);
    return buffer.data();
}

std::string lowercased(std::string text) {
    // Each byte goes to tolower as an unsigned char, which keeps negative char values out of its
    // domain.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "." and ".." resolved and a trailing "/" dropped, as the platform standardises a path.
std::string standardized(const std::string& path) {
    // Example: "/a/b/../c/" normalises to "/a/c/" and then loses its slash, giving "/a/c"; a bare
    // "/" is kept because of the size check.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Every "<home><name>/" becomes "<home>USER/", scanning once from left to right as a global
// replacement of "(<home>[^/]+/)" would.
std::string withoutUserNames(const std::string& path, std::string_view home) {
    std::string out;
    size_t position = 0;
    while (position < path.size()) {
        // Example with home "/Users/": "/Users/alice/Lib/x" becomes "/Users/USER/Lib/x".
        const size_t match = path.find(home, position);
        if (match == std::string::npos) break;
        const size_t nameStart = match + home.size();
        const size_t nameEnd = path.find('/', nameStart);
        // A name with no slash after it, as in "/Users/alice", ends the scan and the rest is
        // copied unchanged.
        if (nameEnd == std::string::npos) break;
        // An empty name, as in "/Users//x", copies only the home's first character and resumes
        // after it, so that occurrence is never replaced.
        if (nameEnd == nameStart) {
            out.append(path, position, match + 1 - position);
            position = match + 1;
            continue;
        }
        out.append(path, position, match - position).append(home).append("USER/");
        position = nameEnd + 1;
    }
    out.append(path, position);
    return out;
}

// What a report holds, written as length-prefixed fields: two reports give the same text only
// when they tell the same. A report without a UUID is named by the digest of this text.
class Fingerprint {
  public:
    // Each text is preceded by its length, so "ab"+"c" and "a"+"bc" give different bytes.
    void add(std::string_view text) {
        add(uint64_t{text.size()});
        text_.append(text);
    }
    void add(const std::string& text) { add(std::string_view(text)); }
    // Numbers go in as their raw 8 bytes in host byte order.
    void add(uint64_t number) { text_.append(reinterpret_cast<const char*>(&number), sizeof number); }
    void add(const std::optional<std::string>& text) {
        // A presence flag comes first, so an absent text and an empty one differ.
        add(uint64_t{text.has_value()});
        if (text) add(*text);
    }
    void add(const std::optional<Date>& date) {
        add(uint64_t{date.has_value()});
        // Dates go in as the bit pattern of their seconds since the reference date, so any change
        // of time, however small, changes the digest.
        if (date) add(std::bit_cast<uint64_t>(date->timeIntervalSinceReferenceDate()));
    }
    void add(const std::shared_ptr<DZCrashReportProcessorInfo>& processor) {
        add(uint64_t{processor != nullptr});
        if (!processor) return;
        add(static_cast<uint64_t>(processor->typeEncoding()));
        add(processor->type());
        add(processor->subtype());
    }
    void add(const std::vector<std::shared_ptr<DZCrashReportStackFrameInfo>>& frames) {
        add(uint64_t{frames.size()});
        for (const auto& frame : frames) {
            // Each frame adds its address, then a symbol flag and, when a symbol is present, its
            // name and address range.
            add(frame->instructionPointer());
            const auto& symbol = frame->symbolInfo();
            add(uint64_t{symbol != nullptr});
            if (!symbol) continue;
            add(symbol->symbolName());
            add(symbol->startAddress());
            add(symbol->endAddress());
        }
    }

    UUID nameBasedUUID() const {
        std::array<uint8_t, 32> digest{};
        // Only the first 16 of the 32 digest bytes are kept, with the version and variant bits
        // overwritten, so the same text always yields the same UUID.
        CC_SHA256(text_.data(), static_cast<uint32_t>(text_.size()), digest.data());
        std::array<uint8_t, 16> bytes{};
        std::copy_n(digest.begin(), bytes.size(), bytes.begin());
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: name-based, SHA-256
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
        return UUID::fromBytes(bytes);
    }

  private:
    std::string text_;
};

// Absent sections of the report add nothing; threads and images are preceded by their counts.
UUID contentsUUID(const DZCrashReport& report) {
    Fingerprint print;
    if (const auto& system = report.systemInfo()) {
        print.add(static_cast<uint64_t>(system->operatingSystem()));
        print.add(system->operatingSystemVersion());
        print.add(system->operatingSystemBuild());
        print.add(static_cast<uint64_t>(system->architecture()));
        print.add(system->processorInfo());
        print.add(system->timestamp());
    }
    if (const auto& machine = report.machineInfo()) {
        print.add(machine->modelName());
        print.add(machine->processorInfo());
        print.add(machine->processorCount());
        print.add(machine->logicalProcessorCount());
    }
    if (const auto& application = report.applicationInfo()) {
        print.add(application->applicationIdentifier());
        print.add(application->applicationVersion());
        print.add(application->applicationMarketingVersion());
    }
    if (const auto& process = report.processInfo()) {
        print.add(process->processName());
        print.add(process->processID());
        print.add(process->processPath());
        print.add(process->processStartTime());
        print.add(process->parentProcessName());
        print.add(process->parentProcessID());
        print.add(uint64_t{process->native()});
    }
    if (const auto& signal = report.signalInfo()) {
        print.add(signal->name());
        print.add(signal->code());
        print.add(signal->address());
    }
    if (const auto& mach = report.machExceptionInfo()) {
        print.add(mach->type());
        for (uint64_t code : mach->codes()) print.add(code);
    }
    print.add(uint64_t{report.threads().size()});
    for (const auto& thread : report.threads()) {
        print.add(static_cast<uint64_t>(thread->threadNumber()));
        print.add(uint64_t{thread->crashed()});
        print.add(thread->stackFrames());
        print.add(uint64_t{thread->registers().size()});
        for (const auto& value : thread->registers()) {
            print.add(value->registerName());
            print.add(value->registerValue());
        }
    }
    print.add(uint64_t{report.images().size()});
    for (const auto& image : report.images()) {
        print.add(image->codeType());
        print.add(image->imageBaseAddress());
        print.add(image->imageSize());
        print.add(image->imageName());
        print.add(image->imageUUID());
    }
    if (const auto& exception = report.exceptionInfo()) {
        print.add(exception->exceptionName());
        print.add(exception->exceptionReason());
        if (exception->stackFrames()) print.add(*exception->stackFrames());
    }
    if (const auto& custom = report.customData()) {
        // Custom data is added as raw bytes, prefixed by its length.
        print.add(std::string_view(reinterpret_cast<const char*>(custom->data()), custom->size()));
    }
    return print.nameBasedUUID();
}

const std::optional<std::string>& nonEmpty(const std::optional<std::string>& text) {
    // Never destroyed: the delayed processing of reports runs on a global queue's thread, which may
    // still format one while the process exits.
    static const auto* absent = new std::optional<std::string>;
    // Returns a reference to the caller's own optional when it holds non-empty text, so the result
    // lives only as long as the argument; otherwise a reference to the shared absent value.
    return text && !text->empty() ? text : *absent;
}

std::optional<std::string> orHistory(const std::optional<std::string>& fromReport,
                                     const std::optional<std::string>& fromHistory) {
    // A report value wins even when it is empty text; only an absent one falls back to the
    // history.
    return fromReport ? fromReport : fromHistory;
}

std::string lastPathComponent(const std::string& path) {
    // A path without a slash is returned whole; "/a/b" gives "b" and "/a/" gives "".
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> processPathOf(const DZCrashReport& report) {
    return report.processInfo() ? report.processInfo()->processPath() : std::nullopt;
}

// One loaded image's load commands, read only within the bounds its header declares.
class LoadedMachO {
  public:
    // nullopt unless `header` starts a Mach-O header in this process's byte order.
    static std::optional<LoadedMachO> at(const void* header) {
        uint32_t magic = 0;
        // Only the 4 magic bytes are read; a header in the other byte order does not match either
        // magic and is rejected.
        std::memcpy(&magic, header, sizeof magic);
        if (magic != MH_MAGIC && magic != MH_MAGIC_64) return std::nullopt;
        return LoadedMachO(static_cast<const uint8_t*>(header), magic == MH_MAGIC_64);
    }

    // The image's UUID as lower-case hex, as reports write it.
    std::optional<std::string> uuid() const {
        std::optional<std::string> found;
        // Stops at the first LC_UUID command big enough for a uuid_command; its 16 bytes become 32
        // hex digits.
        forEachCommand([&](const uint8_t* command, uint32_t cmd, uint32_t size) {
            if (cmd != LC_UUID || size < sizeof(uuid_command)) return false;
            uuid_command record;
            std::memcpy(&record, command, sizeof record);
            std::string hex;
            for (uint8_t byte : record.uuid) hex += printed("%02x", byte);
            found = hex;
            return true;
        });
        return found;
    }

    // Unslid address and size of section `sectionName` in segment `segmentName`.
    std::optional<std::pair<uint64_t, uint64_t>> section(std::string_view segmentName,
                                                         std::string_view sectionName) const {
        // The 64- and 32-bit layouts differ in command id and in segment and section structs, so
        // the same search is instantiated for each.
        return is64_ ? findSection<segment_command_64, section_64>(LC_SEGMENT_64, segmentName, sectionName)
                     : findSection<segment_command, struct section>(LC_SEGMENT, segmentName, sectionName);
    }

  private:
    LoadedMachO(const uint8_t* header, bool is64) : header_(header), is64_(is64) {}

    // Calls `visit(command, cmd, cmdsize)` for each whole command inside sizeofcmds until it answers true.
    template <class Visit>
    void forEachCommand(Visit visit) const {
        mach_header head;
        // Only ncmds and sizeofcmds are read, which sit at the same offsets in mach_header and
        // mach_header_64; the commands start after whichever header size applies.
        std::memcpy(&head, header_, sizeof head);
        const size_t begin = is64_ ? sizeof(mach_header_64) : sizeof(mach_header);
        const size_t end = begin + head.sizeofcmds;
        size_t offset = begin;
        // The walk ends after ncmds commands or when fewer bytes than a load_command remain before
        // end, whichever comes first.
        for (uint32_t index = 0; index < head.ncmds && end - offset >= sizeof(load_command); ++index) {
            load_command command;
            std::memcpy(&command, header_ + offset, sizeof command);
            // A cmdsize below a load_command would stall the walk, and one larger than what is
            // left would read past sizeofcmds; either stops it. Example: 40 bytes left and a
            // command claiming 48 ends the walk.
            if (command.cmdsize < sizeof(load_command) || command.cmdsize > end - offset) return;
            if (visit(header_ + offset, command.cmd, command.cmdsize)) return;
            offset += command.cmdsize;
        }
    }

    static bool named(const char (&field)[16], std::string_view name) {
        // Names fill 16 bytes with no NUL when they use all of them, so strnlen caps the length.
        return std::string_view(field, strnlen(field, sizeof field)) == name;
    }

    template <class Segment, class Section>
    std::optional<std::pair<uint64_t, uint64_t>> findSection(uint32_t segmentCommand,
                                                             std::string_view segmentName,
                                                             std::string_view sectionName) const {
        std::optional<std::pair<uint64_t, uint64_t>> found;
        forEachCommand([&](const uint8_t* command, uint32_t cmd, uint32_t size) {
            if (cmd != segmentCommand || size < sizeof(Segment)) return false;
            Segment segment;
            std::memcpy(&segment, command, sizeof segment);
            // A segment with another name is skipped and the walk goes on.
            if (!named(segment.segname, segmentName)) return false;
            // Only as many section records as fit inside this command are read, whatever nsects
            // claims. Example: a 232-byte 64-bit segment command leaves (232 - 72) / 80 = 2
            // records, so nsects 5 reads 2.
            const uint64_t room = (size - sizeof(Segment)) / sizeof(Section);
            for (uint64_t index = 0; index < std::min<uint64_t>(segment.nsects, room); ++index) {
                Section record;
                std::memcpy(&record, command + sizeof(Segment) + index * sizeof(Section), sizeof record);
                if (named(record.sectname, sectionName)) {
                    found = std::make_pair(uint64_t{record.addr}, uint64_t{record.size});
                    return true;
                }
            }
            // A matching segment without the section lets the walk continue to later commands.
            return false;
        });
        return found;
    }

    const uint8_t* header_;
    bool is64_;
};

// The NUL-terminated text at `candidate`, when it lies in [start, end) and ends before `end`.
std::optional<std::string> textInSection(uint64_t candidate, uint64_t start, uint64_t end) {
    // Checked before any dereference, so only memory inside the section is read.
    if (candidate < start || candidate >= end) return std::nullopt;
    const char* first = reinterpret_cast<const char*>(candidate);
    // The NUL is searched from the byte after candidate up to end, so std::string(first) stops
    // inside the section; a candidate on the section's last byte searches zero bytes and gives
    // nullopt.
    const void* nul = std::memchr(first + 1, '\0', end - candidate - 1);
    if (!nul) return std::nullopt;
    return std::string(first);
}

}  // namespace

std::shared_ptr<DIZAppleErrorLog> DIZErrorLogFormatter::errorLogFromCrashReport(const Report& report) {
    auto errorLog = std::make_shared<DIZAppleErrorLog>();
    // Set first because the wrapper lookup at the end dereferences errorId().
    errorLog->setErrorId(errorIdForCrashReport(report));
    addProcessInfoAndApplicationPathTo(*errorLog, report);

    const auto crashedThread = findCrashedThreadInReport(report);
    // A report with no thread marked crashed gets thread id 0.
    errorLog->setErrorThreadId(crashedThread ? crashedThread->threadNumber() : 0);
    errorLog->setFatal(true);
    errorLog->setAppLaunchTimestamp(getAppLaunchTimeFromReport(report));
    errorLog->setTimestamp(getCrashTimeFromReport(report));

    // The machine's processor is the default; the first image whose code type uses Mach encoding
    // replaces it. That choice sets both architecture ids and whether addresses print with 16 or 8
    // hex digits.
    std::shared_ptr<DZCrashReportProcessorInfo> codeType =
        report.machineInfo() ? report.machineInfo()->processorInfo() : nullptr;
    for (const auto& image : report.images()) {
        const auto& imageCodeType = image->codeType();
        if (imageCodeType && imageCodeType->typeEncoding() == DZCrashReportProcessorTypeEncoding::Mach) {
            codeType = imageCodeType;
            break;
        }
    }
    const bool is64bit = codeType && isCodeType64bit(codeType->type());
    if (codeType) {
        errorLog->setPrimaryArchitectureId(static_cast<int64_t>(codeType->type()));
        errorLog->setArchitectureVariantId(static_cast<int64_t>(codeType->subtype()));
    }

    if (const auto& signal = report.signalInfo()) {
        errorLog->setOsExceptionType(signal->name());
        errorLog->setOsExceptionCode(signal->code());
        // The signal address is printed in hex without padding, unlike formatAddress.
        errorLog->setOsExceptionAddress(printed("0x%" PRIx64, signal->address()));
    }
    errorLog->setExceptionReason(extractExceptionReasonFromReport(report));
    if (report.hasExceptionInfo()) errorLog->setExceptionType(report.exceptionInfo()->exceptionName());
    // The CPU type picks which registers are tried; with no code type, 0 matches no case and the
    // value is left unset.
    errorLog->setSelectorRegisterValue(
        selectorRegisterValueFromReport(report, crashedThread.get(), codeType ? codeType->type() : 0));

    errorLog->setThreads(extractThreadsFromReport(report, crashedThread, is64bit));
    errorLog->setRegisters(extractRegistersFromCrashedThread(crashedThread.get(), is64bit));
    errorLog->setBinaries(extractBinaryImagesFromReport(report, is64bit));
    // The device is looked up by the crash time set above, so setTimestamp must come first.
    errorLog->setDevice(deviceForTimestamp(errorLog->timestamp(), report));
    // By the error id, which is the report's UUID when it has one: a report without one is paired
    // under the id derived for it, as the error report's incident id carries that id.
    if (const auto wrapper =
            DIZWrapperExceptionManager::loadWrapperExceptionWithUUIDString(*errorLog->errorId())) {
        errorLog->setException(wrapper->modelException());
    }
    return errorLog;
}

std::shared_ptr<DIZErrorReport> DIZErrorLogFormatter::errorReportFromCrashReport(const Report* report) {
    // A null report gives null without building a log.
    return report ? errorReportFromLog(*errorLogFromCrashReport(*report)) : nullptr;
}

std::shared_ptr<DIZErrorReport> DIZErrorLogFormatter::errorReportFromLog(const DIZAppleErrorLog& errorLog) {
    const auto& type = errorLog.primaryArchitectureId();
    const auto& subtype = errorLog.architectureVariantId();
    Text codeType = type ? convertCodeTypeToString(static_cast<uint64_t>(*type)) : kUnknown;
    Text archName = type && subtype ? convertArchNameToString(static_cast<uint64_t>(*type),
                                                              static_cast<uint64_t>(*subtype))
                                    : kUnknown;
    // An absent processId is sent as 0.
    return std::make_shared<DIZErrorReport>(
        errorLog.errorId(), DIZDudIzizoz::installId().uuidString(), errorLog.osExceptionType(),
        errorLog.exceptionType(), errorLog.exceptionReason(), errorLog.appLaunchTimestamp(),
        errorLog.timestamp(), std::move(codeType), std::move(archName), errorLog.applicationPath(),
        errorLog.threads(), errorLog.binaries(), errorLog.device(),
        static_cast<uint64_t>(errorLog.processId().value_or(0)));
}

std::string DIZErrorLogFormatter::errorIdForCrashReport(const Report& report) {
    // The same contents always yield the same id, so a report without a UUID keeps one id across
    // runs.
    return (report.uuidRef() ? *report.uuidRef() : contentsUUID(report)).uuidString();
}

DIZAppleErrorLog& DIZErrorLogFormatter::addProcessInfoAndApplicationPathTo(DIZAppleErrorLog& errorLog,
                                                                           const Report& report) {
    errorLog.setProcessId(0);
    errorLog.setProcessName(kUnknown);
    errorLog.setParentProcessName(kUnknown);
    errorLog.setParentProcessId(std::nullopt);
    errorLog.setApplicationPath(kUnknown);
    if (const auto& process = report.processInfo()) {
        errorLog.setProcessId(static_cast<int64_t>(process->processID()));
        if (process->processName()) errorLog.setProcessName(process->processName());
        // The application path is anonymised before it is stored.
        if (process->processPath())
            errorLog.setApplicationPath(anonymizedPathFromPath(*process->processPath()));
        if (process->parentProcessName()) errorLog.setParentProcessName(process->parentProcessName());
        errorLog.setParentProcessId(static_cast<int64_t>(process->parentProcessID()));
    }
    return errorLog;
}

std::shared_ptr<DZCrashReportThreadInfo> DIZErrorLogFormatter::findCrashedThreadInReport(
    const Report& report) {
    for (const auto& thread : report.threads()) {
        if (thread->crashed()) return thread;
    }
    return nullptr;
}

std::optional<Date> DIZErrorLogFormatter::getAppLaunchTimeFromReport(const Report& report) {
    // With process info the start time is used even when it is absent; only a report without
    // process info falls back to the system timestamp.
    if (report.hasProcessInfo()) return report.processInfo()->processStartTime();
    return report.systemInfo() ? report.systemInfo()->timestamp() : std::nullopt;
}

Date DIZErrorLogFormatter::getCrashTimeFromReport(const Report& report) {
    return crashTimeFromRecordedTime(report.systemInfo() ? report.systemInfo()->timestamp() : std::nullopt);
}

Date DIZErrorLogFormatter::crashTimeFromRecordedTime(const std::optional<Date>& recorded) {
    // Example: a recorded 100.0 seconds after the epoch becomes 100.999, while 100.25 stays as is;
    // a missing time becomes 0.999 seconds after the epoch.
    const Date crashTime = recorded.value_or(Date::fromUnix(0));
    const double seconds = crashTime.timeIntervalSince1970();
    // Report files keep whole seconds; placing the crash at the last millisecond of its second
    // orders it after the logs written earlier in that second.
    return seconds - std::trunc(seconds) == 0 ? crashTime.addingTimeInterval(0.999) : crashTime;
}

std::vector<std::shared_ptr<DIZThread>> DIZErrorLogFormatter::extractThreadsFromReport(
    const Report& report, const std::shared_ptr<DZCrashReportThreadInfo>& crashedThread, bool is64bit) {
    std::shared_ptr<DIZExceptionModel> exceptionModel;
    const auto& exception = report.exceptionInfo();
    // The exception model is built only when the exception has at least one frame; its frames
    // carry addresses but no symbol text.
    if (exception && exception->stackFrames() && !exception->stackFrames()->empty()) {
        std::vector<std::shared_ptr<DIZStackFrame>> frames;
        for (const auto& frameInfo : *exception->stackFrames()) {
            auto frame = std::make_shared<DIZStackFrame>();
            frame->setAddress(formatAddress(frameInfo->instructionPointer(), is64bit));
            frames.push_back(std::move(frame));
        }
        exceptionModel = std::make_shared<DIZExceptionModel>();
        exceptionModel->setMessage(exception->exceptionReason());
        exceptionModel->setFrames(std::move(frames));
        const bool named = !exception->exceptionName().empty();
        // An empty exception name falls back to the signal name when a signal is recorded;
        // otherwise the name stays as given.
        exceptionModel->setType(named || !report.signalInfo() ? exception->exceptionName()
                                                              : report.signalInfo()->name());
    }

    std::vector<std::shared_ptr<DIZThread>> threads;
    for (const auto& threadInfo : report.threads()) {
        auto thread = std::make_shared<DIZThread>();
        thread->setThreadId(threadInfo->threadNumber());
        // The one model object is attached only to the thread whose number matches the crashed
        // thread.
        if (crashedThread && exceptionModel && crashedThread->threadNumber() == threadInfo->threadNumber()) {
            thread->setException(exceptionModel);
        }
        std::vector<std::shared_ptr<DIZStackFrame>> frames;
        for (const auto& frameInfo : threadInfo->stackFrames()) {
            auto frame = std::make_shared<DIZStackFrame>();
            frame->setAddress(formatAddress(frameInfo->instructionPointer(), is64bit));
            // Each thread frame gets its address plus the text built by formatStackFrame.
            frame->setCode(formatStackFrame(*frameInfo, report));
            frames.push_back(std::move(frame));
        }
        thread->setFrames(std::move(frames));
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::string DIZErrorLogFormatter::formatStackFrame(const DZCrashReportStackFrameInfo& frame,
                                                   const Report& report) {
    const uint64_t pc = frame.instructionPointer();
    const auto image = report.imageForAddress(pc);
    // Without an image both base and offset are 0, so such a frame prints "0x0 + 0".
    const uint64_t base = image ? image->imageBaseAddress() : 0;
    const uint64_t offset = image ? pc - base : 0;
    if (!image && pc != 0) DIZLogWarning(kLogTag, "Cannot find image for 0x%llx", printed("%" PRIx64, pc));

    const Text imagePath = image ? Text(image->imageName()) : std::nullopt;
    const auto& symbol = frame.symbolInfo();
    // Symbols are used only for images outside the app bundle (type other); app binaries and app
    // frameworks always print as base plus offset.
    if (imageTypeForImagePath(imagePath, processPathOf(report)) == DIZBinaryImageType::other && symbol) {
        std::string name = symbol->symbolName();
        // Example: "_main" from a symbol that may carry the Mach-O prefix becomes "main" on macOS;
        // on an Unknown OS a warning is logged and the name is kept, as on any unlisted OS.
        if (name.size() > 1 && name.front() == '_' && symbol->mayHaveMachOPrefix()) {
            switch (report.systemInfo() ? report.systemInfo()->operatingSystem()
                                        : DZCrashReportOperatingSystem::Unknown) {
                case DZCrashReportOperatingSystem::MacOSX:
                case DZCrashReportOperatingSystem::iPhoneOS:
                case DZCrashReportOperatingSystem::iPhoneSimulator:
                case DZCrashReportOperatingSystem::AppleTVOS:
                    name.erase(0, 1);
                    break;
                case DZCrashReportOperatingSystem::Unknown:
                    DIZLogWarning(kLogTag, "Symbol \"%@\" prefix rules are unknown for this OS!", name);
                    break;
                default:
                    break;
            }
        }
        // The offset is counted from the symbol start: pc 0x2010 in "main" starting at 0x2000
        // gives "main + 16".
        return name + printed(" + %lld", static_cast<long long>(pc - symbol->startAddress()));
    }
    // Example: pc 0x1234 in an image based at 0x1000 gives "0x1000 + 564".
    return printed("0x%" PRIx64 " + %lld", base, static_cast<long long>(offset));
}

Dictionary DIZErrorLogFormatter::extractRegistersFromCrashedThread(
    const DZCrashReportThreadInfo* crashedThread, bool is64bit) {
    Dictionary registers;
    // No crashed thread gives an empty dictionary, which is still set on the log.
    if (!crashedThread) return registers;
    for (const auto& value : crashedThread->registers()) {
        registers.set(value->registerName(), Value(formatAddress(value->registerValue(), is64bit)));
    }
    return registers;
}

DIZErrorLogFormatter::Text DIZErrorLogFormatter::extractExceptionReasonFromReport(const Report& report) {
    return report.hasExceptionInfo() ? Text(report.exceptionInfo()->exceptionReason()) : std::nullopt;
}

DIZErrorLogFormatter::Text DIZErrorLogFormatter::selectorRegisterValueFromReport(
    const Report& report, const DZCrashReportThreadInfo* crashedThread, uint64_t codeType) {
    if (!crashedThread) return std::nullopt;
    // Tries the register names in order and returns the first that resolves to a selector string.
    const auto first = [&](std::initializer_list<const char*> names) -> Text {
        for (const char* name : names) {
            if (auto selector = selectorForRegisterWithName(name, *crashedThread, report)) return selector;
        }
        return std::nullopt;
    };
    // Each CPU type has its own register list; ARM and x86-64 try a second register when the first
    // yields nothing, and any other type yields nothing.
    switch (codeType) {
        case kDIZCPUTypeX86:
            return first({"ecx"});
        case kDIZCPUTypeARM:
            return first({"r1", "r2"});
        case kDIZCPUTypeX86_64:
            return first({"rsi", "rdx"});
        case kDIZCPUTypeARM64:
            return first({"x1"});
        default:
            return std::nullopt;
    }
}

DIZErrorLogFormatter::Text DIZErrorLogFormatter::selectorForRegisterWithName(
    const std::string& registerName, const DZCrashReportThreadInfo& thread, const Report& report) {
    const auto& registers = thread.registers();
    const auto found = std::find_if(registers.begin(), registers.end(),
                                    [&](const auto& value) { return value->registerName() == registerName; });
    // A missing register or a zero value gives nullopt, as does a value outside every image of the
    // report.
    if (found == registers.end() || (*found)->registerValue() == 0) return std::nullopt;
    const uint64_t value = (*found)->registerValue();
    const auto image = report.imageForAddress(value);
    if (!image) return std::nullopt;

    // The selector's text lies in the running process's copy of the same binary, which is loaded
    // again when the report of the previous run is processed.
    for (uint32_t index = 0; index < _dyld_image_count(); ++index) {
        const void* header = _dyld_get_image_header(index);
        const char* name = _dyld_get_image_name(index);
        // This process's images are matched to the report's image by exact name, then by UUID, so
        // a different build at the same path is skipped.
        if (!header || !name || image->imageName() != name) continue;
        // Only a Mach-O header tells where its load commands end; any other image is not read.
        const auto loaded = LoadedMachO::at(header);
        if (!loaded) continue;
        const auto uuid = loaded->uuid();
        if (!uuid || uuid != image->imageUUID()) continue;

        const auto methodNames = loaded->section("__TEXT", "__objc_methname");
        // The first image matching by name and UUID decides: without the section the result is
        // nullopt and no later image is tried.
        if (!methodNames) return std::nullopt;
        // The section address from the load commands is unslid, so this process's slide is added
        // to compare it with candidate.
        const uint64_t start =
            methodNames->first + static_cast<uint64_t>(_dyld_get_image_vmaddr_slide(index));
        // The value's offset from the report's image base is applied to this process's header.
        // Example: value 0x100003f20, base 0x100000000 and header here at 0x104000000 give
        // 0x104003f20.
        const uint64_t candidate = reinterpret_cast<uint64_t>(header) + (value - image->imageBaseAddress());
        return textInSection(candidate, start, start + methodNames->second);
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<DIZBinary>> DIZErrorLogFormatter::extractBinaryImagesFromReport(
    const Report& report, bool is64bit) {
    // Sorted, so that each image asks for its range once instead of walking every address.
    auto addresses = addressesFromReport(report);
    // Sorted so that isBinaryWithStart can binary-search each image's range.
    std::sort(addresses.begin(), addresses.end());
    auto images = report.images();
    // Stable, so images with equal bases keep the report's order.
    std::stable_sort(images.begin(), images.end(), [](const auto& a, const auto& b) {
        return a->imageBaseAddress() < b->imageBaseAddress();
    });
    const Text processPath = processPathOf(report);

    std::vector<std::shared_ptr<DIZBinary>> binaries;
    for (const auto& image : images) {
        const uint64_t start = image->imageBaseAddress();
        // The end is inclusive and a zero-sized image still covers its start byte. Example: start
        // 0x1000, size 0x200 gives end 0x11ff.
        const uint64_t end = start + std::max<uint64_t>(image->imageSize(), 1) - 1;
        const auto& name = image->imageName();
        // An image is kept when any address from the report falls in it, or when it belongs to the
        // app bundle even if nothing points into it.
        if (!isBinaryWithStart(start, end, addresses) &&
            imageTypeForImagePath(name, processPath) == DIZBinaryImageType::other) {
            continue;
        }
        auto binary = std::make_shared<DIZBinary>();
        binary->setBinaryId(image->imageUUID().value_or(kUnknown));
        binary->setStartAddress(formatAddress(start, is64bit));
        binary->setEndAddress(formatAddress(end, is64bit));
        binary->setPath(anonymizedPathFromPath(name));
        binary->setName(lastPathComponent(name));
        if (const auto& codeType = image->codeType()) {
            binary->setPrimaryArchitectureId(static_cast<int64_t>(codeType->type()));
            binary->setArchitectureVariantId(static_cast<int64_t>(codeType->subtype()));
        }
        binaries.push_back(std::move(binary));
    }
    return binaries;
}

std::vector<uint64_t> DIZErrorLogFormatter::addressesFromReport(const Report& report) {
    std::vector<uint64_t> addresses;
    if (report.hasExceptionInfo() && report.exceptionInfo()->stackFrames()) {
        for (const auto& frame : *report.exceptionInfo()->stackFrames()) {
            addresses.push_back(frame->instructionPointer());
        }
    }
    for (const auto& thread : report.threads()) {
        for (const auto& frame : thread->stackFrames()) addresses.push_back(frame->instructionPointer());
        // Register values count too, so an image referenced only by a register is still listed;
        // duplicates do no harm, as only the first address at or after each start is checked.
        for (const auto& value : thread->registers()) addresses.push_back(value->registerValue());
    }
    return addresses;
}

bool DIZErrorLogFormatter::isBinaryWithStart(uint64_t start, uint64_t end,
                                             const std::vector<uint64_t>& sortedAddresses) {
    // Example: sorted addresses 0x0f00 and 0x1100 against range 0x1000 to 0x11ff: lower_bound
    // finds 0x1100, which is not past the end, so the image counts.
    const auto first = std::lower_bound(sortedAddresses.begin(), sortedAddresses.end(), start);
    return first != sortedAddresses.end() && *first <= end;
}

DIZBinaryImageType DIZErrorLogFormatter::imageTypeForImagePath(const Text& imagePath,
                                                               const Text& processPath) {
    // Without either path nothing can be classified, and the image counts as other.
    if (!imagePath || !processPath) return DIZBinaryImageType::other;
    // All tests ignore case; the bundle test uses the standardized path, while the app-binary test
    // also accepts the raw path starting with the process path.
    const std::string standard = lowercased(standardized(*imagePath));
    const std::string image = lowercased(*imagePath);
    const std::string process = lowercased(*processPath);
    // Images outside any ".app/" directory, and Swift runtime dylibs under Frameworks, are other.
    // Example: ".../my.app/frameworks/libswiftcore.dylib" is other, and
    // ".../my.app/frameworks/a.framework/a" is appFramework when the process path differs.
    if (standard.find(".app/") == std::string::npos ||
        (standard.find("frameworks/libswift") != std::string::npos && endsWith(standard, ".dylib"))) {
        return DIZBinaryImageType::other;
    }
    if (standard == process || image.starts_with(process)) return DIZBinaryImageType::appBinary;
    return DIZBinaryImageType::appFramework;
}

std::string DIZErrorLogFormatter::anonymizedPathFromPath(const std::string& path) {
    // Homes under /Users/ and /home/ keep their structure with the user name replaced; any other
    // path containing "Users" becomes an empty string, e.g. "/Volumes/Users/x" gives "", and the
    // rest are kept as they are.
    if (path.starts_with("/Users/")) return withoutUserNames(path, "/Users/");
    if (path.starts_with("/home/")) return withoutUserNames(path, "/home/");
    if (path.find("Users") != std::string::npos) return "";
    return path;
}

std::shared_ptr<DIZDevice> DIZErrorLogFormatter::deviceForTimestamp(const std::optional<Date>& timestamp,
                                                                    const Report& report) {
    // A timestamp with no tracked device falls back to an empty device, so every history field
    // below reads as unset.
    auto history = DIZDeviceTracker::sharedInstance()->deviceForTimestamp(timestamp);
    if (!history) history = std::make_shared<DIZDevice>();
    const auto& system = report.systemInfo();
    const auto& machine = report.machineInfo();
    const auto& application = report.applicationInfo();

    auto device = std::make_shared<DIZDevice>();
    // Fields the report can supply come from the report when present and from the history
    // otherwise.
    device->setOsVersion(
        orHistory(system ? Text(system->operatingSystemVersion()) : std::nullopt, history->osVersion()));
    device->setOsBuild(orHistory(system ? system->operatingSystemBuild() : std::nullopt, history->osBuild()));
    device->setModel(orHistory(machine ? machine->modelName() : std::nullopt, history->model()));
    device->setAppBuild(
        orHistory(application ? Text(application->applicationVersion()) : std::nullopt, history->appBuild()));
    // The writer stores a missing marketing version as "", which says no more than its absence.
    device->setAppVersion(
        orHistory(application ? nonEmpty(application->applicationMarketingVersion()) : std::nullopt,
                  history->appVersion()));
    device->setAppNamespace(orHistory(application ? Text(application->applicationIdentifier()) : std::nullopt,
                                      history->appNamespace()));

    // These come only from the history.
    device->setSdkName(history->sdkName());
    device->setSdkVersion(history->sdkVersion());
    device->setOemName(history->oemName());
    device->setOsName(history->osName());
    device->setOsApiLevel(history->osApiLevel());
    device->setLocale(history->locale());
    device->setTimeZoneOffset(history->timeZoneOffset());
    device->setScreenSize(history->screenSize());
    device->setCarrierName(history->carrierName());
    device->setCarrierCountry(history->carrierCountry());
    device->setWrapperSdkName(history->wrapperSdkName());
    device->setWrapperSdkVersion(history->wrapperSdkVersion());
    device->setWrapperRuntimeVersion(history->wrapperRuntimeVersion());
    device->setLiveUpdatePackageHash(history->liveUpdatePackageHash());
    device->setLiveUpdateReleaseLabel(history->liveUpdateReleaseLabel());
    device->setLiveUpdateDeploymentKey(history->liveUpdateDeploymentKey());
    return device;
}

std::string DIZErrorLogFormatter::convertCodeTypeToString(uint64_t cpuType) {
    switch (cpuType) {
        case kDIZCPUTypeX86:
            return "X86";
        case kDIZCPUTypeARM:
            return "ARM";
        case kDIZCPUTypePowerPC:
            return "PPC";
        case kDIZCPUTypeX86_64:
            return "X86-64";
        case kDIZCPUTypeARM64:
            return "ARM-64";
        default:
            // An unknown CPU type keeps its number in the text, e.g. "Unknown (42)".
            return printed("Unknown (%" PRIu64 ")", cpuType);
    }
}

std::string DIZErrorLogFormatter::convertArchNameToString(uint64_t cpuType, uint64_t cpuSubtype) {
    // The high byte holds capability bits, which say nothing about the architecture.
    const uint64_t subtype = cpuSubtype & 0x00FFFFFF;
    switch (cpuType) {
        case kDIZCPUTypeX86:
            return "i386";
        case kDIZCPUTypeARM:
            return subtype == 6 ? "armv6" : subtype == 9 ? "armv7" : subtype == 11 ? "armv7s" : "arm-unknown";
        case kDIZCPUTypePowerPC:
            return "powerpc";
        case kDIZCPUTypeX86_64:
            return "x86_64";
        case kDIZCPUTypeARM64:
            return subtype == 0   ? "arm64"
                   : subtype == 1 ? "armv8"
                   : subtype == 2 ? "arm64e"
                                  : "arm64-unknown";
        default:
            return kUnknown;
    }
}

bool DIZErrorLogFormatter::isCodeType64bit(uint64_t cpuType) {
    // Only x86-64 and ARM64 count as 64-bit; every other type, unknown ones included, formats
    // addresses with 8 digits.
    return cpuType == kDIZCPUTypeX86_64 || cpuType == kDIZCPUTypeARM64;
}

DIZErrorLogFormatter::Text DIZErrorLogFormatter::uuidRefToString(const std::optional<UUID>& uuid) {
    return uuid ? Text(uuid->uuidString()) : std::nullopt;
}

std::string DIZErrorLogFormatter::formatAddress(uint64_t address, bool is64bit) {
    // The width is a minimum: 0x1f gives "0x000000000000001f" for 64-bit and "0x0000001f"
    // otherwise, and a value wider than 8 digits prints in full either way.
    return printed("0x%0*" PRIx64, is64bit ? 16 : 8, address);
}
