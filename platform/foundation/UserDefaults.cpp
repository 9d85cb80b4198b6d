/*
 * Keeps one UserDefaults per suite name in a process-wide map, each loading its property-list file
 * when built and writing its whole dictionary back through write() after a change. Every public
 * method takes the instance's mutex. persist(), write() and moveDamagedFileAside() run under a
 * lock their caller holds, or from the constructor, and they update the mutable flags unsaved_ and
 * damagedFileInPlace_. A live HeldWrites raises heldWrites_, so that persist() only marks changes
 * unsaved and the last HeldWrites to end writes them. While a file that failed to load cannot be
 * moved aside, write() retries the move first and writes nothing until it succeeds.
 */
#include "platform/foundation/UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/OncePerCause.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SharedInstance.h"

namespace fs = std::filesystem;

namespace {
// The suites in use, each read from its file when first used.
struct Suites {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<UserDefaults>> byName;
};
constinit SharedInstance<Suites> sharedSuites;

fs::path suiteFile(const std::string& name) {
    return FileLocations::preferencesDirectory() / (name + ".plist");
}

// A container may hold only property-list values, all the way down; the platform raises otherwise
// rather than keep a value it could never write.
bool holdsOnlyPropertyListValues(const Value& value) {
    if (const auto* array = value.asArray()) {
        for (const auto& item : *array)
            if (item.isNull() || item.isObject() || !holdsOnlyPropertyListValues(item)) return false;
    } else if (const auto* dictionary = value.asDictionary()) {
        for (const auto& [key, item] : *dictionary)
            if (item.isNull() || item.isObject() || !holdsOnlyPropertyListValues(item)) return false;
    }
    return true;
}
}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    auto suites = sharedSuites.get();
    std::lock_guard lock(suites->mutex);
    // operator[] makes an empty slot on first use. Because the instance is built under the suites'
    // lock, two threads asking for one new name get the same instance, and its file is read once.
    auto& slot = suites->byName[name];
    if (!slot) slot = std::make_shared<UserDefaults>(name);
    return slot;
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    return suite(Bundle::mainBundle()->bundleIdentifier());
}

void UserDefaults::resetStandardUserDefaults() {
    // Callers that still hold an instance keep it, but it no longer shares state with the instance
    // that suite() builds next for the same name.
    sharedSuites.reset();
}

UserDefaults::UserDefaults(std::string name) : name_(std::move(name)) {
    load();
}

void UserDefaults::load() {
    fs::path file = suiteFile(name_);
    std::error_code ec;
    // With no file, or an error checking for it, the suite starts empty and nothing is moved.
    if (!fs::exists(file, ec)) return;
    Error error;
    std::optional<Value> root;
    // A failed read leaves `root` empty and the reason in `error`; the parse runs only on bytes
    // that were read.
    if (auto bytes = FileLocations::readFile(file, &error)) root = plist::read(*bytes, &error);
    if (root && root->isDictionary()) {
        values_ = *root->asDictionary();
        return;
    }
    // A file that parses but is not a dictionary gets its own description, because the read
    // reported no error for it.
    if (root) error.description = "The property list is not a dictionary.";
    // Keep the unreadable file for whoever wants to look at it; start empty.
    std::fprintf(stderr, "UserDefaults: %s could not be read: %s\n", file.c_str(), error.description.c_str());
    // Set before the move, so that if moving fails the flag stays on and write() will not
    // overwrite the file.
    damagedFileInPlace_ = true;
    moveDamagedFileAside();
}

bool UserDefaults::moveDamagedFileAside() const {
    const fs::path file = suiteFile(name_);
    int failure = 0;
    if (auto aside = FileLocations::moveDamagedFileAside(file, &failure)) {
        std::fprintf(stderr, "UserDefaults: moved aside to %s\n", aside->c_str());
        damagedFileInPlace_ = false;
        return true;
    }
    // Gone by itself: there is nothing left to write over.
    if (failure == ENOENT) {
        damagedFileInPlace_ = false;
        return true;
    }
    std::fprintf(stderr,
                 "UserDefaults: %s could not be kept aside (%s); it stays in place and this suite's "
                 "changes are not saved\n",
                 file.c_str(), std::generic_category().message(failure).c_str());
    return false;
}

void UserDefaults::persist() const {
    // Marked before the held check, so that ~HeldWrites and synchronize() find the change still to
    // be written.
    unsaved_ = true;
    if (heldWrites_ == 0) write();
}

void UserDefaults::write() const {
    // Every early return below leaves the flag on. Only a completed write clears it, at the end.
    unsaved_ = true;
    if (damagedFileInPlace_ && !moveDamagedFileAside()) return;
    const fs::path file = suiteFile(name_);
    auto bytes = plist::write(values_);
    int failure = 0;
    if (!bytes || !FileLocations::writeFileAtomically(file, *bytes, &failure)) {
        // Every later change fails the same way (a full or read-only disk): said once.
        const std::string reason =
            bytes ? std::generic_category().message(failure) : "the settings could not be encoded";
        // The key includes the path and the reason, so a failure for a new reason is reported
        // again.
        if (firstTimeFor("UserDefaults write " + file.string() + ": " + reason))
            std::fprintf(stderr, "UserDefaults: could not write %s: %s\n", file.c_str(), reason.c_str());
        return;
    }
    unsaved_ = false;
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    // This writes even while a HeldWrites lives, because heldWrites_ is not checked here.
    if (unsaved_) write();
    return !unsaved_;
}

UserDefaults::HeldWrites::HeldWrites(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {
    std::lock_guard lock(defaults_->mutex_);
    ++defaults_->heldWrites_;
}

UserDefaults::HeldWrites::~HeldWrites() {
    std::lock_guard lock(defaults_->mutex_);
    // Only the last HeldWrites to end writes, and only if a change was held back or an earlier
    // write failed.
    if (--defaults_->heldWrites_ == 0 && defaults_->unsaved_) defaults_->write();
}

void UserDefaults::removePersistentDomainForName(const std::string& name) {
    suite(name)->removeAll();
}

void UserDefaults::removeAll() {
    std::lock_guard lock(mutex_);
    values_ = Dictionary();
    // A damaged file in place is kept for whoever wants to look at it.
    if (damagedFileInPlace_) return;
    std::error_code ec;
    fs::remove(suiteFile(name_), ec);
    // A failed removal leaves the suite unsaved, so a later synchronize() writes the empty
    // dictionary over the file. A missing file reports no error.
    unsaved_ = static_cast<bool>(ec);
}

std::optional<Value> UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const Value* v = values_.find(key)) return *v;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->asData()) return *v->asData();
    return std::nullopt;
}

std::optional<Value::Array> UserDefaults::arrayForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->asArray()) return *v->asArray();
    return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (v && v->asDictionary()) return *v->asDictionary();
    return std::nullopt;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    // A real of 2.7 reads as 2, true as 1, and a string as 0.
    return v ? v->integerOr(0) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->realOr(0) : 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->boolOr(false) : false;
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
    if (value.isNull()) {
        removeObjectForKey(key);
        return;
    }
    if (!holdsOnlyPropertyListValues(value))
        throw Exception(NSInvalidArgumentException,
                        "Attempt to insert non-property list object for key " + key);
    std::lock_guard lock(mutex_);
    // Settings are stored again on every launch with the values they already hold: a write that
    // changes nothing would only cost a sync of the file.
    if (const Value* stored = values_.find(key);
        stored && stored->type() == value.type() && *stored == value && !unsaved_)
        return;
    values_.set(key, value);
    persist();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Removing an absent key writes nothing.
    if (values_.erase(key)) persist();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}
