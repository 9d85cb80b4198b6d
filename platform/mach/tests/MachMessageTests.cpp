#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/mach/exception.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/testing/MachTesting.h"
#include "platform/mach/testing/WorkerThreads.h"
#include "testing/Eventually.h"

namespace {

// A failed allocation is recorded as a test failure but does not stop the test; the caller goes on
// with whatever name the call left.
mach_port_name_t allocate(mach_port_right_t right = MACH_PORT_RIGHT_RECEIVE) {
    mach_port_name_t name = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), right, &name), KERN_SUCCESS);
    return name;
}

mach_port_urefs_t sendRefs(mach_port_name_t name) {
    // 99 is the answer when mach_port_get_refs leaves `refs` unwritten, a count no test here
    // expects. The call's own result is ignored.
    mach_port_urefs_t refs = 99;
    mach_port_get_refs(mach_task_self(), name, MACH_PORT_RIGHT_SEND, &refs);
    return refs;
}

// `size` may exceed the 24-byte header: the bytes after it come from the zeroed 256-byte buffer,
// so sizes up to 256 send zeros as the body. The local disposition 0 sends no reply port.
mach_msg_return_t sendHeader(mach_port_name_t to, mach_msg_id_t id, mach_msg_size_t size) {
    alignas(8) uint8_t bytes[256] = {};
    auto* header = reinterpret_cast<mach_msg_header_t*>(bytes);
    header->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    header->msgh_remote_port = to;
    header->msgh_id = id;
    // Only MACH_SEND_MSG with no timeout: a send to a full queue would wait here for ever.
    return mach_msg(header, MACH_SEND_MSG, size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

}  // namespace

TEST(MachMessage, PortRightsAreCountedAndANameGoesWithItsLastRight) {
    const int before = MachTesting::portNamesInUse();
    const task_t task = mach_task_self();
    const mach_port_name_t port = allocate();
    // A fresh receive right carries no send right, so the count is 0 and not the sentinel 99.
    EXPECT_EQ(sendRefs(port), 0u);
    ASSERT_EQ(mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    ASSERT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_SEND, 1), KERN_SUCCESS);
    // One send right from MAKE_SEND plus one from the +1 gives 2 user references.
    EXPECT_EQ(sendRefs(port), 2u);
    // Taking 3 from 2 would go below zero, so it is refused and the count stays 2.
    EXPECT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_SEND, -3), KERN_INVALID_VALUE);
    // The receiver goes first: the send rights left make a dead name, gone with the last of them.
    ASSERT_EQ(mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    // The name is now a dead name, so a send to it finds no destination.
    EXPECT_EQ(sendHeader(port, 1, 24), MACH_SEND_INVALID_DEST);
    // The dead name still takes one entry of the table until its two references go.
    EXPECT_EQ(MachTesting::portNamesInUse(), before + 1);
    EXPECT_EQ(mach_port_deallocate(task, port), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(task, port), KERN_SUCCESS);
    // The second deallocate drops the last reference, and the name is freed with it.
    EXPECT_EQ(MachTesting::portNamesInUse(), before);
    EXPECT_EQ(mach_port_deallocate(task, port), KERN_INVALID_NAME);
}

TEST(MachMessage, TheLastSendRightGoneSendsNoSendersToTheNotifyPort) {
    const task_t task = mach_task_self();
    const mach_port_name_t port = allocate();
    const mach_port_name_t notify = allocate();
    ASSERT_EQ(mach_port_insert_right(task, port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    ASSERT_EQ(mach_port_request_notification(task, port, MACH_NOTIFY_NO_SENDERS, 0, notify,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, nullptr),
              KERN_SUCCESS);
    alignas(8) uint8_t buffer[256];
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer);
    // With MACH_RCV_TIMEOUT and a timeout of 0, an empty queue answers at once instead of
    // blocking. This shows nothing is sent while a send right remains.
    EXPECT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, notify, 0, MACH_PORT_NULL),
              MACH_RCV_TIMED_OUT);
    // This was the only send right, so dropping it triggers the notification requested above.
    ASSERT_EQ(mach_port_deallocate(task, port), KERN_SUCCESS);
    ASSERT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, notify, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(header->msgh_id, MACH_NOTIFY_NO_SENDERS);
    // A received message names the port it was queued on in msgh_local_port.
    EXPECT_EQ(header->msgh_local_port, notify);
    // Results are ignored in cleanup: a failure here cannot change what the test found.
    mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1);
    mach_port_mod_refs(task, notify, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST(MachMessage, ASetReceivesForItsMembersAndALargeMessageWaitsForRoom) {
    const task_t task = mach_task_self();
    const mach_port_name_t set = allocate(MACH_PORT_RIGHT_PORT_SET);
    const mach_port_name_t port = allocate();
    ASSERT_EQ(mach_port_move_member(task, port, set), KERN_SUCCESS);
    // The 84-byte exception request size makes a message larger than the 64 bytes asked for next.
    ASSERT_EQ(sendHeader(port, kMachExceptionRaiseId, sizeof(mach_exception_raise_request_t)),
              MACH_MSG_SUCCESS);

    alignas(8) uint8_t buffer[256];
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer);
    // 84 bytes do not fit in 64. With MACH_RCV_LARGE the message stays queued and only its size
    // comes back.
    ASSERT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_LARGE, 0, 64, set, 0, MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
    EXPECT_EQ(header->msgh_size, 84u);
    // The same message is taken whole once the buffer is large enough.
    ASSERT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_LARGE, 0, sizeof buffer, set, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(header->msgh_size, 84u);
    EXPECT_EQ(header->msgh_id, kMachExceptionRaiseId);
    // Received through the set, the message still names the member port it was sent to.
    EXPECT_EQ(header->msgh_local_port, port);

    // Without MACH_RCV_LARGE a message too large is lost.
    ASSERT_EQ(sendHeader(port, 7, 128), MACH_MSG_SUCCESS);
    EXPECT_EQ(mach_msg(header, MACH_RCV_MSG, 0, 64, set, 0, MACH_PORT_NULL), MACH_RCV_TOO_LARGE);
    // The 128-byte message was dropped by the failed receive, so the queue is empty now.
    EXPECT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, set, 0, MACH_PORT_NULL),
              MACH_RCV_TIMED_OUT);
    mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1);
    mach_port_mod_refs(task, set, MACH_PORT_RIGHT_PORT_SET, -1);
}

// A sender that finds the queue full is held back until a receiver makes room, as the kernel holds
// it; one that gave a timeout gets MACH_SEND_TIMED_OUT at its end instead.
TEST(MachMessage, AFullQueueHoldsTheSenderBackUntilAReceiverMakesRoom) {
    const mach_port_name_t port = allocate();
    auto sendWithin = [port](mach_msg_id_t id, mach_msg_option_t option) {
        alignas(8) uint8_t bytes[64] = {};
        auto* header = reinterpret_cast<mach_msg_header_t*>(bytes);
        header->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
        header->msgh_remote_port = port;
        header->msgh_id = id;
        // 24 bytes is exactly the header. MACH_SEND_TIMEOUT with timeout 0 makes a send to a full
        // queue fail at once with MACH_SEND_TIMED_OUT.
        return mach_msg(header, MACH_SEND_MSG | option, 24, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    };
    mach_msg_id_t queued = 0;
    while (sendWithin(queued, MACH_SEND_TIMEOUT) == MACH_MSG_SUCCESS) ++queued;
    ASSERT_GT(queued, 0);
    EXPECT_EQ(sendWithin(queued, MACH_SEND_TIMEOUT), MACH_SEND_TIMED_OUT);

    std::atomic<mach_msg_return_t> sent{-1};
    std::atomic<pid_t> senderThread{0};
    std::thread sender([&] {
        senderThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
        // Option 0 gives no send timeout, so this send waits until a receive makes room.
        sent.store(sendWithin(queued, 0));
    });
    // Until the sender sleeps in its send (a futex wait), or has an answer already.
    EXPECT_TRUE(eventually([&] {
        if (sent.load() != -1) return true;
        std::ifstream call("/proc/self/task/" + std::to_string(senderThread.load()) + "/syscall");
        long number = -1;
        // The first field of /proc/.../syscall is the number of the call the thread sleeps in. A
        // thread id still 0 means the sender has not started yet.
        return senderThread.load() != 0 && (call >> number) && number == SYS_futex;
    }));
    alignas(8) uint8_t buffer[256];
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer);
    // The loop receives queued+1 messages: the ones that filled the queue, then the held-back one,
    // whose id is `queued`.
    for (mach_msg_id_t id = 0; id <= queued; ++id) {
        const mach_msg_return_t received =
            mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 60000, MACH_PORT_NULL);
        EXPECT_EQ(received, MACH_MSG_SUCCESS) << "message " << id;
        // After one failed receive, the rest would only wait out their timeouts too.
        if (received != MACH_MSG_SUCCESS) break;
        EXPECT_EQ(header->msgh_id, id) << "in the order sent, the held-back one last";
    }
    sender.join();
    EXPECT_EQ(sent.load(), MACH_MSG_SUCCESS);
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}

// Each port keeps its own queue: messages waiting on several ports at once come out of the port
// they were sent to, in the order sent.
TEST(MachMessage, MessagesWaitingOnSeveralPortsStayWithTheirOwnPort) {
    const task_t task = mach_task_self();
    const mach_port_name_t ports[] = {allocate(), allocate(), allocate()};
    for (mach_msg_id_t round = 0; round < 2; ++round)
        for (int index = 0; index < 3; ++index)
            ASSERT_EQ(sendHeader(ports[index], 100 * index + round, 24), MACH_MSG_SUCCESS);
    alignas(8) uint8_t buffer[256];
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer);
    // Ports are drained in reverse order of sending. A single shared queue would then hand out the
    // wrong ids.
    for (int index = 2; index >= 0; --index) {
        for (mach_msg_id_t round = 0; round < 2; ++round) {
            ASSERT_EQ(mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, ports[index], 0,
                               MACH_PORT_NULL),
                      MACH_MSG_SUCCESS);
            EXPECT_EQ(header->msgh_id, 100 * index + round);
            EXPECT_EQ(header->msgh_local_port, ports[index]);
        }
    }
    for (const mach_port_name_t port : ports) mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1);
}

TEST(MachMessage, ExceptionPortsAreSwappedAndReadWithMaskBehaviourAndFlavour) {
    const task_t task = mach_task_self();
    const mach_port_name_t first = allocate();
    const mach_port_name_t second = allocate();
    // Requests 64-bit codes along with the default behaviour.
    const exception_behavior_t behavior = EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES;
    ASSERT_EQ(task_set_exception_ports(task, EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC, first, behavior,
                                       x86_THREAD_STATE),
              KERN_SUCCESS);
    exception_mask_t masks[EXC_TYPES_COUNT];
    mach_port_t ports[EXC_TYPES_COUNT];
    exception_behavior_t behaviors[EXC_TYPES_COUNT];
    thread_state_flavor_t flavors[EXC_TYPES_COUNT];
    mach_msg_type_number_t count = EXC_TYPES_COUNT;
    // Only BAD_ACCESS is swapped, so exactly one old registration comes back, the one made just
    // above.
    ASSERT_EQ(task_swap_exception_ports(task, EXC_MASK_BAD_ACCESS, second, EXCEPTION_STATE, x86_THREAD_STATE,
                                        masks, &count, ports, behaviors, flavors),
              KERN_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(masks[0], EXC_MASK_BAD_ACCESS);
    EXPECT_EQ(ports[0], first);
    EXPECT_EQ(behaviors[0], behavior);
    EXPECT_EQ(flavors[0], x86_THREAD_STATE);
    // The returned old port carries a send right, which the loop at the end releases.
    EXPECT_EQ(sendRefs(first), 1u) << "a port answered comes with a send right";

    count = EXC_TYPES_COUNT;
    ASSERT_EQ(task_get_exception_ports(task, EXC_MASK_BAD_ACCESS | EXC_MASK_ARITHMETIC | EXC_MASK_BREAKPOINT,
                                       masks, &count, ports, behaviors, flavors),
              KERN_SUCCESS);
    // One entry for each of the three masks asked for: BAD_ACCESS now on `second`, ARITHMETIC
    // still on `first`, BREAKPOINT unset.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ports[0], second);
    EXPECT_EQ(ports[1], first);
    EXPECT_EQ(ports[2], MACH_PORT_NULL);
    EXPECT_EQ(masks[2], EXC_MASK_BREAKPOINT);

    // Nothing stays registered for the tests that follow.
    ASSERT_EQ(
        task_set_exception_ports(task, (1u << EXC_TYPES_COUNT) - 2, MACH_PORT_NULL, EXCEPTION_DEFAULT, 0),
        KERN_SUCCESS);
    for (mach_port_name_t port : {first, second}) {
        mach_port_mod_refs(task, port, MACH_PORT_RIGHT_RECEIVE, -1);
        // Drops every send right left on the name until the deallocate is refused.
        while (mach_port_deallocate(task, port) == KERN_SUCCESS) {
        }
    }
}

// Reads the page, which faults until the test makes it readable. Exported, so dladdr names it.
[[gnu::noinline]] int readGuardedPage(const volatile int* page) {
    // Through a volatile pointer the load is kept, so the fault happens inside this function.
    return *page;
}

TEST(MachMessage, AFaultBecomesARequestWhileTheThreadWaitsStoppedAtTheFault) {
    PatientSuspensions patient;
    const size_t pageSize = static_cast<size_t>(getpagesize());
    // PROT_NONE makes the first read fault. The anonymous mapping reads as zero once it is
    // readable.
    void* page = mmap(nullptr, pageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const mach_port_name_t port = allocate();
    std::atomic<thread_t> faulting{0};
    std::atomic<int> read{-1};
    std::atomic<bool> registered{false};
    std::thread thread([&] {
        const auto self = static_cast<thread_act_t>(syscall(SYS_gettid));
        mach_msg_type_number_t none = 0;
        // Count 0 with null outputs registers the port without asking for the old registration.
        registered.store(thread_swap_exception_ports(
                             self, EXC_MASK_BAD_ACCESS, port, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES,
                             x86_THREAD_STATE, nullptr, &none, nullptr, nullptr, nullptr) == KERN_SUCCESS);
        // Published before the fault, so the receiver can match the request's thread against it.
        faulting.store(self);
        // Faults only when the port was registered and can take the request.
        if (registered.load()) read.store(readGuardedPage(static_cast<const int*>(page)));
        // Unregisters once the read returned, so no later fault of this thread goes to a port
        // about to be released.
        thread_swap_exception_ports(self, EXC_MASK_BAD_ACCESS, MACH_PORT_NULL, EXCEPTION_DEFAULT, 0, nullptr,
                                    &none, nullptr, nullptr, nullptr);
    });

    // kMachMessageSizeMax bytes fit any message a queue can hold.
    alignas(8) uint8_t buffer[kMachMessageSizeMax];
    auto* header = reinterpret_cast<mach_msg_header_t*>(buffer);
    ASSERT_EQ(
        mach_msg(header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 60000, MACH_PORT_NULL),
        MACH_MSG_SUCCESS);
    EXPECT_TRUE(registered.load());
    mach_exception_raise_request_t request;
    // Copies into a local struct rather than reading the packed fields through the buffer in
    // place.
    memcpy(&request, buffer, sizeof request);
    EXPECT_EQ(header->msgh_id, kMachExceptionRaiseId);
    EXPECT_EQ(header->msgh_size, 84u);
    EXPECT_EQ(request.thread.name, faulting.load());
    EXPECT_EQ(request.exception, EXC_BAD_ACCESS);
    EXPECT_EQ(request.codeCnt, 2u);
    // The codes lie on a 4-byte boundary in the packed message: read by value, never bound to a
    // reference, which would claim an alignment they do not have.
    const int64_t codes[2] = {request.code[0], request.code[1]};
    EXPECT_EQ(codes[0], KERN_PROTECTION_FAILURE);
    // The second code is the address that faulted, the start of the page.
    EXPECT_EQ(codes[1], static_cast<int64_t>(reinterpret_cast<uintptr_t>(page)));

    // Stopped where it faulted, also while suspended.
    ASSERT_EQ(thread_suspend(faulting.load()), KERN_SUCCESS);
    x86_thread_state_t state{};
    mach_msg_type_number_t count = x86_THREAD_STATE_COUNT;
    ASSERT_EQ(
        thread_get_state(faulting.load(), x86_THREAD_STATE, reinterpret_cast<thread_state_t>(&state), &count),
        KERN_SUCCESS);
    Dl_info info{};
    // The faulting instruction pointer still lies in readGuardedPage, found by dladdr because the
    // function is exported.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(state.uts.ts64.rip), &info), 0);
    EXPECT_EQ(info.dli_saddr, reinterpret_cast<void*>(&readGuardedPage));
    ASSERT_EQ(thread_resume(faulting.load()), KERN_SUCCESS);

    // Answered with success, the instruction runs again, and finds the page readable now.
    ASSERT_EQ(mprotect(page, pageSize, PROT_READ), 0);
    mig_reply_error_t reply{};
    // Replies to the request's reply port, given the disposition it was sent with.
    reply.Head.msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(header->msgh_bits), 0);
    reply.Head.msgh_remote_port = header->msgh_remote_port;
    // The reply id is the request id plus 100, as the reply to a routine carries.
    reply.Head.msgh_id = header->msgh_id + 100;
    reply.RetCode = KERN_SUCCESS;
    // The 36-byte mig_reply_error_t carries only RetCode. KERN_SUCCESS lets the faulting read run
    // again.
    ASSERT_EQ(mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
    thread.join();
    // The retried read finds the now readable page, whose anonymous memory is zero.
    EXPECT_EQ(read.load(), 0);
    munmap(page, pageSize);
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}
