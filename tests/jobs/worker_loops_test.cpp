// The worker loops run on the test's thread against a real archive, with a
// sleeper that records each wait and stops the loop after a set number.
#include "jobs/worker_loops.h"

#include <deque>
#include <fstream>
#include <new>
#include <stdexcept>

#include "jobs/job_helpers.h"
#include "jobs/launch_recovery.h"
#include "jobs/workers.h"
#include "store/data_dir.h"
#include "tests/helper/full_disk.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveTest;
using testing::JobsLog;
using testing::RecordingSleeper;

class WorkerLoopTest : public ArchiveTest {
 protected:
  // Runs `loop` until the sleeper has been asked to wait `waits` times.
  template <typename Loop>
  std::vector<std::chrono::milliseconds> run(Loop&& loop, size_t waits) {
    auto sleeper = std::make_shared<RecordingSleeper>(waits);
    WorkerEnv e = env(sleeper);
    e.notify_archive_changed = [this] { ++notified_; };
    loop(e);
    return sleeper->waits;
  }
  int notified_ = 0;
};

TEST_F(WorkerLoopTest, ExportSummaryBecomesTheLabelAndTheFrontEndIsTold) {
  NewJob nj;
  nj.kind = JobKind::Export;
  nj.label = "Exporting notes for Weekly";
  nj.total = 5;
  nj.unit = "notes";
  std::string id = queue(nj);
  exec("UPDATE jobs SET done = 4");
  std::vector<Job> seen;
  auto worker = export_worker([&](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
    seen.push_back(j);
    return JobOutcome{JobOutcome::FinalProgress{0, "3 notes exported."}, true};
  });
  JobsLog log;
  auto waits = run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 1);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, id);
  EXPECT_EQ(seen[0].state, JobState::Running);
  auto j = job(id);
  EXPECT_EQ(j->state, JobState::Done);
  EXPECT_EQ(j->label, "3 notes exported.");
  EXPECT_EQ(j->done, 0);
  EXPECT_EQ(j->total, 5);
  EXPECT_EQ(j->error, std::nullopt);
  EXPECT_EQ(notified_, 1);
  // The job ran at once; only the empty queue after it made the loop wait.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_TRUE(log.has("export worker stopped"));
}

TEST_F(WorkerLoopTest, BodyResultsCloseTheRow) {
  struct Case {
    std::string name;
    std::function<Result<JobOutcome>(const std::string& id)> body;
    JobState state;
    std::optional<std::string> error_prefix;
    std::string log;  // expected in the log, empty: nothing but the stop line
    std::optional<std::string> logged_error = std::nullopt;  // when the log's differs from the row's
  };
  const std::vector<Case> cases = {
      {"cancelled by the user",
       [&](const std::string& id) -> Result<JobOutcome> {
         auto lock = db_->lock();
         EXPECT_TRUE(cancel_job_row(*lock, id, clock_));
         return fail(AppError::cancelled());
       },
       JobState::Cancelled, std::nullopt, ""},
      {"network failure",
       [](const std::string&) -> Result<JobOutcome> {
         return fail(AppError::http("connection refused"));
       },
       JobState::Failed, "network: connection refused", "an export rule failed"},
      // The archive's disk full: the row says which disk and what to do,
      // the log keeps SQLite's own words.
      {"the archive's disk is full",
       [](const std::string&) -> Result<JobOutcome> { return fail(AppError::db("database or disk is full")); },
       JobState::Failed, std::string(kArchiveDiskFull), "an export rule failed",
       "database: database or disk is full"},
      {"body throws",
       [](const std::string&) -> Result<JobOutcome> { throw std::runtime_error("boom"); },
       JobState::Failed, "export worker panicked: boom", "an export rule failed"},
      // Memory running out, thrown or returned, says so and names the job.
      {"memory runs out",
       [](const std::string&) -> Result<JobOutcome> { throw std::bad_alloc(); },
       JobState::Failed, "There was not enough memory for the export job: a request for more memory was refused.",
       "an export rule failed"},
      {"the database runs out of memory",
       [](const std::string&) -> Result<JobOutcome> {
         return fail(AppError::out_of_memory("the archive's database could not get the memory it needed"));
       },
       JobState::Failed, "There was not enough memory for the export job: the archive's database could not",
       "an export rule failed"},
      {"no change reported",
       [](const std::string&) -> Result<JobOutcome> { return JobOutcome{}; }, JobState::Done,
       std::nullopt, ""},
      {"interrupted by the program's stop: left for the next launch",
       [](const std::string&) -> Result<JobOutcome> {
         JobOutcome left;
         left.interrupted = true;
         return left;
       },
       JobState::Running, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    notified_ = 0;
    std::string first = queue(JobKind::Export);
    std::string second = queue(JobKind::Export);
    std::vector<std::string> ran;
    auto worker = export_worker([&](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
      ran.push_back(j.id);
      if (j.id == first) return c.body(j.id);
      return JobOutcome{};
    });
    JobsLog log;
    run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 1);

    // The loop goes on to the next job whatever the first one did.
    EXPECT_EQ(ran, (std::vector<std::string>{first, second}));
    EXPECT_EQ(job(second)->state, JobState::Done);
    auto j = job(first);
    EXPECT_EQ(j->state, c.state);
    if (c.error_prefix)
      EXPECT_EQ(j->error.value_or("").rfind(*c.error_prefix, 0), 0u) << j->error.value_or("");
    else
      EXPECT_EQ(j->error, std::nullopt);
    std::string text = log.text();
    if (c.log.empty())
      EXPECT_EQ(text.find("error="), std::string::npos) << text;
    else
      EXPECT_NE(text.find(c.log + " error=" + c.logged_error.value_or(j->error.value_or("")) + " job=" + first),
                std::string::npos)
          << text;
    EXPECT_EQ(notified_, 0);
  }
}

TEST_F(WorkerLoopTest, AnIdleLoopClaimsEveryTwoSecondsAndLogsNothing) {
  int claims = 0;
  auto worker = export_worker([](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
    ADD_FAILURE() << "nothing should run";
    return JobOutcome{};
  });
  worker.before_claim = [&](const WorkerEnv&) { return ++claims > 0; };
  JobsLog log;
  auto waits = run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 2000ms}));
  EXPECT_EQ(claims, 3);
  std::string text = log.text();
  EXPECT_EQ(text.find("could not claim"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(WorkerLoopTest, AFailedClaimIsLoggedAndWaitedOutLongerEachTime) {
  exec("INSERT INTO jobs(id, kind, state, label, done, created_at) "
       "VALUES('bad', 'export', 'queued', 'x', 'lots', 1)");
  auto worker = export_worker([](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
    return JobOutcome{};
  });
  int claims = 0;
  worker.before_claim = [&](const WorkerEnv&) { return ++claims > 0; };
  JobsLog log;
  // 2 s after the first failed claim, 4 s (two looks) after the second.
  auto waits = run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 2000ms}));
  EXPECT_EQ(claims, 2);
  EXPECT_TRUE(log.has("export worker could not claim error=database: "));
}

TEST_F(WorkerLoopTest, WaveformFailureMarksItsDocumentOnly) {
  add_source("src", "recorder");
  add_doc({.id = "d1", .media_sha = "aa"});
  add_doc({.id = "d2", .media_sha = "bb"});
  std::string single = queue(JobKind::Waveform, 100, std::nullopt, "d1");
  std::string rescale = queue(JobKind::Waveform, 100, "rescale");
  auto worker = waveform_worker([](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
    return fail(AppError::msg(j.doc_id ? "the decoder gave up" : "database: locked"));
  });
  JobsLog log;
  run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 1);
  EXPECT_EQ(job(single)->error, "the decoder gave up");
  EXPECT_EQ(job(rescale)->state, JobState::Failed);
  EXPECT_EQ(text("SELECT peaks_error FROM documents WHERE id = 'd1'"), "the decoder gave up");
  EXPECT_EQ(text("SELECT peaks_error FROM documents WHERE id = 'd2'"), std::nullopt);
  EXPECT_TRUE(log.has("waveform backfill failed error=the decoder gave up job=" + single));
}

TEST_F(WorkerLoopTest, MemberRulesOfNarrateInkAndEmbed) {
  // Narrate records a cancellation like any failure.
  std::string narrate = queue(JobKind::Narrate);
  auto narrator = narrate_worker([](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
    return fail(AppError::cancelled());
  });
  run([&](const WorkerEnv& e) { run_claiming_loop(narrator, e); }, 1);
  EXPECT_EQ(job(narrate)->state, JobState::Failed);
  EXPECT_EQ(job(narrate)->error, "cancelled");

  // Ink closes its own row on success and has its own failure close.
  std::string ink_ok = queue(JobKind::InkConvert);
  std::string ink_bad = queue(JobKind::InkConvert);
  std::vector<std::string> custom_closed;
  auto inker = ink_worker(
      [&](const Job& j, const WorkerEnv&) -> Result<JobOutcome> {
        if (j.id == ink_bad) return fail(AppError::msg("no pages"));
        return JobOutcome{};
      },
      [&](const Job& j, const AppError& e, const WorkerEnv&) {
        custom_closed.push_back(j.id + ":" + e.message());
      });
  run([&](const WorkerEnv& e) { run_claiming_loop(inker, e); }, 1);
  EXPECT_EQ(job(ink_ok)->state, JobState::Running);
  EXPECT_EQ(job(ink_bad)->state, JobState::Running);
  EXPECT_EQ(custom_closed, std::vector<std::string>{ink_bad + ":no pages"});

  // Embed skips its claim when its own check before the claim says no, and
  // writes the body's count before closing.
  std::string embed = queue(JobKind::Embed);
  bool allow = false;
  auto embedder = embed_worker(
      [](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
        return JobOutcome{JobOutcome::FinalProgress{1, "Meaning search: 1 note passage added."},
                          false};
      },
      [&](const WorkerEnv&) { return allow; });
  auto waits = run([&](const WorkerEnv& e) { run_claiming_loop(embedder, e); }, 2);
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(job(embed)->state, JobState::Queued);
  allow = true;
  run([&](const WorkerEnv& e) { run_claiming_loop(embedder, e); }, 1);
  EXPECT_EQ(job(embed)->state, JobState::Done);
  EXPECT_EQ(job(embed)->done, 1);
  EXPECT_EQ(job(embed)->label, "Meaning search: 1 note passage added.");
}

TEST_F(WorkerLoopTest, IngestLoopNotifiesAfterSyncJobsOnly) {
  std::deque<Result<std::optional<Job>>> script;
  Job sync;
  sync.kind = JobKind::Sync;
  Job fetch;
  fetch.kind = JobKind::Fetch;
  script.push_back(std::optional<Job>(fetch));
  script.push_back(std::optional<Job>(sync));
  script.push_back(fail(AppError::http("offline")));
  script.push_back(std::optional<Job>());
  RepeatingWorker ingest{"ingest",
                         [&](const WorkerEnv&) -> Result<std::optional<Job>> {
                           auto next = std::move(script.front());
                           script.pop_front();
                           return next;
                         },
                         true};
  JobsLog log;
  auto waits = run([&](const WorkerEnv& e) { run_repeating_loop(ingest, e); }, 2);
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_TRUE(log.has("ingest worker error=network: offline"));
  EXPECT_TRUE(log.has("ingest worker stopped"));
}

// A close the archive cannot write (its write lock held by another
// connection, as a full disk or another process would make it) is tried
// again, each wait twice the last, and written once the lock is free: the
// row is never left running. The summary of a success goes in with it.
TEST_F(WorkerLoopTest, AFailedCloseIsTriedAgainUntilWritten) {
  struct Case {
    std::string name;
    Result<JobOutcome> outcome;
    JobState state;
    std::optional<std::string> label, error;
  };
  const std::vector<Case> cases = {
      {"success", JobOutcome{JobOutcome::FinalProgress{0, "1 note exported."}, false}, JobState::Done,
       "1 note exported.", std::nullopt},
      {"failure", fail(AppError::http("connection refused")), JobState::Failed, "queued label",
       "network: connection refused"},
      {"cancelled", fail(AppError::cancelled()), JobState::Cancelled, "queued label", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewJob nj;
    nj.kind = JobKind::Export;
    nj.label = "queued label";
    std::string id = queue(nj);
    std::optional<store::testing::HeldWriteLock> held;
    auto worker = export_worker([&](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
      held.emplace(*db_, tmp_ / "data" / store::kArchiveFileName);
      return c.outcome;
    });
    auto sleeper = std::make_shared<RecordingSleeper>(4);
    sleeper->on_wait = [&](size_t n) {
      if (n > 3) return;
      EXPECT_EQ(job(id)->state, JobState::Running);
      if (n == 3) held->release();
    };
    JobsLog log;
    run_claiming_loop(worker, env(sleeper));
    // Three waits for the lock, then the queue's own idle wait.
    EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms}));
    auto j = job(id);
    EXPECT_EQ(j->state, c.state);
    EXPECT_EQ(j->label, c.label);
    EXPECT_EQ(j->error, c.error);
    EXPECT_TRUE(log.has("could not close a job; trying again job=" + id)) << log.text();
    EXPECT_TRUE(log.has("closed a job once its write could be made job=" + id + " tries=4")) << log.text();
  }
}

// The program's end stops the tries: the row stays running, and the next
// start queues it again.
TEST_F(WorkerLoopTest, TheProgramsEndLeavesAnUnwrittenCloseToTheNextStart) {
  std::string id = queue(JobKind::Export);
  std::optional<store::testing::HeldWriteLock> held;
  auto worker = export_worker([&](const Job&, const WorkerEnv&) -> Result<JobOutcome> {
    held.emplace(*db_, tmp_ / "data" / store::kArchiveFileName);
    return JobOutcome{};
  });
  JobsLog log;
  auto waits = run([&](const WorkerEnv& e) { run_claiming_loop(worker, e); }, 1);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{250ms});
  EXPECT_TRUE(log.has("the program ends before a job could be closed; the next start settles it job=" + id))
      << log.text();
  held->release();
  EXPECT_EQ(job(id)->state, JobState::Running);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(recover_interrupted_work(*lock, clock_));
  }
  EXPECT_EQ(job(id)->state, JobState::Queued);
}

TEST_F(WorkerLoopTest, SweepLoopGoesOnAtOnceWhileThereIsWork) {
  std::deque<std::function<Result<bool>()>> script = {
      [] { return Result<bool>(true); },
      [] { return Result<bool>(true); },
      [] { return Result<bool>(false); },
      [] { return Result<bool>(fail(AppError::db("disk I/O error"))); },
      []() -> Result<bool> { throw std::logic_error("chunker broke"); },
  };
  SweepWorker index{"index", [&](const WorkerEnv&) -> Result<bool> {
                      auto next = std::move(script.front());
                      script.pop_front();
                      return next();
                    }};
  JobsLog log;
  // Two sweeps with work run back to back; only the idle, failed and thrown
  // ones wait, so the third wait comes after the last scripted sweep.
  auto waits = run([&](const WorkerEnv& e) { run_sweep_loop(index, e); }, 3);
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(log.has("index worker error=database: disk I/O error"));
  EXPECT_TRUE(log.has("index worker panicked error=chunker broke"));
  EXPECT_TRUE(log.has("index worker stopped"));
}

// Failures in a row are waited out twice as long each time, up to a minute,
// looked at every two seconds; a sweep that works sets the wait back. So a
// fault that lasts costs a sweep and a log line a minute.
TEST_F(WorkerLoopTest, FailuresInARowWaitLongerUpToAMinuteUntilATurnWorks) {
  const auto failed = [] { return Result<bool>(fail(AppError::not_found("document d1"))); };
  std::deque<std::function<Result<bool>()>> script(7, failed);
  script.push_back([] { return Result<bool>(true); });
  script.push_back(failed);
  // The slices of 2+4+8+16+32+60+60 s, then the first wait again.
  auto sleeper = std::make_shared<RecordingSleeper>(1 + 2 + 4 + 8 + 16 + 30 + 30 + 1);
  const auto waited = [&] {
    std::chrono::milliseconds total{0};
    for (auto w : sleeper->waits) total += w;
    return total;
  };
  std::vector<std::chrono::milliseconds> before_each;  // waited since the sweep before
  std::chrono::milliseconds at{0};
  SweepWorker index{"index", [&](const WorkerEnv& e) -> Result<bool> {
                      before_each.push_back(waited() - at);
                      at = waited();
                      if (script.empty()) {  // more sweeps than waits allow: the test fails below
                        e.stop->set();
                        return false;
                      }
                      auto next = std::move(script.front());
                      script.pop_front();
                      return next();
                    }};
  JobsLog log;
  run_sweep_loop(index, env(sleeper));
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(before_each, (std::vector<std::chrono::milliseconds>{0s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 0s}));
  EXPECT_EQ(waited() - at, 2s);
  for (auto w : sleeper->waits) EXPECT_LE(w, kIdleWait);
  const std::string text = log.text();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 8u + 1u) << text;
}

// While the archive's disk is full the wait looks at its free space, and a
// megabyte made free there ends it: the sweep comes back within one look.
TEST_F(WorkerLoopTest, RoomMadeOnAFullDiskEndsTheWaitAtOnce) {
  helper::testing::FullDisk disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
  const fs::path filler = disk.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  ASSERT_LT(store::free_disk_bytes(disk.path()).value_or(0), kRoomRegained);
  auto sleeper = std::make_shared<RecordingSleeper>(1 + 2 + 1 + 1);
  // Room is made during the first look of the third wait (8 s).
  sleeper->on_wait = [&](size_t n) {
    if (n == 1 + 2 + 1) fs::remove(filler);
  };
  std::vector<size_t> waits_before;
  const AppError full = AppError::db("database or disk is full");
  std::deque<Result<bool>> script = {fail(full), fail(full), fail(full), false};
  SweepWorker index{"index", [&](const WorkerEnv& e) -> Result<bool> {
                      waits_before.push_back(sleeper->waits.size());
                      if (script.empty()) {
                        e.stop->set();
                        return false;
                      }
                      auto next = std::move(script.front());
                      script.pop_front();
                      return next;
                    }};
  WorkerEnv e = env(sleeper);
  e.media_dir = disk.path() / "media";
  run_sweep_loop(index, e);
  // The fourth sweep followed the look that found the room, not the whole
  // 8 s; its idle wait is the last.
  EXPECT_EQ(waits_before, (std::vector<size_t>{0, 1, 3, 4}));
}

}  // namespace
}  // namespace bm::jobs
