#include "store/wal_checkpointer.h"

#include "store/hold_pacer.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "tests/helper/full_disk.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::exec_or_throw;
using testing::TempDir;
namespace fs = std::filesystem;

// Waits, up to a minute, until the thread's stats satisfy `done`.
template <class Done>
void wait_for_stats(const WalCheckpointer& checkpointer, Done done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done(checkpointer.stats())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
    ASSERT_NO_FATAL_FAILURE(wait_for_stats(
        *checkpointer, [](const auto& s) { return s.runs > 0 && s.copied_frames >= s.log_frames; },
        "no complete checkpoint"));
    const WalCheckpointer::Stats stats = checkpointer->stats();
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

// Blobs of 64 KiB, each about 17 pages, in one commit.
void fill(Connection& conn, int blobs) {
  exec_or_throw(conn, "CREATE TABLE IF NOT EXISTS filler (b BLOB)");
  exec_or_throw(conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                  "INSERT INTO filler SELECT randomblob(65536) FROM n",
                                  blobs));
}

// About 8,500 pages in one commit: past the drain mark, under the ceiling.
void fill_past_drain_mark(Connection& conn) { fill(conn, 500); }

// The log's length, read through a checkpoint of the caller's own. While the
// thread checkpoints, that one is busy and reads no length (-1), which
// would pass any "shorter than" check: it asks again until it reads one.
int64_t log_frames_now(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    auto st = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(st);
    if (!st) return -1;
    EXPECT_TRUE(*st->step());
    if (st->col_i64(0) == 0) return st->col_i64(1);
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the log stayed busy";
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An archive file in WAL mode with its checkpoint thread, which counts
// archives of this many pages a step larger (see kStepPages).
ArchiveDbPtr archive_checkpointed_in(const fs::path& dir, int64_t step_pages) {
  fs::create_directories(dir);
  auto conn = open_archive_connection(dir / kArchiveFileName);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  auto db = std::make_shared<ArchiveDb>(std::move(*conn));
  auto started = db->checkpoint_off_lock(step_pages);
  EXPECT_TRUE(started) << started.error().message();
  return started ? db : nullptr;
}

// An archive on disk with its checkpoint thread, and readers of the same
// file that keep their snapshot until they commit. The tests fill it with
// up to 160 MiB, which would grow the thresholds: here it counts as small.
class WalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = archive_checkpointed_in(dir_, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(db_);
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

// Under the drain mark a bulk writer goes on while the thread copies: a
// backlog past the prompt (about 5,900 pages) that a reader keeps from
// being copied at all holds no hold back.
TEST_F(WalLog, BulkWriterUnderTheDrainMarkDoesNotWait) {
  HoldPacer pacer(*db_);
  {
    auto hold = pacer.hold();
    exec_or_throw(*hold, "CREATE TABLE filler (b BLOB)");
  }
  Connection reader = reader_in_log();
  {
    auto hold = pacer.hold();
    fill(*hold, 350);
  }
  ASSERT_NO_FATAL_FAILURE(wait_for_stats(
      *checkpointer_, [](const auto& s) { return s.runs > 0 && s.log_frames >= WalCheckpointer::kPromptFrames; },
      "the thread did not run on the backlog"));
  EXPECT_LT(checkpointer_->stats().copied_frames, WalCheckpointer::kPromptFrames);
  {
    auto hold = pacer.hold();
    exec_or_throw(*hold, "INSERT INTO filler VALUES (x'00')");
  }
  EXPECT_EQ(checkpointer_->stats().bulk_waits, 0u);
  exec_or_throw(reader, "COMMIT");
}

// A bulk writer that never stops, hold after hold of about a hundred
// frames each as in an import, never finds the log copied whole by itself:
// the thread holds it back once it has copied a log a prompt long, and the
// log starts over, long before the ceiling.
TEST_F(WalLog, TheLogStartsOverUnderABulkWriterThatNeverStops) {
  HoldPacer pacer(*db_);
  {
    auto hold = pacer.hold();
    fill(*hold, 6);
  }
  const uint64_t before = checkpointer_->stats().restarts;
  int holds = 0;
  while (checkpointer_->stats().restarts == before) {
    ASSERT_LT(holds, 2000) << "the log never started over";
    auto hold = pacer.hold();
    exec_or_throw(*hold, "UPDATE filler SET b = randomblob(65536)");  // rewrites the same pages: the file stays small
    ++holds;
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);
  auto hold = pacer.hold();
  exec_or_throw(*hold, "UPDATE filler SET b = randomblob(65536)");
  EXPECT_LT(log_frames_now(*hold), WalCheckpointer::kPromptFrames);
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
  // A run already under way when the reader left may end the drain having
  // copied only up to the reader's old place; the drain's own run follows it.
  checkpointer_->drain();
  ASSERT_NO_FATAL_FAILURE(wait_for_stats(
      *checkpointer_,
      [](const auto& s) { return s.log_frames >= WalCheckpointer::kCeilingFrames && s.copied_frames == s.log_frames; },
      "the drain did not copy the rest of the log"));
  auto lock = db_->lock();
  exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
  EXPECT_LT(log_frames_now(*lock), 20);
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);
}

// Waits until the thread's last run found the whole log copied and the log
// is at least this long.
void wait_copied_whole(const WalCheckpointer& checkpointer, int at_least) {
  wait_for_stats(
      checkpointer,
      [&](const auto& s) { return s.log_frames >= at_least && s.copied_frames >= s.log_frames; },
      "the log was not copied whole");
}

// A long log that a reader keeps from starting over, everything in it
// copied: commits of a few frames each leave the thread asleep (they had
// each woken it at once, a checkpoint and two flushes a commit, most of an
// import's checkpoints), and none runs on the writer.
TEST_F(WalLog, ALongLogsFewNewFramesWakeNothing) {
  {
    auto lock = db_->lock();
    exec_or_throw(*lock, "CREATE TABLE filler (b BLOB)");
  }
  // Each reader begins while something is left to copy, so it takes a
  // place in the log, and it stays until the next has begun: the thread
  // copies up to the newest one, and no write can start the log over.
  std::optional<Connection> behind(reader_in_log());
  for (int round = 1; round <= 2; ++round) {
    {
      auto lock = db_->lock();
      fill_past_drain_mark(*lock);
    }
    Connection ahead = reader_in_log();
    exec_or_throw(*behind, "COMMIT");
    behind.emplace(std::move(ahead));
    checkpointer_->drain();
    ASSERT_NO_FATAL_FAILURE(wait_copied_whole(*checkpointer_, round * 6000));
  }
  const WalCheckpointer::Stats before = checkpointer_->stats();
  ASSERT_GE(before.log_frames, WalCheckpointer::kCeilingFrames);
  {
    auto lock = db_->lock();
    for (int i = 0; i < 30; ++i) exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
    EXPECT_GT(log_frames_now(*lock), before.log_frames) << "the log started over: a reader was not in it";
  }
  const WalCheckpointer::Stats after = checkpointer_->stats();
  // One run may still have been on its way from the last round's drain.
  EXPECT_LE(after.runs, before.runs + 1);
  EXPECT_EQ(after.inline_runs, 0u);
  exec_or_throw(*behind, "COMMIT");
}

// A log that readers keep from starting over while it grows is copied
// whole by the thread once it is long, the bulk writers held back for it,
// and then only once for each ceiling's worth more, not at every commit;
// never on the writer, under the archive lock, which every search waits
// behind.
TEST_F(WalLog, ALongLogIsCopiedWholeByTheThreadNotTheWriter) {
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
    if (frames < WalCheckpointer::kLongLogFrames) checkpointer_->drain();
  }
  // The commit that made it long asked for a run, which may have found the
  // last round's reader still in the log; a bulk writer's drain then waits
  // for the one that copies the rest.
  checkpointer_->drain();
  ASSERT_NO_FATAL_FAILURE(wait_copied_whole(*checkpointer_, WalCheckpointer::kLongLogFrames));
  EXPECT_GE(checkpointer_->stats().hushed_runs, 1u);
  {
    auto lock = db_->lock();
    for (int i = 0; i < 20; ++i) exec_or_throw(*lock, "INSERT INTO filler VALUES (x'00')");
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);
}

// One commit that leaves more than the ceiling to copy is not copied on the
// writer, under the lock: the thread copies it, and a bulk writer's next
// hold waits, out of the lock, for that run.
TEST_F(WalLog, ABacklogPastTheCeilingIsCopiedByTheThreadWhileBulkWritersWait) {
  {
    auto lock = db_->lock();
    fill(*lock, 700);  // about 12,000 pages
  }
  EXPECT_EQ(checkpointer_->stats().inline_runs, 0u);
  checkpointer_->drain();
  const auto stats = checkpointer_->stats();
  EXPECT_GE(stats.runs, 1u);
  EXPECT_GE(stats.log_frames, WalCheckpointer::kCeilingFrames);
  EXPECT_EQ(stats.copied_frames, stats.log_frames);
  EXPECT_EQ(stats.inline_runs, 0u);
}

// The thresholds grow with the archive, a step at a time and at most four
// times: here with steps of 500 pages, an archive of about 1,200 pages runs
// on twice the base, one of about 7,600 on four times.
// A checkpoint that fails because the disk is full (the archive file cannot
// take the pages the log holds) is not run again at every ask: a bulk
// writer's hold goes on without waiting for one, and once there is room a
// commit's ask brings the checkpoint that copies the log.
TEST(WalCheckpointer, AFailedCheckpointIsNotWaitedForAndComesBackWithRoom) {
  helper::testing::FullDisk disk("80m");
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  const fs::path dir = disk.path() / "data";
  ArchiveDbPtr db = archive_checkpointed_in(dir, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(db);
  const WalCheckpointer* checkpointer = db->wal_checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  // Room for a log past the drain mark, not for the archive file as well;
  // the filler, once removed, leaves room for both.
  const fs::path filler = disk.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (fs::space(disk.path()).available > (36u << 20) && out.write(block.data(), block.size()))
      out.flush();
  }
  fill_past_drain_mark(*db->lock());
  ASSERT_NO_FATAL_FAILURE(
      wait_for_stats(*checkpointer, [](const auto& s) { return s.failed_runs > 0; }, "no failed checkpoint"));
  {
    auto hold = checkpointer->drain();
    EXPECT_EQ(checkpointer->stats().bulk_waits, 0u);
  }

  fs::remove(filler);
  exec_or_throw(*db->lock(), "INSERT INTO filler VALUES (x'00')");
  ASSERT_NO_FATAL_FAILURE(wait_for_stats(
      *checkpointer, [](const auto& s) { return s.log_frames > 0 && s.copied_frames >= s.log_frames; },
      "no checkpoint once there was room"));
  db.reset();
}

TEST(WalCheckpointer, ThresholdsGrowWithTheArchive) {
  TempDir tmp;
  auto db = archive_checkpointed_in(tmp / "data", 500);
  ASSERT_TRUE(db);
  const WalCheckpointer& checkpointer = *db->wal_checkpointer();
  EXPECT_EQ(checkpointer.stats().at.drain, WalCheckpointer::kDrainFrames);

  auto wait_for_scale = [&](int k) {
    wait_for_stats(
        checkpointer, [&](const auto& s) { return s.at.wake == k * WalCheckpointer::kWakeFrames; },
        fmt::format("no run at {} times the base", k));
  };
  {
    auto lock = db->lock();
    exec_or_throw(*lock, "CREATE TABLE filler (b BLOB)");
    exec_or_throw(*lock, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70) "
                         "INSERT INTO filler SELECT randomblob(65536) FROM n");
  }
  ASSERT_NO_FATAL_FAILURE(wait_for_scale(2));
  {
    auto lock = db->lock();
    fill_past_drain_mark(*lock);
  }
  ASSERT_NO_FATAL_FAILURE(wait_for_scale(4));
  const WalCheckpointer::Thresholds at = checkpointer.stats().at;
  EXPECT_EQ(at.prompt, 4 * WalCheckpointer::kPromptFrames);
  EXPECT_EQ(at.drain, 4 * WalCheckpointer::kDrainFrames);
  EXPECT_EQ(at.ceiling, 4 * WalCheckpointer::kCeilingFrames);
  EXPECT_EQ(at.long_log, WalCheckpointer::kLongLogFrames + 3 * WalCheckpointer::kCeilingFrames);
  EXPECT_EQ(at.pace, 4 * WalCheckpointer::kPace);
}

}  // namespace
}  // namespace bm::store
