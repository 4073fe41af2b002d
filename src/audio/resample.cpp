// The resampler: windowed sinc of 256 input samples, cut off at 0.95 of the
// lower Nyquist frequency, tabulated 256 points per input sample and read with
// linear interpolation between points; the window is the four-term
// Blackman-Harris window squared.
//
// Output sample k of the raw stream is centred on input position
// k × rate / 16000 − 128: the stream lags its input by half the sinc, which
// is trunc(ratio × 128) whole output samples that are dropped at the start.
// Positions are kept as exact integers (k × rate split into whole samples and
// a remainder of 16000ths), so long recordings do not drift and the fraction
// repeats with a period of 16000 / gcd(rate, 16000) outputs: the interpolated
// kernel of each phase is computed the first time it is needed and kept (at
// most 16,000 of them).
//
// Input arrives in pieces of any size (a decoder's frames) and waits in a
// buffer only until no output reaches it any more, so a long recording is
// never held whole at its source rate; after the end, zeros follow until the
// last output is reached. Each output is the same dot product over the same
// 256 inputs however the input was split, so the result is too.
#include "audio/resample.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace bm::audio {
namespace {

constexpr int kSincLen = 256;
constexpr int kHalf = kSincLen / 2;
constexpr int kOversample = 256;
constexpr int kChunk = 4096;
constexpr int64_t kCompactAt = 1 << 16;

// Sinc table: point m stands for offset m / 256 − 128 input samples, m from
// 0 to 256 × 256 inclusive (the last point closes the interpolation).
std::vector<double> make_sinc_table(double cutoff) {
  constexpr int kPoints = kSincLen * kOversample;
  std::vector<double> table(kPoints + 1);
  const double two_pi = 2 * std::numbers::pi;
  double sum = 0;
  for (int m = 0; m <= kPoints; ++m) {
    const double phase = two_pi * static_cast<double>(m % kPoints) / kPoints;
    const double bh = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) -
                      0.01168 * std::cos(3 * phase);
    const double x = (static_cast<double>(m) / kOversample - kHalf) * cutoff;
    const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    table[m] = bh * bh * sinc;
    if (m < kPoints) sum += table[m];
  }
  // Unity gain at 0 Hz: each phase's taps sum to about 1.
  const double scale = kOversample / sum;
  for (double& v : table) v *= scale;
  return table;
}

// The 256 taps for an output whose position is rem / 16000 past a whole
// input sample; tap q weighs input (whole − 127 + q).
void make_kernel(const std::vector<double>& table, uint64_t rem, float* kernel) {
  const double pos = static_cast<double>(rem) * kOversample / kTargetRate;
  const int phi = static_cast<int>(pos);
  const double alpha = pos - phi;
  for (int q = 0; q < kSincLen; ++q) {
    const size_t m = static_cast<size_t>(kSincLen - 1 - q) * kOversample + phi;
    kernel[q] = static_cast<float>(table[m] + alpha * (table[m + 1] - table[m]));
  }
}

using Vec8 = float __attribute__((vector_size(32)));

// Thirty-two running sums (four vectors of eight, so four additions are in
// flight at once rather than one long chain), combined in a fixed order:
// every machine and both builds of the function give the same bits.
__attribute__((target_clones("avx2", "default")))
float dot256(const float* kernel, const float* x) {
  Vec8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  for (int q = 0; q < kSincLen; q += 32) {
    Vec8 k0, k1, k2, k3, v0, v1, v2, v3;
    std::memcpy(&k0, kernel + q, sizeof k0);
    std::memcpy(&k1, kernel + q + 8, sizeof k1);
    std::memcpy(&k2, kernel + q + 16, sizeof k2);
    std::memcpy(&k3, kernel + q + 24, sizeof k3);
    std::memcpy(&v0, x + q, sizeof v0);
    std::memcpy(&v1, x + q + 8, sizeof v1);
    std::memcpy(&v2, x + q + 16, sizeof v2);
    std::memcpy(&v3, x + q + 24, sizeof v3);
    acc0 += k0 * v0;
    acc1 += k1 * v1;
    acc2 += k2 * v2;
    acc3 += k3 * v3;
  }
  const Vec8 acc = (acc0 + acc1) + (acc2 + acc3);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

Result<StreamResampler> StreamResampler::create(uint32_t rate, ResampleOptions options) {
  if (rate == 0) return fail(AppError::msg("resampler: the source sample rate is 0"));
  return StreamResampler(rate, options);
}

StreamResampler::StreamResampler(uint32_t rate, ResampleOptions options)
    : rate_(rate), ratio_(static_cast<double>(kTargetRate) / rate), options_(options) {
  if (rate_ == kTargetRate) return;
  delay_ = static_cast<uint64_t>(ratio_ * kHalf);
  table_ = std::make_shared<const std::vector<double>>(make_sinc_table(0.95 * (ratio_ < 1 ? ratio_ : 1.0)));
  period_ = kTargetRate / std::gcd<uint64_t>(rate_, kTargetRate);
  rem_step_ = kTargetRate / period_;
  // At most 16,000 phases of 1 KiB each; pages are touched only for the
  // phases the rates reach.
  if (options_.per_phase_kernels) {
    kernels_.resize(period_ * kSincLen);
    kernel_ready_.assign(period_, 0);
  }
  // Output 0 reaches back 255 samples before the input: zeros.
  buffer_.assign(kSincLen - 1, 0.0f);
  buffer_start_ = -(kSincLen - 1);
}

const float* StreamResampler::kernel_for(uint64_t phase) {
  const uint64_t rem = phase * rem_step_;
  if (kernels_.empty()) {
    make_kernel(*table_, rem, scratch_.data());
    return scratch_.data();
  }
  float* kernel = &kernels_[phase * kSincLen];
  if (!kernel_ready_[phase]) {
    make_kernel(*table_, rem, kernel);
    kernel_ready_[phase] = 1;
  }
  return kernel;
}

// Every output whose last input is in the buffer; `limit` caps the count of
// kept outputs (at the end, the expected length).
void StreamResampler::drain(std::vector<float>& out, uint64_t limit) {
  const int64_t end = buffer_start_ + static_cast<int64_t>(buffer_.size());
  // Output k weighs inputs up to floor(k × rate / 16000), at the phase of the
  // remainder; both advance by fixed steps from one output to the next.
  const int64_t whole_step = rate_ / kTargetRate;
  const uint64_t phase_step = (rate_ % kTargetRate) / rem_step_;
  for (; kept_ < limit; ++next_) {
    if (last_ >= end) break;
    const float* x = buffer_.data() + (last_ - (kSincLen - 1) - buffer_start_);
    const float y = dot256(kernel_for(phase_), x);
    if (next_ >= delay_) {
      out.push_back(y);
      ++kept_;
    }
    last_ += whole_step;
    phase_ += phase_step;
    if (phase_ >= period_) {
      phase_ -= period_;
      ++last_;
    }
  }
  // Drop what no later output reaches, in large steps so the copy is rare.
  const int64_t needed = last_ - (kSincLen - 1);
  const int64_t drop = needed - buffer_start_;
  if (drop >= kCompactAt) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
    buffer_start_ += drop;
  }
}

void StreamResampler::feed(std::span<const float> samples, std::vector<float>& out) {
  fed_ += samples.size();
  if (rate_ == kTargetRate) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  drain(out, UINT64_MAX);
}

void StreamResampler::finish(std::vector<float>& out) {
  if (rate_ == kTargetRate) return;
  const uint64_t expected = static_cast<uint64_t>(std::llround(ratio_ * static_cast<double>(fed_)));
  // Zeros after the end until the last expected output is reached.
  while (kept_ < expected) {
    buffer_.insert(buffer_.end(), kChunk, 0.0f);
    drain(out, expected);
  }
  // Only a rate far above 16 kHz times 128 could run past it; cut to length.
  if (kept_ > expected) out.resize(out.size() - (kept_ - expected));
}

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate,
                                           ResampleOptions options) {
  BM_TRY(StreamResampler resampler, StreamResampler::create(rate, options));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::llround(static_cast<double>(kTargetRate) / rate *
                                               static_cast<double>(samples.size()))));
  resampler.feed(samples, out);
  resampler.finish(out);
  return out;
}

}  // namespace bm::audio
