#include "measurement/foundation/ZDMLeafPages.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace {

constexpr uint8_t kIndexInterior = 0x02, kTableInterior = 0x05, kIndexLeaf = 0x0A, kTableLeaf = 0x0D;
// Deeper than any tree a file of 2^32 pages can hold: a deeper walk follows a loop.
constexpr int kDeepest = 40;
constexpr int64_t kLockBytePageOffset = 0x40000000;

enum Claim : uint8_t { kFree = 0, kClaimed = 1 };

uint32_t be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A varint of the file format at `at`, which ends before `end`; false where it runs past `end`.
bool varint(const uint8_t* bytes, size_t& at, size_t end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const uint8_t byte = bytes[at++];
        if (i == 8) {
            value = (value << 8) | byte;
            return true;
        }
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) return true;
    }
    return true;
}

// The bytes a field of `type` takes, or nullopt for the two types no record holds.
std::optional<uint64_t> fieldSize(uint64_t type) {
    static constexpr uint64_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < 10) return kSizes[type];
    if (type < 12) return std::nullopt;
    return (type - 12) / 2;
}

ZDMPageField fieldOf(uint64_t type, const uint8_t* body) {
    ZDMPageField field;
    if (type == 0) return field;
    if (type == 8 || type == 9) {
        field.kind = ZDMPageField::Kind::Integer;
        field.integer = type == 9;
        return field;
    }
    if (type <= 7) {
        const uint64_t size = *fieldSize(type);
        uint64_t bits = (body[0] & 0x80) && type != 7 ? ~uint64_t{0} : 0;
        for (uint64_t i = 0; i < size; ++i) bits = (bits << 8) | body[i];
        if (type == 7) {
            field.kind = ZDMPageField::Kind::Real;
            std::memcpy(&field.real, &bits, sizeof bits);
        } else {
            field.kind = ZDMPageField::Kind::Integer;
            field.integer = static_cast<int64_t>(bits);
        }
        return field;
    }
    field.kind = type % 2 ? ZDMPageField::Kind::Text : ZDMPageField::Kind::Blob;
    field.bytes.assign(reinterpret_cast<const char*>(body), *fieldSize(type));
    return field;
}

uint8_t kindBit(ZDMPageField::Kind kind) {
    return static_cast<uint8_t>(1u << static_cast<int>(kind));
}

ZDMPageField::Kind kindOf(uint64_t type) {
    if (type == 0) return ZDMPageField::Kind::Null;
    if (type == 7) return ZDMPageField::Kind::Real;
    if (type < 12) return ZDMPageField::Kind::Integer;
    return type % 2 ? ZDMPageField::Kind::Text : ZDMPageField::Kind::Blob;
}

}  // namespace

std::optional<std::vector<ZDMPageField>> ZDMDecodeRecord(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    uint64_t headerSize = 0;
    if (!varint(bytes, at, size, headerSize) || headerSize < at || headerSize > size) return std::nullopt;
    std::vector<uint64_t> types;
    uint64_t bodySize = 0;
    while (at < headerSize) {
        uint64_t type = 0;
        if (!varint(bytes, at, headerSize, type)) return std::nullopt;
        const auto taken = fieldSize(type);
        if (!taken || *taken > size) return std::nullopt;
        bodySize += *taken;
        if (bodySize > size) return std::nullopt;
        types.push_back(type);
    }
    // A record fills its payload exactly: bytes left over, or too few, are no record of sqlite's.
    if (headerSize + bodySize != size) return std::nullopt;
    std::vector<ZDMPageField> fields;
    fields.reserve(types.size());
    size_t body = headerSize;
    for (const uint64_t type : types) {
        fields.push_back(fieldOf(type, bytes + body));
        body += *fieldSize(type);
    }
    return fields;
}

void ZDMRecordKinds::add(const std::vector<ZDMPageField>& fields) {
    leastFields = records++ == 0 ? fields.size() : std::min(leastFields, fields.size());
    mostFields = std::max(mostFields, fields.size());
    if (kinds.size() < fields.size()) kinds.resize(fields.size(), 0);
    for (size_t i = 0; i < fields.size(); ++i) kinds[i] |= kindBit(fields[i].kind);
}

bool ZDMRecordsFit(const ZDMRecordKinds& kinds, const ZDMTableShape& shape, bool nulls) {
    if (kinds.leastFields == 0 || kinds.mostFields > shape.size()) return false;
    const uint8_t null = kindBit(ZDMPageField::Kind::Null);
    const uint8_t numbers = null | kindBit(ZDMPageField::Kind::Integer) | kindBit(ZDMPageField::Kind::Real);
    const uint8_t text = null | kindBit(ZDMPageField::Kind::Text) | kindBit(ZDMPageField::Kind::Blob);
    for (size_t i = kinds.leastFields; i < shape.size(); ++i)
        if (shape[i].always) return false;
    for (size_t i = 0; i < kinds.kinds.size(); ++i) {
        const ZDMColumnShape& column = shape[i];
        uint8_t allowed = 0xff;
        if (column.holds == ZDMColumnShape::Holds::Numbers) allowed = numbers;
        if (column.holds == ZDMColumnShape::Holds::Text) allowed = text;
        if (column.holds == ZDMColumnShape::Holds::Blobs) allowed = null | kindBit(ZDMPageField::Kind::Blob);
        if (column.holds == ZDMColumnShape::Holds::Texts) allowed = null | kindBit(ZDMPageField::Kind::Text);
        if (column.notNull && nulls) allowed &= static_cast<uint8_t>(~null);
        if (column.rowidAlias) allowed = null;
        if (kinds.kinds[i] & ~allowed) return false;
    }
    return true;
}

struct ZDMLeafPages::Page {
    uint32_t number = 0;
    const std::vector<uint8_t>* bytes = nullptr;
    uint8_t type = 0;
    uint32_t header = 0, pointers = 0, cells = 0, rightChild = 0;
    bool interior() const { return type == kTableInterior || type == kIndexInterior; }
    bool table() const { return type == kTableInterior || type == kTableLeaf; }
};

struct ZDMLeafPages::Cell {
    int64_t key = 0;
    uint32_t child = 0;
    uint64_t payloadSize = 0;
    uint32_t local = 0, localSize = 0, overflow = 0;
    const Page* page = nullptr;
};

ZDMLeafPages::ZDMLeafPages(Read read, int64_t fileSize, int64_t readBound, int64_t longestRecord)
    : read_(std::move(read)), fileSize_(fileSize), readBound_(readBound), longestRecord_(longestRecord) {}

const ZDMTableShape& ZDMLeafPages::schemaShape() {
    // sqlite writes every column of its schema, its names as text.
    using Holds = ZDMColumnShape::Holds;
    static const ZDMTableShape shape = {{Holds::Texts, false, false, true},
                                        {Holds::Texts, false, false, true},
                                        {Holds::Texts, false, false, true},
                                        {Holds::Numbers, false, false, true},
                                        {Holds::Texts, false, false, true}};
    return shape;
}

int ZDMLeafPages::open() {
    uint8_t header[100];
    if (fileSize_ < 100) return SQLITE_CORRUPT;
    const int result = read_(0, header, sizeof header);
    if (result != SQLITE_OK) return result == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : result;
    if (std::memcmp(header, "SQLite format 3", 16) != 0) return SQLITE_CORRUPT;
    pageSize_ = be16(header + 16) == 1 ? 65536 : be16(header + 16);
    if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1))) return SQLITE_CORRUPT;
    usable_ = pageSize_ - header[20];
    if (usable_ < 480) return SQLITE_CORRUPT;
    const int64_t pagesInFile = fileSize_ / pageSize_;
    const uint32_t declared = be32(header + 28);
    // The count in the header holds only where the version that wrote it says it kept it.
    const bool declaredHolds = declared != 0 && be32(header + 24) == be32(header + 92);
    constexpr int64_t kMost = std::numeric_limits<uint32_t>::max() - 1;
    // A count short of the pages the file has may be page 1 as it was before a lost write of it,
    // while the pages the file grew by were written: a tree may reach them, nothing else takes them.
    pageCount_ = static_cast<uint32_t>(std::min<int64_t>(pagesInFile, kMost));
    counted_ = static_cast<uint32_t>(
        std::min<int64_t>(declaredHolds ? std::min<int64_t>(declared, pagesInFile) : pagesInFile, kMost));
    declaredPastTheEnd_ = declaredHolds && declared > pagesInFile ? declared : 0;
    freelistTrunk_ = be32(header + 32);
    freelistCount_ = be32(header + 36);
    vacuumed_ = be32(header + 52) != 0;
    encoding_ = static_cast<int>(be32(header + 56));
    if (encoding_ < 1 || encoding_ > 3) return SQLITE_CORRUPT;
    // Every walk asks of each page whether it is free, so the freelist is read before any tree.
    const int freelist = readFreelist();
    spent_ = 0;
    return freelist;
}

void ZDMLeafPages::takePageSize(uint32_t pageSize) {
    pageSize_ = usable_ = pageSize;
    pageCount_ = static_cast<uint32_t>(
        std::min<int64_t>(fileSize_ / pageSize, std::numeric_limits<uint32_t>::max() - 1));
}

// The pages of `pageSize` within `chunk` (read at `chunkOffset`) that read as pages of a tree, every
// cell within its page. Under a size too small a page's cells lie past its end; under one too large
// only every other page is looked at.
int64_t ZDMLeafPages::pagesThatRead(const std::vector<uint8_t>& chunk, int64_t chunkOffset,
                                    uint32_t pageSize) {
    takePageSize(pageSize);
    int64_t pages = 0;
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + pageSize <= chunk.size(); at += pageSize) {
        const int64_t offset = chunkOffset + static_cast<int64_t>(at);
        bytes.assign(chunk.begin() + static_cast<ptrdiff_t>(at),
                     chunk.begin() + static_cast<ptrdiff_t>(at + pageSize));
        Page page;
        if (!pageHeader(static_cast<uint32_t>(offset / pageSize + 1), bytes, page)) continue;
        Cell cell;
        bool whole = true;
        for (uint32_t i = 0; i < page.cells && whole; ++i) whole = cellAt(page, static_cast<int>(i), cell);
        pages += whole ? 1 : 0;
    }
    return pages;
}

int ZDMLeafPages::openWithoutHeader(uint32_t pageSize) {
    constexpr uint32_t kSmallest = 512, kLargest = 65536;
    if (pageSize < kSmallest || pageSize > kLargest || (pageSize & (pageSize - 1))) return SQLITE_CORRUPT;
    // The file's first pages are enough to tell: a file of any size holds its first tables there. A
    // chunk past the file's end reads as zeros, which no page of a tree is.
    constexpr int64_t kLookedAt = 16 << 20, kChunk = kLargest;
    std::map<uint32_t, int64_t> pagesRead;
    std::vector<uint8_t> chunk(kChunk);
    for (int64_t offset = 0; offset < std::min(fileSize_, kLookedAt); offset += kChunk) {
        const int result = read_(offset, chunk.data(), static_cast<int>(kChunk));
        if (result != SQLITE_OK && result != SQLITE_IOERR_SHORT_READ) return result;
        for (uint32_t size = kSmallest; size <= kLargest; size *= 2)
            pagesRead[size] += pagesThatRead(chunk, offset, size);
    }
    uint32_t chosen = pageSize;
    for (const auto& [size, pages] : pagesRead)
        if (pages > pagesRead[chosen]) chosen = size;
    takePageSize(chosen);
    freelistTrunk_ = freelistCount_ = declaredPastTheEnd_ = 0;
    vacuumed_ = false;
    encoding_ = 1;
    free_.assign(static_cast<size_t>(pageCount_) + 1, kFree);
    chained_.assign(static_cast<size_t>(pageCount_) + 1, 0);
    listed_.clear();
    trunksAt_.clear();
    freelistWhole_ = false;
    spent_ = 0;
    return SQLITE_OK;
}

int ZDMLeafPages::readFreelist() {
    free_.assign(static_cast<size_t>(pageCount_) + 1, kFree);
    chained_.assign(static_cast<size_t>(pageCount_) + 1, 0);
    listed_.clear();
    trunksAt_.clear();
    return claimFreelist(free_, freelistWhole_);
}

int64_t ZDMLeafPages::cellsPerLeafAtMost() const {
    // A cell takes its pointer (2 bytes) and at least a payload size, a row ID and a record header.
    return (static_cast<int64_t>(usable_) - 8) / 5;
}

int ZDMLeafPages::readPage(uint32_t number, std::vector<uint8_t>& into) {
    if (++spent_ > readBound_) return kBounded;
    ++reads_;
    into.resize(pageSize_);
    return read_(static_cast<int64_t>(number - 1) * pageSize_, into.data(), static_cast<int>(pageSize_));
}

bool ZDMLeafPages::pageHeader(uint32_t number, const std::vector<uint8_t>& bytes, Page& page) const {
    page.number = number;
    page.bytes = &bytes;
    page.header = number == 1 ? 100 : 0;
    const uint8_t* b = bytes.data() + page.header;
    page.type = b[0];
    if (page.type != kIndexInterior && page.type != kTableInterior && page.type != kIndexLeaf &&
        page.type != kTableLeaf)
        return false;
    page.pointers = page.header + (page.interior() ? 12 : 8);
    page.cells = be16(b + 3);
    if (page.pointers + 2 * page.cells > usable_) return false;
    // A child past the pages the file has (a file cut short) is damage of that child alone.
    if (page.interior()) {
        page.rightChild = be32(b + 8);
        if (page.rightChild < 1) return false;
    }
    return true;
}

bool ZDMLeafPages::cellAt(const Page& page, int index, Cell& cell) const {
    const uint8_t* b = page.bytes->data();
    const uint32_t end = usable_;
    size_t at = be16(b + page.pointers + 2 * index);
    if (at < page.pointers + 2 * page.cells || at >= end) return false;
    cell = Cell();
    cell.page = &page;
    if (page.interior()) {
        if (at + 4 > end) return false;
        cell.child = be32(b + at);
        at += 4;
        if (cell.child < 1) return false;
    }
    if (page.type == kTableInterior) {
        uint64_t key = 0;
        if (!varint(b, at, end, key)) return false;
        cell.key = static_cast<int64_t>(key);
        return true;
    }
    if (!varint(b, at, end, cell.payloadSize)) return false;
    if (page.type == kTableLeaf) {
        uint64_t rowid = 0;
        if (!varint(b, at, end, rowid)) return false;
        cell.key = static_cast<int64_t>(rowid);
    }
    // No payload is larger than the file that holds it, nor than the longest record its writer writes.
    if (cell.payloadSize > static_cast<uint64_t>(pageCount_) * usable_ ||
        cell.payloadSize > static_cast<uint64_t>(longestRecord_))
        return false;
    const uint64_t most = page.type == kTableLeaf ? usable_ - 35 : (usable_ - 12) * 64 / 255 - 23;
    const uint64_t least = (usable_ - 12) * 32 / 255 - 23;
    uint64_t local = cell.payloadSize;
    if (cell.payloadSize > most) {
        const uint64_t spilled = least + (cell.payloadSize - least) % (usable_ - 4);
        local = spilled <= most ? spilled : least;
    }
    cell.local = static_cast<uint32_t>(at);
    cell.localSize = static_cast<uint32_t>(local);
    if (at + local > end) return false;
    if (local < cell.payloadSize) {
        if (at + local + 4 > end) return false;
        cell.overflow = be32(b + at + local);
        if (cell.overflow < 1 || cell.overflow > pageCount_) return false;
    }
    return true;
}

int ZDMLeafPages::payloadOf(const Cell& cell, std::vector<uint8_t>& payload, std::vector<uint32_t>* chain,
                            std::vector<uint8_t>& used) {
    const uint8_t* b = cell.page->bytes->data();
    payload.assign(b + cell.local, b + cell.local + cell.localSize);
    uint64_t left = cell.payloadSize - cell.localSize;
    uint32_t next = cell.overflow;
    std::vector<uint8_t> page;
    // Each page of the chain carries usable - 4 bytes, so the loop ends with the payload, whose size
    // the longest record bounds; a page met before, in this chain or another, ends it at once.
    while (left > 0) {
        if (next < 1 || next > pageCount_ || free_[next] != kFree || used[next]) return SQLITE_CORRUPT;
        used[next] = 1;
        const int result = readPage(next, page);
        if (result != SQLITE_OK) return result == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : result;
        // A page of zeros is one the disk never wrote (a file cut, a write lost): the row's tail is
        // not on it.
        if (std::all_of(page.begin(), page.end(), [](uint8_t byte) { return byte == 0; }))
            return SQLITE_CORRUPT;
        if (chain) chain->push_back(next);
        const uint64_t taken = std::min<uint64_t>(left, usable_ - 4);
        payload.insert(payload.end(), page.begin() + 4, page.begin() + 4 + static_cast<ptrdiff_t>(taken));
        left -= taken;
        next = be32(page.data());
    }
    // A chain that goes on past its payload is not the chain this cell wrote.
    return next == 0 ? SQLITE_OK : SQLITE_CORRUPT;
}

// The kinds of a cell's record, read from its header where the header lies on the page itself (a
// record of more columns than any table here has spills it): true where they were added, false where
// the header spills, nullopt where the cell holds no record.
std::optional<bool> ZDMLeafPages::kindsOf(const Cell& cell, ZDMRecordKinds& kinds) {
    const uint8_t* b = cell.page->bytes->data() + cell.local;
    size_t at = 0;
    uint64_t headerSize = 0;
    if (!varint(b, at, cell.localSize, headerSize) || headerSize < at || headerSize > cell.payloadSize)
        return std::nullopt;
    if (headerSize > cell.localSize) return false;
    std::vector<ZDMPageField> fields;
    uint64_t body = 0;
    while (at < headerSize) {
        uint64_t type = 0;
        if (!varint(b, at, static_cast<size_t>(headerSize), type)) return std::nullopt;
        const auto taken = fieldSize(type);
        if (!taken || *taken > cell.payloadSize) return std::nullopt;
        body += *taken;
        if (body > cell.payloadSize) return std::nullopt;
        fields.emplace_back().kind = kindOf(type);
    }
    if (headerSize + body != cell.payloadSize) return std::nullopt;
    kinds.add(fields);
    return true;
}

int ZDMLeafPages::walkTable(uint32_t root, const Take& take, TableWalk& walk, const ZDMTableShape* shape) {
    std::vector<uint8_t> seen(static_cast<size_t>(pageCount_) + 1, 0);
    return this->walk(root, std::nullopt, std::nullopt, 0, &take, shape, walk, seen, nullptr);
}

int ZDMLeafPages::walk(uint32_t number, std::optional<int64_t> low, std::optional<int64_t> high, int depth,
                       const Take* take, const ZDMTableShape* shape, TableWalk& walk,
                       std::vector<uint8_t>& seen, std::vector<uint8_t>* claims) {
    const auto damaged = [&] {
        const bool freed = number >= 1 && number <= pageCount_ && free_[number] != kFree && freelistWhole_;
        walk.damage.push_back({number, low, high, depth, freed});
        return SQLITE_OK;
    };
    // A free page is no page of a tree, whatever it still holds: a tree that points at one points
    // where it once was (a write of it lost).
    if (depth > kDeepest || number < 1 || number > pageCount_ || seen[number] || free_[number] != kFree)
        return damaged();
    seen[number] = 1;
    std::vector<uint8_t> bytes;
    int result = readPage(number, bytes);
    if (result == SQLITE_IOERR_SHORT_READ) return damaged();
    if (result != SQLITE_OK) return result;
    Page page;
    if (!pageHeader(number, bytes, page)) return damaged();
    if (claims && depth == 0 && !page.table()) {
        seen[number] = 0;
        return claimIndexTree(number, *claims, 0);
    }
    if (!page.table()) return damaged();
    if (page.type == kTableLeaf) {
        // A leaf whose keys stray outside the bounds its parent gives, or do not rise, or whose
        // records are of another table's shape, is a page of another tree or of this tree as it once
        // was: none of its rows is taken, and what it should have held counts as lost.
        std::vector<Cell> cells(page.cells);
        std::vector<uint8_t> reads(page.cells, 0);
        ZDMRecordKinds kinds;
        std::optional<int64_t> first, previous;
        int64_t unread = 0;
        bool strays = false;
        for (uint32_t i = 0; i < page.cells; ++i) {
            Cell& cell = cells[i];
            if (!cellAt(page, static_cast<int>(i), cell)) {
                ++unread;
                continue;
            }
            if (previous && cell.key <= *previous) return damaged();
            strays = strays || (low && cell.key < *low) || (high && cell.key > *high);
            if (!first) first = cell.key;
            previous = cell.key;
            if (!kindsOf(cell, kinds)) {
                ++unread;
                continue;
            }
            reads[i] = 1;
        }
        const bool fits = !shape || kinds.records == 0 || ZDMRecordsFit(kinds, *shape, false);
        // A leaf of the table's own shape whose keys stray is this tree's as it is or as it once
        // was, under a parent of the other time: its rows may be newer versions of rows taken.
        if (strays && fits && unread == 0 && kinds.records > 0) walk.strays.push_back(number);
        if (strays || !fits) return damaged();
        walk.unreadCells += unread;
        if (claims) (*claims)[number] = kClaimed;
        if (!walk.leafDepth) walk.leafDepth = depth;
        if (first) walk.leaves.emplace_back(*first, *previous);
        std::vector<uint8_t> payload;
        for (uint32_t i = 0; i < page.cells; ++i) {
            if (!reads[i]) continue;
            const Cell& cell = cells[i];
            if (claims && (result = claimChainOf(cell, *claims)) != SQLITE_OK) return result;
            if (!take) continue;
            result = payloadOf(cell, payload, nullptr, chained_);
            std::optional<std::vector<ZDMPageField>> fields;
            if (result == SQLITE_OK) fields = ZDMDecodeRecord(payload.data(), payload.size());
            if (result != SQLITE_OK && result != SQLITE_CORRUPT) return result;
            if (!fields) {
                ++walk.unreadCells;
                continue;
            }
            if ((result = (*take)(ZDMPageRow{cell.key, std::move(*fields)})) != SQLITE_OK) return result;
        }
        return SQLITE_OK;
    }
    // An interior page whose keys do not read, or do not rise, cannot say which rows lie under each
    // child: it counts as damaged whole, and its children are found again as pages no tree reaches.
    std::vector<Cell> cells(page.cells);
    for (uint32_t i = 0; i < page.cells; ++i)
        if (!cellAt(page, static_cast<int>(i), cells[i]) || (i > 0 && cells[i].key <= cells[i - 1].key) ||
            (low && cells[i].key < *low) || (high && cells[i].key > *high))
            return damaged();
    if (claims) (*claims)[number] = kClaimed;
    std::optional<int64_t> from = low;
    for (const Cell& cell : cells) {
        result = this->walk(cell.child, from, cell.key, depth + 1, take, shape, walk, seen, claims);
        if (result != SQLITE_OK) return result;
        from = cell.key == std::numeric_limits<int64_t>::max() ? cell.key : cell.key + 1;
    }
    return this->walk(page.rightChild, from, high, depth + 1, take, shape, walk, seen, claims);
}

int ZDMLeafPages::claimChainOf(const Cell& cell, std::vector<uint8_t>& claims) {
    if (!cell.overflow) return SQLITE_OK;
    std::vector<uint8_t> bytes;
    uint64_t left = cell.payloadSize - cell.localSize;
    uint32_t next = cell.overflow;
    while (left > 0 && next >= 1 && next <= pageCount_ && claims[next] == kFree) {
        const int result = readPage(next, bytes);
        if (result == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
        if (result != SQLITE_OK) return result;
        left -= std::min<uint64_t>(left, usable_ - 4);
        // A page whose link does not go on as the chain does (a leaf where a lost write left the
        // page as it was before the chain took it) is no page of this chain: it stays free for
        // what it is, and the row whose chain it breaks does not read.
        const uint32_t link = be32(bytes.data());
        if (left > 0 ? link < 1 || link > pageCount_ : link != 0) return SQLITE_OK;
        claims[next] = kClaimed;
        next = link;
    }
    return SQLITE_OK;
}

int ZDMLeafPages::claimIndexTree(uint32_t number, std::vector<uint8_t>& claims, int depth) {
    if (depth > kDeepest || number < 1 || number > pageCount_ || claims[number] != kFree) return SQLITE_OK;
    claims[number] = kClaimed;
    std::vector<uint8_t> bytes;
    int result = readPage(number, bytes);
    if (result == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
    if (result != SQLITE_OK) return result;
    Page page;
    if (!pageHeader(number, bytes, page) || page.table()) return SQLITE_OK;
    for (uint32_t i = 0; i < page.cells; ++i) {
        Cell cell;
        if (!cellAt(page, static_cast<int>(i), cell)) continue;
        if ((result = claimChainOf(cell, claims)) != SQLITE_OK) return result;
        if (page.interior() && (result = claimIndexTree(cell.child, claims, depth + 1)) != SQLITE_OK)
            return result;
    }
    return page.interior() ? claimIndexTree(page.rightChild, claims, depth + 1) : SQLITE_OK;
}

int ZDMLeafPages::claimFreelist(std::vector<uint8_t>& claims, bool& whole) {
    whole = true;
    uint64_t counted = 0;
    std::vector<uint8_t> bytes;
    // Each trunk is claimed before it is read, so the list ends within the page count.
    for (uint32_t trunk = freelistTrunk_; trunk != 0;) {
        // A trunk a cut took with the file's tail is one free page, and the end of what can be read
        // of the list. Where the header counts no free page besides it and those listed before, it
        // listed none and ended the list: every free page the file still has is known. Had it listed
        // one, that page could be any the file still has.
        if (trunk > pageCount_ && trunk <= declaredPastTheEnd_) {
            ++counted;
            break;
        }
        if (trunk > pageCount_ || claims[trunk] != kFree) {
            whole = false;
            return SQLITE_OK;
        }
        claims[trunk] = kClaimed;
        trunksAt_.push_back(listed_.size());
        listed_.push_back(trunk);
        const int result = readPage(trunk, bytes);
        if (result == SQLITE_IOERR_SHORT_READ) {
            whole = false;
            return SQLITE_OK;
        }
        if (result != SQLITE_OK) return result;
        const uint32_t leaves = be32(bytes.data() + 4);
        if (leaves > usable_ / 4 - 2) {
            whole = false;
            return SQLITE_OK;
        }
        for (uint32_t i = 0; i < leaves; ++i) {
            const uint32_t leaf = be32(bytes.data() + 8 + 4 * i);
            // A free page the header counts past the file's end went with the tail a cut took: the
            // list that names it still names every free page the file has.
            if (leaf > pageCount_ && leaf <= declaredPastTheEnd_) continue;
            if (leaf < 1 || leaf > pageCount_ || claims[leaf] != kFree) {
                whole = false;
            } else {
                claims[leaf] = kClaimed;
                listed_.push_back(leaf);
            }
        }
        counted += 1 + leaves;
        trunk = be32(bytes.data());
    }
    if (counted != freelistCount_) whole = false;
    return SQLITE_OK;
}

int ZDMLeafPages::weighFreelist(const std::vector<Root>& roots, bool& doubted) {
    doubted = false;
    std::optional<size_t> wrong;  // the first trunk shown wrong
    for (const Root& root : roots) {
        if (root.page < 1 || root.page > pageCount_ || free_[root.page] == kFree) continue;
        bool reads = false;
        const int result = readsAsRoot(root, reads);
        if (result != SQLITE_OK) return result;
        if (!reads) continue;
        const auto found = std::find(listed_.begin(), listed_.end(), root.page);
        if (found == listed_.end()) continue;
        const auto at = found - listed_.begin();
        const size_t trunk = static_cast<size_t>(std::upper_bound(trunksAt_.begin(), trunksAt_.end(),
                                                                  static_cast<size_t>(at)) -
                                                 trunksAt_.begin()) -
                             1;
        wrong = std::min(wrong.value_or(trunk), trunk);
    }
    if (!wrong) return SQLITE_OK;
    for (size_t i = trunksAt_[*wrong]; i < listed_.size(); ++i) free_[listed_[i]] = kFree;
    listed_.resize(trunksAt_[*wrong]);
    trunksAt_.resize(*wrong);
    freelistWhole_ = false;
    doubted = true;
    return SQLITE_OK;
}

// Whether the page of `root` reads as a root of its kind of tree: a page of that kind, every cell
// within it, a table's keys rising and its leaf's records of the table's shape. A page that holds
// no cell shows nothing.
int ZDMLeafPages::readsAsRoot(const Root& root, bool& reads) {
    reads = false;
    std::vector<uint8_t> bytes;
    const int result = readPage(root.page, bytes);
    if (result == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
    if (result != SQLITE_OK) return result;
    Page page;
    if (!pageHeader(root.page, bytes, page) || page.table() != root.table || page.cells == 0)
        return SQLITE_OK;
    ZDMRecordKinds kinds;
    std::optional<int64_t> previous;
    for (uint32_t i = 0; i < page.cells; ++i) {
        Cell cell;
        if (!cellAt(page, static_cast<int>(i), cell)) return SQLITE_OK;
        if (page.table() && previous && cell.key <= *previous) return SQLITE_OK;
        previous = cell.key;
        if (page.type == kTableLeaf && !kindsOf(cell, kinds)) return SQLITE_OK;
    }
    reads = page.type != kTableLeaf || !root.shape || kinds.records == 0 ||
            ZDMRecordsFit(kinds, *root.shape, false);
    return SQLITE_OK;
}

int ZDMLeafPages::orphanAt(uint32_t number, const std::vector<uint8_t>& claims, std::vector<uint32_t>& chains,
                           std::vector<uint8_t>& used, FileMap& map, bool& explained) {
    explained = false;
    std::vector<uint8_t> bytes;
    int result = readPage(number, bytes);
    if (result == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
    if (result != SQLITE_OK) return result;
    Page page;
    if (!pageHeader(number, bytes, page)) return SQLITE_OK;
    // A page of an index, or a leaf with no cell, holds no row that could be lost.
    if (!page.table() || page.cells == 0) {
        explained = true;
        return SQLITE_OK;
    }
    std::vector<Cell> cells(page.cells);
    for (uint32_t i = 0; i < page.cells; ++i)
        if (!cellAt(page, static_cast<int>(i), cells[i])) return SQLITE_OK;
    if (page.type == kTableInterior) {
        // Holds no row: once its keys read, it is what a damaged page of a tree leaves behind.
        for (uint32_t i = 1; i < page.cells; ++i)
            if (cells[i].key <= cells[i - 1].key) return SQLITE_OK;
        explained = true;
        return SQLITE_OK;
    }
    // A leaf is taken only whole: every cell reads and decodes to a record, with a chain of pages
    // nothing else claims or, where a tree claims a page of it (the page written again for a row of
    // now, whose write was kept where this leaf's was lost), a record header on the leaf itself.
    Orphan orphan;
    orphan.page = number;
    std::vector<uint32_t> chain;
    std::vector<uint8_t> payload;
    for (uint32_t i = 0; i < page.cells; ++i) {
        const size_t before = chain.size();
        result = payloadOf(cells[i], payload, &chain, used);
        if (result == SQLITE_CORRUPT) return SQLITE_OK;
        if (result != SQLITE_OK) return result;
        if (i > 0 && cells[i].key <= orphan.highest) return SQLITE_OK;
        if (i == 0) orphan.lowest = cells[i].key;
        orphan.highest = cells[i].key;
        if (std::any_of(chain.begin() + static_cast<ptrdiff_t>(before), chain.end(),
                        [&](uint32_t at) { return claims[at] != kFree || at == number; })) {
            chain.resize(before);
            if (kindsOf(cells[i], orphan.kinds) != true) return SQLITE_OK;
            orphan.chainTaken.push_back(cells[i].key);
            continue;
        }
        const auto fields = ZDMDecodeRecord(payload.data(), payload.size());
        if (!fields) return SQLITE_OK;
        orphan.kinds.add(*fields);
    }
    chains.insert(chains.end(), chain.begin(), chain.end());
    map.orphans.push_back(std::move(orphan));
    explained = true;
    return SQLITE_OK;
}

int ZDMLeafPages::mapFile(const std::vector<Root>& roots, FileMap& map) {
    // The map has a bound of its own: the table whose damage began it keeps what its walk left.
    struct OwnBound {
        int64_t& spent;
        const int64_t before;
        explicit OwnBound(int64_t& s) : spent(s), before(s) { spent = 0; }
        ~OwnBound() { spent = before; }
    } ownBound(spent_);
    map = FileMap();
    map.damage.resize(roots.size());
    map.leaves.resize(roots.size());
    // The pages a tree pointed at and took for damage: explained whatever they hold, and a leaf
    // among them that reads whole is looked at as any page no tree claims.
    std::vector<uint8_t> pointed(static_cast<size_t>(pageCount_) + 1, 0);
    // The free pages are claimed first: a tree that points at one counts it as damage.
    std::vector<uint8_t> claims = free_;
    const int64_t lockByte = kLockBytePageOffset / pageSize_ + 1;
    if (lockByte <= pageCount_) claims[static_cast<size_t>(lockByte)] = kClaimed;
    int result = SQLITE_OK;
    for (size_t r = 0; r < roots.size(); ++r) {
        if (!roots[r].table) {
            if ((result = claimIndexTree(roots[r].page, claims, 0)) != SQLITE_OK) return result;
            continue;
        }
        // Each tree has its own account of the pages it met: a page one tree takes for damage (a
        // page of another table) is still whole for the tree it belongs to.
        std::vector<uint8_t> seen(static_cast<size_t>(pageCount_) + 1, 0);
        TableWalk walk;
        if ((result = this->walk(roots[r].page, std::nullopt, std::nullopt, 0, nullptr, roots[r].shape, walk,
                                 seen, &claims)) != SQLITE_OK)
            return result;
        for (const ZDMTreeDamage& damage : walk.damage)
            if (damage.page >= 1 && damage.page <= pageCount_) pointed[damage.page] = 1;
        map.damage[r] = std::move(walk.damage);
        map.leaves[r] = std::move(walk.leaves);
    }
    // Where the pointer maps do not read, a page no tree claims may be one freed long ago, whose
    // rows were deleted: no leaf is taken back then. Where the freelist does not, the leaves are
    // still looked for, to be taken for none.
    if (vacuumed_) return SQLITE_OK;
    std::vector<uint32_t> chains;
    std::vector<uint8_t> explained(claims.size(), 0), used(claims.size(), 0);
    for (uint32_t number = 1; number <= pageCount_; ++number) {
        if (claims[number] != kFree || (number > counted_ && !pointed[number])) continue;
        bool found = false;
        if ((result = orphanAt(number, claims, chains, used, map, found)) != SQLITE_OK) return result;
        if (found && !map.orphans.empty() && map.orphans.back().page == number)
            map.orphans.back().pointed = pointed[number];
        explained[number] = found;
    }
    if (!freelistWhole_) {
        map.untaken = std::move(map.orphans);
        map.orphans.clear();
        return SQLITE_OK;
    }
    for (const uint32_t page : chains) explained[page] = 1;
    for (uint32_t number = 1; number <= counted_; ++number)
        if (claims[number] == kFree && !explained[number] && !pointed[number]) ++map.unexplained;
    map.complete = true;
    return SQLITE_OK;
}

int ZDMLeafPages::rowsOfLeaf(uint32_t number, const Take& take, int64_t& unreadCells,
                             const std::function<bool(int64_t rowid)>& skip) {
    std::vector<uint8_t> bytes;
    int result = readPage(number, bytes);
    if (result != SQLITE_OK) return result == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : result;
    Page page;
    if (!pageHeader(number, bytes, page) || page.type != kTableLeaf) return SQLITE_CORRUPT;
    std::vector<uint8_t> payload;
    for (uint32_t i = 0; i < page.cells; ++i) {
        Cell cell;
        std::optional<std::vector<ZDMPageField>> fields;
        const bool read = cellAt(page, static_cast<int>(i), cell);
        if (read && skip && skip(cell.key)) continue;
        result = read ? payloadOf(cell, payload, nullptr, chained_) : SQLITE_CORRUPT;
        if (result != SQLITE_OK && result != SQLITE_CORRUPT) return result;
        if (result == SQLITE_OK) fields = ZDMDecodeRecord(payload.data(), payload.size());
        if (!fields) {
            ++unreadCells;
            continue;
        }
        if ((result = take(ZDMPageRow{cell.key, std::move(*fields)})) != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

int ZDMLeafPages::leavesOfShape(const ZDMTableShape& shape, std::vector<uint32_t>& leaves) {
    std::vector<uint8_t> bytes;
    for (uint32_t number = 1; number <= pageCount_; ++number) {
        const int result = readPage(number, bytes);
        if (result == SQLITE_IOERR_SHORT_READ) continue;
        if (result != SQLITE_OK) return result;
        Page page;
        if (!pageHeader(number, bytes, page) || page.type != kTableLeaf) continue;
        ZDMRecordKinds kinds;
        bool whole = true;
        for (uint32_t i = 0; i < page.cells && whole; ++i) {
            Cell cell;
            whole = cellAt(page, static_cast<int>(i), cell) && kindsOf(cell, kinds).value_or(false);
        }
        if (whole && ZDMRecordsFit(kinds, shape)) leaves.push_back(number);
    }
    return SQLITE_OK;
}
