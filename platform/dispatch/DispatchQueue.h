#pragma once
// Serial queues with labels (one worker thread each), the concurrent global queue, and the main
// queue, which the main run loop drains. `sync` onto the queue already running the caller runs
// the block inline instead of deadlocking; `sync` onto an idle serial queue runs the block on the
// calling thread too, as that queue's work (it holds the queue for the block's duration), which
// spares two thread switches. The last reference to a serial queue, let go of outside the queue's
// own blocks, returns once every block queued before has run; let go of inside one, the queue ends
// when that block has.
#include <functional>
#include <memory>
#include <string>

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
  public:
    using Block = std::function<void()>;
    // The global queues by the priority of their work; each is its own pool with its own label.
    enum class Priority { Default, Background };
    virtual ~DispatchQueue() = default;

    static std::shared_ptr<DispatchQueue> serial(std::string label);
    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::Default);
    // The queue running the calling code, or null on a thread of no queue. A queue lives as long as
    // a block of it runs, even when the block drops its last reference (its weak references expire
    // then); a block that starts after that is no queue's work and answers null.
    static DispatchQueue* current();
    // The label of that queue, "" on a thread of no queue. A copy kept by the running thread, so it
    // stays valid even when the queue is released inside its own block.
    static std::string currentLabel();
    // True on the main thread, except while it runs a serial queue's block for a `sync`: that block
    // is the queue's work, not the main thread's.
    static bool isMainThread();

    const std::string& label() const { return label_; }
    // A serial or global queue refuses the block once the process has settled before exit
    // (BackgroundActivity::begin): it is let go of unrun before this returns, so that what it holds
    // for a waiter (a bounded wait's answer, an operation's slot) tells the waiter at once.
    virtual void async(Block block) = 0;
    // Runs `block` on this queue and waits for it; inline when called from this queue. What the
    // block throws reaches the caller. The block runs whenever asked, since its caller waits for it;
    // false when a block queued to this serial queue before it was refused, so that the caller is
    // not told that earlier work was done when it was lost.
    virtual bool sync(const Block& block) = 0;
    // Runs `block` on this queue after `delay` seconds of the process clock.
    void after(double delay, Block block);
    // True when the caller is running on this queue.
    virtual bool isCurrent() const = 0;
    // True when no block waits on this queue or runs on it: a snapshot for a caller that drives the
    // process step by step. Timers not yet due are not blocks of the queue.
    virtual bool isIdle() const = 0;

  protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

  private:
    std::string label_;
};

// The main thread's loop: runs the blocks of the main queue and hands on what its descriptor
// sources have to read (a display connection, say), waiting for either.
namespace RunLoop {
// Runs main-queue blocks, and the sources that have something, until neither has; returns how
// many blocks ran. Call on the main thread.
size_t runUntilIdle();
// Runs main-queue blocks and sources, waiting for more, until stop() is called.
void run();
void stop();

// The pass of the main loop that runs now: a number of its own for every main-queue block and every
// hand-on of a source, 0 on the main thread outside them (a test's own steps). Nothing else of the
// process runs during a pass, so what a pass reads of the outside may be kept for the rest of it.
uint64_t currentPass();

// A descriptor the loop waits on besides its queue. `ready` runs on the main thread whenever `fd`
// is readable, and also before every wait: a library that reads ahead of its descriptor (as a
// display connection does while it waits for a reply) keeps what it read where the descriptor no
// longer shows it. Add and remove on the main thread; once removed, `ready` is not called again.
using SourceId = uint64_t;
SourceId addSource(int fd, std::function<void()> ready);
void removeSource(SourceId id);
}  // namespace RunLoop
