// What an audio file's headers and tags say about it without decoding any
// audio: the duration a container states and the recording date its tags hold.
// The stated duration stands only until the recording is first decoded, whose
// length replaces it (a cut file's headers still count the whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace bm::ingest {

struct AudioProbe {
  std::optional<int64_t> duration_ms;   // only from a stated frame count and rate
  std::optional<int64_t> capture_ms;    // Unix ms from a date-like tag
};

// Never fails: an unreadable or unknown file gives an empty probe. Reads
// headers and tag blocks only, never the audio stream.
AudioProbe probe_audio_file(const std::filesystem::path& path);

}  // namespace bm::ingest
