/*
 * Reads a process's state, parent and start time from its /proc stat file, and reads the boot-time
 * clock in the same ticks so the two compare. of() walks the space-separated fields after the
 * command name; now() scales CLOCK_BOOTTIME by sysconf's ticks per second.
 */
#include "platform/carbon/ProcessStarts.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace ProcessStarts {
// The command's name, which may hold spaces and parentheses, ends at the last ')'.
std::optional<Stat> of(pid_t process) {
    const std::string path = "/proc/" + std::to_string(process) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    char buffer[1024];
    // One read of at most 1024 bytes; a file cut short before field 22 yields none.
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view text(buffer, got);
    // Searching from the end keeps a ')' inside the name from ending it early.
    const size_t named = text.rfind(')');
    if (named == std::string_view::npos) return std::nullopt;
    // After the name: state (3), parent (4), ... start time (22).
    std::string_view rest = text.substr(named + 1);
    Stat stat;
    for (int field = 3; field <= 22; ++field) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // When no space follows the last field, find gives npos and min clamps it to the rest's
        // length.
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (field == 3) stat.ended = value == "Z" || value == "X";
        if (field == 4 &&
            std::from_chars(value.data(), value.data() + value.size(), stat.parent).ec != std::errc())
            return std::nullopt;
        if (field == 22 &&
            std::from_chars(value.data(), value.data() + value.size(), stat.started).ec != std::errc())
            return std::nullopt;
        rest.remove_prefix(end);
    }
    return stat;
}

// Cut down to the tick as the kernel cuts start times.
uint64_t now() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = uint64_t(sysconf(_SC_CLK_TCK));
    // With hz 100 the nanoseconds divide by 10,000,000, so 2.345 s gives 200 + 34 = 234 ticks.
    return uint64_t(now.tv_sec) * hz + uint64_t(now.tv_nsec) / (1000000000 / hz);
}
}  // namespace ProcessStarts
