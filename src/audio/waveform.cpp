// Drawing the waveform file in one pass over the samples. The bucket count
// comes from the same rule the waveform survey judges stored files by, so a
// file drawn here is never redrawn as out of date.
#include "audio/waveform.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/durations.h"
#include "audio/sample16.h"
#include "jobs/waveform_survey.h"

namespace bm::audio {
namespace {

// Samples are reduced to a minimum and maximum per bucket, packed behind a fixed header, and
// handed to the media store, whose hash is then written to the document row. Drawing needs no
// database, so only the last step takes the archive lock. The bucket count is worked out once per
// file and sets both the file's size and the bounds of each bucket.
constexpr uint32_t kRate = 16000;

template <typename T>
void put_le(std::string& out, size_t at, T v) {
  // The bytes are copied in host order, so a big-endian build must fail here rather than write a
  // swapped file.
  static_assert(std::endian::native == std::endian::little, "the file is little-endian");
  std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

uint32_t waveform_bucket_count(uint64_t samples) {
  const double seconds = static_cast<double>(samples) / kRate;
  const auto target = static_cast<uint64_t>(jobs::waveform_time_buckets(seconds));
  // Capped at the sample count so that each bucket has a sample of its own; the floor of 1 gives
  // an empty recording one bucket.
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min(samples, target)));
}

std::string encode_waveform_peaks(std::span<const float> samples) {
  const uint64_t n = samples.size();
  const uint32_t buckets = waveform_bucket_count(n);
  std::string out(24 + 4 * static_cast<size_t>(buckets), '\0');
  std::memcpy(out.data(), "BMPK\x01\x01\x01\x00", 8);
  put_le<double>(out, 8, static_cast<double>(n) / kRate);
  put_le<uint32_t>(out, 16, kRate);
  put_le<uint32_t>(out, 20, buckets);
  for (uint64_t i = 0; i < buckets; ++i) {
    // Each bucket starts where the one before it ends. Ten samples in four buckets split as 0–2,
    // 2–5, 5–7 and 7–10, with the upper bound left out.
    const uint64_t first = n * i / buckets;
    const uint64_t last = std::min(n, std::max(n * (i + 1) / buckets, first + 1));
    // Starting from the infinities lets the first real sample replace both, and leaves lo above hi
    // when none does.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (uint64_t k = first; k < last; ++k) {
      const float v = samples[k];
      // NaN fails both comparisons and so never counts.
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    if (lo > hi) lo = hi = 0;  // nothing but NaN, or no samples at all
    put_le<int16_t>(out, 24 + 4 * i, sample_to_i16(lo));
    put_le<int16_t>(out, 26 + 4 * i, sample_to_i16(hi));
  }
  return out;
}

Result<store::StoredMedia> compute_waveform_peaks(const std::filesystem::path& media_dir,
                                                  std::span<const float> samples) {
  return store::store_media_bytes(media_dir, encode_waveform_peaks(samples), store::kPeaksExt);
}

Result<int64_t> update_document_peaks(store::Connection& conn, std::string_view doc_id,
                                      std::string_view peaks_sha, const jobs::Clock& clock) {
  BM_TRY(auto st,
         conn.cached("UPDATE documents SET peaks_sha=?2, updated_at=?3 WHERE id=?1"));
  st.bind_all(doc_id, peaks_sha, clock.now_ms());
  BM_TRY_STATUS(st.run());
  // Reads the count of the statement just run on this connection, so the caller must keep other
  // writers off it until this returns.
  return conn.changes();
}

Result<int64_t> store_peaks_locked(store::ArchiveDb& db, std::string_view doc_id,
                                   std::string_view peaks_sha, const jobs::Clock& clock,
                                   std::optional<int64_t> decoded_ms) {
  auto lock = db.lock();
  // A single UPDATE needs no explicit transaction.
  if (!decoded_ms) return update_document_peaks(*lock, doc_id, peaks_sha, clock);
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY(int64_t changed, update_document_peaks(*lock, doc_id, peaks_sha, clock));
  BM_TRY_STATUS(record_decoded_duration(*lock, std::string(doc_id), *decoded_ms));
  // Reached only when both writes succeeded; an error in either returns before the commit.
  BM_TRY_STATUS(tx.commit());
  return changed;
}

}  // namespace bm::audio
