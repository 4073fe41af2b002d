// Reading waveform headers and finding the waveforms drawn at a lower
// resolution than the current rule.
#include "jobs/waveform_survey.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

namespace bm::jobs {

namespace {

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

std::optional<std::string> read_head(const std::filesystem::path& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

}  // namespace

std::optional<PeaksHeader> parse_peaks_header(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(0, 4) != "BMPK" || bytes[4] != 1) return std::nullopt;
  PeaksHeader h;
  h.duration_s = read_le<double>(bytes.data() + 8);
  h.sample_rate = read_le<uint32_t>(bytes.data() + 16);
  h.buckets = read_le<uint32_t>(bytes.data() + 20);
  if (!std::isfinite(h.duration_s) || h.duration_s <= 0) return std::nullopt;
  return h;
}

int64_t waveform_time_buckets(double duration_s) {
  return static_cast<int64_t>(std::clamp(std::ceil(duration_s * 8.0), 2048.0, 262144.0));
}

int64_t waveform_target_buckets(double duration_s, uint32_t sample_rate) {
  double samples = std::floor(duration_s * static_cast<double>(sample_rate));
  // Compared as doubles: a hostile header's duration can exceed any integer.
  return static_cast<int64_t>(
      std::min(samples, static_cast<double>(waveform_time_buckets(duration_s))));
}

bool is_stale_waveform(const PeaksHeader& header) {
  return static_cast<int64_t>(header.buckets) <
         waveform_target_buckets(header.duration_s, header.sample_rate);
}

std::optional<std::filesystem::path> media_file_path(const std::filesystem::path& media_dir,
                                                     std::string_view sha, std::string_view ext) {
  // The hash comes from the archive; only hex digits may become a file name.
  bool hex = !sha.empty() && std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return std::nullopt;
  std::string folder = sha.size() >= 2 ? std::string(sha.substr(0, 2)) : "00";
  return media_dir / folder / (std::string(sha) + "." + std::string(ext));
}

Result<std::vector<std::string>> list_stale_waveforms(store::ArchiveDb& db,
                                                      const std::filesystem::path& media_dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto lock = db.lock();
    BM_TRY(auto st, lock->cached(
                        "SELECT id, peaks_sha FROM documents\n"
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
    auto path = media_file_path(media_dir, peaks_sha, kPeaksExtension);
    if (!path) continue;
    auto head = read_head(*path, 24);
    if (!head) continue;
    auto header = parse_peaks_header(*head);
    if (header && is_stale_waveform(*header)) stale.push_back(id);
  }
  return stale;
}

Status set_peaks_error(store::Connection& conn, std::string_view doc_id,
                       std::optional<std::string_view> error, const Clock& clock) {
  BM_TRY(auto st,
         conn.cached("UPDATE documents SET peaks_error = ?2, updated_at = ?3 WHERE id = ?1"));
  st.bind_all(doc_id, error, clock.now_ms());
  return st.run();
}

}  // namespace bm::jobs
