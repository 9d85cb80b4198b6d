#pragma once
// What the version before raw events carried the held record they were written from does to a
// measurement database, for tests that put that version between two launches of this one. Its
// bundling deletes the raw events up to the last one read and their metadata once no row uses it,
// and leaves the notes of held events as they are: it knows nothing of the row a note names.
#include <string>
#include <vector>

#include "measurement/foundation/tests/DatabaseFixture.h"

// Every raw event bundled and its metadata with it; the names of those bundled, in order.
inline std::vector<std::string> bundleAsTheEarlierVersionDoes(const std::string& file) {
    RawFile raw(file);
    const auto names = raw.rows("SELECT name FROM raw_events ORDER BY rowid");
    raw.exec(
        "BEGIN; DELETE FROM raw_events WHERE rowid <= (SELECT max(rowid) FROM raw_events); "
        "DELETE FROM raw_events_metadata WHERE metadata_fingerprint NOT IN "
        "(SELECT metadata_fingerprint FROM raw_events); COMMIT");
    return names;
}
