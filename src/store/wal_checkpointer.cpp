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

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(Connection& writer,
                                                               const std::filesystem::path& path) {
  BM_TRY(auto own, Connection::open(path, kOwnOpenFlags));
  BM_TRY_STATUS(own.set_busy_timeout(5000));
  // The first read opens the log; only a file in WAL mode has one to take over.
  BM_TRY(auto tables, own.query_i64("SELECT count(*) FROM sqlite_schema"));
  (void)tables;
  BM_TRY(auto mode, own.query_text("PRAGMA journal_mode"));
  if (mode.value_or("") != "wal")
    return fail(AppError::msg("the archive is not in WAL mode: nothing to checkpoint"));
  std::unique_ptr<WalCheckpointer> self(new WalCheckpointer(writer, std::move(own)));
  // Replaces the writer's automatic checkpoint, which is this same hook.
  sqlite3_wal_hook(writer.raw(), &WalCheckpointer::on_commit, self.get());
  return self;
}

WalCheckpointer::WalCheckpointer(Connection& writer, Connection own)
    : writer_(writer), own_(std::move(own)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_.raw(), kWakeFrames);
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  ran_.notify_all();
  thread_.join();
}

WalCheckpointer::Stats WalCheckpointer::stats() const {
  std::lock_guard l(mu_);
  return stats_;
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
    if (frames < me.frames_) {  // the log started over
      me.copied_ = 0;
      me.long_mark_ = kLongLogFrames;
    }
    me.frames_ = frames;
    const int backlog = me.backlog();
    if (backlog >= kCeilingFrames) {
      on_writer = true;
    } else if (frames >= me.long_mark_ && backlog > 0) {
      // The drains did not find a moment with nothing left to copy (other
      // commits came between the thread's run and the next write): copied
      // whole here, under the lock, the next write starts the log over. Once
      // for each further ceiling's worth, so a reader that keeps it from
      // starting over does not bring this back at every commit.
      on_writer = true;
      me.long_mark_ = frames + kCeilingFrames;
    } else {
      const bool long_log = frames >= kCeilingFrames && backlog > 0;
      if (backlog < kWakeFrames && !long_log) return SQLITE_OK;
      me.wanted_ = true;
      me.prompt_ = me.prompt_ || backlog >= kPromptFrames || long_log;
    }
  }
  if (!on_writer) {
    me.wake_.notify_one();
    return SQLITE_OK;
  }
  int log_frames = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  {
    std::lock_guard l(me.mu_);
    ++me.stats_.inline_runs;
    if (rc == SQLITE_OK) me.copied_ = copied;
  }
  // Rare by design: once for each ceiling's worth of a long log, or when a
  // writer does not drain first and the thread falls far behind.
  bm::log::get("brindlemoor.store")->info("checkpointed the archive log on the writer frames={} copied={}",
                                          log_frames, copied);
  return SQLITE_OK;
}

bool WalCheckpointer::drain_due() const {
  return backlog() >= kDrainFrames || (frames_ >= kCeilingFrames && backlog() > 0);
}

void WalCheckpointer::drain() const {
  std::unique_lock l(mu_);
  if (stop_ || !drain_due()) return;
  wanted_ = true;
  prompt_ = true;
  wake_.notify_one();
  const uint64_t seen = stats_.runs;
  ran_.wait(l, [&] { return stats_.runs != seen || stop_; });
}

void WalCheckpointer::run() {
  while (true) {
    {
      std::unique_lock l(mu_);
      wake_.wait(l, [this] { return wanted_ || stop_; });
      wake_.wait_until(l, last_run_ + kPace, [this] { return prompt_ || stop_; });
      if (stop_) return;
      wanted_ = false;
      prompt_ = false;
      last_run_ = std::chrono::steady_clock::now();
    }
    int log_frames = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    // Busy: another checkpoint is running; the next commit wakes this again.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
      bm::log::get("brindlemoor.store")->warn("could not checkpoint the archive log error={}", own_.errmsg());
    {
      std::lock_guard l(mu_);
      ++stats_.runs;
      stats_.log_frames = log_frames;
      stats_.copied_frames = copied;
      // Unless the log has started over since this run read it (a commit
      // then counted a shorter log and set nothing copied).
      if (rc == SQLITE_OK && frames_ >= log_frames) copied_ = std::max(copied_, copied);
    }
    ran_.notify_all();
  }
}

}  // namespace bm::store
