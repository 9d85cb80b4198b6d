#pragma once
// What crash time needs of the enabled reporter, in one process-wide record that the signal path
// reads without touching any object: the writer state prepared at enable, the pending report's
// path, the exception ports registered before the reporter's, and the callback the application runs once a
// report is on disk. Filled from ordinary code before a crash; read at crash time without locks.
#include <signal.h>
#include <ucontext.h>

#include "crash_reporter/dzcrash_log_writer.h"
#include "crash_reporter/dzcrash_mach_exception.h"

struct dzcrash_crash_context {
    dzcrash_log_writer_state writer;
    // NUL-terminated, copied at enable; null until then.
    char* report_path;
    // The exception ports the reporter replaced (Mach mode), all zero when there were none.
    dzcrash_mach_exception_port_set previous_mach_ports;
    // The thread whose crash owns the report, 0 until one crashes; read and written with atomic
    // builtins, as the record is plain memory.
    uint32_t report_owner;
    // The thread writing that report: the crashed thread itself on the signal road, the exception
    // server's on the Mach road. Same access as the owner.
    uint32_t report_writer;
};

dzcrash_crash_context* dzcrash_shared_crash_context() noexcept;

// The first crash owns the report: a crash of another thread must neither start a report of its
// own (it would truncate the file) nor end the process while the first one is written.
// A crash of the thread writing the report (in the writer, or in the post-crash callback) can wait
// for nobody: it ends the process with what was written.
enum class dzcrash_report_claim {
    owned,    // `crashed` is the first: `writer` writes its report
    again,    // `crashed` owns the report already, or writes it, and crashed once more
    waiting,  // another thread's crash owns it
};
dzcrash_report_claim dzcrash_claim_report(dzcrash_crash_context* context, thread_t crashed,
                                          thread_t writer) noexcept;
// For a crash that does not own the report: waits for good, while the owner writes its report and
// ends the process. Async-signal-safe.
[[noreturn]] void dzcrash_wait_for_report_owner() noexcept;

// Runs at crash time once the report was written, or could not be, with the signal as the handler
// received it.
using dzcrash_post_crash_callback_t = void (*)(siginfo_t* info, ucontext_t* uap, void* context);
void dzcrash_set_post_crash_callback(dzcrash_post_crash_callback_t callback, void* context) noexcept;
// Calls the callback when one is set. Async-signal-safe.
void dzcrash_run_post_crash_callback(siginfo_t* info, ucontext_t* uap) noexcept;
