#pragma once
// One agent per home, whatever state its files are in. Two locks are taken at start-up and held for
// the life of the process: one on the home's data directory itself, which every agent that can use
// the home at all can open, and one on a lock file inside it, which carries the holder's pid. The
// kernel lets both go when the process ends, however it ends, so a crashed agent never keeps the
// next one out.
#include <filesystem>
#include <functional>
#include <string>

class AgentLock {
  public:
    enum class Outcome {
        Taken,    // this process is the home's agent
        Held,     // another process is; `holder()` names it when it could be found
        Unusable  // neither lock could be taken (the home cannot be opened); `problem()` says why
    };

    // The lock file and the data directory of the home that the environment chooses
    // (QUORVANE_HOME or the XDG directories).
    static std::filesystem::path defaultPath();
    static std::filesystem::path defaultHome();

    explicit AgentLock(std::filesystem::path path = defaultPath(),
                       std::filesystem::path home = defaultHome());
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    Outcome outcome() const { return outcome_; }
    // The lock file, which names the home in what the agent says.
    const std::filesystem::path& path() const { return path_; }
    // The holder's pid; 0 when it could not be found.
    long holder() const { return holder_; }
    // Why a lock could not be used: set when unusable, and when only the directory's lock was taken.
    const std::string& problem() const { return problem_; }

  private:
    bool lockHome();
    bool lockFile();
    void heldBy(int fd, const std::filesystem::path& path);

    std::filesystem::path path_;
    std::filesystem::path home_;
    int homeFd_ = -1;
    int fileFd_ = -1;
    Outcome outcome_ = Outcome::Unusable;
    long holder_ = 0;
    std::string problem_;
    std::string homeProblem_;
};

// The pid that the kernel's list of locks (/proc/locks, of which `readLocks` gives one reading) names
// as holding a whole-file lock on the file `fd` is open on; 0 when none does. A reading that may
// have passed the holder by is followed by more.
long kernelLockHolder(int fd, const std::function<std::string()>& readLocks);
