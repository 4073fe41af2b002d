// Reads each candidate's waveform head outside the archive lock and writes
// durations one note at a time, so one failure does not stop the others.
#include "app/duration_repair.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio/durations.h"
#include "core/log.h"
#include "store/media_store.h"

namespace bm::app {

std::optional<int64_t> duration_from_peaks_header(std::span<const uint8_t> head) {
  if (head.size() < 24 || std::memcmp(head.data(), "BMPK", 4) != 0 || head[4] != 1)
    return std::nullopt;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(head[8 + i]) << (8 * i);
  double seconds;
  std::memcpy(&seconds, &bits, sizeof seconds);
  if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
  double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (ms >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

Result<int64_t> repair_missing_durations(store::ArchiveDb& db,
                                         const std::filesystem::path& media_dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto lock = db.lock();
    BM_TRY(auto st, lock->prepare(
                        "SELECT id, peaks_sha FROM documents WHERE modality = 'audio' AND "
                        "deleted_at IS NULL AND peaks_sha IS NOT NULL AND "
                        "(duration_ms IS NULL OR duration_ms = 0)"));
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      rows.emplace_back(st.col_text(0), st.col_text(1));
    }
  }
  int64_t count = 0;
  for (const auto& [doc, sha] : rows) {
    auto head = store::read_peaks_header(media_dir, sha);
    if (!head) continue;
    auto ms = duration_from_peaks_header(*head);
    if (!ms) continue;
    auto lock = db.lock();
    auto changed = audio::backfill_duration_ms(*lock, doc, *ms);
    if (!changed) {
      log::get("brindlemoor.app.setup")
          ->warn("could not repair the duration doc={} error={}", doc, changed.error().message());
      continue;
    }
    if (*changed) ++count;
  }
  return count;
}

}  // namespace bm::app
