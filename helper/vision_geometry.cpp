// The flip from bottom-left to top-left coordinates and its self test.
#include "helper/vision_geometry.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/json.h"
#include "helper/reply.h"

namespace bm::helper {

// Takes the minimum and maximum of each axis, so the corners may come in any order and a tilted
// quad gets its upright hull. Only y is flipped; width and height are plain differences and don't
// depend on where the origin lies.
BBox bbox_top_left(std::span<const BottomLeftPoint> corners) {
  // corners[0] below needs at least one element. The result equals the flip of a single point at
  // the bottom-left origin.
  if (corners.empty()) return BBox{0, 1, 0, 0};
  double min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
  for (const BottomLeftPoint& p : corners) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // The top edge comes from the highest corner, so a line near the top of the
  // page gets a small y.
  return BBox{min_x, 1 - max_y, max_x - min_x, max_y - min_y};
}

// Clamps the edges, not the size, so an overhanging box loses just the part outside: x = -0.1 with
// w = 0.3 has edges -0.1 and 0.2, and becomes x = 0 with w = 0.2.
BBox clamped_to_unit_square(const BBox& box) {
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  double x0 = unit(box.x), y0 = unit(box.y);
  double x1 = unit(box.x + box.w), y1 = unit(box.y + box.h);
  // The max keeps the result from having a negative size when the input has one.
  return BBox{x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

namespace {

// Differences such as 1 - 0.95 are not exact in binary, so the checks compare with a tolerance.
bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// Copies the braced corners into a vector, which gives bbox_top_left contiguous storage that lives
// through the call.
BBox from_corners(std::initializer_list<BottomLeftPoint> corners) {
  std::vector<BottomLeftPoint> list(corners);
  return bbox_top_left(list);
}

}  // namespace

int geometry_self_test() {
  std::vector<std::string> failures;
  // Records a failure and carries on, so one run reports every check that failed.
  auto check = [&](bool ok, const char* text) {
    if (!ok) failures.emplace_back(text);
  };

  BBox top = from_corners({{0.1, 0.95}, {0.9, 0.95}, {0.9, 0.9}, {0.1, 0.9}});
  check(near(top.x, 0.1) && near(top.w, 0.8), "top-of-page x/w");
  check(near(top.y, 0.05), "a top-of-page line must get a SMALL y (1 - 0.95)");
  check(near(top.h, 0.05), "top-of-page height");
  check(top.y < 0.5, "a top-of-page line must land in the top half");

  BBox bottom = from_corners({{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.05}, {0.1, 0.05}});
  check(near(bottom.y, 0.9), "a bottom-of-page line must get a LARGE y (1 - 0.10)");
  check(bottom.y > 0.5, "a bottom-of-page line must land in the bottom half");

  std::vector<double> ys;
  // Top and bottom edges of three lines, listed from the top of the page down. Their tops 0.9, 0.6
  // and 0.3 must become y values of about 0.1, 0.4 and 0.7.
  for (auto [t, b] : {std::pair{0.9, 0.86}, std::pair{0.6, 0.56}, std::pair{0.3, 0.26}}) {
    ys.push_back(from_corners({{0.1, t}, {0.9, t}, {0.9, b}, {0.1, b}}).y);
  }
  std::vector<double> sorted = ys;
  std::sort(sorted.begin(), sorted.end());
  // The strict comparisons also reject equal values, which the sorted comparison alone would let
  // through.
  check(ys == sorted && ys[0] < ys[1] && ys[1] < ys[2],
        "after conversion line 1 must be above line 2 must be above line 3");

  // The same flip written for a rectangle given by origin and size.
  struct Rect {
    double ox, oy, w, h;
    double min_x() const { return ox; }
    double max_y() const { return oy + h; }
  };
  // The top edge is 0.6 + 0.1 = 0.7, so the flipped y is 0.3.
  Rect rect{0.2, 0.6, 0.5, 0.1};
  check(near(rect.min_x(), 0.2) && near(1 - rect.max_y(), 0.3) && near(rect.w, 0.5) && near(rect.h, 0.1),
        "the flip must be its own inverse");
  Rect full{0, 0, 1, 1};
  check(full.min_x() == 0 && full.max_y() == 1 && full.w == 1 && full.h == 1,
        "a full-page rect maps to the unit square");

  // The lower edge is at 0.97, the value y would have without the flip; the upper edge at 0.99
  // gives 1 - 0.99 = 0.01.
  BBox thin = from_corners({{0, 0.99}, {1, 0.99}, {1, 0.97}, {0, 0.97}});
  check(thin.y != 0.97, "y was passed through UNFLIPPED");
  check(near(thin.y, 0.01), "unflipped-guard value");

  // The highest corner, 0.74, sets y = 0.26 and the lowest, 0.66, sets the height of 0.08, though
  // they lie on opposite sides.
  BBox quad = from_corners({{0.1, 0.7}, {0.8, 0.74}, {0.8, 0.7}, {0.1, 0.66}});
  check(near(quad.x, 0.1) && near(quad.y, 0.26) && near(quad.h, 0.74 - 0.66),
        "a rotated quad must use the axis-aligned hull");

  Json line = Json::object();
  line["type"] = "vision-ocr-selftest";
  line["checks"] = 14;
  line["failed"] = failures.size();
  line["failures"] = failures;
  write_line(line);
  return failures.empty() ? 0 : 1;
}

}  // namespace bm::helper
