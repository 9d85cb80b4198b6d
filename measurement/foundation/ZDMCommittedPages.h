#pragma once
// A database file's pages as its last commit left them, where that commit is still in the file's
// write-ahead log: the log's committed frames read over the file's own pages, where they lie, so
// that nothing has to merge them into the file first (a merge writes, and grows, the file). What
// sqlite itself takes of the log is what is taken here: the frames whose salts and running
// checksums hold, up to the last that ends a transaction.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

class ZDMCommittedPages {
  public:
    // Fills `into` with `amount` bytes at `offset`: SQLITE_OK, SQLITE_IOERR_SHORT_READ where the
    // file ends first (the rest of `into` is zeros), or the file's refusal.
    using Read = std::function<int(int64_t offset, void* into, int amount)>;

    // The database file alone, as it stands.
    ZDMCommittedPages(Read file, int64_t fileSize);

    // Takes the committed frames of the log read by `log`, `logSize` bytes long, over the file's
    // pages. A log that holds no committed frame, or is no log, leaves the file as it stands:
    // SQLITE_OK either way, or the log's refusal.
    int readLog(const Read& log, int64_t logSize);

    // The pages of the file that `connection` has open, over which the log it reads (where it has
    // one open) is taken. The connection must be in a read transaction, so that its log is open and
    // no other connection's commit or checkpoint comes between. SQLITE_NOTFOUND where the connection
    // gives no access to its file.
    static int ofConnection(sqlite3* connection, std::optional<ZDMCommittedPages>& pages);

    // Keeps `connection`'s close from merging the write-ahead log beside `file` into it, where the log
    // holds anything: a merge writes, and grows, a file that may be damaged, on a disk that may have
    // no room. An empty log goes, as the close takes it.
    static void keepTheLogOnClose(sqlite3* connection, const std::string& file);

    int read(int64_t offset, void* into, int amount) const;
    // The bytes of the file as committed: its pages, as the last commit counts them.
    int64_t size() const { return size_; }
    // How many pages the log gives.
    size_t pagesFromTheLog() const { return frames_.size(); }

  private:
    Read file_;
    int64_t fileSize_ = 0;
    int64_t size_ = 0;
    Read log_;
    uint32_t pageSize_ = 0;
    // Page number -> offset in the log of the page's last committed frame's content.
    std::unordered_map<uint32_t, int64_t> frames_;
};
