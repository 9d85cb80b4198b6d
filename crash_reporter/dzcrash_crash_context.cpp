#include "crash_reporter/dzcrash_crash_context.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

dzcrash_crash_context crashContext{};

// Both halves are set together from ordinary code, long before a crash reads them; a crash that
// races a change sees an old or a new callback, each with a context it was given with.
struct PostCrashCallback {
    std::atomic<dzcrash_post_crash_callback_t> callback{nullptr};
    std::atomic<void*> context{nullptr};
};
PostCrashCallback postCrash;

}  // namespace

dzcrash_crash_context* dzcrash_shared_crash_context() noexcept {
    return &crashContext;
}

dzcrash_report_claim dzcrash_claim_report(dzcrash_crash_context* context, thread_t crashed,
                                          thread_t writer) noexcept {
    uint32_t owner = 0;
    if (__atomic_compare_exchange_n(&context->report_owner, &owner, crashed, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&context->report_writer, writer, __ATOMIC_RELEASE);
        return dzcrash_report_claim::owned;
    }
    const bool writing = __atomic_load_n(&context->report_writer, __ATOMIC_ACQUIRE) == crashed;
    return owner == crashed || writing ? dzcrash_report_claim::again : dzcrash_report_claim::waiting;
}

void dzcrash_wait_for_report_owner() noexcept {
    // A word nobody changes: the wait ends only with the process.
    static uint32_t never = 0;
    for (;;) syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void dzcrash_set_post_crash_callback(dzcrash_post_crash_callback_t callback, void* context) noexcept {
    postCrash.callback.store(nullptr);
    postCrash.context.store(context);
    postCrash.callback.store(callback);
}

void dzcrash_run_post_crash_callback(siginfo_t* info, ucontext_t* uap) noexcept {
    const dzcrash_post_crash_callback_t callback = postCrash.callback.load();
    if (callback) callback(info, uap, postCrash.context.load());
}
