#pragma once
// The ids of the rows left in the "items" table of the pending deletions' tests.
#include <sqlite3.h>

#include <string>

// The ids, in order, joined by commas; empty where none is left.
inline std::string itemIdsLeft(sqlite3* db) {
    std::string left;
    sqlite3_exec(
        db, "SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id)",
        [](void* text, int, char** values, char**) {
            *static_cast<std::string*>(text) = values[0] ? values[0] : "";
            return 0;
        },
        &left, nullptr);
    return left;
}
