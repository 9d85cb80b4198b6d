/*
 * Carries out the plist-backed store. make loads the file, or moves a damaged one aside, before
 * building the object. Each change edits content_ under the recursive lock and calls
 * schedulePersistToDisk, which queues one persistToDisk a second later. That call copies the
 * content and hands the copy to writeFile.
 */
#include "measurement/foundation/ZDMPersistentDictionary.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "measurement/foundation/ZDMDescription.h"
#include "measurement/foundation/ZDMFileMoves.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace {
constexpr double kPersistDelaySeconds = 1.0;

// Not one of the library's numbered messages: the store's own notice that it kept a damaged file.
constexpr int64_t kCorruptFileKeptCode = 43005;

}  // namespace

std::shared_ptr<ZDMPersistentDictionary> ZDMPersistentDictionary::make(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    const std::string path = ZDMMeasurementSupportPlistPath(fileName);
    if (path.empty()) return nullptr;
    std::error_code ec;
    // Directories that already exist are not an error, so only a real failure to make one stops
    // creation.
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
        logError(43004, "Cannot create subdirectories for config plist files.");
        return nullptr;
    }
    Dictionary content;
    if (auto stored = ZDMReadPlistDictionary(path)) {
        content = std::move(*stored);
    } else if (fs::exists(fs::symlink_status(path, ec))) {
        int failure = 0;
        const auto aside = FileLocations::moveDamagedFileAside(path, &failure);
        // ENOENT means the file vanished between the read and the move, so starting empty loses
        // nothing.
        if (!aside && failure != ENOENT) {
            // Left in place it would be written over by the first change: the store is not made.
            logError(kCorruptFileKeptCode,
                     "Cannot read config plist file " + path +
                         " and cannot move it aside: " + std::generic_category().message(failure));
            return nullptr;
        }
        if (aside)
            logWarning(kCorruptFileKeptCode, "Cannot read config plist file, kept it as " + aside->string());
    }
    return std::make_shared<ZDMPersistentDictionary>(path, std::move(content));
}

ZDMPersistentDictionary::ZDMPersistentDictionary(std::string filePath, Dictionary content)
    : filePath_(std::move(filePath)),
      content_(std::move(content)),
      serialQueue_(DispatchQueue::serial("ZDMPersistentDictionary")) {}

ZDMPersistentDictionary::~ZDMPersistentDictionary() {
    // Queued writes hold only a weak pointer, and once destruction starts that pointer can no
    // longer be locked. A pending change is therefore written here, on the destroying thread.
    std::lock_guard lock(lock_);
    if (hasPendingPersistence_ && !writeFile(filePath_, content_))
        logError(43000, "Cannot persist configs to disk");
}

std::optional<Value> ZDMPersistentDictionary::objectForKey(const std::string& key) {
    if (key.empty()) {
        logWarning(43001, "Cannot get object for invalid config key.");
        return std::nullopt;
    }
    std::lock_guard lock(lock_);
    if (const Value* value = content_.find(key)) return *value;
    return std::nullopt;
}

void ZDMPersistentDictionary::setObject(const Value& value, const std::string& key) {
    if (key.empty()) {
        logWarning(43002, "Cannot set object for invalid config key.");
        return;
    }
    // A null value means removal. A write is scheduled only when the key was actually present.
    if (value.isNull()) {
        std::lock_guard lock(lock_);
        if (content_.erase(key)) schedulePersistToDisk();
        return;
    }
    // Checked all the way down: a nested value the file cannot hold would make every later write
    // of the store fail.
    if (!isPropertyListValue(value)) {
        logWarning(43003,
                   "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, "
                   "or data. Value " +
                       ZDMDescription(value));
        return;
    }
    std::lock_guard lock(lock_);
    // An equal value already stored changes nothing and schedules no write.
    if (const Value* stored = content_.find(key); stored && *stored == value) return;
    content_.set(key, value);
    // setObject still holds lock_ at this point. This only works because lock_ is a
    // recursive_mutex, which schedulePersistToDisk can lock again on the same thread.
    schedulePersistToDisk();
}

void ZDMPersistentDictionary::removeObjectForKey(const std::string& key) {
    setObject(Value(), key);
}

void ZDMPersistentDictionary::clearAllData() {
    std::lock_guard lock(lock_);
    // An empty store stays as it is, so clearing it twice schedules only one write.
    if (content_.empty()) return;
    content_ = Dictionary();
    schedulePersistToDisk();
}

void ZDMPersistentDictionary::schedulePersistToDisk() {
    std::lock_guard lock(lock_);
    // While a write is already queued, further changes ride along with it. For example, ten
    // changes within one second produce a single file write.
    if (hasPendingPersistence_) return;
    hasPendingPersistence_ = true;
    std::weak_ptr<ZDMPersistentDictionary> weak = weak_from_this();
    // The block captures only a weak pointer, so a queued write does not keep the store alive.
    serialQueue_->after(kPersistDelaySeconds, [weak] {
        if (auto self = weak.lock()) self->persistToDisk();
    });
}

void ZDMPersistentDictionary::persistToDisk() {
    Dictionary snapshot;
    {
        std::lock_guard lock(lock_);
        // The flag is reset inside the same lock as the copy. Any change made after the copy
        // therefore schedules a fresh write instead of being lost.
        snapshot = content_;
        hasPendingPersistence_ = false;
    }
    // The file I/O runs outside the lock, so callers are not blocked during the write.
    if (!writeFile(filePath_, snapshot)) logError(43000, "Cannot persist configs to disk");
}

// A reader never sees half a file: the bytes go to a temporary file that then replaces the old one.
bool ZDMPersistentDictionary::writeFile(const std::string& path, const Dictionary& content) {
    auto bytes = plist::write(Value(content));
    if (!bytes) return false;
    // The process ID in the temporary name keeps two processes writing the same file from sharing
    // one temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), file) == bytes->size();
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    // rename swaps the new file in under the final name in one step, and only after every byte was
    // written and the file was closed.
    if (written && closed) fs::rename(temporary, path, ec);
    // On any failure the temporary file is removed and the old file is left untouched.
    if (!written || !closed || ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}
