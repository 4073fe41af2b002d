// Level meter and two-source mixer arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "helper/audio_meter.h"
#include "helper/audio_mixer.h"

namespace bm::helper {
namespace {

// Short sample vectors with known results go through the level meter and the mixer. Meter gathers
// what add receives until take returns the reading and starts over; Mixer queues samples by lane
// until a drain sums them, so the order of calls within a test matters.
TEST(MeterTest, ReadingsPerSampleAndReset) {
  struct Case {
    std::vector<int16_t> samples;
    MeterReading want;
  };
  // Samples are divided by 32768, so only -32768 reaches 1.0. Both extremes count as clipped,
  // -32767 does not. In the last case the squares 0.25, 0.25, 0, 0 average 0.125.
  const Case cases[] = {
      {{}, {0, 0, false}},
      {{-32768}, {1.0, 1.0, true}},
      {{32767}, {32767.0 / 32768, 32767.0 / 32768, true}},
      {{-32767}, {32767.0 / 32768, 32767.0 / 32768, false}},
      {{16384, -16384, 0, 0}, {std::sqrt(0.125), 0.5, false}},
  };
  for (const auto& c : cases) {
    Meter m;
    m.add(c.samples);
    auto r = m.take();
    EXPECT_DOUBLE_EQ(r.rms, c.want.rms);
    EXPECT_DOUBLE_EQ(r.peak, c.want.peak);
    EXPECT_EQ(r.clipped, c.want.clipped);
    EXPECT_EQ(m.take(), MeterReading{});  // counters start over
  }
}

TEST(MeterTest, AccumulatesAcrossAdds) {
  Meter m;
  m.add(std::vector<int16_t>{8192});
  m.add(std::vector<int16_t>{-32768, 0});
  auto r = m.take();
  EXPECT_DOUBLE_EQ(r.peak, 1.0);
  EXPECT_TRUE(r.clipped);
  // 8192 is 0.25 of full scale, whose square is 0.0625; the mean runs over the three samples of
  // both adds.
  EXPECT_DOUBLE_EQ(r.rms, std::sqrt((0.0625 + 1.0) / 3));
}

TEST(MixerTest, OverflowKeepsNewestAndFlagsDrop) {
  Mixer m;
  std::vector<int16_t> samples(250'000);
  std::iota(samples.begin(), samples.end(), 0);  // wraps; only order matters
  m.push(samples, Mixer::Lane::mic);
  EXPECT_TRUE(m.take_dropped());
  EXPECT_FALSE(m.take_dropped());
  auto all = m.drain_all();
  // Of 250,000 samples the oldest 10,000 are dropped, so the front is index 10,000.
  ASSERT_EQ(all.size(), 240'000u);
  EXPECT_EQ(all.front(), samples[10'000]);
  EXPECT_EQ(all.back(), samples.back());
}

TEST(MixerTest, DrainSumsShortLaneAsSilenceAndClamps) {
  Mixer m;
  EXPECT_TRUE(m.drain(0).empty());
  m.push(std::vector<int16_t>{1, 2, 3, 4}, Mixer::Lane::mic);
  m.push(std::vector<int16_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, Mixer::Lane::system);
  EXPECT_TRUE(m.drain(0).empty());  // removes nothing either
  auto out = m.drain(10);
  EXPECT_EQ(out, (std::vector<int16_t>{11, 22, 33, 44, 50, 60, 70, 80, 90, 100}));
  // Empty lanes still give the full length asked for.
  EXPECT_EQ(m.drain(3), (std::vector<int16_t>{0, 0, 0}));

  m.push(std::vector<int16_t>{30000, -30000, 5}, Mixer::Lane::mic);
  m.push(std::vector<int16_t>{10000, -10000}, Mixer::Lane::system);
  // The sums 40000 and -40000 are clamped, not wrapped.
  EXPECT_EQ(m.drain(2), (std::vector<int16_t>{32767, -32768}));
  // What a lane held beyond the drain waits for the next one.
  EXPECT_EQ(m.drain_all(), (std::vector<int16_t>{5}));
  m.push(std::vector<int16_t>{1}, Mixer::Lane::system);
  m.reset();
  EXPECT_TRUE(m.drain_all().empty());
}

}  // namespace
}  // namespace bm::helper
