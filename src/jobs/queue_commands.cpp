// jobs_active, job_get, jobs_recent, job_cancel, job_dismiss,
// jobs_dismiss_finished and queue_window_open.
#include "jobs/queue_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "jobs/queue.h"

namespace bm::jobs {

namespace {

// Runs the queue window's commands: each takes the archive for its own statements, calls the queue
// operations and turns the outcome into JSON. Reads go through db.read() and changes through
// db.lock(). Both dismissals share one helper that deletes under the lock and prunes files after
// releasing it. A cancel changes the row and settles the job's leftovers in one transaction, and
// tells the front end once that is committed.
Result<Json> dismiss(store::ArchiveDb& db, std::string_view sql,
                     std::optional<std::string_view> job_id, const PendingFilePruner& prune) {
  int64_t deleted = 0;
  {
    auto lock = db.lock();
    BM_TRY(auto st, lock->cached(sql));
    if (job_id) st.bind(1, *job_id);
    BM_TRY_STATUS(st.run());
    // The count belongs to the connection's latest change, so it is read before the lock is
    // released and another caller can write.
    deleted = lock->changes();
  }
  // An empty pruner is skipped. If pruning fails, the command reports the error although the rows
  // are already deleted.
  if (prune) BM_TRY_STATUS(prune());
  return Json(deleted);
}

}  // namespace

Result<Json> jobs_active(store::ArchiveDb& db) {
  auto lock = db.read();
  BM_TRY(auto jobs, select_queue_jobs(*lock));
  return serialize_jobs(jobs);
}

Result<Json> job_get(store::ArchiveDb& db, std::string_view job_id) {
  auto lock = db.read();
  BM_TRY(auto job, get_job(*lock, job_id));
  return job ? serialize_job(*job) : Json(nullptr);
}

Result<Json> jobs_recent(store::ArchiveDb& db, std::optional<uint64_t> limit) {
  auto lock = db.read();
  BM_TRY(auto jobs, list_recent_jobs(*lock, limit.value_or(kRecentJobsDefault)));
  return serialize_jobs(jobs);
}

Result<Json> job_cancel(store::ArchiveDb& db, std::string_view job_id, EventEmitter& events,
                        const Clock& clock, const CancelledJob& settle) {
  {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    // Read before the update, since settle needs the job as it was; read afterwards, the row would
    // be cancelled and the live test below would never pass.
    BM_TRY(std::optional<Job> job, get_job(*lock, job_id));
    BM_TRY_STATUS(cancel_job_row(*lock, job_id, clock));
    // A failing settle returns before the commit, so the row keeps its former state.
    if (settle && job && is_live(job->state)) BM_TRY_STATUS(settle(*lock, *job));
    BM_TRY_STATUS(tx.commit());
  }
  // The cancel is committed by now, so a failed notification is logged and the command still
  // succeeds.
  if (auto sent = events.emit("archive-changed", std::nullopt, Json(nullptr)); !sent)
    bm::log::get("brindlemoor.jobs")
        ->warn("job cancellation notification failed error={}", sent.error().message());
  return Json(nullptr);
}

Result<Json> job_dismiss(store::ArchiveDb& db, std::string_view job_id,
                         const PendingFilePruner& prune) {
  BM_TRY(Json deleted,
         dismiss(db, "DELETE FROM jobs WHERE id = ?1 AND state NOT IN ('queued','running')",
                 job_id, prune));
  // An unknown id and a live job both delete nothing and answer false.
  return Json(deleted.get<int64_t>() > 0);
}

Result<Json> jobs_dismiss_finished(store::ArchiveDb& db, const PendingFilePruner& prune) {
  return dismiss(db, "DELETE FROM jobs WHERE state NOT IN ('queued','running')", std::nullopt,
                 prune);
}

Result<Json> queue_window_open(WindowHost& windows) {
  WindowRequest request;
  request.label = "queue";
  request.url = "index.html?queue=1";
  request.title = "Queue";
  request.width = 520;
  request.height = 440;
  request.min_width = 500;
  request.min_height = 200;
  // The test decides what a failure means: an existing window that cannot be raised is ignored,
  // while one that cannot be created is an error for the user.
  if (windows.has_window(request.label)) {
    // Shown and focused; a failing request is of no consequence here.
    (void)windows.open_window(request);
    return Json(nullptr);
  }
  if (auto made = windows.open_window(request); !made)
    return fail(AppError::msg(
        fmt::format("could not open the queue window: {}", made.error().message())));
  return Json(nullptr);
}

}  // namespace bm::jobs
