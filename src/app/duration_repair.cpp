// Reads each candidate's waveform head outside the archive lock and writes
// durations one note at a time, so one failure does not stop the others.
#include "app/duration_repair.h"

#include <string>
#include <utility>
#include <vector>

#include "audio/durations.h"
#include "core/log.h"
#include "jobs/waveform_survey.h"
#include "store/media_store.h"

namespace bm::app {

std::optional<int64_t> duration_from_peaks_header(std::span<const uint8_t> head) {
  // The same validity rule the waveform survey judges files by.
  auto header = jobs::parse_peaks_header(
      std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  if (!header) return std::nullopt;
  // The rounding a decode's own duration takes, so a note repaired from its
  // waveform gets the duration decoding would have written.
  return audio::duration_ms_of_seconds(header->duration_s);
}

Result<int64_t> repair_missing_durations(store::ArchiveDb& db,
                                         const std::filesystem::path& media_dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto lock = db.lock();
    // The index holds just these rows; without it the planner walks every
    // live note through the trash index, most of a launch at 100,000 notes.
    BM_TRY(auto st, lock->prepare(
                        "SELECT id, peaks_sha FROM documents INDEXED BY ix_doc_missing_duration "
                        "WHERE modality = 'audio' AND "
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
