// Placing a transcription (cloud model or tablet vendor text, which has no
// positions) on the located lines the text recogniser found: both texts are
// normalised, aligned character by character with affine gaps, and each line
// lands on the recognised lines most of its characters fall on. Also groups a
// page's strokes into written lines and snaps boxes to them. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ink/rm_lines.h"
#include "store/records.h"

namespace bm::ink {

struct NormalisedText {
  std::vector<char32_t> chars;
  std::vector<uint32_t> line_of;      // the input line of each character
  std::vector<uint32_t> line_counts;  // characters kept of each input line
  bool operator==(const NormalisedText&) const = default;
};

struct AlignmentStep {
  enum class Kind : uint8_t { Pair, AppleOnly, TranscriptionOnly };
  Kind kind = Kind::Pair;
  uint32_t apple = 0;          // Pair and AppleOnly
  uint32_t transcription = 0;  // Pair and TranscriptionOnly
  bool operator==(const AlignmentStep&) const = default;
};

struct PlacedLine {
  std::string text;
  std::vector<store::BBox> boxes;  // of the recognised lines it lies on, ascending; empty when not placed
  float score = 0;                 // 0..1
  bool operator==(const PlacedLine&) const = default;
};

struct StrokeLine {
  std::vector<uint32_t> strokes;  // positions in the page's drawing order, ascending
  store::BBox box;
  bool operator==(const StrokeLine&) const = default;
};

// One traceback byte per cell bounds the alignment's memory at this many bytes.
inline constexpr uint64_t kMaxAlignmentCells = 36'000'000;

// Lines appended with nothing between them; white space runs become one
// space, ends trimmed, dashes, quotes and case folded.
NormalisedText normalise_lines_for_alignment(std::span<const std::string> lines);

// The cells an alignment of n by m characters needs, or nothing when that is
// over kMaxAlignmentCells (checked before anything is allocated).
std::optional<uint64_t> alignment_cells(size_t n, size_t m);

// The global alignment path in text order; nothing when it is too large.
std::optional<std::vector<AlignmentStep>> align_texts(std::span<const char32_t> apple,
                                                      std::span<const char32_t> transcription);

// One PlacedLine per transcription line, in order.
std::vector<PlacedLine> place_text_lines(std::span<const AlignmentStep> path, const NormalisedText& apple,
                                         const NormalisedText& transcription,
                                         std::span<const std::string> transcription_lines,
                                         std::span<const store::BBox> apple_boxes);

// Written lines of the page's strokes, boxes normalised to the page image of
// width x height pixels.
std::vector<StrokeLine> group_strokes_into_lines(const InkPage& page, int64_t width, int64_t height);

// Each box replaced by the whole box of the one stroke line it sits on, when
// exactly one qualifies.
std::vector<store::BBox> snap_boxes_to_stroke_lines(std::span<const store::BBox> boxes,
                                                     std::span<const StrokeLine> lines);

// The smallest box holding every box given (the first box for one).
store::BBox union_of_boxes(std::span<const store::BBox> boxes);

// True when nothing is left of the text after trimming white space.
bool is_blank_line(std::string_view text);

// The text's lines, split at line feeds with a carriage return before one dropped.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace bm::ink
