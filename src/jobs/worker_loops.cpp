// Claiming, repeating and sweep loops with their fixed log texts.
#include "jobs/worker_loops.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include "core/backoff.h"
#include "core/log.h"
#include "jobs/job_close.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/data_dir.h"

namespace bm::jobs {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.jobs"); }

// Runs a body; a throw becomes the "{name} worker panicked: {}" failure,
// except memory running out, which is said as that.
template <typename T, typename F>
Result<T> guarded(const std::string& name, F&& body) {
  try {
    return body();
  } catch (...) {
    AppError thrown = error_from_thrown(std::current_exception());
    if (thrown.is(ErrorKind::OutOfMemory)) return fail(std::move(thrown));
    return fail(AppError::msg(fmt::format("{} worker panicked: {}", name, thrown.text())));
  }
}

// The waits of a loop after its failed turns (see kFailureWaitCap).
class FailureWaits {
 public:
  explicit FailureWaits(const WorkerEnv& env) : env_(env) {}

  // Waits out a failed turn, cut short by the program's stop and, when the
  // archive's storage gave out, by room made on its disk.
  void after(const AppError& error) {
    using namespace std::chrono_literals;
    std::chrono::milliseconds left = pauses_.next();
    // The data folder, which holds the archive beside the media folder.
    const std::filesystem::path disk = env_.media_dir.parent_path();
    const std::optional<uint64_t> free_then =
        store::archive_cannot_write(error) ? store::free_disk_bytes(disk) : std::nullopt;
    while (left > 0ms && !env_.stop->is_set()) {
      const std::chrono::milliseconds slice = std::min(left, kIdleWait);
      env_.idle(slice);
      left -= slice;
      if (!free_then) continue;
      const std::optional<uint64_t> free_now = store::free_disk_bytes(disk);
      if (free_now && *free_now >= *free_then + kRoomRegained) return;
    }
  }
  // A turn that did not fail: the next failure waits the first wait again.
  void succeeded() { pauses_.reset(); }

 private:
  const WorkerEnv& env_;
  Backoff pauses_{kIdleWait, kFailureWaitCap};
};

bool stopping(const std::string& name, const WorkerEnv& env) {
  if (!env.stop->is_set()) return false;
  logger()->info("{} worker stopped", name);
  return true;
}

// Closes the row, its final progress first when given, trying both again
// while the write fails; a close the program's end cut short is left to the
// next start.
void close_row(const Job& job, JobState state, std::optional<std::string_view> error, const WorkerEnv& env,
               const std::optional<JobOutcome::FinalProgress>& final_progress = std::nullopt) {
  (void)close_job_until_written(
      job.id,
      [&]() -> Status {
        auto lock = env.db->lock();
        if (final_progress)
          BM_TRY_STATUS(
              update_job_progress(*lock, job.id, final_progress->done, std::nullopt, final_progress->label));
        return finish_job(*lock, job.id, state, error, *env.clock);
      },
      worker_close_wait(env));
}

void close_success(const ClaimingWorker& w, const Job& job, const JobOutcome& outcome,
                   const WorkerEnv& env) {
  if (outcome.interrupted) return;
  if (!w.body_finishes_row) close_row(job, JobState::Done, std::nullopt, env, outcome.final_progress);
  if (w.notify_on_change && outcome.changed_archive) env.notify();
}

void close_failure(const ClaimingWorker& w, const Job& job, const AppError& error,
                   const WorkerEnv& env) {
  if (error.is(ErrorKind::Cancelled) && !w.cancel_is_failure) {
    close_row(job, JobState::Cancelled, std::nullopt, env);
    return;
  }
  logger()->log(w.failure_level, "{} error={} job={}", w.failure_message, error.message(), job.id);
  const std::string text = job_failure_text(error);
  if (w.close_failure) {
    w.close_failure(job, error, env);
  } else {
    close_row(job, JobState::Failed, text, env);
  }
  if (w.after_failure) w.after_failure(job, error, env);
}

}  // namespace

namespace {

// One turn of a claiming loop: true after a job, false when none was
// queued, or the error that kept the claim from being made (logged).
Result<bool> claim_and_run(const ClaimingWorker& w, const WorkerEnv& env) {
  Result<std::optional<Job>> claimed = std::optional<Job>();
  {
    auto lock = env.db->lock();
    claimed = claim_next_job(*lock, w.kinds, *env.clock);
  }
  if (!claimed) {
    logger()->error("{} worker could not claim error={}", w.name, claimed.error().message());
    return fail(std::move(claimed).error());
  }
  if (!*claimed) return false;
  const Job job = std::move(**claimed);
  Result<JobOutcome> outcome = guarded<JobOutcome>(w.name, [&] { return w.body(job, env); });
  if (outcome)
    close_success(w, job, *outcome, env);
  else
    close_failure(w, job, job_memory_error(job, outcome.error()), env);
  return true;
}

}  // namespace

bool claiming_turn(const ClaimingWorker& w, const WorkerEnv& env) {
  Result<bool> ran = claim_and_run(w, env);
  return ran && *ran;
}

void run_claiming_loop(const ClaimingWorker& w, const WorkerEnv& env) {
  FailureWaits failures(env);
  while (!stopping(w.name, env)) {
    if (w.before_claim && !w.before_claim(env)) {
      env.idle();
      continue;
    }
    Result<bool> ran = claim_and_run(w, env);
    if (!ran) {
      failures.after(ran.error());
      continue;
    }
    failures.succeeded();
    if (!*ran) env.idle();
  }
}

void run_repeating_loop(const RepeatingWorker& w, const WorkerEnv& env) {
  FailureWaits failures(env);
  while (!stopping(w.name, env)) {
    Result<std::optional<Job>> ran =
        guarded<std::optional<Job>>(w.name, [&] { return w.body(env); });
    if (!ran) {
      logger()->error("{} worker error={}", w.name, ran.error().message());
      failures.after(ran.error());
      continue;
    }
    failures.succeeded();
    if (!*ran) {
      env.idle();
    } else if (w.notify_after_sync && (*ran)->kind == JobKind::Sync) {
      env.notify();
    }
  }
}

void run_sweep_loop(const SweepWorker& w, const WorkerEnv& env) {
  FailureWaits failures(env);
  while (!stopping(w.name, env)) {
    Result<bool> swept = false;
    try {
      swept = w.body(env);
    } catch (...) {
      const AppError thrown = error_from_thrown(std::current_exception());
      logger()->error("{} worker panicked error={}", w.name, thrown.message());
      failures.after(thrown);
      continue;
    }
    if (!swept) {
      logger()->error("{} worker error={}", w.name, swept.error().message());
      failures.after(swept.error());
      continue;
    }
    failures.succeeded();
    if (!*swept) env.idle();
  }
}

}  // namespace bm::jobs
