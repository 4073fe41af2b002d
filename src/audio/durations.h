// Filling a recording's missing duration once it is known (from its waveform
// file or its decoded audio).
#pragma once

#include <cstdint>
#include <string>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::audio {

// Sets duration_ms where it is missing or 0; a duration below 1 changes
// nothing. True when a row changed. The caller holds the archive lock.
Result<bool> backfill_duration_ms(store::Connection& conn, const std::string& doc_id,
                                  int64_t duration_ms);

}  // namespace bm::audio
