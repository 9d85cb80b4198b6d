/*
 * Reads a database file's bytes with the committed frames of its write-ahead log laid over them.
 * readLog checks the log header and its checksum, then walks the frames in order: each page's
 * latest frame goes into a pending map, and pending moves into the committed map only at a frame
 * whose commit field is non-zero. The first frame with page zero, other salts or a failing
 * checksum ends the walk. read splits each request at page boundaries and serves every piece from
 * that page's frame or from the file. ofConnection builds one from a connection's main file and
 * its journal pointer.
 */
#include "measurement/foundation/ZDMCommittedPages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kLogMagic = 0x377f0682;  // the low bit says the checksums' words are big-endian
constexpr uint32_t kLogVersion = 3007000;
// Header fields, as read below: magic at 0, version at 4, page size at 8, salts at 16, checksum at
// 24. Frame fields: page number at 0, commit page count at 4, salts at 8, checksum at 16.
constexpr int64_t kLogHeader = 32, kFrameHeader = 24;

uint32_t bigEndian(const uint8_t* bytes) {
    // For example, bytes 00 00 10 00 read as 4096.
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}
uint32_t littleEndian(const uint8_t* bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}

// The log's running checksum: every frame's is taken over the header's and the frames' before it.
struct Checksum {
    bool bigEndianWords = false;
    uint32_t first = 0, second = 0;
    // `size` is a multiple of 8, as every piece the log sums is.
    void add(const uint8_t* bytes, size_t size) {
        // Bytes past the last whole 8-byte block are never summed.
        for (size_t at = 0; at + 8 <= size; at += 8) {
            const uint32_t a = bigEndianWords ? bigEndian(bytes + at) : littleEndian(bytes + at);
            const uint32_t b = bigEndianWords ? bigEndian(bytes + at + 4) : littleEndian(bytes + at + 4);
            // Unsigned arithmetic wraps modulo 2^32, and `second` takes the `first` just updated.
            first += a + second;
            second += b + first;
        }
    }
    bool matches(const uint8_t* stored) const {
        // The stored pair is read big-endian whatever order the summed words use.
        return bigEndian(stored) == first && bigEndian(stored + 4) == second;
    }
};

}  // namespace

// A negative size counts as 0. size_ starts as the file's size, so with no log read, size() is the
// file as it stands.
ZDMCommittedPages::ZDMCommittedPages(Read file, int64_t fileSize)
    : file_(std::move(file)), fileSize_(std::max<int64_t>(fileSize, 0)), size_(fileSize_) {}

int ZDMCommittedPages::readLog(const Read& log, int64_t logSize) {
    if (logSize < kLogHeader) return SQLITE_OK;
    uint8_t header[kLogHeader];
    int result = log(0, header, sizeof header);
    // A log too short for its header is no log, not a failure.
    if (result == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
    if (result != SQLITE_OK) return result;
    const uint32_t magic = bigEndian(header), pageSize = bigEndian(header + 8);
    // The low bit is masked off, so both word orders pass.
    if ((magic & ~1u) != kLogMagic || bigEndian(header + 4) != kLogVersion) return SQLITE_OK;
    // Only a power of two from 512 to 65536 passes: 4096 does, 3000 does not.
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return SQLITE_OK;
    Checksum sum;
    sum.bigEndianWords = (magic & 1) != 0;
    sum.add(header, 24);
    if (!sum.matches(header + 24)) return SQLITE_OK;

    // Frames count only up to the last that ends a transaction; those of one a crash cut short, or
    // left from before the log was started again (other salts), are not the file's.
    std::unordered_map<uint32_t, int64_t> committed, pending;
    uint32_t committedPages = 0;
    // One frame header plus one page. With 4096-byte pages, frames are 4120 bytes and start at 32,
    // 4152, 8272 and so on. A partial frame at the end is never read.
    std::vector<uint8_t> frame(static_cast<size_t>(kFrameHeader + pageSize));
    for (int64_t at = kLogHeader; at + static_cast<int64_t>(frame.size()) <= logSize;
         at += static_cast<int64_t>(frame.size())) {
        result = log(at, frame.data(), static_cast<int>(frame.size()));
        if (result == SQLITE_IOERR_SHORT_READ) break;
        if (result != SQLITE_OK) return result;
        const uint32_t page = bigEndian(frame.data()), pagesAfterCommit = bigEndian(frame.data() + 4);
        if (page == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
        // The chain goes on from the previous frame's sum, so one bad frame ends every frame after
        // it.
        sum.add(frame.data(), 8);
        sum.add(frame.data() + kFrameHeader, pageSize);
        if (!sum.matches(frame.data() + 16)) break;
        // A later frame of the same page replaces the earlier one.
        pending[page] = at + kFrameHeader;
        // Only a commit frame carries the database's size in pages.
        if (pagesAfterCommit == 0) continue;
        for (const auto& [number, content] : pending) committed[number] = content;
        pending.clear();
        committedPages = pagesAfterCommit;
    }
    // With no commit, log_ stays empty, and read goes straight to the file.
    if (committedPages == 0) return SQLITE_OK;
    log_ = log;
    pageSize_ = pageSize;
    frames_ = std::move(committed);
    // The commit's page count decides the size, not the file's length. For example, 10 pages of
    // 4096 bytes give 40960.
    size_ = int64_t{committedPages} * pageSize;
    return SQLITE_OK;
}

// `pages` is set only on full success and left as it was on any failure.
int ZDMCommittedPages::ofConnection(sqlite3* connection, std::optional<ZDMCommittedPages>& pages) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return SQLITE_NOTFOUND;
    sqlite3_int64 fileSize = 0;
    int result = file->pMethods->xFileSize(file, &fileSize);
    if (result != SQLITE_OK) return result;
    ZDMCommittedPages committed(
        [file](int64_t offset, void* into, int amount) {
            return file->pMethods->xRead(file, into, amount, offset);
        },
        fileSize);
    // The log a read transaction keeps open; a rollback journal there is no log, and is passed by.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log &&
        log->pMethods) {
        sqlite3_int64 logSize = 0;
        if ((result = log->pMethods->xFileSize(log, &logSize)) != SQLITE_OK) return result;
        result =
            committed.readLog([log](int64_t offset, void* into,
                                    int amount) { return log->pMethods->xRead(log, into, amount, offset); },
                              logSize);
        if (result != SQLITE_OK) return result;
    }
    pages.emplace(std::move(committed));
    return SQLITE_OK;
}

void ZDMCommittedPages::keepTheLogOnClose(sqlite3* connection, const std::string& file) {
    struct stat log {};
    // A missing log, an unreadable one or an empty one leaves the connection's settings untouched.
    if (connection && ::stat((file + "-wal").c_str(), &log) == 0 && log.st_size > 0)
        sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

int ZDMCommittedPages::read(int64_t offset, void* into, int amount) const {
    if (!log_) return file_(offset, into, amount);
    auto* bytes = static_cast<uint8_t*>(into);
    int answer = SQLITE_OK;
    while (amount > 0) {
        // Past the committed size, the remaining bytes are zeroed and the read ends short.
        if (offset < 0 || offset >= size_) {
            std::memset(bytes, 0, static_cast<size_t>(amount));
            return SQLITE_IOERR_SHORT_READ;
        }
        // With 4096-byte pages, offset 5000 and amount 8000, the pieces are 3192 bytes of page 2,
        // 4096 of page 3, then 712 of page 4.
        const int64_t within = offset % pageSize_;
        const int piece = static_cast<int>(std::min<int64_t>({amount, pageSize_ - within, size_ - offset}));
        // Page numbers start at 1.
        const auto frame = frames_.find(static_cast<uint32_t>(offset / pageSize_ + 1));
        const int result =
            frame != frames_.end() ? log_(frame->second + within, bytes, piece) : file_(offset, bytes, piece);
        // A short piece, such as a page inside size_ that lies past the file's end and is in no
        // frame, is remembered. Reading goes on, and the whole read answers short.
        if (result == SQLITE_IOERR_SHORT_READ)
            answer = result;
        else if (result != SQLITE_OK)
            return result;
        bytes += piece;
        offset += piece;
        amount -= piece;
    }
    return answer;
}
