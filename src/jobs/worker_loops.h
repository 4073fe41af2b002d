// The three shapes of worker loop. A claiming loop claims a row of its kinds,
// runs the registered job body and closes the row from the result; a
// repeating loop calls a body that claims, runs and closes a row itself; a
// sweep loop repeats a body that claims nothing. Each runs until the stop
// flag is set; no error ends it, and a body that throws becomes a failure.
// Failures in a row are waited out longer and longer (kFailureWaitCap).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "core/app_error.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"

namespace bm::jobs {

// A turn of a loop that failed (a claim that could not be made, a body that
// returned an error or threw) is waited out kIdleWait, and each failure in a
// row twice as long as the one before, up to this cap; a turn that does not
// fail sets the wait back. So a fault that lasts, such as a full data disk,
// costs a try and a log line a minute rather than one every two seconds.
inline constexpr std::chrono::milliseconds kFailureWaitCap{60000};
// While the failure is the archive's storage giving out, the wait looks at
// the data disk's free space every kIdleWait and ends as soon as this much
// more is free than when the turn failed: the work is taken up within
// seconds of room being made.
inline constexpr uint64_t kRoomRegained = uint64_t{1} << 20;

// What a claiming body reports on success.
struct JobOutcome {
  // Written with update_job_progress (total kept) before the row is closed
  // done; the row is closed only once that write succeeded.
  struct FinalProgress {
    int64_t done = 0;
    std::string label;
  };
  std::optional<FinalProgress> final_progress;
  // The body changed what the front end shows.
  bool changed_archive = false;
  // The program's stop ended the body: its row stays running, and the
  // launch's recovery queues the job again.
  bool interrupted = false;
};

// Receives a copy of the claimed job; takes the archive lock only for its own
// statements; returns Cancelled when it noticed its row was cancelled.
using ClaimBody = std::function<Result<JobOutcome>(const Job&, const WorkerEnv&)>;

struct ClaimingWorker {
  std::string name;  // "export": forms "export worker stopped" and the other texts
  std::vector<JobKind> kinds;
  ClaimBody body;
  spdlog::level::level_enum failure_level = spdlog::level::warn;
  std::string failure_message;  // logged with the fields error and job
  // The body closes its own row on success.
  bool body_finishes_row = false;
  // Cancelled is recorded like any other failure.
  bool cancel_is_failure = false;
  // Notify after a success whose body changed the archive.
  bool notify_on_change = false;
  // Runs before each claim; false skips the claim and waits.
  std::function<bool(const WorkerEnv&)> before_claim;
  // Replaces the default close of a failed row.
  std::function<void(const Job&, const AppError&, const WorkerEnv&)> close_failure;
  // Runs after a failed row was closed.
  std::function<void(const Job&, const AppError&, const WorkerEnv&)> after_failure;
};

// Claims, runs and closes one row when it finds one. A close that cannot be
// written is tried again until it is or the worker stops (job_close.h).
// Returns false when there was nothing to claim (or the claim failed), true
// after a job.
bool claiming_turn(const ClaimingWorker& worker, const WorkerEnv& env);
void run_claiming_loop(const ClaimingWorker& worker, const WorkerEnv& env);

// Claims, runs and closes one row itself: the job it ran, none when nothing
// was queued, or the error that ended the attempt.
using RepeatBody = std::function<Result<std::optional<Job>>(const WorkerEnv&)>;

struct RepeatingWorker {
  std::string name;
  RepeatBody body;
  // Notify after every sync job the body reports as run.
  bool notify_after_sync = false;
};

void run_repeating_loop(const RepeatingWorker& worker, const WorkerEnv& env);

// One sweep: true when it did work (the next one follows at once), false
// when there was nothing to do.
using SweepBody = std::function<Result<bool>(const WorkerEnv&)>;

struct SweepWorker {
  std::string name;
  SweepBody body;
};

void run_sweep_loop(const SweepWorker& worker, const WorkerEnv& env);

}  // namespace bm::jobs
