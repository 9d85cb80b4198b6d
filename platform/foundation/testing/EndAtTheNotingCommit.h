#pragma once
// For a child process that stands for one a crash or a kill ends at the worst moment for kept
// records: every sqlite connection the process opens from now on ends the process with `status` as
// soon as a commit that noted a held record (or a replayed log) as stored is in the write-ahead log, before
// the process can strike the record from the held records. A noting transaction that rolls back ends it at
// that connection's next commit instead: enough for a child that notes once. sqlite calls the hooks on the
// committing thread.
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/HeldRecordsInStore.h"

namespace end_at_the_noting_commit {
inline std::atomic<int> status{0};
inline const char* table = held_records_sql::kTable;

inline int onCommitted(void*, sqlite3*, const char*, int) {
    std::_Exit(status);
}
// sqlite gives a connection its own write-ahead hook (the automatic checkpoint) after the automatic
// extensions ran, so the hook that ends the process is set once a note is written.
inline void onChange(void* database, int operation, const char*, const char* changed, sqlite3_int64) {
    if (operation == SQLITE_INSERT && std::strcmp(changed, table) == 0)
        sqlite3_wal_hook(static_cast<sqlite3*>(database), onCommitted, nullptr);
}
inline int install(sqlite3* database, char**, const sqlite3_api_routines*) {
    sqlite3_update_hook(database, onChange, database);
    return SQLITE_OK;
}
}  // namespace end_at_the_noting_commit

// `table`: the table of the notes, held records' by default.
inline void endAtTheCommitThatNotesAHeldRecord(int status, const char* table = held_records_sql::kTable) {
    end_at_the_noting_commit::status = status;
    end_at_the_noting_commit::table = table;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&end_at_the_noting_commit::install));
}
