// Proves the resampler: exact output counts, alignment with the input, the
// band limit, and that per-phase kernels give the same bits as kernels made
// sample by sample.
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace bm::audio {
namespace {

std::vector<float> sine(uint32_t rate, double freq, size_t n, double amp = 0.5) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  return s;
}

TEST(Resample, CountsFollowTheRatio) {
  struct Case {
    uint32_t rate;
    size_t n;
    size_t want;
  };
  for (Case c : std::vector<Case>{{48000, 48001, 16000}, {48000, 2, 1}, {48000, 1, 0},
                                  {8000, 12345, 24690}, {44100, 44100, 16000},
                                  {44100, 100, 36}, {22050, 7, 5}, {96000, 96003, 16001},
                                  {11025, 1, 1}, {32000, 0, 0}}) {
    SCOPED_TRACE(c.rate);
    auto out = resample_to_16k(std::vector<float>(c.n, 0.1f), c.rate);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), c.want);
  }
  std::vector<float> same{0.25f, -1.5f, 0.0f};
  EXPECT_EQ(resample_to_16k(same, 16000).value(), same);
  auto zero = resample_to_16k(same, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message().rfind("resampler: ", 0), 0u);
}

TEST(Resample, KeepsTheToneInPlaceAndRemovesWhatCannotBeKept) {
  // A 1 kHz tone comes out as the same tone at 16 kHz. The stream lags by
  // 128 input samples and trunc(ratio × 128) whole outputs are dropped, so
  // output m stands at time (trunc(ratio × 128) + m) / 16000 − 128 / rate.
  for (uint32_t rate : {48000u, 44100u, 8000u, 22050u, 96000u}) {
    SCOPED_TRACE(rate);
    auto out = resample_to_16k(sine(rate, 1000, rate * 2), rate).value();
    ASSERT_EQ(out.size(), 32000u);
    const double ratio = 16000.0 / rate;
    const double dropped = std::trunc(ratio * 128);
    double err = 0;
    for (size_t m = 2000; m < out.size() - 2000; ++m) {
      const double t = (dropped + double(m)) / 16000.0 - 128.0 / rate;
      err = std::max(err, std::abs(out[m] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * t)));
    }
    EXPECT_LT(err, 2e-3);
  }
  // 12 kHz at 48 kHz lies above the new Nyquist frequency: gone.
  auto high = resample_to_16k(sine(48000, 12000, 48000), 48000).value();
  double peak = 0;
  for (size_t i = 1000; i < high.size() - 1000; ++i) peak = std::max(peak, double(std::abs(high[i])));
  EXPECT_LT(peak, 1e-3);
}

TEST(Resample, PerPhaseKernelsGiveTheSameBits) {
  // 44.1 kHz has 160 phases, 22.05 kHz 320, 11.025 kHz 640: all cached.
  for (uint32_t rate : {44100u, 22050u, 11025u, 48000u, 8000u}) {
    SCOPED_TRACE(rate);
    auto in = sine(rate, 523.25, 30'011, 0.7);
    auto cached = resample_to_16k(in, rate, {.per_phase_kernels = true}).value();
    auto direct = resample_to_16k(in, rate, {.per_phase_kernels = false}).value();
    ASSERT_EQ(cached.size(), direct.size());
    for (size_t i = 0; i < cached.size(); ++i) ASSERT_EQ(cached[i], direct[i]) << i;
  }
  // 44,123 Hz has 16,000 phases, kept as they are reached: still a clean tone.
  auto odd = resample_to_16k(sine(44123, 1000, 44123), 44123).value();
  EXPECT_EQ(odd.size(), 16000u);
  auto want = sine(16000, 1000, odd.size());
  for (size_t i = 2000; i < odd.size() - 2000; ++i) ASSERT_NEAR(odd[i], want[i], 0.1) << i;
}

// A decoder hands over frames of any size: fed in pieces, the stream gives
// the same bits as the whole input at once, down to the last sample.
TEST(Resample, PiecesOfAnySizeGiveTheSameBits) {
  for (uint32_t rate : {44100u, 44056u, 48000u, 8000u, 22050u}) {
    SCOPED_TRACE(rate);
    auto in = sine(rate, 440, 70'001, 0.6);
    auto whole = resample_to_16k(in, rate).value();
    for (size_t piece : {1ul, 17ul, 1152ul, 4096ul, 65'537ul}) {
      SCOPED_TRACE(piece);
      auto stream = StreamResampler::create(rate).value();
      std::vector<float> out;
      for (size_t at = 0; at < in.size(); at += piece)
        stream.feed(std::span<const float>(in).subspan(at, std::min(piece, in.size() - at)), out);
      stream.finish(out);
      ASSERT_EQ(out.size(), whole.size());
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], whole[i]) << i;
    }
  }
  // Nothing fed: nothing out.
  auto empty = StreamResampler::create(44100).value();
  std::vector<float> none;
  empty.finish(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace bm::audio
