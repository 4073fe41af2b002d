// The pure steps on either side of a transcription provider: where to cut a
// recording into uploadable pieces, the WAV each piece is sent as, the prompt
// carried from piece to piece, and placing the returned lines on one time line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcript_line.h"

namespace bm::audio {

// A half-open range of 16 kHz sample indices.
struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Piece&) const = default;
};

struct PieceLines {
  Piece piece;
  std::vector<TranscriptLine> lines;  // times relative to the piece
};

// A line on the recording's time line.
struct MergedLine {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;
  std::optional<float> confidence;
  bool operator==(const MergedLine&) const = default;
};

// The longest piece in samples an upload limit in bytes allows: half the
// bytes after 1 KiB of headers, at least 30 s, a whole number of milliseconds.
uint64_t max_piece_samples(uint64_t upload_limit_bytes);

// Pieces in order covering every sample without overlap. Each piece is as
// long as the limit allows, cut at the quietest 20 ms within 20 s of 90 % of
// the longest piece. No samples give the one piece [0, 0).
std::vector<Piece> cut_into_pieces(std::span<const float> samples, uint64_t upload_limit_bytes);

// A whole 16 kHz mono 16-bit PCM WAV file: 44 + 2n bytes.
std::string encode_wav_16k_mono(std::span<const float> samples);

// The trimmed text, or its last 800 characters when it is longer.
std::string prompt_tail(std::string_view text);

// Places every non-blank line on the recording's time line inside its piece,
// never before the end of the line before it.
std::vector<MergedLine> merge_piece_lines(const std::vector<PieceLines>& pieces);

}  // namespace bm::audio
