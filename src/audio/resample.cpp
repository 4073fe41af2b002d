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
// repeats with a period of 16000 / gcd(rate, 16000) outputs. When that period
// is at most 1,024 the interpolated kernel of every phase is computed once;
// otherwise each output computes its own, with the same arithmetic.
//
// Input goes through one buffer of 2 × 256 + 4096 samples, 4096 at a time,
// with zeros after the end until the last output is reached.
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
constexpr int kHistory = 2 * kSincLen;
constexpr uint64_t kMaxCachedPhases = 1024;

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

// Eight running sums in a fixed order, so every machine gets the same bits.
__attribute__((target_clones("avx2", "default")))
float dot256(const float* kernel, const float* x) {
  Vec8 acc = {};
  for (int q = 0; q < kSincLen; q += 8) {
    Vec8 k, v;
    std::memcpy(&k, kernel + q, sizeof k);
    std::memcpy(&v, x + q, sizeof v);
    acc += k * v;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate,
                                           ResampleOptions options) {
  if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0) return fail(AppError::msg("resampler: the source sample rate is 0"));

  const double ratio = static_cast<double>(kTargetRate) / rate;
  const uint64_t n = samples.size();
  const uint64_t expected = static_cast<uint64_t>(std::llround(ratio * static_cast<double>(n)));
  const uint64_t delay = static_cast<uint64_t>(ratio * kHalf);
  const double cutoff = 0.95 * (ratio < 1 ? ratio : 1.0);
  const std::vector<double> table = make_sinc_table(cutoff);

  const uint64_t period = kTargetRate / std::gcd<uint64_t>(rate, kTargetRate);
  const uint64_t rem_step = kTargetRate / period;  // remainders are multiples of this
  std::vector<float> kernels;
  if (options.per_phase_kernels && period <= kMaxCachedPhases) {
    kernels.resize(period * kSincLen);
    for (uint64_t p = 0; p < period; ++p) make_kernel(table, p * rem_step, &kernels[p * kSincLen]);
  }
  alignas(32) float scratch[kSincLen];

  std::vector<float> out;
  out.reserve(expected);
  // buffer[0] holds input position base − 512.
  std::vector<float> buffer(kHistory + kChunk, 0.0f);
  int64_t base = 0;
  uint64_t k = 0;  // next raw output
  while (out.size() < expected) {
    std::memmove(buffer.data(), buffer.data() + kChunk, kHistory * sizeof(float));
    const uint64_t from = static_cast<uint64_t>(base);
    const uint64_t take = from < n ? std::min<uint64_t>(kChunk, n - from) : 0;
    if (take > 0) std::memcpy(buffer.data() + kHistory, samples.data() + from, take * sizeof(float));
    std::fill(buffer.begin() + kHistory + static_cast<int64_t>(take), buffer.end(), 0.0f);
    const int64_t end = base + kChunk;  // first position not yet in the buffer

    for (; out.size() < expected; ++k) {
      const uint64_t num = k * rate;
      const int64_t whole = static_cast<int64_t>(num / kTargetRate) - kHalf;
      if (whole + kHalf >= end) break;  // its last tap is in the next chunk
      const uint64_t rem = num % kTargetRate;
      const float* kernel = scratch;
      if (!kernels.empty()) {
        kernel = &kernels[(rem / rem_step) * kSincLen];
      } else {
        make_kernel(table, rem, scratch);
      }
      const float* x = buffer.data() + (whole - (kHalf - 1) - (base - kHistory));
      const float y = dot256(kernel, x);
      if (k >= delay) out.push_back(y);
    }
    base = end;
  }
  return out;
}

}  // namespace bm::audio
