// Checkpoints the archive's write-ahead log from a connection and a thread of
// its own. SQLite's automatic checkpoint runs inside the commit that crosses
// its threshold, that is under the archive lock: copying a thousand pages
// back and syncing both files made every waiting command wait too, for tens
// of milliseconds on a busy disk. Here the commit only wakes this thread; the
// checkpoint needs no archive lock, since WAL lets a checkpoint run beside the
// writer.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app_error.h"
#include "store/archive_db.h"

struct sqlite3;

namespace bm::store {

class WalCheckpointer {
 public:
  // Thresholds count the frames not yet copied back into the archive file
  // (the backlog), not the log's length: a log that could not start over (a
  // reader was in it when a writer began) stays long with everything
  // copied, and counting its length made every commit checkpoint on the
  // writer, under the archive lock.
  //
  // A commit that leaves at least this backlog wakes the thread (SQLite's
  // own automatic threshold).
  static constexpr int kWakeFrames = 1000;
  // Checkpoints follow each other at this pace at most: each one flushes the
  // disk twice (the log, then the archive file), and on a busy disk a flush
  // can take hundreds of milliseconds, during which the writer, lock held,
  // may stall on its own writes. A busy writer woke the thread five times a
  // second; the pages copied are the same, the flushes fewer.
  static constexpr std::chrono::milliseconds kPace{500};
  // A commit that leaves this backlog wakes the thread at once, paced or
  // not, so the backlog stays well under the ceiling below.
  static constexpr int kPromptFrames = 5000;
  // A commit that leaves this backlog (about 40 MiB) checkpoints on the
  // writer itself, as SQLite's automatic checkpoint would, should this
  // thread fall far behind.
  static constexpr int kCeilingFrames = 10000;
  // A log longer than kCeilingFrames wakes the thread at once for any
  // backlog, and bulk writers drain it whole, so that a write can begin
  // with nothing left to copy and start the log over. Under a busy import
  // other commits often come between, so a log this long (about 160 MiB)
  // with anything left to copy is checkpointed on the writer, once for each
  // further kCeilingFrames: the log stays bounded, at the cost of one
  // flush under the lock now and then, where counting the log's length
  // against the ceiling cost one at every commit past it.
  static constexpr int kLongLogFrames = 4 * kCeilingFrames;
  // A writer that works through the archive in many holds of its lock (an
  // import, the index sweep, the vector passes) waits before its next hold
  // while the backlog is this large (or the log long and not all copied),
  // until this thread has checkpointed again. Writers that never waited
  // kept a backlog however fast the thread copied, the log never started
  // over, and at the ceiling the checkpoint ran on the writer, with every
  // waiting command behind its disk flushes. The wait is out of the lock.
  static constexpr int kDrainFrames = kPromptFrames;

  // What the last checkpoint found and did.
  struct Stats {
    uint64_t runs = 0;       // checkpoints run by this thread
    int log_frames = 0;      // frames in the log when the last one ran
    int copied_frames = 0;   // of them, frames it had copied back when done
    uint64_t inline_runs = 0;  // checkpoints the writer ran itself, at the ceiling
  };

  // Takes over the writer's automatic checkpoint, with a connection of its
  // own to the same file. The writer must outlive this.
  static Result<std::unique_ptr<WalCheckpointer>> start(Connection& writer,
                                                       const std::filesystem::path& path);
  // Gives the writer its automatic checkpoint back, then stops the thread.
  // Runs where no one uses the writer (the archive is closing).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  Stats stats() const;

  // Called by a bulk writer before it takes the archive lock (never while it
  // holds it): returns at once unless a drain is due (see kDrainFrames),
  // else once this thread has finished its next checkpoint. Bounded by one
  // checkpoint: a reader that keeps frames from being copied does not keep
  // the writer waiting longer.
  void drain() const;

 private:
  WalCheckpointer(Connection& writer, Connection own);
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();

  Connection& writer_;
  Connection own_;
  mutable std::mutex mu_;
  // A drain asks for a run and waits for it, through a const handle.
  mutable std::condition_variable wake_;
  mutable std::condition_variable ran_;
  mutable bool wanted_ = false;
  mutable bool prompt_ = false;
  bool stop_ = false;
  int frames_ = 0;  // in the log after the writer's last commit
  int copied_ = 0;  // of them, copied back by the last checkpoint that ran
  int long_mark_ = kLongLogFrames;  // the log's length at which the writer next checkpoints
  int backlog() const { return std::max(frames_ - copied_, 0); }
  bool drain_due() const;
  std::chrono::steady_clock::time_point last_run_{};
  Stats stats_;
  std::thread thread_;  // last: starts once the rest is in place
};

// The drain of the archive's checkpoint thread, when it has one.
inline void drain_archive_log(const ArchiveDb& db) {
  if (const WalCheckpointer* wal = db.wal_checkpointer()) wal->drain();
}

}  // namespace bm::store
