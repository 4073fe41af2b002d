// Proves the waveform file byte for byte (bucket counts, the sample
// conversion, NaN), that the survey's header reader and staleness rule accept
// every file the writer draws, and the media store and document writes.
#include "audio/waveform.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "jobs/waveform_survey.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::audio {
namespace {

template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::pair<int16_t, int16_t> bucket(const std::string& file, size_t i) {
  return {at<int16_t>(file, 24 + 4 * i), at<int16_t>(file, 26 + 4 * i)};
}

TEST(Waveform, BucketCountsFollowTheRule) {
  struct Case {
    uint64_t samples;
    uint32_t buckets;
  };
  for (Case c : std::vector<Case>{{0, 1},
                                  {1, 1},
                                  {1000, 1000},
                                  {4'096'000, 2048},      // 256 s
                                  {4'099'200, 2050},      // 256.2 s
                                  {57'600'000, 28'800},   // one hour
                                  {576'000'000, 262'144}, // ten hours
                                  {2'000'000'000, 262'144}}) {
    EXPECT_EQ(waveform_bucket_count(c.samples), c.buckets) << c.samples;
  }
}

TEST(Waveform, FileIsByteExact) {
  // No samples: one (0, 0) bucket after a header of 0 seconds, which the
  // readers treat as invalid.
  std::string empty = encode_waveform_peaks({});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty.substr(0, 8), std::string("BMPK\x01\x01\x01\x00", 8));
  EXPECT_EQ(at<double>(empty, 8), 0.0);
  EXPECT_EQ(at<uint32_t>(empty, 16), 16000u);
  EXPECT_EQ(at<uint32_t>(empty, 20), 1u);
  EXPECT_EQ(bucket(empty, 0), std::make_pair(int16_t(0), int16_t(0)));
  EXPECT_FALSE(jobs::parse_peaks_header(empty).has_value());

  // 1000 samples: a bucket each, min equal to max.
  std::vector<float> ramp(1000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 1000.0f - 0.5f;
  std::string small = encode_waveform_peaks(ramp);
  ASSERT_EQ(small.size(), 24u + 4 * 1000);
  EXPECT_EQ(at<double>(small, 8), 1000.0 / 16000.0);
  for (size_t i = 0; i < 1000; ++i) {
    const auto want = static_cast<int16_t>(std::lround(double(ramp[i]) * 32767.0));
    ASSERT_EQ(bucket(small, i), std::make_pair(want, want)) << i;
  }

  // A bucket of 1.5 and −1.0, a bucket of NaN only, one with NaN beside a value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> odd(4096, 0.25f);
  odd[0] = 1.5f;
  odd[1] = -1.0f;
  odd[2] = nan;
  odd[4] = odd[5] = nan;  // 4096 samples in 2048 buckets: two a bucket
  odd[6] = nan;
  odd[7] = -0.5f;
  std::string f = encode_waveform_peaks(odd);
  ASSERT_EQ(at<uint32_t>(f, 20), 2048u);
  EXPECT_EQ(bucket(f, 0), std::make_pair(int16_t(-32767), int16_t(32767)));
  EXPECT_EQ(bucket(f, 1), std::make_pair(int16_t(8192), int16_t(8192)));
  EXPECT_EQ(bucket(f, 2), std::make_pair(int16_t(0), int16_t(0)));
  EXPECT_EQ(bucket(f, 3), std::make_pair(int16_t(-16384), int16_t(-16384)));
  EXPECT_EQ(bucket(f, 4), std::make_pair(int16_t(8192), int16_t(8192)));

  // One hour of a slow ramp: 28,800 buckets, 115,224 bytes, each bucket the
  // extremes of its own 2000 samples.
  std::vector<float> hour(57'600'000);
  for (size_t i = 0; i < hour.size(); ++i) hour[i] = float(i % 2000) / 2000.0f;
  std::string h = encode_waveform_peaks(hour);
  ASSERT_EQ(h.size(), 115'224u);
  EXPECT_EQ(at<double>(h, 8), 3600.0);
  for (size_t i : {size_t(0), size_t(1), size_t(28'799)})
    EXPECT_EQ(bucket(h, i), std::make_pair(int16_t(0), int16_t(std::lround(1999.0 / 2000.0 * 32767))));
}

TEST(Waveform, EveryDrawnFileReadsAsUpToDate) {
  // The survey's reader and rule against the writer, across the counts where
  // seconds × 16000 does not give back the samples exactly.
  for (uint64_t n : {1ull, 1001ull, 1003ull, 2047ull, 2049ull, 16'001ull, 32'767ull, 4'096'000ull,
                     4'099'200ull, 4'099'201ull, 9'600'017ull}) {
    std::string file = encode_waveform_peaks(std::vector<float>(n, 0.1f));
    auto header = jobs::parse_peaks_header(file);
    ASSERT_TRUE(header.has_value()) << n;
    EXPECT_EQ(header->sample_rate, 16000u);
    EXPECT_EQ(header->buckets, waveform_bucket_count(n));
    EXPECT_FALSE(jobs::is_stale_waveform(*header)) << n;
    EXPECT_EQ(file.size(), 24u + 4 * header->buckets);
  }
}

class WaveformStoreTest : public jobs::testing::ArchiveTest {};

TEST_F(WaveformStoreTest, StoresOnceAndPointsTheDocumentAtIt) {
  std::vector<float> samples(20'000, 0.3f);
  auto first = compute_waveform_peaks(media_, samples);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->ext, "bmpk");
  EXPECT_EQ(store::testing::read_file(first->path), encode_waveform_peaks(samples));
  // Found again, the file is not written anew (its time is renewed, its
  // inode stays).
  struct stat before {}, after {};
  ASSERT_EQ(::stat(first->path.c_str(), &before), 0);
  auto second = compute_waveform_peaks(media_, samples);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sha, first->sha);
  ASSERT_EQ(::stat(second->path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  add_source("src", "recorder");
  add_doc({.id = "rec"});
  clock_.set(1'234'567);
  EXPECT_EQ(store_peaks_locked(*db_, "rec", first->sha, clock_).value(), 1);
  EXPECT_EQ(text("SELECT peaks_sha || '|' || updated_at FROM documents WHERE id = 'rec'"),
            first->sha + "|1234567");
  EXPECT_EQ(store_peaks_locked(*db_, "nobody", first->sha, clock_).value(), 0);
}

}  // namespace
}  // namespace bm::audio
