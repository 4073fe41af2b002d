// The queue operations on the `jobs` table: queuing, claiming, progress,
// closing, cancellation and the lists. Every operation runs on the connection
// of a caller that holds the archive lock; none takes the lock, begins a
// transaction or commits. Database failures are Db errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"

namespace bm::jobs {

// Inserts a queued row with a new UUID v4 id and created_at now; returns the id.
Result<std::string> enqueue_job(store::Connection& conn, const NewJob& job,
                                const Clock& clock = system_clock());

// The queued row of one of `kinds` with the highest priority, then the oldest
// created_at, marked running (started_at now, attempts + 1); none when no
// such row exists. The caller holds the lock across the selection and the
// update, which is what keeps two workers from claiming one row.
Result<std::optional<Job>> claim_next_job(store::Connection& conn, std::span<const JobKind> kinds,
                                          const Clock& clock = system_clock());

// done is always written; an absent total, label or unit keeps the stored one.
Status update_job_progress(store::Connection& conn, std::string_view job_id, int64_t done,
                           std::optional<int64_t> total, std::optional<std::string_view> label,
                           std::optional<std::string_view> unit = std::nullopt);

// Closes a row (done, failed or cancelled) with finished_at now; unconditional.
Status finish_job(store::Connection& conn, std::string_view job_id, JobState state,
                  std::optional<std::string_view> error, const Clock& clock = system_clock());

// The row's state (an unknown text reads as queued), or none when it is gone.
Result<std::optional<JobState>> read_job_state(store::Connection& conn, std::string_view job_id);

// The check a job body runs between steps: Cancelled unless the row is still
// queued or running (a removed row counts as cancelled); Db on failure.
Status require_live_job(store::Connection& conn, std::string_view job_id);

// The newest live row of the kind whose payload is exactly `payload`.
Result<std::optional<Job>> find_pending_job(store::Connection& conn, JobKind kind,
                                            std::string_view payload);

Result<std::optional<Job>> get_job(store::Connection& conn, std::string_view job_id);

// Every queued or running row, oldest first.
Result<std::vector<Job>> list_active_jobs(store::Connection& conn);

// Whether a row of one of `kinds` waits to be claimed with a priority above
// `above`, of the source `source_id` when one is given.
Result<bool> has_queued_job(store::Connection& conn, std::span<const JobKind> kinds, int64_t above,
                            std::optional<std::string_view> source_id = std::nullopt);

// Running, then queued, then the 50 most recently finished failed rows;
// within a state by priority descending, then age.
Result<std::vector<Job>> select_queue_jobs(store::Connection& conn);

// The newest rows of any state, at most `limit`.
Result<std::vector<Job>> list_recent_jobs(store::Connection& conn, uint64_t limit);

// Runs a prepared jobs query (parameters already bound) and maps every row.
Result<std::vector<Job>> collect_job_rows(store::Statement& st);

// The row's payload; none when it is NULL or the row is gone.
Result<std::optional<std::string>> read_job_payload(store::Connection& conn,
                                                    std::string_view job_id);

// A queued or running row becomes cancelled with no error and finished_at
// now; a finished or unknown row is left alone, and that is no error.
Status cancel_job_row(store::Connection& conn, std::string_view job_id,
                      const Clock& clock = system_clock());

}  // namespace bm::jobs
