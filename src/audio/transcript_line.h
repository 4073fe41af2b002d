// A timed line as a transcription provider returns it for one uploaded piece;
// its times are relative to the start of that piece until the job merges them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bm::audio {

struct TranscriptLine {
  std::string text;                   // trimmed, never empty
  std::optional<std::string> speaker;  // "Speaker {n}" where the provider tells speakers apart
  std::optional<float> confidence;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const TranscriptLine&) const = default;
};

}  // namespace bm::audio
