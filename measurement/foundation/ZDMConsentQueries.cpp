#include "measurement/foundation/ZDMConsentQueries.h"

#include <memory>
#include <mutex>

namespace {
// Held by shared pointer: every event asks both questions, and a copy of the pointer costs less than
// a copy of the function; the function asked may be replaced while it runs.
using Query = std::shared_ptr<const std::function<bool()>>;

struct Queries {
    std::mutex mutex;
    Query adStorage;
    Query analyticsStorage;
};

Queries& queries() {
    static Queries* shared = new Queries;  // never destroyed: queue blocks may ask during exit
    return *shared;
}

bool ask(Query Queries::*which) {
    Query query;
    {
        std::lock_guard lock(queries().mutex);
        query = queries().*which;
    }
    return query && (*query)();
}

Query held(std::function<bool()> query) {
    return query ? std::make_shared<const std::function<bool()>>(std::move(query)) : nullptr;
}
}  // namespace

bool ZDMIsAdStorageDenied() {
    return ask(&Queries::adStorage);
}

bool ZDMIsAnalyticsStorageDenied() {
    return ask(&Queries::analyticsStorage);
}

void ZDMInstallConsentQueries(std::function<bool()> isAdStorageDenied,
                              std::function<bool()> isAnalyticsStorageDenied) {
    Query adStorage = held(std::move(isAdStorageDenied));
    Query analyticsStorage = held(std::move(isAnalyticsStorageDenied));
    std::lock_guard lock(queries().mutex);
    queries().adStorage = std::move(adStorage);
    queries().analyticsStorage = std::move(analyticsStorage);
}
