#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "DudIzizozCrashes/Internals/Util/DIZCrashesBufferedLog.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/Eventually.h"
#include "testing/InterruptedWrite.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A slot laid across a page boundary: its paths and log fields end where the first page ends, and
// what follows them (the slot's state) lies on the second. With the first page made read-only, a
// reset claims the slot and then faults at its first write: a crash in the middle of the reset, on
// the resetting thread, whose handler runs the crash-time write.
class SlotAcrossPages {
  public:
    SlotAcrossPages() {
        DIZCrashesBufferedLog probe;
        fieldsEnd_ = static_cast<size_t>(reinterpret_cast<const char*>(&probe.timestamp + 1) -
                                         reinterpret_cast<const char*>(&probe));
        memory_ = static_cast<char*>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        slot_ = new (memory_ + kPage - fieldsEnd_) DIZCrashesBufferedLog;
    }
    ~SlotAcrossPages() {
        fieldsReadOnly(false);
        slot_->~DIZCrashesBufferedLog();
        munmap(memory_, 2 * kPage);
    }
    SlotAcrossPages(const SlotAcrossPages&) = delete;
    SlotAcrossPages& operator=(const SlotAcrossPages&) = delete;

    DIZCrashesBufferedLog& slot() { return *slot_; }
    void fieldsReadOnly(bool readOnly) {
        mprotect(memory_, kPage, readOnly ? PROT_READ : PROT_READ | PROT_WRITE);
    }
    bool holdsFields(const void* address) const {
        const auto* at = static_cast<const char*>(address);
        const auto* fields = reinterpret_cast<const char*>(slot_);
        return at >= fields && at < fields + fieldsEnd_;
    }

    static inline const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

  private:
    char* memory_ = nullptr;
    size_t fieldsEnd_ = 0;
    DIZCrashesBufferedLog* slot_ = nullptr;
};

// The crash: the handler lets the faulting write happen once it returns, after the crash-time write.
struct CrashInAReset {
    static inline SlotAcrossPages* across = nullptr;
    static inline void* address = nullptr;
    static inline int faults = 0;

    static void handler(int, siginfo_t* info, void*) {
        address = info->si_addr;
        ++faults;
        across->fieldsReadOnly(false);
        across->slot().save();
    }
};

TEST(DIZCrashesBufferedLogTest, ACrashWhileASlotIsResetLeavesItsFilesAlone) {
    TestHome home;
    const fs::path oldBuffer = home.path() / "0.dzcrasheslogbuffer", oldToken = home.path() / "0.targettoken";
    const fs::path newBuffer = home.path() / "moved" / "0.dzcrasheslogbuffer";
    const fs::path newToken = home.path() / "moved" / "0.targettoken";
    fs::create_directories(newBuffer.parent_path());
    SlotAcrossPages across;
    DIZCrashesBufferedLog& slot = across.slot();
    slot.reset(oldBuffer.string(), oldToken.string());
    slot.changeLog([](DIZCrashesBufferedLog& log) {
        log.buffer = "a log";
        log.targetToken = "a token";
        log.internalId = "id";
        log.timestamp = 1;
    });
    std::ofstream(oldBuffer) << "left from before";
    std::ofstream(oldToken) << "token from before";

    CrashInAReset::across = &across;
    struct sigaction crash = {}, previous = {};
    crash.sa_sigaction = &CrashInAReset::handler;
    crash.sa_flags = SA_SIGINFO;
    sigemptyset(&crash.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &crash, &previous), 0);
    across.fieldsReadOnly(true);
    slot.reset(newBuffer.string(), newToken.string());
    sigaction(SIGSEGV, &previous, nullptr);

    ASSERT_EQ(CrashInAReset::faults, 1);
    EXPECT_TRUE(across.holdsFields(CrashInAReset::address)) << "the fault was no write to the slot's fields";
    EXPECT_EQ(contents(oldBuffer), "left from before");
    EXPECT_EQ(contents(oldToken), "token from before");
    EXPECT_FALSE(fs::exists(newBuffer));
    EXPECT_FALSE(fs::exists(newToken));

    // The reset ended as usual: a later crash-time write saves the slot, free, at its new path.
    slot.save();
    EXPECT_TRUE(fs::exists(newBuffer) && fs::file_size(newBuffer) == 0);
    EXPECT_EQ(contents(oldBuffer), "left from before");
}

TEST(DIZCrashesBufferedLogTest, AWriteTheSystemCutsShortIsCompleted) {
    TestHome home;
    // A pipe takes a part of the archive and blocks; a signal then ends the write(2) with the count
    // taken so far, as a file system may return a short count.
    const std::string path = (home.path() / "0.dzcrasheslogbuffer").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    InterruptingSignal interrupting;
    ASSERT_TRUE(interrupting.installed());

    std::string archive(300 * 1024, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 % 251);
    std::atomic<pid_t> writerTid{0};
    std::thread writer([&] {
        writerTid = gettid();
        diz_write_log_buffer_file(archive, path);
    });
    EXPECT_TRUE(eventually([&] { return writerTid != 0 && blockedInWrite(writerTid); }));
    pthread_kill(writer.native_handle(), SIGUSR1);
    EXPECT_TRUE(eventually([&] { return interrupting.count() == 1; }));

    fcntl(reader, F_SETFL, 0);
    std::string received;
    char chunk[4096];
    for (ssize_t count; (count = read(reader, chunk, sizeof chunk)) > 0;) received.append(chunk, count);
    writer.join();
    close(reader);
    EXPECT_EQ(received.size(), archive.size());
    EXPECT_TRUE(received == archive);
}

}  // namespace
