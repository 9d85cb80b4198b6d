#include "platform/foundation/HeldRecords.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "platform/foundation/FileBlocks.h"
#include "platform/foundation/RegularFile.h"

namespace {

// A file's first line says how its records are encoded: an earlier version reads a file of "1" (its
// own records, and the settlements and strikes this version writes into such a file in that same
// encoding) and leaves a file of any other line alone, as this version leaves a later version's. A
// reserve holds no record and carries "1", which every version takes as its own; it becomes a file of
// this version's only as it is taken into use. The lines differ in one byte, which no cut can tear.
constexpr std::string_view kFilePrefix = "held records ";
constexpr std::string_view kEarlierFileHeader = "held records 1\n";
constexpr std::string_view kFileHeader = "held records 2\n";
constexpr size_t kVersionAt = kFilePrefix.size();
static_assert(kEarlierFileHeader.size() == kFileHeader.size() &&
              kEarlierFileHeader.substr(0, kVersionAt) == kFileHeader.substr(0, kVersionAt));
constexpr uint32_t kRecordMagic = 0x43455248;
// The first three kinds are an earlier version's: a header's checksum over its kind too, a record's
// trailer over its body alone, a record struck by writing its whole header again. This version's
// kinds leave the kind out of the header's checksum, so that one byte, which no cut can tear, strikes
// a record or brings a copy of one into the file; and a record's trailer covers its header too, so
// that a header cut short over another's body never checks. Kinds far apart, so that a damaged
// kind byte reads as no other kind.
enum class Kind : uint8_t {
    Record = 1,
    Settlement = 2,
    Struck = 3,
    BoundRecord = 0x5a,
    BoundSettlement = 0x3c,
    BoundStruck = 0xa5,
};
// Magic, kind, id, length and the checksum of those.
constexpr size_t kRecordHeaderBytes = 4 + 1 + 8 + 4 + 4;
constexpr size_t kKindAt = 4;
constexpr size_t kRecordTrailerBytes = 4;
// A reserve is made only while the disk keeps this many times its size free besides: the last
// blocks of a disk are the store's own to fill.
constexpr size_t kRoomForReserve = 4;

uint32_t checksum(const void* bytes, size_t size, uint32_t from = 0) {
    return static_cast<uint32_t>(crc32(from, static_cast<const Bytef*>(bytes), static_cast<uInt>(size)));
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

bool isBound(Kind kind) {
    return kind == Kind::BoundRecord || kind == Kind::BoundSettlement || kind == Kind::BoundStruck;
}

bool isStruck(uint8_t kind) {
    return kind == static_cast<uint8_t>(Kind::Struck) || kind == static_cast<uint8_t>(Kind::BoundStruck);
}

// The checksum of a header's first 17 bytes as if its kind were an earlier version's record, which
// is what an earlier version's record has, so that its strike by one byte leaves it sound too.
uint32_t headerChecksum(const char* header) {
    char bytes[kRecordHeaderBytes - 4];
    std::memcpy(bytes, header, sizeof bytes);
    bytes[kKindAt] = static_cast<char>(Kind::Record);
    return checksum(bytes, sizeof bytes);
}

std::string encodeHeader(Kind kind, uint64_t id, uint32_t length) {
    std::string out;
    put(out, kRecordMagic);
    put(out, static_cast<uint8_t>(kind));
    put(out, id);
    put(out, length);
    put(out, isBound(kind) ? headerChecksum(out.data()) : checksum(out.data(), out.size()));
    return out;
}

// Over what the header says and the body, not the header's own checksum: a checksum of bytes that
// end with their own checksum is the same for all of them, and would bind nothing.
uint32_t boundChecksum(const char* header, std::string_view body) {
    return checksum(body.data(), body.size(), checksum(header, kRecordHeaderBytes - 4));
}

std::string encodeRecord(Kind kind, uint64_t id, std::string_view bytes) {
    std::string out = encodeHeader(kind, id, static_cast<uint32_t>(bytes.size()));
    out.reserve(kRecordHeaderBytes + bytes.size() + kRecordTrailerBytes);
    out.append(bytes);
    put(out, isBound(kind) ? boundChecksum(out.data(), bytes) : checksum(bytes.data(), bytes.size()));
    return out;
}

// What a file's first line says it is.
enum class FileLine {
    // Records of this version's encoding, or of an earlier version's.
    Records,
    EarlierRecords,
    // Cut short as it was made, before its line was whole: nothing was kept in it.
    CutAsMade,
    // A later version's records, which this version cannot tell how to read or strike.
    Later,
    Other,
};

FileLine lineOf(std::string_view contents) {
    if (contents.starts_with(kFileHeader)) return FileLine::Records;
    if (contents.starts_with(kEarlierFileHeader)) return FileLine::EarlierRecords;
    if (kFileHeader.starts_with(contents) || kEarlierFileHeader.starts_with(contents))
        return FileLine::CutAsMade;
    if (!contents.starts_with(kFilePrefix)) return FileLine::Other;
    const size_t digits = contents.find_first_not_of("0123456789", kVersionAt);
    return digits > kVersionAt && digits != std::string_view::npos && contents[digits] == '\n'
               ? FileLine::Later
               : FileLine::Other;
}

bool holdsRecords(FileLine line) {
    return line == FileLine::Records || line == FileLine::EarlierRecords;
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
    if (get<uint32_t>(p) != kRecordMagic) return false;
    const auto kind = static_cast<Kind>(get<uint8_t>(p + kKindAt));
    const uint32_t stored = get<uint32_t>(p + 17);
    const bool sound = isBound(kind)
                           ? stored == headerChecksum(p)
                           : (kind == Kind::Record || kind == Kind::Settlement || kind == Kind::Struck) &&
                                 stored == checksum(p, 17);
    if (!sound) return false;
    header.kind = kind;
    header.id = get<uint64_t>(p + 5);
    header.length = get<uint32_t>(p + 13);
    return true;
}

// A header whose checksum fails but whose magic and kind say "struck": a strike, or a filler of the
// space struck records freed, cut short as it was written over what stood there. Nothing was kept
// in it.
bool cutStrikeAt(std::string_view contents, size_t at) {
    if (contents.size() - at < kRecordHeaderBytes) return false;
    const char* p = contents.data() + at;
    return get<uint32_t>(p) == kRecordMagic && isStruck(get<uint8_t>(p + kKindAt));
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

struct ParsedRecord {
    uint64_t id = 0;
    size_t offset = 0;
    std::string bytes;
};

struct Parsed {
    std::vector<ParsedRecord> records;
    std::set<uint64_t> settled;
    // The ids of records whose header holds and whose content does not.
    std::vector<uint64_t> damaged;
    // Damaged stretches where no header holds: what stood there cannot be told.
    size_t unreadable = 0;
    // Where the last whole record ends: the rest is free space, or a write a crash cut short.
    size_t end = 0;
    // Whether a sound header of this version's kinds stands in it.
    bool bound = false;
};

// The smallest stretch a disk writes whole: a power cut during a write leaves each of its sectors
// as it was or as written, apart from the others.
constexpr size_t kSector = 512;

// Whether the record whose header is at `at` is the last thing written, cut short: nothing after it
// was written, and some of its sectors never were. An append goes past the file's end or into a
// reserve's room, so that a sector it did not reach holds zeros: its last bytes (zeros of a
// reserve's room, where the file goes on) or a whole sector within it. Bytes that a disk damaged
// after they were written whole are not zeros, and the record is counted lost.
bool cutAtTheEnd(std::string_view contents, size_t at, size_t frameEnd) {
    const size_t lastWritten = contents.find_last_not_of('\0');
    if (lastWritten == std::string_view::npos || lastWritten < at || lastWritten >= frameEnd) return false;
    if (lastWritten < frameEnd - 1) return true;
    for (size_t sector = (at + kSector - 1) / kSector * kSector; sector + kSector <= frameEnd;
         sector += kSector)
        if (contents.substr(sector, kSector).find_first_not_of('\0') == std::string_view::npos) return true;
    return false;
}

bool checks(std::string_view frame, Kind kind) {
    const std::string_view body =
        frame.substr(kRecordHeaderBytes, frame.size() - kRecordHeaderBytes - kRecordTrailerBytes);
    const uint32_t stored = get<uint32_t>(frame.data() + frame.size() - kRecordTrailerBytes);
    return stored == (isBound(kind) ? boundChecksum(frame.data(), body) : checksum(body.data(), body.size()));
}

Parsed parseRecords(std::string_view contents) {
    Parsed parsed;
    const bool headed = holdsRecords(lineOf(contents));
    size_t at = headed ? kFileHeader.size() : contents.size();
    parsed.end = headed ? at : 0;
    while (at < contents.size()) {
        ParsedHeader header;
        const bool whole = headerAt(contents, at, header) &&
                           contents.size() - at - kRecordHeaderBytes >= header.length + kRecordTrailerBytes;
        if (!whole) {
            // A write cut short by a crash ends the file; a damaged stretch before later records is
            // skipped to the next of them.
            const size_t next = nextHeader(contents, at + 1);
            if (next == std::string_view::npos) break;
            if (!cutStrikeAt(contents, at)) ++parsed.unreadable;
            at = next;
            continue;
        }
        const std::string_view frame(contents.data() + at,
                                     kRecordHeaderBytes + header.length + kRecordTrailerBytes);
        const size_t offset = at;
        parsed.bound = parsed.bound || isBound(header.kind);
        // A struck record's body is never read again: a compaction's filler of the space it freed has
        // none worth a checksum.
        if (!isStruck(static_cast<uint8_t>(header.kind)) && !checks(frame, header.kind)) {
            if (cutAtTheEnd(contents, at, at + frame.size())) break;
            if (header.kind == Kind::Record || header.kind == Kind::BoundRecord) {
                parsed.damaged.push_back(header.id);
            } else {
                ++parsed.unreadable;
            }
        } else if (header.kind == Kind::Record || header.kind == Kind::BoundRecord) {
            parsed.records.push_back(
                {header.id, offset, std::string(frame.substr(kRecordHeaderBytes, header.length))});
        } else if (header.kind == Kind::Settlement || header.kind == Kind::BoundSettlement) {
            for (size_t i = kRecordHeaderBytes; i + sizeof(uint64_t) <= kRecordHeaderBytes + header.length;
                 i += sizeof(uint64_t))
                parsed.settled.insert(get<uint64_t>(frame.data() + i));
        }
        at += frame.size();
        parsed.end = at;
    }
    return parsed;
}

// The damaged records of `parsed` that no sound record of the same id stands for, nor a settlement.
size_t lostOf(const Parsed& parsed) {
    std::set<uint64_t> sound;
    for (const ParsedRecord& record : parsed.records) sound.insert(record.id);
    std::set<uint64_t> lost;
    for (const uint64_t id : parsed.damaged)
        if (!sound.count(id) && !parsed.settled.count(id)) lost.insert(id);
    return parsed.unreadable + lost.size();
}

bool isOutOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// What stands at a path, looked at without following a link. A name that cannot be looked at (a
// link loop on the way, a directory that cannot be searched, an I/O error) counts as another's.
enum class Standing { Nothing, RegularFile, Other };

Standing standingAt(const std::filesystem::path& path, off_t* size = nullptr) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Standing::Nothing : Standing::Other;
    if (size) *size = status.st_size;
    return S_ISREG(status.st_mode) ? Standing::RegularFile : Standing::Other;
}

bool pwriteAll(int fd, std::string_view bytes, size_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
        offset += static_cast<size_t>(written);
    }
    return true;
}

// The record whose header is at `offset` struck by its kind byte alone, which no cut can tear.
bool strikeAt(int fd, size_t offset) {
    return pwriteAll(fd, std::string(1, static_cast<char>(Kind::BoundStruck)), offset + kKindAt);
}

// A file's line made `line`: the lines differ in their version's byte alone.
bool writeVersion(int fd, std::string_view line) {
    return pwriteAll(fd, line.substr(kVersionAt, 1), kVersionAt);
}

bool writeVersion(const std::filesystem::path& path, std::string_view line) {
    const RegularFileOpening opening = openRegularFile(path, O_WRONLY | O_NOFOLLOW, 0600);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    const bool written = writeVersion(opening.fd, line) && ::fdatasync(opening.fd) == 0;
    ::close(opening.fd);
    return written;
}

bool writeZeros(int fd, size_t from, size_t to) {
    static constexpr char kZeros[16384] = {};
    for (size_t at = from; at < to;) {
        const size_t length = std::min(sizeof kZeros, to - at);
        if (!pwriteAll(fd, std::string_view(kZeros, length), at)) return false;
        at += length;
    }
    return true;
}

// At most `maxBytes` of the open file, from its start.
bool readAll(int fd, size_t maxBytes, std::string& contents) {
    contents.clear();
    char buffer[16384];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (contents.size() + static_cast<size_t>(n) > maxBytes) return false;
        contents.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Moves `from` to `to` only while nothing stands at `to`.
bool renameToNothing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // A file system that cannot promise it: `to` was looked at just now and held nothing.
    if (errno != EINVAL && errno != ENOSYS) return false;
    return standingAt(to) == Standing::Nothing && ::rename(from.c_str(), to.c_str()) == 0;
}

// Drawn from the kernel each time: a generator's state would be copied into a forked child, and
// parent and child, both appending, would draw the same ids.
uint64_t newId() {
    uint64_t id = 0;
    while (id == 0) {
        if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) continue;
        thread_local std::mt19937_64 generator{(uint64_t{std::random_device{}()} << 32) ^
                                               std::random_device{}()};
        id = generator();
    }
    return id;
}

std::filesystem::path placeName(const std::string& path, int place) {
    return place == 0 ? path : path + "-" + std::to_string(place + 1);
}

std::string failure(const std::filesystem::path& path, int error) {
    return path.string() + ": " + std::strerror(error);
}

}  // namespace

HeldRecords::HeldRecords(std::filesystem::path path, size_t maxFileBytes, size_t reserveBytes)
    : path_(std::move(path)), maxFileBytes_(maxFileBytes), reserveBytes_(reserveBytes) {
    files_.push_back({});
}

std::vector<HeldRecords::Record> HeldRecords::takeUp() {
    std::vector<Record> records;
    if (takenUp_ || path_.empty()) return records;
    takenUp_ = true;
    findReserve();
    files_.clear();
    std::vector<File> ours;
    std::map<uint64_t, size_t> taken;
    for (int place = 0; place < kPlaces; ++place) {
        const std::filesystem::path candidate = placeName(path_.string(), place);
        if (standingAt(candidate) != Standing::RegularFile) continue;
        File file{candidate, {}, 0, 0};
        if (takeUpFile(candidate, records, taken, file)) ours.push_back(std::move(file));
    }
    // New records go to the last file of ours where it is this version's (an earlier version's keeps
    // only its own, and goes once they are settled), else to a place after it: places in order hold
    // records in the order they were kept.
    File current;
    if (!ours.empty() && !ours.back().earlier) {
        current = std::move(ours.back());
        ours.pop_back();
    }
    for (File& file : ours) {
        if (file.entries.empty()) {
            retire(file, {}, nullptr);
        } else {
            files_.push_back(std::move(file));
        }
    }
    if (current.path.empty()) current.path = freePlace();
    files_.insert(files_.begin(), std::move(current));
    if (files_.front().entries.empty()) retire(files_.front(), {}, nullptr);
    if (!reserveReady()) makeReserve();
    keepTheLargerBlocksAsReserve();
    return records;
}

// A file of this kind, this version's or an earlier one's (or a first write torn before its header
// was whole), is read and its torn tail cut off; any other file is left as it is, a later version's
// too. Zeros after the last record are a reserve's room, kept.
bool HeldRecords::takeUpFile(const std::filesystem::path& path, std::vector<Record>& records,
                             std::map<uint64_t, size_t>& taken, File& file) {
    const RegularFileOpening opening = openRegularFile(path, O_RDWR | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    std::string contents;
    const bool read = readAll(opening.fd, maxFileBytes_, contents);
    const FileLine line = lineOf(contents);
    if (line == FileLine::Later) laterVersionFiles_.push_back(path);
    if (!read || !(holdsRecords(line) || line == FileLine::CutAsMade)) {
        ::close(opening.fd);
        return false;
    }
    Parsed parsed = parseRecords(contents);
    // A file headed as an earlier version's that holds records of this version's (written before the
    // line told them apart) would be cut back by an earlier version: it is made this version's, which
    // an earlier version leaves alone.
    file.earlier = line == FileLine::EarlierRecords &&
                   !(parsed.bound && writeVersion(opening.fd, kFileHeader) && ::fdatasync(opening.fd) == 0);
    unreadable_ += lostOf(parsed);
    size_t size = contents.size();
    const size_t lastWritten = contents.find_last_not_of('\0');
    if (lastWritten != std::string::npos && lastWritten >= parsed.end) {
        // A write cut short: in a reserve's room (more zeros behind it than a record's frame, which
        // a record's own bytes seldom end with) it is written over with zeros again, so that the
        // room stays; else, or where that fails, the file ends where the last record does.
        const bool inRoom = parsed.end > 0 && size - lastWritten > kRecordHeaderBytes + kRecordTrailerBytes;
        if (!(inRoom && writeZeros(opening.fd, parsed.end, lastWritten + 1) &&
              ::fdatasync(opening.fd) == 0)) {
            if (::ftruncate(opening.fd, static_cast<off_t>(parsed.end)) == 0) ::fdatasync(opening.fd);
            size = parsed.end;
        }
    }
    // A file cut short before its header was whole holds nothing: it goes, and a record makes it anew.
    if (parsed.end == 0) ::unlink(path.c_str());
    ::close(opening.fd);
    file.bytes = parsed.end;
    file.size = parsed.end == 0 ? 0 : size;
    // A compaction that ended between a record's copy and the strike of its original left it twice:
    // taken up once, as the original holds it (the copy, nearer the front, may be an earlier
    // version's, whose check did not bind its header), and both struck when it is settled. One that
    // ended between the copies of a file's records into another file and the strikes of their
    // originals left them in two files: taken up from the first read, and the other file holds none
    // of them, so that it goes (or is the reserve again) rather than keep blocks for them.
    std::set<uint64_t> here;
    for (ParsedRecord& record : parsed.records) {
        if (parsed.settled.count(record.id)) continue;
        const auto [at, first] = taken.emplace(record.id, records.size());
        if (!first && !here.count(record.id)) continue;
        here.insert(record.id);
        file.entries.push_back({record.id, record.offset, static_cast<uint32_t>(record.bytes.size())});
        if (first) {
            records.push_back({record.id, std::move(record.bytes)});
        } else {
            records[at->second].bytes = std::move(record.bytes);
        }
    }
    return true;
}

// The file again with only its records not settled, whole or not at all.
bool HeldRecords::compact(File& file) {
    std::string contents;
    if (readRegularFile(file.path, maxFileBytes_, contents) != RegularFileOpening::Outcome::Opened)
        return false;
    std::set<uint64_t> live;
    for (const Entry& entry : file.entries) live.insert(entry.id);
    // An earlier version's file stays one: written whole and renamed into place, its copies need no
    // check that binds their headers.
    std::string compacted(file.earlier ? kEarlierFileHeader : kFileHeader);
    std::vector<Entry> entries;
    for (const ParsedRecord& record : parseRecords(contents).records) {
        if (!live.count(record.id)) continue;
        entries.push_back({record.id, compacted.size(), static_cast<uint32_t>(record.bytes.size())});
        compacted += encodeRecord(file.earlier ? Kind::Record : Kind::BoundRecord, record.id, record.bytes);
    }
    if (!replaceRegularFile(file.path, compacted)) return false;
    file.entries = std::move(entries);
    file.bytes = file.size = compacted.size();
    return true;
}

namespace {
size_t frameOf(uint32_t length) {
    return kRecordHeaderBytes + length + kRecordTrailerBytes;
}

// A struck record of no id over `bytes` bytes, whose own bytes past the header are never read.
std::string fillerHeader(size_t bytes) {
    return encodeHeader(Kind::BoundStruck, 0,
                        static_cast<uint32_t>(bytes - kRecordHeaderBytes - kRecordTrailerBytes));
}
}  // namespace

// A compaction reads and walks the whole file: one that could not make room is not tried again for
// every record refused after it, only for a record it could make room for (a smaller one than it
// was asked for) or once a settlement may have freed some.
bool HeldRecords::compactInPlace(File& file, size_t needed) {
    if (file.bytes == 0 || (file.compactionRoom && needed > *file.compactionRoom)) return false;
    const RegularFileOpening opening = openRegularFile(file.path, O_RDWR | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    // Until a settlement strikes more, nothing is left to free after a compaction that made room,
    // or ran into something it could not do.
    file.compactionRoom = 0;
    const bool compacted = compactInPlace(opening.fd, file, needed);
    ::close(opening.fd);
    return compacted;
}

// Each step is on the disk before the next one begins, and writes one byte (a kind) or only behind a
// struck header, or a struck header over one: an end at any step, or a power cut that tears its
// write, leaves every record that stays readable, at least once, no struck one readable again, and
// nothing read as damaged. (1) Every record that goes is struck where it stands. (2) A record that
// stays moves toward the front only to where it overlaps nothing of its own: the space from there
// to its original made one filler; behind its header, the copy's body and a filler of the rest; the
// header made the copy's, struck; the copy's kind; the original struck (else it stays where it is).
// (3) What is left behind the last record becomes a filler, then zeros. Planned first, so that a
// compaction that would free too little for `needed` writes nothing.
bool HeldRecords::compactInPlace(int fd, File& file, size_t needed) {
    std::string contents;
    if (writesCopyBlocks(fd) || !readAll(fd, maxFileBytes_, contents) || contents.size() < file.bytes)
        return false;
    contents.resize(file.bytes);
    // One place for each record that stays (its original, the last, where a compaction left it
    // twice), by offset.
    std::map<size_t, Entry> staying;
    std::set<uint64_t> ids;
    std::vector<Entry> sorted = file.entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.offset > b.offset; });
    for (const Entry& entry : sorted)
        if (ids.insert(entry.id).second) staying.emplace(entry.offset, entry);
    std::vector<Entry> going;
    size_t found = 0;
    for (const ParsedRecord& record : parseRecords(contents).records) {
        const auto stays = staying.find(record.offset);
        if (stays != staying.end() && stays->second.id == record.id) {
            ++found;
        } else {
            going.push_back({record.id, record.offset, static_cast<uint32_t>(record.bytes.size())});
        }
    }
    // A file that does not hold what this run knows of it is left as it is.
    if (found != staying.size()) return false;
    struct Move {
        Entry entry;
        size_t to = 0;
    };
    std::vector<Move> moves;
    size_t end = kFileHeader.size();
    for (const auto& [offset, entry] : staying) {
        const size_t frame = frameOf(entry.length);
        const size_t gap = offset - end;
        if (gap == frame || gap >= frame + kRecordHeaderBytes + kRecordTrailerBytes) {
            moves.push_back({entry, end});
            end += frame;
        } else {
            end = offset + frame;
        }
    }
    if (end + needed > std::max(file.size, file.bytes)) {
        file.compactionRoom = std::max(file.size, file.bytes) - end;
        return false;
    }

    const auto synced = [&](std::string_view bytes, size_t at) {
        return pwriteAll(fd, bytes, at) && ::fdatasync(fd) == 0;
    };
    bool done = true;
    for (const Entry& entry : going) done = done && strikeAt(fd, entry.offset);
    if (!done || (!going.empty() && ::fdatasync(fd) != 0)) return false;
    file.entries.clear();
    for (const auto& [offset, entry] : staying) file.entries.push_back(entry);
    for (const Move& move : moves) {
        const size_t frame = frameOf(move.entry.length);
        const size_t gap = move.entry.offset - move.to;
        const std::string copy = encodeRecord(
            Kind::BoundRecord, move.entry.id,
            std::string_view(contents).substr(move.entry.offset + kRecordHeaderBytes, move.entry.length));
        std::string behind = copy.substr(kRecordHeaderBytes);
        if (gap > frame) behind += fillerHeader(gap - frame);
        // The header's checksum leaves its kind out: the copy's header, struck, is the copy's but
        // for its kind, and the filler's magic and kind are already there.
        if (!synced(fillerHeader(gap), move.to) || !synced(behind, move.to + kRecordHeaderBytes) ||
            !synced(std::string_view(copy).substr(kKindAt + 1, kRecordHeaderBytes - kKindAt - 1),
                    move.to + kKindAt + 1) ||
            !synced(std::string_view(copy).substr(kKindAt, 1), move.to + kKindAt))
            return false;
        file.entries.push_back({move.entry.id, move.to, move.entry.length});
        if (!(strikeAt(fd, move.entry.offset) && ::fdatasync(fd) == 0)) return false;
        std::erase_if(file.entries, [&](const Entry& entry) { return entry.offset == move.entry.offset; });
    }
    const size_t tail = file.bytes - end;
    if (tail == 0) return true;
    const size_t header = tail >= kRecordHeaderBytes + kRecordTrailerBytes ? kRecordHeaderBytes : 0;
    if (header && !synced(fillerHeader(tail), end)) return false;
    if (!(writeZeros(fd, end + header, file.bytes) && ::fdatasync(fd) == 0)) return false;
    if (header && !(writeZeros(fd, end, end + header) && ::fdatasync(fd) == 0)) return false;
    file.size = std::max(file.size, file.bytes);
    file.bytes = end;
    return true;
}

size_t HeldRecords::count() const {
    std::set<uint64_t> ids;
    for (const File& file : files_)
        for (const Entry& entry : file.entries) ids.insert(entry.id);
    return ids.size();
}

uint64_t HeldRecords::append(std::string_view bytes, std::string* problem) {
    const std::vector<uint64_t> ids = append(std::vector<std::string>{std::string(bytes)}, problem);
    return ids.empty() ? 0 : ids.front();
}

std::vector<uint64_t> HeldRecords::append(const std::vector<std::string>& records, std::string* problem) {
    if (records.empty()) return {};
    if (!takenUp_ || files_.front().path.empty()) {
        if (problem) *problem = "no place beside " + path_.string() + " can hold a file";
        return {};
    }
    std::vector<uint64_t> ids;
    std::string bytes;
    for (const std::string& record : records) {
        ids.push_back(newId());
        bytes += encodeRecord(Kind::BoundRecord, ids.back(), record);
    }
    size_t offset = 0;
    int error = 0;
    bool done = appendBytes(files_.front(), bytes, offset, error);
    // Something put at the file's path since (a FIFO, a directory, a link, someone's file) is left
    // alone, and the records go to a place beside it.
    if (!done && error != EFBIG && anotherThingStandsAt(files_.front()) && moveBeside())
        done = appendBytes(files_.front(), bytes, offset, error);
    // A disk without room: the reserve's own blocks take the records, and once they are full, what
    // their settled records freed.
    if (!done && isOutOfRoom(error) && takeReserveIntoUse())
        done = appendBytes(files_.front(), bytes, offset, error);
    if (!done && isOutOfRoom(error) && compactInPlace(files_.front(), bytes.size()))
        done = appendBytes(files_.front(), bytes, offset, error);
    if (!done) {
        if (problem)
            *problem = error == EFBIG ? files_.front().path.string() + " would grow past its bound"
                                      : failure(files_.front().path, error);
        return {};
    }
    for (size_t i = 0; i < records.size(); ++i) {
        files_.front().entries.push_back({ids[i], offset, static_cast<uint32_t>(records[i].size())});
        offset += kRecordHeaderBytes + records[i].size() + kRecordTrailerBytes;
    }
    return ids;
}

bool HeldRecords::settle(const std::vector<uint64_t>& ids, std::string* problem) {
    const std::set<uint64_t> struck(ids.begin(), ids.end());
    bool written = true;
    for (File& file : files_) written = settleIn(file, struck, problem) && written;
    files_.erase(std::remove_if(files_.begin() + 1, files_.end(),
                                [](const File& file) { return file.entries.empty(); }),
                 files_.end());
    keepTheLargerBlocksAsReserve();
    return written;
}

bool HeldRecords::settleIn(File& file, const std::set<uint64_t>& struck, std::string* problem) {
    std::vector<Entry> hit;
    std::erase_if(file.entries, [&](const Entry& entry) {
        if (!struck.count(entry.id)) return false;
        hit.push_back(entry);
        return true;
    });
    if (hit.empty()) return true;
    file.compactionRoom.reset();
    return file.entries.empty() ? retire(file, hit, problem) : writeSettlement(file, hit, problem);
}

// The reserve ready is a smaller file of settled records, made the reserve while the disk was full,
// and the records that stay keep a larger one in use (deliveries whose deletion waits for room): the
// next full disk would meet only the smaller room. The records move into the reserve's blocks and
// the larger file becomes the reserve, each step on the disk before the next: the reserve taken into
// use, the copies appended (each with its record's id), the originals struck, the file made the
// reserve. An end after the copies and before the strikes leaves records in two files, which the
// next launch takes up once; an end at any other step leaves what a full disk's settlement leaves,
// and the next launch on a disk still full moves them again. Only where one file holds every record
// that stays, so that their order among the others is kept, and where they fit.
void HeldRecords::keepTheLargerBlocksAsReserve() {
    if (!reserveClean_) return;
    const auto holding = [](const File& file) { return !file.entries.empty(); };
    if (std::count_if(files_.begin(), files_.end(), holding) != 1) return;
    const auto source = std::find_if(files_.begin(), files_.end(), holding);
    // Read from the file only once they fit: this is asked at every settlement.
    std::map<uint64_t, size_t> frames;
    for (const Entry& entry : source->entries) frames[entry.id] = frameOf(entry.length);
    size_t needed = kFileHeader.size();
    for (const auto& [id, frame] : frames) needed += frame;
    if (source->earlier || needed >= std::min(source->size, reserveBytes_)) return;
    const size_t ready = reserveSize();
    if (ready < needed || ready >= std::min(source->size, reserveBytes_) || diskHasRoomForReserve()) return;
    std::vector<Record> staying;
    if (!stayingIn(*source, staying)) return;
    std::string bytes;
    for (const Record& record : staying) bytes += encodeRecord(Kind::BoundRecord, record.id, record.bytes);
    const std::filesystem::path from = source->path;
    if (!takeReserveIntoUse()) return;
    File& into = files_.front();
    size_t offset = 0;
    if (!writeIntoRoom(into, bytes, offset)) {
        // Given back as the reserve, emptied of what was written.
        if (retire(into, {}, nullptr) && into.bytes == 0) files_.erase(files_.begin());
        return;
    }
    std::set<uint64_t> moved;
    for (const Record& record : staying) {
        into.entries.push_back({record.id, offset, static_cast<uint32_t>(record.bytes.size())});
        offset += frameOf(static_cast<uint32_t>(record.bytes.size()));
        moved.insert(record.id);
    }
    for (File& file : files_)
        if (file.path == from) settleIn(file, moved, nullptr);
    files_.erase(std::remove_if(files_.begin() + 1, files_.end(),
                                [](const File& file) { return file.entries.empty(); }),
                 files_.end());
}

// As a compaction moves a record, so that an end at any step, or a power cut that tears a write,
// leaves nothing readable but whole copies: a struck header over all of them first, then what stands
// behind the first copy's header, then that header but for its kind, then its kind.
bool HeldRecords::writeIntoRoom(File& file, std::string_view copies, size_t& offset) {
    const size_t at = file.bytes;
    if (copies.size() < kRecordHeaderBytes + kRecordTrailerBytes || at == 0 || at + copies.size() > file.size)
        return false;
    const RegularFileOpening opening = openRegularFile(file.path, O_WRONLY | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    const auto synced = [&](std::string_view bytes, size_t to) {
        return pwriteAll(opening.fd, bytes, to) && ::fdatasync(opening.fd) == 0;
    };
    const bool written =
        synced(fillerHeader(copies.size()), at) &&
        synced(copies.substr(kRecordHeaderBytes), at + kRecordHeaderBytes) &&
        synced(copies.substr(kKindAt + 1, kRecordHeaderBytes - kKindAt - 1), at + kKindAt + 1) &&
        synced(copies.substr(kKindAt, 1), at + kKindAt);
    ::close(opening.fd);
    // Whatever was written is the file's, to be emptied with it where it goes back to the reserve.
    file.bytes = at + copies.size();
    offset = at;
    return written;
}

bool HeldRecords::stayingIn(const File& file, std::vector<Record>& staying) const {
    const RegularFileOpening opening = openRegularFile(file.path, O_RDONLY | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    std::string contents;
    // Blocks copied when written would take new ones as the reserve empties them.
    const bool read = !writesCopyBlocks(opening.fd) && readAll(opening.fd, maxFileBytes_, contents);
    ::close(opening.fd);
    if (!read) return false;
    std::map<size_t, uint64_t> known;
    for (const Entry& entry : file.entries) known.emplace(entry.offset, entry.id);
    std::map<uint64_t, size_t> at;
    size_t found = 0;
    // A record left twice by a compaction keeps the first place and the original's bytes, as a
    // launch takes it up.
    for (ParsedRecord& record : parseRecords(contents).records) {
        const auto entry = known.find(record.offset);
        if (entry == known.end() || entry->second != record.id) continue;
        ++found;
        const auto [place, first] = at.emplace(record.id, staying.size());
        if (first) {
            staying.push_back({record.id, std::move(record.bytes)});
        } else {
            staying[place->second].bytes = std::move(record.bytes);
        }
    }
    return found == known.size();
}

bool HeldRecords::writeSettlement(File& file, const std::vector<Entry>& struck, std::string* problem) {
    std::string ids;
    for (const Entry& entry : struck) put(ids, entry.id);
    size_t offset = 0;
    int error = 0;
    if (appendBytes(file, encodeRecord(file.earlier ? Kind::Settlement : Kind::BoundSettlement, 0, ids),
                    offset, error))
        return true;
    // A disk without room for the settlement: each record is marked struck where it stands.
    if (isOutOfRoom(error) && strikeInPlace(file, struck, error)) return true;
    if (problem) *problem = failure(file.path, error);
    return false;
}

bool HeldRecords::strikeInPlace(const File& file, const std::vector<Entry>& struck, int& error) {
    const RegularFileOpening opening = openRegularFile(file.path, O_WRONLY | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) {
        error = opening.error ? opening.error : EINVAL;
        return false;
    }
    // An earlier version's record is struck as that version strikes it, its header written again
    // whole (a byte alone would leave a header it takes for damage); cut short after its kind, it is
    // a strike cut short here.
    bool done = true;
    for (const Entry& entry : struck)
        done = done &&
               (file.earlier
                    ? pwriteAll(opening.fd, encodeHeader(Kind::Struck, entry.id, entry.length), entry.offset)
                    : strikeAt(opening.fd, entry.offset));
    done = done && ::fdatasync(opening.fd) == 0;
    error = done ? 0 : errno;
    ::close(opening.fd);
    return done;
}

// Written whole or not at all, at the file's end (over the zeros of a reserve in use, where it has
// room): whatever a failed write reached is put back, the file's size and the zeros of its room.
bool HeldRecords::appendBytes(File& file, std::string_view bytes, size_t& offset, int& error) {
    const auto fits = [&] {
        return (file.bytes == 0 ? kFileHeader.size() : file.bytes) + bytes.size() <= maxFileBytes_;
    };
    if (!fits() && !(compact(file) && fits())) {
        error = EFBIG;
        return false;
    }
    const bool creating = file.bytes == 0;
    std::string whole;
    if (creating) whole = kFileHeader;
    whole.append(bytes);
    const RegularFileOpening opening = openRegularFile(
        file.path, O_WRONLY | O_NOFOLLOW | (creating ? O_CREAT | O_EXCL : 0), 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) {
        error = opening.outcome == RegularFileOpening::Outcome::Failed ? opening.error : EEXIST;
        return false;
    }
    // Asked while the file is empty, the only time the flag takes: its blocks are then written in
    // place, where a settlement may have to strike a record on a full disk.
    if (creating) askToWriteInPlace(opening.fd);
    const size_t at = file.bytes;
    const bool done = pwriteAll(opening.fd, whole, at) && ::fdatasync(opening.fd) == 0;
    error = done ? 0 : errno;
    if (!done && creating) {
        ::unlink(file.path.c_str());
    } else if (!done) {
        const size_t room = std::min(file.size, at + whole.size());
        bool restored = ::ftruncate(opening.fd, static_cast<off_t>(std::max(file.size, at))) == 0;
        restored =
            restored && (room <= at || (writeZeros(opening.fd, at, room) && ::fdatasync(opening.fd) == 0));
        if (!restored && ::ftruncate(opening.fd, static_cast<off_t>(at)) == 0) file.size = at;
    }
    ::close(opening.fd);
    if (!done) return false;
    if (creating) syncDirectoryOf(file.path);
    offset = at + (creating ? kFileHeader.size() : 0);
    file.bytes += whole.size();
    file.size = std::max(file.size, file.bytes);
    return true;
}

// A file that goes takes its records with it, settled or not, so that no settlement is written for
// it. Where it cannot go (an I/O error, a directory made read-only) its records are struck in it.
bool HeldRecords::retire(File& file, const std::vector<Entry>& struck, std::string* problem) {
    if (file.bytes == 0) return true;
    // Our file was removed and something else put there: left alone, and its records went with it.
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        file.bytes = file.size = 0;
        return true;
    }
    // The larger of the two stays: a reserve in use that empties after an older, smaller file was made
    // the reserve takes its place again, also where the disk has room by then (a smaller reserve
    // ready keeps a new one from being made). Without a reserve, one is made anew where there is room.
    const bool larger = reserveSize() < std::min(file.size, reserveBytes_);
    if (larger && (reserveReady() || !diskHasRoomForReserve()) && recycleAsReserve(file)) {
        file.bytes = file.size = 0;
        return true;
    }
    if (::unlink(file.path.c_str()) == 0 || errno == ENOENT) {
        syncDirectoryOf(file.path);
        file.bytes = file.size = 0;
        if (!reserveReady()) makeReserve();
        return true;
    }
    const int error = errno;
    if (struck.empty()) return true;
    file.entries = struck;
    const bool written = writeSettlement(file, struck, problem);
    file.entries.clear();
    if (!written && problem && problem->empty()) *problem = failure(file.path, error);
    return written;
}

bool HeldRecords::reserveReady() const {
    return !reserve_.empty() && reserveClean_ && standingAt(reserve_) == Standing::RegularFile;
}

size_t HeldRecords::reserveSize() const {
    off_t size = 0;
    if (!reserveReady() || standingAt(reserve_, &size) != Standing::RegularFile) return 0;
    return static_cast<size_t>(size);
}

bool HeldRecords::anotherThingStandsAt(const File& file) const {
    const Standing standing = standingAt(file.path);
    return file.bytes == 0 ? standing != Standing::Nothing : standing == Standing::Other;
}

// The first place beside the path that holds nothing and no file of ours, after every file of ours
// (a launch takes records up in the order of their places, and hands them oldest first); before them
// only where none after is free. Empty when none is.
std::filesystem::path HeldRecords::freePlace() const {
    const auto used = [&](const std::filesystem::path& candidate) {
        return std::any_of(files_.begin(), files_.end(),
                           [&](const File& file) { return file.path == candidate; });
    };
    int after = 0;
    for (int place = 0; place < kPlaces; ++place)
        if (used(placeName(path_.string(), place))) after = place + 1;
    for (int step = 0; step < kPlaces; ++step) {
        const std::filesystem::path candidate = placeName(path_.string(), (after + step) % kPlaces);
        if (!used(candidate) && standingAt(candidate) == Standing::Nothing) return candidate;
    }
    return {};
}

bool HeldRecords::moveBeside() {
    const std::filesystem::path place = freePlace();
    if (place.empty()) return false;
    if (files_.front().bytes == 0) {
        files_.front().path = place;
    } else {
        files_.insert(files_.begin(), File{place, {}, 0, 0});
    }
    return true;
}

bool HeldRecords::diskHasRoomForReserve() const {
    struct statvfs disk {};
    if (reserveBytes_ == 0 || ::statvfs(directoryOf(path_).c_str(), &disk) != 0) return false;
    return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize >=
           static_cast<unsigned long long>(kRoomForReserve) * reserveBytes_;
}

// The first place of the reserve that holds one of ours (made by this or an earlier version, or a
// file of records made the reserve), cleaned where a crash left it half emptied; else the first
// place that holds nothing. Anything else at a place is left alone.
void HeldRecords::findReserve() {
    reserve_.clear();
    reserveClean_ = false;
    if (path_.empty() || reserveBytes_ == 0) return;
    std::filesystem::path firstFree;
    for (int place = 0; place < kPlaces; ++place) {
        const std::filesystem::path candidate = placeName(path_.string() + ".reserve", place);
        const Standing standing = standingAt(candidate);
        if (standing == Standing::Nothing && firstFree.empty()) firstFree = candidate;
        if (standing == Standing::RegularFile && adoptReserve(candidate)) {
            reserve_ = candidate;
            return;
        }
    }
    reserve_ = firstFree;
}

// A reserve is an earlier version's line and zeros; one an earlier version made is zeros alone, and
// one a crash left is a file of settled records not emptied yet (of either version, or with the line
// it was given to be taken into use), or a file cut short as it was made. Someone else's file is not
// ours, nor a later version's.
bool HeldRecords::adoptReserve(const std::filesystem::path& candidate) {
    const RegularFileOpening opening =
        openRegularFile(candidate, O_RDWR | O_NOFOLLOW, 0600, std::max(maxFileBytes_, reserveBytes_));
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    std::string contents;
    const bool read = readAll(opening.fd, std::max(maxFileBytes_, reserveBytes_), contents);
    const bool zeros = contents.find_first_not_of('\0') == std::string::npos;
    const FileLine line = lineOf(contents);
    if (line == FileLine::Later) laterVersionFiles_.push_back(candidate);
    const bool ours = read && (zeros || holdsRecords(line) || line == FileLine::CutAsMade);
    if (ours && contents.size() < kFileHeader.size()) {
        // Too short to hold a record: made anew.
        ::unlink(candidate.c_str());
    } else if (ours) {
        const size_t dirty = zeros ? std::string::npos : contents.find_first_not_of('\0', kFileHeader.size());
        bool clean = dirty == std::string::npos || writeZeros(opening.fd, dirty, contents.size());
        const bool lineAmiss = line != FileLine::EarlierRecords;
        if (lineAmiss) clean = clean && pwriteAll(opening.fd, kEarlierFileHeader, 0);
        const bool written = lineAmiss || dirty != std::string::npos;
        reserveClean_ = clean && (!written || ::fdatasync(opening.fd) == 0);
        // One whose blocks would be copied when written cannot take records on a full disk, and one
        // cut short as it was made (or a file of records made the reserve) is not of the size asked
        // for: while the disk has room, it is made anew.
        const bool amiss = contents.size() != reserveBytes_ || writesCopyBlocks(opening.fd);
        if (reserveClean_ && amiss && diskHasRoomForReserve()) {
            ::unlink(candidate.c_str());
            reserveClean_ = false;
        }
    }
    ::close(opening.fd);
    return ours;
}

// Made only while the disk has room for it and more, so that it never takes the last blocks.
// Allocated rather than written where the file system can, and asked to be written in place, where
// blocks are otherwise copied when written: a reserve of blocks that a write copies would take new
// ones on a full disk.
void HeldRecords::makeReserve() {
    if (reserve_.empty() || reserveBytes_ <= kFileHeader.size() || reserveReady() || !diskHasRoomForReserve())
        return;
    if (standingAt(reserve_) != Standing::Nothing) return;
    const RegularFileOpening opening =
        openRegularFile(reserve_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, reserveBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return;
    askToWriteInPlace(opening.fd);
    const off_t room = static_cast<off_t>(reserveBytes_ - kFileHeader.size());
    bool made = pwriteAll(opening.fd, kEarlierFileHeader, 0);
    if (made && ::fallocate(opening.fd, 0, static_cast<off_t>(kFileHeader.size()), room) != 0)
        made = (errno == EOPNOTSUPP || errno == ENOSYS) &&
               writeZeros(opening.fd, kFileHeader.size(), reserveBytes_);
    made = made && ::fdatasync(opening.fd) == 0;
    ::close(opening.fd);
    if (!made) {
        ::unlink(reserve_.c_str());
        return;
    }
    syncDirectoryOf(reserve_);
    reserveClean_ = true;
}

// On a disk without room for another reserve: a file whose records are all settled becomes the
// reserve with its blocks (in place of a smaller one), renamed out of the places that a launch reads
// and emptied in place. A file whose blocks are copied when written would not take records on a full
// disk.
bool HeldRecords::recycleAsReserve(File& file) {
    if (reserve_.empty()) return false;
    const bool replacing = reserveReady();
    if (!replacing && standingAt(reserve_) != Standing::Nothing) return false;
    const RegularFileOpening opening = openRegularFile(file.path, O_RDWR | O_NOFOLLOW, 0600, maxFileBytes_);
    if (opening.outcome != RegularFileOpening::Outcome::Opened) return false;
    const bool moved =
        !writesCopyBlocks(opening.fd) && (replacing ? ::rename(file.path.c_str(), reserve_.c_str()) == 0
                                                    : renameToNothing(file.path, reserve_));
    if (moved) {
        syncDirectoryOf(reserve_);
        reserveClean_ = writeZeros(opening.fd, kFileHeader.size(), file.bytes) &&
                        (file.earlier || writeVersion(opening.fd, kEarlierFileHeader)) &&
                        ::fdatasync(opening.fd) == 0;
    }
    ::close(opening.fd);
    return moved;
}

// The reserve becomes the place that new records go to: the current place when it holds no file,
// else the first place beside that holds nothing. Given this version's line first, in its own block:
// the records it takes are this version's, which an earlier version would cut back.
bool HeldRecords::takeReserveIntoUse() {
    off_t size = 0;
    if (!reserveReady() || standingAt(reserve_, &size) != Standing::RegularFile) return false;
    File& current = files_.front();
    const std::filesystem::path target =
        current.bytes == 0 && standingAt(current.path) == Standing::Nothing ? current.path : freePlace();
    if (target.empty() || !writeVersion(reserve_, kFileHeader)) return false;
    if (!renameToNothing(reserve_, target)) {
        writeVersion(reserve_, kEarlierFileHeader);
        return false;
    }
    syncDirectoryOf(target);
    reserveClean_ = false;
    File taken{target, {}, kFileHeader.size(), static_cast<size_t>(size)};
    if (current.bytes == 0) {
        current = std::move(taken);
    } else {
        files_.insert(files_.begin(), std::move(taken));
    }
    return true;
}
