// Proves where recordings are cut for upload, the bytes of the uploaded WAV,
// the carried prompt and the placing of returned lines on one time line.
#include "audio/upload_pieces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace bm::audio {
namespace {

constexpr uint64_t k24MiB = 25'165'824;

int16_t i16_at(const std::string& wav, size_t i) {
  int16_t v = 0;
  std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
  return v;
}
uint32_t u32_at(const std::string& wav, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, wav.data() + at, 4);
  return v;
}

TEST(UploadPieces, LongestPieceFollowsTheLimit) {
  EXPECT_EQ(max_piece_samples(k24MiB), 12'582'400u);
  EXPECT_EQ(max_piece_samples(188'743'680), 94'371'328u);
  EXPECT_EQ(max_piece_samples(0), 480'000u);
  EXPECT_EQ(max_piece_samples(1023), 480'000u);
}

TEST(UploadPieces, ShortOrEmptyRecordingsAreOnePiece) {
  EXPECT_EQ(cut_into_pieces({}, k24MiB), (std::vector<Piece>{{0, 0}}));
  std::vector<float> ten_minutes(9'600'000, 0.1f);
  EXPECT_EQ(cut_into_pieces(ten_minutes, k24MiB), (std::vector<Piece>{{0, 9'600'000}}));
  EXPECT_EQ(cut_into_pieces(ten_minutes, std::numeric_limits<uint64_t>::max()),
            (std::vector<Piece>{{0, 9'600'000}}));
}

TEST(UploadPieces, TwentyMinutesCutAtTheQuietestFrameNearNinetyPercent) {
  // Loud everywhere except two quiet frames: one far outside the search
  // window (quieter still) and one inside it.
  std::vector<float> samples(19'200'000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 ? 0.5f : -0.5f);
  for (size_t i = 5'000'000; i < 5'000'320; ++i) samples[i] = 0;
  const size_t quiet = 11'500'160;  // a frame start inside 11,004,160..11,644,160
  for (size_t i = quiet; i < quiet + 320; ++i) samples[i] *= 0.01f;
  EXPECT_EQ(cut_into_pieces(samples, k24MiB),
            (std::vector<Piece>{{0, quiet}, {quiet, 19'200'000}}));

  // Equal levels everywhere: the window's first frame.
  std::vector<float> flat(19'200'000, 0.25f);
  EXPECT_EQ(cut_into_pieces(flat, k24MiB),
            (std::vector<Piece>{{0, 11'004'160}, {11'004'160, 19'200'000}}));
}

TEST(UploadPieces, PiecesCoverEverythingAndRespectTheMinimum) {
  // A limit of 0 bytes still allows 30 s pieces; a long flat recording is cut
  // at the start of each window and the pieces tile it.
  std::vector<float> samples(3'000'017, 0.2f);
  auto pieces = cut_into_pieces(samples, 0);
  ASSERT_GT(pieces.size(), 5u);
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.start, at);
    EXPECT_GT(p.end, p.start);
    EXPECT_LE(p.end - p.start, 480'000u);
    at = p.end;
  }
  EXPECT_EQ(at, samples.size());
}

TEST(UploadPieces, WavOfHalfClippedAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string wav = encode_wav_16k_mono(std::vector<float>{0.5f, -1.5f, nan});
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 42u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u32_at(wav, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u32_at(wav, 32), 2u | (16u << 16));  // block align 2, 16 bits
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 6u);
  EXPECT_EQ(i16_at(wav, 0), 16384);
  EXPECT_EQ(i16_at(wav, 1), -32767);
  EXPECT_EQ(i16_at(wav, 2), 0);

  std::string empty = encode_wav_16k_mono({});
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

TEST(UploadPieces, PromptTailKeepsTheLastCharacters) {
  EXPECT_EQ(prompt_tail("  word \n"), "word");
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(prompt_tail(text), text.substr(200));
  // Characters, not bytes: 900 two-byte letters keep 800 of them whole.
  std::string accented;
  for (int i = 0; i < 900; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(prompt_tail(accented), accented.substr(200));
  std::string exactly(800, 'x');
  EXPECT_EQ(prompt_tail(" " + exactly + " "), exactly);
}

TranscriptLine line(std::string text, int64_t s, int64_t e) {
  return TranscriptLine{std::move(text), std::nullopt, std::nullopt, s, e};
}

TEST(UploadPieces, MergingPlacesLinesWithoutOverlap) {
  // Piece 1 is 0..10 s, piece 2 is 10..20 s (in samples: ms × 16).
  std::vector<PieceLines> pieces{
      {{0, 160'000},
       {line(" first ", 0, 4000), line("   ", 4000, 5000), line("second", 5000, 10'500)}},
      {{160'000, 320'000},
       {line("overlap", -200, 2000), line("late", 12'000, 13'000),
        TranscriptLine{"spoken", "Speaker 1", 0.75f, 2500, 3000}}}};
  auto merged = merge_piece_lines(pieces);
  std::vector<MergedLine> want{
      {0, 4000, "first", std::nullopt, std::nullopt},
      {5000, 10'000, "second", std::nullopt, std::nullopt},   // end clamped to its piece
      {10'000, 12'000, "overlap", std::nullopt, std::nullopt},  // negative start: piece start
      {20'000, 20'000, "late", std::nullopt, std::nullopt},   // after its piece: zero length at the end
      {20'000, 20'000, "spoken", "Speaker 1", 0.75f},         // never before the line before
  };
  EXPECT_EQ(merged, want);

  // The seam: piece 2's first line starts where piece 1's last line ended.
  std::vector<PieceLines> seam{{{0, 160'000}, {line("a", 9000, 10'000)}},
                               {{160'000, 320'000}, {line("b", -500, 1000)}}};
  auto at_seam = merge_piece_lines(seam);
  ASSERT_EQ(at_seam.size(), 2u);
  EXPECT_EQ(at_seam[1].start_ms, 10'000);
  EXPECT_EQ(at_seam[1].end_ms, 11'000);

  EXPECT_TRUE(merge_piece_lines({{{0, 16}, {line(" ", 0, 1), line("\t", 0, 1)}}}).empty());
  EXPECT_TRUE(merge_piece_lines({}).empty());

  // Times near the integer limits clamp instead of wrapping.
  auto wild = merge_piece_lines({{{160'000, 320'000},
                                  {line("x", std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max())}}});
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_EQ(wild[0].start_ms, 10'000);
  EXPECT_EQ(wild[0].end_ms, 20'000);
}

}  // namespace
}  // namespace bm::audio
