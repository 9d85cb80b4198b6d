#pragma once
// A count of the work in progress off the main thread: blocks queued to or running on the serial
// and global queues, and whatever else declares itself (a URL transfer, from its start until its
// outcome is handed to its queue). A caller that drives the process step by step waits for it to
// reach zero, so that what one step set off has finished before the next step looks.
#include <functional>

namespace BackgroundActivity {
// Counts work that nobody waits for (a block queued with `async`, a transfer); false, counting
// nothing, once the process has ended its work (settleBeforeExit). A queue then drops the block,
// since the exit handlers and the destructors of static objects free what it would use; a transfer
// goes uncounted, and its outcome, handed to a queue, is dropped there.
[[nodiscard]] bool begin();
// Counts work that a caller waits for (a `sync`): it runs whenever it is asked for.
void beginWaitedFor();
void end();
// Waits at most `seconds` of real time; true when nothing is in progress.
bool waitUntilIdle(double seconds);
// On the main thread: runs the main queue's blocks while it waits, until neither the main queue
// nor the background has work left or `seconds` of real time have passed; true when settled.
bool waitUntilSettled(double seconds);
// Called by the main queue for each block queued to it, so that a settling wait runs it at once.
void noteMainQueueWork();
// For a process that ends normally, on its main thread, just before it exits: lets the background
// settle within `seconds`. Work still running after that may be inside a library whose exit
// handlers would free what it uses (the crypto library frees its locks), so the process then ends
// at once with `status`, its output flushed, without running exit handlers; `beforeEndingUnsettled`
// runs on this thread just before, to say what the work still in progress leaves undone. Returns
// when settled, and from then on no work that nobody waits for starts (a timer that fires, a block
// queued by an exit handler): `begin` refuses it.
void settleBeforeExit(int status, double seconds,
                      const std::function<void()>& beforeEndingUnsettled = nullptr);
}  // namespace BackgroundActivity
