/*
 * Sends each log line to the sink that a SystemLogCapture installed in one process-wide slot, or,
 * when the slot does not deliver it, to stderr with a newline appended. NSLog formats its
 * printf-style text first and logs it at Notice. A capture installs its sink when made and
 * uninstalls that same token when destroyed.
 */
#include "platform/foundation/SystemLog.h"

#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/foundation/LogSinkSlot.h"

namespace {

LogSinkSlot<SystemLogSink>& sinkSlot() {
    static auto* slot = new LogSinkSlot<SystemLogSink>;  // never destroyed: threads may log during exit
    return *slot;
}

}  // namespace

void systemLog(SystemLogLevel level, std::string_view message) {
    std::string line(message);
    if (sinkSlot().deliver(level, line)) return;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length, which is a format error, leaves an empty line rather than a negative
    // size.
    std::vector<char> text(length > 0 ? length + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    systemLog(SystemLogLevel::Notice, text.data());
}

SystemLogCapture::SystemLogCapture(SystemLogSink sink) : installed_(sinkSlot().install(std::move(sink))) {}

SystemLogCapture::~SystemLogCapture() {
    sinkSlot().uninstall(installed_);
}
