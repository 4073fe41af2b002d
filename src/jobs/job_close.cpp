// The retried close: logs the first failure, each wait doubled up to its cap.
#include "jobs/job_close.h"

#include "core/log.h"
#include "core/backoff.h"

namespace bm::jobs {

// Keeps trying to write a job's closing row until the write succeeds or the wait reports that the
// program is ending. The worker's wait checks stop both before and after sleeping, so a stop that
// arrives during the sleep is reported as soon as the sleep returns.
CloseWait worker_close_wait(const WorkerEnv& env) {
  return [sleeper = env.sleeper, stop = env.stop](std::chrono::milliseconds d) {
    if (stop->is_set()) return true;
    sleeper->sleep(d, *stop);
    return stop->is_set();
  };
}

Status close_job_until_written(std::string_view job_id, const std::function<Status()>& close,
                               const CloseWait& wait) {
  Status closed = close();
  if (closed) return closed;
  auto log = bm::log::get("brindlemoor.jobs");
  log->warn("could not close a job; trying again job={} error={}", job_id, closed.error().message());
  Backoff pauses(kCloseRetryFirst, kCloseRetryCap);
  for (int tries = 1;; ++tries) {
    if (wait(pauses.next())) {
      log->warn("the program ends before a job could be closed; the next start settles it job={} error={}",
                job_id, closed.error().message());
      return closed;
    }
    closed = close();
    if (closed) {
      // tries counts the closes made inside the loop, so adding 1 includes the first one: success
      // on the first retry logs 2.
      log->info("closed a job once its write could be made job={} tries={}", job_id, tries + 1);
      return closed;
    }
  }
}

}  // namespace bm::jobs
