// The drawing canvas of handwritten pages: marks drawn with cairo (anti-aliased,
// source over) onto opaque white or onto a decoded document page, and the
// PNG encoding of the result; and the reMarkable strokes drawn on it. The
// decoder (libpng) reads the PNG header first and refuses any size but the
// canvas's before a pixel buffer exists.
#include "ink/ink_canvas.h"

#include <cairo.h>
#include <png.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bm::ink {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// The id is a position in the table, so the repeated colours must stay: removing one would shift
// every id after it. Ids 0 to 13 have an entry, and 14 or more are drawn black.
Rgb colour_of(uint32_t id) {
  static constexpr Rgb kTable[] = {
      {0, 0, 0},       {128, 128, 128}, {255, 255, 255}, {245, 210, 46}, {46, 160, 67},
      {232, 106, 146}, {27, 95, 199},   {208, 33, 45},   {128, 128, 128}, {245, 210, 46},
      {46, 160, 67},   {31, 168, 196},  {192, 58, 184},  {245, 210, 46},
  };
  return id < std::size(kTable) ? kTable[id] : kTable[0];
}

// Tools 5 and 18 are drawn at about 35% opacity, so what lies under them shows through and strokes
// that cross each other get darker.
double opacity_of(uint32_t tool) { return tool == 5 || tool == 18 ? 89.0 / 255.0 : 1.0; }

struct PngImage {
  // libpng's simplified API refuses an image whose version is not set, and the rest must start
  // zeroed. The destructor frees the decoder's state on the early error returns as well.
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

// A surface owned until it is handed to an InkCanvas.
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

Result<Surface> new_surface(cairo_format_t format, uint32_t w, uint32_t h) {
  Surface s(cairo_image_surface_create(format, static_cast<int>(w), static_cast<int>(h)));
  // Cairo never returns null here. A failed allocation gives a surface in an error state, so the
  // status has to be asked for, and the owner may destroy that surface like any other.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return fail(AppError::msg(fmt::format("could not allocate {}×{}", w, h)));
  return s;
}

// The context every mark is drawn with.
cairo_t* drawing_context(cairo_surface_t* surface) {
  // The context takes its own reference to the surface, so an InkCanvas has two things to release,
  // the context and the surface.
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 4);
  return cr;
}

// Turns one stroke into canvas marks: a disc for a lone point, otherwise one polyline for each run
// of segments of nearly equal width.
void draw_stroke(InkCanvas& canvas, const InkStroke& stroke, double x_offset) {
  if (stroke.points.empty()) return;
  Rgb c = colour_of(stroke.colour);
  canvas.set_colour(c.r / 255.0, c.g / 255.0, c.b / 255.0, opacity_of(stroke.tool));
  std::vector<CanvasPoint> pts;
  std::vector<double> widths;
  pts.reserve(stroke.points.size());
  widths.reserve(stroke.points.size());
  for (const InkPoint& p : stroke.points) {
    // Stroke x counts from the middle of the page and y from its top, so only x is shifted: on
    // paper 1000 wide, x = -500 lands on pixel 0.
    pts.push_back({p.x + x_offset, static_cast<double>(p.y)});
    // Widths are stored in quarters of a pixel, with a floor that keeps thin marks visible: 16
    // gives 4 pixels, while 2 would give 0.5 and is raised to 0.9.
    widths.push_back(std::max(p.width / 4.0, 0.9));
  }
  // A lone point has no segment, and polyline ignores fewer than two points, so the dot would
  // vanish without this. Past this return there are at least two points, which widths[1] below
  // relies on.
  if (pts.size() == 1) {
    canvas.disc(pts[0], std::max(widths[0] / 2.0, 0.5));
    return;
  }
  // Runs of segments whose mean widths match the run's first within 0.0001
  // are one path.
  size_t run_start = 0;
  double run_width = (widths[0] + widths[1]) / 2.0;
  auto stroke_run = [&](size_t first_point, size_t last_point) {
    canvas.polyline(std::span(pts).subspan(first_point, last_point - first_point + 1), run_width);
  };
  // Segment seg joins points seg and seg + 1. With widths 2, 2, 2, 4 the segment means are 2, 2
  // and 3: at seg 2 the run over points 0 to 2 is stroked at width 2, and a new run starts at
  // point 2. Both runs include that point, so the line has no gap.
  for (size_t seg = 1; seg + 1 < pts.size(); ++seg) {
    double w = (widths[seg] + widths[seg + 1]) / 2.0;
    // The comparison is with the run's own width, not the previous segment's, so a slow drift
    // cannot stretch one path over widths that differ visibly.
    if (std::abs(w - run_width) < 0.0001) continue;
    stroke_run(run_start, seg);
    run_start = seg;
    run_width = w;
  }
  // The loop strokes a run only when the next one begins, so the last run is still open here.
  stroke_run(run_start, pts.size() - 1);
}

void draw_strokes(InkCanvas& canvas, const InkPage& page) {
  const double x_offset = static_cast<double>(page.paper_width) / 2.0;
  for (const InkStroke& s : page.strokes) draw_stroke(canvas, s, x_offset);
}

// The canvas's own texts with the reMarkable drawing's prefix.
AppError remarkable_render_error(const AppError& e) {
  return AppError::msg("reMarkable page render: " + e.text());
}

}  // namespace

uint32_t canvas_side(float v) {
  double r = std::round(static_cast<double>(v));
  // The range tests must come before the cast, because converting NaN, a negative or a too large
  // double to uint32_t is undefined behaviour.
  if (std::isnan(r) || r < 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

Result<InkCanvas> InkCanvas::white(uint32_t w, uint32_t h, Pixels pixels) {
  BM_TRY(Surface surface, new_surface(CAIRO_FORMAT_ARGB32, w, h));
  cairo_t* cr = drawing_context(surface.get());
  // From here the canvas owns both handles, and cr remains usable as a plain pointer to its
  // context.
  InkCanvas canvas(surface.release(), cr, pixels);
  // A new ARGB32 surface is fully transparent. Painting it white makes every pixel opaque, which
  // lets png() drop the alpha channel.
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_paint(cr);
  return canvas;
}

Result<InkCanvas> InkCanvas::from_png(std::string_view png, uint32_t w, uint32_t h) {
  auto undecodable = [](const char* why) {
    return AppError::msg(fmt::format("the page under the ink would not decode: {}", why));
  };
  PngImage img;
  if (!png_image_begin_read_from_memory(&img.image, png.data(), png.size())) return fail(undecodable(img.image.message));
  if (img.image.width != w || img.image.height != h)
    return fail(AppError::msg(fmt::format(
        "the page under the ink is {}×{} but the strokes are drawn for {}×{} — compositing "
        "those would move every mark off what it annotates",
        img.image.width, img.image.height, w, h)));
  BM_TRY(Surface surface, new_surface(CAIRO_FORMAT_ARGB32, w, h));
  // Cairo keeps a pixel as one native-endian 32-bit word, alpha in the top byte.
  img.image.format = std::endian::native == std::endian::little ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  // Cairo must finish its pending drawing before the pixels are touched directly, and be told by
  // mark_dirty afterwards that they changed.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // libpng writes straight into cairo's buffer. Its row stride counts components, which at 8 bits
  // each are bytes, so cairo's stride fits as it is.
  if (!png_image_finish_read(&img.image, nullptr, data, stride, nullptr)) return fail(undecodable(img.image.message));
  const size_t alpha = std::endian::native == std::endian::little ? 3 : 0;
  for (uint32_t y = 0; y < h; ++y) {
    unsigned char* row = data + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < w; ++x) {
      unsigned char* px = row + 4 * static_cast<size_t>(x);
      const unsigned a = px[alpha];
      if (a == 255) continue;
      // Cairo expects colours already multiplied by alpha. A colour of 200 at alpha 128 becomes
      // (25600 + 127) / 255 = 100, and at alpha 0 every colour becomes 0.
      for (size_t c = 0; c < 4; ++c)
        if (c != alpha) px[c] = static_cast<unsigned char>((px[c] * a + 127) / 255);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  cairo_t* cr = drawing_context(surface.get());
  return InkCanvas(surface.release(), cr, Pixels::rgb);
}

InkCanvas::InkCanvas(InkCanvas&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)),
      cr_(std::exchange(other.cr_, nullptr)),
      pixels_(other.pixels_) {}

InkCanvas& InkCanvas::operator=(InkCanvas&& other) noexcept {
  if (this != &other) {
    // The old handles move into a temporary that releases them at the end of this block. The
    // self-assignment test is needed because this move would otherwise empty the very object being
    // assigned from.
    InkCanvas gone(std::move(*this));
    surface_ = std::exchange(other.surface_, nullptr);
    cr_ = std::exchange(other.cr_, nullptr);
    pixels_ = other.pixels_;
  }
  return *this;
}

InkCanvas::~InkCanvas() {
  // A moved-from canvas holds nulls, so each handle is released by just one owner.
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

void InkCanvas::set_colour(double r, double g, double b, double alpha) { cairo_set_source_rgba(cr_, r, g, b, alpha); }

void InkCanvas::disc(CanvasPoint centre, double radius) {
  // Without a fresh path, the arc would be joined by a line to any current point left over.
  cairo_new_path(cr_);
  cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
  cairo_fill(cr_);
}

void InkCanvas::polyline(std::span<const CanvasPoint> points, double width) {
  if (points.size() < 2) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x, points[i].y);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

// Callable only on an rvalue because it destroys the drawing: the surface's pixels become packed
// PNG rows, so nothing can be drawn or encoded from the canvas afterwards.
Result<std::string> InkCanvas::png() && {
  cairo_surface_flush(surface_);
  const uint32_t w = static_cast<uint32_t>(cairo_image_surface_get_width(surface_));
  const uint32_t h = static_cast<uint32_t>(cairo_image_surface_get_height(surface_));
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface_));
  unsigned char* data = cairo_image_surface_get_data(surface_);
  auto word = [&](uint32_t x, uint32_t y) {
    uint32_t px;
    std::memcpy(&px, data + y * stride + 4 * static_cast<size_t>(x), 4);
    return px;
  };
  // This scan has to run before the rewrite below, which overwrites the words it reads. It stops
  // at the first pixel that is not opaque.
  bool alpha = pixels_ == Pixels::rgba;
  for (uint32_t y = 0; y < h && !alpha; ++y)
    for (uint32_t x = 0; x < w && !alpha; ++x) alpha = (word(x, y) >> 24) != 0xff;

  // Each row is rewritten from its start: a pixel's 3 or 4 bytes never land
  // past the 4 it came from. Cairo's pixels are premultiplied, PNG's are not.
  const size_t channels = alpha ? 4 : 3;
  for (uint32_t y = 0; y < h; ++y) {
    unsigned char* out = data + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      // The whole pixel is read before its bytes are written. With three channels, pixel 1 goes to
      // bytes 3 to 5 while its source is bytes 4 to 7, so the write overlaps the source but never
      // reaches pixel 2.
      const uint32_t px = word(x, y);
      const unsigned a = px >> 24;
      unsigned c[3] = {(px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff};
      if (a != 0xff)
        for (unsigned& v : c) v = a ? (v * 255 + a / 2) / a : 0;
      out[0] = static_cast<unsigned char>(c[0]);
      out[1] = static_cast<unsigned char>(c[1]);
      out[2] = static_cast<unsigned char>(c[2]);
      if (alpha) out[3] = static_cast<unsigned char>(a);
      out += channels;
    }
  }
  cairo_surface_mark_dirty(surface_);

  PngImage img;
  img.image.width = w;
  img.image.height = h;
  img.image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // A page is mostly paper: a quarter of the raw size is plenty for almost
  // every page; a page that needs more is encoded again at the size it asked for.
  std::string out(static_cast<size_t>(w) * h * channels / 4 + 65536, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    png_alloc_size_t size = out.size();
    // Rows still begin a full cairo stride apart, even when three-channel pixels fill only part of
    // each. When the buffer is too small the call fails and leaves the needed size in size, which
    // the second attempt uses.
    if (png_image_write_to_memory(&img.image, out.data(), &size, 0, data, static_cast<png_int_32>(stride),
                                  nullptr)) {
      out.resize(size);
      return out;
    }
    if (size <= out.size()) break;  // a failure other than room
    png_image_free(&img.image);
    img.image.warning_or_error = 0;
    out.assign(size, '\0');
  }
  return fail(AppError::msg(fmt::format("PNG encoding failed: {}", img.image.message)));
}

Result<RenderedPage> draw_ink_on_white(const InkPage& page) {
  const double rw = std::round(static_cast<double>(page.paper_width));
  const double rh = std::round(static_cast<double>(page.paper_height));
  // The size is judged after rounding, so a side of 0.4 is refused and 0.5 passes as 1. Infinities
  // and NaN must be caught here, before the casts below.
  if (!std::isfinite(rw) || !std::isfinite(rh) || rw < 1 || rh < 1)
    return fail(AppError::msg(fmt::format("reMarkable page render: a page size of {}×{} is not drawable",
                                          page.paper_width, page.paper_height)));
  // Checked before white() allocates: at the limit the pixels already take 8000 × 8000 × 4 =
  // 256,000,000 bytes.
  if (rw > kMaxCanvasSide || rh > kMaxCanvasSide)
    return fail(AppError::msg(fmt::format(
        "reMarkable page render: a page size of {}×{} is past the {} px limit — that is a misread paper size, not a page",
        rw, rh, kMaxCanvasSide)));
  // No alpha channel: the page is opaque, and so is the PNG.
  auto canvas = InkCanvas::white(static_cast<uint32_t>(rw), static_cast<uint32_t>(rh), InkCanvas::Pixels::rgb);
  if (!canvas) return fail(remarkable_render_error(canvas.error()));
  draw_strokes(*canvas, page);
  auto png = std::move(*canvas).png();
  if (!png) return fail(remarkable_render_error(png.error()));
  return RenderedPage{std::move(*png), false};
}

Result<RenderedPage> draw_ink_over_png(std::string_view png, const InkPage& page) {
  // Sides go through canvas_side, so a NaN or negative paper size becomes 0, which no valid PNG
  // matches, and comes back as an error.
  auto canvas = InkCanvas::from_png(png, canvas_side(page.paper_width), canvas_side(page.paper_height));
  if (!canvas) return fail(remarkable_render_error(canvas.error()));
  draw_strokes(*canvas, page);
  auto out = std::move(*canvas).png();
  if (!out) return fail(remarkable_render_error(out.error()));
  return RenderedPage{std::move(*out), true};
}

}  // namespace bm::ink
