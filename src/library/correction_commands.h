// The user's corrections of single lines and the names given to speaker
// labels. A correction keeps the text from before the first one (so it can
// be reverted) and is written with its line in one transaction; the note is
// then re-indexed at once so search finds the corrected words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "search/chunker_slot.h"
#include "store/archive_db.h"

namespace bm::library {

// Re-indexes one note with the workers' chunker, in a transaction of its own,
// and recounts; does nothing while the slot is empty. The chunk count.
Result<size_t> refresh_document_index(store::Connection& conn, const search::ChunkerSlot& slot,
                                      std::string_view doc_id);

// null. The text is trimmed of Unicode white space; the line becomes the
// user's ("human"). A missing line is the Db error of an empty result. A
// failing index refresh is the answer while the correction stays.
Result<Json> segment_edit(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                          int64_t ord, std::string_view text);
// true when a correction was undone: the line takes back the text from
// before the first correction, origin "apple-vision"; false when there was
// none.
Result<Json> segment_revert(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                            int64_t ord);

// Without a note: every name given anywhere, once each, without regard to
// case. With one: each label of its lines in order of first use, with its
// display name.
Result<Json> speakers_list(store::ArchiveDb& db, std::optional<std::string_view> doc_id);
// null. A blank name removes the label's name; the lines never change. The
// note is re-indexed, since its chunks carry the names of their speakers.
Result<Json> speaker_rename(store::ArchiveDb& db, const search::ChunkerSlot& slot, std::string_view doc_id,
                            std::string_view label, std::string_view name);

}  // namespace bm::library
