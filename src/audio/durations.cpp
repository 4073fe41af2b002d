// Duration of audio notes: the backfill from waveform files and the
// decoded length.
#include "audio/durations.h"

#include <cmath>
#include <limits>

#include "audio/resample.h"
#include "core/clock.h"

namespace bm::audio {

int64_t duration_ms_of_seconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (ms >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (ms <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

int64_t decoded_duration_ms(size_t samples) {
  // The waveform file's seconds, computed the same way (audio/waveform.cpp).
  return duration_ms_of_seconds(static_cast<double>(samples) / kTargetRate);
}

namespace {

// One UPDATE of a note's duration and its change time; true when a row
// changed. The statement's WHERE picks the rows the duration replaces.
Result<bool> write_duration(store::Connection& conn, const std::string& doc_id, int64_t duration_ms,
                            std::string_view sql) {
  if (duration_ms < 1) return false;
  BM_TRY(auto st, conn.cached(sql));
  st.bind_all(doc_id, duration_ms, unix_millis_now());
  BM_TRY_STATUS(st.run());
  return conn.changes() > 0;
}

}  // namespace

Result<bool> backfill_duration_ms(store::Connection& conn, const std::string& doc_id,
                                  int64_t duration_ms) {
  return write_duration(conn, doc_id, duration_ms,
                        "UPDATE documents SET duration_ms = ?2, updated_at = ?3 "
                        "WHERE id = ?1 AND (duration_ms IS NULL OR duration_ms = 0)");
}

Result<bool> record_decoded_duration(store::Connection& conn, const std::string& doc_id,
                                     int64_t duration_ms) {
  return write_duration(conn, doc_id, duration_ms,
                        "UPDATE documents SET duration_ms = ?2, updated_at = ?3 "
                        "WHERE id = ?1 AND duration_ms IS NOT ?2");
}

}  // namespace bm::audio
