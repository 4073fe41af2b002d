// Conversion of mono samples at any rate to 16 kHz with a band-limited,
// windowed-sinc resampler of fixed parameters (see resample.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/app_error.h"

namespace bm::audio {

inline constexpr uint32_t kTargetRate = 16000;

struct ResampleOptions {
  // Keep one kernel per phase once computed; off computes each output's
  // kernel as it goes (the same output, more work). Tests compare the two.
  bool per_phase_kernels = true;
};

// The resampler over a stream given in pieces: feed appends every output the
// input so far allows, finish the rest, and the whole equals resample_to_16k
// over the joined input, bit for bit. 16 kHz input passes through.
class StreamResampler {
 public:
  // A rate of 0 is the error "resampler: {}".
  static Result<StreamResampler> create(uint32_t rate, ResampleOptions options = {});

  void feed(std::span<const float> samples, std::vector<float>& out);
  // Once, after the last feed: out has then received round(n × 16000 / rate)
  // samples in all.
  void finish(std::vector<float>& out);

  uint32_t rate() const { return rate_; }

 private:
  StreamResampler(uint32_t rate, ResampleOptions options);
  const float* kernel_for(uint64_t phase);
  void drain(std::vector<float>& out, uint64_t limit);

  uint32_t rate_;
  double ratio_;
  ResampleOptions options_;
  uint64_t delay_ = 0;      // raw outputs dropped at the start
  uint64_t period_ = 1;     // phases before the fraction repeats
  uint64_t rem_step_ = 1;   // remainders are multiples of this
  std::shared_ptr<const std::vector<double>> table_;
  std::vector<float> kernels_;         // period_ × 256 when kept
  std::vector<uint8_t> kernel_ready_;  // per phase
  std::array<float, 256> scratch_{};
  std::vector<float> buffer_;  // inputs from buffer_start_ on
  int64_t buffer_start_ = 0;
  uint64_t fed_ = 0;   // inputs received
  uint64_t next_ = 0;  // next raw output
  int64_t last_ = 0;    // the newest input it weighs: floor(next_ × rate / 16000)
  uint64_t phase_ = 0;  // (next_ × rate mod 16000) / rem_step_
  uint64_t kept_ = 0;  // outputs handed out
};

// round(n × 16000 / rate) samples aligned with the input; 16 kHz input comes
// back unchanged. A rate of 0 is the error "resampler: {}".
Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate,
                                           ResampleOptions options = {});

}  // namespace bm::audio
