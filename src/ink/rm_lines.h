// The reader of tablet page stroke files (reMarkable .lines, version 6): the
// bytes of one page become an InkPage of the visible strokes in drawing order
// with the paper size. A pure function of untrusted bytes: every failure is a
// message with its byte offset, never a crash, and every size is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::ink {

// Always the compact form; 24-byte version 1 points are converted on reading.
struct InkPoint {
  float x = 0;  // device units, 0 is the middle of the paper
  float y = 0;  // device units from the top
  uint16_t speed = 0;
  uint16_t width = 0;  // quarter device units
  uint8_t direction = 0;
  uint8_t pressure = 0;
  bool operator==(const InkPoint&) const = default;
};

struct InkStroke {
  std::vector<InkPoint> points;  // never empty in an InkPage
  uint32_t tool = 0;             // 5 and 18 highlighters, 6 and 8 erasers
  uint32_t colour = 0;
  double thickness_scale = 0;
  float starting_length = 0;
  std::optional<uint32_t> argb;
  bool operator==(const InkStroke&) const = default;
};

inline constexpr float kDefaultPaperWidth = 1404;
inline constexpr float kDefaultPaperHeight = 1872;

struct InkPage {
  std::vector<InkStroke> strokes;  // visible strokes, in drawing order
  uint64_t empty_line_items = 0;   // line items without a line value
  uint64_t erasers_dropped = 0;
  uint64_t hidden_strokes = 0;  // stroke references under hidden layers
  float paper_width = kDefaultPaperWidth;
  float paper_height = kDefaultPaperHeight;
  bool paper_from_file = false;
};

// Bounds on what one page may hold; past them the read fails with its message.
inline constexpr uint64_t kMaxRmBlocks = 1'000'000;
inline constexpr uint64_t kMaxRmPoints = 4'000'000;
inline constexpr uint64_t kMaxRmGroupDepth = 1000;

// The version number of the 43-byte text header, or the header's message.
Result<uint32_t> read_rm_header(std::span<const uint8_t> bytes);

// The page, or a Msg error naming what is wrong and where. Any bytes may be
// passed.
Result<InkPage> parse_rm_lines(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace bm::ink
