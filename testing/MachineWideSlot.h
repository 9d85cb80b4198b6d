#pragma once
// A share of something the whole machine has only so much of (thread ids: 32,768 of them on a
// default kernel, which a dozen copies of a test starting 3,000 threads each run out of), held by
// one process per slot: copies of a test that run at once, from any build, take turns instead of
// failing each other. A slot is a lock file in the system's temporary directory held with flock, so
// a process that dies gives its slot back.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

class MachineWideSlot {
  public:
    // Waits for one of `slots` slots of `name`; held() tells whether one came free within `patience`.
    MachineWideSlot(const std::string& name, int slots, std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        do {
            for (int slot = 0; slot < slots && fd_ < 0; ++slot) tryToHold(name, slot);
            if (fd_ >= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
    }
    ~MachineWideSlot() {
        if (fd_ >= 0) close(fd_);
    }
    MachineWideSlot(const MachineWideSlot&) = delete;
    MachineWideSlot& operator=(const MachineWideSlot&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    void tryToHold(const std::string& name, int slot) {
        std::error_code error;
        const auto path =
            std::filesystem::temp_directory_path(error) / ("quorvane-" + name + "-" + std::to_string(slot));
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
        } else {
            close(fd);
        }
    }

    int fd_ = -1;
};
