// transcribe_document and transcribe_documents.
#include "audio/transcribe_commands.h"

#include <fmt/format.h>

#include "jobs/job.h"
#include "jobs/queue.h"

namespace bm::audio {

namespace {

// Used only when the caller names no priority; an explicit 0 is kept, because value_or replaces an
// absent value and not a zero.
constexpr int64_t kSingleNotePriority = 10;

}  // namespace

std::string_view not_a_recording_text(store::Modality modality) {
  switch (modality) {
    case store::Modality::Ink:
      return "This is a handwritten note. Handwriting goes through the ink cascade, not through transcription.";
    case store::Modality::Text:
      return "This is a typed note. It has no recording to transcribe.";
    case store::Modality::Audio:
      break;
  }
  return {};
}

Result<std::string> queue_transcription(store::Connection& conn, const store::Document& doc,
                                        int64_t priority) {
  // Neither the modality nor the lock is checked here: both commands pass a document that
  // recording_to_transcribe has accepted, under a lock they already hold.
  jobs::NewJob job;
  job.kind = jobs::JobKind::Transcribe;
  job.doc_id = doc.id;
  job.source_id = doc.source_id;
  job.label = fmt::format("Transcribing {}", doc.title);
  // Integer division drops the part second, so 61900 ms gives 61; without a duration the total
  // stays unset.
  if (doc.duration_ms) job.total = *doc.duration_ms / 1000;
  job.unit = "seconds of audio";
  job.priority = priority;
  return jobs::enqueue_job(conn, job);
}

namespace {

// The note of that id, when it is a recording; both commands refuse anything
// else the same way.
Result<store::Document> recording_to_transcribe(store::Connection& conn, const std::string& doc_id) {
  BM_TRY(store::Document doc, store::get_document(conn, doc_id));
  // Refusing before queue_transcription runs means a refused note never gets a job row.
  if (doc.modality != store::Modality::Audio) return fail(AppError::msg(std::string(not_a_recording_text(doc.modality))));
  return doc;
}

}  // namespace

Result<Json> transcribe_document(store::ArchiveDb& db, const std::string& doc_id,
                                 std::optional<int64_t> priority) {
  // Held from the lookup through the enqueue, so the job is built from the document just checked.
  auto lock = db.lock();
  BM_TRY(store::Document doc, recording_to_transcribe(*lock, doc_id));
  BM_TRY(std::string id, queue_transcription(*lock, doc, priority.value_or(kSingleNotePriority)));
  return Json(std::move(id));
}

Result<Json> transcribe_documents(store::ArchiveDb& db, const std::vector<std::string>& doc_ids) {
  auto lock = db.lock();
  BM_TRY(store::Transaction tx, lock->begin());
  Json ids = Json::array();
  // Any failure returns before the commit, which drops the jobs already queued in this loop. An
  // empty list commits nothing and answers an empty array; a repeated id is not filtered here and
  // goes through both steps again.
  for (const auto& doc_id : doc_ids) {
    BM_TRY(store::Document doc, recording_to_transcribe(*lock, doc_id));
    BM_TRY(std::string id, queue_transcription(*lock, doc, 0));
    ids.push_back(std::move(id));
  }
  BM_TRY_STATUS(tx.commit());
  return ids;
}

}  // namespace bm::audio
