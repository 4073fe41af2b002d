// The built-in sample notes: four fictional notes of every kind (a welcome
// text, an interview recording with its transcript, a handwritten page with
// its lines, a chapter of prose) under the source "sample". Loading is
// repeatable: it restores trashed or purged samples under their fixed ids and
// writes nothing when all of them are live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/chunker_slot.h"
#include "store/archive_db.h"
#include "store/segments.h"

namespace bm::library {

inline constexpr const char* kSampleSourceId = "sample";

struct SamplePageLine {
  std::string text;
  store::BBox bbox;
  std::optional<float> confidence;
};

struct SamplePage {
  std::string image;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<SamplePageLine> lines;
};

struct SampleAudioLine {
  int64_t t_start_ms = 0;
  int64_t t_end_ms = 0;
  std::string speaker;
  std::string text;
};

struct SampleNote {
  std::string id;
  std::string title;
  std::string modality;  // checked when loading: "text", "audio" or "ink"
  int64_t minutes_ago = 0;
  std::vector<std::string> lines;
  std::vector<SampleAudioLine> segments;
  std::optional<SamplePage> page;
  std::optional<std::string> media;
  std::optional<int64_t> duration_ms;
};

// Reads a sample set: {"notes": [...]}; a repeated member or a missing
// required one is a Json error.
Result<std::vector<SampleNote>> parse_sample_set(std::string_view text);

// Live notes of the sample source.
Result<int64_t> samples_count(store::ArchiveDb& db);

// Loads the built-in set (see the file comment); the live count afterwards.
Result<int64_t> samples_load(store::ArchiveDb& db, const std::filesystem::path& media,
                             const search::ChunkerSlot& slot);

}  // namespace bm::library
