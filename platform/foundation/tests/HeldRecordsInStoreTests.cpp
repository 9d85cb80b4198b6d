#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/foundation/HeldRecordsInStore.h"

namespace {

// A note whose failure lasts is set aside, one whose failure passes is tried again: a busy, full or
// failing disk passes; a table damaged or of another shape, or a statement it no longer fits, lasts.
TEST(HeldRecordsInStoreTest, OnlyAFailureOfTheNotesOwnCountsAsLasting) {
    const struct {
        int result;
        bool lasting;
    } cases[] = {
        {SQLITE_BUSY, false},        {SQLITE_LOCKED, false},
        {SQLITE_FULL, false},        {SQLITE_IOERR_WRITE, false},
        {SQLITE_IOERR_FSYNC, false}, {SQLITE_NOMEM, false},
        {SQLITE_READONLY, false},    {SQLITE_CANTOPEN, false},
        {SQLITE_INTERRUPT, false},   {SQLITE_ERROR, true},
        {SQLITE_CORRUPT, true},      {SQLITE_CORRUPT_INDEX, true},
        {SQLITE_SCHEMA, true},       {SQLITE_CONSTRAINT_UNIQUE, true},
        {SQLITE_MISMATCH, true},     {SQLITE_FORMAT, true},
        {SQLITE_RANGE, true},
    };
    for (const auto& c : cases) EXPECT_EQ(noteFailsForGood(c.result), c.lasting) << sqlite3_errstr(c.result);
}

}  // namespace
