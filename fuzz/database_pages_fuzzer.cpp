// A damaged measurement database is read below sqlite, from its pages: whatever bytes the file
// holds, the page reader walks its trees, maps its pages and reads its leaves within the file's
// page count, and every row it hands over decodes within the payload it came from.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "measurement/foundation/ZDMLeafPages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    const auto read = [&file](int64_t offset, void* into, int amount) {
        if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount) > file.size()) {
            std::memset(into, 0, static_cast<size_t>(amount));
            return SQLITE_IOERR_SHORT_READ;
        }
        std::memcpy(into, file.data() + offset, static_cast<size_t>(amount));
        return SQLITE_OK;
    };
    ZDMLeafPages pages(read, static_cast<int64_t>(file.size()), 4096);
    if (pages.open() != SQLITE_OK) return 0;
    const ZDMLeafPages::Take take = [](ZDMPageRow&& row) {
        for (const ZDMPageField& field : row.fields)
            if (field.kind != ZDMPageField::Kind::Text && field.kind != ZDMPageField::Kind::Blob &&
                !field.bytes.empty())
                std::abort();  // a number or NULL that carries bytes was decoded by no rule of the format
        return SQLITE_OK;
    };
    // The first pages stand for roots, as a schema would name them.
    std::vector<ZDMLeafPages::Root> roots;
    for (uint32_t page = 1; page <= 6; ++page) {
        ZDMLeafPages::TableWalk walk;
        if (pages.walkTable(page, take, walk) == ZDMLeafPages::kBounded) return 0;
        roots.push_back({page, page % 3 != 0});
    }
    ZDMLeafPages::FileMap map;
    if (pages.mapFile(roots, map) != SQLITE_OK) return 0;
    if (map.damage.size() != roots.size()) std::abort();
    for (const auto& orphan : map.orphans) {
        if (orphan.lowest > orphan.highest) std::abort();
        int64_t unread = 0;
        if (pages.rowsOfLeaf(orphan.page, take, unread) == ZDMLeafPages::kBounded) return 0;
    }
    return 0;
}
