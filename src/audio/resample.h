// Conversion of mono samples at any rate to 16 kHz with a band-limited,
// windowed-sinc resampler of fixed parameters (see resample.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/app_error.h"

namespace bm::audio {

inline constexpr uint32_t kTargetRate = 16000;

struct ResampleOptions {
  // Precompute one kernel per phase when the rates give at most 1,024
  // phases; off computes each output's kernel as it goes (the same output,
  // more work). Tests compare the two.
  bool per_phase_kernels = true;
};

// round(n × 16000 / rate) samples aligned with the input; 16 kHz input comes
// back unchanged. A rate of 0 is the error "resampler: {}".
Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate,
                                           ResampleOptions options = {});

}  // namespace bm::audio
