// The drawing canvas of tablet pages: strokes drawn with cairo (anti-aliased,
// source over) onto opaque white or onto a decoded document page, and the
// PNG encoding of the result. The decoder (libpng) reads the PNG header first
// and refuses any size but the canvas's before a pixel buffer exists.
#include "ink/ink_canvas.h"

#include <cairo.h>
#include <png.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include <fmt/format.h>

namespace bm::ink {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

Rgb colour_of(uint32_t id) {
  static constexpr Rgb kTable[] = {
      {0, 0, 0},       {128, 128, 128}, {255, 255, 255}, {245, 210, 46}, {46, 160, 67},
      {232, 106, 146}, {27, 95, 199},   {208, 33, 45},   {128, 128, 128}, {245, 210, 46},
      {46, 160, 67},   {31, 168, 196},  {192, 58, 184},  {245, 210, 46},
  };
  return id < std::size(kTable) ? kTable[id] : kTable[0];
}

double opacity_of(uint32_t tool) { return tool == 5 || tool == 18 ? 89.0 / 255.0 : 1.0; }

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

Result<Surface> new_canvas(cairo_format_t format, uint32_t w, uint32_t h) {
  Surface s(cairo_image_surface_create(format, static_cast<int>(w), static_cast<int>(h)));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return fail(AppError::msg(fmt::format("reMarkable page render: could not allocate {}×{}", w, h)));
  return s;
}

void draw_stroke(cairo_t* cr, const InkStroke& stroke, double x_offset) {
  if (stroke.points.empty()) return;
  Rgb c = colour_of(stroke.colour);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, opacity_of(stroke.tool));
  struct P {
    double x, y, w;
  };
  std::vector<P> pts;
  pts.reserve(stroke.points.size());
  for (const InkPoint& p : stroke.points)
    pts.push_back({p.x + x_offset, static_cast<double>(p.y), std::max(p.width / 4.0, 0.9)});
  if (pts.size() == 1) {
    cairo_new_path(cr);
    cairo_arc(cr, pts[0].x, pts[0].y, std::max(pts[0].w / 2.0, 0.5), 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    return;
  }
  // Runs of segments whose mean widths match the run's first within 0.0001
  // are one path.
  size_t run_start = 0;
  double run_width = (pts[0].w + pts[1].w) / 2.0;
  auto stroke_run = [&](size_t first_point, size_t last_point) {
    cairo_new_path(cr);
    cairo_move_to(cr, pts[first_point].x, pts[first_point].y);
    for (size_t i = first_point + 1; i <= last_point; ++i) cairo_line_to(cr, pts[i].x, pts[i].y);
    cairo_set_line_width(cr, run_width);
    cairo_stroke(cr);
  };
  for (size_t seg = 1; seg + 1 < pts.size(); ++seg) {
    double w = (pts[seg].w + pts[seg + 1].w) / 2.0;
    if (std::abs(w - run_width) < 0.0001) continue;
    stroke_run(run_start, seg);
    run_start = seg;
    run_width = w;
  }
  stroke_run(run_start, pts.size() - 1);
}

void draw_strokes(cairo_surface_t* canvas, const InkPage& page) {
  Cairo cr(cairo_create(canvas));
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr.get(), 4);
  const double x_offset = static_cast<double>(page.paper_width) / 2.0;
  for (const InkStroke& s : page.strokes) draw_stroke(cr.get(), s, x_offset);
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

Result<std::string> encode_png(cairo_surface_t* canvas) {
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(canvas, append_png, &png);
  if (st != CAIRO_STATUS_SUCCESS)
    return fail(AppError::msg(fmt::format("reMarkable page render: PNG encoding failed: {}", cairo_status_to_string(st))));
  return png;
}

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

// The helper's PNG as a premultiplied canvas of exactly w x h.
Result<Surface> decode_page(std::string_view png, uint32_t w, uint32_t h) {
  auto undecodable = [](const char* why) {
    return AppError::msg(fmt::format("reMarkable page render: the page under the ink would not decode: {}", why));
  };
  PngImage img;
  if (!png_image_begin_read_from_memory(&img.image, png.data(), png.size())) return fail(undecodable(img.image.message));
  if (img.image.width != w || img.image.height != h)
    return fail(AppError::msg(fmt::format(
        "reMarkable page render: the page under the ink is {}×{} but the strokes are drawn for {}×{} — compositing "
        "those would move every mark off what it annotates",
        img.image.width, img.image.height, w, h)));
  BM_TRY(Surface canvas, new_canvas(CAIRO_FORMAT_ARGB32, w, h));
  // Cairo keeps a pixel as one native-endian 32-bit word, alpha in the top byte.
  img.image.format = std::endian::native == std::endian::little ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  cairo_surface_flush(canvas.get());
  unsigned char* data = cairo_image_surface_get_data(canvas.get());
  const int stride = cairo_image_surface_get_stride(canvas.get());
  if (!png_image_finish_read(&img.image, nullptr, data, stride, nullptr)) return fail(undecodable(img.image.message));
  const size_t alpha = std::endian::native == std::endian::little ? 3 : 0;
  for (uint32_t y = 0; y < h; ++y) {
    unsigned char* row = data + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* px = row + 4 * static_cast<size_t>(x);
      const unsigned a = px[alpha];
      if (a == 255) continue;
      for (size_t c = 0; c < 4; ++c)
        if (c != alpha) px[c] = static_cast<unsigned char>((px[c] * a + 127) / 255);
    }
  }
  cairo_surface_mark_dirty(canvas.get());
  return canvas;
}

}  // namespace

uint32_t canvas_side(float v) {
  double r = std::round(static_cast<double>(v));
  if (std::isnan(r) || r < 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

Result<RenderedPage> draw_ink_on_white(const InkPage& page) {
  const double rw = std::round(static_cast<double>(page.paper_width));
  const double rh = std::round(static_cast<double>(page.paper_height));
  if (!std::isfinite(rw) || !std::isfinite(rh) || rw < 1 || rh < 1)
    return fail(AppError::msg(fmt::format("reMarkable page render: a page size of {}×{} is not drawable",
                                          page.paper_width, page.paper_height)));
  if (rw > kMaxCanvasSide || rh > kMaxCanvasSide)
    return fail(AppError::msg(fmt::format(
        "reMarkable page render: a page size of {}×{} is past the {} px limit — that is a misread paper size, not a page",
        rw, rh, kMaxCanvasSide)));
  const uint32_t w = static_cast<uint32_t>(rw), h = static_cast<uint32_t>(rh);
  // No alpha channel: the page is opaque, and so is the PNG.
  BM_TRY(Surface canvas, new_canvas(CAIRO_FORMAT_RGB24, w, h));
  {
    Cairo cr(cairo_create(canvas.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
  }
  draw_strokes(canvas.get(), page);
  BM_TRY(std::string png, encode_png(canvas.get()));
  return RenderedPage{std::move(png), false};
}

Result<RenderedPage> draw_ink_over_png(std::string_view png, const InkPage& page) {
  const uint32_t w = canvas_side(page.paper_width), h = canvas_side(page.paper_height);
  BM_TRY(Surface canvas, decode_page(png, w, h));
  draw_strokes(canvas.get(), page);
  BM_TRY(std::string out, encode_png(canvas.get()));
  return RenderedPage{std::move(out), true};
}

}  // namespace bm::ink
