/*
 * Turns a Mach exception that the exception server received into a crash report. The callback
 * first offers the exception to the ports registered before the reporter. Only when none of them
 * answers does it map the exception to a report signal, claim the report and write it through the
 * log writer from a captured thread state. It then hands the post-crash callback a siginfo in host
 * numbering and an all-zero machine state, and answers failure. The mask function chooses which
 * exception types are registered at all.
 */
#include "crash_reporter/dzcrash_mach_exception.h"

#include <signal.h>

#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/async/dzcrash_async_thread_state.h"
#include "crash_reporter/async/dzcrash_image_list.h"
#include "crash_reporter/dzcrash_crash_context.h"

namespace {

// Signal numbers of the report's table.
enum : int {
    kReportSIGILL = 4,
    kReportSIGTRAP = 5,
    kReportSIGABRT = 6,
    // The kHost table has no entry for SIGEMT, so hostSignal(7) falls through and returns 7
    // unchanged.
    kReportSIGEMT = 7,
    kReportSIGFPE = 8,
    kReportSIGKILL = 9,
    kReportSIGBUS = 10,
    kReportSIGSEGV = 11,
    kReportSIGSYS = 12,
    kReportSIGPIPE = 13,
};

// The host's number of a report signal, for the siginfo the post-crash callback gets; the report's
// own where the host has no such signal.
int hostSignal(int report) {
    // Pairs each report number with the host's number for that signal.
    constexpr struct {
        int report;
        int host;
    } kHost[] = {{kReportSIGILL, SIGILL},   {kReportSIGTRAP, SIGTRAP}, {kReportSIGABRT, SIGABRT},
                 {kReportSIGFPE, SIGFPE},   {kReportSIGKILL, SIGKILL}, {kReportSIGBUS, SIGBUS},
                 {kReportSIGSEGV, SIGSEGV}, {kReportSIGSYS, SIGSYS},   {kReportSIGPIPE, SIGPIPE}};
    for (const auto& entry : kHost) {
        if (entry.report == report) return entry.host;
    }
    // A report number that no entry matches is passed through as it stands.
    return report;
}

// The signal code of the processor's exception code, as the signal road reports the same fault on
// this host; 0 (the "NOOP" code) where the exception code does not tell.
int illegalInstructionCode(mach_exception_data_type_t code) {
    constexpr mach_exception_data_type_t kI386InvalidOperand = 1;  // EXC_I386_INVOP
    constexpr int kIllegalOperand = 4;                             // ILL_ILLOPN
    // Only the invalid-operand code maps: code 1 gives 4, and any other code gives 0.
    return code == kI386InvalidOperand ? kIllegalOperand : 0;
}

int arithmeticCode(mach_exception_data_type_t code) {
    constexpr mach_exception_data_type_t kI386Divide = 1;    // EXC_I386_DIV
    constexpr mach_exception_data_type_t kI386Overflow = 2;  // EXC_I386_INTO
    constexpr int kIntegerDivide = 7;                        // FPE_INTDIV
    constexpr int kIntegerOverflow = 8;                      // FPE_INTOVF
    // Code 1 gives 7 and code 2 gives 8; any other code gives 0.
    return code == kI386Divide ? kIntegerDivide : code == kI386Overflow ? kIntegerOverflow : 0;
}

// Carries the callback's crash context, faulting thread and signal record through the void*
// context of dzcrash_async_thread_state_capture_current to writeFromServerThread. It points into
// the callback's stack frame.
struct MachWrite {
    dzcrash_crash_context* crash;
    thread_t thread;
    const dzcrash_log_writer_signal* signal;
};

// `state` is the captured state of the thread running the callback, while write->thread names the
// faulting thread. Per the writer's header, that state is written as the crashed thread only when
// it is the thread named.
dzcrash_error_t writeFromServerThread(dzcrash_async_thread_state* state, void* context) {
    auto* write = static_cast<MachWrite*>(context);
    return dzcrash_write_report_file(&write->crash->writer, write->crash->report_path,
                                     dzcrash_shared_image_list(), write->thread, state, write->signal);
}

// The machine state the post-crash callback is handed on this road: there is none of the faulting
// thread's to give, so it is all zero.
constexpr size_t kMachineStateSize = 712;
// Static storage, so it starts zeroed, and nothing shown writes to it.
alignas(16) uint8_t zeroMachineState[kMachineStateSize];

}  // namespace

exception_mask_t dzcrash_mach_exception_mask(const DZCrashHostInfo* host) noexcept {
    const exception_mask_t mask = EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC |
                                  EXC_MASK_SOFTWARE | EXC_MASK_BREAKPOINT;
    // A null host, or a Darwin major version below 13, gets the mask without EXC_MASK_GUARD.
    return host && host->darwinVersion().major >= 13 ? mask | EXC_MASK_GUARD : mask;
}

bool dzcrash_mach_exception_to_signal(exception_type_t type, const mach_exception_data_type_t* codes,
                                      mach_msg_type_number_t code_count, dzcrash_mach_signal* out) noexcept {
    // Two codes are needed because codes[1] becomes the fault address. The range check also keeps
    // guard exceptions out.
    if (code_count < 2 || type < EXC_BAD_ACCESS || type > EXC_BREAKPOINT) return false;
    int signal = 0;
    int code = 0;
    switch (type) {
        case EXC_BAD_ACCESS:
            // KERN_INVALID_ADDRESS gives SIGSEGV with code 1; any other kernel code gives SIGBUS
            // with code 2.
            signal = codes[0] == KERN_INVALID_ADDRESS ? kReportSIGSEGV : kReportSIGBUS;
            code = codes[0] == KERN_INVALID_ADDRESS ? 1 : 2;  // SEGV_MAPERR, BUS_ADRERR
            break;
        case EXC_BAD_INSTRUCTION:
            signal = kReportSIGILL;
            code = illegalInstructionCode(codes[0]);
            break;
        case EXC_ARITHMETIC:
            signal = kReportSIGFPE;
            code = arithmeticCode(codes[0]);
            break;
        // Emulation faults keep code 0.
        case EXC_EMULATION:
            signal = kReportSIGEMT;
            break;
        case EXC_SOFTWARE:
            // Three specific values of codes[0] select SYS, PIPE or KILL; every other value is
            // reported as an abort, with code 0.
            signal = codes[0] == 0x10000   ? kReportSIGSYS
                     : codes[0] == 0x10001 ? kReportSIGPIPE
                     : codes[0] == 0x10003 ? kReportSIGKILL
                                           : kReportSIGABRT;
            break;
        // After the range check, EXC_BREAKPOINT is the only type left for this branch.
        default:
            signal = kReportSIGTRAP;
            code = 1;  // TRAP_BRKPT
            break;
    }
    *out = {{signal, code, true}, static_cast<uint64_t>(codes[1])};
    return true;
}

kern_return_t dzcrash_mach_exception_forward(task_t task, thread_t thread, exception_type_t type,
                                             const mach_exception_data_type_t* codes,
                                             mach_msg_type_number_t code_count,
                                             const dzcrash_mach_exception_port_set* previous) noexcept {
    // The type is checked before it is shifted into a mask bit. More than two codes are refused
    // because the wide and narrow code arrays hold two each.
    if (type < 0 || type >= EXC_TYPES_COUNT || code_count > 2) return KERN_FAILURE;
    const uint32_t bit = 1u << type;
    // `found` starts at `count`, which means no port matched.
    uint32_t found = previous->count;
    // The loop is also bounded by EXC_TYPES_COUNT, because a larger `count` would otherwise index
    // past the fixed arrays.
    for (uint32_t i = 0; i < previous->count && i < EXC_TYPES_COUNT; ++i) {
        if (MACH_PORT_VALID(previous->ports[i]) && (previous->masks[i] & bit) != 0) {
            found = i;
            break;
        }
    }
    if (found >= previous->count || found >= EXC_TYPES_COUNT) return KERN_FAILURE;
    const mach_port_t port = previous->ports[found];
    // The MACH_EXCEPTION_CODES bit selects 64-bit codes. It is stripped so that the plain
    // behaviour can be switched on.
    const bool wide = (previous->behaviors[found] & MACH_EXCEPTION_CODES) != 0;
    const exception_behavior_t behavior = previous->behaviors[found] & ~MACH_EXCEPTION_CODES;
    int flavor = previous->flavors[found];

    natural_t state[THREAD_STATE_MAX];
    mach_msg_type_number_t stateCount = THREAD_STATE_MAX;
    // Only the state behaviours send the thread's state. A failed read is returned without
    // offering the exception to the port.
    if (behavior != EXCEPTION_DEFAULT) {
        const kern_return_t read = thread_get_state(thread, flavor, state, &stateCount);
        if (read != KERN_SUCCESS) return read;
    }
    mach_exception_data_type_t wideCodes[2] = {};
    exception_data_type_t narrowCodes[2] = {};
    for (mach_msg_type_number_t i = 0; i < code_count; ++i) {
        wideCodes[i] = codes[i];
        // Narrow ports receive each code truncated to exception_data_type_t.
        narrowCodes[i] = static_cast<exception_data_type_t>(codes[i]);
    }
    // The state the port answers with is written back into `state`, which is not applied to the
    // thread here.
    mach_msg_type_number_t newCount = THREAD_STATE_MAX;
    switch (behavior) {
        case EXCEPTION_DEFAULT:
            return wide ? mach_exception_raise(port, thread, task, type, wideCodes, code_count)
                        : exception_raise(port, thread, task, type, narrowCodes, code_count);
        case EXCEPTION_STATE:
            return wide ? mach_exception_raise_state(port, type, wideCodes, code_count, &flavor, state,
                                                     stateCount, state, &newCount)
                        : exception_raise_state(port, type, narrowCodes, code_count, &flavor, state,
                                                stateCount, state, &newCount);
        case EXCEPTION_STATE_IDENTITY:
            return wide ? mach_exception_raise_state_identity(port, thread, task, type, wideCodes, code_count,
                                                              &flavor, state, stateCount, state, &newCount)
                        : exception_raise_state_identity(port, thread, task, type, narrowCodes, code_count,
                                                         &flavor, state, stateCount, state, &newCount);
        // A behaviour outside these three counts as not handled, so the callback goes on to
        // report.
        default:
            return KERN_FAILURE;
    }
}

kern_return_t dzcrash_mach_exception_callback(task_t task, thread_t thread, exception_type_t type,
                                              mach_exception_data_t codes, mach_msg_type_number_t code_count,
                                              void* context) noexcept {
    auto* crash = static_cast<dzcrash_crash_context*>(context);
    // A previous handler that answers success takes the exception, and no report is written.
    if (dzcrash_mach_exception_forward(task, thread, type, codes, code_count, &crash->previous_mach_ports) ==
        KERN_SUCCESS) {
        return KERN_SUCCESS;
    }
    dzcrash_mach_signal mapped;
    // An exception with no signal mapping, such as a guard exception, is answered with failure and
    // gets no report.
    if (!dzcrash_mach_exception_to_signal(type, codes, code_count, &mapped)) return KERN_FAILURE;
    // `again` answers failure without writing. If the wait returns, control falls through to the
    // write below.
    switch (dzcrash_claim_report(crash, thread, dzcrash_thread_self())) {
        case dzcrash_report_claim::owned:
            break;
        case dzcrash_report_claim::again:
            return KERN_FAILURE;
        case dzcrash_report_claim::waiting:
            // Unanswered, the faulting thread waits too, while the owner's report is written and
            // its crash ends the process.
            dzcrash_wait_for_report_owner();
    }

    // The exception record refers to the server's own codes buffer. The record and the write
    // arguments live on this frame for the duration of the capture call.
    const dzcrash_log_writer_mach_exception exception{static_cast<uint64_t>(type), codes, code_count};
    const dzcrash_log_writer_signal record{mapped.signal, mapped.address, &exception};
    MachWrite write{crash, thread, &record};
    // Whether or not the report could be written, the post-crash callback runs: what it saves is
    // worth having without the report too.
    dzcrash_async_thread_state_capture_current(writeFromServerThread, &write);
    siginfo_t info{};
    // The report's SIGEMT number reaches the callback unchanged, because hostSignal has no mapping
    // for it.
    info.si_signo = hostSignal(mapped.signal.signal);
    info.si_code = mapped.signal.code;
    info.si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(mapped.address));
    ucontext_t uap{};
    // fpregs points at the zeroed buffer rather than being left null.
    uap.uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(zeroMachineState);
    dzcrash_run_post_crash_callback(&info, &uap);
    // Failure leaves the exception unhandled, so the fault ends the process.
    return KERN_FAILURE;
}
