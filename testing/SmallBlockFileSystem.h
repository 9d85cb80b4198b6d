#pragma once
// A file system of 1 KiB blocks (or as small as its type allows) on a loop device, for tests of
// what a full disk of small blocks does: mounted for as long as the object lives. Nothing is
// mounted where the machine does not allow it (not root, no loop device, no mkfs for the type),
// and `unavailable` says why, for the skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class SmallBlockFileSystem {
  public:
    // `type` is "ext2", which cannot allocate ahead, or "ext4", which can (without a journal, which
    // would not fit); or "btrfs", which copies every block it writes (of 4 KiB, and as small as it
    // allows); or "xfs", which allocates ahead of writes too; or "tmpfs", of memory pages. `bytes`: its
    // size, when not the smallest of its type (2 MiB, for btrfs 128 MiB, for xfs 300 MiB).
    explicit SmallBlockFileSystem(const std::filesystem::path& directory, const std::string& type = "ext2",
                                  uintmax_t bytes = 0)
        : image_(directory / "1k.img"), mountPoint_(directory / "1k") {
        if (geteuid() != 0) {
            unavailable = "a loop mount needs root";
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(mountPoint_, error);
        if (type == "tmpfs") {
            mountTmpfs(bytes ? bytes : 2 << 20);
            return;
        }
        // A new image, never the last one's file written again: a file system unmounted lazily is
        // still alive where anything holds it (a process that copied the mounts into a namespace of
        // its own, an open file), and its loop device with it; a mount of the same file would reuse
        // that device, and the kernel hands back the file system still alive on it, full of the
        // last disk's files, while the live one writes its blocks over the new image.
        std::filesystem::remove(image_, error);
        std::ofstream(image_).close();
        const bool copying = type == "btrfs";
        const uintmax_t smallest = copying ? 128 << 20 : type == "xfs" ? 300 << 20 : 2 << 20;
        std::filesystem::resize_file(image_, bytes ? bytes : smallest, error);
        const std::string options = copying          ? " -q -f"
                                    : type == "xfs"  ? " -q -f -b size=1024"
                                    : type == "ext4" ? " -q -F -b 1024 -m 0 -O ^has_journal"
                                                     : " -q -F -b 1024 -m 0";
        if (error || run("mkfs." + type + options + " '" + image_.string() + "'") != 0) {
            unavailable = "mkfs." + type + " cannot make a small file system here";
            return;
        }
        if (run("mount -o loop '" + image_.string() + "' '" + mountPoint_.string() + "'") != 0) {
            unavailable = "this machine allows no loop mount";
            return;
        }
        guardTheMount();
    }
    ~SmallBlockFileSystem() {
        if (unmountGuard_)
            ::pclose(unmountGuard_);
        else if (mounted_)
            run("umount '" + mountPoint_.string() + "'");
    }
    SmallBlockFileSystem(const SmallBlockFileSystem&) = delete;
    SmallBlockFileSystem& operator=(const SmallBlockFileSystem&) = delete;

    const std::filesystem::path& path() const { return mountPoint_; }
    // Fills every block, then frees `blocks` of them again. A filler from before is filled on, not
    // written anew: a large disk is filled once.
    void fillLeaving(int blocks) const {
        const std::filesystem::path filler = mountPoint_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const std::string chunk(1 << 20, '\0');
        while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
        }
        const char block[1024] = {};
        while (::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
        }
        struct stat status {};
        ::fstat(fd, &status);
        ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, status.st_size - blocks * 1024)), 0);
        ::fsync(fd);
        ::close(fd);
    }

    // Writes a file's bytes out to the disk, as time does to a file an earlier run left behind: its
    // blocks are then the disk's own, no longer waiting in memory for a place.
    static void writeOut(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    }

    std::string unavailable;

  private:
    // Memory's own file system, of pages: nothing to make, and no loop device.
    void mountTmpfs(uintmax_t bytes) {
        if (run("mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs '" + mountPoint_.string() +
                "'") != 0) {
            unavailable = "this machine allows no tmpfs mount";
            return;
        }
        guardTheMount();
    }
    void guardTheMount() {
        mounted_ = true;
        // A guard unmounts once its input ends: when this object goes, or when the test is killed
        // (a time-out) before it could, so that no mount outlives the test.
        unmountGuard_ = ::popen(
            ("cat >/dev/null; umount -l '" + mountPoint_.string() + "' >/dev/null 2>&1").c_str(), "we");
    }
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::filesystem::path image_, mountPoint_;
    bool mounted_ = false;
    FILE* unmountGuard_ = nullptr;
};
