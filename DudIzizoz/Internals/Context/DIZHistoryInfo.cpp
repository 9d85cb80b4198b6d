#include "DudIzizoz/Internals/Context/DIZHistoryInfo.h"

#include "DudIzizoz/Internals/Util/DIZCoding.h"
#include "crash_reporter/async/DZCrashProcessInfo.h"

namespace {
constexpr const char* kProcessIdKey = "processIdKey";
constexpr const char* kProcessStartTimeKey = "processStartTimeKey";
}  // namespace

// From the same record as the crash reporter's, so that the two agree to the second.
std::optional<DIZRunIdentity> DIZRunIdentity::current() {
    // Never destroyed: queues' threads may still make history entries while the process exits.
    static const auto* run = new std::optional<DIZRunIdentity>([]() -> std::optional<DIZRunIdentity> {
        const auto process = DZCrashProcessInfo::currentProcessInfo();
        if (!process) return std::nullopt;
        return DIZRunIdentity{process->processID(), static_cast<int64_t>(process->startTime().tv_sec)};
    }());
    return *run;
}

void DIZHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeObject(DIZArchived(timestamp_), "timestampKey");
    if (run_) {
        coder.encodeInt64(run_->processId, kProcessIdKey);
        coder.encodeInt64(run_->startTime, kProcessStartTimeKey);
    }
}

bool DIZHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    timestamp_ = coder.decodeDate("timestampKey");
    if (coder.containsValueForKey(kProcessIdKey) && coder.containsValueForKey(kProcessStartTimeKey)) {
        run_ = DIZRunIdentity{coder.decodeInt64(kProcessIdKey), coder.decodeInt64(kProcessStartTimeKey)};
    }
    return true;
}
