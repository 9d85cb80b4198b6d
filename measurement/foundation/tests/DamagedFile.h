#pragma once
// A real sqlite file damaged on purpose: a page overwritten with garbage, found by what the file's
// own page statistics say of it.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/foundation/tests/DatabaseFixture.h"

namespace damaged_file {

inline int64_t number(const std::string& text) {
    int64_t value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

inline int64_t pageSizeOf(const std::string& file) {
    return number(RawFile(file).rows("PRAGMA page_size").at(0));
}

// Writes over a page of a file whose log is empty.
inline void writePage(const std::string& file, int64_t page, const std::vector<uint8_t>& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((page - 1) * static_cast<int64_t>(bytes.size()));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Writes garbage over page `page` of `file`, once what the write-ahead log holds is in the file.
inline void overwritePage(const std::string& file, int64_t page) {
    int64_t pageSize = 0;
    {
        RawFile raw(file);
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        pageSize = number(raw.rows("PRAGMA page_size").at(0));
    }
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((page - 1) * pageSize);
    const std::vector<char> garbage(static_cast<size_t>(pageSize), static_cast<char>(0xAB));
    out.write(garbage.data(), pageSize);
    ASSERT_TRUE(out.good());
}

struct Page {
    int64_t number;
    int64_t cells;
    std::string path;  // where the tree holds it: "/" is the root, "/000/" its first child
};

// The pages of `table` of one kind ("leaf", "internal", "overflow"), in the order of the tree.
inline std::vector<Page> pagesOf(const std::string& file, const std::string& table, const std::string& kind) {
    std::vector<Page> pages;
    for (const auto& row :
         RawFile(file).rows("SELECT pageno || ',' || ncell || ',' || path FROM dbstat WHERE name = '" +
                            table + "' AND pagetype = '" + kind + "' ORDER BY path")) {
        const size_t comma = row.find(','), second = row.find(',', comma + 1);
        pages.push_back({number(row.substr(0, comma)), number(row.substr(comma + 1, second - comma - 1)),
                         row.substr(second + 1)});
    }
    return pages;
}

inline int64_t rootOf(const std::string& file, const std::string& table) {
    return number(
        RawFile(file).rows("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").at(0));
}

inline int64_t rowsOf(const std::string& file, const std::string& table) {
    return number(RawFile(file).rows("SELECT count(*) FROM " + table).at(0));
}

// Removes `database` and every file named after it beside it (its log, its copies set aside).
inline void removeEveryFileOf(const std::string& database) {
    namespace fs = std::filesystem;
    const fs::path directory = fs::path(database).parent_path();
    if (!fs::exists(directory)) return;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().string().starts_with(database)) fs::remove(entry.path());
}

}  // namespace damaged_file
