#include "measurement/foundation/ZDMRowSalvage.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "measurement/foundation/ZDMCommittedPages.h"
#include "measurement/foundation/ZDMLeafPages.h"
#include "measurement/foundation/ZDMSqliteStore.h"
#include "platform/foundation/SQLiteBusy.h"

namespace {

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

struct Statement {
    sqlite3_stmt* get = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { clear(); }
    void clear() {
        sqlite3_finalize(get);
        get = nullptr;
    }
};

// A file that refuses (held, full, failing) is no damage: the copy stops, and the damaged file stays
// where it is for a later launch.
bool refuses(int result) {
    return ZDMSqliteStore::isFileRefusal(result);
}

void removeFile(const std::string& path) {
    for (const char* suffix : {"", "-journal"}) ::unlink((path + suffix).c_str());
}

ZDMColumnShape::Holds holdsOf(std::string type) {
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&](const char* word) { return type.find(word) != std::string::npos; };
    if (has("INT")) return ZDMColumnShape::Holds::Numbers;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return ZDMColumnShape::Holds::Text;
    if (has("BLOB") || type.empty()) return ZDMColumnShape::Holds::Anything;
    return ZDMColumnShape::Holds::Numbers;
}

struct Table {
    std::vector<std::string> columns;
    ZDMTableShape shape;
};

// Reads the damaged file's pages below sqlite's own reading (ZDMLeafPages), through the file its
// connection opened, so that whatever file system the stores use serves these reads too. One read
// lock is held from the first table to the last: no other connection changes the pages between the
// walk of one table and the next. Nothing of the damaged file is read through sqlite, its schema
// included: sqlite refuses every statement once the header counts pages the file does not have or a
// schema page does not parse, and the schema is read from its pages like any table. Where it does
// not read whole, the tables the writer declares are made as it declares them and their pages found
// by what they hold.
//
// The walk's work is bounded by the file itself: each page is read at most a few times (its table's
// walk, the map of the file once some tree is damaged, the copy of a leaf found that way), every
// chain and loop ends within the page count, and a hostile file costs what a sound file of its size
// does. The read bound caps it still, far above what the largest store the program keeps needs, so
// that a file grown past reason delays a start by a bounded time. Each table's walk has the bound
// whole, and so has the map, so that a bound met in a large table costs that table alone.
class Walk {
  public:
    Walk(sqlite3* damaged, sqlite3* copy, ZDMSalvageTally& tally, const ZDMRowSalvage& salvage)
        : from_(damaged), into_(copy), tally_(tally), salvage_(salvage) {}
    ~Walk() {
        if (locked_) locked_->pMethods->xUnlock(locked_, SQLITE_LOCK_NONE);
        if (reading_) sqlite3_exec(from_, "ROLLBACK", nullptr, nullptr, nullptr);
        finalize();
        sqlite3_close(shapes_);
    }

    // SQLITE_OK, whatever the damage cost; a refusal stops the whole copy.
    int copyTable(const std::string& table) {
        int result = begin();
        if (result != SQLITE_OK) return result;
        uint32_t root = 0;
        const std::optional<std::string> create = declarationOf(table, &root);
        if (!create) return SQLITE_OK;
        result = sqlite3_exec(into_, create->c_str(), nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) return lost(table, result);
        Table columns;
        if (!pages_ || !shapeOf(table, *create, columns)) return lost(table, SQLITE_CORRUPT);
        if ((result = keysOf(table, columns)) != SQLITE_OK) return lost(table, result);
        pages_->newBound();
        result = copy(table, root, columns);
        finalize();
        if (result == ZDMLeafPages::kBounded) {
            tally_.bounded = true;
            tally_.bound = salvage_.readBound;
            return SQLITE_OK;
        }
        return result;
    }

    // How the copy declares `table`: as the file's schema does, else, where that schema does not
    // read whole, as the writer does; nullopt where the file has no such table. `root` is its root
    // page, 0 where its pages are to be found by what they hold.
    std::optional<std::string> declarationOf(const std::string& table, uint32_t* root = nullptr) const {
        for (const Entry& entry : schema_)
            if (entry.type == "table" && entry.name == table && entry.sql) {
                if (root) *root = entry.root;
                return entry.sql;
            }
        if (root) *root = 0;
        const auto known = salvage_.known.find(table);
        if ((pages_ && schemaWhole_) || known == salvage_.known.end()) return std::nullopt;
        return known->second.create;
    }

    // Once every table is copied (but those left out for room): a leaf taken for no table that
    // holds a row of a table's shape which the copy does not hold and no leaf its tree took spans
    // leaves that table's loss not known. Such a row may be one deleted, or the only version left
    // of a live row whose own leaf lost its write (its parent names the page as it is now, which
    // holds other rows, or the freelist does not read): nothing in the file tells which.
    int accountForStrandedRows() {
        for (const auto& leaf : stranded_) {
            // Named, not bound: a lambda below takes the table, and not every compiler lets one
            // capture a structured binding.
            const auto page = leaf.first;
            const auto r = leaf.second;
            const std::string& table = names_[r];
            if (std::find(tally_.uncounted.begin(), tally_.uncounted.end(), table) !=
                    tally_.uncounted.end() ||
                std::find(tally_.leftForRoom.begin(), tally_.leftForRoom.end(), table) !=
                    tally_.leftForRoom.end())
                continue;
            Statement held;
            const std::string sql = "SELECT 1 FROM " + quoted(table) + " WHERE rowid = ?";
            if (sqlite3_prepare_v2(into_, sql.c_str(), -1, &held.get, nullptr) != SQLITE_OK) continue;
            bool left = false;
            int64_t unread = 0;
            const int result = pages_->rowsOfLeaf(
                page, [](ZDMPageRow&&) { return SQLITE_OK; }, unread,
                [&](int64_t rowid) {
                    if (left || withinALeafTaken(r, rowid)) return true;
                    sqlite3_bind_int64(held.get, 1, rowid);
                    left = sqlite3_step(held.get) != SQLITE_ROW;
                    sqlite3_reset(held.get);
                    return true;
                });
            if (refuses(result)) return result;
            if (left || result != SQLITE_OK) uncounted(table);
        }
        return SQLITE_OK;
    }

  private:
    struct Entry {
        std::string type, name;
        uint32_t root = 0;
        std::optional<std::string> sql;
    };

    // The pages are read as the file's last commit left them, those still in its write-ahead log
    // read there: merging the log into the damaged file would write it, and grow it, on a disk that
    // may have no room. The write lock keeps any other connection from committing into the log, or
    // merging it, while it is read; one that holds it is a refusal. A file whose first page does not
    // read cannot be locked for writing, and is read under its read lock alone.
    int begin() {
        if (begun_) return SQLITE_OK;
        begun_ = true;
        int result = sqlite3_exec(from_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (refuses(result)) return result;
        if (result != SQLITE_OK &&
            (result = sqlite3_exec(from_, "BEGIN", nullptr, nullptr, nullptr)) != SQLITE_OK)
            return result;
        reading_ = true;
        Statement schema;
        result = sqlite3_prepare_v2(from_, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &schema.get, nullptr);
        if (result == SQLITE_OK) result = sqlite3_step(schema.get);
        if (refuses(result)) return result;
        const bool sqliteReads = result == SQLITE_ROW || result == SQLITE_DONE;
        if ((result = sqlite3_open_v2(":memory:", &shapes_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                      nullptr)) != SQLITE_OK)
            return SQLITE_NOMEM;
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(from_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods)
            return SQLITE_OK;
        if (!sqliteReads) {
            // The read lock sqlite takes with its first read, taken on the file itself.
            if ((result = file->pMethods->xLock(file, SQLITE_LOCK_SHARED)) != SQLITE_OK)
                return refuses(result) ? result : SQLITE_BUSY;
            locked_ = file;
        }
        std::optional<ZDMCommittedPages> committed;
        result = ZDMCommittedPages::ofConnection(from_, committed);
        if (result == SQLITE_NOTFOUND) return SQLITE_OK;
        if (result != SQLITE_OK) return result;
        const auto pages = std::make_shared<const ZDMCommittedPages>(std::move(*committed));
        pages_.emplace(
            [pages](int64_t offset, void* into, int amount) { return pages->read(offset, into, amount); },
            pages->size(), salvage_.readBound, salvage_.longestRecord);
        result = pages_->open();
        if (result == SQLITE_OK) return readSchema();
        // The size a new file is given here (the writer sets none), unless the file's pages read
        // better at another.
        if (result == SQLITE_CORRUPT && (result = pages_->openWithoutHeader(newFilePageSize())) == SQLITE_OK)
            return readSchemaFromItsLeaves();
        pages_.reset();
        return refuses(result) ? result : SQLITE_OK;
    }

    // The page size sqlite gives a new file beside the damaged one: the copy's, made there.
    uint32_t newFilePageSize() const {
        Statement pageSize;
        if (sqlite3_prepare_v2(into_, "PRAGMA page_size", -1, &pageSize.get, nullptr) != SQLITE_OK ||
            sqlite3_step(pageSize.get) != SQLITE_ROW)
            return 0;
        return static_cast<uint32_t>(sqlite3_column_int64(pageSize.get, 0));
    }

    // The schema's rows, read from its pages; whole only where no page of its tree and no cell of
    // its leaves is damaged. Then the freelist is weighed against the roots they name, before any
    // table's walk takes a page it lists for free; where a trunk is shown wrong (a page of the
    // schema's own tree among those it listed, it may be), a schema that did not read whole is read
    // again.
    int readSchema() {
        int result = readSchemaPages();
        if (result != SQLITE_OK) return result;
        std::vector<ZDMLeafPages::Root> roots = {{1, true, &ZDMLeafPages::schemaShape()}};
        std::vector<Table> shapes(schema_.size());
        for (size_t e = 0; e < schema_.size(); ++e) {
            const Entry& entry = schema_[e];
            if (entry.root == 0 || (entry.type != "table" && entry.type != "index")) continue;
            const bool table = entry.type == "table";
            roots.push_back({entry.root, table,
                             table && entry.sql && shapeOf(entry.name, *entry.sql, shapes[e])
                                 ? &shapes[e].shape
                                 : nullptr});
        }
        bool doubted = false;
        result = pages_->weighFreelist(roots, doubted);
        if (result == ZDMLeafPages::kBounded) return SQLITE_OK;
        if (result != SQLITE_OK || !doubted || schemaWhole_) return result;
        schema_.clear();
        pages_->readRowsAgain();
        return readSchemaPages();
    }

    int readSchemaPages() {
        ZDMLeafPages::TableWalk walk;
        std::vector<ZDMPageRow> rows;
        const int result = pages_->walkTable(
            1,
            [&](ZDMPageRow&& row) {
                rows.push_back(std::move(row));
                return SQLITE_OK;
            },
            walk, &ZDMLeafPages::schemaShape());
        if (result != SQLITE_OK && result != ZDMLeafPages::kBounded) return result;
        schemaWhole_ = result == SQLITE_OK && walk.damage.empty() && walk.unreadCells == 0;
        for (const ZDMPageRow& row : rows) {
            std::optional<Entry> entry = entryOf(row);
            if (entry)
                schema_.push_back(std::move(*entry));
            else
                schemaWhole_ = false;
        }
        return SQLITE_OK;
    }

    std::optional<Entry> entryOf(const ZDMPageRow& row) const {
        if (row.fields.size() < 5) return std::nullopt;
        Entry entry;
        const auto type = text(row.fields[0]), name = text(row.fields[1]);
        const ZDMPageField& root = row.fields[3];
        if (!type || !name) return std::nullopt;
        entry.type = *type;
        entry.name = *name;
        if (root.kind == ZDMPageField::Kind::Integer && root.integer > 1 &&
            root.integer <= pages_->pageCount())
            entry.root = static_cast<uint32_t>(root.integer);
        entry.sql = text(row.fields[4]);
        return entry;
    }

    // Page 1 holds the header and the schema's root: where it does not read, the schema's leaves are
    // found by what they hold, each a leaf of the schema's shape whose first record names a kind of
    // schema entry, which also says the file's text encoding (one for the whole file). A freed leaf of
    // an older schema reads as well as a current one: where two leaves say differently of one name,
    // neither is believed, and that table is lost, its loss not known. The schema is never whole: a
    // leaf of it may be lost.
    int readSchemaFromItsLeaves() {
        schemaWhole_ = false;
        // Met within the schema's leaves, the bound leaves no table to read.
        const auto bounded = [&] {
            tally_.bounded = true;
            tally_.bound = salvage_.readBound;
            return SQLITE_OK;
        };
        std::vector<uint32_t> leaves;
        int result = pages_->leavesOfShape(ZDMLeafPages::schemaShape(), leaves);
        if (result == ZDMLeafPages::kBounded) return bounded();
        if (result != SQLITE_OK) return result;
        std::vector<ZDMPageRow> rows;
        for (const uint32_t leaf : leaves) {
            std::vector<ZDMPageRow> ofLeaf;
            int64_t unread = 0;
            result = pages_->rowsOfLeaf(
                leaf,
                [&](ZDMPageRow&& row) {
                    ofLeaf.push_back(std::move(row));
                    return SQLITE_OK;
                },
                unread);
            if (result == ZDMLeafPages::kBounded) return bounded();
            if (result != SQLITE_OK && result != SQLITE_CORRUPT) return result;
            const std::optional<int> encoding = ofLeaf.empty() ? std::nullopt : encodingOf(ofLeaf.front());
            if (!encoding) continue;
            pages_->setTextEncoding(*encoding);
            std::move(ofLeaf.begin(), ofLeaf.end(), std::back_inserter(rows));
        }
        std::map<std::string, Entry> named;
        std::set<std::string> doubted;
        for (const ZDMPageRow& row : rows) {
            std::optional<Entry> entry = entryOf(row);
            if (!entry) continue;
            const auto [at, first] = named.emplace(entry->name, *entry);
            if (!first && (at->second.type != entry->type || at->second.root != entry->root ||
                           at->second.sql != entry->sql))
                doubted.insert(entry->name);
        }
        for (auto& [name, entry] : named)
            if (!doubted.contains(name)) schema_.push_back(std::move(entry));
        return SQLITE_OK;
    }

    // The encoding (1 UTF-8, 2 UTF-16le, 3 UTF-16be) in which a schema record's first field names a
    // kind of entry.
    static std::optional<int> encodingOf(const ZDMPageRow& row) {
        if (row.fields.empty() || row.fields[0].kind != ZDMPageField::Kind::Text) return std::nullopt;
        const std::string& bytes = row.fields[0].bytes;
        for (const char* kind : {"table", "index", "view", "trigger"}) {
            std::string little, big;
            for (const char* c = kind; *c; ++c) little += {*c, '\0'}, big += {'\0', *c};
            if (bytes == kind) return 1;
            if (bytes == little) return 2;
            if (bytes == big) return 3;
        }
        return std::nullopt;
    }

    // A text field of the file as UTF-8.
    std::optional<std::string> text(const ZDMPageField& field) const {
        if (field.kind != ZDMPageField::Kind::Text) return std::nullopt;
        if (pages_->textEncoding() == SQLITE_UTF8) return field.bytes;
        Statement echo;
        if (sqlite3_prepare_v2(shapes_, "SELECT ?", -1, &echo.get, nullptr) != SQLITE_OK) return std::nullopt;
        sqlite3_bind_text64(echo.get, 1, field.bytes.data(), field.bytes.size(), SQLITE_STATIC,
                            static_cast<unsigned char>(pages_->textEncoding()));
        if (sqlite3_step(echo.get) != SQLITE_ROW) return std::nullopt;
        const auto* utf8 = reinterpret_cast<const char*>(sqlite3_column_text(echo.get, 0));
        return utf8 ? std::optional<std::string>(utf8) : std::nullopt;
    }

    // The columns of `table` as `create` declares them, and what the writer says more of them: false
    // where the declaration does not read. Each is made in a database of its own, never in the
    // damaged file's.
    bool shapeOf(const std::string& table, const std::string& create, Table& out) {
        const std::string drop = "DROP TABLE IF EXISTS " + quoted(table);
        if (sqlite3_exec(shapes_, drop.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(shapes_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        Statement statement;
        if (sqlite3_prepare_v2(shapes_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)", -1,
                               &statement.get, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(statement.get, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        const auto known = salvage_.known.find(table);
        const auto listed = [&](const std::vector<std::string> ZDMKnownTable::*names,
                                const std::string& name) {
            if (known == salvage_.known.end()) return false;
            const auto& list = known->second.*names;
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        int keys = 0;
        std::optional<size_t> key;
        int result = SQLITE_OK;
        while ((result = sqlite3_step(statement.get)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get, 0));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement.get, 1));
            ZDMColumnShape column;
            column.holds = holdsOf(type ? type : "");
            column.notNull = sqlite3_column_int(statement.get, 2) != 0;
            const std::string named = name ? name : "";
            column.always = listed(&ZDMKnownTable::always, named);
            // The writer binds its strings as text, never as blobs.
            if (known != salvage_.known.end() && column.holds == ZDMColumnShape::Holds::Text)
                column.holds = ZDMColumnShape::Holds::Texts;
            if (listed(&ZDMKnownTable::blobs, named)) column.holds = ZDMColumnShape::Holds::Blobs;
            if (sqlite3_column_int(statement.get, 3) > 0) {
                ++keys;
                std::string upper = type ? type : "";
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (upper == "INTEGER") key = out.shape.size();
            }
            out.columns.push_back(named);
            out.shape.push_back(column);
        }
        // A lone INTEGER key names the row ID, and its records hold NULL in its place.
        if (keys == 1 && key) out.shape[*key].rowidAlias = true;
        return result == SQLITE_DONE && !out.columns.empty();
    }

    // A table the walk cannot even begin: its rows cannot be counted.
    int lost(const std::string& table, int result) {
        if (refuses(result)) return result;
        uncounted(table);
        return SQLITE_OK;
    }

    void uncounted(const std::string& table) {
        if (std::find(tally_.uncounted.begin(), tally_.uncounted.end(), table) == tally_.uncounted.end())
            tally_.uncounted.push_back(table);
    }

    void finalize() {
        writes_.clear();
        plainWrites_.clear();
        keys_.clear();
        held_.clear();
        remove_.clear();
    }

    // The keys of the copy's `table` that no two rows may share besides the row ID, each with the
    // statement that finds the row holding a value of it: what a row written in another's place
    // removes is known before the write, at the cost of a look-up. The copy's table is made from its
    // declaration alone, so each of its indexes is such a key, on columns.
    int keysOf(const std::string& table, const Table& columns) {
        Statement list;
        int result =
            sqlite3_prepare_v2(into_, "SELECT name FROM pragma_index_list(?)", -1, &list.get, nullptr);
        if (result != SQLITE_OK) return result;
        sqlite3_bind_text(list.get, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::string> indexes;
        while ((result = sqlite3_step(list.get)) == SQLITE_ROW)
            indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list.get, 0)));
        if (result != SQLITE_DONE) return result;
        for (const std::string& index : indexes) {
            Statement info;
            if ((result = sqlite3_prepare_v2(into_, "SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                             -1, &info.get, nullptr)) != SQLITE_OK)
                return result;
            sqlite3_bind_text(info.get, 1, index.c_str(), -1, SQLITE_TRANSIENT);
            Key& key = keys_.emplace_back();
            std::string where;
            while ((result = sqlite3_step(info.get)) == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get, 0));
                const auto column =
                    std::find(columns.columns.begin(), columns.columns.end(), name ? name : "");
                if (column == columns.columns.end()) return SQLITE_CORRUPT;
                key.columns.push_back(static_cast<size_t>(column - columns.columns.begin()));
                where += (where.empty() ? "" : " AND ") + quoted(*column) + " = ?";
            }
            if (result != SQLITE_DONE) return result;
            const std::string find = "SELECT rowid FROM " + quoted(table) + " WHERE " + where;
            if ((result = sqlite3_prepare_v2(into_, find.c_str(), -1, &key.find.get, nullptr)) != SQLITE_OK)
                return result;
        }
        return SQLITE_OK;
    }

    // How a row read is offered to the copy: as a row of the table, or only as a newer version of a
    // row the copy holds already (a row of a leaf whose keys stray outside its parent's bounds: one
    // of the two is as it was before a write of it was lost, and which one cannot be told).
    enum class Offer { Row, Newer };

    // Copies one row with its row ID: SQLITE_OK whether it went in or not, else the copy's refusal.
    // Where a row of the copy has its row ID, that row stays (taken first, from the tree) and this
    // one is a stale copy of it, neither copied nor lost. Where it shares another key with a row of
    // the copy, the one of the larger row ID stays: the writer replaces a row by inserting it anew,
    // under a row ID larger than any in the table, so the smaller is an older version, left behind by
    // a page whose rewrite was lost. A row the new table refuses for anything else counts as unread.
    int insert(const std::string& table, const Table& columns, const ZDMPageRow& row, Offer offer) {
        const size_t fields = std::min(row.fields.size(), columns.columns.size());
        int result = SQLITE_OK;
        if (offer == Offer::Row) {
            Statement& write = writes_[fields];
            if (!write.get && (result = prepareInsert(table, columns, fields, "IGNORE", write)) != SQLITE_OK)
                return result;
            result = step(write.get, row, columns, fields);
            if (refuses(result)) return result;
            if (result == SQLITE_DONE && sqlite3_changes(into_) > 0) {
                ++tally_.copied;
                return SQLITE_OK;
            }
        }
        if (holdsRowID(table, row.rowid)) return SQLITE_OK;
        return replaceOlder(table, columns, row, fields, offer);
    }

    int prepareInsert(const std::string& table, const Table& columns, size_t fields, const char* conflict,
                      Statement& write) {
        std::string names = "rowid", places = "?";
        for (size_t i = 0; i < fields; ++i) names += ", " + quoted(columns.columns[i]), places += ", ?";
        const std::string sql = std::string("INSERT OR ") + conflict + " INTO " + quoted(table) + " (" +
                                names + ") VALUES (" + places + ")";
        return sqlite3_prepare_v2(into_, sql.c_str(), -1, &write.get, nullptr);
    }

    int step(sqlite3_stmt* write, const ZDMPageRow& row, const Table& columns, size_t fields) {
        sqlite3_bind_int64(write, 1, row.rowid);
        for (size_t i = 0; i < fields; ++i) bind(write, static_cast<int>(i) + 2, row, i, columns.shape[i]);
        const int result = sqlite3_step(write);
        sqlite3_reset(write);
        sqlite3_clear_bindings(write);
        return result;
    }

    bool holdsRowID(const std::string& table, int64_t rowid) {
        if (!held_.get) {
            const std::string sql = "SELECT 1 FROM " + quoted(table) + " WHERE rowid = ?";
            if (sqlite3_prepare_v2(into_, sql.c_str(), -1, &held_.get, nullptr) != SQLITE_OK) return false;
        }
        sqlite3_bind_int64(held_.get, 1, rowid);
        const bool held = sqlite3_step(held_.get) == SQLITE_ROW;
        sqlite3_reset(held_.get);
        return held;
    }

    // The row IDs of the copy's rows that share a key with `row`, and whether one of them is larger
    // than the row's (the row is then an older version): SQLITE_DONE once each key was looked up.
    int sharingAKey(const ZDMPageRow& row, const Table& columns, size_t fields, std::set<int64_t>& rowids,
                    bool& newerHeld) {
        newerHeld = false;
        for (Key& key : keys_) {
            // A record written before a key's column was added holds NULL there, shared with no row.
            if (std::any_of(key.columns.begin(), key.columns.end(),
                            [&](size_t column) { return column >= fields; }))
                continue;
            for (size_t i = 0; i < key.columns.size(); ++i)
                bind(key.find.get, static_cast<int>(i) + 1, row, key.columns[i],
                     columns.shape[key.columns[i]]);
            int result = SQLITE_OK;
            while ((result = sqlite3_step(key.find.get)) == SQLITE_ROW) {
                const int64_t rowid = sqlite3_column_int64(key.find.get, 0);
                newerHeld = newerHeld || rowid > row.rowid;
                rowids.insert(rowid);
            }
            sqlite3_reset(key.find.get);
            sqlite3_clear_bindings(key.find.get);
            if (result != SQLITE_DONE) return result;
        }
        return SQLITE_DONE;
    }

    // The row in place of those of the copy it shares a key with, where each of them is older (a
    // smaller row ID); where one is newer, the copy stays as it is and the row was an older version.
    // Offered only as a newer version, a row that takes no row's place is not kept. A row that shares
    // no key was refused for something else, and counts as unread.
    int replaceOlder(const std::string& table, const Table& columns, const ZDMPageRow& row, size_t fields,
                     Offer offer) {
        std::set<int64_t> older;
        bool newerHeld = false;
        int result = sharingAKey(row, columns, fields, older, newerHeld);
        if (refuses(result)) return result;
        if (result != SQLITE_DONE || newerHeld || (older.empty() && offer == Offer::Newer)) return SQLITE_OK;
        if (older.empty()) {
            ++tally_.unread;
            return SQLITE_OK;
        }
        if (!remove_.get) {
            const std::string sql = "DELETE FROM " + quoted(table) + " WHERE rowid = ?";
            if ((result = sqlite3_prepare_v2(into_, sql.c_str(), -1, &remove_.get, nullptr)) != SQLITE_OK)
                return result;
        }
        Statement& write = plainWrites_[fields];
        if (!write.get && (result = prepareInsert(table, columns, fields, "ABORT", write)) != SQLITE_OK)
            return result;
        if ((result = sqlite3_exec(into_, "SAVEPOINT newer", nullptr, nullptr, nullptr)) != SQLITE_OK)
            return result;
        for (auto rowid = older.begin(); rowid != older.end() && result == SQLITE_OK; ++rowid) {
            sqlite3_bind_int64(remove_.get, 1, *rowid);
            result = sqlite3_step(remove_.get);
            sqlite3_reset(remove_.get);
            if (result == SQLITE_DONE) result = SQLITE_OK;
        }
        if (result == SQLITE_OK) result = step(write.get, row, columns, fields);
        const bool kept = result == SQLITE_DONE;
        if (!kept) sqlite3_exec(into_, "ROLLBACK TO newer", nullptr, nullptr, nullptr);
        const int released = sqlite3_exec(into_, "RELEASE newer", nullptr, nullptr, nullptr);
        if (refuses(result)) return result;
        if (released != SQLITE_OK) return released;
        if (kept)
            tally_.copied += 1 - static_cast<int64_t>(older.size());
        else if (offer == Offer::Row)
            ++tally_.unread;
        return SQLITE_OK;
    }

    void bind(sqlite3_stmt* write, int place, const ZDMPageRow& row, size_t index,
              const ZDMColumnShape& column) {
        const ZDMPageField& field = row.fields[index];
        switch (field.kind) {
            case ZDMPageField::Kind::Null:
                if (column.rowidAlias)
                    sqlite3_bind_int64(write, place, row.rowid);
                else
                    sqlite3_bind_null(write, place);
                return;
            case ZDMPageField::Kind::Integer:
                sqlite3_bind_int64(write, place, field.integer);
                return;
            case ZDMPageField::Kind::Real:
                sqlite3_bind_double(write, place, field.real);
                return;
            case ZDMPageField::Kind::Text: {
                static constexpr unsigned char kEncodings[] = {SQLITE_UTF8, SQLITE_UTF8, SQLITE_UTF16LE,
                                                               SQLITE_UTF16BE};
                sqlite3_bind_text64(write, place, field.bytes.data(), field.bytes.size(), SQLITE_STATIC,
                                    kEncodings[pages_->textEncoding()]);
                return;
            }
            case ZDMPageField::Kind::Blob:
                if (field.bytes.empty())
                    sqlite3_bind_zeroblob(write, place, 0);
                else
                    sqlite3_bind_blob64(write, place, field.bytes.data(), field.bytes.size(), SQLITE_STATIC);
                return;
        }
    }

    // The table's tree from its root where the schema names one; where it names none (its page
    // does not read), the table's tree counts as damaged from the root down, and its leaves are
    // those the map of the file gives it.
    int copy(const std::string& table, uint32_t root, const Table& columns) {
        ZDMLeafPages::TableWalk walk;
        int result = SQLITE_OK;
        if (root == 0)
            walk.damage.push_back({0, std::nullopt, std::nullopt, 0});
        else if ((result = pages_->walkTable(
                      root, [&](ZDMPageRow&& row) { return insert(table, columns, row, Offer::Row); }, walk,
                      &columns.shape)) != SQLITE_OK)
            return result;
        tally_.unread += walk.unreadCells;
        if (walk.damage.empty()) return SQLITE_OK;
        if ((result = mapFile()) != SQLITE_OK) return result;
        // The map's account of the table's damage, where the file could be mapped.
        const auto found = std::find(names_.begin(), names_.end(), table);
        const size_t index = static_cast<size_t>(found - names_.begin());
        const std::vector<ZDMTreeDamage>& damage =
            found == names_.end() || roots_.empty() ? walk.damage : map_.damage[index];
        // Rows read again from the leaves only a damaged page led to, by the damage they sit under.
        std::vector<int64_t> recovered(damage.size(), 0), leaves(damage.size(), 0);
        for (const auto& [page, owner] : owned_) {
            if (found == names_.end() || owner.first != index || owner.second >= damage.size()) continue;
            // A damaged leaf that gives rows of its own gap stands for itself, not for leaves under it.
            if (damage[owner.second].page != page) ++leaves[owner.second];
            int64_t unread = 0;
            const uint32_t leaf = page;  // a lambda may not capture a structured binding before C++20's fix
            // Each row counts against the first damage from the owner on that does not end below it:
            // the leaf's rows rise, and so do the damages' bounds.
            size_t under = owner.second;
            result = pages_->rowsOfLeaf(
                page,
                [&](ZDMPageRow&& row) {
                    while (under + 1 < damage.size() && damage[under].high && row.rowid > *damage[under].high)
                        ++under;
                    // A row outside the damage's bounds (in a gap a stray leaf reaches) takes none
                    // of its row IDs.
                    const ZDMTreeDamage& holding = damage[under];
                    if ((!holding.low || row.rowid >= *holding.low) &&
                        (!holding.high || row.rowid <= *holding.high))
                        ++recovered[under];
                    return insert(table, columns, row, Offer::Row);
                },
                unread,
                [&](int64_t rowid) {
                    if (withinALeafTaken(index, rowid)) return true;
                    const auto taken = chainTaken_.find(leaf);
                    if (taken == chainTaken_.end() ||
                        !std::binary_search(taken->second.begin(), taken->second.end(), rowid))
                        return false;
                    ++tally_.unread;
                    return true;
                });
            if (result == SQLITE_CORRUPT) continue;
            if (result != SQLITE_OK) return result;
            tally_.unread += unread;
        }
        // A property set again, whose old leaf's parent was rewritten and whose old leaf was not,
        // must not keep its old value. After the leaves the map gave the table: a leaf read here
        // spends its overflow pages' one read, which a row of the table must not lose to a version.
        // Only a key besides the row ID can say which of two versions is newer: in a table without
        // one no row of a stray leaf could be kept, and none is read.
        for (const uint32_t page : keys_.empty() ? std::vector<uint32_t>() : walk.strays) {
            const bool read = std::any_of(owned_.begin(), owned_.end(), [&](const auto& leaf) {
                return leaf.first == page && found != names_.end() && leaf.second.first == index;
            });
            // A leaf read above for the rows of its gap gives the rest, those within leaves the tree
            // took, as versions; the rows it gave are not read twice.
            int64_t unread = 0;
            result = pages_->rowsOfLeaf(
                page, [&](ZDMPageRow&& row) { return insert(table, columns, row, Offer::Newer); }, unread,
                [&](int64_t rowid) { return read && !withinALeafTaken(index, rowid); });
            if (result != SQLITE_OK && result != SQLITE_CORRUPT) return result;
        }
        for (size_t d = 0; d < damage.size(); ++d) {
            count(table, damage[d], recovered[d], leaves[d], walk.leafDepth);
            bool left = false;
            if (damage[d].freed && found != names_.end() &&
                (result = leftOnAFreedPage(table, index, damage[d].page, left)) != SQLITE_OK)
                return result;
            if (left) uncounted(table);
        }
        if (found != names_.end() && unsure_.contains(index)) uncounted(table);
        return SQLITE_OK;
    }

    // Whether a free page the tree of table `index` points at (the tree as it was before a write of
    // it was lost) holds a row that neither the copy nor a leaf the tree took has: a row deleted
    // since, or one moved off it into a page whose write was lost, which the file cannot tell apart.
    // Only the cells' row IDs are read: the overflow pages keep their one read for rows kept.
    int leftOnAFreedPage(const std::string& table, size_t index, uint32_t page, bool& left) {
        int64_t unread = 0;
        const int result = pages_->rowsOfLeaf(
            page, [](ZDMPageRow&&) { return SQLITE_OK; }, unread,
            [&](int64_t rowid) {
                left = left || (!withinALeafTaken(index, rowid) && !holdsRowID(table, rowid));
                return true;
            });
        return result == SQLITE_CORRUPT ? SQLITE_OK : result;
    }

    // What one damaged page of a table cost. An interior page holds no row: once every page of the
    // file is explained, the rows under it are those its leaves gave back. Otherwise the row IDs its
    // neighbours' keys leave to it, less those read again, are counted, while they are few enough
    // for the pages that could have held them; else the count is not known.
    void count(const std::string& table, const ZDMTreeDamage& damage, int64_t recovered, int64_t leaves,
               std::optional<int> leafDepth) {
        // A freed page held no row that was still to be read, whatever its leaves gave back.
        if (damage.freed) return;
        const bool interior = leaves > 0 || (leafDepth && damage.depth < *leafDepth);
        if (interior && map_.complete && unexplained_ == 0) return;
        if (damage.low && damage.high && *damage.high >= *damage.low) {
            const uint64_t span =
                static_cast<uint64_t>(*damage.high) - static_cast<uint64_t>(*damage.low) + 1;
            const uint64_t pages = static_cast<uint64_t>(std::max<int64_t>(1, unexplained_));
            const uint64_t most =
                static_cast<uint64_t>(pages_->cellsPerLeafAtMost()) * (interior ? pages : 1);
            const uint64_t read = static_cast<uint64_t>(recovered);
            if (span >= read && span - read <= most) {
                tally_.unread += static_cast<int64_t>(span - read);
                return;
            }
        }
        uncounted(table);
    }

    // Maps the whole file once, at the first damage, and gives each leaf no tree reaches to the one
    // damaged page it can have hung under: its records fit that page's table, and its row IDs lie
    // between the keys beside that page. A leaf two tables could own goes to neither. The tables
    // are those of the schema as far as it reads and, where it does not read whole, every table the
    // writer declares that it does not name, with no root: a leaf of theirs is found by its shape.
    int mapFile() {
        if (mapped_) return SQLITE_OK;
        mapped_ = true;
        std::vector<ZDMLeafPages::Root> roots = {{1, true, nullptr}};
        std::vector<std::string> names = {"sqlite_master"};
        std::vector<std::optional<ZDMTableShape>> shapes(1, ZDMLeafPages::schemaShape());
        const auto add = [&](const std::string& name, uint32_t page, bool table, const std::string* create) {
            roots.push_back({page, table, nullptr});
            names.push_back(name);
            Table columns;
            shapes.push_back(table && create && shapeOf(name, *create, columns)
                                 ? std::optional<ZDMTableShape>(columns.shape)
                                 : std::nullopt);
        };
        for (const Entry& entry : schema_) {
            if (entry.type == "table")
                add(entry.name, entry.root, true, entry.sql ? &*entry.sql : nullptr);
            else if (entry.type == "index" && entry.root > 1)
                add(entry.name, entry.root, false, nullptr);
        }
        if (!schemaWhole_)
            for (const auto& [name, table] : salvage_.known)
                if (std::find(names.begin(), names.end(), name) == names.end())
                    add(name, 0, true, &table.create);
        tableShapes_ = std::move(shapes);
        for (size_t r = 0; r < roots.size(); ++r)
            if (tableShapes_[r]) roots[r].shape = &*tableShapes_[r];
        int result = pages_->mapFile(roots, map_);
        // A map the bound cut short is no map: each table counts its damage from its own walk, and
        // the rows only the map would have found were not read.
        if (result == ZDMLeafPages::kBounded) {
            tally_.bounded = true;
            tally_.bound = salvage_.readBound;
            return SQLITE_OK;
        }
        if (result != SQLITE_OK) return result;
        roots_ = std::move(roots);
        names_ = std::move(names);
        int64_t pointedAndNotOwned = 0;
        for (const auto& orphan : map_.orphans) {
            // A table whose damage bounds the leaf's rows comes before one whose damage lies elsewhere.
            std::optional<std::pair<size_t, size_t>> owner;
            bool shared = false, bounded = false;
            for (size_t r = 0; r < roots_.size(); ++r) {
                if (!roots_[r].table || !tableShapes_[r] || !ZDMRecordsFit(orphan.kinds, *tableShapes_[r]))
                    continue;
                bool bounds = false;
                const auto d = damageHolding(r, orphan, bounds);
                if (!d || (bounded && !bounds)) continue;
                if (bounds && !bounded) {
                    owner.reset();
                    shared = false;
                    bounded = true;
                }
                if (owner && owner->first != r) shared = true;
                if (!owner) owner = std::make_pair(r, *d);
            }
            if (owner && !shared) {
                owned_.emplace_back(orphan.page, *owner);
                if (!orphan.chainTaken.empty()) chainTaken_[orphan.page] = orphan.chainTaken;
                continue;
            }
            // A leaf a tree pointed at, whose rows no damage can own, is a page of another tree or
            // of this one as it once was: what it should have held is counted by its damage. Its
            // rows may still be the last of a table whose own leaf lost its write.
            if (orphan.pointed) {
                ++pointedAndNotOwned;
                strand(orphan);
                continue;
            }
            // A leaf of a table's shape that no damage of it bounds: its rows may be the table's,
            // lost where no key says how many.
            for (size_t r = 0; r < roots_.size(); ++r)
                if (roots_[r].table && tableShapes_[r] && ZDMRecordsFit(orphan.kinds, *tableShapes_[r]))
                    unsure_.insert(r);
        }
        for (const auto& orphan : map_.untaken) strand(orphan);
        // A leaf that no damaged page can be said to own leaves the rows lost unknown.
        unexplained_ =
            map_.unexplained + static_cast<int64_t>(map_.orphans.size() - owned_.size()) - pointedAndNotOwned;
        return SQLITE_OK;
    }

    // A leaf taken for no table, whose rows may be those of any table its records fit.
    void strand(const ZDMLeafPages::Orphan& orphan) {
        for (size_t r = 0; r < roots_.size(); ++r)
            if (roots_[r].table && tableShapes_[r] && ZDMRecordsFit(orphan.kinds, *tableShapes_[r]))
                stranded_.emplace_back(orphan.page, r);
    }

    // Whether a leaf the tree of table `r` took spans `rowid`: the rows between that leaf's first and
    // last are its own, whatever another page holds of them. The writer only appends, so a version of
    // a page holds every row of its span that any later version holds: a row of that span found
    // elsewhere and not on the leaf is one deleted since, or not yet.
    bool withinALeafTaken(size_t r, int64_t rowid) const {
        const auto& leaves = map_.leaves[r];
        const auto next = std::lower_bound(leaves.begin(), leaves.end(), rowid,
                                           [](const auto& leaf, int64_t key) { return leaf.second < key; });
        return next != leaves.end() && next->first <= rowid;
    }

    // The damage of table `r` that a leaf no tree reaches can have hung under: the first whose
    // bounds meet the row IDs between the leaves the tree took on either side of the leaf's. The
    // bounds a damaged tree gives are not enough: a parent written back to what it held before
    // rows were deleted gives bounds the leaves have since left, while the leaves it took hold
    // what the file holds now. The gap is the first the leaf's rows reach past the leaves taken
    // (a version of the leaf from before or after its rows moved between pages spans some of
    // theirs); none where the leaves taken span all of its rows.
    // The leaves taken rise, each within its bounds, so one search finds those on either side.
    // `bounds` says whether the damage's own bounds meet them.
    std::optional<size_t> damageHolding(size_t r, const ZDMLeafPages::Orphan& orphan, bool& bounds) const {
        bounds = false;
        const auto& leaves = map_.leaves[r];
        auto next = std::lower_bound(leaves.begin(), leaves.end(), orphan.lowest,
                                     [](const auto& leaf, int64_t key) { return leaf.second < key; });
        std::optional<int64_t> below, above;
        if (next != leaves.begin()) below = std::prev(next)->second;
        for (int64_t from = orphan.lowest; next != leaves.end() && next->first <= from; ++next) {
            if (next->second >= orphan.highest) return std::nullopt;
            below = next->second;
            from = next->second + 1;
        }
        if (next != leaves.end()) above = next->first;
        const auto& damage = map_.damage[r];
        for (size_t d = 0; d < damage.size(); ++d) {
            if ((damage[d].high && below && *damage[d].high <= *below) ||
                (damage[d].low && above && *damage[d].low >= *above))
                continue;
            bounds = true;
            return d;
        }
        // Between two leaves taken, or past the last: a leaf that a damaged parent no longer names
        // (a parent written back to what it held before the leaf was made) hung under the tree's
        // damage, wherever that lies; the one before the leaf's rows where there is one.
        if (below && !damage.empty()) {
            size_t last = 0;
            for (size_t d = 0; d < damage.size(); ++d)
                if (damage[d].high && *damage[d].high <= *below) last = d;
            return last;
        }
        return std::nullopt;
    }

    sqlite3* const from_;
    sqlite3* const into_;
    ZDMSalvageTally& tally_;
    const ZDMRowSalvage& salvage_;
    sqlite3* shapes_ = nullptr;
    sqlite3_file* locked_ = nullptr;
    bool begun_ = false, reading_ = false, mapped_ = false, schemaWhole_ = false;
    std::optional<ZDMLeafPages> pages_;
    std::vector<Entry> schema_;
    std::vector<ZDMLeafPages::Root> roots_;
    std::vector<std::string> names_;
    std::vector<std::optional<ZDMTableShape>> tableShapes_;
    ZDMLeafPages::FileMap map_;
    int64_t unexplained_ = 0;
    // Each orphan leaf's page, with the index of its table's root and of its damage there.
    std::vector<std::pair<uint32_t, std::pair<size_t, size_t>>> owned_;
    // The rows of an owned leaf whose chain a tree holds, by the leaf's page, in row ID order.
    std::map<uint32_t, std::vector<int64_t>> chainTaken_;
    // The tables whose shape a leaf no damage could own fits.
    std::set<size_t> unsure_;
    // Leaves taken for no table, each with a table whose records they fit.
    std::vector<std::pair<uint32_t, size_t>> stranded_;
    // The statements of the table being copied, by the number of fields they write.
    std::map<size_t, Statement> writes_, plainWrites_;
    struct Key {
        std::vector<size_t> columns;
        Statement find;
    };
    std::deque<Key> keys_;
    Statement held_, remove_;
};

int settle(sqlite3* db, const std::vector<std::string>& statements, ZDMSalvageTally& tally) {
    for (const auto& sql : statements) {
        const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (result == SQLITE_OK) {
            tally.copied -= sqlite3_changes(db);
            tally.unread += sqlite3_changes(db);
            continue;
        }
        if (refuses(result)) return result;
    }
    return SQLITE_OK;
}

// Ends the copy's open transaction: COMMIT where `result` is SQLITE_OK (the result of the commit is
// returned), else ROLLBACK. A failure sqlite answered by rolling back leaves nothing to commit.
int endTransaction(sqlite3* copy, int result) {
    if (result == SQLITE_OK && sqlite3_get_autocommit(copy)) result = SQLITE_ABORT;
    if (result == SQLITE_OK) result = sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK && !sqlite3_get_autocommit(copy))
        sqlite3_exec(copy, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}

// The copy's pages are capped at what `roomBytes` holds: sqlite answers SQLITE_FULL past the cap, as
// a full disk does. Its journal holds the few pages a table's copy changes besides those it adds.
int boundCopy(sqlite3* copy, int64_t roomBytes) {
    int result = SQLITE_OK;
    if ((result = sqlite3_exec(copy, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr)) != SQLITE_OK)
        return result;
    Statement pageSize;
    if ((result = sqlite3_prepare_v2(copy, "PRAGMA page_size", -1, &pageSize.get, nullptr)) != SQLITE_OK)
        return result;
    if ((result = sqlite3_step(pageSize.get)) != SQLITE_ROW) return result;
    const int64_t pages =
        std::max<int64_t>(roomBytes, 0) / std::max<int64_t>(sqlite3_column_int64(pageSize.get, 0), 1);
    // sqlite keeps at least the pages a file has; a cap of none leaves the new file its first page
    // only, which no table fits beside.
    const std::string cap = "PRAGMA max_page_count = " + std::to_string(std::max<int64_t>(pages, 1));
    return sqlite3_exec(copy, cap.c_str(), nullptr, nullptr, nullptr);
}

// The tables left out are made empty, past the cap by their root pages, and the settling statements
// run again: a row copied that names rows of a table left out (a note that a held event was written
// into raw events) is then settled as the rows it names are, unread. Where even that is refused,
// nothing of the copy is kept.
int settleWithoutTheTablesLeftOut(const Walk& walk, sqlite3* copy, const ZDMRowSalvage& salvage,
                                  ZDMSalvageTally& tally) {
    const auto keepNothing = [&] {
        tally = ZDMSalvageTally();
        tally.leftForRoom = salvage.tables;
        return SQLITE_OK;
    };
    const std::string cap = "PRAGMA max_page_count = 2147483646";
    int result = sqlite3_exec(copy, cap.c_str(), nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(copy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        return refuses(result) && (result & 0xff) != SQLITE_FULL ? result : keepNothing();
    for (const auto& table : tally.leftForRoom) {
        const std::optional<std::string> declared = walk.declarationOf(table);
        if (!declared) continue;
        result = sqlite3_exec(copy, declared->c_str(), nullptr, nullptr, nullptr);
        if (refuses(result)) break;
        result = SQLITE_OK;
    }
    if (result == SQLITE_OK) result = settle(copy, salvage.settle, tally);
    result = endTransaction(copy, result);
    if (result == SQLITE_OK) return SQLITE_OK;
    return (result & 0xff) == SQLITE_FULL || !refuses(result) ? keepNothing() : result;
}

// Each table is committed on its own, so that one the room refuses costs that table and those
// after it, never those before. The settling statements run with each, so that a table committed
// is settled already (one that names a table not yet copied fails and changes nothing).
int copyInto(sqlite3* damaged, sqlite3* copy, const ZDMRowSalvage& salvage, int64_t roomBytes,
             ZDMSalvageTally& tally) {
    int result = boundCopy(copy, roomBytes);
    if (result != SQLITE_OK) return result;
    Walk walk(damaged, copy, tally, salvage);
    const auto joinsTheOneBefore = [&](const std::string& table) {
        return std::find(salvage.withTheOneBefore.begin(), salvage.withTheOneBefore.end(), table) !=
               salvage.withTheOneBefore.end();
    };
    for (size_t table = 0; table < salvage.tables.size();) {
        const size_t unit = table;
        const ZDMSalvageTally before = tally;
        if ((result = sqlite3_exec(copy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_OK) {
            do result = walk.copyTable(salvage.tables[table++]);
            while (result == SQLITE_OK && table < salvage.tables.size() &&
                   joinsTheOneBefore(salvage.tables[table]));
            if (result == SQLITE_OK) result = settle(copy, salvage.settle, tally);
            result = endTransaction(copy, result);
        }
        if ((result & 0xff) == SQLITE_FULL) {
            tally = before;
            tally.leftForRoom.assign(salvage.tables.begin() + static_cast<std::ptrdiff_t>(unit),
                                     salvage.tables.end());
            if ((result = walk.accountForStrandedRows()) != SQLITE_OK) return result;
            return settleWithoutTheTablesLeftOut(walk, copy, salvage, tally);
        }
        if (result != SQLITE_OK) return result;
    }
    return walk.accountForStrandedRows();
}

sqlite3* openFile(const std::string& path, int flags, const char* fileSystem, int* result) {
    sqlite3* db = nullptr;
    *result = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, fileSystem);
    if (db) setSQLiteBusyWait(db, sqliteBusyWaitMilliseconds());
    return db;
}

}  // namespace

int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        int64_t roomBytes, const char* fileSystem, ZDMSalvageTally* tally) {
    ZDMSalvageTally counted;
    // What stands there is a copy a kill cut short, never one to go on from.
    removeFile(into);
    int result = SQLITE_OK;
    sqlite3* source = openFile(damaged, SQLITE_OPEN_READWRITE, fileSystem, &result);
    // The damaged file keeps its log beside it, unmerged, and grows by nothing.
    ZDMCommittedPages::keepTheLogOnClose(source, damaged);
    sqlite3* copy = nullptr;
    if (result == SQLITE_OK)
        copy = openFile(into, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, fileSystem, &result);
    if (result == SQLITE_OK) result = copyInto(source, copy, salvage, roomBytes, counted);
    const int closed = sqlite3_close(copy);
    sqlite3_close(source);
    if (result == SQLITE_OK) result = closed;
    if (result != SQLITE_OK) {
        removeFile(into);
        return result;
    }
    if (tally) *tally = std::move(counted);
    return SQLITE_OK;
}
