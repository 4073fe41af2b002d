// The canvas handwritten pages are drawn on (anti-aliased marks, source over,
// round caps and joins, encoded as PNG), and the drawing of a reMarkable page
// on it: its strokes in order, each in its colour and opacity, on opaque white
// or over a document page the helper drew. One pixel per device unit, the
// paper size rounded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "ink/rm_lines.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace bm::ink {

struct CanvasPoint {
  double x = 0;
  double y = 0;
};

// One page image being drawn, owned (RAII over the cairo surface and context).
// Marks are anti-aliased, blended source over, with round caps and joins and
// a miter limit of 4; coordinates are pixels, nothing transformed.
class InkCanvas {
 public:
  // The PNG's channels, 8 bits each: rgb drops alpha unless some pixel is not
  // opaque (only a document page can bring such pixels); rgba always keeps it.
  enum class Pixels { rgb, rgba };

  // Opaque white w x h (each 1 to 32767). The caller bounds the size before
  // asking: this allocates w * h * 4 bytes. Msg when that fails.
  static Result<InkCanvas> white(uint32_t w, uint32_t h, Pixels pixels);
  // A decoded PNG that must be exactly w x h, checked from its header before
  // any pixel buffer exists (any colour type and depth; premultiplied here).
  // Msg "… would not decode: …" or naming both sizes. Encoded as Pixels::rgb.
  static Result<InkCanvas> from_png(std::string_view png, uint32_t w, uint32_t h);

  InkCanvas(InkCanvas&& other) noexcept;
  InkCanvas& operator=(InkCanvas&& other) noexcept;
  InkCanvas(const InkCanvas&) = delete;
  InkCanvas& operator=(const InkCanvas&) = delete;
  ~InkCanvas();

  // The colour of the marks that follow, components 0..1.
  void set_colour(double r, double g, double b, double alpha);
  // A filled disc.
  void disc(CanvasPoint centre, double radius);
  // One path through the points (two or more), stroked at `width`.
  void polyline(std::span<const CanvasPoint> points, double width);

  // Ends the drawing: the pixels are rewritten in place as the PNG's rows (no
  // second image in memory) and encoded with libpng. Msg "PNG encoding
  // failed: …".
  Result<std::string> png() &&;

 private:
  InkCanvas(cairo_surface_t* surface, cairo_t* cr, Pixels pixels) : surface_(surface), cr_(cr), pixels_(pixels) {}
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  Pixels pixels_ = Pixels::rgb;
};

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
