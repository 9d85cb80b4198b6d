#pragma once
// Waits for something that processes of the test's own are working towards (a server starting, a
// window manager reading its configuration, a script it runs), for as long as they keep moving on.
// A fixed patience fails on a loaded machine, which stretches such a start from a second to a
// minute; a wait with none never ends when one of them is stuck. This one gives up once none of them
// has moved on for a whole patience, at once when one that must run has ended, and past a ceiling
// when they keep moving without getting there (a loop); each time with a line on stderr that says
// what it saw.
//
// A process moves on when its processor time grows, when it wants the processor or the disk (a
// loaded machine makes it wait for them), or when one of its descendants starts or ends. A process
// the waiting side keeps busy itself (an X server it asks questions) proves nothing by moving: it
// counts by its end alone.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/Eventually.h"

namespace processes_moving_on {

struct Watched {
    pid_t pid = -1;
    std::string role;        // as the failure line names it, with the program's name
    bool mustRun = true;     // its end fails the wait at once
    bool movesCount = true;  // false: only its end counts
    std::string output{};    // a file of what it wrote, whose last lines the failure line gives
};

// One process as /proc shows it: its state letter, its processor time in clock ticks, and when it
// started (which tells it from a later process given the same pid).
struct Sample {
    char state = '?';
    unsigned long long ticks = 0;
    unsigned long long started = 0;
};

inline std::optional<Sample> sample(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses: the fields go on after the last one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    Sample out;
    std::string skipped;
    fields >> out.state;
    for (int field = 4; field <= 13; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    for (int field = 16; field <= 21; ++field) fields >> skipped;
    fields >> out.started;
    if (!fields) return std::nullopt;
    out.ticks = user + system;
    return out;
}

inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream listed(task.path() / "children");
        for (pid_t child; listed >> child;) found.push_back(child);
    }
    return found;
}

// The processes `pid` started and theirs, in no order.
inline std::vector<pid_t> descendantsOf(pid_t pid) {
    std::vector<pid_t> found, parents{pid};
    while (!parents.empty() && pid > 0) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (pid_t child : childrenOf(parent)) found.push_back(child), parents.push_back(child);
    }
    return found;
}

// How the process ended; none while it runs. A child of this process keeps its status for the one
// that waits for it.
inline std::optional<std::string> endOf(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid != pid) return std::nullopt;
        if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
        return "ended by signal " + std::to_string(info.si_status);
    }
    // Not a child of this process, or one already waited for.
    const auto now = sample(pid);
    if (!now) return std::string("is gone");
    if (now->state == 'Z') return std::string("ended");
    return std::nullopt;
}

// Whether `pid` (a child of this process or not) ended within `patience`.
inline bool endedWithin(pid_t pid, std::chrono::milliseconds patience) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return errno == ESRCH;
    pollfd ended{handle, POLLIN, 0};
    int ready;
    do {
        ready = poll(&ended, 1, static_cast<int>(patience.count()));
    } while (ready < 0 && errno == EINTR);
    close(handle);
    return ready > 0;
}

inline std::string programOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The last few lines of a file, on one line.
inline std::string tailOf(const std::string& path, size_t lines = 4) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(std::max<std::streamoff>(0, size - 600));
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t at = text.size();
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    if (at != std::string::npos && at < text.size()) text = text.substr(at + 1);
    std::replace(text.begin(), text.end(), '\n', '|');
    return text;
}

// The kernel function a sleeping process waits in.
inline std::string blockedIn(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(file, where);
    return where == "0" ? std::string() : where;
}

// How long a wait lets its processes stand still, and how long in all they may take; the clock it
// reads and the pause between its looks (a test of the wait itself brings a manual one).
struct Pace {
    using Clock = std::chrono::steady_clock;
    Clock::duration patience = kTestPatience;
    Clock::duration ceiling = 10 * kTestPatience;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::microseconds)> pause = [](std::chrono::microseconds pause) {
        std::this_thread::sleep_for(pause);
    };
};

// A pace for tests of the waits themselves: each look moves the wait's clock a second on, while the
// watched processes get `real` of real time in between.
inline Pace secondAtEachLook(int patienceLooks, int ceilingLooks, std::chrono::microseconds real) {
    auto now = std::make_shared<Pace::Clock::time_point>();
    Pace pace;
    pace.patience = std::chrono::seconds(patienceLooks);
    pace.ceiling = std::chrono::seconds(ceilingLooks);
    pace.now = [now] { return *now; };
    pace.pause = [now, real](std::chrono::microseconds) {
        *now += std::chrono::seconds(1);
        std::this_thread::sleep_for(real);
    };
    return pace;
}

class Wait {
  public:
    using Clock = Pace::Clock;

    explicit Wait(std::vector<Watched> watched, Pace pace = {})
        : watched_(std::move(watched)), pace_(std::move(pace)) {}

    // True as soon as `done` holds. False once the processes stop moving on (or one that must run
    // ended, or the ceiling passed), with `failure()` saying of `what` and each process what it saw.
    bool until(const std::function<bool()>& done, const std::string& what) {
        const auto started = pace_.now();
        auto moved = started;
        auto seen = snapshot();
        auto pause = std::chrono::microseconds(500);
        for (;;) {
            if (done()) return true;
            for (const auto& process : watched_) {
                if (!process.mustRun || process.pid <= 0) continue;
                if (auto end = endOf(process.pid))
                    return giveUp(what, process.role + " " + programOf(process.pid) + " " + *end, started);
            }
            const auto now = pace_.now();
            auto current = snapshot();
            if (movedOn(seen, current)) moved = now;
            seen = std::move(current);
            if (now - moved > pace_.patience)
                return giveUp(what, "nothing moved on for " + seconds(now - moved) + " s", started);
            if (now - started > pace_.ceiling)
                return giveUp(what, "they kept moving on without getting there", started);
            // Backs off to a few dozen looks a second: each look costs the processes it waits for.
            pace_.pause(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(20000));
        }
    }

    const std::string& failure() const { return failure_; }

  private:
    std::map<pid_t, Sample> snapshot() const {
        std::map<pid_t, Sample> out;
        for (const auto& process : watched_) {
            if (process.pid <= 0 || !process.movesCount) continue;
            if (auto now = sample(process.pid)) out[process.pid] = *now;
            for (pid_t descendant : descendantsOf(process.pid))
                if (auto now = sample(descendant)) out[descendant] = *now;
        }
        return out;
    }

    static bool movedOn(const std::map<pid_t, Sample>& before, const std::map<pid_t, Sample>& now) {
        if (before.size() != now.size()) return true;
        for (const auto& [pid, seen] : now) {
            const auto earlier = before.find(pid);
            if (earlier == before.end() || earlier->second.started != seen.started) return true;
            if (seen.state == 'R' || seen.state == 'D' || seen.ticks != earlier->second.ticks) return true;
        }
        return false;
    }

    static std::string seconds(Clock::duration duration) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
        return text;
    }

    bool giveUp(const std::string& what, const std::string& why, Clock::time_point started) {
        const double tick = double(sysconf(_SC_CLK_TCK));
        std::ostringstream line;
        line << "gave up waiting for " << what << " after " << seconds(pace_.now() - started) << " s: " << why
             << ".";
        for (const auto& process : watched_) {
            if (process.pid <= 0) continue;
            line << " " << process.role << " " << programOf(process.pid) << " (" << process.pid << ")";
            if (auto end = endOf(process.pid)) {
                line << " " << *end;
            } else if (auto now = sample(process.pid)) {
                line << " state " << now->state << ", " << double(now->ticks) / tick << " s of processor";
                if (const auto where = blockedIn(process.pid); !where.empty()) line << ", in " << where;
                if (const auto descendants = descendantsOf(process.pid); !descendants.empty())
                    line << ", " << descendants.size() << " processes below it";
            }
            if (const auto said = tailOf(process.output); !said.empty()) line << "; it said: " << said;
            line << ".";
        }
        failure_ = line.str();
        std::fprintf(stderr, "%s\n", failure_.c_str());
        return false;
    }

    std::vector<Watched> watched_;
    Pace pace_;
    std::string failure_;
};

// Processes that outlive the one that started them: a script a window manager runs in a session
// of its own, the clients that script runs. Noted while their parent still runs (once it has
// ended, nothing tells them from any other process), they are ended with the rest of their
// desktop, each one only if it is still the process noted.
class Strays {
  public:
    void note(pid_t parent) {
        if (parent <= 0) return;
        for (pid_t pid : descendantsOf(parent))
            if (auto now = sample(pid)) noted_.emplace_back(pid, now->started);
    }

    // Each one still running, and what it started since, held still (so that none starts another
    // between the looking and the killing), then killed; returns once they have ended.
    void endAll(std::chrono::milliseconds patience) {
        std::vector<std::pair<pid_t, unsigned long long>> held;
        for (const auto& noted : noted_) hold(noted, held, patience);
        for (size_t at = 0; at < held.size(); ++at)
            for (pid_t child : childrenOf(held[at].first))
                if (auto now = sample(child)) hold({child, now->started}, held, patience);
        for (const auto& [pid, started] : held) kill(pid, SIGKILL);
        for (const auto& [pid, started] : held) endedWithin(pid, patience);
        noted_.clear();
    }

  private:
    static void hold(const std::pair<pid_t, unsigned long long>& process,
                     std::vector<std::pair<pid_t, unsigned long long>>& held,
                     std::chrono::milliseconds patience) {
        if (std::find(held.begin(), held.end(), process) != held.end()) return;
        const auto now = sample(process.first);
        if (!now || now->started != process.second || now->state == 'Z') return;
        kill(process.first, SIGSTOP);
        // A fork under way when the signal came ends first: its child is listed once it is stopped.
        for (const auto deadline = std::chrono::steady_clock::now() + patience;
             std::chrono::steady_clock::now() < deadline;) {
            const auto state = sample(process.first);
            if (!state || state->state == 'T' || state->state == 't' || state->state == 'Z') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held.push_back(process);
    }

    std::vector<std::pair<pid_t, unsigned long long>> noted_;
};

}  // namespace processes_moving_on
