// The canvas a tablet page is drawn on: its strokes in order, each in its
// colour and opacity, on opaque white or over a document page the helper
// drew, encoded as PNG. One pixel per device unit, the paper size rounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "ink/rm_lines.h"

namespace bm::ink {

struct RenderedPage {
  std::string png;  // paper size rounded to whole pixels, one pixel per device unit
  bool over_document_page = false;
};

inline constexpr uint32_t kMaxCanvasSide = 8000;

// A paper side rounded half away from zero and saturated into 0..UINT32_MAX;
// NaN gives 0.
uint32_t canvas_side(float v);

// The strokes on opaque white at the rounded paper size, at most 8000 x 8000.
Result<RenderedPage> draw_ink_on_white(const InkPage& page);

// The strokes over a document page PNG, which must be exactly the rounded
// paper size (any PNG colour type and depth; premultiplied on decoding). Msg
// when it does not decode or has another size.
Result<RenderedPage> draw_ink_over_png(std::string_view png, const InkPage& page);

}  // namespace bm::ink
