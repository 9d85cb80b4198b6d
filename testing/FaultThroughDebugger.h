#pragma once
// Makes threads of another process fault where they stand, as a debugger can: each thread is
// stopped, its next instruction moved to address 0, and then all of them are let go, so that they
// fault at nearly the same moment with a real SIGSEGV (SEGV_MAPERR at 0) that no code of theirs
// chose. The tracing process must be allowed to trace the other one (its parent is).
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The threads of a process as /proc lists them now.
inline std::vector<pid_t> threadsOfProcess(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string name = entry.path().filename().string();
        pid_t thread = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), thread).ec == std::errc()) {
            threads.push_back(thread);
        }
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

// Whether the thread holds `signal` back right now.
inline bool threadBlocksSignal(pid_t pid, pid_t thread, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const std::string mask = line.substr(line.find_first_not_of(" \t", 7));
        uint64_t blocked = 0;
        std::from_chars(mask.data(), mask.data() + mask.size(), blocked, 16);
        return (blocked & (uint64_t{1} << (signal - 1))) != 0;
    }
    return false;
}

// Faults `only` threads of `pid`, or every thread it has (threads it starts meanwhile included) when
// `only` is not given. A thread that blocks SIGSEGV at that moment (inside a section that holds
// every signal back) is let go unchanged: its fault would end the process before any handler ran.
// Answers the threads made to fault; none when the process could not be traced.
inline std::vector<pid_t> faultThreadsThroughDebugger(pid_t pid,
                                                      const std::optional<std::vector<pid_t>>& only = {}) {
    std::vector<pid_t> stopped;
    std::set<pid_t> seen;
    for (bool more = true; more;) {
        more = false;
        for (const pid_t thread : only ? *only : threadsOfProcess(pid)) {
            if (!seen.insert(thread).second) continue;
            more = true;
            if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) continue;
            int status = 0;
            if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 ||
                waitpid(thread, &status, __WALL) != thread) {
                ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
                continue;
            }
            stopped.push_back(thread);
        }
    }
    std::vector<pid_t> faulted;
    for (const pid_t thread : stopped) {
        user_regs_struct registers{};
        if (threadBlocksSignal(pid, thread, SIGSEGV) ||
            ptrace(PTRACE_GETREGS, thread, nullptr, &registers) != 0) {
            continue;
        }
        registers.rip = 0;
        // A thread stopped in a system call would otherwise have the call restarted first.
        registers.orig_rax = static_cast<unsigned long long>(-1);
        if (ptrace(PTRACE_SETREGS, thread, nullptr, &registers) == 0) faulted.push_back(thread);
    }
    for (const pid_t thread : stopped) ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    return faulted;
}
