#include <memory>
#include <mutex>

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"

namespace {

// Every stored log is read with these, and classes are added only at start: each change makes new
// ones, so that a read takes them without copying.
struct ArchivingState {
    std::mutex lock;
    std::shared_ptr<const ArchiveClassList> allowedClasses = std::make_shared<ArchiveClassList>();
    std::shared_ptr<const UnarchiveOptions> options = std::make_shared<UnarchiveOptions>();
};

// Never destroyed: a flush timer's work reads stored logs back while the process may be exiting.
ArchivingState& archiving() {
    static ArchivingState* state = new ArchivingState;
    return *state;
}

}  // namespace

std::optional<Data> DIZUtility::archiveKeyedData(const Archived& object) {
    if (object.isNull()) return std::nullopt;
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(object, true, &error);
    if (!data) DIZLogError(kDIZLogTag, "Archiving NSData failed with error: %@", error.description);
    return data;
}

std::optional<Archived> DIZUtility::unarchiveKeyedData(const std::optional<Data>& data) {
    if (!data) return std::nullopt;
    std::shared_ptr<const ArchiveClassList> classes;
    std::shared_ptr<const UnarchiveOptions> options;
    {
        std::lock_guard guard(archiving().lock);
        classes = archiving().allowedClasses;
        options = archiving().options;
    }
    Error error;
    auto object = KeyedUnarchiver::unarchivedObject(*data, *classes, &error, *options);
    if (!object) DIZLogError(kDIZLogTag, "Unarchiving NSData failed with error: %@", error.description);
    return object;
}

void DIZUtility::addAllowedClasses(const ArchiveClassList& classes) {
    std::lock_guard guard(archiving().lock);
    auto allowed = std::make_shared<ArchiveClassList>(*archiving().allowedClasses);
    allowed->insert(allowed->end(), classes.begin(), classes.end());
    archiving().allowedClasses = std::move(allowed);
}

void DIZUtility::addMigrationClasses(const std::map<std::string, std::string>& classes) {
    std::lock_guard guard(archiving().lock);
    auto options = std::make_shared<UnarchiveOptions>(*archiving().options);
    for (const auto& [oldName, newName] : classes) options->renamedClasses[oldName] = newName;
    archiving().options = std::move(options);
}
