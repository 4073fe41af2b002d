// The front end's queue commands as plain functions: the application binds
// them to command names and reads their arguments. Each takes the archive
// lock for its own statements only; a failure's message is the command's
// error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"

namespace bm::jobs {

inline constexpr uint64_t kRecentJobsDefault = 50;

// Removes the sources' pending files that no remaining job row refers to.
using PendingFilePruner = std::function<Status()>;

// Running, then queued, then the 50 most recently failed jobs.
Result<Json> jobs_active(store::ArchiveDb& db);
// The job, or null when no row has the id.
Result<Json> job_get(store::ArchiveDb& db, std::string_view job_id);
// The newest jobs of any state; 50 when no limit is given.
Result<Json> jobs_recent(store::ArchiveDb& db, std::optional<uint64_t> limit);
// What a cancelled job leaves to its kind's own code, queued or running: what
// the user sees of its work ends with the cancel, not when a running body
// next looks at its row (a page drawn or read may take a while) nor at the
// next launch. Called under the lock, in the cancelling transaction, with
// the job as it was; a finished row is not passed.
using CancelledJob = std::function<Status(store::Connection&, const Job&)>;

// Cancels a queued or running row (also through `settle`), then emits
// "archive-changed" (also when nothing changed); null.
Result<Json> job_cancel(store::ArchiveDb& db, std::string_view job_id, EventEmitter& events,
                        const Clock& clock = system_clock(), const CancelledJob& settle = {});
// Deletes the row unless it is live, then prunes pending files; whether a
// row was deleted.
Result<Json> job_dismiss(store::ArchiveDb& db, std::string_view job_id,
                         const PendingFilePruner& prune);
// Deletes every row that is not live, then prunes; the number deleted.
Result<Json> jobs_dismiss_finished(store::ArchiveDb& db, const PendingFilePruner& prune);
// Brings the queue window forward, or creates it; null.
Result<Json> queue_window_open(WindowHost& windows);

}  // namespace bm::jobs
