// Box geometry of text recognition: corners in bottom-left unit coordinates
// (y up) become boxes in top-left unit coordinates (y down), in one place,
// with the self test that proves the flip in the shipped build.
#pragma once

#include <span>

namespace bm::helper {

struct BottomLeftPoint {
  double x = 0;
  double y = 0;
  bool operator==(const BottomLeftPoint&) const = default;
};

struct BBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const BBox&) const = default;
};

// The upright hull of the corners, flipped to top-left coordinates; not
// clamped, not rounded. An empty list gives the empty box at (0, 1).
BBox bbox_top_left(std::span<const BottomLeftPoint> corners);
// The box cut at the unit square's edges; one wholly outside collapses onto
// the nearest edge with zero width or height.
BBox clamped_to_unit_square(const BBox& box);

// Runs the fixed checks, writes the "vision-ocr-selftest" line and returns
// the exit status (1 when any check failed).
int geometry_self_test();

}  // namespace bm::helper
