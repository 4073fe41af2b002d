// The archive's checkpoint thread: woken by the writer's commits, checkpoints
// through a connection of its own.
#include "store/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

#include "core/log.h"

namespace bm::store {

namespace {

constexpr int kOwnOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kOwnBusyMs = 5000;
// How often, and how far apart, a long log copied whole is tried again.
constexpr int kRestartTries = 4;
constexpr std::chrono::milliseconds kRestartWait{1};
// Longer than any bulk writer's hold.
constexpr std::chrono::seconds kHushWait{1};

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(Connection& writer,
                                                               const std::filesystem::path& path,
                                                               int64_t step_pages) {
  BM_TRY(auto own, Connection::open(path, kOwnOpenFlags));
  BM_TRY_STATUS(own.set_busy_timeout(kOwnBusyMs));
  // The first read opens the log; only a file in WAL mode has one to take over.
  BM_TRY(auto tables, own.query_i64("SELECT count(*) FROM sqlite_schema"));
  (void)tables;
  BM_TRY(auto mode, own.query_text("PRAGMA journal_mode"));
  if (mode.value_or("") != "wal")
    return fail(AppError::msg("the archive is not in WAL mode: nothing to checkpoint"));
  std::unique_ptr<WalCheckpointer> self(new WalCheckpointer(writer, std::move(own), step_pages));
  // Replaces the writer's automatic checkpoint, which is this same hook.
  sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, self.get());
  return self;
}

WalCheckpointer::WalCheckpointer(Connection& writer, Connection own, int64_t step_pages)
    : writer_(writer), own_(std::move(own)), step_pages_(std::max<int64_t>(step_pages, 1)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_.raw(), kWakeFrames);
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  ran_.notify_all();
  holds_ended_.notify_all();
  thread_.join();
}

WalCheckpointer::Stats WalCheckpointer::stats() const {
  std::lock_guard l(mu_);
  Stats stats = stats_;
  stats.bulk_waits = bulk_waits_;
  return stats;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto& me = *static_cast<WalCheckpointer*>(self);
  // The thread checkpoints the archive only; another attached file keeps
  // the automatic behaviour.
  if (std::string_view(schema) != "main") {
    if (frames >= kWakeFrames) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  bool on_writer = false;
  {
    std::lock_guard l(me.mu_);
    const Thresholds& at = me.stats_.at;
    if (frames < me.frames_) {  // the log started over
      me.copied_ = 0;
      me.long_mark_ = at.long_log;
    }
    me.frames_ = frames;
    const int backlog = me.backlog();
    if (backlog >= kWriterCeilings * at.ceiling) {
      on_writer = true;
    } else {
      if (frames >= me.long_mark_ && backlog > 0) {
        // Readers kept the log from starting over all this while: the next
        // run copies it whole with the bulk writers held back, and the next
        // write starts it over. Once for each further ceiling's worth, so a
        // reader that keeps it from starting over does not bring this back
        // at every commit.
        me.hush_due_ = true;
        me.long_mark_ = frames + at.ceiling;
      }
      if (backlog >= at.ceiling) me.hush_due_ = true;
      if (backlog < at.wake && !me.hush_due_) return SQLITE_OK;
      me.wanted_ = true;
      me.prompt_ = me.prompt_ || me.hush_due_ || backlog >= at.prompt;
    }
  }
  if (!on_writer) {
    me.wake_.notify_one();
    return SQLITE_OK;
  }
  int log_frames = 0, copied = 0, backlog = 0;
  {
    std::lock_guard l(me.mu_);
    backlog = me.backlog();
  }
  const auto began = std::chrono::steady_clock::now();
  int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  {
    std::lock_guard l(me.mu_);
    ++me.stats_.inline_runs;
    if (rc == SQLITE_OK) me.copied_ = copied;
  }
  // Rare by design: writers that do not drain first and a thread that falls
  // several ceilings behind.
  bm::log::get("brindlemoor.store")
      ->info("checkpointed the archive log on the writer frames={} copied={} backlog={} ms={:.0f}", log_frames,
             copied, backlog, took_ms);
  return SQLITE_OK;
}

WalCheckpointer::Thresholds WalCheckpointer::thresholds_for(int64_t page_count) const {
  const int k = static_cast<int>(std::clamp<int64_t>(page_count / step_pages_, 1, kMaxScale));
  return Thresholds{.wake = k * kWakeFrames,
                    .prompt = k * kPromptFrames,
                    .drain = k * kDrainFrames,
                    .ceiling = k * kCeilingFrames,
                    .long_log = kLongLogFrames + (k - 1) * kCeilingFrames,
                    .pace = k * kPace};
}

WalCheckpointer::Run WalCheckpointer::checkpoint() {
  Run run;
  auto passive = [&] {
    run.rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &run.log_frames, &run.copied);
  };
  auto copied_whole = [&] { return run.rc == SQLITE_OK && run.log_frames > 0 && run.copied == run.log_frames; };
  passive();
  Thresholds at;
  int frames = 0;
  bool hush_due = false;
  {
    std::lock_guard l(mu_);
    at = stats_.at;
    frames = frames_;
    hush_due = std::exchange(hush_due_, false);
  }
  // A log a prompt long, copied whole as it stood, is made to start over
  // now: what the bulk writers wrote meanwhile is copied while they go on,
  // then they are held back for the rest, a few frames. So is a log grown
  // long or far behind (hush_due_), whatever this first copy reached.
  const bool hush_writers = hush_due || (copied_whole() && run.log_frames >= at.prompt);
  if (hush_writers) {
    if (frames - run.log_frames >= at.wake) passive();
    hush();
    passive();
    std::lock_guard l(mu_);
    ++stats_.hushed_runs;
  }
  // A log copied whole starts over at the next write if no reader is left
  // in it. Other writers may commit a few frames meanwhile, and readers
  // hold their place for a moment each, so with the bulk writers held back,
  // or a long log, this is tried a few times: those frames copied too, or
  // the readers given a moment. A shorter log waits for the next run.
  const bool persist = hush_writers || run.log_frames >= at.ceiling;
  for (int tries = persist ? kRestartTries : 1; tries > 0 && copied_whole(); --tries) {
    {
      std::lock_guard l(mu_);
      if (stop_) break;
      frames = frames_;
    }
    if (frames == run.log_frames) {
      if ((run.restarts = restart_log())) break;
      if (tries > 1) std::this_thread::sleep_for(kRestartWait);
    } else if (persist && frames > run.log_frames && frames - run.log_frames < kWakeFrames) {
      passive();
    } else {
      break;  // started over already, or a bulk writer at work: the next run tries again
    }
  }
  return run;
}

void WalCheckpointer::hush() {
  std::unique_lock l(mu_);
  hushed_ = true;
  // Bounded, should a hold under way wait on something that waits for this.
  holds_ended_.wait_for(l, kHushWait, [this] { return bulk_holds_ == 0 || stop_; });
}

bool WalCheckpointer::restart_log() {
  // Without a busy handler this takes the write lock only if it is free and
  // gives up at once on a reader still in the log, so a writer waits at
  // most a moment; with everything copied there is nothing to copy under
  // that lock.
  sqlite3_busy_timeout(own_.raw(), 0);
  const int rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(own_.raw(), kOwnBusyMs);
  return rc == SQLITE_OK;
}

bool WalCheckpointer::drain_due() const { return backlog() >= stats_.at.drain; }

WalCheckpointer::BulkHold WalCheckpointer::drain() const {
  std::unique_lock l(mu_);
  if (!stop_ && !failed_until_ && (hushed_ || hush_due_ || drain_due())) {
    if (!hushed_) {  // a hushed run copies the backlog as it ends
      wanted_ = true;
      prompt_ = true;
      wake_.notify_one();
    }
    ++bulk_waits_;
    const uint64_t seen = stats_.runs;
    ran_.wait(l, [&] { return stats_.runs != seen || stop_; });
  }
  ++bulk_holds_;
  return BulkHold(this);
}

WalCheckpointer::BulkHold::~BulkHold() {
  if (!owner_) return;
  std::lock_guard l(owner_->mu_);
  if (--owner_->bulk_holds_ == 0) owner_->holds_ended_.notify_all();
}

void WalCheckpointer::run() {
  while (true) {
    {
      std::unique_lock l(mu_);
      wake_.wait(l, [this] { return wanted_ || stop_; });
      wake_.wait_until(l, last_run_ + stats_.at.pace, [this] { return prompt_ || stop_; });
      if (failed_until_) wake_.wait_until(l, *failed_until_, [this] { return stop_; });
      if (stop_) return;
      wanted_ = false;
      prompt_ = false;
      last_run_ = std::chrono::steady_clock::now();
    }
    const auto [rc, log_frames, copied, restarts] = checkpoint();
    // Busy: another checkpoint is running; the next commit wakes this again.
    const bool failed = rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY;
    if (failed) bm::log::get("brindlemoor.store")->warn("could not checkpoint the archive log error={}", own_.errmsg());
    {
      std::lock_guard l(mu_);
      if (failed) {
        ++stats_.failed_runs;
        failed_until_ = std::chrono::steady_clock::now() + failed_waits_.next();
      } else if (rc == SQLITE_OK) {
        failed_waits_.reset();
        failed_until_.reset();
      }
      hushed_ = false;
      ++stats_.runs;
      if (restarts) ++stats_.restarts;
      stats_.log_frames = log_frames;
      stats_.copied_frames = copied;
      // Unless the log has started over since this run read it (a commit
      // then counted a shorter log and set nothing copied).
      if (rc == SQLITE_OK && frames_ >= log_frames) copied_ = std::max(copied_, copied);
    }
    // Read after the run, out of the lock; the archive grows slowly beside
    // what one checkpoint covers.
    if (auto pages = own_.query_i64("PRAGMA page_count"); pages && *pages) {
      const Thresholds at = thresholds_for(**pages);
      std::lock_guard l(mu_);
      if (at.long_log != stats_.at.long_log) long_mark_ = std::max(long_mark_, at.long_log);
      stats_.at = at;
    }
    ran_.notify_all();
  }
}

}  // namespace bm::store
