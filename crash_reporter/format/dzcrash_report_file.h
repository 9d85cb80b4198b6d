#pragma once
// The report file's header: the magic "dzcrash" (no NUL) and one version byte; the report message
// runs from the end of the header to the end of the file.
#include <cstddef>
#include <cstdint>

inline constexpr char kDZCrashReportFileMagic[7] = {'d', 'z', 'c', 'r', 'a', 's', 'h'};
inline constexpr uint8_t kDZCrashReportFileVersion = 1;
inline constexpr size_t kDZCrashReportFileHeaderSize = sizeof(kDZCrashReportFileMagic) + 1;
// The most a report file is written with.
inline constexpr size_t kDZCrashReportFileLimit = 262144;
// The most a report file is read with: four times what is ever written. A larger file is no report
// of this system's, and decoding one would take time and memory in proportion to it.
inline constexpr size_t kDZCrashReportFileDecodeLimit = 4 * kDZCrashReportFileLimit;
