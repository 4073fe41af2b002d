// Launch repair of audio notes whose duration was never written although their
// waveform file, which carries it, exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::app {

// The duration in ms a waveform file's 24-byte head announces; none when the
// head is short, not a version-1 "BMPK" head, or its seconds are not finite
// and positive.
std::optional<int64_t> duration_from_peaks_header(std::span<const uint8_t> head);

// Returns how many notes got their duration.
Result<int64_t> repair_missing_durations(store::ArchiveDb& db,
                                         const std::filesystem::path& media_dir);

}  // namespace bm::app
