// The WAV writer: header bytes, sizes on disk, finish, failed writes and the
// stop before the size fields would wrap.
#include "helper/audio_wav_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace bm::helper {
namespace {

namespace fs = std::filesystem;

// WavWriter is driven on files in a temporary directory made for each test, and the bytes on disk
// are checked against sizes worked out from a 44-byte header and two bytes per mono sample. append
// puts samples in the file but leaves the header's size fields behind; flush_header and finish
// bring them up to date, so the tests read the file between these calls. The limit and
// failed-write tests also capture the JSON warnings printed through LineOut.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(f), {}};
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  // Each byte is widened before the shift, since a high byte shifted by 24 as a plain int would
  // run into the sign bit.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bm-wav-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WavWriterTest, NewFileIsTheEmptyHeaderWithPrivateMode) {
  auto path = dir_ / "a.wav";
  { std::ofstream(path) << "old contents that must go away"; }
  // Opens the mode up first, so the 0600 checked below has to come from create and not from the
  // old file.
  fs::permissions(path, fs::perms::all);
  auto w = WavWriter::create(path.string(), 48000, 1);
  ASSERT_TRUE(w) << w.error().message();
  // With no data the RIFF size is 0x24 = 36, the header less its first eight bytes. 0xbb80 is
  // 48000 frames a second and 0x17700 is 96000 bytes a second.
  const std::vector<uint8_t> expected = {
      0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
      0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0xbb, 0x00, 0x00, 0x00, 0x77,
      0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(read_file(path), expected);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WavWriterTest, SizesAfterFinishAndNothingAfterIt) {
  auto path = dir_ / "b.wav";
  auto w = WavWriter::create(path.string(), 48000, 1);
  ASSERT_TRUE(w);
  std::vector<int16_t> samples(48000);
  // The subtraction wraps as unsigned, and narrowing to 16 bits brings it back to -24000 through
  // 23999.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i - 24000);
  (*w)->append(samples);
  // Before finish the header on disk still says zero data.
  EXPECT_EQ(u32_at(read_file(path), 40), 0u);
  (*w)->finish();
  (*w)->finish();
  (*w)->append(samples);
  (*w)->flush_header();
  auto bytes = read_file(path);
  // 44 + 48000 * 2 = 96044; the append after finish would have added another 96000.
  ASSERT_EQ(bytes.size(), 96044u);
  EXPECT_EQ(u32_at(bytes, 4), 96036u);
  EXPECT_EQ(u32_at(bytes, 40), 96000u);
  EXPECT_EQ((*w)->frames(), 48000);
  // Little-endian samples in order: the first is -24000.
  EXPECT_EQ(int16_t(bytes[44] | bytes[45] << 8), -24000);
}

TEST_F(WavWriterTest, HeaderRewriteDescribesFramesSoFar) {
  auto path = dir_ / "c.wav";
  auto w = WavWriter::create(path.string(), 48000, 1);
  ASSERT_TRUE(w);
  std::vector<int16_t> samples(1000, 7);
  (*w)->append(samples);
  (*w)->flush_header();
  (*w)->append(samples);
  auto bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 44u + 4000u);
  EXPECT_EQ(u32_at(bytes, 40), 2000u);  // lags the data until the next rewrite
}

TEST_F(WavWriterTest, HeaderFieldsForOtherFormatsAndWrapping) {
  auto h = WavWriter::header(22050, 2, 10);
  EXPECT_EQ(u32_at({h.begin(), h.end()}, 24), 22050u);
  // 22050 frames * 2 channels * 2 bytes = 88200 bytes a second, at 4 bytes a frame. The RIFF size
  // is 36 + 10 = 46.
  EXPECT_EQ(u32_at({h.begin(), h.end()}, 28), 88200u);
  EXPECT_EQ(h[22], 2);
  EXPECT_EQ(h[32], 4);
  EXPECT_EQ(u32_at({h.begin(), h.end()}, 4), 46u);
  // The largest mono size keeps both fields in range.
  uint64_t max = WavWriter::max_data_bytes(1);
  // A 32-bit RIFF size leaves 4,294,967,295 - 36 = 4,294,967,259 bytes for data, rounded down to a
  // whole two-byte frame.
  EXPECT_EQ(max, 4'294'967'258u);
  auto top = WavWriter::header(48000, 1, max);
  EXPECT_EQ(u32_at({top.begin(), top.end()}, 4), 4'294'967'294u);
  EXPECT_EQ(u32_at({top.begin(), top.end()}, 40), 4'294'967'258u);
}

TEST_F(WavWriterTest, CreateFailuresNameThePath) {
  auto bad = (dir_ / "missing" / "x.wav").string();
  auto w = WavWriter::create(bad, 48000, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "could not create " + bad);
}

TEST_F(WavWriterTest, SizeLimitStopsAtWholeFramesWithOneWarning) {
  std::ostringstream text;
  LineOut out(text);
  int limit_calls = 0;
  auto path = dir_ / "d.wav";
  // The writer holds a pointer to out and a callback that refers to limit_calls, so both are
  // declared before it and outlive it.
  auto w = WavWriter::create(path.string(), 48000, 1,
                             {.out = &out, .limit_bytes = 1000, .on_limit = [&] { ++limit_calls; }});
  ASSERT_TRUE(w);
  std::vector<int16_t> samples(300, 1);
  (*w)->append(samples);  // 600 bytes
  (*w)->append(samples);  // only 200 more bytes fit
  (*w)->append(samples);  // ignored
  (*w)->finish();
  // 300 frames from the first append and 100 * 2 = 200 bytes' worth from the second would be 400;
  // the 400 bytes left after 600 hold 200 frames, which makes 500.
  EXPECT_EQ((*w)->frames(), 500);
  EXPECT_EQ(limit_calls, 1);
  auto bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 1044u);
  EXPECT_EQ(u32_at(bytes, 40), 1000u);
  // Comparing the whole text also shows that the ignored append printed no second warning.
  EXPECT_EQ(text.str(),
            "{\"type\":\"record-warning\",\"message\":\"the recording reached 4 GB, the largest "
            "size a WAV file can describe, so it was stopped there.\"}\n");
}

TEST_F(WavWriterTest, FailedWriteWarnsOnceAndKeepsFramesWhole) {
  // A file-size limit makes the second append fail part-way; the writer must
  // drop the partial bytes and not count the samples.
  std::ostringstream text;
  LineOut out(text);
  auto path = dir_ / "e.wav";
  auto w = WavWriter::create(path.string(), 48000, 1, {.out = &out});
  ASSERT_TRUE(w);
  std::vector<int16_t> samples(100, 3);
  (*w)->append(samples);
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; once it is ignored, the write fails with an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The file holds 244 bytes, so only 56 of the next 200 can fit. Only the soft limit is lowered,
  // which lets it be raised again.
  small.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  (*w)->append(samples);
  // The limit and the signal handler belong to the whole process, so they are put back before the
  // checks and later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ((*w)->frames(), 100);
  EXPECT_EQ(fs::file_size(path), 244u);
  EXPECT_NE(text.str().find("\"message\":\"a write to the recording failed: File too large\""),
            std::string::npos)
      << text.str();
  const std::string printed = text.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  // Later appends land right after the whole frames.
  (*w)->append(std::vector<int16_t>(10, 5));
  (*w)->finish();
  // 244 + 10 * 2 = 264: no partial bytes lie between the two runs of samples.
  EXPECT_EQ(fs::file_size(path), 264u);
  EXPECT_EQ((*w)->frames(), 110);
}

}  // namespace
}  // namespace bm::helper
