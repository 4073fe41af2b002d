// Drawing a document page again, in its own proportions, for the recogniser.
#include "ink/page_to_read.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ink/page_drawing.h"
#include "ink/rm_lines.h"

namespace bm::ink {
namespace {

// The helper draws at most this many pixels a side.
constexpr double kMaxSide = 8000;
// Proportions closer than this to the stored picture's read as they are.
constexpr double kSameProportions = 0.01;

uint32_t side(double pixels) { return static_cast<uint32_t>(std::clamp(std::round(pixels), 1.0, kMaxSide)); }

}  // namespace

std::optional<PixelSize> size_to_read(std::pair<double, double> page_size, PixelSize stored) {
  const auto [w, h] = page_size;
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h) || stored.width == 0 || stored.height == 0)
    return std::nullopt;
  const double aspect = w / h;
  const double stored_aspect = static_cast<double>(stored.width) / stored.height;
  if (std::abs(aspect / stored_aspect - 1) <= kSameProportions) return std::nullopt;
  const double pixels = static_cast<double>(stored.width) * stored.height;
  double width = std::sqrt(pixels * aspect), height = std::sqrt(pixels / aspect);
  // A strip longer than the helper draws keeps its proportions at the limit.
  const double over = std::max(width, height) / kMaxSide;
  if (over > 1) {
    width /= over;
    height /= over;
  }
  return PixelSize{side(width), side(height)};
}

Result<TempFile> draw_page_to_read(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                   int64_t document_page, PixelSize size, std::chrono::milliseconds limit,
                                   const std::atomic<bool>* cancel) {
  BM_TRY(PageAnswer<std::string> png,
         draw_pdf_page_via_helper(helper, pdf, document_page, size.width, size.height, limit, cancel));
  if (!png) return fail(std::move(png.error()));
  static std::atomic<uint64_t> counter{0};
  return write_private_temp_file(fmt::format("read-{}-{}.png", document_page, counter++), as_bytes(*png));
}

}  // namespace bm::ink
