// Duration backfill of audio notes.
#include "audio/durations.h"

#include "core/clock.h"

namespace bm::audio {

Result<bool> backfill_duration_ms(store::Connection& conn, const std::string& doc_id,
                                  int64_t duration_ms) {
  if (duration_ms < 1) return false;
  BM_TRY(auto st, conn.cached("UPDATE documents SET duration_ms = ?2, updated_at = ?3 "
                              "WHERE id = ?1 AND (duration_ms IS NULL OR duration_ms = 0)"));
  st.bind_all(doc_id, duration_ms, unix_millis_now());
  BM_TRY_STATUS(st.run());
  return conn.changes() > 0;
}

}  // namespace bm::audio
