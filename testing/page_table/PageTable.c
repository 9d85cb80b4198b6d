// The table of a database's pages that sqlite's shell reads a damaged file through when it recovers
// one: sqlite_dbpage(pgno, data, schema), read-only. The system's sqlite is built without its own,
// which leaves the shell's recovery unable to start; tests load this into the shell to compare our
// repair with sqlite's.
//
// A page is read through the file handle sqlite itself has open, and so through every layer its
// recovery puts between the pager and the disk (it mends a damaged header there): the bytes its own
// table would give. The pages are those the connection counts (PRAGMA page_count), each read whole,
// zeros past the end of the file.
#include <sqlite3ext.h>
#include <stdlib.h>
#include <string.h>
SQLITE_EXTENSION_INIT1

enum { kPgno, kData, kSchema };

typedef struct {
    sqlite3_vtab base;
    sqlite3* db;
} PageTable;

typedef struct {
    sqlite3_vtab_cursor base;
    sqlite3* db;
    char* schema;
    sqlite3_int64 page, last;
} PageCursor;

static int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                   char** error) {
    (void)aux, (void)argc, (void)argv, (void)error;
    int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(pgno INTEGER PRIMARY KEY, data BLOB, schema HIDDEN)");
    if (rc != SQLITE_OK) return rc;
    PageTable* table = sqlite3_malloc(sizeof *table);
    if (!table) return SQLITE_NOMEM;
    memset(table, 0, sizeof *table);
    table->db = db;
    *out = &table->base;
    return SQLITE_OK;
}

static int disconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
}

// idxNum: bit 1 a schema is given, bit 2 a page number.
static int bestIndex(sqlite3_vtab* table, sqlite3_index_info* info) {
    (void)table;
    int schema = -1, page = -1;
    for (int i = 0; i < info->nConstraint; ++i) {
        const struct sqlite3_index_constraint* c = &info->aConstraint[i];
        if (!c->usable || c->op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (c->iColumn == kSchema) schema = i;
        if (c->iColumn == kPgno || c->iColumn == -1) page = i;
    }
    int argument = 0;
    info->idxNum = 0;
    if (schema >= 0) {
        info->aConstraintUsage[schema].argvIndex = ++argument;
        info->aConstraintUsage[schema].omit = 1;
        info->idxNum |= 1;
    }
    if (page >= 0) {
        info->aConstraintUsage[page].argvIndex = ++argument;
        info->aConstraintUsage[page].omit = 1;
        info->idxNum |= 2;
        info->estimatedCost = 1;
        info->estimatedRows = 1;
        info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    } else {
        info->estimatedCost = 1000000;
    }
    return SQLITE_OK;
}

static int openCursor(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
    PageCursor* cursor = sqlite3_malloc(sizeof *cursor);
    if (!cursor) return SQLITE_NOMEM;
    memset(cursor, 0, sizeof *cursor);
    cursor->db = ((PageTable*)vtab)->db;
    *out = &cursor->base;
    return SQLITE_OK;
}

static int closeCursor(sqlite3_vtab_cursor* base) {
    PageCursor* cursor = (PageCursor*)base;
    sqlite3_free(cursor->schema);
    sqlite3_free(cursor);
    return SQLITE_OK;
}

static sqlite3_int64 pragmaNumber(sqlite3* db, const char* schema, const char* pragma) {
    char* sql = sqlite3_mprintf("PRAGMA %Q.%s", schema, pragma);
    sqlite3_stmt* statement = NULL;
    sqlite3_int64 value = -1;
    if (sql && sqlite3_prepare_v2(db, sql, -1, &statement, NULL) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_free(sql);
    return value;
}

static int filter(sqlite3_vtab_cursor* base, int idxNum, const char* idxStr, int argc, sqlite3_value** argv) {
    (void)idxStr, (void)argc;
    PageCursor* cursor = (PageCursor*)base;
    int argument = 0;
    const char* schema = "main";
    if (idxNum & 1) {
        const unsigned char* given = sqlite3_value_text(argv[argument++]);
        if (given) schema = (const char*)given;
    }
    sqlite3_free(cursor->schema);
    cursor->schema = sqlite3_mprintf("%s", schema);
    if (!cursor->schema) return SQLITE_NOMEM;
    const sqlite3_int64 count = pragmaNumber(cursor->db, cursor->schema, "page_count");
    if (count < 0) return SQLITE_ERROR;
    cursor->page = 1;
    cursor->last = count;
    if (idxNum & 2) {
        const sqlite3_int64 page = sqlite3_value_int64(argv[argument]);
        cursor->page = page;
        cursor->last = page >= 1 && page <= count ? page : 0;
    }
    return SQLITE_OK;
}

static int next(sqlite3_vtab_cursor* base) {
    ((PageCursor*)base)->page++;
    return SQLITE_OK;
}

static int eof(sqlite3_vtab_cursor* base) {
    const PageCursor* cursor = (const PageCursor*)base;
    return cursor->page < 1 || cursor->page > cursor->last;
}

static int readPage(PageCursor* cursor, sqlite3_context* context) {
    const sqlite3_int64 size = pragmaNumber(cursor->db, cursor->schema, "page_size");
    sqlite3_file* file = NULL;
    if (size <= 0 ||
        sqlite3_file_control(cursor->db, cursor->schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods)
        return SQLITE_ERROR;
    unsigned char* bytes = sqlite3_malloc64((sqlite3_uint64)size);
    if (!bytes) return SQLITE_NOMEM;
    memset(bytes, 0, (size_t)size);
    const int rc = file->pMethods->xRead(file, bytes, (int)size, (cursor->page - 1) * size);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        sqlite3_free(bytes);
        return rc;
    }
    sqlite3_result_blob(context, bytes, (int)size, sqlite3_free);
    return SQLITE_OK;
}

static int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
    PageCursor* cursor = (PageCursor*)base;
    switch (index) {
        case kPgno:
            sqlite3_result_int64(context, cursor->page);
            return SQLITE_OK;
        case kData:
            return readPage(cursor, context);
        default:
            sqlite3_result_text(context, cursor->schema, -1, SQLITE_TRANSIENT);
            return SQLITE_OK;
    }
}

static int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
    *out = ((PageCursor*)base)->page;
    return SQLITE_OK;
}

// Eponymous only (no xCreate): the table exists in every schema without a CREATE.
static sqlite3_module kModule = {
    .iVersion = 0,
    .xConnect = connect,
    .xBestIndex = bestIndex,
    .xDisconnect = disconnect,
    .xOpen = openCursor,
    .xClose = closeCursor,
    .xFilter = filter,
    .xNext = next,
    .xEof = eof,
    .xColumn = column,
    .xRowid = rowid,
};

int sqlite3_extension_init(sqlite3* db, char** error, const sqlite3_api_routines* api) {
    (void)error;
    SQLITE_EXTENSION_INIT2(api);
    return sqlite3_create_module(db, "sqlite_dbpage", &kModule, NULL);
}
