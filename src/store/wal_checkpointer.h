// Checkpoints the archive's write-ahead log from a connection and a thread of
// its own. SQLite's automatic checkpoint runs inside the commit that crosses
// its threshold, that is under the archive lock: copying a thousand pages
// back and syncing both files made every waiting command wait too, for tens
// of milliseconds on a busy disk. Here the commit only wakes this thread; the
// checkpoint needs no archive lock, since WAL lets a checkpoint run beside the
// writer.
#pragma once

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
  // A commit that leaves at least this many frames in the log wakes the
  // thread (SQLite's own automatic threshold).
  static constexpr int kWakeFrames = 1000;
  // Checkpoints follow each other at this pace at most: each one flushes the
  // disk twice (the log, then the archive file), and on a busy disk a flush
  // can take hundreds of milliseconds, during which the writer, lock held,
  // may stall on its own writes. A busy writer woke the thread five times a
  // second; the pages copied are the same, the flushes fewer.
  static constexpr std::chrono::milliseconds kPace{500};
  // A commit that leaves this many frames wakes the thread at once, paced or
  // not, so the log stays well under the ceiling below.
  static constexpr int kPromptFrames = 5000;
  // A commit that leaves this many frames (about 40 MiB) checkpoints on the
  // writer itself, as SQLite's automatic checkpoint would: the log stays
  // bounded even when this thread falls behind a busy writer. Far above the
  // wake threshold: the log starts over only after a complete checkpoint, and
  // while this thread syncs (over 100 ms on a busy disk) a writer such as the
  // vector sweep adds a few thousand frames.
  static constexpr int kCeilingFrames = 10000;

  // What the last checkpoint found and did.
  struct Stats {
    uint64_t runs = 0;       // checkpoints run by this thread
    int log_frames = 0;      // frames in the log when the last one ran
    int copied_frames = 0;   // of them, frames it had copied back when done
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

 private:
  WalCheckpointer(Connection& writer, Connection own);
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();

  Connection& writer_;
  Connection own_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool prompt_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point last_run_{};
  Stats stats_;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace bm::store
