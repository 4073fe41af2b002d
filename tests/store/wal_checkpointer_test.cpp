#include "store/wal_checkpointer.h"

#include "store/hold_pacer.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::exec_or_throw;
using testing::TempDir;
namespace fs = std::filesystem;

// A commit that crosses the wake threshold is checkpointed by the thread
// while the archive lock stays held, the log then starts over instead of
// growing, and closing the archive still removes the log.
TEST(WalCheckpointer, CheckpointsWithoutTheArchiveLockAndTheLogStartsOver) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  auto db = open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  const WalCheckpointer* checkpointer = (*db)->wal_checkpointer();
  ASSERT_NE(checkpointer, nullptr);

  // One commit of about 1,200 pages: above the wake threshold, under the
  // ceiling at which the writer would checkpoint by itself.
  constexpr int kBlobs = 70;
  constexpr int kBlobBytes = 64 * 1024;
  {
    auto lock = (*db)->lock();
    exec_or_throw(*lock, "CREATE TABLE filler (b BLOB)");
    exec_or_throw(*lock, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                     "INSERT INTO filler SELECT randomblob({}) FROM n",
                                     kBlobs, kBlobBytes));

    // Still holding the lock: the checkpoint cannot be waiting for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    WalCheckpointer::Stats stats;
    while ((stats = checkpointer->stats()).runs == 0 || stats.copied_frames < stats.log_frames) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no complete checkpoint";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(stats.log_frames, WalCheckpointer::kWakeFrames);
    EXPECT_LT(stats.log_frames, WalCheckpointer::kCeilingFrames);
    // The pages are in the archive file itself now.
    EXPECT_GT(fs::file_size(dir / kArchiveFileName), static_cast<uintmax_t>(kBlobs) * kBlobBytes);

    // The next commit writes from the log's start: a few frames, not 1,200 more.
    exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
    auto st = lock->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_LT(st->col_i64(1), 20);
  }

  db->reset();
  EXPECT_FALSE(fs::exists(dir / "archive.sqlite-wal"));
}

// About 6,400 pages in one commit: past the drain mark, under the ceiling.
void fill_past_drain_mark(Connection& conn) {
  exec_or_throw(conn, "CREATE TABLE IF NOT EXISTS filler (b BLOB)");
  exec_or_throw(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                      "INSERT INTO filler SELECT randomblob(65536) FROM n");
}

int64_t log_frames_now(Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_TRUE(st);
  if (!st) return -1;
  EXPECT_TRUE(*st->step());
  return st->col_i64(1);
}

// An archive on disk with its checkpoint thread, and readers of the same
// file that keep their snapshot until they commit.
class WalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_archive_in(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    checkpointer_ = db_->wal_checkpointer();
    ASSERT_NE(checkpointer_, nullptr);
  }
  // A reader whose snapshot is the archive as it is now.
  Connection reader_in_log() {
    auto reader = Connection::open(dir_ / kArchiveFileName, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(reader) << reader.error().message();
    exec_or_throw(*reader, "BEGIN");
    EXPECT_TRUE(reader->query_i64("SELECT count(*) FROM filler"));
    return std::move(*reader);
  }

  TempDir tmp_;
  const fs::path dir_ = tmp_ / "data";
  ArchiveDbPtr db_;
  const WalCheckpointer* checkpointer_ = nullptr;
};

// A bulk writer's next hold waits, out of the lock, until the thread has
// checkpointed a long log whole, so the log starts over under it instead
// of growing to the ceiling, where the writer would checkpoint inline.
TEST_F(WalLog, BulkWriterWaitsForTheCheckpointOfALongLog) {
  HoldPacer pacer(*db_);
  {
    auto hold = pacer.hold();
    fill_past_drain_mark(*hold);
  }
  auto hold = pacer.hold();
  const WalCheckpointer::Stats stats = checkpointer_->stats();
  EXPECT_GE(stats.runs, 1u);
  EXPECT_GE(stats.log_frames, WalCheckpointer::kDrainFrames);
  EXPECT_LT(stats.log_frames, WalCheckpointer::kCeilingFrames);
  EXPECT_EQ(stats.copied_frames, stats.log_frames);
  EXPECT_EQ(stats.inline_runs, 0u);
  exec_or_throw(*hold, "INSERT INTO filler VALUES (x'00')");
  EXPECT_LT(log_frames_now(*hold), 20);
}

// A reader that keeps the log from starting over holds a drain up for one
// checkpoint only; a short log holds nothing up.
TEST_F(WalLog, DrainIsBoundedByOneCheckpoint) {
  {
    auto lock = db_->lock();
    exec_or_throw(*lock, "CREATE TABLE filler (b BLOB)");
  }
  checkpointer_->drain();  // a log of a few frames: no wait, no run asked for
  EXPECT_EQ(checkpointer_->stats().runs, 0u);

  Connection reader = reader_in_log();
  {
    auto lock = db_->lock();
    fill_past_drain_mark(*lock);
  }
  const uint64_t before = checkpointer_->stats().runs;
  checkpointer_->drain();
  const WalCheckpointer::Stats after = checkpointer_->stats();
  EXPECT_GT(after.runs, before);
  EXPECT_LT(after.copied_frames, after.log_frames);
  exec_or_throw(reader, "COMMIT");
}

// A reader that was in the log when a writer began keeps it from starting
// over: the log grows past the ceiling with most of it copied. Commits then
// leave the checkpoint to the thread rather than run one under the lock
// each; once the reader is gone, a drain copies the rest and the next write
// starts the log over.
TEST_F(WalLog, ALongLogWithLittleLeftToCopyIsNotCheckpointedOnTheWriter) {
  {
    auto lock = db_->lock();
    fill_past_drain_mark(*lock);
  }
  Connection reader = reader_in_log();
  checkpointer_->drain();  // copies up to the reader's place, the whole first fill
  {
    auto lock = db_->lock();
    fill_past_drain_mark(*lock);
    exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
    EXPECT_GE(log_frames_now(*lock), WalCheckpointer::kCeilingFrames);
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);

  exec_or_throw(reader, "COMMIT");
  checkpointer_->drain();
  const WalCheckpointer::Stats stats = checkpointer_->stats();
  EXPECT_EQ(stats.copied_frames, stats.log_frames);
  auto lock = db_->lock();
  exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
  EXPECT_LT(log_frames_now(*lock), 20);
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);
}

// A log that readers keep from starting over while it grows is checkpointed
// on the writer once it is long, and then only once for each ceiling's
// worth more, not at every commit.
TEST_F(WalLog, ALongLogIsCheckpointedOnTheWriterOncePerCeiling) {
  // Each round's reader comes in behind the fill, so the thread may copy
  // the fill, and stays while the next one begins, so the log cannot start
  // over.
  std::optional<Connection> reader;
  int64_t frames = 0;
  while (frames < WalCheckpointer::kLongLogFrames) {
    {
      auto lock = db_->lock();
      fill_past_drain_mark(*lock);
      frames = log_frames_now(*lock);
    }
    reader.reset();
    reader.emplace(reader_in_log());
    if (frames < WalCheckpointer::kLongLogFrames) {
      checkpointer_->drain();
      EXPECT_EQ(checkpointer_->stats().inline_runs, 0u) << "at " << frames << " frames";
    }
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 1u);
  {
    auto lock = db_->lock();
    for (int i = 0; i < 20; ++i) exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 1u);
}

}  // namespace
}  // namespace bm::store
