#include "crash_reporter/dzcrash_fatal_signal.h"

#include <atomic>
#include <cstdlib>

#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/async/dzcrash_async_thread_state.h"
#include "crash_reporter/async/dzcrash_image_list.h"
#include "crash_reporter/async/dzcrash_signal.h"
#include "crash_reporter/dzcrash_crash_context.h"
#include "platform/mach/fault_context.h"

namespace {

std::atomic<uint8_t> exceptionHandled{0};

// A fault of the very code writing the report ends the process as the fault would without it.
void restoreDefaultActions() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal : kDZCrashFatalSignals) sigaction(signal, &fallback, nullptr);
}

}  // namespace

bool dzcrash_fatal_signal_callback(int, siginfo_t* info, ucontext_t* uap, void* context,
                                   dzcrash_signal_handler_callback*) noexcept {
    auto* crash = static_cast<dzcrash_crash_context*>(context);
    const thread_t self = dzcrash_thread_self();
    switch (dzcrash_claim_report(crash, self, self)) {
        case dzcrash_report_claim::owned:
            break;
        case dzcrash_report_claim::again:
            restoreDefaultActions();
            return false;
        case dzcrash_report_claim::waiting:
            // Shown in the report as it stood at its own fault, not inside this handler.
            mach_fault_context_publish(uap);
            dzcrash_wait_for_report_owner();
    }
    dzcrash_async_thread_state state;
    dzcrash_async_thread_state_from_mcontext(&state, &uap->uc_mcontext);
    // A signal sent by a process (kill, raise, abort) carries the sender's pid and uid where a fault
    // carries its address; only the kernel's own codes are above 0.
    const uint64_t address = info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    const dzcrash_log_writer_signal record{dzcrash_signal_from_host(info->si_signo, info->si_code), address,
                                           nullptr};
    // Whether or not the report could be written: what the callback saves (the logs of the last
    // moments) is worth having without the report too.
    dzcrash_write_report_file(&crash->writer, crash->report_path, dzcrash_shared_image_list(),
                              dzcrash_thread_self(), &state, &record);
    dzcrash_run_post_crash_callback(info, uap);
    // Unhandled, the signal is raised again by the entry and ends the process: a fault that would
    // not come back (a trap) as much as one that would.
    return false;
}

bool dzcrash_mach_mode_signal_callback(int signal, siginfo_t* info, ucontext_t* uap, void* context,
                                       dzcrash_signal_handler_callback* next) noexcept {
    // Only the kernel's own codes are above 0: a fault, where kill and raise leave 0 or less.
    if (signal == SIGABRT || info->si_code > 0)
        return dzcrash_fatal_signal_callback(signal, info, uap, context, next);
    return dzcrash_signal_handler_next(next, signal, info, uap);
}

void dzcrash_uncaught_nsexception_handler(const ExceptionRecord& exception) {
    uint8_t expected = 0;
    if (!exceptionHandled.compare_exchange_strong(expected, 1)) return;
    dzcrash_log_writer_set_exception(&dzcrash_shared_crash_context()->writer, exception);
    abort();
}
