// ink_convert: the front end's request to convert (or re-convert) one
// handwritten note. The job it queues takes its tier from the settings when
// it runs; the tier given here is only logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/documents.h"
#include "store/settings.h"

namespace bm::ink {

// The tier's name in log lines ("Auto", "VendorOnly", ...).
std::string_view ink_tier_log_name(store::InkTier tier);

// Why a note of this modality cannot be converted as handwriting, naming what
// it is ("That note is a recording, not handwriting.", or a typed note);
// empty for ink.
std::string_view not_handwriting_text(store::Modality modality);

// Checks the note (NotFound; not_handwriting_text for a note that is not
// ink) and queues an "ink-convert" job for it with
// no payload; answers the job's id. Takes the archive lock.
Result<std::string> ink_convert(store::ArchiveDb& db, std::string_view doc_id, std::optional<store::InkTier> tier);

}  // namespace bm::ink
