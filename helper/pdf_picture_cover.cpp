// Picture cover on a grid over the crop box: a cell counts when its centre
// lies in some picture's box, so overlapping strips of a scan count once and
// the answer never passes 1.
#include "helper/pdf_picture_cover.h"

#include <algorithm>
#include <vector>

namespace bm::helper {
namespace {

constexpr int kGrid = 128;

}  // namespace

double picture_cover(const PdfPageHandle& page) {
  // The pictures' boxes are in points from the media box's top-left corner.
  const double x0 = page.crop.x1 - page.media.x1, x1 = page.crop.x2 - page.media.x1;
  const double y0 = page.media.y2 - page.crop.y2, y1 = page.media.y2 - page.crop.y1;
  std::vector<PdfBox> boxes;
  for (const PdfImageSize& image : page_image_sizes(page))
    if (image.placed.width() > 0 && image.placed.height() > 0) boxes.push_back(image.placed);
  if (boxes.empty()) return 0;
  int covered = 0;
  for (int i = 0; i < kGrid; ++i) {
    const double y = y0 + (y1 - y0) * (i + 0.5) / kGrid;
    for (int k = 0; k < kGrid; ++k) {
      const double x = x0 + (x1 - x0) * (k + 0.5) / kGrid;
      for (const PdfBox& b : boxes) {
        if (x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2) {
          ++covered;
          break;
        }
      }
    }
  }
  return static_cast<double>(covered) / (kGrid * kGrid);
}

double text_cover(const Json& lines) {
  double area = 0;
  for (const Json& line : lines) {
    auto at = [&](const char* key) { return line.contains(key) && line[key].is_number() ? line[key].get<double>() : 0.0; };
    const double x = at("x"), y = at("y"), w = at("w"), h = at("h");
    const double cw = std::min(x + w, 1.0) - std::max(x, 0.0), ch = std::min(y + h, 1.0) - std::max(y, 0.0);
    if (cw > 0 && ch > 0) area += cw * ch;
  }
  return std::min(area, 1.0);
}

}  // namespace bm::helper
