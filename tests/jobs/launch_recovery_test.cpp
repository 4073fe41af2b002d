// Launch recovery on an archive left as a hard exit leaves it, the waveform
// backlog and the survey of coarse waveforms with real files in the media
// folder.
#include "jobs/launch_recovery.h"

#include <cstring>
#include <fstream>

#include "jobs/waveform_survey.h"
#include "store/media_store.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using testing::ArchiveTest;
using store::SourceKind;

// Tests here seed rows, run recovery or retirement under the archive's lock and then read the rows
// back as text. Both helpers give the lock up on return, so a test can call one after the other.
// Recovery comes first, as retirement may delete rows that it has already counted.
class LaunchRecoveryTest : public ArchiveTest {
 protected:
  Result<InterruptedWork> recover() {
    auto lock = db_->lock();
    return recover_interrupted_work(*lock, clock_);
  }
  Result<RetiredFailures> retire(std::vector<SourceKind> synced) {
    auto lock = db_->lock();
    return retire_stale_failures(*lock, synced);
  }
  // The id is pasted into the SQL, so it must not hold a quote. A missing row reads as "(gone)",
  // which lets deletion be compared like a state.
  std::string state_of(const std::string& id) {
    return text("SELECT state FROM jobs WHERE id = '" + id + "'").value_or("(gone)");
  }
};

// Recovery counts three running jobs (live_sync, off_running, fetch_running) and one document.
// Retirement then deletes four jobs: three of the switched-off source, including off_running,
// which recovery has already counted, and the failed one of "mine", whose kind is not in the
// synced list.
TEST_F(LaunchRecoveryTest, AHardExitInTheMiddleOfASyncIsPutBackInOrder) {
  add_source("plaud", "plaud", true, "running", 100, 150, "token expired");
  add_source("off", "hi-dock", false, "failed", std::nullopt, 90, "device gone");
  add_source("mine", "authored", true, "failed", 5, std::nullopt, "nothing to sync");
  add_doc({.id = "fetching", .source_id = "plaud", .status = "fetching"});
  add_doc({.id = "trashed", .source_id = "plaud", .status = "fetching", .deleted_at = 1});
  add_doc({.id = "pending", .source_id = "plaud", .status = "pending"});
  exec("UPDATE documents SET error = 'half way' WHERE id = 'fetching'");

  std::string live_sync = queue_in_state(JobKind::Sync, "running", {}, "plaud");
  // Without a WHERE this touches the whole table, so it has to run while live_sync is the only job
  // the test has queued.
  exec("UPDATE jobs SET started_at = 150");
  std::string off_running = queue_in_state(JobKind::Sync, "running", {}, "off");
  std::string off_queued = queue_in_state(JobKind::Sync, "queued", {}, "off");
  std::string off_failed = queue_in_state(JobKind::Sync, "failed", {}, "off");
  std::string off_done = queue_in_state(JobKind::Sync, "done", {}, "off");
  std::string mine_failed = queue_in_state(JobKind::Sync, "failed", {}, "mine");
  std::string fetch_running = queue_in_state(JobKind::Fetch, "running", "fetching", "plaud");

  auto interrupted = recover();
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_EQ(interrupted->jobs, 3);
  EXPECT_EQ(interrupted->docs, 1);
  auto retired = retire({SourceKind::Plaud, SourceKind::HiDock});
  ASSERT_TRUE(retired) << retired.error().message();
  EXPECT_EQ(retired->jobs, 4);
  EXPECT_EQ(retired->sources, 2);

  struct JobCase {
    std::string id, state;
  };
  for (const auto& c : std::vector<JobCase>{{live_sync, "queued"},
                                            {fetch_running, "queued"},
                                            {off_running, "(gone)"},
                                            {off_queued, "(gone)"},
                                            {off_failed, "(gone)"},
                                            {off_done, "done"},
                                            {mine_failed, "(gone)"}})
    EXPECT_EQ(state_of(c.id), c.state) << c.id;
  EXPECT_EQ(job(live_sync)->started_at, std::nullopt);

  // Joining NULL with || gives NULL in SQL, so COALESCE is needed to see that the error "half way"
  // was cleared.
  EXPECT_EQ(text("SELECT status || '/' || COALESCE(error, '-') FROM documents WHERE id = 'fetching'"),
            "pending/-");
  // Recovery skips documents in the trash, which is why the count above is 1 and not 2.
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = 'trashed'"), "fetching");
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = 'pending'"), "pending");

  struct SourceCase {
    std::string id, expected;
  };
  // An interrupted source keeps its last sync time, 100, and gets a new error text. A retired one
  // loses its error and falls back on that time: "mine" has 5 and becomes ok, "off" has none and
  // becomes never.
  for (const auto& c : std::vector<SourceCase>{{"plaud", "failed/The last sync was interrupted./100"},
                                               {"off", "never/-/-"},
                                               {"mine", "ok/-/5"}})
    EXPECT_EQ(text("SELECT sync_status || '/' || COALESCE(last_error, '-') || '/' || "
                   "COALESCE(last_sync_at, '-') FROM sources WHERE id = '" + c.id + "'"),
              c.expected);

  // A second launch finds nothing more to do.
  EXPECT_EQ(recover()->jobs, 0);
  EXPECT_EQ(retire({SourceKind::Plaud, SourceKind::HiDock})->jobs, 0);
}

// An empty list does not mean that no source can sync: "on" is missing from it, yet keeps its
// failed job and status. In the test above, an enabled source outside a non-empty list was
// retired.
TEST_F(LaunchRecoveryTest, WithNoSyncedKindsOnlySwitchedOffSourcesAreRetired) {
  add_source("off", "plaud", false, "failed", 7);
  add_source("on", "plaud", true, "failed");
  queue_in_state(JobKind::Sync, "failed", {}, "off");
  std::string kept = queue_in_state(JobKind::Sync, "failed", {}, "on");
  auto retired = retire({});
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->jobs, 1);
  EXPECT_EQ(retired->sources, 1);
  EXPECT_EQ(state_of(kept), "failed");
  EXPECT_EQ(text("SELECT sync_status FROM sources WHERE id = 'off'"), "ok");
  EXPECT_EQ(text("SELECT sync_status FROM sources WHERE id = 'on'"), "failed");
}

// Two jobs are expected, for "plain" and for "trashed", since lying in the trash does not exclude
// a recording. The others drop out for a decode error, an existing waveform, missing media,
// another modality or a job already waiting.
TEST_F(LaunchRecoveryTest, WaveformBacklogQueuesEachRecordingWithoutAWaveformOnce) {
  add_source("src", "recorder");
  add_doc({.id = "plain", .title = "Standup", .media_sha = "aa"});
  add_doc({.id = "trashed", .title = "Old call", .media_sha = "ab", .deleted_at = 5});
  add_doc({.id = "undecodable", .media_sha = "ac", .peaks_error = "bad header"});
  add_doc({.id = "drawn", .media_sha = "ad", .peaks_sha = "ee"});
  add_doc({.id = "no-media"});
  add_doc({.id = "ink", .modality = "ink", .media_sha = "af"});
  add_doc({.id = "waiting", .media_sha = "b0"});
  queue(JobKind::Waveform, 100, std::nullopt, "waiting");
  // A failure that was dismissed: the mark on the document is what keeps it out.
  add_doc({.id = "dismissed", .media_sha = "b1", .peaks_error = "no audio stream"});

  Result<int64_t> n = 0;
  {
    auto lock = db_->lock();
    n = enqueue_waveform_backlog(*lock, clock_);
  }
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE doc_id = 'waiting'"), 1);
  auto row = text(
      "SELECT label || '|' || unit || '|' || priority || '|' || COALESCE(total, '-') || '|' || "
      "COALESCE(payload, '-') || '|' || COALESCE(source_id, '-') FROM jobs WHERE doc_id = 'plain'");
  EXPECT_EQ(row, "Drawing the waveform for Standup|recording|100|-|-|-");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE doc_id = 'trashed'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 3);

  auto lock = db_->lock();
  EXPECT_EQ(enqueue_waveform_backlog(*lock, clock_).value(), 0);
}

// The first 24 bytes of a waveform file.
std::string peaks_header(double seconds, uint32_t rate, uint32_t buckets,
                         std::string magic = "BMPK", char version = 1) {
  // The magic takes bytes 0 to 3 and the version byte 4. Bytes 5 to 7 stay zero, which puts the
  // duration at 8. Numbers are copied in the machine's byte order, and magic must have at least
  // four characters.
  std::string h(24, '\0');
  std::memcpy(h.data(), magic.data(), 4);
  h[4] = version;
  std::memcpy(h.data() + 8, &seconds, 8);
  std::memcpy(h.data() + 16, &rate, 4);
  std::memcpy(h.data() + 20, &buckets, 4);
  return h;
}

TEST(WaveformTarget, EightBucketsASecondWithinBoundsAndNeverMoreThanSamples) {
  struct Case {
    double seconds;
    uint32_t rate;
    int64_t target;
  };
  // 600 s times 8 gives 4800. 60 s gives 480 and is raised to 2048, and 40000 s gives 320000 and
  // is cut to 262144. For 0.1 s the floor would be 2048, but there are 1600 samples, so the sample
  // limit wins over the floor. A rate of 0 means no samples and so no buckets.
  for (const auto& c : std::vector<Case>{{600, 16000, 4800},
                                         {60, 16000, 2048},
                                         {0.1, 16000, 1600},
                                         {40000, 16000, 262144},
                                         {1, 0, 0}})
    EXPECT_EQ(waveform_target_buckets(c.seconds, c.rate), c.target) << c.seconds;
}

class StaleWaveformTest : public ArchiveTest {
 protected:
  void write_peaks(const std::string& sha, const std::string& bytes) {
    auto path = store::media_path(media_, sha, store::kPeaksExt).value();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void recording(const std::string& id, const std::string& sha, const std::string& bytes,
                 std::optional<std::string> error = {}, std::optional<int64_t> deleted = {}) {
    add_doc({.id = id, .media_sha = "m" + sha, .peaks_sha = sha, .peaks_error = error,
             .deleted_at = deleted});
    if (!bytes.empty()) write_peaks(sha, bytes);
  }
};

TEST_F(StaleWaveformTest, OnlyReadableHeadersBelowTheTargetAreListed) {
  add_source("src", "recorder");
  struct Case {
    std::string id;
    std::string bytes;
    bool stale;
  };
  // Pairs sit on either side of a target: 4800 for 600 s, 2048 for 60 s, 1600 for 0.1 s. The
  // headers that cannot be read claim just 10 buckets for 600 s, so they would be listed if the
  // reader accepted them.
  const std::vector<Case> cases = {
      {"ten-min-coarse", peaks_header(600, 16000, 2048), true},
      {"ten-min-fine", peaks_header(600, 16000, 4800), false},
      {"one-min-coarse", peaks_header(60, 16000, 2047), true},
      {"one-min-min", peaks_header(60, 16000, 2048), false},
      {"tenth-second-short", peaks_header(0.1, 16000, 1599), true},
      {"tenth-second-all", peaks_header(0.1, 16000, 1600), false},
      {"truncated", peaks_header(600, 16000, 10).substr(0, 23), false},
      {"wrong-magic", peaks_header(600, 16000, 10, "PEAK"), false},
      {"version-two", peaks_header(600, 16000, 10, "BMPK", 2), false},
      {"zero-duration", peaks_header(0, 16000, 0), false},
      {"no-file", "", false},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Gives 64 hex digits that differ per case: case 0 starts with 10, case 10 with 1a.
    recording(cases[i].id, fmt::format("{:02x}{:062x}", i + 16, i), cases[i].bytes);
    if (cases[i].stale) want.push_back(cases[i].id);
  }
  // One bucket is far below the target of 4800, so the error mark and the deletion time are what
  // keep these two out.
  recording("marked", std::string(64, 'c'), peaks_header(600, 16000, 1), "failed before");
  recording("in-trash", std::string(64, 'd'), peaks_header(600, 16000, 1), std::nullopt, 9);
  // A sha that is no hash must not fail the whole survey; the row is just left out.
  exec("UPDATE documents SET peaks_sha = '../../etc' WHERE id = 'no-file'");

  auto stale = list_stale_waveforms(*db_, media_);
  ASSERT_TRUE(stale) << stale.error().message();
  std::sort(want.begin(), want.end());
  std::sort(stale->begin(), stale->end());
  EXPECT_EQ(*stale, want);
}

// Zero stale waveforms queue nothing. While a rescale is pending, another request is refused
// whatever its count, and the label keeps the first count, 1.
TEST_F(StaleWaveformTest, OneRescaleJobIsQueuedAndNotRepeated) {
  auto lock = db_->lock();
  EXPECT_FALSE(enqueue_waveform_rescale(*lock, 0, clock_).value());
  EXPECT_TRUE(enqueue_waveform_rescale(*lock, 1, clock_).value());
  EXPECT_FALSE(enqueue_waveform_rescale(*lock, 3, clock_).value());
  auto jobs = list_active_jobs(*lock).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].label, "Redrawing 1 waveform");
  EXPECT_EQ(jobs[0].total, 1);
  EXPECT_EQ(jobs[0].unit, "recordings");
  EXPECT_EQ(read_job_payload(*lock, jobs[0].id).value(), "rescale");
  // A failed job no longer counts as pending, so the next request goes through.
  ASSERT_TRUE(finish_job(*lock, jobs[0].id, JobState::Failed, "x"));
  EXPECT_TRUE(enqueue_waveform_rescale(*lock, 3, clock_).value());
  auto again = find_pending_job(*lock, JobKind::Waveform, "rescale").value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label, "Redrawing 3 waveforms");
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM jobs WHERE priority <> 100"), 0);
}

}  // namespace
}  // namespace bm::jobs
