#pragma once
// The rows of a damaged database file read from its pages as the file format lays them out, below
// sqlite's own reading: a table's tree walked from its root, where a page that is no page of a tree
// costs what it held and nothing more, and the leaves that only a damaged page led to found again
// among the pages that no tree, overflow chain or freelist claims. Nothing in the file is trusted:
// every pointer and length is checked against the file's size, each page is claimed once, and every
// loop ends within the file's page count. A page is taken for a leaf of a tree only where it is what
// the tree says it is: not on the freelist, its keys within the bounds its parent gives, its records
// of the table's shape; an overflow page only where no other chain took it and it is no free page.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ZDMPageField {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // text (in the file's encoding) or blob
};

struct ZDMPageRow {
    int64_t rowid = 0;
    std::vector<ZDMPageField> fields;
};

// What a record must look like to be taken for a row of a table: one entry per declared column.
struct ZDMColumnShape {
    // Text: text, or a blob bound in its place; Texts and Blobs: that kind alone (and NULL).
    enum class Holds { Anything, Numbers, Text, Texts, Blobs };
    Holds holds = Holds::Anything;
    bool notNull = false;
    bool rowidAlias = false;  // stored as NULL: the row ID is its value
    bool always = false;      // every record holds it (no row was written before it was added)
};
using ZDMTableShape = std::vector<ZDMColumnShape>;

// The kinds of field the records of a leaf hold, column by column (a bit per ZDMPageField::Kind).
struct ZDMRecordKinds {
    size_t records = 0, leastFields = 0, mostFields = 0;
    std::vector<uint8_t> kinds;
    void add(const std::vector<ZDMPageField>& fields);
};
// Whether records of `kinds` can be rows of a table of `shape`: at least one field, every column
// that each record holds, and no more than the columns (a row written before a column was added has
// fewer), each of a kind its column holds.
// Where `nulls` is false, a NULL is let stand in a NOT NULL column: a leaf a tree points at holds
// the table's rows though one of them lost a value (the table refuses that row alone).
bool ZDMRecordsFit(const ZDMRecordKinds& kinds, const ZDMTableShape& shape, bool nulls = true);
// The fields of a record, or nullopt where the bytes are no record.
std::optional<std::vector<ZDMPageField>> ZDMDecodeRecord(const uint8_t* bytes, size_t size);

// Where a table's tree pointed at a page that is no page of a tree: the rows it held have row IDs in
// [low, high], where each side is known (an interior key bounds it).
struct ZDMTreeDamage {
    uint32_t page = 0;
    std::optional<int64_t> low, high;
    int depth = 0;  // below the root; the root is 0
    // A page of the freelist, read whole: the tree points where it was before the page was freed,
    // and the rows it left there were deleted with it.
    bool freed = false;
};

class ZDMLeafPages {
  public:
    // Fills `into` with `amount` bytes of the file at `offset`: SQLITE_OK, SQLITE_IOERR_SHORT_READ
    // where the file ends first, or the file's refusal.
    using Read = std::function<int(int64_t offset, void* into, int amount)>;
    // What a walk calls with each row that reads whole: SQLITE_OK to go on, else the walk ends with it.
    using Take = std::function<int(ZDMPageRow&& row)>;
    // Returned once `readBound` pages have been read since the last newBound(): nothing more is read.
    static constexpr int kBounded = -1;
    // The longest record the file format allows (sqlite's own cap on a string or blob).
    static constexpr int64_t kLongestRecord = 1000000000;
    // What a schema table's records look like: type, name, table name, root page, declaration.
    static const ZDMTableShape& schemaShape();

    // `longestRecord` caps what a cell may say it holds: a chain is never followed further, so a
    // damaged size costs no more memory than the longest row the file's writer writes.
    ZDMLeafPages(Read read, int64_t fileSize, int64_t readBound, int64_t longestRecord = kLongestRecord);

    // Reads the file's header: SQLITE_OK, SQLITE_CORRUPT where it is no database header, or what
    // the read returned.
    int open();
    // Where the header does not read (page 1 overwritten): the file taken as one of pages of the size
    // under which most of its first pages read as pages of a tree, `pageSize` (what the writer makes)
    // where none reads better. Nothing is known free: no page that no tree reaches is taken back.
    // Text is UTF-8 until setTextEncoding() says otherwise.
    int openWithoutHeader(uint32_t pageSize);
    uint32_t pageSize() const { return pageSize_; }
    // 1 for UTF-8, 2 for UTF-16le, 3 for UTF-16be: the encoding of every text field.
    int textEncoding() const { return encoding_; }
    void setTextEncoding(int encoding) { encoding_ = encoding; }
    int64_t pagesRead() const { return reads_; }
    int64_t pageCount() const { return pageCount_; }
    // Starts another `readBound` of page reads: a bound met in one table's walk costs that walk alone.
    void newBound() { spent_ = 0; }
    // Whether the freelist read whole, but for the pages it lists past a cut that took the file's
    // tail and a last trunk the cut took where the header's count says it listed none: only then
    // can a page of the file that nothing claims be no free page.
    bool freelistWhole() const { return freelistWhole_; }

    struct TableWalk {
        std::vector<ZDMTreeDamage> damage;
        int64_t unreadCells = 0;  // cells of readable leaves that did not read whole
        std::optional<int> leafDepth;
        // Leaves of the table's shape, every cell read, whose keys stray outside the bounds their
        // parent gives: counted as damage, their rows taken for no row of the tree.
        std::vector<uint32_t> strays;
        // The lowest and highest row ID of each leaf taken, in row ID order.
        std::vector<std::pair<int64_t, int64_t>> leaves;
    };
    // Walks the table tree of `root` in row ID order, handing `take` each row that reads whole. A leaf
    // whose records are not of `shape` (when given) counts as damage.
    int walkTable(uint32_t root, const Take& take, TableWalk& walk, const ZDMTableShape* shape = nullptr);

    // Claims every page the trees of `roots` (tables and indexes alike), their overflow chains and
    // the freelist hold, and records each table's damage. Then finds the table leaves that nothing
    // claims and whose every cell reads whole: a leaf a tree pointed at and did not take (its keys
    // outside the bounds a parent gives, which a parent written back to what it once was gives
    // wrong) among them. SQLITE_OK also where no leaf can safely be looked for
    // (the freelist or a pointer map does not read): `orphans` is then empty and `complete` false.
    struct Root {
        uint32_t page = 0;
        bool table = true;
        const ZDMTableShape* shape = nullptr;
    };
    struct Orphan {
        uint32_t page = 0;
        int64_t lowest = 0, highest = 0;
        ZDMRecordKinds kinds;
        bool pointed = false;  // a tree pointed at it and took it for damage
        // Rows whose overflow chain runs into a page a tree holds: the page was written again for
        // a row of now, and what it holds is no part of this one.
        std::vector<int64_t> chainTaken;
    };
    struct FileMap {
        std::vector<std::vector<ZDMTreeDamage>> damage;                // by the index of its root in `roots`
        std::vector<std::vector<std::pair<int64_t, int64_t>>> leaves;  // TableWalk::leaves, likewise
        std::vector<Orphan> orphans;
        // Pages that neither a tree, a chain, the freelist nor an orphan leaf explains (a damaged
        // page that a tree points at is explained, as is an interior page of a table no tree reaches,
        // and a page of an index, which holds no row).
        int64_t unexplained = 0;
        bool complete = false;  // the freelist and every claim read: `unexplained` can be trusted
        // Where the freelist does not read, the leaves found as `orphans` are: a free page reads as
        // well as a lost leaf, so none is taken back, and what they hold is not known to be lost.
        std::vector<Orphan> untaken;
    };
    int mapFile(const std::vector<Root>& roots, FileMap& map);
    // Weighs the freelist against the roots the schema names (page 1, the schema's own, among
    // them). No delete frees a root while its declaration stands, so a root the freelist lists that
    // reads as the root it is named for shows the trunk that listed it wrong, and the link to every
    // trunk after it with it: the pages those trunks list are then no sign of a free page. A tree
    // takes one it reaches where it is what the tree says, as any other page, and with the free
    // pages no longer known, no page that no tree reaches is taken back. `doubted` says whether a
    // trunk was shown wrong.
    int weighFreelist(const std::vector<Root>& roots, bool& doubted);
    // Lets the rows handed out so far be handed out again, their overflow pages read once more: a
    // table read again once the freelist was weighed.
    void readRowsAgain() { std::fill(chained_.begin(), chained_.end(), 0); }
    // The rows of an orphan leaf, read whole again (with their overflow chains), less those whose row
    // ID `skip` answers true for: they are neither read nor counted, and their chains stay unread.
    int rowsOfLeaf(uint32_t page, const Take& take, int64_t& unreadCells,
                   const std::function<bool(int64_t rowid)>& skip = nullptr);
    // Every table leaf of the file whose cells all read whole, with records of `shape`, in page
    // order: the leaves of a tree whose upper pages are lost (the schema's, under page 1).
    int leavesOfShape(const ZDMTableShape& shape, std::vector<uint32_t>& leaves);

    // The most cells a leaf of this file holds: the widest row ID span one damaged leaf accounts for.
    int64_t cellsPerLeafAtMost() const;

  private:
    struct Page;
    struct Cell;
    int readPage(uint32_t number, std::vector<uint8_t>& into);
    bool pageHeader(uint32_t number, const std::vector<uint8_t>& bytes, Page& page) const;
    bool cellAt(const Page& page, int index, Cell& cell) const;
    int payloadOf(const Cell& cell, std::vector<uint8_t>& payload, std::vector<uint32_t>* chain,
                  std::vector<uint8_t>& used);
    std::optional<bool> kindsOf(const Cell& cell, ZDMRecordKinds& kinds);
    int readFreelist();
    int64_t pagesThatRead(const std::vector<uint8_t>& chunk, int64_t chunkOffset, uint32_t pageSize);
    void takePageSize(uint32_t pageSize);
    int walk(uint32_t number, std::optional<int64_t> low, std::optional<int64_t> high, int depth,
             const Take* take, const ZDMTableShape* shape, TableWalk& walk, std::vector<uint8_t>& seen,
             std::vector<uint8_t>* claims);
    int claimIndexTree(uint32_t root, std::vector<uint8_t>& claims, int depth);
    int claimChainOf(const Cell& cell, std::vector<uint8_t>& claims);
    int claimFreelist(std::vector<uint8_t>& claims, bool& whole);
    int readsAsRoot(const Root& root, bool& reads);
    int orphanAt(uint32_t number, const std::vector<uint8_t>& claims, std::vector<uint32_t>& chains,
                 std::vector<uint8_t>& used, FileMap& map, bool& explained);

    Read read_;
    int64_t fileSize_ = 0;
    int64_t readBound_ = 0;
    int64_t longestRecord_ = kLongestRecord;
    int64_t reads_ = 0, spent_ = 0;
    uint32_t pageSize_ = 0, usable_ = 0, pageCount_ = 0;
    uint32_t counted_ = 0;             // the pages the header counts, where it holds and the file has them
    uint32_t declaredPastTheEnd_ = 0;  // the pages the header counts, where it holds and the file is shorter
    uint32_t freelistTrunk_ = 0, freelistCount_ = 0;
    bool vacuumed_ = false;  // pointer-map pages stand among the rest
    int encoding_ = 1;
    // Read once, before any tree: a page on it is no page of a tree nor of a chain, but where
    // weighFreelist() showed the trunk that listed it wrong.
    std::vector<uint8_t> free_;
    bool freelistWhole_ = false;
    // The pages the freelist lists, each trunk before the pages it lists, in the list's order, and
    // where in it each trunk stands: what a trunk shown wrong and those after it listed.
    std::vector<uint32_t> listed_;
    std::vector<size_t> trunksAt_;
    // The overflow pages the rows handed out so far were read from: each belongs to one chain.
    std::vector<uint8_t> chained_;
};
