#pragma once
// The times the X11 benchmarks measure the agent by: durations in milliseconds, their median, and the
// processor time of a process's main thread, by which a press is known to be done.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace main_thread_times {

inline double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Processor time the process's main thread has had so far, in milliseconds.
inline double mainThreadCpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds / 1e6;
}

// Until the process's main thread has had no processor time for a while: its press is done.
inline void awaitIdle(pid_t pid) {
    double before = mainThreadCpuMs(pid);
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const double now = mainThreadCpuMs(pid);
        quiet = now == before ? quiet + 1 : 0;
        before = now;
    }
}

}  // namespace main_thread_times
