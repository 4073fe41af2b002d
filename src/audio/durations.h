// A recording's duration: what its audio decodes to, written when it is
// missing (from its waveform file) or whenever it is decoded.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::audio {

// Seconds to whole ms, halves away from zero, saturating at the limits of
// int64 (a non-finite value gives 0). The one rounding for every duration
// read from decoded audio or from a waveform file's seconds.
int64_t duration_ms_of_seconds(double seconds);

// The duration of decoded 16 kHz samples: the seconds a waveform drawn
// from them states, in ms by the rule above.
int64_t decoded_duration_ms(size_t samples);

// Sets duration_ms where it is missing or 0; a duration below 1 changes
// nothing. True when a row changed. The caller holds the archive lock.
Result<bool> backfill_duration_ms(store::Connection& conn, const std::string& doc_id,
                                  int64_t duration_ms);

// Sets duration_ms to what the recording was just decoded to, replacing a
// length its headers claimed (a truncated file keeps its whole length in
// them) or nothing. A duration below 1 changes nothing. True when a row
// changed. The caller holds the archive lock.
Result<bool> record_decoded_duration(store::Connection& conn, const std::string& doc_id,
                                     int64_t duration_ms);

}  // namespace bm::audio
