#pragma once
// The crash-time log buffer: 60 slots holding the archives of logs that a channel has prepared and
// not yet finished enqueueing, and the writer that saves every slot to its own file from inside the
// crash reporter's handler. Ordinary code changes the slots under the crash service's lock; the
// writer takes no lock and allocates nothing. The handler may run while other threads go on (the
// reporter lets them run again once its report is written) or on a thread interrupted inside a
// change, so each slot says by an atomic state who may touch its bytes: the writer reads a slot only
// once it has claimed it, and a change never begins, nor ends, while the writer holds it.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class DIZCrashesBufferedLog {
  public:
    std::string bufferPath;       // absolute
    std::string buffer;           // keyed-archive bytes of the log; empty: the slot is free
    std::string targetTokenPath;  // absolute
    std::string targetToken;      // the encrypted token text, or empty
    std::string internalId;       // the channel's id of the log; never read at crash time
    double timestamp = 0;         // seconds since 1970 when filled; not read while free

    // Ordinary code, under the crash service's lock: runs `change` on the slot's log fields (all but
    // the paths). A crash-time write meanwhile, on this thread or another, saves the slot as free:
    // its buffer file is emptied and nothing of the half-made log is read.
    template <class Change>
    void changeLog(Change&& change) {
        take(kChanging);
        change(*this);
        publish(kChanging);
    }
    // Ordinary code, under the crash service's lock: sets the paths and frees the slot. A crash-time
    // write meanwhile leaves the slot's files alone, since it has no path it could trust. `waiting`:
    // the buffer file holds a log an earlier run left, not yet replayed.
    void reset(std::string newBufferPath, std::string newTargetTokenPath, bool waiting = false);

    // While the slot's file holds an earlier run's log that waits for its replay, the slot takes no
    // log of this run and a crash-time write leaves its files as they are: the files are the only
    // copy of that log until the replay has stored it.
    bool waiting() const { return waiting_.load(); }
    // Ordinary code, once the waiting log is stored and its files emptied.
    void endWaiting() { waiting_.store(false); }

    // Crash time: writes the slot's files as the slot stands, unless it is being reset or written
    // already. Never waits.
    void save() noexcept;

  private:
    enum : uint32_t {
        kFree = 0,
        kHeld = 1,
        kChanging = 2,   // the log fields are being changed; the paths hold
        kResetting = 3,  // the paths are being changed too
        kSaving = 4,     // added to a free, held or changing slot while the crash-time writer has it
    };
    // Waits out a crash-time write (it ends without waiting for anything), then claims the slot.
    void take(uint32_t claim);
    // Ends the claim: the slot is held or free by its bytes, once no crash-time write reads it.
    void publish(uint32_t claim);

    std::atomic<uint32_t> state_{kFree};
    std::atomic<bool> waiting_{false};
};

inline constexpr size_t kDIZCrashesLogBufferSize = 60;

// The slots, made before main and never destroyed: a thread still buffering while the process
// exits, or a crash during exit, finds them whole.
extern DIZCrashesBufferedLog* const diz_log_buffer;

// Set to 1 by the crash-time writer before it writes anything, and never back: from then on a slot
// that is freed has its file removed, so the next run does not replay a log this run completed.
extern std::atomic<uint8_t> diz_log_buffer_saved;

// Crash time: sets the flag, then writes every slot's bytes to its buffer file (a free slot
// truncates its file, unless it waits for its replay) and a slot's token, when it has one, to its token file.
void diz_save_log_buffer() noexcept;
// Replaces the file at `path` with `bytes`, by open, write and close only; a file that cannot be
// opened is skipped silently.
void diz_write_log_buffer_file(const std::string& bytes, const std::string& path) noexcept;
// The crash reporter's post-crash callback: it runs after the report is written.
void diz_save_log_buffer_callback(siginfo_t* info, ucontext_t* uap, void* context);
