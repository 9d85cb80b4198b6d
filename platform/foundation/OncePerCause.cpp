/*
 * Remembers every cause asked about in this process in one mutex-guarded set, so firstTimeFor
 * answers true only on a cause's first insertion.
 */
#include "platform/foundation/OncePerCause.h"

#include <mutex>
#include <set>

#include "platform/foundation/SharedInstance.h"

namespace {
struct Causes {
    std::mutex mutex;
    std::set<std::string> seen;
};
constinit SharedInstance<Causes> sharedCauses;
}  // namespace

bool firstTimeFor(const std::string& cause) {
    const auto causes = sharedCauses.get();
    std::lock_guard lock(causes->mutex);
    return causes->seen.insert(cause).second;
}
