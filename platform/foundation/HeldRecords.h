#pragma once
// What a store accepted and cannot take yet (another program holds its file, a full disk, an I/O
// error), kept on disk at once until the store holds it: memory is never its only home while any
// file can take it. An append-only file beside the store of checksummed records, each synced before
// `append` answers; a record settled (now in the store, or given up) is struck by a settlement
// appended after it (or, where the disk has no room for one, by marking the record where it stands),
// and a file whose records are all settled goes. A record's check binds its header (its id, kind and
// length) to what it holds, and a strike is one byte. A record torn by a crash or a power loss ends
// the file where it began; a damaged one is skipped and counted (not where a sound copy of it
// stands), and so is a header whose checksum does not hold (not a strike cut short), so that a
// damaged length never swallows the records behind it. An earlier version's records are read as
// they were written, and bound once a compaction moves them.
//
// A file's first line says which version's records it holds. An earlier version leaves a file of this
// version's line alone (it would cut back records it cannot read); a file of an earlier version's
// line is given no new record and its records are settled, struck and compacted in that version's
// encoding, so that going back to that version and forth again loses no record and brings none
// back. The reserve, empty, keeps the earlier line, which every version takes as its own. A later
// version's file is left as it is, and named.
//
// Every path is looked at without following links and every file-system call answers with an error
// code: whatever stands at one of its paths and is no file of this kind (a directory, a FIFO, a link,
// a link loop, someone's file, a name it cannot look at) is left alone, and the file goes to the next
// of a few numbered places beside it.
//
// A full disk: a reserve beside the records (".reserve") is a file of records with nothing in it and
// blocks enough for a few hundred records, written in place (asked not to copy its blocks where the
// file system would). When the disk refuses a record, the reserve itself becomes a place of records
// (renamed, so no other writer can take its blocks) and takes records in its own blocks; once all of
// them are settled on a disk still full, it becomes the reserve again, emptied in place. While some
// stay, the space of those settled is given back within the same blocks once they are full: the
// records that stay move toward the front, each step on the disk before the next, so that an end at
// any step leaves each of them readable, a record left twice is taken up once, and no settled one
// comes back. A reserve is made only while the disk has room for it and more. No lock: the owner
// serialises calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
    // How many places beside `path` (numbered "-2", "-3", ...) are tried when `path` is not usable,
    // and the same for the reserve.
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
    // Files of a later version's records (or reserves) that takeUp found and left as they are: this
    // version cannot tell how to read or strike them, and a later version takes them up again.
    const std::vector<std::filesystem::path>& laterVersionFiles() const { return laterVersionFiles_; }
    // Appends `bytes` as one record, synced, once takeUp ran; its id, or 0 with why in `problem`
    // when no file could take it, the reserve included.
    uint64_t append(std::string_view bytes, std::string* problem = nullptr);
    // Appends each of `records` as a record, all in one write and one sync: their ids in order, or
    // none at all (nothing appended) with why in `problem`.
    std::vector<uint64_t> append(const std::vector<std::string>& records, std::string* problem = nullptr);
    // Strikes the records: the store holds them, or they are given up. False, with why in `problem`,
    // when they could not be struck on the disk: they would then come back at the next launch.
    bool settle(const std::vector<uint64_t>& ids, std::string* problem = nullptr);
    // Records appended or taken up and not settled.
    size_t count() const;
    // Where new records go: the path, or the place beside it used instead.
    const std::filesystem::path& currentFile() const { return files_.front().path; }
    // Where the reserve stands or would be made: the path and ".reserve", or a place beside that;
    // empty when no place can hold one.
    const std::filesystem::path& reserveFile() const { return reserve_; }
    // Whether a reserve stands ready for a disk that refuses records.
    bool reserveReady() const;
    // The ready reserve's size, 0 when none is ready.
    size_t reserveSize() const;

  private:
    struct Entry {
        uint64_t id = 0;
        // Where the record's header begins, and the length of what it keeps.
        size_t offset = 0;
        uint32_t length = 0;
    };
    struct File {
        std::filesystem::path path;
        std::vector<Entry> entries;
        // Where the next record goes; 0 while there is no file.
        size_t bytes = 0;
        // The file's size: past `bytes`, zeros that records are written over (a reserve in use).
        size_t size = 0;
        // The most a compaction in place could make room for, as the last one found (0 after one
        // that made room or could not run): a larger record is refused without reading the file.
        // Unknown (try) until then and once a record in the file is settled; records appended since
        // only make it smaller, which the next try finds.
        std::optional<size_t> compactionRoom = std::nullopt;
        // An earlier version's file, which an earlier version still reads: it takes no new record,
        // and its records are settled and struck in its own encoding.
        bool earlier = false;
    };
    std::vector<File> files_;

    // `taken`: the index in `records` of each id taken up so far; a copy here of one taken up from a
    // file read before is left out.
    bool takeUpFile(const std::filesystem::path& path, std::vector<Record>& records,
                    std::map<uint64_t, size_t>& taken, File& file);
    bool compact(File& file);
    // On a disk without room: the space of the file's struck records is made room at its end, in its
    // own blocks, for at least `needed` bytes; false, with nothing written, where it would not be.
    bool compactInPlace(File& file, size_t needed);
    bool compactInPlace(int fd, File& file, size_t needed);
    bool appendBytes(File& file, std::string_view bytes, size_t& offset, int& error);
    bool writeSettlement(File& file, const std::vector<Entry>& struck, std::string* problem);
    bool strikeInPlace(const File& file, const std::vector<Entry>& struck, int& error);
    // A file whose records are all settled (`struck` now): gone, or made the reserve while the disk
    // lacks room for one.
    bool retire(File& file, const std::vector<Entry>& struck, std::string* problem);
    // Strikes in `file` its records among `struck`; false, with why in `problem`, where they could
    // not be struck on the disk.
    bool settleIn(File& file, const std::set<uint64_t>& struck, std::string* problem);
    // On a disk without room for a reserve: the records that stay in a file with more blocks than the
    // reserve ready go into the reserve's blocks, and that file becomes the reserve.
    void keepTheLargerBlocksAsReserve();
    // Writes `copies` (whole records) into the room of `file` behind its records; where they begin in
    // `offset`. False where they could not be written whole, or the room does not hold them.
    bool writeIntoRoom(File& file, std::string_view copies, size_t& offset);
    // The records of `file` that stay, in its order, each once; false where the file does not hold
    // what this run knows of it.
    bool stayingIn(const File& file, std::vector<Record>& staying) const;
    bool takeReserveIntoUse();
    void findReserve();
    bool adoptReserve(const std::filesystem::path& candidate);
    void makeReserve();
    bool recycleAsReserve(File& file);
    bool diskHasRoomForReserve() const;
    // Whether what stands at the file's path now is not the file: something put there since.
    bool anotherThingStandsAt(const File& file) const;
    std::filesystem::path freePlace() const;
    // New records go to a free place beside the path; false when none is free.
    bool moveBeside();

    std::filesystem::path path_;
    std::filesystem::path reserve_;
    size_t maxFileBytes_;
    size_t reserveBytes_;
    // Whether what stands at `reserve_` is known to be a reserve with nothing in it.
    bool reserveClean_ = false;
    size_t unreadable_ = 0;
    std::vector<std::filesystem::path> laterVersionFiles_;
    bool takenUp_ = false;
};
