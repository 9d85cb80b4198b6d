#pragma once
// Where a runtime's values take their storage from. Every block a value, scope, slot, entry, name,
// parameter list or body takes is charged to the account of the runtime it belongs to as it is
// made and given back as it goes, in bytes; so what a runtime holds is one running count, read in
// the same unit its runs are checked in, and never measured by walking what it keeps.
#include <cstddef>
#include <cstdint>

class ZDMPStorageAccount {
  public:
    // What a runtime's values may hold at once, its runs' own values included.
    static constexpr int64_t kMaximumBytes = 64 * 1024 * 1024;
    // A block made by allocate_shared or make_shared also holds the value's reference counts.
    static constexpr size_t kBlockOverhead = 2 * sizeof(long);

    // Opened by a runtime's budget and closed when that goes: the account stays until the last
    // value charged to it is gone, so a value may outlive its runtime.
    static ZDMPStorageAccount* open() { return new ZDMPStorageAccount(); }
    void close() {
        closed_ = true;
        if (holders_ == 0) delete this;
    }
    int64_t bytes() const { return bytes_; }

    // A holder joins with `bytes`, changes what it holds, or goes with what it held.
    void join(int64_t bytes) {
        ++holders_;
        change(bytes);
    }
    void change(int64_t bytes) {
        bytes_ += bytes;
        if (bytes > 0 && bytes_ > kMaximumBytes) overdrawn();
    }
    void leave(int64_t bytes) {
        bytes_ -= bytes;
        if (--holders_ == 0 && closed_) delete this;
    }

    // The account of the run evaluating on this thread; nullptr outside runs.
    static ZDMPStorageAccount* active() { return active_; }
    static void setActive(ZDMPStorageAccount* account) { active_ = account; }

  private:
    ZDMPStorageAccount() = default;
    // A charge past the maximum that could not be refused where it was made (a value's own block,
    // a binding) ends the run it belongs to: that run fails at its next evaluation.
    void overdrawn();

    static inline thread_local ZDMPStorageAccount* active_ = nullptr;
    int64_t bytes_ = 0;
    int64_t holders_ = 0;
    bool closed_ = false;
};

// Storage one owner holds, charged to one account: the active run's when the owner first holds
// anything, unless the owner names its runtime's account at the start. Given back whole when the
// owner goes.
class ZDMPStorageCharge {
  public:
    ZDMPStorageCharge() = default;
    explicit ZDMPStorageCharge(ZDMPStorageAccount* account) : account_(account) {
        if (account_) account_->join(0);
    }
    ~ZDMPStorageCharge() {
        if (account_) account_->leave(bytes_);
    }
    ZDMPStorageCharge(const ZDMPStorageCharge&) = delete;
    ZDMPStorageCharge& operator=(const ZDMPStorageCharge&) = delete;

    int64_t bytes() const { return bytes_; }
    ZDMPStorageAccount* account() const { return account_; }
    // Now holds `bytes` in all: the difference is charged or given back.
    void set(int64_t bytes) {
        if (!account_) {
            // Storage made outside runs is charged in full to the first run that changes it.
            bytes_ = bytes;
            account_ = ZDMPStorageAccount::active();
            if (account_) account_->join(bytes_);
            return;
        }
        const int64_t difference = bytes - bytes_;
        bytes_ = bytes;
        account_->change(difference);
    }
    void add(int64_t bytes) { set(bytes_ + bytes); }

  private:
    ZDMPStorageAccount* account_ = nullptr;
    int64_t bytes_ = 0;
};
