#include "store/wal_checkpointer.h"

#include <chrono>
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

}  // namespace
}  // namespace bm::store
