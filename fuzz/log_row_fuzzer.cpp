// A row of the reporting client's log store holds a keyed archive of one log, read back from a file
// on disk: whatever it holds ends in a log or in nothing. A log that reads is sent as JSON and kept
// again as an archive: both must work, and the archive must read back as the same log.
#include <cstdlib>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Model/DIZAbstractLog.h"
#include "DudIzizoz/Internals/Model/DIZLogContainer.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizozAnalytics/DIZAnalyticsArchiverUtil.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesArchiverUtil.h"

namespace {

std::shared_ptr<DIZAbstractLog> logFrom(const Data& archive) {
    const auto archived = DIZUtility::unarchiveKeyedData(archive);
    return archived ? archived->objectAs<DIZAbstractLog>() : nullptr;
}

// The body of the upload that would carry the log.
std::optional<std::string> uploadJSON(const std::shared_ptr<DIZAbstractLog>& log) {
    return DIZLogContainer("batch", {log}).serializeLog();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As the services register them at start: every class a stored log may be made of.
    static const bool registered = [] {
        DIZLogger::setLogHandler({});
        DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
        DIZAnalyticsArchiverUtil::addAllowedAnalyitcsModuleClasses();
        DIZCrashesArchiverUtil::addAllowedCrashesModuleClasses();
        return true;
    }();
    (void)registered;
    const auto log = logFrom(Data(data, data + size));
    if (!log) return 0;
    log->isValid();
    const auto json = uploadJSON(log);
    const auto again = DIZUtility::archiveKeyedData(log);
    if (!again) std::abort();  // read by a rule the archiver does not keep
    const auto back = logFrom(*again);
    if (!back || uploadJSON(back) != json) std::abort();
    return 0;
}
