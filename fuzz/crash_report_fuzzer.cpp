// Crash report files come from disk after a crash: whatever they hold ends in a report, which must
// then format as text, or in an error.
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/DZCrashReportTextFormatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Error error;
    const auto report = DZCrashReport::initWithData(Data(data, data + size), &error);
    if (report) DZCrashReportTextFormatter::stringValueForCrashReport(*report, DZCrashReportTextFormatiOS);
    return 0;
}
