#include "platform/foundation/FileBlocks.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {
// Whether any block of the file is shared with another file (a copy made by cloning, a snapshot): a
// write into it takes a new block, on any file system.
bool sharesBlocks(int descriptor) {
    constexpr unsigned kExtents = 64;
    alignas(fiemap) char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
    auto* map = reinterpret_cast<fiemap*>(buffer);
    for (uint64_t start = 0;;) {
        std::fill(std::begin(buffer), std::end(buffer), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = kExtents;
        // A file system that cannot list its extents (tmpfs) shares none.
        if (::ioctl(descriptor, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED) return true;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) return false;
        }
        const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
        if (last.fe_logical + last.fe_length <= start) return false;
        start = last.fe_logical + last.fe_length;
    }
}
}  // namespace

bool writesCopyBlocks(int descriptor) {
    struct statfs system {};
    if (::fstatfs(descriptor, &system) != 0) return true;
    if (system.f_type == BTRFS_SUPER_MAGIC) {
        int flags = 0;
        if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_NOCOW_FL)) return true;
    }
    return sharesBlocks(descriptor);
}

void askToWriteInPlace(int descriptor) {
    int flags = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_NOCOW_FL)) {
        flags |= FS_NOCOW_FL;
        ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    }
}
