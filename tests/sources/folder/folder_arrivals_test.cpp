// How a watched folder's files arrive through the real ingest job when they
// were only just written, and when the archive's own disk gives out: files
// still being written come in without a second sync (the wait gives way to
// other work and comes back), and a file that could not be stored or
// recorded is taken again by the next sync, which then brings every file,
// the failed sync having said so. The full disk is a real one where a small
// file system can be mounted, and otherwise the process's file-size limit,
// which fails the media store's writes the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "core/clock.h"
#include "core/json.h"
#include "jobs/worker_env.h"
#include "store/data_dir.h"
#include "sources/folder/folder_adapter.h"
#include "sources/source_adapters.h"
#include "tests/audio/audio_fixture.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using audio::testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IngestArchive;
using testing::set_mtime;

constexpr const char* kWatched = "local-folder:w";

class FolderArrivals : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    if (HasFatalFailure()) return;
    for (auto& adapter : sources::build_source_adapters())
      if (adapter->kind() != store::SourceKind::LocalFolder) adapters_.push_back(adapter);
    // The first walk (the clock's first reading) sees the files as they
    // were just written; from then on the walk's clock runs a settle period
    // ahead, as if the wait the walk asks for had passed, so the job's own
    // wait is a moment.
    auto reads = clock_reads_;
    adapters_.push_back(std::make_shared<LocalFolderAdapter>(FolderWalkTimes{[reads] {
      return unix_millis_now() + (reads->fetch_add(1) > 0 ? kFolderSettleMs : 0);
    }}));
    fs::create_directories(root_);
    Json config = Json::object();
    config["path"] = root_.string();
    add_source(kWatched, store::SourceKind::LocalFolder, true, json_text(config));
    sql("UPDATE sources SET display_name = 'W' WHERE id = 'local-folder:w'");
  }
  // The worker the jobs run as; none: the program's defaults.
  std::unique_ptr<jobs::WorkerEnv> worker_;
  // After this, every walk finds what was written before it settled.
  void settle() { clock_reads_->store(1); }
  void write_notes(int n, const std::string& prefix = "note") {
    for (int i = 0; i < n; ++i)
      write_file(root_ / fmt::format("{} {:03}.txt", prefix, i), fmt::format("{} number {}\n", prefix, i));
  }
  std::string queue_sync(const std::string& source_id = kWatched) {
    auto id = enqueue_source_sync(registry(), source_id);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  jobs::Job run_next() {
    auto ran = run_ingest_job(registry(), worker_.get());
    EXPECT_TRUE(ran && *ran) << (ran ? "nothing to run" : ran.error().message());
    if (!ran || !*ran) return {};
    return job((*ran)->id).value_or(jobs::Job{});
  }
  jobs::Job sync() {
    queue_sync();
    return run_next();
  }
  int64_t notes() { return count("SELECT count(*) FROM documents WHERE source_id = 'local-folder:w'"); }
  // Files in the media store; each note here has media of its own.
  int64_t media_files() {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(media_))
      n += e.is_regular_file() && !e.path().filename().string().starts_with(".");
    return n;
  }
  std::string source_status() {
    return text("SELECT sync_status || ' | ' || coalesce(last_error, '') FROM sources WHERE id = 'local-folder:w'");
  }

  std::shared_ptr<std::atomic<int>> clock_reads_ = std::make_shared<std::atomic<int>>(0);
  fs::path root_ = tmp_ / "watched";
};

TEST_F(FolderArrivals, AWalkCountsTheFilesStillBeingWrittenAndSaysWhenToLookAgain) {
  // On the walk's clock, over set modification times: 70 settled files, and
  // two changed 1 and 0.2 seconds before the walk.
  const int64_t now = unix_millis_now();
  LocalFolderAdapter adapter(FolderWalkTimes{[now] { return now; }, false});
  for (int i = 0; i < 70; ++i) {
    write_file(root_ / fmt::format("old {:02}.txt", i), fmt::format("old {}", i));
    set_mtime(root_ / fmt::format("old {:02}.txt", i), now - 60'000);
  }
  write_file(root_ / "growing.txt", "part");
  set_mtime(root_ / "growing.txt", now - 1000);
  write_file(root_ / "fresh.txt", "just now");
  set_mtime(root_ / "fresh.txt", now - 200);
  store::Source s;
  s.id = kWatched;
  s.kind = store::SourceKind::LocalFolder;
  s.config = Json::object();
  s.config["path"] = root_.string();

  auto first = adapter.sync(SyncContext{s, media_}, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->items.size(), kFolderBatchSize);
  EXPECT_TRUE(first->more);
  // Told once, with the walk's last batch.
  EXPECT_EQ(first->unsettled, 0);
  EXPECT_FALSE(first->look_again_in);
  auto last = adapter.sync(SyncContext{s, media_}, first->next_cursor);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->items.size(), 6u);
  EXPECT_FALSE(last->more);
  EXPECT_EQ(last->unsettled, 2);
  // When the youngest has settled, and a moment past it.
  EXPECT_EQ(last->look_again_in, std::chrono::milliseconds(kFolderSettleMs - 200 + kFolderSettleSlackMs));
  // Their times stay above the watermark.
  EXPECT_LT(read_folder_cursor(last->next_cursor).done_through_ms, now - 1000);
}

TEST_F(FolderArrivals, FilesJustWrittenComeInWithoutASecondSync) {
  write_notes(100);
  store::testing::LogCapture quiet("brindlemoor.ingest=warn");
  queue_sync();
  jobs::Job j = run_next();
  EXPECT_EQ(j.state, jobs::JobState::Done) << j.error.value_or("");
  EXPECT_EQ(notes(), 100);
  EXPECT_EQ(j.label, "W — 100 of 100");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'sync'"), 1);
  EXPECT_EQ(source_status(), "ok | ");
}

TEST_F(FolderArrivals, TheWaitGivesWayToOtherWorkAndASyncComesBackForTheFiles) {
  write_notes(5);
  auto plaud = adapter(store::SourceKind::Plaud);
  plaud->on_sync(testing::answer({}, std::nullopt));
  add_source("plaud", store::SourceKind::Plaud);
  const std::string first = queue_sync();
  const std::string other = queue_sync("plaud");

  // Every file is still being written, and other work waits: the sync gives
  // way at once, saying what it waits for, and leaves a sync behind it.
  jobs::Job gave_way = run_next();
  EXPECT_EQ(gave_way.id, first);
  EXPECT_EQ(gave_way.state, jobs::JobState::Done) << gave_way.error.value_or("");
  EXPECT_EQ(gave_way.label, "W — 5 still being written");
  EXPECT_EQ(notes(), 0);
  EXPECT_EQ(text("SELECT label || ' | ' || priority FROM jobs WHERE kind = 'sync' AND state = 'queued' "
                 "AND source_id = 'local-folder:w'"),
            "W — 5 still being written | 0");

  settle();
  EXPECT_EQ(run_next().id, other);
  jobs::Job back = run_next();
  EXPECT_EQ(back.state, jobs::JobState::Done) << back.error.value_or("");
  EXPECT_EQ(back.label, "W — 5 of 5");
  EXPECT_EQ(notes(), 5);
  // Nothing is left queued for the folder.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'queued'"), 0);
}

// Lowers the limit on the size of any file this process writes, so the media
// store's writes past it fail as on a full disk (EFBIG rather than ENOSPC),
// and puts the limit and the signal it sends back when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  sighandler_t old_ = SIG_DFL;
  bool ok_ = false;
  bool lifted_ = false;
};

uintmax_t largest_file_under(const fs::path& dir) {
  uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) largest = std::max(largest, e.file_size());
  return largest;
}

TEST_F(FolderArrivals, AFileTheArchiveCouldNotStoreIsTakenAgainByTheNextSync) {
  settle();
  // Room for the archive's own files to grow a little; none for the large
  // file's copy.
  const uintmax_t limit = largest_file_under(tmp_ / "data") + (uintmax_t{1} << 20);
  write_file(root_ / "a.txt", "the first note");
  write_file(root_ / "b.txt", std::string(limit + 4096, 'b'));
  write_file(root_ / "c.txt", "the last note");
  jobs::Job failed;
  {
    FileSizeLimit full(limit);
    ASSERT_TRUE(full.ok());
    store::testing::LogCapture quiet("brindlemoor.ingest=error");
    failed = sync();
  }
  // What was stored before the file came in; the sync says it failed, why,
  // and that the rest come next time.
  EXPECT_EQ(failed.state, jobs::JobState::Failed);
  const std::string said = failed.error.value_or("");
  EXPECT_EQ(said, fmt::format("W: 1 of 3 files came in before the sync stopped: “{}” could not be stored: {} "
                               "(os error {}). The rest come in at the next sync.",
                               (root_ / "b.txt").string(), std::strerror(EFBIG), EFBIG));
  EXPECT_EQ(source_status(), "failed | " + said);
  EXPECT_EQ(notes(), 1);

  // With room again, the next sync brings the rest; the copy of c.txt made
  // before the batch stopped is the one its note uses.
  jobs::Job again = sync();
  EXPECT_EQ(again.state, jobs::JobState::Done) << again.error.value_or("");
  EXPECT_EQ(notes(), 3);
  EXPECT_EQ(media_files(), 3);
  EXPECT_EQ(source_status(), "ok | ");
}

TEST_F(FolderArrivals, ANoteTheArchiveCouldNotRecordIsTakenAgainByTheNextSync) {
  settle();
  write_notes(3);
  // The database refuses the second note as a full disk does.
  sql("CREATE TRIGGER full_disk BEFORE INSERT ON documents WHEN NEW.title = 'note 001' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  jobs::Job failed = sync();
  EXPECT_EQ(failed.state, jobs::JobState::Failed);
  EXPECT_EQ(failed.error,
            "W: none of its 3 files came in: the disk that holds the archive is full; free some space on it. "
            "They come in at the next sync.");
  EXPECT_EQ(notes(), 0);

  sql("DROP TRIGGER full_disk");
  jobs::Job again = sync();
  EXPECT_EQ(again.state, jobs::JobState::Done) << again.error.value_or("");
  EXPECT_EQ(notes(), 3);
  // The media stored for the notes that were not recorded is what they use.
  EXPECT_EQ(media_files(), 3);
}

// A sync that fails only at its very end, as its source is marked done, on
// a full disk says which disk is full and what to do, not SQLite's bare words.
TEST_F(FolderArrivals, ASyncThatFailsAsItEndsOnAFullDiskSaysWhatToDo) {
  settle();
  sql("CREATE TRIGGER full_at_end BEFORE UPDATE OF sync_status ON sources WHEN NEW.sync_status = 'ok' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  jobs::Job at_end = sync();
  EXPECT_EQ(at_end.state, jobs::JobState::Failed);
  EXPECT_EQ(at_end.error, "The disk that holds the archive is full. Free some space on it, then run this again.");
  EXPECT_EQ(source_status(), "failed | " + at_end.error.value_or(""));
}

// A sleeper that runs `between` in place of each wait.
class ActingSleeper : public jobs::Sleeper {
 public:
  explicit ActingSleeper(std::function<void()> between) : between_(std::move(between)) {}
  void sleep(std::chrono::milliseconds, jobs::WorkerStop&) override { between_(); }

 private:
  std::function<void()> between_;
};

// The data folder on a small file system of its own, mounted for the test
// where this process may mount one (as root), and grown later.
class FolderOnASmallDisk : public FolderArrivals {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    if (::mount("tmpfs", (tmp_ / "data").c_str(), "tmpfs", 0, "size=3m") != 0)
      GTEST_SKIP() << "a file system cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
    FolderArrivals::SetUp();
    // A sync whose own log filled the disk can find no room even to record
    // that it failed, and its close waits for room: a little is made each
    // time, as a user would make it, so the test goes on however the disk
    // filled.
    worker_ = std::make_unique<jobs::WorkerEnv>();
    worker_->sleeper = std::make_shared<ActingSleeper>([this] {
      room_kib_ += 256;
      EXPECT_TRUE(grow(fmt::format("{}k", room_kib_))) << std::strerror(errno);
    });
  }
  void TearDown() override {
    registry_.reset();
    db_.reset();
    if (mounted_) ::umount2((tmp_ / "data").c_str(), MNT_DETACH);
  }
  bool grow(const std::string& size) {
    return ::mount("tmpfs", (tmp_ / "data").c_str(), "tmpfs", MS_REMOUNT, fmt::format("size={}", size).c_str()) == 0;
  }
  bool mounted_ = false;
  int room_kib_ = 3072;
};

TEST_F(FolderOnASmallDisk, EveryFileIsANoteOnceThereIsRoomAgain) {
  settle();
  for (int i = 0; i < 40; ++i)
    write_file(root_ / fmt::format("page {:02}.txt", i), fmt::format("page {}\n", i) + std::string(200'000, 'a'));
  const jobs::Job failed = sync();
  EXPECT_EQ(failed.state, jobs::JobState::Failed);
  EXPECT_THAT(failed.error.value_or(""), HasSubstr("come in at the next sync."));
  EXPECT_THAT(source_status(), StartsWith("failed | W: "));
  EXPECT_LT(notes(), 40);
  // Said as the disk that holds the archive, whichever write met it, and
  // the job counts what its text says came in.
  const int64_t came_in = notes();
  const std::string why = "the disk that holds the archive is full; free some space on it";
  EXPECT_EQ(failed.error,
            came_in == 0 ? fmt::format("W: none of its 40 files came in: {}. They come in at the next sync.", why)
                         : fmt::format("W: {} of 40 files came in before the sync stopped: {}. The rest come in at "
                                       "the next sync.",
                                       came_in, why));
  EXPECT_EQ(failed.done, came_in);
  EXPECT_EQ(failed.total, 40);
  EXPECT_EQ(failed.label, fmt::format("W — {} of 40", came_in));
  // Still full: the files that could not be stored are not passed over as
  // if seen, and the sync says so again.
  jobs::Job still_full;
  {
    store::testing::LogCapture quiet("brindlemoor.ingest=error");
    still_full = sync();
  }
  EXPECT_EQ(still_full.state, jobs::JobState::Failed);
  EXPECT_THAT(still_full.error.value_or(""), HasSubstr("come in at the next sync."));

  ASSERT_TRUE(grow("64m")) << std::strerror(errno);
  jobs::Job again = sync();
  EXPECT_EQ(again.state, jobs::JobState::Done) << again.error.value_or("");
  EXPECT_EQ(notes(), 40);
  EXPECT_EQ(media_files(), 40);
  EXPECT_EQ(source_status(), "ok | ");
}

// A sync the full disk stopped: it says so as the disk that holds the
// archive, and its job counts what its text says came in, of the same total,
// not the file a batch was reading when it stopped (counted from that
// batch's own start, "1 of 272").
class FullDiskStops : public FolderOnASmallDisk {
 protected:
  // Writes 400 recordings (their bytes only the media store keeps), each
  // of the size asked for its place, and syncs them.
  jobs::Job sync_recordings(const std::function<size_t(int place, uint64_t room)>& size) {
    EXPECT_TRUE(grow("16m")) << std::strerror(errno);
    const uint64_t room = store::free_disk_bytes(tmp_ / "data").value_or(0);
    EXPECT_GT(room, 0u);
    for (int i = 0; i < 400; ++i)
      write_file(root_ / fmt::format("call {:03}.mp3", i), fmt::format("call {}\n", i) + std::string(size(i, room), 'a'));
    store::testing::LogCapture quiet("brindlemoor.ingest=error");
    return sync();
  }
  void expect_counted_as_said(const jobs::Job& failed) {
    ASSERT_EQ(failed.state, jobs::JobState::Failed);
    const int64_t came_in = notes();
    ASSERT_GT(came_in, 0);
    EXPECT_EQ(failed.error, fmt::format("W: {} of 400 files came in before the sync stopped: the disk that holds the "
                                        "archive is full; free some space on it. The rest come in at the next sync.",
                                        came_in));
    EXPECT_EQ(failed.done, came_in);
    EXPECT_EQ(failed.total, 400);
    EXPECT_EQ(failed.label, fmt::format("W — {} of 400", came_in));
  }
};

// Two batches come in, then a recording larger than the room left stops the
// sync at its copy: the system's ENOSPC, not SQLite's words.
TEST_F(FullDiskStops, AtACopyLargerThanTheRoomLeft) {
  settle();
  const jobs::Job failed = sync_recordings([](int i, uint64_t room) { return i == 150 ? room + (1 << 20) : 4096; });
  EXPECT_EQ(notes(), 150);
  expect_counted_as_said(failed);
}

// Copies of a fifth of the room each fill the disk while a batch is written
// to the archive and the next one read: the archive's own write fails.
TEST_F(FullDiskStops, AtTheArchivesOwnWriteWhileTheNextBatchIsRead) {
  settle();
  expect_counted_as_said(sync_recordings([](int, uint64_t room) { return room / 150; }));
}

}  // namespace
}  // namespace bm::ingest
