#pragma once
// The small files a program keeps beside its data (a lock, a marker of work still to do) are opened
// as regular files or not at all. Whatever else stands at their path (a FIFO, whose open would wait
// for a partner, a device, a directory, a link to another file, a file too large to be ours) is
// refused at once with the reason: never waited on, written through or read whole.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

struct RegularFileOpening {
    enum class Outcome { Opened, Failed, NotRegular, TooLarge };
    Outcome outcome = Outcome::Failed;
    // Open, and the caller's to close, only when Opened.
    int fd = -1;
    // errno of a failed open.
    int error = 0;
};

// open(2) with `flags`, never blocking, inherited or made a controlling terminal. With O_NOFOLLOW
// in `flags` a link at `path` counts as NotRegular. A `maxBytes` of 0 bounds nothing.
RegularFileOpening openRegularFile(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                                   size_t maxBytes = 0);

// The whole of the regular file at `path` (a link there is not followed), at most `maxBytes`.
RegularFileOpening::Outcome readRegularFile(const std::filesystem::path& path, size_t maxBytes,
                                            std::string& contents, int* error = nullptr);

// Makes `path` a regular file of `bytes`, whole or not at all: written to "<path>.tmp" (a regular
// file there is a leftover and removed first; anything else is left alone, never written through,
// and "<path>.tmp-2", "-3"... are tried), synced, renamed over `path`, and the directory synced.
// False, with why in `problem`, when any step failed.
bool replaceRegularFile(const std::filesystem::path& path, std::string_view bytes,
                        std::string* problem = nullptr);

// Syncs the directory that holds `path`, so that a name made, removed or renamed there outlasts a
// power cut. Some file systems cannot sync a directory; the change stands all the same.
void syncDirectoryOf(const std::filesystem::path& path);
