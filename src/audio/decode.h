// Any audio file of the media store to the one representation every consumer
// works on: 32-bit float samples, one channel, 16,000 a second. Container and
// codec come from FFmpeg; the resampling is our own (audio/resample.h).
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::audio {

struct DecodedAudio {
  std::vector<float> samples;  // mono, 16 kHz, full scale ±1.0; ms = size / 16
  // Every packet decoded, the stream ended normally and every decoded sample
  // was exactly 0.0: digital silence, which is not worth transcribing.
  bool all_zero = false;
};

// The probe hint of a path: its last component's extension, lower-cased
// (ASCII letters only); none for "..", a leading-dot name, no dot, or an
// extension that is not UTF-8.
std::optional<std::string> audio_format_hint(const std::filesystem::path& path);

// Opens the file (a failure is the Io error) and decodes it with its
// extension as the hint.
Result<DecodedAudio> open_audio_file(const std::filesystem::path& path);

// Decodes the first audio stream of a seekable source. The hint helps the
// probe but never forces a container: the content decides. Damaged packets
// are skipped (they clear all_zero); everything else that stops the decode is
// a Msg error with one of the fixed texts. Blocks for the whole decode.
Result<DecodedAudio> decode_audio_16k_mono(std::istream& source,
                                           std::optional<std::string_view> hint = std::nullopt);

}  // namespace bm::audio
