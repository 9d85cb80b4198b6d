#pragma once
// What a store accepted and cannot take yet (another program holds its file, a full disk, an I/O
// error), kept on disk at once until the store holds it: memory is never its only home while any
// file can take it. An append-only file beside the store of checksummed records, each synced before
// `append` answers; a record settled (now in the store, or given up) is struck by a settlement
// appended after it, and a file whose records are all settled is removed. A record torn by a crash or
// a power loss ends the file where it began; a damaged one is skipped and counted. What stands at the
// preferred path and is no file of this kind (a directory, a FIFO, a link, someone's file) is left
// alone, and the records go to the next of a few numbered places beside it. A reserve file of a few
// blocks is kept beside the records while the disk has room and given back when the disk is full,
// so that what a full disk refuses the store can still be kept. No lock: the owner serialises calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class HeldRecords {
  public:
    struct Record {
        uint64_t id = 0;
        std::string bytes;
    };
    static constexpr size_t kDefaultReserveBytes = 256 * 1024;
    // How many places beside `path` (numbered "-2", "-3", ...) are tried when `path` is not usable.
    static constexpr int kPlaces = 4;

    // Reads nothing yet. A `maxFileBytes` bounds each file, as read and as appended to.
    HeldRecords(std::filesystem::path path, size_t maxFileBytes, size_t reserveBytes = kDefaultReserveBytes);
    HeldRecords(const HeldRecords&) = delete;
    HeldRecords& operator=(const HeldRecords&) = delete;

    // The records earlier runs left and did not settle, oldest first, from every place beside the
    // path; a torn tail is cut off so that appends follow the last whole record. Once, first.
    std::vector<Record> takeUp();
    // Records damaged on the disk that takeUp skipped.
    size_t unreadableCount() const { return unreadable_; }
    // Appends `bytes` as one record, synced, once takeUp ran; its id, or 0 with why in `problem`
    // when no file could take it even once the reserve was given back.
    uint64_t append(std::string_view bytes, std::string* problem = nullptr);
    // Appends each of `records` as a record, all in one write and one sync: their ids in order, or
    // none at all (nothing appended) with why in `problem`.
    std::vector<uint64_t> append(const std::vector<std::string>& records, std::string* problem = nullptr);
    // Strikes the records: the store holds them, or they are given up. False, with why in `problem`,
    // when the settlement could not be written: they would then come back at the next launch.
    bool settle(const std::vector<uint64_t>& ids, std::string* problem = nullptr);
    // Records appended or taken up and not settled.
    size_t count() const;
    // Where new records go: the path, or the place beside it used instead.
    const std::filesystem::path& currentFile() const { return files_.front().path; }
    std::filesystem::path reserveFile() const;
    // Whether the reserve was given back to the disk and not made again yet.
    bool reserveGivenBack() const { return reserveGivenBack_; }

  private:
    struct File {
        std::filesystem::path path;
        std::vector<uint64_t> ids;
        size_t bytes = 0;
    };
    std::vector<File> files_;
    bool takeUpFile(const std::filesystem::path& path, std::vector<Record>& records, size_t& bytes);
    bool compact(File& file);
    bool appendBytes(File& file, std::string_view bytes, std::string* problem);
    void removeIfSettled(File& file);
    void makeReserve();
    bool giveBackReserve();

    std::filesystem::path path_;
    size_t maxFileBytes_;
    size_t reserveBytes_;
    size_t unreadable_ = 0;
    bool takenUp_ = false;
    bool reserveGivenBack_ = false;
};
