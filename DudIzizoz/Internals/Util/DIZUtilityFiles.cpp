/*
 * Confines file operations to a per-app data directory built from the application-support
 * location, the bundle identifier and the SDK identifier, and creates that directory when it is
 * missing. Callers pass relative components, which below turns into full paths and refuses if they
 * are empty, absolute or contain "..", so each path-component method returns nullopt or false on
 * such input. One recursive lock serializes the operations; it has to be recursive because the
 * public methods call one another, and below calls dudIzizozDirectoryURL, while the lock is
 * already held.
 */
#include <fstream>
#include <mutex>

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"

namespace fs = std::filesystem;

namespace {

// A function-local static, so the lock exists at its first use whatever the order of static
// initialization.
std::recursive_mutex& filesLock() {
    static std::recursive_mutex lock;
    return lock;
}

// The component below the data directory; nullopt for an empty one or one that would leave it.
std::optional<fs::path> below(const std::string& pathComponent) {
    fs::path relative(pathComponent);
    if (pathComponent.empty() || relative.is_absolute()) return std::nullopt;
    // Any ".." part is refused, even one that would stay inside the directory, such as "a/../b".
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    // Resolving the directory here also creates it if it is missing.
    return DIZUtility::dudIzizozDirectoryURL() / relative;
}

bool writeFile(const fs::path& file, const Data& contents, bool atomically) {
    if (atomically) return FileLocations::writeFileAtomically(file, contents);
    // A non-atomic write truncates the file in place, so a failure can leave a partial file;
    // success is judged by the stream state after the flush.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

fs::path DIZUtility::dudIzizozDirectoryURL() {
    std::lock_guard guard(filesLock());
    // Not cached: the application-support directory follows QUORVANE_HOME, which tests move.
    fs::path directory = FileLocations::applicationSupportDirectory() /
                         Bundle::mainBundle()->bundleIdentifier() / kDIZSdkIdentifier;
    std::error_code ec;
    // The error code keeps is_directory from throwing; any failure counts as missing, so creation
    // is tried, and it logs if it fails.
    if (!fs::is_directory(directory, ec)) createDirectoryAtURL(directory);
    return directory;
}

std::optional<fs::path> DIZUtility::createFileAtPathComponent(const std::string& pathComponent,
                                                              const std::optional<Data>& data,
                                                              bool atomically, bool forceOverwrite) {
    std::lock_guard guard(filesLock());
    auto file = below(pathComponent);
    if (!file) return std::nullopt;
    std::error_code ec;
    // Unless forced, an existing file is returned untouched; a missing data value writes an empty
    // file.
    if (!forceOverwrite && fs::exists(*file, ec)) return file;
    // The parent is created first so that a nested component such as "logs/today" works in a fresh
    // directory.
    if (!createDirectoryAtURL(file->parent_path()) || !writeFile(*file, data.value_or(Data{}), atomically)) {
        DIZLogError(kDIZLogTag, "Couldn't create new file at path %@", *file);
        return std::nullopt;
    }
    return file;
}

bool DIZUtility::deleteItemForPathComponent(const std::string& pathComponent) {
    std::lock_guard guard(filesLock());
    auto item = below(pathComponent);
    return item && deleteFileAtURL(*item);
}

bool DIZUtility::deleteFileAtURL(const fs::path& url) {
    std::lock_guard guard(filesLock());
    std::error_code ec;
    // remove_all returns zero for a missing item, which is reported as a failure with its own
    // message.
    if (fs::remove_all(url, ec) > 0 && !ec) return true;
    DIZLogDebug(kDIZLogTag, "Couldn't remove item at %@: %@", url,
                ec ? ec.message() : std::string("No such file or directory"));
    return false;
}

std::optional<fs::path> DIZUtility::createDirectoryForPathComponent(const std::string& pathComponent) {
    std::lock_guard guard(filesLock());
    auto directory = below(pathComponent);
    if (!directory || !createDirectoryAtURL(*directory)) return std::nullopt;
    return directory;
}

std::optional<Data> DIZUtility::loadDataForPathComponent(const std::string& pathComponent) {
    std::lock_guard guard(filesLock());
    auto file = below(pathComponent);
    if (!file) return std::nullopt;
    return FileLocations::readFile(*file);
}

std::optional<std::vector<fs::path>> DIZUtility::contentsOfDirectory(const std::string& pathComponent) {
    std::lock_guard guard(filesLock());
    auto directory = below(pathComponent);
    if (!directory) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> entries;
    // An error during iteration ends the loop, and the entries gathered so far are dropped.
    for (fs::directory_iterator it(*directory, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        DIZLogDebug(kDIZLogTag, "Couldn't get files in the directory \"%@\": %@", pathComponent,
                    ec.message());
        return std::nullopt;
    }
    return entries;
}

bool DIZUtility::createFileAtPath(const fs::path& path, const Data& contents) {
    // Takes any full path, is not confined to the data directory, takes no lock and always writes
    // atomically.
    return writeFile(path, contents, true);
}

bool DIZUtility::fileExistsForPathComponent(const std::string& pathComponent) {
    // Takes no lock itself; below takes it while it resolves the directory.
    auto file = below(pathComponent);
    std::error_code ec;
    return file && fs::exists(*file, ec);
}

std::optional<fs::path> DIZUtility::fullURLForPathComponent(const std::string& pathComponent) {
    return below(pathComponent);
}

bool DIZUtility::createDirectoryAtURL(const fs::path& url) {
    std::lock_guard guard(filesLock());
    std::error_code ec;
    std::error_code notADirectory;
    // create_directories returns false when the directory already exists, so is_directory then
    // tells an existing directory apart from a file in the way; an empty path fails at once.
    if (url.empty() || (!fs::create_directories(url, ec) && !fs::is_directory(url, notADirectory))) {
        DIZLogError(kDIZLogTag, "Couldn't create directory at %@: %@", url,
                    ec ? ec.message() : std::string("Not a directory"));
        return false;
    }
    return true;
}
