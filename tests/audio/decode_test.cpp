// Proves the decoder on real files made by ffmpeg and sox: sample values and
// counts at 16, 48 and 8 kHz, the channel average, silence and damage,
// truncation, every listed container and codec, and the fixed error texts.
#include "audio/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "audio/ffmpeg_input.h"
#include "tests/audio/audio_fixture.h"

namespace bm::audio {
namespace {

using testing::TempDir;
using testing::ffmpeg;

// A 440 Hz sine of amplitude 0.25 (RMS 0.1768).
std::string lavfi_sine(int rate, double seconds) {
  return fmt::format("aevalsrc=exprs=0.25*sin(2*PI*440*t):s={}:d={}", rate, seconds);
}
std::string lavfi_sine_stereo(int rate, double seconds) {
  return fmt::format("aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s={}:d={}", rate,
                     seconds);
}
const double kSineRms = 0.25 / std::sqrt(2.0);

// 11 s of pink noise at 44.1 kHz in the codec's file: sound in every frame.
void pink_noise_file(const std::filesystem::path& file, const std::vector<std::string>& codec) {
  std::vector<std::string> args{"-f", "lavfi", "-i", "anoisesrc=c=pink:r=44100:a=0.2:d=11:seed=7"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  ffmpeg(args);
}

double rms(const std::vector<float>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

TEST(Decode, SixteenKilohertzPcmIsReadUnchanged) {
  TempDir dir;
  std::vector<int16_t> values{0, 1, -1, 32767, -32768, 12345, -20000, 7};
  for (int i = 0; i < 5000; ++i) values.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  std::string raw(values.size() * 2, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  testing::write_file(dir / "in.raw", raw);
  ASSERT_NO_FATAL_FAILURE(testing::run_tool(
      "sox", {"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
              (dir / "in.raw").string(), (dir / "pcm.wav").string()}));
  auto got = open_audio_file(dir / "pcm.wav");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->samples.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(got->samples[i], static_cast<float>(values[i]) / 32768.0f) << i;
  EXPECT_FALSE(got->all_zero);
}

TEST(Decode, OtherRatesGiveTheExpectedCounts) {
  TempDir dir;
  // 48 kHz stereo whose channels cancel: n frames give round(n / 3) samples,
  // each exactly 0 since the mix averages the two channels first.
  const int n48 = 48'001;
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", lavfi_sine(48000, 2), "-af",
                                  fmt::format("pan=stereo|c0=c0|c1=-1*c0,atrim=end_sample={}", n48),
                                  "-c:a", "pcm_s16le",
                                  (dir / "cancel.wav").string()}));
  auto cancel = open_audio_file(dir / "cancel.wav");
  ASSERT_TRUE(cancel.has_value()) << cancel.error().message();
  EXPECT_EQ(cancel->samples.size(), 16'000u);  // round(48001 / 3)
  for (float v : cancel->samples) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(cancel->all_zero);  // the channels themselves were not silent

  // The same tone in both channels keeps its level; 1 s of a 440 Hz sine at
  // ffmpeg's amplitude 1/8 has an RMS of about 0.0884.
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", lavfi_sine_stereo(48000, 1), "-c:a",
                                  "pcm_s16le", (dir / "stereo.wav").string()}));
  auto stereo = open_audio_file(dir / "stereo.wav");
  ASSERT_TRUE(stereo.has_value()) << stereo.error().message();
  ASSERT_EQ(stereo->samples.size(), 16'000u);
  EXPECT_NEAR(rms(stereo->samples, 1000, 15000), kSineRms, 0.002);

  // 8 kHz: n frames give 2n samples.
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", lavfi_sine(8000, 1.5), "-c:a", "pcm_s16le",
                                  (dir / "low.wav").string()}));
  auto low = open_audio_file(dir / "low.wav");
  ASSERT_TRUE(low.has_value()) << low.error().message();
  EXPECT_EQ(low->samples.size(), 24'000u);
  EXPECT_NEAR(rms(low->samples, 1000, 23000), kSineRms, 0.002);
}

TEST(Decode, SilenceAndDamage) {
  TempDir dir;
  for (std::string name : {"silence.flac", "silence.wav"}) {
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "5",
                                    (dir / name).string()}));
    auto silence = open_audio_file(dir / name);
    ASSERT_TRUE(silence.has_value()) << silence.error().message();
    EXPECT_TRUE(silence->all_zero) << name;
    EXPECT_EQ(silence->samples.size(), 80'000u);
  }

  // One damaged frame: a byte flipped anywhere in the frames (past the
  // metadata blocks) fails that frame's CRC. Silent frames are tiny, so
  // every offset is tried.
  const std::string bytes = testing::read_file(dir / "silence.flac");
  size_t frames = 4;
  for (bool last = false; !last && frames + 4 <= bytes.size();) {
    last = (static_cast<uint8_t>(bytes[frames]) & 0x80) != 0;
    const size_t len = (size_t(uint8_t(bytes[frames + 1])) << 16) |
                       (size_t(uint8_t(bytes[frames + 2])) << 8) | uint8_t(bytes[frames + 3]);
    frames += 4 + len;
  }
  ASSERT_LT(frames + 40, bytes.size());
  for (size_t at = frames; at < bytes.size(); ++at) {
    std::string copy = bytes;
    copy[at] = static_cast<char>(copy[at] ^ 0x5A);
    std::istringstream in(copy);
    auto damaged = decode_audio_16k_mono(in, "flac");
    ASSERT_TRUE(damaged.has_value()) << at << ": " << damaged.error().message();
    EXPECT_FALSE(damaged->all_zero) << "damage at " << at << " of " << bytes.size();
    EXPECT_GT(damaged->samples.size(), 60'000u);
  }
}

TEST(Decode, TruncatedStreamsKeepWhatDecoded) {
  TempDir dir;
  for (std::string ext : {"mp3", "flac", "wav", "ogg"}) {
    SCOPED_TRACE(ext);
    const auto full = dir / ("full." + ext);
    ASSERT_NO_FATAL_FAILURE(
        ffmpeg({"-f", "lavfi", "-i", lavfi_sine(44100, 20), full.string()}));
    std::string bytes = testing::read_file(full);
    // Cut in the middle of a packet, well past the headers: about half of
    // the 20 s is kept (an Ogg page is lost whole).
    testing::write_file(dir / ("cut." + ext), bytes.substr(0, bytes.size() / 2 + 17));
    auto cut = open_audio_file(dir / ("cut." + ext));
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_GT(cut->samples.size(), 16'000u * 8);
    EXPECT_LT(cut->samples.size(), 16'000u * 11);
    EXPECT_FALSE(cut->all_zero);
  }
}

TEST(Decode, ReadsEveryListedFormat) {
  TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases{
      {"a.mp3", {"-c:a", "libmp3lame"}},      {"a.m4a", {"-c:a", "aac"}},
      {"a.flac", {"-c:a", "flac"}},           {"a.ogg", {"-c:a", "libvorbis"}},
      {"a.webm", {"-c:a", "libopus"}},        {"a.wav", {"-c:a", "pcm_s24le"}},
      {"b.wav", {"-c:a", "adpcm_ms"}},        {"c.wav", {"-c:a", "adpcm_ima_wav"}},
      {"d.wav", {"-c:a", "pcm_u8"}},          {"e.wav", {"-c:a", "pcm_f32le"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args{"-f", "lavfi", "-i", lavfi_sine_stereo(44100, 3)};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back((dir / c.file).string());
    ASSERT_NO_FATAL_FAILURE(ffmpeg(args));
    auto got = open_audio_file(dir / c.file);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Three seconds, give or take the encoders' priming and padding.
    EXPECT_NEAR(double(got->samples.size()), 48'000.0, 1'600.0);
    EXPECT_NEAR(rms(got->samples, 8000, 40000), kSineRms, 0.01);
    EXPECT_FALSE(got->all_zero);
  }
}

TEST(Decode, TheHintHelpsButTheContentDecides) {
  EXPECT_EQ(audio_format_hint("/m/voice.MP3"), "mp3");
  EXPECT_EQ(audio_format_hint("take.Final.WaV"), "wav");
  EXPECT_EQ(audio_format_hint("/m/.mp3"), std::nullopt);
  EXPECT_EQ(audio_format_hint("/m/noext"), std::nullopt);
  EXPECT_EQ(audio_format_hint("/m/.."), std::nullopt);
  EXPECT_EQ(audio_format_hint("/m/x.\xff\xfe"), std::nullopt);

  // An MP3 named .wav, and a FLAC given through a stream with a wrong hint.
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", lavfi_sine(16000, 1), (dir / "song.mp3").string()}));
  std::filesystem::copy_file(dir / "song.mp3", dir / "misnamed.wav");
  auto misnamed = open_audio_file(dir / "misnamed.wav");
  ASSERT_TRUE(misnamed.has_value()) << misnamed.error().message();
  EXPECT_NEAR(double(misnamed->samples.size()), 16'000.0, 1'200.0);

  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", lavfi_sine(16000, 1), (dir / "x.flac").string()}));
  std::istringstream in(testing::read_file(dir / "x.flac"));
  auto streamed = decode_audio_16k_mono(in, "mp3");
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  EXPECT_EQ(streamed->samples.size(), 16'000u);
}

TEST(Decode, BadInputGetsTheFixedTexts) {
  TempDir dir;
  auto starts = [](const Result<DecodedAudio>& r, std::string_view prefix) {
    if (r.has_value()) return ::testing::AssertionFailure() << "decoded";
    if (r.error().message().rfind(prefix, 0) != 0)
      return ::testing::AssertionFailure() << r.error().message();
    return ::testing::AssertionSuccess();
  };
  // Not audio, nothing at all, and real recordings whose headers are lost:
  // the user reads what became of the file, not the decoder's words.
  testing::write_file(dir / "notes.wav", "These are my shopping notes, not audio at all.\n");
  testing::write_file(dir / "empty.mp3", "");
  std::vector<std::string> damaged = {"notes.wav", "empty.mp3"};
  for (const auto& [ext, keep] : std::vector<std::pair<std::string, size_t>>{
           {"wav", 40}, {"flac", 12}, {"flac", 100}, {"ogg", 40}, {"m4a", 100}, {"mp3", 40}}) {
    const std::filesystem::path whole = dir / ("whole." + ext);
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", lavfi_sine(16000, 1), whole.string()}));
    const std::string name = fmt::format("cut-{}.{}", keep, ext);
    testing::write_file(dir / name, testing::read_file(whole).substr(0, keep));
    damaged.push_back(name);
  }
  for (const auto& name : damaged) {
    auto read = open_audio_file(dir / name);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().message(), kDamagedOrNotAudioText) << name;
  }

  auto missing = open_audio_file(dir / "missing.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), (dir / "missing.wav").string() + " is no longer there.");

  // A video-only file holds no audio track.
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=0.2", "-c:v",
                                  "ffv1", (dir / "video.mkv").string()}));
  auto video = open_audio_file(dir / "video.mkv");
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error().message(), "the file holds no audio track");

  // A WAV header with no frames decodes to nothing.
  ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", lavfi_sine(16000, 1), "-c:a", "pcm_s16le",
                                  (dir / "one.wav").string()}));
  std::string wav = testing::read_file(dir / "one.wav");
  testing::write_file(dir / "header.wav", wav.substr(0, wav.find("data") + 8));
  auto header = open_audio_file(dir / "header.wav");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().message(), "the audio file decoded to nothing");

  // Garbage after a real MP3 header and random bytes throughout: a fixed
  // text or some samples, never a crash.
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", lavfi_sine(44100, 2), (dir / "good.mp3").string()}));
  std::string mp3 = testing::read_file(dir / "good.mp3");
  uint32_t x = 12345;
  for (size_t i = mp3.size() / 4; i < mp3.size(); i += 7) {
    x = x * 1103515245u + 12345u;
    mp3[i] = static_cast<char>(x >> 24);
  }
  testing::write_file(dir / "corrupt.mp3", mp3);
  auto corrupt = open_audio_file(dir / "corrupt.mp3");
  if (corrupt.has_value()) {
    EXPECT_FALSE(corrupt->all_zero);
  } else {
    EXPECT_TRUE(starts(corrupt, "could not read the audio: ") ||
                starts(corrupt, "could not decode the audio: ") ||
                starts(corrupt, "audio stream ended badly: ") ||
                starts(corrupt, "the audio file decoded to nothing"))
        << corrupt.error().message();
  }
}

// Damage as a copy or a disk leaves it: bytes flipped past the header. Each
// codec words a broken packet its own way (AAC with EPERM, not "invalid
// data"), and every one of them is a packet to skip, not a failed file.
TEST(Decode, DamagedFilesKeepWhatDecodes) {
  TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases{
      {"a.m4a", {"-c:a", "aac", "-movflags", "+faststart"}},
      {"a.mp3", {"-c:a", "libmp3lame"}},
      {"a.flac", {"-c:a", "flac"}},
      {"a.ogg", {"-c:a", "libvorbis"}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(pink_noise_file(dir / c.file, c.codec));
    const std::string clean = testing::read_file(dir / c.file);
    auto whole = open_audio_file(dir / c.file);
    ASSERT_TRUE(whole.has_value()) << c.file << ": " << whole.error().message();
    // Fixed seeds: the same positions every run. The first quarter holds the
    // headers (the M4A index sits in front).
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.file, seed));
      std::string copy = clean;
      uint32_t x = seed * 2654435761u;
      for (int flips = 0; flips < 3; ++flips) {
        x = x * 1103515245u + 12345u;
        const size_t at = copy.size() / 4 + (x >> 8) % (copy.size() - copy.size() / 4);
        copy[at] = static_cast<char>(copy[at] ^ (1 + (x & 0x7F)));
      }
      std::istringstream in(copy);
      auto damaged = decode_audio_16k_mono(in, audio_format_hint(dir / c.file));
      ASSERT_TRUE(damaged.has_value()) << damaged.error().message();
      // An Ogg page is lost whole with its CRC; the other formats lose a frame.
      EXPECT_GT(damaged->samples.size(), whole->samples.size() / 2);
      EXPECT_FALSE(damaged->all_zero);
    }
  }

  // Every audio byte of the M4A zeroed: nothing decodes, so the file fails.
  // (Random bytes will not do: now and then a frame of noise is valid AAC.)
  std::string m4a = testing::read_file(dir / "a.m4a");
  const size_t mdat = m4a.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  std::fill(m4a.begin() + static_cast<std::ptrdiff_t>(mdat + 4), m4a.end(), '\0');
  std::istringstream in(m4a);
  auto ruined = decode_audio_16k_mono(in, "m4a");
  ASSERT_FALSE(ruined.has_value());
  EXPECT_TRUE(ruined.error().message().starts_with("could not decode the audio: ")) << ruined.error().message();
}

// The damaged decode has the undamaged one's length, and seconds 9 to 10.5
// of its 11 hold the same sound at the same time, give or take the 2 ms a
// millisecond clock (WebM's) rounds a restart by.
void expect_same_end(const DecodedAudio& damaged, const DecodedAudio& whole) {
  ASSERT_NEAR(double(damaged.samples.size()), double(whole.samples.size()), 160.0);
  double best = std::numeric_limits<double>::infinity(), level = 0;
  for (size_t i = 16'000 * 9; i < 16'000 * 21 / 2; ++i) level += std::abs(double(whole.samples[i]));
  for (int shift = -32; shift <= 32; ++shift) {
    double diff = 0;
    for (size_t i = 16'000 * 9; i < 16'000 * 21 / 2; ++i)
      diff += std::abs(double(damaged.samples[i + shift]) - whole.samples[i]);
    best = std::min(best, diff);
  }
  EXPECT_LT(best, level * 0.01) << "the undamaged end moved";
}

// Damage in the middle half only, spread evenly: the last quarter is
// untouched, so it must decode exactly as before and in the same place.
std::function<void(std::string&)> flips_in_middle(int flips) {
  return [flips](std::string& b) {
    for (int i = 0; i < flips; ++i) {
      const size_t at = b.size() / 4 + (b.size() / 2) * size_t(2 * i + 1) / size_t(2 * flips);
      b[at] = static_cast<char>(b[at] ^ 0x5A);
    }
  };
}

// The first audio of a file lost, as a damaged first page or broken first
// packets leave it: 2000 bytes from where `locate` says the sound begins.
std::function<void(std::string&)> lost_start(std::function<size_t(const std::string&)> locate) {
  return [locate = std::move(locate)](std::string& b) {
    const size_t at = locate(b);
    ASSERT_GT(at, 0u);
    ASSERT_LT(at + 2000, b.size() / 4);
    for (size_t i = at; i < at + 2000; ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
  };
}

// Inside the first Ogg page that holds sound (header pages carry granule 0).
size_t ogg_audio_page(const std::string& b) {
  for (size_t at = b.find("OggS"); at != std::string::npos; at = b.find("OggS", at + 1)) {
    int64_t granule = 0;
    std::memcpy(&granule, b.data() + at + 6, 8);
    if (granule > 0) return at + 100;
  }
  return 0;
}

std::function<size_t(const std::string&)> after(std::string mark, size_t skip) {
  return [mark = std::move(mark), skip](const std::string& b) -> size_t {
    const size_t at = b.find(mark);
    return at == std::string::npos ? 0 : at + skip;
  };
}

// A loss must not move what follows it: a stretch the decoder cannot give
// back becomes silence of its length, so the last seconds of a damaged file
// sit where they sit in the undamaged one. That holds for a lost start too:
// every container's clock starts at zero, so the sound left after it is not
// pulled forward by the loss's length. And most of a damaged FLAC frame
// still decodes (a checksum that fails is no reason to throw the frame
// away), so little of the file turns to silence.
TEST(Decode, LossesKeepTheirPlaceAndFlacKeepsWhatDecodes) {
  TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> codec;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases{
      {"a.flac", {"-c:a", "flac"}, flips_in_middle(12)},
      {"a.mp3", {"-c:a", "libmp3lame"}, flips_in_middle(3)},
      {"a.ogg", {"-c:a", "libvorbis"}, flips_in_middle(3)},
      {"a.m4a", {"-c:a", "aac", "-movflags", "+faststart"}, flips_in_middle(3)},
      {"a.opus", {"-c:a", "libopus"}, flips_in_middle(3)},
      {"a.webm", {"-c:a", "libopus"}, flips_in_middle(3)},
      {"start.opus", {"-c:a", "libopus"}, lost_start(ogg_audio_page)},
      {"start.ogg", {"-c:a", "libvorbis"}, lost_start(ogg_audio_page)},
      {"start.webm", {"-c:a", "libopus"}, lost_start(after("\x1f\x43\xb6\x75", 4))},  // the cluster's head
      {"start.m4a", {"-c:a", "aac", "-movflags", "+faststart"}, lost_start(after("mdat", 8))},
  };
  // Pink noise has no 10 ms of exact zeros; a silent block is a lost one.
  auto silent_share = [](const std::vector<float>& s) {
    size_t silent = 0, blocks = s.size() / 160;
    for (size_t b = 0; b < blocks; ++b)
      silent += std::all_of(s.begin() + b * 160, s.begin() + (b + 1) * 160, [](float v) { return v == 0.0f; });
    return double(silent) / double(blocks);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(pink_noise_file(dir / c.file, c.codec));
    auto whole = open_audio_file(dir / c.file);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    std::string copy = testing::read_file(dir / c.file);
    ASSERT_NO_FATAL_FAILURE(c.damage(copy));
    std::istringstream in(copy);
    auto damaged = decode_audio_16k_mono(in, audio_format_hint(dir / c.file));
    ASSERT_TRUE(damaged.has_value()) << damaged.error().message();
    EXPECT_FALSE(damaged->all_zero);
    EXPECT_NO_FATAL_FAILURE(expect_same_end(*damaged, *whole));
    if (c.file == "a.flac") {
      EXPECT_LT(silent_share(damaged->samples), 0.02);
    }
  }
}

}  // namespace
}  // namespace bm::audio
