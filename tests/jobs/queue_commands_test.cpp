// The queue commands' answers on a real archive and their events and
// windows through a recording shell.
#include "jobs/queue_commands.h"

#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using testing::ArchiveTest;
using testing::JobsLog;
using testing::RecordingShell;

// Commands run on the archive with a shell that records events and window requests, and with a
// pruner that succeeds and counts its calls, so the tests can tell a changed row from a
// notification or a prune that happens regardless.
class QueueCommandsTest : public ArchiveTest {
 protected:
  RecordingShell shell_;
  int prunes_ = 0;
  PendingFilePruner prune_ = [this]() -> Status {
    ++prunes_;
    return {};
  };
};

TEST_F(QueueCommandsTest, ReadingTheQueue) {
  for (int i = 0; i < 55; ++i) queue(JobKind::Fetch);
  std::string newest = queue(JobKind::Sync);
  std::string failed = queue_in_state(JobKind::Sync, "failed", {}, {}, 10);
  queue_in_state(JobKind::Sync, "done", {}, {}, 10);

  // 57 is 55 fetches, the queued sync and the failed one; the done row is left out.
  Json active = jobs_active(*db_).value();
  ASSERT_EQ(active.size(), 57u);
  EXPECT_EQ(active.back()["id"], failed);
  EXPECT_EQ(active[0].size(), 13u);

  Json recent = jobs_recent(*db_, std::nullopt).value();
  ASSERT_EQ(recent.size(), 50u);
  // Newest first: the done row is at 0, the failed one at 1, and the last queued sync at 2.
  EXPECT_EQ(recent[2]["id"], newest);
  EXPECT_GT(recent[0]["createdAt"].get<int64_t>(), recent[49]["createdAt"].get<int64_t>());
  EXPECT_EQ(jobs_recent(*db_, 3).value().size(), 3u);
  // A limit of 0 is honoured and does not fall back on the default of 50.
  EXPECT_EQ(jobs_recent(*db_, 0).value(), Json::array());

  EXPECT_EQ(job_get(*db_, newest).value()["kind"], "sync");
  EXPECT_EQ(job_get(*db_, "no-such-job").value(), Json(nullptr));
}

TEST_F(QueueCommandsTest, CancelChangesLiveRowsAndAlwaysTellsTheFrontEnd) {
  std::string queued = queue(JobKind::Export);
  std::string done = queue_in_state(JobKind::Export, "done", {}, {}, 77);
  // Differs from the 77 of the done row, so the checks below can tell a fresh cancellation time
  // from one left alone.
  clock_.set(123'456);
  struct Case {
    std::string id;
    std::string state;
  };
  // An empty state marks an id without a row: cancelling it succeeds and notifies too, but there
  // is no job to look at.
  for (const auto& c : std::vector<Case>{{queued, "cancelled"}, {done, "done"}, {"nope", ""}}) {
    SCOPED_TRACE(c.id);
    shell_.events.clear();
    EXPECT_EQ(job_cancel(*db_, c.id, shell_, clock_).value(), Json(nullptr));
    ASSERT_EQ(shell_.events.size(), 1u);
    EXPECT_EQ(shell_.events[0].name, "archive-changed");
    EXPECT_EQ(shell_.events[0].target, std::nullopt);
    EXPECT_EQ(shell_.events[0].payload, Json(nullptr));
    if (!c.state.empty()) {
      EXPECT_EQ(job_state_to_sql(job(c.id)->state), c.state);
    }
  }
  EXPECT_EQ(job(queued)->finished_at, 123'456);
  EXPECT_EQ(job(done)->finished_at, 77);

  // A failed emit is logged; the command still succeeds.
  shell_.emit_error = AppError::msg("no window");
  JobsLog log;
  EXPECT_TRUE(job_cancel(*db_, queued, shell_, clock_));
  EXPECT_TRUE(log.has("job cancellation notification failed error=no window"));

  // A failing statement is the command's error and nothing is emitted.
  shell_.emit_error.reset();
  shell_.events.clear();
  exec("DROP TABLE jobs");
  auto broken = job_cancel(*db_, queued, shell_, clock_);
  ASSERT_FALSE(broken);
  // rfind at position 0 tests for a prefix; the rest is the database's own text.
  EXPECT_EQ(broken.error().message().rfind("database: ", 0), 0u);
  EXPECT_TRUE(shell_.events.empty());
}

TEST_F(QueueCommandsTest, DismissingDeletesOnlyFinishedRows) {
  std::string running = queue(JobKind::Export);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(claim_next_job(*lock, std::vector<JobKind>{JobKind::Export}));
  }
  std::string failed = queue_in_state(JobKind::Sync, "failed");
  EXPECT_EQ(job_dismiss(*db_, running, prune_).value(), false);
  EXPECT_TRUE(job(running));
  EXPECT_EQ(job_dismiss(*db_, failed, prune_).value(), true);
  EXPECT_EQ(job_get(*db_, failed).value(), Json(nullptr));
  EXPECT_EQ(job_dismiss(*db_, failed, prune_).value(), false);
  // The prune ran for the two refused dismissals as well.
  EXPECT_EQ(prunes_, 3);

  for (int i = 0; i < 3; ++i) queue_in_state(JobKind::Fetch, "done");
  for (int i = 0; i < 2; ++i) queue_in_state(JobKind::Fetch, "failed");
  queue_in_state(JobKind::Fetch, "cancelled");
  for (int i = 0; i < 4; ++i) queue(JobKind::Fetch);
  // Three done, two failed and one cancelled row go. Four queued rows and the running export
  // remain, which makes the 5 below.
  EXPECT_EQ(jobs_dismiss_finished(*db_, prune_).value(), 6);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'queued'"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 5);

  // A failing prune is the command's error; the deletion stays.
  queue_in_state(JobKind::Fetch, "done");
  auto refused = jobs_dismiss_finished(*db_, [] { return Status(fail(AppError::io("busy"))); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io: busy");
  // Still 5: the done row added above was deleted before the prune failed.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 5);
}

// A failure to open counts only when there is no window yet. shell_ already has "queue" when its
// error is set, so the command succeeds; the fresh shell has none, so the error comes back with a
// prefix.
TEST_F(QueueCommandsTest, QueueWindowIsOpenedOnceAndThenBroughtForward) {
  EXPECT_EQ(queue_window_open(shell_).value(), Json(nullptr));
  ASSERT_EQ(shell_.opened.size(), 1u);
  const WindowRequest& w = shell_.opened[0];
  EXPECT_EQ(w.label, "queue");
  EXPECT_EQ(w.url, "index.html?queue=1");
  EXPECT_EQ(w.title, "Queue");
  EXPECT_EQ(std::vector<int>({w.width, w.height, w.min_width, w.min_height}),
            std::vector<int>({520, 440, 500, 200}));
  // An existing window that cannot be raised is no failure.
  shell_.open_error = AppError::msg("hidden");
  EXPECT_TRUE(queue_window_open(shell_));
  EXPECT_EQ(shell_.windows, std::vector<std::string>{"queue"});
  EXPECT_EQ(shell_.opened.size(), 2u);

  RecordingShell fresh;
  fresh.open_error = AppError::msg("no display");
  auto failed = queue_window_open(fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not open the queue window: no display");
}

}  // namespace
}  // namespace bm::jobs
