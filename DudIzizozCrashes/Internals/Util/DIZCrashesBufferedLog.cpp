/*
 * Implements the slot states and the crash-time writer: take and publish bracket every ordinary
 * change with compare-and-swap loops on state_, and save adds kSaving before it reads a slot and
 * removes it afterwards. The crash-time pass raises diz_log_buffer_saved and then saves the slots
 * in index order, writing files with open, write and close only.
 */
#include "DudIzizozCrashes/Internals/Util/DIZCrashesBufferedLog.h"

#include <fcntl.h>
#include <sched.h>

#include "crash_reporter/format/dzcrash_report_sink.h"

DIZCrashesBufferedLog* const diz_log_buffer = new DIZCrashesBufferedLog[kDIZCrashesLogBufferSize];

std::atomic<uint8_t> diz_log_buffer_saved{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the flag is set inside a signal handler");

void diz_write_log_buffer_file(const std::string& bytes, const std::string& path) noexcept {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    // The sink goes on after a short or interrupted write: a cut archive could not be read back at
    // the next start, and the log would be lost after all.
    dzcrash_report_sink sink;
    dzcrash_report_sink_init(&sink, fd, 0);
    dzcrash_report_sink_write(&sink, bytes.data(), bytes.size());
    dzcrash_report_sink_close(&sink);
}

void DIZCrashesBufferedLog::take(uint32_t claim) {
    // Starts from the current state with kSaving cleared; a failed exchange reloads expected with
    // the actual state and the loop retries. Only a set kSaving bit makes it yield, stripping the
    // bit so the claim lands once the writer is done.
    uint32_t expected = state_.load() & ~kSaving;
    while (!state_.compare_exchange_weak(expected, claim)) {
        if (expected & kSaving) {
            sched_yield();
            expected &= ~kSaving;
        }
    }
}

void DIZCrashesBufferedLog::publish(uint32_t claim) {
    // Decided by the bytes the change left: an emptied buffer frees the slot, any other content
    // leaves it held.
    const uint32_t published = buffer.empty() ? kFree : kHeld;
    uint32_t expected = claim;
    // The exchange succeeds only from exactly claim, so while the writer has added kSaving this
    // waits, and the state never changes under a running write.
    while (!state_.compare_exchange_weak(expected, published)) {
        if (expected & kSaving) sched_yield();
        expected = claim;
    }
}

void DIZCrashesBufferedLog::reset(std::string newBufferPath, std::string newTargetTokenPath, bool waiting) {
    take(kResetting);
    waiting_.store(waiting);
    bufferPath = std::move(newBufferPath);
    targetTokenPath = std::move(newTargetTokenPath);
    buffer.clear();
    targetToken.clear();
    internalId.clear();
    timestamp = 0;
    publish(kResetting);
}

void DIZCrashesBufferedLog::save() noexcept {
    uint32_t found = state_.load();
    do {
        // A slot mid-reset has no path to trust, and one already carrying kSaving belongs to
        // another writer; either way the writer returns at once instead of waiting.
        if (found == kResetting || (found & kSaving)) return;
    } while (!state_.compare_exchange_weak(found, found | kSaving));
    // Only a held slot has its bytes written. A free slot, or one in kChanging whose half-made log
    // must not be read, gets its buffer file emptied instead, unless it waits for a replay.
    if (found == kHeld) {
        diz_write_log_buffer_file(buffer, bufferPath);
        if (!targetToken.empty()) diz_write_log_buffer_file(targetToken, targetTokenPath);
    } else if (!waiting_.load()) {
        diz_write_log_buffer_file(std::string(), bufferPath);
    }
    // Removing only the bit restores the state seen when it was added, which is the value take and
    // publish spin for.
    state_.fetch_and(~kSaving);
}

void diz_save_log_buffer() noexcept {
    // Raised before any file is touched.
    diz_log_buffer_saved.store(1);
    for (size_t i = 0; i < kDIZCrashesLogBufferSize; ++i) diz_log_buffer[i].save();
}

void diz_save_log_buffer_callback(siginfo_t*, ucontext_t*, void*) {
    diz_save_log_buffer();
}
