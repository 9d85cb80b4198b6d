/*
 * Posts work to queues: to the main thread without waiting, or to a given queue while waiting, up
 * to a time limit, for the work to report that it finished.
 */
#include "DudIzizoz/Internals/Util/DIZDispatcherUtil.h"

#include "platform/dispatch/BoundedWait.h"
#include "platform/dispatch/DispatchQueue.h"

void DIZDispatcherUtil::performBlockOnMainThread(std::function<void()> block) {
    DispatchQueue::main()->async(std::move(block));
}

bool DIZDispatcherUtil::dispatchSyncWithTimeout(double seconds, const std::shared_ptr<DispatchQueue>& queue,
                                                std::function<void()> block) {
    return BoundedWait<bool>::await(seconds,
                                    [&](BoundedWait<bool>::Answer finished) {
                                        // The answer is given only after block returns, so any
                                        // value means it ran to the end; a wait that ends first
                                        // yields none and has_value() gives false.
                                        queue->async([finished, block = std::move(block)] {
                                            block();
                                            finished(true);
                                        });
                                    })
        .has_value();
}
