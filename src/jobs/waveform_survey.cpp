// Reading waveform headers and finding the waveforms drawn at a lower
// resolution than the current rule.
#include "jobs/waveform_survey.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "store/media_store.h"

namespace bm::jobs {

namespace {

// Judges stored waveform files by their headers against the current resolution rule, and records
// drawing failures on documents. The survey copies ids and file hashes from the archive, then
// parses each file's header and compares its bucket count with the target. It skips documents
// carrying the error that set_peaks_error stores, so clearing that mark makes a document eligible
// again.
template <typename T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    auto* b = reinterpret_cast<unsigned char*>(&v);
    std::reverse(b, b + sizeof v);
  }
  return v;
}

}  // namespace

std::optional<PeaksHeader> parse_peaks_header(std::string_view bytes) {
  // The size test comes first, as it keeps the reads at offsets 4, 8, 16 and 20 inside the bytes.
  if (bytes.size() < 24 || bytes.substr(0, 4) != "BMPK" || bytes[4] != 1) return std::nullopt;
  PeaksHeader h;
  h.duration_s = read_le<double>(bytes.data() + 8);
  h.sample_rate = read_le<uint32_t>(bytes.data() + 16);
  h.buckets = read_le<uint32_t>(bytes.data() + 20);
  if (!std::isfinite(h.duration_s) || h.duration_s <= 0) return std::nullopt;
  return h;
}

int64_t waveform_time_buckets(double duration_s) {
  // Clamped while still a double, since casting a value beyond int64 is undefined. 10 s gives 80,
  // raised to 2048; 600 s gives 4800; 40,000 s gives 320,000, cut to 262,144.
  return static_cast<int64_t>(std::clamp(std::ceil(duration_s * 8.0), 2048.0, 262144.0));
}

int64_t waveform_target_buckets(double duration_s, uint32_t sample_rate) {
  // 0.1 s at 8000 Hz has 800 samples, so the target is 800 rather than 2048; otherwise a file with
  // one bucket per sample would always read as stale. A rate of 0 gives a target of 0, which no
  // header falls below.
  double samples = std::floor(duration_s * static_cast<double>(sample_rate));
  // Compared as doubles: a hostile header's duration can exceed any integer.
  return static_cast<int64_t>(
      std::min(samples, static_cast<double>(waveform_time_buckets(duration_s))));
}

bool is_stale_waveform(const PeaksHeader& header) {
  return static_cast<int64_t>(header.buckets) <
         waveform_target_buckets(header.duration_s, header.sample_rate);
}

Result<std::vector<std::string>> list_stale_waveforms(store::ArchiveDb& db,
                                                      const std::filesystem::path& media_dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The block ends the statement and the lock before any file is read. INDEXED BY makes SQLite
    // refuse the query if that index cannot serve it, so the conditions and the index must change
    // together.
    auto lock = db.lock();
    // Read from the index that holds exactly these rows (and both columns),
    // not through the trash index and a row look-up per live note.
    BM_TRY(auto st, lock->cached(
                        "SELECT id, peaks_sha FROM documents INDEXED BY ix_doc_waveforms\n"
                        "          WHERE modality = 'audio'\n"
                        "            AND deleted_at IS NULL\n"
                        "            AND media_sha IS NOT NULL\n"
                        "            AND media_ext IS NOT NULL\n"
                        "            AND peaks_sha IS NOT NULL\n"
                        "            AND peaks_error IS NULL"));
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      rows.emplace_back(st.col_text(0), st.col_text(1));
    }
  }
  std::vector<std::string> stale;
  for (const auto& [id, peaks_sha] : rows) {
    auto head = store::read_peaks_header(media_dir, peaks_sha);
    if (!head) continue;
    auto header = parse_peaks_header(
        std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
    // A file whose bytes are no valid header is left out too, not reported as stale.
    if (header && is_stale_waveform(*header)) stale.push_back(id);
  }
  return stale;
}

Status set_peaks_error(store::Connection& conn, std::string_view doc_id,
                       std::optional<std::string_view> error, const Clock& clock) {
  BM_TRY(auto st,
         conn.cached("UPDATE documents SET peaks_error = ?2, updated_at = ?3 WHERE id = ?1"));
  // updated_at moves on every call that finds the document, including one that clears the error.
  st.bind_all(doc_id, error, clock.now_ms());
  return st.run();
}

}  // namespace bm::jobs
