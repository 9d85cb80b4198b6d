#pragma once
// One agent per home: a lock on a file in the home's data directory, taken at start-up and held
// for the life of the process. The kernel lets it go when the process ends, however it ends, so a
// crashed agent never keeps the next one out.
#include <filesystem>
#include <string>

class AgentLock {
  public:
    enum class Outcome {
        Taken,    // this process is the home's agent
        Held,     // another process is; `holder()` names it when it could be read
        Unusable  // the lock file could not be opened (a read-only home); `problem()` says why
    };

    // The lock file of the home that the environment chooses (QUORVANE_HOME or the XDG directories).
    static std::filesystem::path defaultPath();

    explicit AgentLock(std::filesystem::path path = defaultPath());
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    Outcome outcome() const { return outcome_; }
    const std::filesystem::path& path() const { return path_; }
    // The process id the holder wrote into the file; 0 when it has none (it is still starting).
    long holder() const { return holder_; }
    const std::string& problem() const { return problem_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    Outcome outcome_ = Outcome::Unusable;
    long holder_ = 0;
    std::string problem_;
};
