// The statements of the job queue. Their texts are fixed: other subsystems
// rely on exactly these selections and orders.
#include "jobs/queue.h"

#include <fmt/format.h>

#include "core/ids.h"

namespace bm::jobs {

namespace {

// Each call takes its statement from the connection's cache by SQL text, binds parameters, then
// runs it or steps it for rows, which job_from_row turns into Job records. A row starts out
// queued, claim_next_job makes it running, and finish_job or cancel_job_row closes it with a
// finished_at. Nothing is kept in memory between calls: the jobs table is the shared state, so a
// running job learns of a cancel by reading its row again through require_live_job.
Result<std::optional<Job>> first_job(store::Statement& st) {
  BM_TRY(bool row, st.step());
  // No row is a successful empty result, so callers can tell it from a database failure.
  if (!row) return std::optional<Job>();
  BM_TRY(Job job, job_from_row(st));
  return std::optional<Job>(std::move(job));
}

Result<std::vector<Job>> query_jobs(store::Connection& conn, std::string_view sql) {
  BM_TRY(auto st, conn.cached(sql));
  return collect_job_rows(st);
}

}  // namespace

// There is no duplicate test here; a caller that wants one live job per purpose looks for it
// first, as the retries do. State and done are literals in the text, so the bound values skip
// those columns: label is ?5 and total, two columns on, is ?6.
Result<std::string> enqueue_job(store::Connection& conn, const NewJob& job, const Clock& clock) {
  std::string id = uuid_v4();
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO jobs(id,kind,state,doc_id,source_id,label,done,total,unit,"
                      "priority,created_at,payload)\n"
                      "         VALUES(?1,?2,'queued',?3,?4,?5,0,?6,?7,?8,?9,?10)"));
  st.bind_all(id, job_kind_to_sql(job.kind), job.doc_id, job.source_id, job.label, job.total,
              job.unit, job.priority, clock.now_ms(), job.payload);
  BM_TRY_STATUS(st.run());
  return id;
}

Result<std::optional<Job>> claim_next_job(store::Connection& conn, std::span<const JobKind> kinds,
                                          const Clock& clock) {
  std::string marks;
  // Three kinds give "?,?,?". The text depends on the number of kinds and not on their values, so
  // claims with equally many kinds share one cached statement.
  for (size_t i = 0; i < kinds.size(); ++i) marks += i ? ",?" : "?";
  // The repeated state test adds nothing to the selection; it is what lets
  // SQLite use the partial index of live rows, which it cannot infer from
  // state='queued' alone, so a claim stays one index probe however many
  // finished rows the table keeps.
  std::string sql = fmt::format(
      "SELECT * FROM jobs WHERE state='queued' AND state IN ('queued','running') "
      "AND kind IN ({})\n"
      "         ORDER BY priority DESC, created_at LIMIT 1",
      marks);
  std::optional<Job> job;
  {
    // first_job steps once and does not run the selection to its end, so this scope lets go of the
    // statement before the same table is updated.
    BM_TRY(auto st, conn.cached(sql));
    // SQLite numbers plain ? marks from 1 in order of appearance, hence i + 1.
    for (size_t i = 0; i < kinds.size(); ++i)
      st.bind(static_cast<int>(i + 1), job_kind_to_sql(kinds[i]));
    BM_TRY(job, first_job(st));
  }
  if (!job) return job;
  int64_t now = clock.now_ms();
  BM_TRY(auto claim, conn.cached(
                         "UPDATE jobs SET state='running', started_at=?2, attempts=attempts+1 "
                         "WHERE id=?1"));
  claim.bind_all(job->id, now);
  BM_TRY_STATUS(claim.run());
  // The returned record is the row as it now stands.
  job->state = JobState::Running;
  job->started_at = now;
  return job;
}

Status update_job_progress(store::Connection& conn, std::string_view job_id, int64_t done,
                           std::optional<int64_t> total, std::optional<std::string_view> label,
                           std::optional<std::string_view> unit) {
  // COALESCE takes its first non-NULL argument, so an absent value falls back to the column
  // itself. It follows that this call cannot set total, label or unit back to NULL.
  BM_TRY(auto st, conn.cached(
                      "UPDATE jobs SET done=?2, total=COALESCE(?3,total), "
                      "label=COALESCE(?4,label), unit=COALESCE(?5,unit) WHERE id=?1"));
  st.bind_all(job_id, done, total, label, unit);
  return st.run();
}

Status finish_job(store::Connection& conn, std::string_view job_id, JobState state,
                  std::optional<std::string_view> error, const Clock& clock) {
  // An absent error is written as NULL and replaces an earlier text. With no state test in the
  // WHERE, a row cancelled in the meantime is overwritten too, so a caller that must respect a
  // cancel checks the row first under the same lock.
  BM_TRY(auto st,
         conn.cached("UPDATE jobs SET state=?2, error=?3, finished_at=?4 WHERE id=?1"));
  st.bind_all(job_id, job_state_to_sql(state), error, clock.now_ms());
  return st.run();
}

Result<std::optional<JobState>> read_job_state(store::Connection& conn, std::string_view job_id) {
  BM_TRY(auto st, conn.cached("SELECT state FROM jobs WHERE id = ?1"));
  st.bind(1, job_id);
  BM_TRY(bool row, st.step());
  if (!row) return std::optional<JobState>();
  // The fallback matters to require_live_job: a row with an unknown state text counts as live
  // there, and its body goes on.
  return std::optional<JobState>(job_state_from_sql(st.col_text(0)).value_or(JobState::Queued));
}

Status require_live_job(store::Connection& conn, std::string_view job_id) {
  BM_TRY(auto state, read_job_state(conn, job_id));
  // Done and failed rows end in Cancelled as well, not just cancelled ones.
  if (!state || !is_live(*state)) return fail(AppError::cancelled());
  return {};
}

Result<std::optional<Job>> find_pending_job(store::Connection& conn, JobKind kind,
                                            std::string_view payload) {
  // The payload is compared as text, so two JSON spellings of the same content do not match, and a
  // row whose payload is NULL is never found.
  BM_TRY(auto st, conn.cached(
                      "SELECT * FROM jobs\n"
                      "          WHERE kind = ?1 AND payload = ?2 AND state IN "
                      "('queued','running')\n"
                      "          ORDER BY created_at DESC LIMIT 1"));
  st.bind_all(job_kind_to_sql(kind), payload);
  return first_job(st);
}

Result<std::optional<Job>> get_job(store::Connection& conn, std::string_view job_id) {
  BM_TRY(auto st, conn.cached("SELECT * FROM jobs WHERE id=?1"));
  st.bind(1, job_id);
  return first_job(st);
}

Result<std::vector<Job>> list_active_jobs(store::Connection& conn) {
  return query_jobs(
      conn, "SELECT * FROM jobs WHERE state IN ('queued','running') ORDER BY created_at");
}

Result<bool> has_queued_job(store::Connection& conn, std::span<const JobKind> kinds, int64_t above,
                            std::optional<std::string_view> source_id) {
  std::string marks;
  // Kinds are numbered from ?3 because ?1 and ?2 are taken. Two kinds build ",?3,?4", and
  // substr(1) drops the leading comma. With no kinds the list becomes IN (NULL), which is never
  // true, so the answer is false.
  for (size_t i = 0; i < kinds.size(); ++i) marks += fmt::format(",?{}", i + 3);
  // The repeated state test lets SQLite use the partial index of live rows,
  // as in claim_next_job.
  BM_TRY(auto st, conn.cached(fmt::format(
                      "SELECT EXISTS (SELECT 1 FROM jobs WHERE state='queued' AND state IN ('queued','running')\n"
                      "          AND priority > ?1 AND (?2 IS NULL OR source_id = ?2) AND kind IN ({}))",
                      marks.empty() ? std::string("NULL") : marks.substr(1))));
  st.bind(1, above);
  // An absent source binds NULL, which makes "?2 IS NULL" true and switches the source filter off.
  st.bind(2, source_id);
  for (size_t i = 0; i < kinds.size(); ++i) st.bind(static_cast<int>(i + 3), job_kind_to_sql(kinds[i]));
  BM_TRY(bool row, st.step());
  return row && st.col_i64(0) != 0;
}

Result<std::vector<Job>> select_queue_jobs(store::Connection& conn) {
  // The final order compares state as text: 'running' > 'queued' > 'failed', so renaming a state
  // would reorder the list. The failed rows need their own nested SELECT because an ORDER BY with
  // LIMIT at the end would apply to the whole union. finished_at decides which 50 are kept, not
  // how they are then sorted.
  return query_jobs(conn,
                    "SELECT * FROM jobs WHERE state IN ('queued','running')\n"
                    "         UNION ALL\n"
                    "         SELECT * FROM (SELECT * FROM jobs WHERE state = 'failed'\n"
                    "                         ORDER BY finished_at DESC LIMIT 50)\n"
                    "         ORDER BY state DESC, priority DESC, created_at");
}

Result<std::vector<Job>> list_recent_jobs(store::Connection& conn, uint64_t limit) {
  // Rows queued within one millisecond come newest first too.
  BM_TRY(auto st, conn.cached("SELECT * FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT ?1"));
  // Past the signed range every row fits anyway.
  st.bind(1, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
  return collect_job_rows(st);
}

// A row that cannot be mapped fails the whole call, and the rows gathered so far are dropped.
Result<std::vector<Job>> collect_job_rows(store::Statement& st) {
  std::vector<Job> jobs;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) return jobs;
    BM_TRY(Job job, job_from_row(st));
    jobs.push_back(std::move(job));
  }
}

Result<std::optional<std::string>> read_job_payload(store::Connection& conn,
                                                    std::string_view job_id) {
  BM_TRY(auto st, conn.cached("SELECT payload FROM jobs WHERE id = ?1"));
  st.bind(1, job_id);
  BM_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return st.col_opt_text(0);
}

Status cancel_job_row(store::Connection& conn, std::string_view job_id, const Clock& clock) {
  // The state test in the WHERE makes a repeated cancel harmless: the second one matches no row,
  // so the first finished_at stays.
  BM_TRY(auto st, conn.cached(
                      "UPDATE jobs SET state='cancelled', error=NULL, finished_at=?2 "
                      "WHERE id=?1 AND state IN ('queued','running')"));
  st.bind_all(job_id, clock.now_ms());
  return st.run();
}

}  // namespace bm::jobs
