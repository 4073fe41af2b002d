// The free-text error, failure words, ledger entries and document status of job bodies.
#include "jobs/job_helpers.h"

#include <fmt/format.h>

namespace bm::jobs {

// Builds the values job bodies pass on: failure texts, ledger entries, and sync and fetch jobs.
// set_document_status is the exception, as it writes through the caller's connection. The job
// builders only fill in a NewJob, which the caller still has to queue.
AppError app_error_msg(std::string_view text) { return AppError::msg(std::string(text)); }

std::string job_failure_text(const AppError& error) {
  return store::archive_disk_full(error) ? std::string(kArchiveDiskFull) : error.message();
}

AppError job_memory_error(const Job& job, AppError error) {
  return memory_needed_for(std::move(error), fmt::format("the {} job", job_kind_to_sql(job.kind)));
}

// Differs from job_failure_text only in the full-disk wording, which has no capital or final
// period so it can sit inside a sentence; other messages pass through unchanged.
std::string job_failure_clause(const AppError& error) {
  return store::archive_disk_full(error) ? std::string(kArchiveDiskFullClause) : error.message();
}

store::ProcessedBy new_processed_by(const OutboundPermit& permit,
                                    std::optional<std::string_view> model, int64_t at,
                                    const std::optional<Usage>& usage) {
  store::ProcessedBy entry;
  entry.vendor = permit.vendor;
  entry.payload = permit.payload;
  entry.purpose = permit.purpose;
  entry.at = at;
  if (model) entry.model = std::string(*model);
  // Count and unit are set together or not at all, so a count is not recorded without its unit.
  if (usage) {
    entry.units = usage->count;
    entry.unit_kind = usage->unit_kind;
  }
  return entry;
}

Status set_document_status(store::Connection& conn, std::string_view doc_id,
                           store::DocumentStatus status, std::optional<std::string_view> error,
                           const Clock& clock) {
  // The error column is rewritten on each call, so passing none clears the text of an earlier
  // failure, and updated_at is set even when the status is unchanged.
  BM_TRY(auto st, conn.cached(
                      "UPDATE documents SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1"));
  st.bind_all(doc_id, store::to_text(status), error, clock.now_ms());
  return st.run();
}

NewJob new_sync_job(std::string_view source_id, std::string_view display_name) {
  NewJob job;
  job.kind = JobKind::Sync;
  job.source_id = std::string(source_id);
  job.label = fmt::format("Checking your {} for new notes", display_name);
  job.unit = "notes";
  job.priority = 10;
  return job;
}

NewJob new_fetch_job(std::string_view doc_id, std::string_view source_id, std::string_view title,
                     bool inq_source) {
  NewJob job;
  job.kind = JobKind::Fetch;
  job.doc_id = std::string(doc_id);
  job.source_id = std::string(source_id);
  job.label = fmt::format("Fetching “{}”", title);
  job.unit = inq_source ? "stroke batches" : "bytes";
  job.priority = 5;
  return job;
}

}  // namespace bm::jobs
