// Waveform bookkeeping the queue needs: the resolution rule and the 24-byte
// header it is judged by, the survey of stored waveforms below the rule, and
// the mark a document carries when its recording could not be drawn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "jobs/job_clock.h"
#include "store/archive_db.h"

namespace bm::jobs {

struct PeaksHeader {
  double duration_s = 0;
  uint32_t sample_rate = 0;
  uint32_t buckets = 0;
};

// The header when the bytes hold at least 24, the magic "BMPK", version 1
// and a finite duration above 0; none otherwise.
std::optional<PeaksHeader> parse_peaks_header(std::string_view bytes);

// The drawing rule's resolution: 8 buckets a second, between 2048 and
// 262144 (2048 for a duration of 0). The waveform writer draws with it.
int64_t waveform_time_buckets(double duration_s);

// The rule as a header can be judged by: waveform_time_buckets, never more
// than the samples the header's duration and rate give.
int64_t waveform_target_buckets(double duration_s, uint32_t sample_rate);

bool is_stale_waveform(const PeaksHeader& header);

// The live audio documents with media whose waveform file reads as stale,
// in query order. Reads the archive under the lock and the files without it;
// an unreadable file leaves its document out.
Result<std::vector<std::string>> list_stale_waveforms(store::ArchiveDb& db,
                                                      const std::filesystem::path& media_dir);

// Stores why a waveform could not be drawn (none clears it) and updated_at;
// an unknown document changes nothing.
Status set_peaks_error(store::Connection& conn, std::string_view doc_id,
                       std::optional<std::string_view> error, const Clock& clock = system_clock());

}  // namespace bm::jobs
