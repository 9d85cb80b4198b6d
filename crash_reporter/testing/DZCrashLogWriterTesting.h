#pragma once
// Test controls of the crash log writer.
namespace DZCrashLogWriterTesting {
// While set, a report's writing faults (SIGSEGV) once its threads are written, as a fault in the
// writer itself would: tests see what such a fault leaves of the report and how the process ends.
void setFaultingAfterThreads(bool faulting);
}  // namespace DZCrashLogWriterTesting
