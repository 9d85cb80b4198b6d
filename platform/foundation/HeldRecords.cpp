#include "platform/foundation/HeldRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

#include "platform/foundation/RegularFile.h"

namespace {

constexpr std::string_view kFileHeader = "held records 1\n";
constexpr uint32_t kRecordMagic = 0x43455248;
enum class Kind : uint8_t { Record = 1, Settlement = 2 };
// Magic, kind, id, length and the checksum of those.
constexpr size_t kRecordHeaderBytes = 4 + 1 + 8 + 4 + 4;
constexpr size_t kRecordTrailerBytes = 4;

uint32_t checksum(const void* bytes, size_t size) {
    return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(bytes), static_cast<uInt>(size)));
}

template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::string encodeRecord(Kind kind, uint64_t id, std::string_view bytes) {
    std::string out;
    out.reserve(kRecordHeaderBytes + bytes.size() + kRecordTrailerBytes);
    put(out, kRecordMagic);
    put(out, static_cast<uint8_t>(kind));
    put(out, id);
    put(out, static_cast<uint32_t>(bytes.size()));
    put(out, checksum(out.data(), out.size()));
    out.append(bytes);
    put(out, checksum(bytes.data(), bytes.size()));
    return out;
}

// One record read at `at` of `contents`, when its header is whole and sound.
struct ParsedHeader {
    Kind kind{};
    uint64_t id = 0;
    size_t length = 0;
};

bool headerAt(std::string_view contents, size_t at, ParsedHeader& header) {
    if (contents.size() - at < kRecordHeaderBytes) return false;
    const char* p = contents.data() + at;
    if (get<uint32_t>(p) != kRecordMagic || get<uint32_t>(p + 17) != checksum(p, 17)) return false;
    header.kind = static_cast<Kind>(get<uint8_t>(p + 4));
    header.id = get<uint64_t>(p + 5);
    header.length = get<uint32_t>(p + 13);
    return true;
}

// The next offset after `from` where a sound record header stands, or npos.
size_t nextHeader(std::string_view contents, size_t from) {
    char magic[4];
    std::memcpy(magic, &kRecordMagic, sizeof magic);
    ParsedHeader ignored;
    for (size_t at = contents.find(std::string_view(magic, 4), from); at != std::string_view::npos;
         at = contents.find(std::string_view(magic, 4), at + 1)) {
        if (headerAt(contents, at, ignored)) return at;
    }
    return std::string_view::npos;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void syncDirectoryOf(const std::filesystem::path& path) {
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Freed blocks of some file systems (those that copy on write) come back only once the file system
// commits; a sync of the whole file system makes that happen now.
void commitFileSystemOf(const std::filesystem::path& path) {
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

bool isOutOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

uint64_t newId() {
    thread_local std::mt19937_64 generator{(uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    uint64_t id = 0;
    while (id == 0) id = generator();
    return id;
}

std::string placeName(const std::filesystem::path& path, int place) {
    return place == 0 ? path.string() : path.string() + "-" + std::to_string(place + 1);
}

}  // namespace

HeldRecords::HeldRecords(std::filesystem::path path, size_t maxFileBytes, size_t reserveBytes)
    : path_(std::move(path)), maxFileBytes_(maxFileBytes), reserveBytes_(reserveBytes) {
    files_.push_back({});
}

std::filesystem::path HeldRecords::reserveFile() const {
    return path_.empty() ? std::filesystem::path() : std::filesystem::path(path_.string() + ".reserve");
}

std::vector<HeldRecords::Record> HeldRecords::takeUp() {
    std::vector<Record> records;
    if (takenUp_ || path_.empty()) return records;
    takenUp_ = true;
    files_.clear();
    std::vector<File> older;
    bool placeChosen = false;
    for (int place = 0; place < kPlaces; ++place) {
        const std::filesystem::path candidate = placeName(path_, place);
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0) {
            if (errno != ENOENT) continue;
            if (!placeChosen) files_.push_back({candidate, {}, 0});
            placeChosen = true;
            continue;
        }
        if (!S_ISREG(status.st_mode)) continue;
        const size_t before = records.size();
        File file{candidate, {}, 0};
        if (!takeUpFile(candidate, records, file.bytes)) continue;
        for (size_t i = before; i < records.size(); ++i) file.ids.push_back(records[i].id);
        if (!placeChosen) {
            files_.push_back(std::move(file));
            placeChosen = true;
        } else if (!file.ids.empty()) {
            older.push_back(std::move(file));
        } else {
            removeIfSettled(file);
        }
    }
    if (!placeChosen) files_.push_back({});
    for (File& file : older) files_.push_back(std::move(file));
    removeIfSettled(files_.front());
    if (!std::filesystem::exists(reserveFile())) makeReserve();
    return records;
}

namespace {
struct Parsed {
    std::vector<HeldRecords::Record> records;
    std::set<uint64_t> settled;
    size_t unreadable = 0;
    // Where the last whole record ends: the rest is a write a crash cut short.
    size_t end = 0;
};

Parsed parseRecords(std::string_view contents) {
    Parsed parsed;
    size_t at = contents.starts_with(kFileHeader) ? kFileHeader.size() : contents.size();
    parsed.end = contents.starts_with(kFileHeader) ? at : 0;
    while (at < contents.size()) {
        ParsedHeader header;
        const bool whole = headerAt(contents, at, header) &&
                           contents.size() - at - kRecordHeaderBytes >= header.length + kRecordTrailerBytes;
        if (!whole) {
            // A write cut short by a crash ends the file; a damaged stretch before later records is
            // skipped to the next of them.
            const size_t next = nextHeader(contents, at + 1);
            if (next == std::string_view::npos) break;
            ++parsed.unreadable;
            at = next;
            continue;
        }
        const std::string_view body(contents.data() + at + kRecordHeaderBytes, header.length);
        const uint32_t stored = get<uint32_t>(contents.data() + at + kRecordHeaderBytes + header.length);
        at += kRecordHeaderBytes + header.length + kRecordTrailerBytes;
        parsed.end = at;
        if (stored != checksum(body.data(), body.size())) {
            ++parsed.unreadable;
        } else if (header.kind == Kind::Record) {
            parsed.records.push_back({header.id, std::string(body)});
        } else if (header.kind == Kind::Settlement) {
            for (size_t i = 0; i + sizeof(uint64_t) <= body.size(); i += sizeof(uint64_t))
                parsed.settled.insert(get<uint64_t>(body.data() + i));
        }
    }
    return parsed;
}
}  // namespace

// A file of this kind (or a first write torn before its header was whole) is read and its torn tail
// cut off; any other file is left as it is.
bool HeldRecords::takeUpFile(const std::filesystem::path& path, std::vector<Record>& records, size_t& bytes) {
    const RegularFileOpening opening = openRegularFile(path, O_RDWR | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    std::string contents;
    const auto read = readRegularFile(path, maxFileBytes_, contents);
    if (read != RegularFileOpening::Outcome::Opened ||
        !(contents.starts_with(kFileHeader) || kFileHeader.starts_with(contents))) {
        ::close(opening.fd);
        return false;
    }
    Parsed parsed = parseRecords(contents);
    unreadable_ += parsed.unreadable;
    if (parsed.end < contents.size() && ::ftruncate(opening.fd, static_cast<off_t>(parsed.end)) == 0)
        ::fdatasync(opening.fd);
    ::close(opening.fd);
    bytes = parsed.end;
    for (Record& record : parsed.records) {
        if (!parsed.settled.count(record.id)) records.push_back(std::move(record));
    }
    return true;
}

// The file again with only its records not settled, whole or not at all.
bool HeldRecords::compact(File& file) {
    std::string contents;
    if (readRegularFile(file.path, maxFileBytes_, contents) != RegularFileOpening::Outcome::Opened)
        return false;
    const std::set<uint64_t> live(file.ids.begin(), file.ids.end());
    std::string compacted(kFileHeader);
    for (const Record& record : parseRecords(contents).records) {
        if (live.count(record.id)) compacted += encodeRecord(Kind::Record, record.id, record.bytes);
    }
    if (!replaceRegularFile(file.path, compacted)) return false;
    file.bytes = compacted.size();
    return true;
}

size_t HeldRecords::count() const {
    size_t total = 0;
    for (const File& file : files_) total += file.ids.size();
    return total;
}

uint64_t HeldRecords::append(std::string_view bytes, std::string* problem) {
    File& file = files_.front();
    if (!takenUp_ || file.path.empty()) {
        if (problem) *problem = "no place beside " + path_.string() + " can hold a file";
        return 0;
    }
    const uint64_t id = newId();
    if (!appendBytes(file, encodeRecord(Kind::Record, id, bytes), problem)) return 0;
    file.ids.push_back(id);
    return id;
}

std::vector<uint64_t> HeldRecords::append(const std::vector<std::string>& records, std::string* problem) {
    File& file = files_.front();
    if (records.empty()) return {};
    if (!takenUp_ || file.path.empty()) {
        if (problem) *problem = "no place beside " + path_.string() + " can hold a file";
        return {};
    }
    std::vector<uint64_t> ids;
    std::string bytes;
    for (const std::string& record : records) {
        ids.push_back(newId());
        bytes += encodeRecord(Kind::Record, ids.back(), record);
    }
    if (!appendBytes(file, bytes, problem)) return {};
    file.ids.insert(file.ids.end(), ids.begin(), ids.end());
    return ids;
}

bool HeldRecords::settle(const std::vector<uint64_t>& ids, std::string* problem) {
    const std::set<uint64_t> struck(ids.begin(), ids.end());
    bool written = true;
    for (File& file : files_) {
        std::string settlement;
        for (const uint64_t id : file.ids)
            if (struck.count(id)) put(settlement, id);
        if (settlement.empty()) continue;
        std::erase_if(file.ids, [&](uint64_t id) { return struck.count(id) != 0; });
        if (!file.ids.empty()) {
            written = appendBytes(file, encodeRecord(Kind::Settlement, 0, settlement), problem) && written;
        } else {
            removeIfSettled(file);
        }
    }
    files_.erase(
        std::remove_if(files_.begin() + 1, files_.end(), [](const File& file) { return file.ids.empty(); }),
        files_.end());
    return written;
}

// Written whole or not at all: a write the disk cannot take is cut back, the reserve given back and
// the write made once more.
bool HeldRecords::appendBytes(File& file, std::string_view bytes, std::string* problem) {
    const auto fits = [&] {
        return (file.bytes == 0 ? kFileHeader.size() : file.bytes) + bytes.size() <= maxFileBytes_;
    };
    if (!fits() && !(compact(file) && fits())) {
        if (problem) *problem = file.path.string() + " would grow past its bound";
        return false;
    }
    std::string whole;
    if (file.bytes == 0) whole = kFileHeader;
    whole.append(bytes);
    for (bool retried = false;; retried = true) {
        const RegularFileOpening opening =
            openRegularFile(file.path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, maxFileBytes_);
        if (opening.outcome != RegularFileOpening::Outcome::Opened) {
            if (problem)
                *problem = file.path.string() + (opening.outcome == RegularFileOpening::Outcome::Failed
                                                     ? ": " + std::string(std::strerror(opening.error))
                                                     : " is not a file of records");
            return false;
        }
        const bool created = file.bytes == 0;
        bool done = ::lseek(opening.fd, static_cast<off_t>(file.bytes), SEEK_SET) >= 0 &&
                    writeAll(opening.fd, whole) && ::fdatasync(opening.fd) == 0;
        const int error = done ? 0 : errno;
        if (!done) {
            if (::ftruncate(opening.fd, static_cast<off_t>(file.bytes)) == 0) ::fdatasync(opening.fd);
        }
        ::close(opening.fd);
        if (done) {
            if (created) syncDirectoryOf(file.path);
            file.bytes += whole.size();
            return true;
        }
        if (retried || !isOutOfRoom(error) || !giveBackReserve()) {
            if (problem) *problem = file.path.string() + ": " + std::strerror(error);
            return false;
        }
    }
}

void HeldRecords::removeIfSettled(File& file) {
    if (file.path.empty() || !file.ids.empty() || file.bytes == 0) return;
    std::error_code error;
    if (std::filesystem::remove(file.path, error)) syncDirectoryOf(file.path);
    file.bytes = 0;
    if (&file == &files_.front() && reserveGivenBack_) makeReserve();
}

void HeldRecords::makeReserve() {
    const auto reserve = reserveFile();
    if (reserve.empty() || reserveBytes_ == 0) return;
    const RegularFileOpening opening =
        openRegularFile(reserve, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, reserveBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return;
    // Written out rather than allocated: a file system that copies on write has room for blocks it
    // holds, not for blocks it promised.
    const bool made = writeAll(opening.fd, std::string(reserveBytes_, '\0')) && ::fdatasync(opening.fd) == 0;
    ::close(opening.fd);
    if (made) {
        syncDirectoryOf(reserve);
        reserveGivenBack_ = false;
    } else {
        std::error_code ignored;
        std::filesystem::remove(reserve, ignored);
        reserveGivenBack_ = true;
    }
}

bool HeldRecords::giveBackReserve() {
    const auto reserve = reserveFile();
    struct stat status {};
    if (reserve.empty() || ::lstat(reserve.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (::unlink(reserve.c_str()) != 0) return false;
    reserveGivenBack_ = true;
    commitFileSystemOf(reserve);
    return true;
}
