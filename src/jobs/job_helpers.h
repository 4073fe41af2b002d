// Small helpers job bodies and commands share: the free-text error, the words
// a failure is shown with, the processing-ledger entry of work that went to
// an outside service, and a document's processing status. No state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::jobs {

// The Msg error holding its own copy of the text.
AppError app_error_msg(std::string_view text);

// What a failed job shows for its error (its row, its note, its source): the
// error's own message, except that the archive's disk being full, which
// SQLite words as a bare "database or disk is full", says which disk is full
// and what to do.
std::string job_failure_text(const AppError& error);
// The same as a clause inside a longer text ("...the sync stopped: {}.").
std::string job_failure_clause(const AppError& error);
// The error a job ended with, naming the job ("the sync job") as what
// needed memory when memory ran out.
AppError job_memory_error(const Job& job, AppError error);
inline constexpr std::string_view kArchiveDiskFull =
    "The disk that holds the archive is full. Free some space on it, then run this again.";
inline constexpr std::string_view kArchiveDiskFullClause =
    "the disk that holds the archive is full; free some space on it";

// The permission a cloud request carries: what leaves the machine, why, and
// the id of the vendor that receives it ("deepgram", "anthropic", ...).
struct OutboundPermit {
  std::string payload;
  std::string purpose;
  std::string vendor;
};

// How much was sent, counted in `unit_kind` ("characters", ...).
struct Usage {
  std::string unit_kind;
  int64_t count = 0;
};

// The ledger entry of one request under `permit`; does not read the clock.
store::ProcessedBy new_processed_by(const OutboundPermit& permit,
                                    std::optional<std::string_view> model, int64_t at,
                                    const std::optional<Usage>& usage);

// Sets status, error (NULL when none) and updated_at; an unknown id changes
// nothing and is no error. The caller holds the archive lock.
Status set_document_status(store::Connection& conn, std::string_view doc_id,
                           store::DocumentStatus status, std::optional<std::string_view> error,
                           const Clock& clock = system_clock());

// The sync job of a source: "Checking your {display name} for new notes",
// unit "notes", priority 10.
NewJob new_sync_job(std::string_view source_id, std::string_view display_name);
// The fetch job of a document: "Fetching “{title}”", unit "stroke batches" for
// an inq source and "bytes" otherwise, priority 5.
NewJob new_fetch_job(std::string_view doc_id, std::string_view source_id, std::string_view title,
                     bool inq_source);

}  // namespace bm::jobs
