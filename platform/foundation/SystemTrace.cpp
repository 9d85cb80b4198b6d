/*
 * Turns trace calls into lines that carry the calling thread's innermost activity name and an
 * optional JSON payload, handing each to an installed capture sink or else to the system log at a
 * mapped level. Debug lines are dropped unless enabled, at first by a non-empty
 * QUORVANE_TRACE_DEBUG variable and later by setTraceDebugLoggingEnabled. TraceActivity pushes and
 * pops names on a per-thread stack, so activities must end on the thread that began them, in
 * reverse order.
 */
#include "platform/foundation/SystemTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/foundation/JSON.h"
#include "platform/foundation/LogSinkSlot.h"
#include "platform/foundation/SystemLog.h"

namespace {

LogSinkSlot<TraceLogCapture::Sink>& sinkSlot() {
    static auto* slot =
        new LogSinkSlot<TraceLogCapture::Sink>;  // never destroyed: threads may log during exit
    return *slot;
}

std::atomic<bool>& debugEnabled() {
    // The variable is read once, at the first check, and an empty value counts as unset.
    static std::atomic<bool> enabled{[] {
        const char* value = std::getenv("QUORVANE_TRACE_DEBUG");
        return value && *value;
    }()};
    return enabled;
}

std::vector<std::string>& activityStack() {
    thread_local std::vector<std::string> stack;
    return stack;
}

SystemLogLevel systemLevel(TraceLevel level) {
    switch (level) {
        case TraceLevel::Default:
            return SystemLogLevel::Notice;
        case TraceLevel::Info:
            return SystemLogLevel::Info;
        case TraceLevel::Debug:
            return SystemLogLevel::Debug;
        case TraceLevel::Error:
        // Fault has no level of its own and is logged as Error.
        case TraceLevel::Fault:
            return SystemLogLevel::Error;
    }
    return SystemLogLevel::Notice;
}

std::string systemLogText(const TraceLine& line) {
    std::string text;
    // With activity "sync", message "done" and a null payload, the text is "[sync] done"; a
    // payload is appended after a space as json::write gives it.
    if (!line.activity.empty()) text += "[" + line.activity + "] ";
    text += line.message;
    if (!line.payload.isNull()) text += " " + json::write(line.payload);
    return text;
}

}  // namespace

void traceLog(TraceLevel level, std::string message, Value payload) {
    if (level == TraceLevel::Debug && !traceDebugLoggingEnabled()) return;
    TraceLine line{level, TraceActivity::current(), std::move(message), std::move(payload)};
    if (sinkSlot().deliver(line)) return;
    systemLog(systemLevel(level), systemLogText(line));
}

void traceLogFormat(TraceLevel level, const char* format, ...) {
    // The check comes before formatting, so a disabled debug line is never formatted.
    if (level == TraceLevel::Debug && !traceDebugLoggingEnabled()) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(length > 0 ? length + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    traceLog(level, text.data());
}

bool traceDebugLoggingEnabled() {
    return debugEnabled().load();
}

bool setTraceDebugLoggingEnabled(bool enabled) {
    // Returns the previous setting, so a caller can restore it afterwards.
    return debugEnabled().exchange(enabled);
}

TraceActivity::TraceActivity(std::string name) {
    activityStack().push_back(std::move(name));
}

TraceActivity::~TraceActivity() {
    activityStack().pop_back();
}

std::string TraceActivity::current() {
    const auto& stack = activityStack();
    return stack.empty() ? std::string() : stack.back();
}

TraceLogCapture::TraceLogCapture(Sink sink) : installed_(sinkSlot().install(std::move(sink))) {}

TraceLogCapture::~TraceLogCapture() {
    sinkSlot().uninstall(installed_);
}
