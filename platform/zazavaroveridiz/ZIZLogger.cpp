/*
 * Builds each message that passes the level check into one line and hands it to the installed
 * capture sink when the slot's deliver reports it took the line, or writes it to stderr otherwise.
 * The level is one atomic shared by every thread, and the sink slot is made once and outlives
 * static destruction.
 */
#include "platform/zazavaroveridiz/ZIZLogger.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/foundation/LogSinkSlot.h"

namespace {
std::atomic<int> gLevel{kZIZLoggerLevelNotice};

LogSinkSlot<ZIZLoggerSink>& sinkSlot() {
    static auto* slot = new LogSinkSlot<ZIZLoggerSink>;  // never destroyed: threads may log during exit
    return *slot;
}

// Scanned by hand: the message is never handed to a printf-style function.
std::string undoubledPercents(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        out += message[i];
        // A "%%" pair becomes one "%": "100%% sure" gives "100% sure" and "%%%%" gives "%%". A
        // lone "%", or one at the end, stays as it is.
        if (message[i] == '%' && i + 1 < message.size() && message[i + 1] == '%') ++i;
    }
    return out;
}
}  // namespace

void ZIZSetLoggerLevel(int level) {
    // Values outside 3 to 7, such as 0 or 8, are ignored rather than clamped.
    if (level >= kZIZLoggerLevelError && level <= kZIZLoggerLevelDebug) gLevel = level;
}

bool ZIZIsLoggableLevel(int level) {
    return level <= gLevel.load();
}

void ZIZLogBasic(int level, std::string_view service, bool force, std::string_view messageCode,
                 std::string_view message) {
    if (!force && !ZIZIsLoggableLevel(level)) return;
    std::string line;
    line.append(service).append("[").append(messageCode).append("] ").append(undoubledPercents(message));
    // Only the stderr line gets a newline; the sink receives the line without it.
    if (sinkSlot().deliver(level, line)) return;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ZIZLogWarning(std::string_view service, bool force, std::string_view messageCode,
                   std::string_view message) {
    ZIZLogBasic(kZIZLoggerLevelWarning, service, force, messageCode, message);
}

void ZIZLogError(std::string_view service, bool force, std::string_view messageCode,
                 std::string_view message) {
    ZIZLogBasic(kZIZLoggerLevelError, service, force, messageCode, message);
}

ZIZLoggerCapture::ZIZLoggerCapture(ZIZLoggerSink sink) : installed_(sinkSlot().install(std::move(sink))) {}

ZIZLoggerCapture::~ZIZLoggerCapture() {
    sinkSlot().uninstall(installed_);
}
