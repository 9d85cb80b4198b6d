#pragma once
// Switches a connection's database to the write-ahead log, the mode every store keeps its file in.
struct sqlite3;

// Whether the database is in the write-ahead log afterwards; when not (another connection holds
// the file, say), `failure` receives the code sqlite answered the switch with. `newFileSettings`,
// when given, are pragmas that only a file without pages takes (full auto-vacuum), run before its
// first page is written.
//
// A file without pages is set up with its journal in memory: its first page is written in place,
// without a rollback journal to sync with its directory, since there is nothing on disk to roll
// back to. Cut short, it leaves an empty file or one without tables, which opens as a new one
// does (or, torn, is reported as not a database, which every store drops and makes again).
bool switchToWriteAheadLog(sqlite3* database, const char* newFileSettings = nullptr, int* failure = nullptr);
