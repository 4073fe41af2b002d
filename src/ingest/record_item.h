// The one place where a listed note becomes archive state: exclusions,
// folder duplicates, the document row, media and lines the item already
// carries, and the next piece of work (a fetch, or the transcription or
// conversion of media that is there). Runs inside the caller's transaction
// with the archive lock held, and makes no network request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/app_error.h"
#include "ingest/source_adapter.h"
#include "jobs/job.h"
#include "store/archive_db.h"
#include "store/sources.h"

namespace bm::ingest {

struct RecordOutcome {
  std::optional<std::string> doc_id;
  int64_t recorded = 0;      // inserted, refreshed or given work now
  int64_t fetch_queued = 0;  // a fetch job was queued
  int64_t skipped = 0;       // the user excluded it
};

// "{kind}|{doc id}" for each queued or running job that names a document.
using ActiveJobKeys = std::unordered_set<std::string>;

std::string job_key(jobs::JobKind kind, std::string_view doc_id);

// Reads the keys under the archive lock; callers take them before their
// transaction, so jobs queued meanwhile are not seen.
Result<ActiveJobKeys> active_job_keys(store::ArchiveDb& db);
Result<ActiveJobKeys> active_job_keys(store::Connection& conn);

// Records one item of `source`. The key of every job it queues is added to
// `keys`, so a later item of the same batch that resolves to the same
// document (a copy of a file under another name) queues nothing twice.
// Database failures come back unchanged; the caller's transaction is then
// for the caller to roll back.
Result<RecordOutcome> record_remote_item(store::Connection& conn, const store::Source& source,
                                         const RemoteItem& item, ActiveJobKeys& keys);

// The job that turns the document's stored media into text: transcribe for
// audio, ink-convert for ink, nothing for text or when such a job is live.
// `item` describes the document (modality, title, duration, page count).
// The queued job's key is added to `keys`.
Status queue_follow_up_job(store::Connection& conn, std::string_view source_id,
                           std::string_view doc_id, const RemoteItem& item,
                           ActiveJobKeys& keys);

// The latest sighting of a path wins: a path names one document at a time.
Status record_document_location(store::Connection& conn, std::string_view doc_id,
                                 std::string_view source_id, std::string_view path);

Status move_document_to_source(store::Connection& conn, std::string_view doc_id,
                               std::string_view source_id);

}  // namespace bm::ingest
