// Pacing for a long task that works through the archive in many short holds
// of its lock. A thread that releases the lock and takes it again at once
// may go ahead of a thread already waiting (for up to FairMutex's barging
// window), so a task whose holds follow each other closely keeps a command
// waiting that long, hold after hold. Taken through a pacer, each hold begins at least a gap after
// the previous one ended, long enough for a waiting thread to get in; when
// the task did other work in between, there is no wait at all. Such a task
// is a bulk writer: before each hold it also waits, out of the lock, while
// the checkpoint thread has fallen behind or is starting the log over (see
// WalCheckpointer::drain).
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "store/archive_db.h"
#include "store/wal_checkpointer.h"

namespace bm::store {

class HoldPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kGap = std::chrono::milliseconds(1);

  // One hold: the lock, released when this goes; the pacer notes when.
  class Hold {
   public:
    Hold(Hold&&) = delete;
    ~Hold() {
      lock_.reset();
      pacer_.last_end_ = Clock::now();
    }
    Connection& operator*() const { return **lock_; }
    Connection* operator->() const { return &**lock_; }

   private:
    friend class HoldPacer;
    Hold(HoldPacer& pacer, WalCheckpointer::BulkHold bulk) : pacer_(pacer), bulk_(std::move(bulk)) {
      lock_.emplace(pacer.db_.lock());
    }
    HoldPacer& pacer_;
    WalCheckpointer::BulkHold bulk_;  // ends after the lock is let go
    std::optional<ArchiveLock> lock_;
  };

  explicit HoldPacer(ArchiveDb& db) : db_(db) {}

  // The lock, once the gap since the last hold through this pacer has passed
  // and the log is short enough.
  Hold hold() {
    if (last_end_) {
      auto since = Clock::now() - *last_end_;
      if (since < kGap) std::this_thread::sleep_for(kGap - since);
    }
    return Hold(*this, drain_archive_log(db_));
  }

 private:
  ArchiveDb& db_;
  std::optional<Clock::time_point> last_end_;
};

}  // namespace bm::store
