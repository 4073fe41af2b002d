// Shared pieces of the queue tests: a real archive in a temporary data
// directory, a clock the test sets, a sleeper that records waits and stops
// the loop, a capture of the queue's log lines, rows made by plain SQL, and a
// shell that records events and windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/events.h"
#include "core/log.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "jobs/queue.h"
#include "jobs/worker_env.h"
#include "store/archive_db.h"
#include "tests/store/store_test_util.h"

namespace bm::jobs::testing {

using bm::store::testing::LogCapture;

// Gives the queue tests control over time, waiting and windows, and an archive to work on.
// ArchiveTest owns the clock and passes it to the worker through env, so rows a test writes and
// the code under test share one time. A RecordingSleeper ends the worker's loop by setting its
// stop flag, and a RecordingShell keeps what was emitted or opened for later checks. The row
// helpers take the database lock themselves and release it on return.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start = 1'700'000'000'000) : now_(start) {}
  int64_t now_ms() const override { return now_.load(); }
  void set(int64_t t) { now_.store(t); }
  void advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  // Atomic, so a test can move the clock while another thread reads it.
  std::atomic<int64_t> now_;
};

// Records every wait; sets the stop flag once `stop_after` waits were asked.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(size_t stop_after) : stop_after_(stop_after) {}
  // Returns at once instead of waiting, so long delays cost a test nothing. The wait is recorded
  // first, then on_wait runs, then the stop flag is set, so on_wait still runs for the last wait.
  void sleep(std::chrono::milliseconds d, WorkerStop& stop) override {
    waits.push_back(d);
    if (on_wait) on_wait(waits.size());
    // The count includes the current wait, so stop_after values of 0 and 1 both stop at the first
    // one.
    if (waits.size() >= stop_after_) stop.set();
  }
  std::vector<std::chrono::milliseconds> waits;
  // Gets the number of waits so far, starting at 1; a test can use it to change the clock or rows
  // between turns of the loop.
  std::function<void(size_t)> on_wait;

 private:
  size_t stop_after_;
};

// The lines the queue's logger writes while the capture lives.
class JobsLog : public LogCapture {
 public:
  JobsLog() : LogCapture("brindlemoor.jobs=debug") {}
};

// Every method that touches the lists holds mu. The lists are public, so a test reading them while
// another thread may still emit must hold it too.
class RecordingShell final : public EventEmitter, public WindowHost {
 public:
  struct Event {
    std::string name;
    std::optional<std::string> target;
    Json payload;
  };
  Status emit(std::string_view event, const std::optional<std::string>& target,
              const Json& payload) override {
    std::lock_guard lock(mu);
    // A set error makes the call fail before the event is recorded, so events holds only those
    // that succeeded.
    if (emit_error) return fail(*emit_error);
    events.push_back({std::string(event), target, payload});
    return {};
  }
  Status open_window(const WindowRequest& request) override {
    std::lock_guard lock(mu);
    // Recorded before the error check, unlike emit: opened also lists failed requests, while
    // windows holds only those that worked.
    opened.push_back(request);
    if (open_error) return fail(*open_error);
    // Keeps each label once, so opening the same window twice leaves two entries in opened and one
    // in windows.
    if (std::find(windows.begin(), windows.end(), request.label) == windows.end())
      windows.push_back(request.label);
    return {};
  }
  // Leaves windows alone, so has_window still finds a window after it was hidden.
  Status hide_window(std::string_view) override { return {}; }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mu);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }
  Status close_window(std::string_view label) override {
    std::lock_guard lock(mu);
    // Closing a label that is not open changes nothing and still succeeds.
    std::erase(windows, label);
    return {};
  }

  mutable std::mutex mu;
  std::vector<Event> events;
  std::vector<WindowRequest> opened;
  std::vector<std::string> windows;
  // Stays in force for every later emit until the test resets it.
  std::optional<AppError> emit_error;
  std::optional<AppError> open_error;
};

// A fresh, fully migrated archive on disk, with helpers that write rows the
// way the rest of the program leaves them.
class ArchiveTest : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    // Must run first, since the media directory is made under the base fixture's directory.
    FreshArchive::SetUp();
    media_ = tmp_ / "data" / "media";
    std::filesystem::create_directories(media_);
  }

  WorkerEnv env(std::shared_ptr<Sleeper> sleeper = nullptr) {
    WorkerEnv e;
    e.db = db_;
    e.media_dir = media_;
    // A plain pointer to the fixture's member, so the environment and any worker using it must not
    // outlive the test.
    e.clock = &clock_;
    // Without a sleeper, the one WorkerEnv has by default is kept.
    if (sleeper) e.sleeper = std::move(sleeper);
    return e;
  }

  std::optional<std::string> text(const std::string& sql) {
    auto lock = db_->lock();
    auto v = lock->query_text(sql);
    // Throwing fails the test at once, so callers need not check for errors; an empty optional is
    // passed on as it is.
    if (!v) throw std::runtime_error(v.error().message());
    return *v;
  }

  void add_source(const std::string& id, const std::string& kind, bool enabled = true,
                  const std::string& status = "never", std::optional<int64_t> last_sync = {},
                  std::optional<int64_t> last_attempt = {},
                  std::optional<std::string> last_error = {}) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO sources(id, kind, enabled, display_name, sync_status, last_sync_at, "
        "last_sync_attempt_at, last_error, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0)");
    st->bind_all(id, kind, enabled, "My " + id, status, last_sync, last_attempt, last_error);
    auto ok = st->run();
    if (!ok) throw std::runtime_error(ok.error().message());
  }

  struct Doc {
    std::string id;
    // Names the source most simply added as "src"; a test using another source id sets this as
    // well.
    std::string source_id = "src";
    std::string title = "A note";
    std::string modality = "audio";
    std::string status = "ready";
    std::optional<std::string> external_id;
    std::optional<std::string> media_sha;
    std::optional<std::string> peaks_sha;
    std::optional<std::string> peaks_error;
    std::optional<int64_t> deleted_at;
    int64_t captured_at = 0;
    int64_t created_at = 0;
  };
  void add_doc(const Doc& d) {
    auto lock = db_->lock();
    // ?13 is used twice, so updated_at starts equal to created_at.
    auto st = lock->prepare(
        "INSERT INTO documents(id, source_id, external_id, title, modality, status, "
        "captured_at, media_sha, media_ext, peaks_sha, peaks_error, deleted_at, created_at, "
        "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13)");
    std::optional<std::string> ext;
    // The extension is set only along with a media hash, so a row has both or neither.
    if (d.media_sha) ext = "m4a";
    st->bind_all(d.id, d.source_id, d.external_id, d.title, d.modality, d.status,
                 d.captured_at, d.media_sha, ext, d.peaks_sha, d.peaks_error, d.deleted_at,
                 d.created_at);
    auto ok = st->run();
    if (!ok) throw std::runtime_error(ok.error().message());
  }

  // Queues a job at the clock's current time, then moves the clock on so the
  // next job is younger.
  std::string queue(NewJob job) {
    auto lock = db_->lock();
    auto id = enqueue_job(*lock, job, clock_);
    if (!id) throw std::runtime_error(id.error().message());
    // One millisecond is enough to give a definite order: two jobs queued in a row get creation
    // times t and t + 1.
    clock_.advance(1);
    return *id;
  }
  std::string queue(JobKind kind, int64_t priority = 0, std::optional<std::string> payload = {},
                    std::optional<std::string> doc = {}, std::optional<std::string> source = {}) {
    NewJob j;
    j.kind = kind;
    j.priority = priority;
    j.payload = std::move(payload);
    j.doc_id = std::move(doc);
    j.source_id = std::move(source);
    j.label = "work";
    // Goes through the other overload, so these jobs move the clock on too.
    return queue(j);
  }
  // A row put in a given state with plain SQL.
  std::string queue_in_state(JobKind kind, const std::string& state,
                             std::optional<std::string> doc = {},
                             std::optional<std::string> source = {},
                             std::optional<int64_t> finished_at = {}) {
    // Queued in the normal way first, with the lock released again before it is taken below. Only
    // state and finished_at are then overwritten, so a "running" row made here has whatever start
    // time queueing gave it.
    std::string id = queue(kind, 0, std::nullopt, std::move(doc), std::move(source));
    auto lock = db_->lock();
    // The numbered parameters let the id be bound first although it stands last in the statement.
    auto st = lock->prepare("UPDATE jobs SET state = ?2, finished_at = ?3 WHERE id = ?1");
    st->bind_all(id, state, finished_at);
    auto ok = st->run();
    if (!ok) throw std::runtime_error(ok.error().message());
    return id;
  }
  std::optional<Job> job(const std::string& id) {
    auto lock = db_->lock();
    auto j = get_job(*lock, id);
    if (!j) throw std::runtime_error(j.error().message());
    return *j;
  }

  std::filesystem::path media_;
  ManualClock clock_;
};

}  // namespace bm::jobs::testing
