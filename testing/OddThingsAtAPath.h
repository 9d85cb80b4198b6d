#pragma once
// What a user, a tool or a fault may leave where a program keeps a side file: each is made at a
// path, and `standingThere` tells afterwards whether it was left as it was. A name that cannot be
// looked at (a link loop, a chain of more links than the system follows, a directory its user
// cannot search) fails a call that follows it, unlike a plain link or directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

struct OddThing {
    std::string name;
    std::function<void(const std::filesystem::path& at)> make;
    // What it does to a name shows only to a user whose permissions hold (root's override them):
    // the test lowers them first.
    bool forAUser = false;
};

// `scratch`: a directory of the test's own, outside what the program under test looks at, for
// what the odd things point to.
inline std::vector<OddThing> oddThingsAtAPath(const std::filesystem::path& scratch) {
    namespace fs = std::filesystem;
    fs::create_directories(scratch);
    const fs::path other = scratch / "someone's file";
    std::ofstream(other) << "someone's";
    const fs::path locked = scratch / "cannot be searched";
    if (!fs::exists(locked)) {
        fs::create_directory(locked);
        std::ofstream(locked / "inside") << "inside";
        fs::permissions(locked, fs::perms::none);
    }
    return {
        {"a directory with files",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "user file") << "kept";
         }},
        {"a FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }},
        {"a link to another file", [other](const fs::path& at) { fs::create_symlink(other, at); }},
        {"someone's file", [](const fs::path& at) { std::ofstream(at) << "not ours\n"; }},
        {"a link to nothing",
         [scratch](const fs::path& at) { fs::create_symlink(scratch / "nothing here", at); }},
        {"a link to itself", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
        {"a chain of 45 links",
         [scratch, other](const fs::path& at) {
             const std::string chain = (scratch / at.filename()).string() + ".link-";
             fs::path next = other;
             for (int i = 44; i >= 1; --i) {
                 const fs::path link = chain + std::to_string(i);
                 fs::remove(link);
                 fs::create_symlink(next, link);
                 next = link;
             }
             fs::create_symlink(next, at);
         }},
        {"a directory its user cannot search",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "inside") << "inside";
             fs::permissions(at, fs::perms::none);
         },
         true},
        {"a link into a directory its user cannot search",
         [locked](const fs::path& at) { fs::create_symlink(locked / "inside", at); }, true},
    };
}

// What stands at `at`, without following a link: its kind and mode, a link's target, a directory's
// entries, a file's bytes.
inline std::string standingThere(const std::filesystem::path& at) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return "nothing";
    std::string what = "mode " + std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode)) {
        std::error_code error;
        what += " link to " + std::filesystem::read_symlink(at, error).string();
    } else if (S_ISDIR(status.st_mode)) {
        // Read with its permissions lifted for a moment: the mode is part of what is compared.
        std::filesystem::permissions(at, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(at))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        for (const auto& name : names) what += " " + name;
        ::chmod(at.c_str(), status.st_mode & 07777);
    } else if (S_ISREG(status.st_mode)) {
        // Its size and its first bytes: a huge file is read no further.
        std::ifstream in(at, std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
        what += " " + std::to_string(status.st_size) + " bytes: " + head;
    }
    return what;
}
