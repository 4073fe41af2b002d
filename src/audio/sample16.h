// The one conversion of a float sample to a signed 16-bit value, shared by
// the waveform file and the uploaded WAV so both show the same numbers.
#pragma once

#include <cmath>
#include <cstdint>

namespace bm::audio {

// Clamped to [-1, 1], scaled by 32767 and rounded half away from zero, so
// -1.0 gives -32767; NaN gives 0.
inline int16_t sample_to_i16(float v) {
  if (std::isnan(v)) return 0;
  double c = v < -1.0f ? -1.0 : (v > 1.0f ? 1.0 : static_cast<double>(v));
  return static_cast<int16_t>(std::lround(c * 32767.0));
}

}  // namespace bm::audio
