#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mach/fault_context.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/testing/WorkerThreads.h"
#include "platform/mach/thread_act.h"
#include "platform/mach/vm_map.h"

namespace {

std::set<thread_t> threadsInProc() {
    std::set<thread_t> threads;
    DIR* directory = opendir("/proc/self/task");
    if (!directory) return threads;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') threads.insert(static_cast<thread_t>(std::stoul(entry->d_name)));
    }
    closedir(directory);
    return threads;
}

std::set<thread_t> threadsOfTask() {
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    EXPECT_EQ(task_threads(mach_task_self(), &list, &count), KERN_SUCCESS);
    std::set<thread_t> threads(list, list + count);
    EXPECT_EQ(threads.size(), count) << "a thread listed twice";
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        EXPECT_EQ(mach_port_deallocate(mach_task_self(), list[i]), KERN_SUCCESS);
    }
    EXPECT_EQ(vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(list), count * sizeof *list),
              KERN_SUCCESS);
    return threads;
}

x86_thread_state64_t stateOf(thread_t thread) {
    x86_thread_state_t state{};
    mach_msg_type_number_t count = x86_THREAD_STATE_COUNT;
    EXPECT_EQ(thread_get_state(thread, x86_THREAD_STATE, reinterpret_cast<thread_state_t>(&state), &count),
              KERN_SUCCESS);
    EXPECT_EQ(count, x86_THREAD_STATE_COUNT);
    EXPECT_EQ(state.tsh.flavor, x86_THREAD_STATE64);
    EXPECT_EQ(state.tsh.count, static_cast<int>(x86_THREAD_STATE64_COUNT));
    return state.uts.ts64;
}

// Keeps the suspend signal blocked until it is pending and `ready` (when given) holds, then notes
// that it was signalled and lets the signal in.
class LateAnsweringWorker {
  public:
    explicit LateAnsweringWorker(const std::atomic<bool>* ready)
        : thread_([this, ready] {
              sigset_t blocked;
              sigemptyset(&blocked);
              sigaddset(&blocked, thread_suspend_signal());
              pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
              id_.store(static_cast<thread_t>(syscall(SYS_gettid)));
              while (!stop_.load()) {
                  sigset_t pending;
                  sigpending(&pending);
                  if (sigismember(&pending, thread_suspend_signal())) {
                      signalled_.store(true);
                      if (!ready || ready->load()) break;
                  }
                  std::this_thread::yield();
              }
              pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
              while (!stop_.load()) std::this_thread::yield();
          }) {}
    ~LateAnsweringWorker() {
        stop_.store(true);
        thread_.join();
    }

    thread_t id() {
        eventually([this] { return id_.load() != 0; });
        return id_.load();
    }
    const std::atomic<bool>* signalled() const { return &signalled_; }

  private:
    std::atomic<bool> signalled_{false};
    std::atomic<bool> stop_{false};
    std::atomic<thread_t> id_{0};
    std::thread thread_;
};

// The state letter of a thread of this process ('R' running, 'S' asleep...), '?' when it is gone.
char stateLetter(thread_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

[[maybe_unused]] bool liesIn(uint64_t address, const void* function) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_saddr == function;
}

}  // namespace

TEST(ThreadAct, TaskThreadsListsExactlyTheThreadsOfTheProcess) {
    CountingWorker first;
    CountingWorker second;
    const thread_t workers[] = {first.id(), second.id()};
    const std::set<thread_t> before = threadsInProc();
    const std::set<thread_t> listed = threadsOfTask();
    // Only a listing taken while no thread came or went can be compared.
    ASSERT_EQ(threadsInProc(), before);
    EXPECT_EQ(listed, before);
    EXPECT_TRUE(listed.count(mach_thread_self()));
    for (thread_t worker : workers) EXPECT_TRUE(listed.count(worker));
}

TEST(ThreadAct, TaskThreadsRefusesOtherTasksAndMissingOutputs) {
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    EXPECT_EQ(task_threads(mach_task_self() + 1, &list, &count), KERN_INVALID_TASK);
    EXPECT_EQ(task_threads(mach_task_self(), nullptr, &count), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(task_threads(mach_task_self(), &list, nullptr), KERN_INVALID_ARGUMENT);
}

TEST(ThreadAct, ASuspendedWorkerStopsCountingAndShowsWhereItStoodUntilResumed) {
    PatientSuspensions patient;
    CountingWorker worker;
    const thread_t thread = worker.id();
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    const uint64_t stoppedAt = worker.count();
    // Long enough for a running worker to count many times over, even on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(worker.count(), stoppedAt);

    const x86_thread_state64_t state = stateOf(thread);
#if !defined(__SANITIZE_THREAD__)
    // Not under the thread sanitizer: it turns each of the worker's atomic accesses into a call into
    // its runtime, so the worker mostly stands there, one call below its own function.
    EXPECT_TRUE(liesIn(state.rip, reinterpret_cast<const void*>(&countUntilStopped)))
        << std::hex << state.rip;
#endif
    EXPECT_NE(state.rsp, 0u);

    x86_exception_state_t exception{};
    mach_msg_type_number_t count = x86_EXCEPTION_STATE_COUNT;
    EXPECT_EQ(
        thread_get_state(thread, x86_EXCEPTION_STATE, reinterpret_cast<thread_state_t>(&exception), &count),
        KERN_SUCCESS);
    EXPECT_EQ(count, x86_EXCEPTION_STATE_COUNT);
    EXPECT_EQ(exception.esh.flavor, x86_EXCEPTION_STATE64);
    EXPECT_EQ(exception.esh.count, static_cast<int>(x86_EXCEPTION_STATE64_COUNT));

    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    EXPECT_TRUE(eventually([&] { return worker.count() > stoppedAt; }));
}

// A thread that faulted waits in its handler for as long as it is suspended: the last resume lets it
// out, so a crashed process ends instead of hanging there.
TEST(ThreadAct, TheLastResumeLetsAThreadThatFaultedLeaveItsWait) {
    std::atomic<thread_t> id{0};
    std::atomic<bool> go{false}, left{false};
    ucontext_t context{};
    std::thread faulted([&] {
        EXPECT_TRUE(mach_fault_context_publish(&context));
        id.store(static_cast<thread_t>(syscall(SYS_gettid)));
        while (!go.load()) std::this_thread::yield();
        mach_fault_context_withdraw();
        left.store(true);
    });
    ASSERT_TRUE(eventually([&] { return id.load() != 0; }));
    const thread_t thread = id.load();
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    go.store(true);
    // Asleep in the withdrawal, waiting for the resumes.
    ASSERT_TRUE(eventually([&] { return stateLetter(thread) == 'S'; }));
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    EXPECT_FALSE(left.load()) << "one of two suspensions still holds it";
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    EXPECT_TRUE(eventually([&] { return left.load(); }));
    if (left.load()) {
        faulted.join();
    } else {
        faulted.detach();  // stuck for good: the process ends with it
    }
}

TEST(ThreadAct, SuspensionsNestAndAResumeNeedsASuspension) {
    PatientSuspensions patient;
    CountingWorker worker;
    const thread_t thread = worker.id();
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    const uint64_t stoppedAt = worker.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(worker.count(), stoppedAt) << "runs again after one of two resumes";
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    EXPECT_TRUE(eventually([&] { return worker.count() > stoppedAt; }));
    EXPECT_EQ(thread_resume(thread), KERN_FAILURE);

    // Again, to show that a finished suspension leaves nothing behind.
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
}

TEST(ThreadAct, ARunningThreadIsStoppedForTheReadOnly) {
    PatientSuspensions patient;
    CountingWorker worker;
    const thread_t thread = worker.id();
    stateOf(thread);
    const uint64_t after = worker.count();
    EXPECT_TRUE(eventually([&] { return worker.count() > after; }));
    EXPECT_EQ(thread_resume(thread), KERN_FAILURE) << "the read left a suspension behind";
}

TEST(ThreadAct, NamesThatAreNoOtherLiveThreadAndUnknownFlavoursAreRefused) {
    thread_t ended = 0;
    std::thread([&] { ended = mach_thread_self(); }).join();
    // A joined thread may linger in the kernel for a moment after it has left.
    ASSERT_TRUE(eventually([&] { return thread_suspend(ended) == KERN_INVALID_ARGUMENT; }));
    for (thread_t thread : {thread_t{0}, ended, mach_thread_self(), mach_task_self()}) {
        EXPECT_EQ(thread_suspend(thread), KERN_INVALID_ARGUMENT) << thread;
        EXPECT_EQ(thread_resume(thread), KERN_FAILURE) << thread;
    }

    PatientSuspensions patient;
    CountingWorker worker;
    x86_thread_state_t state{};
    mach_msg_type_number_t count = x86_THREAD_STATE_COUNT - 1;
    EXPECT_EQ(
        thread_get_state(worker.id(), x86_THREAD_STATE, reinterpret_cast<thread_state_t>(&state), &count),
        KERN_INVALID_ARGUMENT);
    count = x86_THREAD_STATE_COUNT;
    EXPECT_EQ(
        thread_get_state(worker.id(), x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &count),
        KERN_INVALID_ARGUMENT);
    EXPECT_EQ(thread_get_state(mach_thread_self(), x86_THREAD_STATE, reinterpret_cast<thread_state_t>(&state),
                               &count),
              KERN_INVALID_ARGUMENT);
}

TEST(ThreadAct, AThreadThatBlocksTheSignalIsNotSuspendedAndNothingWaitsForIt) {
    SignalBlockingWorker worker;
    const thread_t thread = worker.id();
    // The answer says what ended the wait: its time-out, not the thread.
    EXPECT_EQ(thread_suspend(thread), KERN_OPERATION_TIMED_OUT);
    EXPECT_EQ(thread_resume(thread), KERN_FAILURE);

    // The withdrawn request's signal arrives once the thread unblocks it; the thread runs on and can
    // then be suspended as any other.
    ASSERT_TRUE(worker.unblock());
    PatientSuspensions patient;
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
}

TEST(ThreadAct, AListIsSignalledWholeBeforeAnyAnswerIsAwaitedAndAnswersForEachThread) {
    PatientSuspensions patient;
    // The first answers only once the second has been signalled: awaited one by one, it never would.
    LateAnsweringWorker second(nullptr);
    LateAnsweringWorker first(second.signalled());
    CountingWorker counting;
    const thread_t threads[] = {first.id(), second.id(), counting.id(), mach_thread_self(), 0};
    constexpr mach_msg_type_number_t kCount = sizeof threads / sizeof threads[0];
    kern_return_t results[kCount];
    thread_suspend_list(threads, kCount, results);
    const std::vector<kern_return_t> suspended(results, results + kCount);
    EXPECT_EQ(suspended, (std::vector<kern_return_t>{KERN_SUCCESS, KERN_SUCCESS, KERN_SUCCESS,
                                                     KERN_INVALID_ARGUMENT, KERN_INVALID_ARGUMENT}));
    const uint64_t stoppedAt = counting.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counting.count(), stoppedAt);

    thread_resume_list(threads, kCount, results);
    const std::vector<kern_return_t> resumed(results, results + kCount);
    EXPECT_EQ(resumed, (std::vector<kern_return_t>{KERN_SUCCESS, KERN_SUCCESS, KERN_SUCCESS, KERN_FAILURE,
                                                   KERN_FAILURE}));
    EXPECT_TRUE(eventually([&] { return counting.count() > stoppedAt; }));
    for (thread_t thread : {first.id(), second.id(), counting.id()})
        EXPECT_EQ(thread_resume(thread), KERN_FAILURE);
}
