/*
 * Keeps one crash reporter per application identifier. It builds a per-application directory under
 * a base path, and holds there a pending report path that a crash writes to and that later
 * launches read, set aside or purge. Enabling is allowed once per process: it points the shared
 * crash context at that path, rebuilds the context's log writer with the application's identity
 * and custom data, and installs fatal-signal handlers and, in the Mach mode, an exception server,
 * as the configuration asks. Live reports use a writer of their own that writes to a temporary
 * file, which is then read back and deleted. The factory functions take the identity from bundle
 * info and fall back to the process name.
 */
#include "crash_reporter/DZCrashReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "crash_reporter/DZCrashSignalHandler.h"
#include "crash_reporter/async/DZCrashHostInfo.h"
#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/async/dzcrash_image_list.h"
#include "crash_reporter/dzcrash_crash_context.h"
#include "crash_reporter/dzcrash_fatal_signal.h"
#include "crash_reporter/dzcrash_log_writer.h"
#include "crash_reporter/dzcrash_mach_exception.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FatalError.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mach/mach_port.h"

namespace fs = std::filesystem;

namespace {

// The reporter's own directory below the base; it never changes, so that the next launch finds the
// report a crash left.
constexpr const char* kReporterDirectoryName = "com.quorvane.crash-reporter";
// The file that a crash writes, and that a later launch reads, sets aside or purges.
constexpr const char* kPendingReportName = "live_report.dzcrash";
// Made next to the pending report by populateCrashReportDirectory.
constexpr const char* kQueuedReportsName = "queued_reports";
// How many copies set aside in one second are told apart by a suffix.
constexpr int kMaxAsideSuffix = 1000;

// One reporter per process is enabled; the flag is never cleared, also when enabling fails.
std::mutex enableMutex;
bool reporterEnabled = false;

// Both the test and the set happen under enableMutex, so two threads enabling at once cannot both
// get true.
bool claimEnable() {
    std::lock_guard<std::mutex> lock(enableMutex);
    if (reporterEnabled) return false;
    reporterEnabled = true;
    return true;
}

void logLine(const std::string& text) {
    systemLog(SystemLogLevel::Info, "[DZCrashReporter] " + text);
}

// The last path component of the first argument, so /opt/x/tool gives tool. No arguments, or a
// path that ends in a separator, gives nullopt.
std::optional<std::string> processName() {
    const auto arguments = ProcessInfo::arguments();
    if (arguments.empty()) return std::nullopt;
    std::string name = fs::path(arguments.front()).filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

// Gives nullopt when the key is missing or its value is not a string; an empty string is still
// returned as a value.
std::optional<std::string> infoString(const Bundle& bundle, const std::string& key) {
    auto value = bundle.objectForInfoDictionaryKey(key);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

// The whole of a report file, of at most `limit` bytes; nullopt with errno set: EINVAL for what is
// no regular file (a FIFO, a directory, a device), EFBIG for a larger file. Opened without waiting,
// so that a FIFO put at the path holds nobody up, and read no further than the limit.
std::optional<Data> readReportFile(const std::string& path, size_t limit) {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal at the
    // path from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<Data> contents;
    if (fstat(fd, &status) != 0) {
        // errno as fstat left it
    } else if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
    } else if (static_cast<uintmax_t>(status.st_size) > limit) {
        errno = EFBIG;
    } else {
        // Room for one byte more than the file had, so that a file grown since the look is seen; it
        // grows up to one byte past the limit.
        Data bytes(static_cast<size_t>(status.st_size) + 1);
        size_t filled = 0;
        for (;;) {
            // Trace with limit 10 and st_size 4. The buffer starts at 5 bytes. If 5 bytes come, it
            // grows to 11, and if those 11 fill too, filled exceeds 10 and the read ends with
            // EFBIG. A file still 4 bytes long ends instead when read returns 0 at filled 4.
            if (filled == bytes.size()) {
                if (filled > limit) {
                    errno = EFBIG;
                    break;
                }
                bytes.resize(limit + 1);
            }
            const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
            // A read cut short by a signal is retried; any other error leaves errno for the
            // caller.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            if (got == 0) {
                // Trimmed to what was actually read, so the spare byte never shows.
                bytes.resize(filled);
                contents = std::move(bytes);
                break;
            }
            filled += static_cast<size_t>(got);
        }
    }
    // close may change errno, and callers read errno after this returns.
    const int saved = errno;
    close(fd);
    errno = saved;
    return contents;
}

// Bundles one live write's arguments so that they can pass through the capture call's single
// context pointer.
struct LiveWrite {
    dzcrash_log_writer_state* writer;
    thread_t thread;
    dzcrash_report_sink* sink;
    const dzcrash_log_writer_signal* signal;
};

// Called back by dzcrash_async_thread_state_capture_current with the calling thread's captured
// state, which then goes to the writer.
dzcrash_error_t writeWithCapturedState(dzcrash_async_thread_state* state, void* context) {
    auto* write = static_cast<LiveWrite*>(context);
    return dzcrash_log_writer_write(write->writer, write->thread, dzcrash_shared_image_list(), write->sink,
                                    write->signal, state);
}

}  // namespace

DZCrashReporter::DZCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion,
                                 std::shared_ptr<DZCrashReporterConfig> config)
    : config_(config ? std::move(config) : DZCrashReporterConfig::defaultConfiguration()),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(applicationVersion)),
      applicationMarketingVersion_(std::move(applicationMarketingVersion)) {
    // The images loaded so far, and the loader's notifications from now on, before any report.
    dzcrash_shared_image_list();
    // A slash in the identifier would add a directory level, so each slash becomes an underscore:
    // a/b gives a_b.
    std::string component = applicationIdentifier_;
    for (char& c : component) {
        if (c == '/') c = '_';
    }
    // A configured base path wins over the caches directory; the result is base, then the reporter
    // directory, then the component.
    const fs::path base =
        config_->basePath() ? fs::path(*config_->basePath()) : FileLocations::cachesDirectory();
    crashReportDirectory_ = (base / kReporterDirectoryName / component).string();
}

std::shared_ptr<DZCrashReporter> DZCrashReporter::init() {
    return initWithConfiguration(DZCrashReporterConfig::defaultConfiguration());
}

std::shared_ptr<DZCrashReporter> DZCrashReporter::initWithConfiguration(
    std::shared_ptr<DZCrashReporterConfig> config) {
    return initWithBundle(Bundle::mainBundle(), std::move(config));
}

std::shared_ptr<DZCrashReporter> DZCrashReporter::initWithBundle(
    const std::shared_ptr<Bundle>& bundle, std::shared_ptr<DZCrashReporterConfig> config) {
    // A missing bundle, a missing or non-string key and an empty identifier all fall back to the
    // process name. If that is absent too, this throws.
    std::optional<std::string> identifier = bundle ? infoString(*bundle, "CFBundleIdentifier") : std::nullopt;
    if (!identifier || identifier->empty()) {
        identifier = processName();
        if (!identifier) {
            throw Exception(DZCrashReporterException, "Can not determine process identifier or process name");
        }
        logLine("Warning -- bundle identifier, using process name " + *identifier);
    }
    std::optional<std::string> version = bundle ? infoString(*bundle, "CFBundleVersion") : std::nullopt;
    // A missing version is logged and stored as an empty string, while a missing marketing version
    // stays nullopt.
    if (!version) {
        logLine("Warning -- bundle version unavailable");
        version = "";
    }
    std::optional<std::string> marketingVersion =
        bundle ? infoString(*bundle, "CFBundleShortVersionString") : std::nullopt;
    return initWithApplicationIdentifier(std::move(*identifier), std::move(*version),
                                         std::move(marketingVersion), std::move(config));
}

std::shared_ptr<DZCrashReporter> DZCrashReporter::initWithApplicationIdentifier(
    std::string applicationIdentifier, std::string applicationVersion,
    std::optional<std::string> applicationMarketingVersion, std::shared_ptr<DZCrashReporterConfig> config) {
    return std::shared_ptr<DZCrashReporter>(
        new DZCrashReporter(std::move(applicationIdentifier), std::move(applicationVersion),
                            std::move(applicationMarketingVersion), std::move(config)));
}

std::string DZCrashReporter::queuedCrashReportDirectory() const {
    return (fs::path(crashReportDirectory_) / kQueuedReportsName).string();
}

std::string DZCrashReporter::crashReportPath() const {
    return (fs::path(crashReportDirectory_) / kPendingReportName).string();
}

// Makes the report directory and then its queued subdirectory. At the first problem it returns
// false, with the filesystem error's value as a POSIX error.
bool DZCrashReporter::populateCrashReportDirectory(Error* error) const {
    for (const std::string& directory : {crashReportDirectory_, queuedCrashReportDirectory()}) {
        std::error_code code;
        // Only a directory made here gets its mode: one that exists keeps what its owner gave it.
        if (!fs::is_directory(directory, code) && fs::create_directories(directory, code)) {
            fs::permissions(directory, fs::perms(0755), fs::perm_options::replace, code);
        }
        // Any of the three calls may have set code, and a failure on the first directory stops the
        // loop before the second.
        if (code) {
            dzcrash_make_posix_error(error, code.value(), "Failed to create the crash report directory");
            return false;
        }
    }
    return true;
}

bool DZCrashReporter::hasPendingCrashReport() const {
    // Whatever stands at the path, a link to nothing too: it is read, or set aside, or purged.
    std::error_code code;
    // symlink_status does not follow links, so a dangling link counts as present where following
    // it would not.
    return fs::exists(fs::symlink_status(crashReportPath(), code));
}

std::optional<Data> DZCrashReporter::loadPendingCrashReportData(Error* error) const {
    // Capped at kDZCrashReportFileDecodeLimit. The errno from readReportFile (EINVAL, EFBIG or the
    // system call's own) becomes the error's code.
    auto data = readReportFile(crashReportPath(), kDZCrashReportFileDecodeLimit);
    if (!data) dzcrash_make_posix_error(error, errno, "Failed to read the pending crash report");
    return data;
}

std::optional<std::string> DZCrashReporter::setPendingCrashReportAside(Error* error) const {
    // The current time in seconds names the copy. At time 1000 the names tried are the report name
    // plus .corrupt-1000, then .corrupt-1000-1, and so on up to .corrupt-1000-999.
    const std::string base = crashReportPath() + ".corrupt-" + std::to_string(time(nullptr));
    for (int suffix = 0; suffix < kMaxAsideSuffix; ++suffix) {
        const std::string aside = suffix == 0 ? base : base + "-" + std::to_string(suffix);
        // RENAME_NOREPLACE fails with EEXIST rather than overwrite an earlier copy. That error
        // moves on to the next suffix, and any other error ends the search.
        if (renameat2(AT_FDCWD, crashReportPath().c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST) break;
    }
    // Reached after a failure other than EEXIST or once all suffixes are taken, with errno from
    // the last rename.
    dzcrash_make_posix_error(error, errno, "Failed to set the pending crash report aside");
    return std::nullopt;
}

// Lists the set-aside copies in the report's directory, oldest first by the time and suffix in
// their names.
std::vector<std::string> DZCrashReporter::setAsideCrashReports() const {
    const fs::path pending = crashReportPath();
    const std::string prefix = pending.filename().string() + ".corrupt-";
    // (seconds, suffix, path): the name's numbers, read without trusting them to be numbers.
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> found;
    std::error_code error;
    // A directory that cannot be opened or read ends the listing, keeping what was found up to
    // then.
    for (fs::directory_iterator it(pending.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // An entry whose type cannot be read does not count as a directory, so it is kept.
        if (!name.starts_with(prefix) || it->is_directory(typeError)) continue;
        const char* at = name.data() + prefix.size();
        const char* const last = name.data() + name.size();
        uint64_t seconds = 0, suffix = 0;
        // On no digits, from_chars leaves the value at its 0 and ptr unchanged. So corrupt-1000-2
        // gives (1000, 2), corrupt-1000 gives (1000, 0), and a name with no number sorts as time
        // 0.
        at = std::from_chars(at, last, seconds).ptr;
        if (at != last && *at == '-') std::from_chars(at + 1, last, suffix);
        found.emplace_back(seconds, suffix, it->path().string());
    }
    // Tuples compare by seconds, then suffix, then path, so copies with equal numbers still come
    // in a fixed order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& entry : found) paths.push_back(std::move(std::get<2>(entry)));
    return paths;
}

bool DZCrashReporter::purgePendingCrashReport(Error* error) const {
    // A missing file is a failure too, reported with ENOENT.
    if (unlink(crashReportPath().c_str()) == 0) return true;
    dzcrash_make_posix_error(error, errno, "Failed to remove the pending crash report");
    return false;
}

// Kept in customData_ so that enableCrashReporter can copy it into the rebuilt writer. It is also
// stored in the shared writer at once, where nullopt stores an empty value.
void DZCrashReporter::setCustomData(std::optional<Data> customData) {
    customData_ = std::move(customData);
    if (customData_) {
        dzcrash_log_writer_store_custom_data(&dzcrash_shared_crash_context()->writer, customData_->data(),
                                             customData_->size());
    } else {
        dzcrash_log_writer_store_custom_data(&dzcrash_shared_crash_context()->writer, nullptr, 0);
    }
}

// The order is: claim the once-per-process slot, make the directories, point the shared crash
// context at the report path, rebuild its writer, then install handlers. A failure after the claim
// leaves the slot taken and enabled_ false.
bool DZCrashReporter::enableCrashReporter(Error* error) {
    if (!claimEnable()) {
        dzcrash_make_error(error, DZCrashReporterErrorResourceBusy,
                           "A DZCrashReporter instance has already been enabled");
        return false;
    }
    if (!populateCrashReportDirectory(error)) return false;

    dzcrash_crash_context* crash = dzcrash_shared_crash_context();
    // The earlier path string is freed before the new strdup copy takes its place.
    free(crash->report_path);
    crash->report_path = strdup(crashReportPath().c_str());
    // Custom data set before enabling lives in the state; it is copied in again below.
    dzcrash_log_writer_release(&crash->writer);
    dzcrash_log_writer_init(&crash->writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), false);
    if (customData_) {
        dzcrash_log_writer_store_custom_data(&crash->writer, customData_->data(), customData_->size());
    }

    const uint64_t type = config_->signalHandlerType();
    // BSD installs the fatal-signal callback, and Mach installs the Mach-mode callback and then
    // the exception server; any other type installs neither.
    if (type == DZCrashReporterSignalHandlerTypeBSD || type == DZCrashReporterSignalHandlerTypeMach) {
        auto handler = DZCrashSignalHandler::sharedHandler();
        // A null shared handler is reported as ENOMEM.
        if (!handler) {
            dzcrash_make_posix_error(error, ENOMEM, "Could not initialize alternative signal stack");
            return false;
        }
        // In the Mach mode abort() still comes only as a signal, and so does a fault no exception
        // port can take: one of the exception server's own thread. Registered before the server,
        // these stay behind the exception ports, which take every other fault first.
        const dzcrash_signal_handler_callback_func callback = type == DZCrashReporterSignalHandlerTypeMach
                                                                  ? dzcrash_mach_mode_signal_callback
                                                                  : dzcrash_fatal_signal_callback;
        for (int signal : kDZCrashFatalSignals) {
            // Stops at the first signal that fails; handlers already registered for earlier
            // signals stay in place.
            if (!handler->registerHandlerForSignal(signal, callback, crash, error)) return false;
        }
    }
    if (type == DZCrashReporterSignalHandlerTypeMach) {
        std::shared_ptr<DZCrashMachExceptionPortSet> previous;
        auto server = enableMachExceptionServerWithPreviousPortSet(&previous, dzcrash_mach_exception_callback,
                                                                   crash, error);
        if (!server) return false;
        machServer_ = server;
        previousMachPorts_ = previous;
        // The crash path reads this async-safe copy; with no previous ports it is
        // value-initialized.
        crash->previous_mach_ports =
            previous ? previous->asyncSafeRepresentation() : dzcrash_mach_exception_port_set{};
    }
    if (config_->shouldRegisterUncaughtExceptionHandler()) {
        NSSetUncaughtExceptionHandler(dzcrash_uncaught_nsexception_handler);
    }
    // Set only when every step has succeeded; setCrashCallbacks refuses once it is true.
    enabled_ = true;
    return true;
}

// Builds the server and a port for it with the host's exception mask, then registers that port for
// this task and stores the ports it replaces into previous. Each failure wraps the underlying
// error under DZCrashReporterErrorOperatingSystem.
std::shared_ptr<DZCrashMachExceptionServer> DZCrashReporter::enableMachExceptionServerWithPreviousPortSet(
    std::shared_ptr<DZCrashMachExceptionPortSet>* previous, DZCrashMachExceptionServerCallback callback,
    void* context, Error* error) {
    const auto host = DZCrashHostInfo::currentHostInfo();
    const exception_mask_t mask = dzcrash_mach_exception_mask(host.get());
    Error underlying;
    auto server = DZCrashMachExceptionServer::initWithCallBack(callback, context, &underlying);
    if (!server) {
        dzcrash_make_error(error, DZCrashReporterErrorOperatingSystem,
                           "Failed to instantiate the Mach exception server.", &underlying);
        return nullptr;
    }
    auto port = server->exceptionPortWithMask(mask, &underlying);
    if (!port) {
        dzcrash_make_error(error, DZCrashReporterErrorOperatingSystem,
                           "Failed to instantiate the Mach exception port.", &underlying);
        return nullptr;
    }
    // On this failure, returning drops the only reference to server, so its destructor stops the
    // thread and releases its ports.
    if (!port->registerForTask(mach_task_self(), previous, &underlying)) {
        dzcrash_make_error(error, DZCrashReporterErrorOperatingSystem,
                           "Failed to set the target task's mach exception ports.", &underlying);
        return nullptr;
    }
    return server;
}

void DZCrashReporter::setCrashCallbacks(const DZCrashReporterCallbacks* callbacks) {
    // The callbacks feed the crash path, so they must be set before enabling; null clears them.
    if (enabled_) throw Exception(DZCrashReporterException, "The crash reporter has already been enabled");
    if (!callbacks) {
        dzcrash_set_post_crash_callback(nullptr, nullptr);
        return;
    }
    // Only version 0 of the callbacks structure is accepted, and any other value is fatal.
    if (callbacks->version != 0) fatalError("callbacks->version == 0");
    dzcrash_set_post_crash_callback(callbacks->post_crash_callback, callbacks->context);
}

uint32_t DZCrashReporter::mapToAsyncSymbolicationStrategy(uint64_t strategy) const {
    // Bits outside the defined strategies are dropped before the value narrows to 32 bits.
    return static_cast<uint32_t>(strategy & DZCrashReporterSymbolicationStrategyAll);
}

// Not inlined: the address each public form returns to is the one its report names.
[[gnu::noinline]] std::optional<Data> DZCrashReporter::generateLiveReportWithThread(thread_t thread,
                                                                                    Error* error) {
    return liveReport(thread, reinterpret_cast<uint64_t>(__builtin_return_address(0)), error);
}

[[gnu::noinline]] std::optional<Data> DZCrashReporter::generateLiveReport(Error* error) {
    return liveReport(dzcrash_thread_self(), reinterpret_cast<uint64_t>(__builtin_return_address(0)), error);
}

// Writes a report for thread with a writer of its own, leaving the shared crash context untouched,
// then reads the file back and deletes it.
std::optional<Data> DZCrashReporter::liveReport(thread_t thread, uint64_t returnAddress, Error* error) {
    const fs::path directory = FileLocations::temporaryDirectory();
    FileLocations::ensureDirectory(directory);
    std::string path = (directory / "live_crash_report.XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, which is why path is a mutable string.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        dzcrash_make_posix_error(error, errno, "Failed to create temporary path");
        return std::nullopt;
    }

    dzcrash_log_writer_state writer;
    dzcrash_log_writer_init(&writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), true);
    if (customData_) dzcrash_log_writer_store_custom_data(&writer, customData_->data(), customData_->size());
    dzcrash_report_sink sink;
    // The sink writes at most kDZCrashReportFileLimit bytes, the same limit the read-back uses.
    dzcrash_report_sink_init(&sink, fd, kDZCrashReportFileLimit);

    // SIGTRAP with TRAP_TRACE, in the report's numbering.
    const dzcrash_log_writer_signal signal{{5, 2, true}, returnAddress, nullptr};
    LiveWrite write{&writer, thread, &sink, &signal};
    // For the calling thread, its state is captured first and handed to the writer through
    // LiveWrite. Another thread is written with nullptr state.
    const dzcrash_error_t result =
        thread == dzcrash_thread_self()
            ? dzcrash_async_thread_state_capture_current(writeWithCapturedState, &write)
            : dzcrash_log_writer_write(&writer, thread, dzcrash_shared_image_list(), &sink, &signal, nullptr);
    // Finish, flush and close run even after a failed write, so the descriptor is closed on every
    // path.
    dzcrash_log_writer_finish(&writer);
    dzcrash_report_sink_flush(&sink);
    dzcrash_report_sink_close(&sink);

    std::optional<Data> report;
    if (result != DZCRASH_ESUCCESS) {
        logLine(std::string("Write failed with error ") + dzcrash_error_text(result));
        dzcrash_make_error(error, DZCrashReporterErrorUnknown, "Failed to write the crash report to disk");
    } else {
        // The file is read back only after a successful write.
        report = readReportFile(path, kDZCrashReportFileLimit);
        if (!report) {
            dzcrash_make_error(error, DZCrashReporterErrorUnknown,
                               "Unable to open live crash report for reading");
        }
    }
    // The writer and the temporary file are released on both paths, and a failed unlink is only
    // logged.
    dzcrash_log_writer_release(&writer);
    if (unlink(path.c_str()) != 0) {
        logLine(std::string("Failure occured deleting live crash report: ") + std::strerror(errno));
    }
    return report;
}
