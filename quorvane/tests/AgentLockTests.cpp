#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/testing/TestHome.h"
#include "quorvane/AgentLock.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

// The id is written over what the last holder left, whatever its length: a second agent reads
// this one's id and nothing of the one before.
TEST(AgentLock, TakingTheHomeLeavesOnlyThisProcessIdInTheFile) {
    TestHome home;
    const std::string own = std::to_string(getpid()) + "\n";
    for (const std::string& earlier :
         std::vector<std::string>{"", "1\n", "4194303999999\n", own, "garbage without an end"}) {
        const auto file = home.path() / "agent.lock";
        std::ofstream(file) << earlier;
        AgentLock lock(file);
        ASSERT_EQ(lock.outcome(), AgentLock::Outcome::Taken) << lock.problem();
        EXPECT_EQ(fileText(file), own) << "over \"" << earlier << "\"";
    }
}

// Whatever state the lock file is in, the home's directory decides: a second lock on the same home
// is held, and names this process, which the kernel lists as the holder even where the file has no
// pid in it.
TEST(AgentLock, TheHomesDirectoryKeepsASecondAgentOutWhateverTheLockFile) {
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path& file);
        bool fileUsable;
    };
    const Case cases[] = {
        {"a usable lock file", [](const std::filesystem::path&) {}, true},
        {"its directory is a file",
         [](const std::filesystem::path& file) { std::ofstream(file.parent_path()) << "not a directory"; },
         false},
        {"a FIFO in its place",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         false},
        {"a stale pid in a lock file of another process",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             std::ofstream(file) << "1\n";
         },
         true},
    };
    for (const auto& c : cases) {
        TestHome home;
        const auto file = home.path() / "data" / "agent.lock";
        c.prepare(file);
        AgentLock first(file, home.path());
        ASSERT_EQ(first.outcome(), AgentLock::Outcome::Taken) << c.name << ": " << first.problem();
        EXPECT_EQ(first.problem().empty(), c.fileUsable) << c.name << ": " << first.problem();

        AgentLock second(file, home.path());
        EXPECT_EQ(second.outcome(), AgentLock::Outcome::Held) << c.name << ": " << second.problem();
        EXPECT_EQ(second.holder(), getpid()) << c.name;
    }
}

// The kernel hands its list of locks out a page at a time, counted by position: where other programs
// take and let go of locks meanwhile, a reading may pass the holder's entry by. Such a reading is
// followed by another; a lock that no reading lists, nor one only waited for, names no holder.
TEST(AgentLock, AReadingOfTheKernelsLocksThatPassesTheHolderByIsReadAgain) {
    TestHome home;
    const auto file = home.path() / "held";
    std::ofstream(file) << "";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    const std::string others =
        "1: POSIX  ADVISORY  WRITE 77 00:2f:12 0 EOF\n2: FLOCK  ADVISORY  WRITE 78 00:2f:13 0 EOF\n";
    const std::string holder = "3: FLOCK  ADVISORY  WRITE 4242 " + std::string(key) + " 0 EOF\n";
    const std::string waiter = "4: -> FLOCK  ADVISORY  WRITE 4343 " + std::string(key) + " 0 EOF\n";

    int readings = 0;
    EXPECT_EQ(kernelLockHolder(fd, [&] { return ++readings < 3 ? others : others + holder; }), 4242);
    EXPECT_EQ(kernelLockHolder(fd, [&] { return others + waiter; }), 0);
    close(fd);
}

// An agent that locked the file alone (its home's directory could not be opened) still keeps out
// one that can lock both.
TEST(AgentLock, AHeldLockFileKeepsOutAnAgentThatHasTheDirectory) {
    TestHome home;
    const auto file = home.path() / "data" / "agent.lock";
    std::ofstream(home.path() / "a file") << "";
    AgentLock fileOnly(file, home.path() / "a file" / "home");
    ASSERT_EQ(fileOnly.outcome(), AgentLock::Outcome::Taken) << fileOnly.problem();

    AgentLock both(file, home.path());
    EXPECT_EQ(both.outcome(), AgentLock::Outcome::Held);
    EXPECT_EQ(both.holder(), getpid());
}

// Neither lock to be had: unusable, and the line says why of both.
TEST(AgentLock, AHomeThatCannotBeOpenedIsUnusable) {
    TestHome home;
    std::ofstream(home.path() / "file") << "";
    const auto inside = home.path() / "file" / "home";
    AgentLock lock(inside / "data" / "agent.lock", inside);
    EXPECT_EQ(lock.outcome(), AgentLock::Outcome::Unusable);
    EXPECT_NE(lock.problem().find("could not open " + inside.string() + ": Not a directory"),
              std::string::npos)
        << lock.problem();
    EXPECT_NE(lock.problem().find("could not create " + (inside / "data").string()), std::string::npos)
        << lock.problem();
}

// A FIFO in the lock file's place that the agent may only read (left by another user, or by a program
// that made it by mistake): opening it for reading alone would wait for a writer that never comes,
// with the home's directory locked all the while. The lock file is refused at once.
TEST(AgentLock, AFifoItCannotWriteIsRefusedWithoutWaiting) {
    TestHome home;
    const auto file = home.path() / "data" / "agent.lock";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_EQ(mkfifo(file.c_str(), 0444), 0);
    auto taking = std::async(std::launch::async, [&] {
        // Root writes whatever the mode says; the thread that takes the lock does not.
        WithoutFilePermissionOverride asAnotherUser;
        auto lock = std::make_unique<AgentLock>(file, home.path());
        return std::make_pair(lock->outcome(), lock->problem());
    });
    if (taking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the lock waited on the FIFO";
        // A writer lets the blocked open go, so that the test ends.
        const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    const auto [outcome, problem] = taking.get();
    EXPECT_EQ(outcome, AgentLock::Outcome::Taken);
    EXPECT_EQ(problem, file.string() + " is not a regular file");
}

// A program the agent starts does not inherit its locks: once the agent has gone, the home is free
// for the next one even while that program still runs.
TEST(AgentLock, AProgramTheAgentStartedDoesNotKeepTheHome) {
    TestHome home;
    const auto file = home.path() / "data" / "agent.lock";
    pid_t child = -1;
    {
        AgentLock agent(file, home.path());
        ASSERT_EQ(agent.outcome(), AgentLock::Outcome::Taken) << agent.problem();
        ASSERT_TRUE(agent.problem().empty()) << agent.problem();
        child = spawnChild({"/bin/sleep", "600"});
        ASSERT_GT(child, 0);
        // Until it runs its own program, a child started by fork shares the agent's open files (as
        // under the thread sanitizer, whose spawn forks): what is asked is what it keeps after that.
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            const auto program =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            return !error && program.filename() == "sleep";
        }));
    }
    AgentLock next(file, home.path());
    EXPECT_EQ(next.outcome(), AgentLock::Outcome::Taken) << next.holder();
    EXPECT_TRUE(next.problem().empty()) << next.problem();
    kill(child, SIGKILL);
    waitForChild(child);
}

// Runs only as a child of the test below: the kernel refuses every lock, as it does on a home whose
// network file system has no lock service, and the child writes what it made of that into the file
// the variable names: the outcome's number, a line break, the problem.
constexpr const char* kRefusedLocksVariable = "QUORVANE_AGENT_LOCK_REFUSED_LOCKS";

TEST(AgentLockChild, TakesTheLockWhileTheKernelRefusesLocks) {
    const char* answer = std::getenv(kRefusedLocksVariable);
    if (!answer) GTEST_SKIP() << "runs as a child process only";
#if defined(__x86_64__)
    constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
    GTEST_SKIP() << "no seccomp architecture known for this machine";
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0);
    const std::filesystem::path home = std::filesystem::path(answer).parent_path() / "home";
    AgentLock lock(home / "data" / "agent.lock", home);
    std::ofstream(answer) << static_cast<int>(lock.outcome()) << "\n" << lock.problem();
}

// A lock the kernel refuses for another reason than another holder is no other agent: the home is
// unusable, and the line says why.
TEST(AgentLock, ALockTheKernelRefusesIsNoOtherAgent) {
    TestHome home;
    const auto answer = home.path() / "answer.txt";
    const pid_t child = spawnThisTestBinary(
        "AgentLockChild.TakesTheLockWhileTheKernelRefusesLocks",
        {.environment = {std::string(kRefusedLocksVariable) + "=" + answer.string()}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
    const auto homePath = home.path() / "home";
    EXPECT_EQ(fileText(answer), std::to_string(static_cast<int>(AgentLock::Outcome::Unusable)) +
                                    "\ncould not lock " + homePath.string() +
                                    ": No locks available; could not lock " +
                                    (homePath / "data" / "agent.lock").string() + ": No locks available");
}
