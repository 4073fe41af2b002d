// Cutting, encoding and merging for uploads. Everything here is a pure
// function of its arguments; sample index / 16 is milliseconds throughout.
#include "audio/upload_pieces.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/sample16.h"
#include "store/text_trim.h"

namespace bm::audio {
namespace {

// Loudness is measured in 20 ms frames, and each piece but the last ends at the quietest frame
// near its target length. A piece's samples can then be written as a WAV, and the lines that come
// back are shifted by the piece's start onto one time line. Cuts fall on multiples of 16 samples,
// so turning a piece's start into milliseconds loses nothing. The merge needs the pieces in
// recording order, because it carries the end of one line over to the next.
constexpr uint64_t kFrame = 320;              // 20 ms
constexpr uint64_t kMinPiece = 480'000;       // 30 s
constexpr uint64_t kSearchRadius = 320'000;   // 20 s either side of the target
constexpr size_t kPromptChars = 800;

// Root mean square of each 20 ms frame, kept as 32-bit floats (50 a second).
std::vector<float> frame_levels(std::span<const float> samples) {
  const uint64_t n = samples.size();
  // Rounds up so that a short tail gets a frame of its own: 330 samples make two frames, the
  // second averaged over its 10 samples.
  std::vector<float> levels((n + kFrame - 1) / kFrame);
  for (uint64_t i = 0; i < levels.size(); ++i) {
    const uint64_t lo = i * kFrame;
    const uint64_t hi = std::min(lo + kFrame, n);
    double sum = 0;
    for (uint64_t k = lo; k < hi; ++k) sum += static_cast<double>(samples[k]) * samples[k];
    const uint64_t len = hi - lo;
    levels[i] = static_cast<float>(std::sqrt(sum / static_cast<double>(len <= 1 ? 1 : len)));
  }
  return levels;
}

// Writes the low byte first by shifting, whatever the host's byte order; the string must already
// reach past the bytes written.
void put_u16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& out, size_t at, uint32_t v) {
  for (int b = 0; b < 4; ++b) out[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
}

}  // namespace

uint64_t max_piece_samples(uint64_t upload_limit_bytes) {
  // Tested before subtracting, since an unsigned limit below 1024 would wrap to a huge size. Such
  // a limit ends at the 480,000-sample minimum.
  const uint64_t by_bytes = upload_limit_bytes < 1024 ? 0 : (upload_limit_bytes - 1024) / 2;
  return std::max(by_bytes, kMinPiece) / 16 * 16;
}

std::vector<Piece> cut_into_pieces(std::span<const float> samples, uint64_t upload_limit_bytes) {
  const uint64_t n = samples.size();
  const uint64_t max = max_piece_samples(upload_limit_bytes);
  if (n == 0 || n <= max) return {Piece{0, n}};

  const std::vector<float> levels = frame_levels(samples);
  const uint64_t frames = levels.size();
  // With a longest piece of 480,000 samples the target is 432,000. From s = 0 the search then
  // covers samples 112,000 to 480,000, which are frames 350 to 1500.
  const uint64_t target = (max / 10) * 9 / 16 * 16;
  std::vector<Piece> pieces;
  for (uint64_t s = 0; s < n;) {
    const uint64_t hard = std::min(n, s + max);
    const uint64_t t = s + target;
    uint64_t end = hard;
    // The rest is no longer than the target, so it becomes the last piece without a search.
    if (t >= n) {
      end = n;
    } else {
      const uint64_t lo = std::max(s + 16, t < kSearchRadius ? 0 : t - kSearchRadius);
      const uint64_t hi = std::min(hard, t + kSearchRadius);
      if (hi > lo) {
        const uint64_t first = lo / kFrame;
        // Capped because hi can equal n: 640 samples make frames 0 and 1, yet 640 / 320 is 2.
        const uint64_t last = std::min(frames - 1, hi / kFrame);
        if (last > first) {
          // Only a strictly lower level replaces the best, so among equally quiet frames the
          // earliest wins.
          uint64_t best = first;
          float best_level = levels[first];
          for (uint64_t f = first + 1; f <= last; ++f) {
            // A NaN level compares false both ways, so it never wins; a NaN
            // first frame loses to any real one.
            if (levels[f] < best_level || (std::isnan(best_level) && !std::isnan(levels[f]))) {
              best = f;
              best_level = levels[f];
            }
          }
          const uint64_t cut = best * kFrame;
          end = cut < s + 16 ? s + 16 : std::min(cut, hard);
        }
      }
    }
    if (end <= s) end = hard;
    pieces.push_back(Piece{s, end});
    s = end;
  }
  return pieces;
}

std::string encode_wav_16k_mono(std::span<const float> samples) {
  const uint64_t n = samples.size();
  const uint32_t data_bytes = static_cast<uint32_t>(2 * n);
  std::string out(44 + 2 * n, '\0');
  std::memcpy(out.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file, hence 36 of the 44 header bytes.
  put_u32(out, 4, 36 + data_bytes);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);       // PCM
  put_u16(out, 22, 1);       // mono
  put_u32(out, 24, 16000);
  put_u32(out, 28, 32000);   // byte rate
  put_u16(out, 32, 2);       // block align
  put_u16(out, 34, 16);      // bits per sample
  std::memcpy(out.data() + 36, "data", 4);
  put_u32(out, 40, data_bytes);
  for (uint64_t i = 0; i < n; ++i)
    put_u16(out, 44 + 2 * i, static_cast<uint16_t>(sample_to_i16(samples[i])));
  return out;
}

std::string prompt_tail(std::string_view text) {
  const std::string_view trimmed = store::trim_unicode_space(text);
  // Walk back 800 characters from the end; a stray byte counts as one.
  size_t start = trimmed.size();
  size_t chars = 0;
  // Continuation bytes are stepped over, so the cut never splits a valid character: "é" is two
  // bytes but counts once.
  while (start > 0 && chars < kPromptChars) {
    --start;
    while (start > 0 && (static_cast<uint8_t>(trimmed[start]) & 0xC0) == 0x80) --start;
    ++chars;
  }
  if (chars < kPromptChars) return std::string(trimmed);
  return std::string(trimmed.substr(start));
}

std::vector<MergedLine> merge_piece_lines(const std::vector<PieceLines>& pieces) {
  std::vector<MergedLine> out;
  // Carried across pieces, not reset for each, so order also holds where two pieces meet.
  int64_t prev_end = 0;
  for (const PieceLines& p : pieces) {
    const int64_t ps = static_cast<int64_t>(p.piece.start / 16);
    const int64_t pe = static_cast<int64_t>(p.piece.end / 16);
    for (const TranscriptLine& line : p.lines) {
      const std::string_view text = store::trim_unicode_space(line.text);
      if (text.empty()) continue;
      // Saturating adds: a provider's wild times must not wrap around.
      auto place = [&](int64_t rel) {
        int64_t v = 0;
        if (__builtin_add_overflow(ps, rel, &v)) v = rel < 0 ? ps : pe;
        return std::clamp(v, ps, pe);
      };
      int64_t s = place(line.start_ms);
      int64_t e = place(line.end_ms);
      // In a piece from 30,000 to 60,000 ms, a first line that runs past the end is clamped to
      // 60,000. A second line at 40,000 to 42,000 then becomes 60,000 to 60,000: it keeps its text
      // but has no length.
      if (s < prev_end) s = std::min(prev_end, pe);
      e = std::max(e, s);
      prev_end = e;
      out.push_back(MergedLine{s, e, std::string(text), line.speaker, line.confidence});
    }
  }
  return out;
}

}  // namespace bm::audio
