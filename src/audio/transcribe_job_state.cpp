// Row state of transcription jobs.
#include "audio/transcribe_job_state.h"

#include "jobs/job_helpers.h"
#include "jobs/queue.h"

namespace bm::audio {

namespace {

// The state as stored; a missing row is the error of a query that returned no row.
Result<std::string> read_state_text(store::Connection& conn, std::string_view job_id) {
  BM_TRY(auto st, conn.cached("SELECT state FROM jobs WHERE id=?1"));
  st.bind(1, job_id);
  BM_TRY(bool row, st.step());
  if (!row) return fail(AppError::db("Query returned no rows"));
  return st.col_text(0);
}

}  // namespace

Status job_still_running(store::Connection& conn, std::string_view job_id) {
  BM_TRY(std::string state, read_state_text(conn, job_id));
  // Any state but running ends the job as cancelled, even done or failed.
  if (state != "running") return fail(AppError::cancelled());
  return {};
}

Status mark_document_processing(store::ArchiveDb& db, std::string_view doc_id) {
  auto lock = db.lock();
  return jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Processing, std::nullopt);
}

Status record_transcribe_failure(store::ArchiveDb& db, const jobs::Job& job, const AppError& error) {
  auto lock = db.lock();
  BM_TRY(store::Transaction tx, lock->begin());
  // Read inside the transaction, so the branch taken and the rows written rest on the same state;
  // a missing row returns here with nothing changed.
  BM_TRY(std::string state, read_state_text(*lock, job.id));
  const std::string doc_id = job.doc_id.value_or("");
  // A cancelled row wins over whatever error the body returned: if an upload fails after the
  // cancel, the note still goes back to queued and the error text is not stored. A row still
  // running counts as cancelled only when the error itself is Cancelled.
  if (state == "cancelled" || (state == "running" && error.is(ErrorKind::Cancelled))) {
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Cancelled, std::nullopt));
    BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Queued, std::nullopt));
  } else if (state == "running") {
    // One text serves both the job row and the note, so the two show the same reason.
    const std::string text = jobs::job_failure_text(error);
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Failed, text));
    BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Failed, text));
  }
  return tx.commit();
}

}  // namespace bm::audio
