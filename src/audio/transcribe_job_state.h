// The transcription job's reads and writes of its own row and its note's
// status: whether the row still runs (how a cancel from the queue reaches a
// running job), the note marked processing, and the close of a failed job.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "jobs/job.h"
#include "store/archive_db.h"

namespace bm::audio {

// Success while the row's state is "running"; any other state is Cancelled;
// a missing row is the Db error of a query that returned no row. The caller
// holds the archive lock.
Status job_still_running(store::Connection& conn, std::string_view job_id);

// The note becomes "processing" with no error (takes the archive lock).
Status mark_document_processing(store::ArchiveDb& db, std::string_view doc_id);

// Closes the row of a failed body in one transaction (takes the archive
// lock): cancelled, with the note back to "queued", when the row was
// cancelled or the error is Cancelled; failed with the error's message, the
// note "failed" with it, while the row still runs; untouched otherwise.
Status record_transcribe_failure(store::ArchiveDb& db, const jobs::Job& job, const AppError& error);

}  // namespace bm::audio
