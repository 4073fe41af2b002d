// The converter to 48 kHz mono 16-bit: formats, rates, reuse and the
// rate-change callback.
#include "helper/audio_converter.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace bm::helper {
namespace {

// Buffers in several formats go through ToTarget, and the output is compared with hand-worked
// values, with one conversion of the same signal, or with the number of converters built. A
// converter is kept between calls while the format stays the same and replaced when the rate or
// channel count changes, so the tests of reuse feed one ToTarget repeatedly. sine makes the input
// for the resampling tests, and rising_crossings checks the pitch that comes out.
std::vector<float> sine(double freq, uint32_t rate, size_t frames, double amp = 0.5) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) {
    v[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  }
  return v;
}

// Sign changes from negative to non-negative: about one per period.
int rising_crossings(const std::vector<int16_t>& v) {
  int n = 0;
  // Zero counts as non-negative, so -3, 0, 5 is one crossing, not two.
  for (size_t i = 1; i < v.size(); ++i) n += v[i - 1] < 0 && v[i] >= 0;
  return n;
}

TEST(ToTargetTest, EmptyBufferYieldsNothingAndBuildsNothing) {
  ToTarget t(nullptr, nullptr);
  int16_t dummy = 0;
  EXPECT_FALSE(t.convert({{SampleType::s16, 48000, 1}, &dummy, 0}));
  EXPECT_EQ(t.converters_built(), 0);
}

TEST(ToTargetTest, TargetFormatPassesThroughUnchanged) {
  ToTarget t(nullptr, nullptr);
  // Both ends of the range are here, so scaling or clamping on the way would show.
  std::vector<int16_t> in = {0, 1, -1, 32767, -32768, 1234};
  auto out = t.convert({{SampleType::s16, 48000, 1}, in.data(), in.size()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(ToTargetTest, SampleTypesAndChannelsMixToMono) {
  struct Case {
    const char* name;
    PcmFormat format;
    std::vector<uint8_t> bytes;  // two frames
    std::vector<int16_t> want;
  };
  auto f32 = [](std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  // The s32 bytes are little-endian: 0x40000000 / 65536 = 16384. For f32, 0.5 * 32768 = 16384 and
  // -0.25 * 32768 = -8192. Each stereo frame holds a value and its negative, which average to 0.
  const Case cases[] = {
      {"u8 midpoint is silence", {SampleType::u8, 48000, 1}, {128, 128}, {0, 0}},
      {"s32 keeps the top bits", {SampleType::s32, 48000, 1},
       {0, 0, 0, 0x40, 0, 0, 0, 0xc0}, {16384, -16384}},
      {"f32 scales to full range", {SampleType::f32, 48000, 1}, f32({0.5f, -0.25f}),
       {16384, -8192}},
      {"opposite stereo channels cancel", {SampleType::f32, 48000, 2},
       f32({0.5f, -0.5f, 0.25f, -0.25f}), {0, 0}},
  };
  for (const auto& c : cases) {
    ToTarget t(nullptr, nullptr);
    // The length is in frames, not samples: the stereo case holds four floats and still passes 2.
    auto out = t.convert({c.format, c.bytes.data(), 2});
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(out->size(), 2u) << c.name;
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR((*out)[i], c.want[i], 1) << c.name;
  }
}

TEST(ToTargetTest, ResamplesAcrossBuffersWithoutSeams) {
  // 440 Hz at 44.1 kHz, fed as ten 0.1 s buffers, equals one conversion of the
  // whole second: the resampler's history carries over.
  auto whole = sine(440, 44100, 44100);
  ToTarget once(nullptr, nullptr);
  auto single = once.convert({{SampleType::f32, 44100, 1}, whole.data(), whole.size()});
  ASSERT_TRUE(single);

  ToTarget pieces(nullptr, nullptr);
  std::vector<int16_t> joined;
  // 44100 / 4410 is exactly ten, so the fixed piece length never reads past the end.
  for (size_t at = 0; at < whole.size(); at += 4410) {
    auto out = pieces.convert({{SampleType::f32, 44100, 1}, whole.data() + at, 4410});
    // A piece that yields no output is passed over; the total length is checked below.
    if (out) joined.insert(joined.end(), out->begin(), out->end());
  }
  EXPECT_EQ(pieces.converters_built(), 1);
  ASSERT_NEAR(double(joined.size()), 48000, 64);
  // The two results may differ slightly in length, so only the part they share is compared.
  size_t common = std::min(joined.size(), single->size());
  int worst = 0;
  for (size_t i = 0; i < common; ++i) worst = std::max(worst, std::abs(joined[i] - (*single)[i]));
  EXPECT_LE(worst, 2);
  EXPECT_NEAR(rising_crossings(joined), 440, 2);
}

TEST(ToTargetTest, RateChangeIsReportedOnceAndChannelChangeSilently) {
  std::vector<std::pair<double, double>> changes;
  ToTarget t([&](double a, double b) { changes.emplace_back(a, b); }, nullptr);
  auto a = sine(300, 44100, 4410);
  auto b = sine(300, 48000, 4800);
  // 9600 interleaved floats are 4800 stereo frames, the count passed below.
  std::vector<float> stereo(9600, 0.1f);
  ASSERT_TRUE(t.convert({{SampleType::f32, 44100, 1}, a.data(), a.size()}));
  ASSERT_TRUE(t.convert({{SampleType::f32, 44100, 1}, a.data(), a.size()}));
  EXPECT_TRUE(changes.empty());
  ASSERT_TRUE(t.convert({{SampleType::f32, 48000, 1}, b.data(), b.size()}));
  ASSERT_TRUE(t.convert({{SampleType::f32, 48000, 2}, stereo.data(), 4800}));
  // The first buffer has nothing to differ from and the second repeats its format. Going from mono
  // to stereo at 48000 builds a converter but makes no call.
  EXPECT_EQ(changes, (std::vector<std::pair<double, double>>{{44100, 48000}}));
  EXPECT_EQ(t.converters_built(), 3);  // 44.1k mono, 48k mono, 48k stereo
}

}  // namespace
}  // namespace bm::helper
