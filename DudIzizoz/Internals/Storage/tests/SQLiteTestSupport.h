#pragma once
// Reads and damages a sqlite file behind the storage's back, on a connection of the test's own.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sqlite_test {

inline sqlite3* open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Every value of the first column of `sql`, as text ("" for NULL); empty when the file cannot be read.
inline std::vector<std::string> column(const std::filesystem::path& file, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = open(file);
    if (!db) return values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.push_back(text ? text : "");
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

inline std::string scalar(const std::filesystem::path& file, const std::string& sql) {
    auto values = column(file, sql);
    return values.empty() ? "<none>" : values.front();
}

inline int exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = open(file);
    if (!db) return SQLITE_CANTOPEN;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return result;
}

// Removes the database and the files sqlite keeps beside it, as a process dropping the store does.
inline void removeDatabase(const std::filesystem::path& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix);
}

inline void writeBytes(const std::filesystem::path& file, const std::vector<char>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that is not a database at all: sqlite answers NOTADB (26).
inline void fillWithRandomBytes(const std::filesystem::path& file) {
    std::mt19937 random(26);
    std::vector<char> bytes(8192);
    for (auto& b : bytes) b = static_cast<char>(random());
    writeBytes(file, bytes);
}

// A database whose header is intact but whose schema page is garbage: sqlite answers CORRUPT (11).
inline void damageSchemaPage(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 100; i < bytes.size() && i < 4096; ++i) bytes[i] = static_cast<char>(0xAB);
    writeBytes(file, bytes);
}

// Overwrites the root page of `table` with garbage, the rest of the file intact: reading the table
// answers CORRUPT (11), and so does dropping it.
inline void damageRootPageOf(const std::filesystem::path& file, const std::string& table) {
    const auto root = column(file, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    const auto pageSize = column(file, "PRAGMA page_size");
    if (root.empty() || pageSize.empty()) return;
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::streamoff size = std::stoll(pageSize.front());
    out.seekp((std::stoll(root.front()) - 1) * size);
    const std::vector<char> garbage(static_cast<size_t>(size), static_cast<char>(0xAB));
    out.write(garbage.data(), size);
}

}  // namespace sqlite_test
