// The waveform file ("bmpk"): per bucket of time the lowest and highest
// sample as 16-bit values, after a 24-byte header that also records the
// recording's length. Drawn from 16 kHz samples; stored in the media store
// under its content hash, which the document row holds in peaks_sha.
//
//   0 "BMPK" | 4 version 1 | 5..7 bytes 1, 1, 0 | 8 seconds (f64) |
//   16 sample rate 16000 (u32) | 20 bucket count B (u32) | 24 B × (min, max) i16
// All numbers little-endian; the file is exactly 24 + 4·B bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"
#include "store/media_store.h"

namespace bm::audio {

// min(n, the drawing rule's target for n / 16000 seconds), at least 1.
uint32_t waveform_bucket_count(uint64_t samples);

// The whole file for 16 kHz mono samples. NaN samples are left out of their
// bucket; a bucket with nothing else reads (0, 0).
std::string encode_waveform_peaks(std::span<const float> samples);

// Draws the file and stores it under the extension "bmpk"; the media store's
// errors pass through. Identical samples give the same hash, stored once.
Result<store::StoredMedia> compute_waveform_peaks(const std::filesystem::path& media_dir,
                                                  std::span<const float> samples);

// Points the document at its waveform and sets updated_at; the number of
// rows changed (0 for an unknown document).
Result<int64_t> update_document_peaks(store::Connection& conn, std::string_view doc_id,
                                      std::string_view peaks_sha,
                                      const jobs::Clock& clock = jobs::system_clock());

// update_document_peaks under the archive lock; with `decoded_ms`, the
// length the same decode measured is written in the same commit, so the note
// never shows its new waveform beside the length its headers claimed.
Result<int64_t> store_peaks_locked(store::ArchiveDb& db, std::string_view doc_id,
                                   std::string_view peaks_sha,
                                   const jobs::Clock& clock = jobs::system_clock(),
                                   std::optional<int64_t> decoded_ms = std::nullopt);

}  // namespace bm::audio
