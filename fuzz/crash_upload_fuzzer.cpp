// A crash report file found at launch becomes the error log the crash service uploads: whatever
// the file holds ends in an error, or in a report whose log and error report are made and whose
// upload body is written.
#include "DudIzizoz/Internals/Model/DIZLogContainer.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizozCrashes/Internals/Util/DIZErrorLogFormatter.h"
#include "crash_reporter/format/DZCrashReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = [] {
        DIZLogger::setLogHandler({});
        return true;
    }();
    (void)silenced;
    Error error;
    const auto report = DZCrashReport::initWithData(Data(data, data + size), &error);
    if (!report) return 0;
    const auto log = DIZErrorLogFormatter::errorLogFromCrashReport(*report);
    DIZErrorLogFormatter::errorReportFromCrashReport(report.get());
    if (log) {
        DIZErrorLogFormatter::errorReportFromLog(*log);
        DIZLogContainer("batch", {log}).serializeLog();
    }
    return 0;
}
