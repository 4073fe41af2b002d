// Reading aloud with the voices of this machine, through the helper's
// "speak" subcommand: a note rendered into the media store with the moment
// each line starts (the helper's word marks, UTF-16 offsets into the text it
// was given, mapped back to lines), the list of voices, and a spoken preview.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/word_timing.h"
#include "core/app_error.h"
#include "core/json.h"
#include "store/media_store.h"

namespace bm::audio {

struct Voice {
  std::string id;
  std::string name;
  std::string language;
  int64_t quality = 0;
  int64_t gender = 0;
  bool novelty = false;
  bool personal = false;
};
Json voice_to_json(const Voice& v);

struct MacReading {
  store::StoredMedia media;  // the WAV, extension "wav"
  int64_t ms = 0;            // always > 0
  std::vector<LineStart> starts;
};

// The helper renders within ten minutes by itself; past this it is killed.
inline constexpr std::chrono::minutes kRenderLimit{30};
// The preview speaks for at most two minutes by itself.
inline constexpr std::chrono::seconds kPreviewLimit{150};
inline constexpr std::string_view kPreviewSentence = "The quick brown fox jumps over the lazy dog.";

// Each line's text and a line feed go to "speak render"; the first mark that
// falls inside a line gives its start. The WAV is checked (a 16-bit WAV and
// a reading longer than 0 ms) before it goes into the media store. Once
// `cancel` is set the helper is killed and the reading fails with Cancelled.
Result<MacReading> speak_on_mac(const std::filesystem::path& helper, const std::filesystem::path& media,
                                const std::optional<std::string>& voice, std::span<const ReadingLine> lines,
                                std::chrono::milliseconds limit = kRenderLimit,
                                const std::atomic<bool>* cancel = nullptr);

// The installed voices in the helper's order.
Result<std::vector<Voice>> voices_list(const std::filesystem::path& helper);
// Speaks the sample (the default sentence when none) and answers when done;
// once `cancel` is set the helper is killed and it fails with Cancelled.
Status voice_preview(const std::filesystem::path& helper, const std::string& voice,
                     const std::optional<std::string>& sample, const std::atomic<bool>* cancel = nullptr);

}  // namespace bm::audio
