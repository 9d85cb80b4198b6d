/*
 * Emulates the kernel side of Mach exception ports inside the process: registrations per exception
 * type for the task and for up to 32 threads, swapped and read under one mutex. The raise calls
 * build a request in a stack buffer and wait in one mach_msg call for the reply on a fresh receive
 * right. The first registration of a valid port installs onFault for the five fault signals,
 * keeping the earlier actions for passOn. onFault turns the signal into an exception type and
 * codes, looks up the thread's registration and then the task's without locking, publishes the
 * fault's context, raises on the port and withdraws the context; the answer decides whether the
 * handler returns, passes the signal on, or ends the process.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/mach/KeptErrno.h"
#include "platform/mach/exception.h"
#include "platform/mach/fault_context.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/port_receiver.h"

namespace {

// One registration per exception type.
struct Handler {
    // Destination of the raise; a port that is not MACH_PORT_VALID means the type has no
    // registration.
    mach_port_t port;
    // May carry MACH_EXCEPTION_CODES; the rest is EXCEPTION_DEFAULT, _STATE or _STATE_IDENTITY, as
    // checked by swap.
    exception_behavior_t behavior;
    // Stored and given back by the get and swap calls.
    thread_state_flavor_t flavor;
};

struct Registrations {
    std::atomic<uint32_t> owner{0};  // the thread, or 0 for the task's and free thread slots
    // Indexed by exception type; index 0 is never written, because swap rejects mask bit 0.
    Handler handlers[EXC_TYPES_COUNT];
};

// Ordinary code changes these under the mutex; the fault handler only reads them, with the
// registration of a type copied field by field (a torn read gives an old or a new port, either of
// which was registered).
pthread_mutex_t registrationMutex = PTHREAD_MUTEX_INITIALIZER;
Registrations taskRegistrations;
// A fixed table: a thread gets a slot on its first thread_swap_exception_ports, and once all 32
// are claimed, further threads get KERN_RESOURCE_SHORTAGE.
constexpr int kThreadRegistrationCount = 32;
Registrations threadRegistrations[kThreadRegistrationCount];

// Looks a thread up by scanning owners with atomic loads and no lock, so the fault handler can
// call it too. With create, a free slot is claimed by compare-exchange from 0, so two threads
// cannot take the same one, and its handlers are cleared. Thread 0 must never be passed, since
// every free slot would match it; the callers rule it out.
Registrations* registrationsOfThread(thread_act_t thread, bool create) {
    for (Registrations& slot : threadRegistrations) {
        if (slot.owner.load() == thread) return &slot;
    }
    if (!create) return nullptr;
    for (Registrations& slot : threadRegistrations) {
        uint32_t free = 0;
        if (slot.owner.compare_exchange_strong(free, thread)) {
            memset(slot.handlers, 0, sizeof slot.handlers);
            return &slot;
        }
    }
    return nullptr;
}

// Signal 0 sends nothing; tgkill then succeeds only if the id names a live thread of this
// process's thread group.
bool isThreadOfProcess(thread_act_t thread) {
    return thread != 0 && syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0;
}

// The replaced handlers, grouped by (port, behaviour, flavour); each port answered gets a send right.
kern_return_t collect(const Registrations& from, exception_mask_t mask, exception_mask_array_t masks,
                      mach_msg_type_number_t* count, exception_port_array_t ports,
                      exception_behavior_array_t behaviors, exception_flavor_array_t flavors) {
    // count carries the caller's room in, so it is required.
    if (!count) return KERN_INVALID_ARGUMENT;
    const mach_msg_type_number_t room = *count;
    mach_msg_type_number_t found = 0;
    for (int type = 1; type < EXC_TYPES_COUNT; ++type) {
        if ((mask & (1u << type)) == 0) continue;
        const Handler& handler = from.handlers[type];
        mach_msg_type_number_t entry = 0;
        while (entry < found && !(ports[entry] == handler.port && behaviors[entry] == handler.behavior &&
                                  flavors[entry] == handler.flavor)) {
            ++entry;
        }
        if (entry == found) {
            if (found == room) continue;
            // Starts at zero so the |= below builds the entry's mask from the types merged into
            // it.
            masks[found] = 0;
            ports[found] = handler.port;
            behaviors[found] = handler.behavior;
            flavors[found] = handler.flavor;
            // The kernel's own right to a registered port is copied out to the task.
            if (MACH_PORT_VALID(handler.port))
                mach_port_mod_refs(mach_task_self(), handler.port, MACH_PORT_RIGHT_SEND, 1);
            ++found;
        }
        masks[entry] |= 1u << type;
    }
    *count = found;
    return KERN_SUCCESS;
}

// Declared ahead because swap installs the handlers, which are defined with the emulated kernel
// further on.
void installFaultHandlers();

// Validates the mask, which may hold only bits 1 to 13, and the behaviour without its codes flag.
// Example: EXC_MASK_BAD_ACCESS | EXC_MASK_GUARD is 0x1002, below 1 << 14, and passes; 1 << 14 or
// bit 0 fails.
kern_return_t swap(Registrations& into, exception_mask_t mask, mach_port_t port,
                   exception_behavior_t behavior, thread_state_flavor_t flavor, exception_mask_array_t masks,
                   mach_msg_type_number_t* count, exception_port_array_t ports,
                   exception_behavior_array_t behaviors, exception_flavor_array_t flavors) {
    if (mask >= (1u << EXC_TYPES_COUNT) || (mask & 1u) != 0) return KERN_INVALID_ARGUMENT;
    const exception_behavior_t plain = behavior & ~MACH_EXCEPTION_CODES;
    if (plain < EXCEPTION_DEFAULT || plain > EXCEPTION_STATE_IDENTITY) return KERN_INVALID_ARGUMENT;
    pthread_mutex_lock(&registrationMutex);
    kern_return_t result = KERN_SUCCESS;
    // The old registrations are collected before any is overwritten, so the answer names the ones
    // replaced; a failing collect leaves all unchanged. Without count, as from
    // task_set_exception_ports, nothing is reported.
    if (count) result = collect(into, mask, masks, count, ports, behaviors, flavors);
    if (result == KERN_SUCCESS) {
        for (int type = 1; type < EXC_TYPES_COUNT; ++type) {
            if (mask & (1u << type)) into.handlers[type] = {port, behavior, flavor};
        }
    }
    pthread_mutex_unlock(&registrationMutex);
    // Outside the mutex; only a valid port needs the handlers, so clearing a registration with a
    // null port installs nothing.
    if (result == KERN_SUCCESS && MACH_PORT_VALID(port)) installFaultHandlers();
    return result;
}

kern_return_t get(const Registrations* from, exception_mask_t mask, exception_mask_array_t masks,
                  mach_msg_type_number_t* count, exception_port_array_t ports,
                  exception_behavior_array_t behaviors, exception_flavor_array_t flavors) {
    // Never written: a thread without registrations of its own answers as this empty record.
    static Registrations none;
    pthread_mutex_lock(&registrationMutex);
    const kern_return_t result = collect(from ? *from : none, mask, masks, count, ports, behaviors, flavors);
    pthread_mutex_unlock(&registrationMutex);
    return result;
}

// ---- Raising: a request, then the reply on a port made for it ----

// Big enough for any request or reply: header, descriptors, codes and the largest state.
struct alignas(8) MessageBuffer {
    // Sized for the largest message; alignas(8) lets the reply be read through a header pointer.
    uint8_t bytes[kMachMessageSizeMax];
};

// Appends raw bytes with no padding and no bounds check: callers must keep the total within
// MessageBuffer, which raise does by capping codes at 2 and state at THREAD_STATE_MAX words.
class Writer {
  public:
    explicit Writer(uint8_t* bytes) : bytes_(bytes) {}
    template <class T>
    void put(const T& value) {
        memcpy(bytes_ + size_, &value, sizeof value);
        size_ += sizeof value;
    }
    void putBytes(const void* data, size_t length) {
        memcpy(bytes_ + size_, data, length);
        size_ += length;
    }
    mach_msg_size_t size() const { return static_cast<mach_msg_size_t>(size_); }

  private:
    uint8_t* bytes_;
    size_t size_ = 0;
};

// COPY_SEND gives the receiver its own send right while the sender keeps the one it names.
mach_msg_port_descriptor_t portDescriptor(mach_port_t name) {
    return {name, 0, 0, static_cast<uint8_t>(MACH_MSG_TYPE_COPY_SEND), MACH_MSG_PORT_DESCRIPTOR};
}

struct RaiseRequest {
    mach_port_t port;
    mach_msg_id_t id;
    bool identity;  // carries thread and task
    bool state;     // carries a state, and its reply a new one
    mach_port_t thread, task;
    exception_type_t exception;
    // Array of codeCount elements of codeSize bytes each, copied byte for byte.
    const void* codes;
    size_t codeSize;  // 4 or 8
    mach_msg_type_number_t codeCount;
    // In: the state's flavour; out: replaced by the flavour of a successful state reply.
    int* flavor;
    const natural_t* oldState;
    mach_msg_type_number_t oldStateCount;
    natural_t* newState;
    // In: room in newState, in words; out: the words written.
    mach_msg_type_number_t* newStateCount;
    // A fault waits for a reply port rather than failing: threads that fault together may
    // outnumber the names of the table, and each must wait for the crash, not end the process.
    bool waitForReplyPort = false;
};

// Sends one raise request and blocks for its reply with no timeout. The reply receive right is
// made for each call and dropped afterwards whatever the outcome; the remote side gets a send-once
// right to it (MAKE_SEND_ONCE), so it can answer exactly once.
kern_return_t raise(const RaiseRequest& request) {
    if (request.codeCount > 2 ||
        (request.state && (!request.flavor || request.oldStateCount > THREAD_STATE_MAX)))
        return KERN_INVALID_ARGUMENT;
    mach_port_name_t reply = MACH_PORT_NULL;
    const kern_return_t allocated =
        request.waitForReplyPort ? mach_port_allocate_waiting(&reply)
                                 : mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply);
    if (allocated != KERN_SUCCESS) return KERN_RESOURCE_SHORTAGE;
    MessageBuffer buffer;
    Writer out(buffer.bytes);
    mach_msg_header_t header{};
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                       (request.identity ? MACH_MSGH_BITS_COMPLEX : 0);
    header.msgh_remote_port = request.port;
    header.msgh_local_port = reply;
    header.msgh_id = request.id;
    out.put(header);
    // With identity and 64-bit codes the layout is header, body, two descriptors, NDR, type, count
    // and two codes: the fields of mach_exception_raise_request_t in the same order, 84 bytes.
    if (request.identity) {
        out.put(mach_msg_body_t{2});
        out.put(portDescriptor(request.thread));
        out.put(portDescriptor(request.task));
    }
    out.put(NDR_record);
    out.put(request.exception);
    out.put(request.codeCount);
    out.putBytes(request.codes, request.codeSize * request.codeCount);
    if (request.state) {
        out.put(*request.flavor);
        out.put(request.oldStateCount);
        out.putBytes(request.oldState, request.oldStateCount * sizeof(natural_t));
    }
    auto* message = reinterpret_cast<mach_msg_header_t*>(buffer.bytes);
    // Send and receive in one call: the reply arrives on `reply` in the same buffer, overwriting
    // the request, with sizeof buffer as the limit.
    mach_msg_return_t result = mach_msg(message, MACH_SEND_MSG | MACH_RCV_MSG, out.size(), sizeof buffer,
                                        reply, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (result != MACH_MSG_SUCCESS) return result;
    mig_reply_error_t answer;
    // A reply must hold at least the MIG error record and carry the request id plus 100, for
    // example 2507 for 2407; anything else counts as KERN_FAILURE.
    if (message->msgh_size < sizeof answer || message->msgh_id != request.id + 100) return KERN_FAILURE;
    memcpy(&answer, buffer.bytes, sizeof answer);
    // New state is read only from a successful state reply that the caller asked for and that has
    // room for flavour and count after the record.
    if (request.state && answer.RetCode == KERN_SUCCESS && request.newState && request.newStateCount &&
        message->msgh_size >= sizeof answer + 8) {
        // flavor, count, then the new state.
        mach_msg_type_number_t count = 0;
        memcpy(request.flavor, buffer.bytes + sizeof answer, sizeof(int));
        memcpy(&count, buffer.bytes + sizeof answer + 4, sizeof count);
        // The count must fit both the caller's array and the received message; otherwise nothing
        // is copied and the call fails.
        if (count > *request.newStateCount || sizeof answer + 8 + count * 4 > message->msgh_size)
            return KERN_FAILURE;
        memcpy(request.newState, buffer.bytes + sizeof answer + 8, count * sizeof(natural_t));
        *request.newStateCount = count;
    }
    // The remote handler's own result.
    return answer.RetCode;
}

// ---- The emulated kernel ----

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Indexed by signal number; only the fault signals' entries are filled, by installFaultHandlers.
struct sigaction previousActions[65];
// Set by the first install and never cleared, so later registrations install nothing again.
std::atomic<bool> faultHandlersInstalled{false};

void restoreDefault(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

// The process ends by the signal with its default action. Raised here, because a fault need not
// come back when the handler returns: a trap's saved pc lies past the instruction already, and a
// signal sent with kill never comes again.
void endBy(int signal) {
    // The default is restored first, so the raise cannot re-enter onFault; inside the handler the
    // same signal is blocked, so the raised one stays pending and the process ends by it once the
    // handler returns. The :: reaches the C library's raise, not the message function of the same
    // name above.
    restoreDefault(signal);
    ::raise(signal);
}

// As if the stand-in had not been there.
void passOn(int signal, siginfo_t* info, void* uap) {
    // Calls the earlier action the way the kernel would: an SA_SIGINFO handler with the same info
    // and context, a plain handler with the number; an ignored signal just returns, and the
    // default ends the process.
    const struct sigaction& previous = previousActions[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, uap);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(signal);
        return;
    }
    endBy(signal);
}

struct FaultException {
    exception_type_t type;
    int64_t codes[2];
};

// The processor's own codes of the exception in code[0], as the platform's kernel gives them for
// x86; code[1] is where the fault lay: the address a bad access touched, or the instruction that
// trapped. Together they keep what the signal says, so a report tells the same in both modes.
constexpr int64_t kI386InvalidOperand = 1;  // EXC_I386_INVOP
constexpr int64_t kI386Divide = 1;          // EXC_I386_DIV
constexpr int64_t kI386Overflow = 2;        // EXC_I386_INTO
constexpr int64_t kI386FloatError = 8;      // EXC_I386_SSEEXTERR
constexpr int64_t kI386SingleStep = 1;      // EXC_I386_SGL
constexpr int64_t kI386Breakpoint = 2;      // EXC_I386_BPT

// Example: a SIGSEGV with SEGV_ACCERR at 0x1000 gives EXC_BAD_ACCESS with codes
// {KERN_PROTECTION_FAILURE, 0x1000}; any other si_code, such as SEGV_MAPERR, gives
// KERN_INVALID_ADDRESS. Only the fault signals reach here, so the default case is SIGTRAP.
FaultException exceptionOf(int signal, const siginfo_t* info) {
    const auto address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
    switch (signal) {
        case SIGSEGV:
            return {EXC_BAD_ACCESS,
                    {info->si_code == SEGV_ACCERR ? KERN_PROTECTION_FAILURE : KERN_INVALID_ADDRESS, address}};
        case SIGBUS:
            return {EXC_BAD_ACCESS, {10, address}};  // KERN_MEMORY_ERROR
        case SIGILL:
            return {EXC_BAD_INSTRUCTION, {kI386InvalidOperand, address}};
        case SIGFPE:
            return {EXC_ARITHMETIC,
                    {info->si_code == FPE_INTDIV   ? kI386Divide
                     : info->si_code == FPE_INTOVF ? kI386Overflow
                                                   : kI386FloatError,
                     address}};
        default:
            return {EXC_BREAKPOINT,
                    {info->si_code == TRAP_TRACE || info->si_code == TRAP_HWBKPT ? kI386SingleStep
                                                                                 : kI386Breakpoint,
                     address}};
    }
}

// The thread's own registration comes first and the task's second; a thread slot with no valid
// port for the type falls through to the task. No lock is taken: this runs inside a signal
// handler, and a thread that faulted while holding registrationMutex would wait on itself.
bool registeredHandler(exception_type_t type, Handler* found) {
    const thread_act_t self = static_cast<thread_act_t>(syscall(SYS_gettid));
    for (const Registrations* from : {static_cast<const Registrations*>(registrationsOfThread(self, false)),
                                      static_cast<const Registrations*>(&taskRegistrations)}) {
        if (!from) continue;
        const Handler handler = from->handlers[type];
        if (MACH_PORT_VALID(handler.port)) {
            *found = handler;
            return true;
        }
    }
    return false;
}

// Builds the request the registered behaviour asks for. Example: MACH_EXCEPTION_CODES |
// EXCEPTION_STATE_IDENTITY gives wide codes, identity and state, and id 2405 + 2 = 2407; a plain
// EXCEPTION_DEFAULT gives 2401 with 32-bit codes and no state. The state is the 64-bit register
// set taken from the signal's machine context, sent under the x86_THREAD_STATE flavour.
kern_return_t raiseFault(const Handler& handler, const FaultException& fault, const ucontext_t* context) {
    const thread_act_t self = static_cast<thread_act_t>(syscall(SYS_gettid));
    const bool wide = (handler.behavior & MACH_EXCEPTION_CODES) != 0;
    const exception_behavior_t plain = handler.behavior & ~MACH_EXCEPTION_CODES;
    // For 32-bit behaviours both codes are truncated, the address included.
    const int32_t narrow[2] = {static_cast<int32_t>(fault.codes[0]), static_cast<int32_t>(fault.codes[1])};
    x86_thread_state_t state{};
    state.tsh = {x86_THREAD_STATE64, static_cast<int>(x86_THREAD_STATE64_COUNT)};
    x86_thread_state64_from_mcontext(context->uc_mcontext, &state.uts.ts64);
    int flavor = x86_THREAD_STATE;
    natural_t newState[x86_THREAD_STATE_COUNT];
    mach_msg_type_number_t newStateCount = x86_THREAD_STATE_COUNT;
    RaiseRequest request{};
    request.port = handler.port;
    request.identity = plain != EXCEPTION_STATE;
    request.state = plain != EXCEPTION_DEFAULT;
    request.id = (wide ? kMachExceptionRaiseId : kExceptionRaiseId) + (plain - EXCEPTION_DEFAULT);
    // The kernel thread id is sent as the thread's name.
    request.thread = self;
    request.task = mach_task_self();
    request.exception = fault.type;
    request.codes = wide ? static_cast<const void*>(fault.codes) : static_cast<const void*>(narrow);
    request.codeSize = wide ? 8 : 4;
    request.codeCount = 2;
    request.flavor = &flavor;
    request.oldState = reinterpret_cast<const natural_t*>(&state);
    request.oldStateCount = x86_THREAD_STATE_COUNT;
    request.newState = newState;
    request.newStateCount = &newStateCount;
    request.waitForReplyPort = true;
    return raise(request);
}

void onFault(int signal, siginfo_t* info, void* uap) {
    KeptErrno kept;
    const FaultException fault = exceptionOf(signal, info);
    Handler handler{};
    // A non-positive si_code marks a signal sent by a process rather than one raised by a fault.
    if (info->si_code <= 0 || !registeredHandler(fault.type, &handler)) {
        passOn(signal, info, uap);
        return;
    }
    // The thread that receives on the port faulted itself (the handler's own thread, in the middle
    // of an answer or waiting for the next request), or a thread faulted inside the port table: the
    // port cannot take the fault, and the action in force before the stand-in's gets it.
    if (!mach_port_takes_faults_of(handler.port, static_cast<thread_t>(syscall(SYS_gettid)))) {
        passOn(signal, info, uap);
        return;
    }
    // The context is published only for the time of the raise, and withdrawn only if publishing
    // succeeded, so while the thread waits, the port's handler reading this thread's state sees
    // the fault's registers.
    const bool published = mach_fault_context_publish(static_cast<const ucontext_t*>(uap));
    const kern_return_t answer = raiseFault(handler, fault, static_cast<const ucontext_t*>(uap));
    if (published) mach_fault_context_withdraw();
    // A port whose receiver is gone takes no exception: the fault goes on as if none were registered.
    if (answer == MACH_SEND_INVALID_DEST) {
        passOn(signal, info, uap);
        return;
    }
    // On KERN_SUCCESS the handler returns and the faulting instruction runs again; any other
    // answer ends the process by this signal.
    if (answer != KERN_SUCCESS) endBy(signal);
}

void installFaultHandlers() {
    // exchange makes the first caller the only one that installs.
    if (faultHandlersInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    // On the alternate stack where the thread has one; the suspend signal stays open, so a crash
    // writer can still stop a thread that waits here.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Each earlier action is saved at its signal number for passOn.
    for (int signal : kFaultSignals) sigaction(signal, &action, &previousActions[signal]);
}

}  // namespace

kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor) noexcept {
    // Only the own task is known; the set form reports nothing.
    if (task != mach_task_self()) return KERN_INVALID_TASK;
    return swap(taskRegistrations, mask, port, behavior, flavor, nullptr, nullptr, nullptr, nullptr, nullptr);
}

kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_array_t masks, mach_msg_type_number_t* count,
                                        exception_port_array_t ports, exception_behavior_array_t behaviors,
                                        exception_flavor_array_t flavors) noexcept {
    if (task != mach_task_self()) return KERN_INVALID_TASK;
    // The swap form needs count, because it reports the replaced ports.
    if (!count) return KERN_INVALID_ARGUMENT;
    return swap(taskRegistrations, mask, port, behavior, flavor, masks, count, ports, behaviors, flavors);
}

kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask, exception_mask_array_t masks,
                                       mach_msg_type_number_t* count, exception_port_array_t ports,
                                       exception_behavior_array_t behaviors,
                                       exception_flavor_array_t flavors) noexcept {
    if (task != mach_task_self()) return KERN_INVALID_TASK;
    return get(&taskRegistrations, mask, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_swap_exception_ports(thread_act_t thread, exception_mask_t mask, mach_port_t port,
                                          exception_behavior_t behavior, thread_state_flavor_t flavor,
                                          exception_mask_array_t masks, mach_msg_type_number_t* count,
                                          exception_port_array_t ports, exception_behavior_array_t behaviors,
                                          exception_flavor_array_t flavors) noexcept {
    // The thread must be live in this process; its slot is made on first use.
    if (!isThreadOfProcess(thread) || !count) return KERN_INVALID_ARGUMENT;
    Registrations* registrations = registrationsOfThread(thread, true);
    if (!registrations) return KERN_RESOURCE_SHORTAGE;
    return swap(*registrations, mask, port, behavior, flavor, masks, count, ports, behaviors, flavors);
}

kern_return_t thread_get_exception_ports(thread_act_t thread, exception_mask_t mask,
                                         exception_mask_array_t masks, mach_msg_type_number_t* count,
                                         exception_port_array_t ports, exception_behavior_array_t behaviors,
                                         exception_flavor_array_t flavors) noexcept {
    if (!isThreadOfProcess(thread)) return KERN_INVALID_ARGUMENT;
    // A thread without a slot is not given one here; it answers as having no registrations.
    return get(registrationsOfThread(thread, false), mask, masks, count, ports, behaviors, flavors);
}

kern_return_t exception_raise(mach_port_t port, mach_port_t thread, mach_port_t task,
                              exception_type_t exception, exception_data_t code,
                              mach_msg_type_number_t code_count) noexcept {
    // Fields in RaiseRequest's order: identity without state, 4-byte codes, and no waiting for a
    // reply port, so a shortage of names fails the call.
    return raise({port, kExceptionRaiseId, true, false, thread, task, exception, code, 4, code_count, nullptr,
                  nullptr, 0, nullptr, nullptr, false});
}

kern_return_t exception_raise_state(mach_port_t port, exception_type_t exception, exception_data_t code,
                                    mach_msg_type_number_t code_count, int* flavor, thread_state_t old_state,
                                    mach_msg_type_number_t old_state_count, thread_state_t new_state,
                                    mach_msg_type_number_t* new_state_count) noexcept {
    // State without identity: no thread or task is sent.
    return raise({port, kExceptionRaiseStateId, false, true, MACH_PORT_NULL, MACH_PORT_NULL, exception, code,
                  4, code_count, flavor, old_state, old_state_count, new_state, new_state_count, false});
}

kern_return_t exception_raise_state_identity(mach_port_t port, mach_port_t thread, mach_port_t task,
                                             exception_type_t exception, exception_data_t code,
                                             mach_msg_type_number_t code_count, int* flavor,
                                             thread_state_t old_state, mach_msg_type_number_t old_state_count,
                                             thread_state_t new_state,
                                             mach_msg_type_number_t* new_state_count) noexcept {
    return raise({port, kExceptionRaiseStateIdentityId, true, true, thread, task, exception, code, 4,
                  code_count, flavor, old_state, old_state_count, new_state, new_state_count, false});
}

kern_return_t mach_exception_raise(mach_port_t port, mach_port_t thread, mach_port_t task,
                                   exception_type_t exception, mach_exception_data_t code,
                                   mach_msg_type_number_t code_count) noexcept {
    // As exception_raise, with 8-byte codes.
    return raise({port, kMachExceptionRaiseId, true, false, thread, task, exception, code, 8, code_count,
                  nullptr, nullptr, 0, nullptr, nullptr, false});
}

kern_return_t mach_exception_raise_state(mach_port_t port, exception_type_t exception,
                                         mach_exception_data_t code, mach_msg_type_number_t code_count,
                                         int* flavor, thread_state_t old_state,
                                         mach_msg_type_number_t old_state_count, thread_state_t new_state,
                                         mach_msg_type_number_t* new_state_count) noexcept {
    return raise({port, kMachExceptionRaiseStateId, false, true, MACH_PORT_NULL, MACH_PORT_NULL, exception,
                  code, 8, code_count, flavor, old_state, old_state_count, new_state, new_state_count,
                  false});
}

kern_return_t mach_exception_raise_state_identity(mach_port_t port, mach_port_t thread, mach_port_t task,
                                                  exception_type_t exception, mach_exception_data_t code,
                                                  mach_msg_type_number_t code_count, int* flavor,
                                                  thread_state_t old_state,
                                                  mach_msg_type_number_t old_state_count,
                                                  thread_state_t new_state,
                                                  mach_msg_type_number_t* new_state_count) noexcept {
    return raise({port, kMachExceptionRaiseStateIdentityId, true, true, thread, task, exception, code, 8,
                  code_count, flavor, old_state, old_state_count, new_state, new_state_count, false});
}
