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
#include <optional>
#include <thread>
#include <utility>

#include "core/app_error.h"
#include "core/backoff.h"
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
  // A run that failed (the disk full: the archive file cannot grow by the
  // pages it would copy) is followed by the next only after this wait, twice
  // as long after each failure in a row, up to kFailedRunCap, whatever
  // wakes the thread meanwhile; bulk writers do not wait for runs then. Every
  // idle index sweep asked for a run, each failed and said so, every two
  // seconds for as long as the disk stayed full.
  static constexpr std::chrono::milliseconds kFailedRunFirst{2000};
  static constexpr std::chrono::milliseconds kFailedRunCap{60000};
  // A commit that leaves this backlog wakes the thread at once, paced or
  // not, so the backlog stays well under the ceiling below.
  static constexpr int kPromptFrames = 5000;
  // A commit that leaves this backlog (about 40 MiB) makes the thread's
  // next run hold the bulk writers back (see hush) until it has copied the
  // log: the thread has fallen far behind them.
  static constexpr int kCeilingFrames = 10000;
  // Only a backlog this many ceilings deep is checkpointed on the writer
  // itself, under the archive lock, as SQLite's automatic checkpoint would:
  // writers that never drain (single commands, a transaction of its own
  // size) and a thread that cannot keep up. A checkpoint of tens of
  // thousands of frames under the lock kept every search behind its copy
  // and its flushes; at the ceiling the bulk writers wait instead, out of
  // the lock.
  static constexpr int kWriterCeilings = 4;
  // The log starts over at the first write that finds it all copied and
  // no reader in it. Readers that keep it from that can make it long: a log
  // this long (about 160 MiB) with anything left to copy is copied whole
  // by the thread's next run with the bulk writers held back, once for
  // each further ceiling's worth, so the next write may start it over.
  // (It was copied on the writer, under the lock: a search waited behind
  // 60,000 frames and two flushes. Waking the thread at once for any
  // backlog of a long log, to find that moment sooner, made a checkpoint,
  // two flushes, of every commit of an import.)
  static constexpr int kLongLogFrames = 4 * kCeilingFrames;
  // A writer that works through the archive in many holds of its lock (an
  // import, the index sweep, the vector passes) is a bulk writer. It waits
  // before its next hold, out of the lock, while the backlog is this large,
  // until this thread has checkpointed again: the thread, woken at the
  // prompt, has fallen behind. Under this mark it writes on while the
  // thread copies: waiting for every copy (the mark was the prompt) kept an
  // import of 100,000 notes waiting a fifth of its time.
  static constexpr int kDrainFrames = kPromptFrames * 3 / 2;
  // The log starts over only at a write that finds it all copied, and bulk
  // writers left alone always have frames on the way. So once a run has
  // copied a log at least a prompt long, the bulk writers wait (as for a
  // drain) for the rest of that run: the thread lets the holds under way
  // end, copies what they wrote, a few frames, and starts the log over.
  // Writers that never waited kept a backlog however fast the thread
  // copied, the log never started over, and at the ceiling the checkpoint
  // ran on the writer, with every waiting command behind its disk flushes.

  // The thresholds above hold for an archive of up to twice kStepPages
  // pages (80 MiB); a larger one multiplies them by its size in steps, at
  // most kMaxScale times (the long log grows by a ceiling's worth a step).
  // A note's rows go into indexes keyed by ids that scatter over the whole
  // index, so the larger the archive the fewer of a checkpoint's pages
  // repeat: with the same windows, notes added to a 100,000-note archive
  // copied back a quarter more pages each than notes added to a
  // 20,000-note one. Larger windows keep that even, for a longer log.
  static constexpr int64_t kStepPages = 10000;
  static constexpr int kMaxScale = 4;
  struct Thresholds {
    int wake = kWakeFrames;
    int prompt = kPromptFrames;
    int drain = kDrainFrames;
    int ceiling = kCeilingFrames;
    int long_log = kLongLogFrames;
    std::chrono::milliseconds pace = kPace;
  };

  // What the last checkpoint found and did.
  struct Stats {
    uint64_t runs = 0;       // checkpoints run by this thread
    int log_frames = 0;      // frames in the log when the last one ran
    int copied_frames = 0;   // of them, frames it had copied back when done
    uint64_t inline_runs = 0;  // checkpoints the writer ran itself, kWriterCeilings deep
    uint64_t hushed_runs = 0;  // runs that held the bulk writers back
    uint64_t restarts = 0;     // runs after which the next write starts the log over
    uint64_t bulk_waits = 0;   // times a bulk writer waited for a run before its hold
    uint64_t failed_runs = 0;  // runs that failed (not merely found the log busy)
    Thresholds at;             // in force: for the archive's size when the last one ran
  };

  // Takes over the writer's automatic checkpoint, with a connection of its
  // own to the same file. The writer must outlive this. `step_pages` is
  // kStepPages but for tests.
  static Result<std::unique_ptr<WalCheckpointer>> start(Connection& writer, const std::filesystem::path& path,
                                                       int64_t step_pages = kStepPages);
  // Gives the writer its automatic checkpoint back, then stops the thread.
  // Runs where no one uses the writer (the archive is closing).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  Stats stats() const;

  // A bulk writer's hold under way, from before it takes the archive lock
  // until after it lets it go: the thread waits for those before it starts
  // the log over.
  class BulkHold {
   public:
    BulkHold() = default;
    BulkHold(BulkHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    BulkHold& operator=(BulkHold&&) = delete;
    ~BulkHold();

   private:
    friend class WalCheckpointer;
    explicit BulkHold(const WalCheckpointer* owner) : owner_(owner) {}
    const WalCheckpointer* owner_ = nullptr;
  };

  // Called by a bulk writer before it takes the archive lock (never while it
  // holds it), for a hold that lasts as long as the answer: returns at once
  // unless a drain is due (see kDrainFrames) or the thread is about to start
  // the log over, else once this thread has finished its checkpoint.
  // Bounded by one checkpoint: a reader that keeps frames from being copied
  // does not keep the writer waiting longer.
  BulkHold drain() const;

 private:
  WalCheckpointer(Connection& writer, Connection own, int64_t step_pages);
  Thresholds thresholds_for(int64_t page_count) const;
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void run();
  struct Run {
    int rc = 0;
    int log_frames = 0;
    int copied = 0;
    bool restarts = false;  // the next write starts the log over
  };
  Run checkpoint();
  // Once the whole log is copied and no reader is left in it, makes the
  // next write start it over; never waits.
  bool restart_log();
  // Holds the bulk writers' next holds back for the rest of this run and
  // waits for those under way to end.
  void hush();

  Connection& writer_;
  Connection own_;
  const int64_t step_pages_;
  mutable std::mutex mu_;
  // A drain asks for a run and waits for it, through a const handle.
  mutable std::condition_variable wake_;
  mutable std::condition_variable ran_;
  mutable bool wanted_ = false;
  mutable bool prompt_ = false;
  // The next run holds the bulk writers back (see kCeilingFrames,
  // kLongLogFrames), and a drain waits for it.
  bool hush_due_ = false;
  mutable int bulk_holds_ = 0;  // bulk writers' holds under way
  mutable uint64_t bulk_waits_ = 0;
  mutable std::condition_variable holds_ended_;
  bool hushed_ = false;  // bulk writers wait for the end of this run
  bool stop_ = false;
  int frames_ = 0;  // in the log after the writer's last commit
  int copied_ = 0;  // of them, copied back by the last checkpoint that ran
  int long_mark_ = kLongLogFrames;  // the log's length at which a run next copies it whole, writers held back
  int backlog() const { return std::max(frames_ - copied_, 0); }
  bool drain_due() const;
  std::chrono::steady_clock::time_point last_run_{};
  Backoff failed_waits_{kFailedRunFirst, kFailedRunCap};
  // Set after a failed run: no run before it, and no drain waits.
  std::optional<std::chrono::steady_clock::time_point> failed_until_;
  Stats stats_;
  std::thread thread_;  // last: starts once the rest is in place
};

// The drain of the archive's checkpoint thread, when it has one, for a bulk
// writer's next hold: keep the answer until the hold has ended.
[[nodiscard]] inline WalCheckpointer::BulkHold drain_archive_log(const ArchiveDb& db) {
  if (const WalCheckpointer* wal = db.wal_checkpointer()) return wal->drain();
  return {};
}

}  // namespace bm::store
