// pdf-text: poppler's page text and its per-character layout rectangles, in
// unrotated page space, are walked together; a line ends at a line break, or
// where the next placed character sits on another level (its vertical middle
// more than half the taller height away from the line's).
#include "helper/pdf_text.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <unicode/utf8.h>

#include "helper/pdf_document.h"
#include "helper/pdf_picture_cover.h"
#include "helper/pdf_range.h"
#include "helper/reply.h"
#include "helper/text_units.h"

namespace bm::helper {
namespace {

struct Rect {
  double x0, y0, x1, y1;  // y grows downwards
  double height() const { return y1 - y0; }
  double mid_y() const { return (y0 + y1) / 2; }
};

class LineCollector {
 public:
  LineCollector(double width, double height) : width_(width), height_(height) {}

  void line_break() { flush(); }

  void add(std::string_view ch, const PopplerRectangle& r) {
    Rect b{r.x1, r.y1, r.x2, r.y2};
    if (b.x1 - b.x0 <= 0 || b.height() <= 0) {
      text_.append(ch);
      return;
    }
    if (!rect_) {
      rect_ = b;
    } else if (std::abs(b.mid_y() - rect_->mid_y()) <= std::max(b.height(), rect_->height()) / 2) {
      rect_ = Rect{std::min(rect_->x0, b.x0), std::min(rect_->y0, b.y0), std::max(rect_->x1, b.x1),
                   std::max(rect_->y1, b.y1)};
    } else {
      flush();
      rect_ = b;
    }
    text_.append(ch);
  }

  void flush() {
    std::string_view trimmed = trim_white_space(text_);
    if (rect_ && !trimmed.empty()) {
      Json line = Json::object();
      line["text"] = std::string(trimmed);
      line["x"] = json_f64(rect_->x0 / width_);
      line["y"] = json_f64(rect_->y0 / height_);
      line["w"] = json_f64((rect_->x1 - rect_->x0) / width_);
      line["h"] = json_f64(rect_->height() / height_);
      lines_.push_back(std::move(line));
    }
    text_.clear();
    rect_.reset();
  }

  Json take() { return std::move(lines_); }

 private:
  double width_, height_;
  std::string text_;
  std::optional<Rect> rect_;
  Json lines_ = Json::array();
};

}  // namespace

Json pdf_text_lines(std::string_view text, const PopplerRectangle* rects, std::size_t rect_count, double page_width,
                    double page_height) {
  LineCollector lines(page_width, page_height);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  std::size_t index = 0;
  for (int32_t i = 0; i < len && index < rect_count; ++index) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c == '\n' || c == '\r') {
      lines.line_break();
      continue;
    }
    lines.add(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), rects[index]);
  }
  lines.flush();
  return lines.take();
}

Json pdf_page_text_lines(const PdfPageHandle& page) {
  PdfPageText layout = page_text_layout(page);
  return pdf_text_lines(layout.text, layout.rects.data(), layout.rects.size(), page.crop.width(), page.crop.height());
}

int run_pdf_text(const Invocation& inv) {
  const auto& args = inv.args;
  if (args.size() < 2) return fail("usage: pdf-text <pdf-path> <page-number>");
  return run_over_pages("pdf-text", args[0], args[1], [](const PdfPageHandle& page) -> Result<Json> {
    Json reply = Json::object();
    reply["type"] = "pdf-text";
    reply["page"] = page.number;
    reply["pages"] = page.page_count;
    Json lines = pdf_page_text_lines(page);
    // A thin text layer may sit on a scan (a stamped page number above a
    // scanned body): the reader is told how much of the page is picture.
    if (!lines.empty() && text_cover(lines) < kThinTextLayer) reply["pictureCover"] = json_f64(picture_cover(page));
    reply["lines"] = std::move(lines);
    return reply;
  });
}

}  // namespace bm::helper
