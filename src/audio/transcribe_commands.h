// The two commands that queue transcription from the library: one note with
// an optional priority, or a selection of notes all or nothing. They only
// queue "transcribe" jobs; the transcription worker does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/documents.h"

namespace bm::audio {

// Why a note of this modality has nothing to transcribe (handwriting, typed
// text); empty for audio.
std::string_view not_a_recording_text(store::Modality modality);

// Queues one "transcribe" job for the document ("Transcribing {title}",
// total = whole seconds of its duration when it has one, unit "seconds of
// audio"); answers the job id. The caller holds the archive lock.
Result<std::string> queue_transcription(store::Connection& conn, const store::Document& doc,
                                        int64_t priority);

// Queues at the given priority (10 when none); NotFound "document {id}" for
// an unknown id, and a note that is not a recording is refused with
// not_a_recording_text, queuing nothing. Answers the job id as text.
Result<Json> transcribe_document(store::ArchiveDb& db, const std::string& doc_id,
                                 std::optional<int64_t> priority);

// Queues one job per id at priority 0, in order, in one transaction: the
// first unknown id, or the first note that is not a recording (refused as
// transcribe_document refuses it), leaves no job of the call behind. Answers
// the ids.
Result<Json> transcribe_documents(store::ArchiveDb& db, const std::vector<std::string>& doc_ids);

}  // namespace bm::audio
