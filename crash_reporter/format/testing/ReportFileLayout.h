#pragma once
// How a report file lies on disk, for tests that cut it: where each top-level field ends, and what a
// launch set aside from the pending report's path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "crash_reporter/format/dzcrash_report_file.h"
#include "platform/foundation/Data.h"

// The number and end offset of each top-level field, in file order.
inline std::vector<std::pair<uint32_t, size_t>> topLevelFieldEnds(const Data& file) {
    std::vector<std::pair<uint32_t, size_t>> ends;
    size_t at = kDZCrashReportFileHeaderSize;
    const auto varint = [&] {
        uint64_t value = 0;
        for (unsigned shift = 0; at < file.size() && shift < 64; shift += 7) {
            const uint8_t byte = file[at++];
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        return value;
    };
    while (at < file.size()) {
        const uint64_t key = varint();
        if ((key & 7) == 0) {
            varint();
        } else {
            at += varint();
        }
        ends.emplace_back(static_cast<uint32_t>(key >> 3), at);
    }
    return ends;
}

// Where the first field of `number` ends; 0 when the file has none.
inline size_t fieldEnd(const Data& file, uint32_t number) {
    for (const auto& [field, end] : topLevelFieldEnds(file)) {
        if (field == number) return end;
    }
    return 0;
}

// What was set aside beside the pending report at `pendingPath` ("<name>.corrupt-..."), sorted.
inline std::vector<std::filesystem::path> setAsideBeside(const std::filesystem::path& pendingPath) {
    std::vector<std::filesystem::path> aside;
    std::error_code error;
    for (std::filesystem::directory_iterator it(pendingPath.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with(pendingPath.filename().string() + ".corrupt-"))
            aside.push_back(it->path());
    }
    std::sort(aside.begin(), aside.end());
    return aside;
}
