// Invariants of the stroke-file reader on any bytes, and of drawing whatever
// it accepts (on a small canvas, so the check stays fast).
#include <bit>
#include <cmath>
#include <span>

#include "fuzz_checks.h"
#include "ink/ink_canvas.h"
#include "ink/rm_lines.h"

namespace bm::fuzz {
namespace {

// Equal down to the bits, so a NaN read twice counts as the same value.
bool same_bits(const std::vector<ink::InkStroke>& a, const std::vector<ink::InkStroke>& b) {
  // The sizes must match before the loop, which indexes both vectors with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    // The two floating-point fields are compared as integers because a NaN is unequal to itself.
    // The cast also tells 0.0 from -0.0.
    if (x.tool != y.tool || x.colour != y.colour || x.argb != y.argb || x.points != y.points ||
        std::bit_cast<uint64_t>(x.thickness_scale) != std::bit_cast<uint64_t>(y.thickness_scale) ||
        std::bit_cast<uint32_t>(x.starting_length) != std::bit_cast<uint32_t>(y.starting_length))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_rm_lines(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto page = ink::parse_rm_lines(bytes);
  auto header = ink::read_rm_header(bytes);
  // A refused file needs only a plain Msg error with some text; what the header reader made of the
  // same bytes is not looked at.
  if (!page) {
    if (!page.error().is(ErrorKind::Msg) || page.error().message().empty()) return "a failure without a message";
    return std::nullopt;
  }
  if (!header || *header != 6) return "a page read from a file whose header is not version 6";
  // The bound applies to the whole page, so the points are summed over all strokes.
  uint64_t points = 0;
  for (const auto& s : page->strokes) {
    if (s.points.empty()) return "a stroke without points";
    if (s.tool == 6 || s.tool == 8) return "an eraser stroke kept";
    for (const auto& p : s.points)
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return "a point with a non-finite coordinate";
    points += s.points.size();
  }
  if (points > ink::kMaxRmPoints) return "more points than the bound";
  // Written as a negated "at least 1" so that a NaN side fails too; a plain "below 1" test would
  // let it through.
  if (!(page->paper_width >= 1 && page->paper_height >= 1)) return "a paper side below 1";
  if (!page->paper_from_file && (page->paper_width != ink::kDefaultPaperWidth ||
                                 page->paper_height != ink::kDefaultPaperHeight))
    return "a paper size not from the file that is not the default";

  // This comparison has to come before the move below, which takes the strokes out of page.
  auto again = ink::parse_rm_lines(bytes);
  if (!again || !same_bits(again->strokes, page->strokes) || again->hidden_strokes != page->hidden_strokes)
    return "two reads of the same bytes differ";

  ink::InkPage small = std::move(*page);
  // Sides were checked to be at least 1, so both now lie between 1 and 48, and an infinite side
  // becomes 48. The strokes keep their coordinates and may reach far outside the canvas.
  small.paper_width = std::min(small.paper_width, 48.0f);
  small.paper_height = std::min(small.paper_height, 48.0f);
  auto drawn = ink::draw_ink_on_white(small);
  if (!drawn) return "a small page did not draw: " + drawn.error().message();
  // The length is tested first, then the eight bytes of the PNG signature.
  if (drawn->png.size() < 8 || drawn->png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "the drawing is not a PNG";
  return std::nullopt;
}

}  // namespace bm::fuzz
