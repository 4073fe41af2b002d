// pdf-page: poppler draws the page, unturned, onto a white cairo image once
// the sizes of its images are known to fit; the PNG goes to a new file beside
// the output and is renamed into place, so a failure never leaves a partial
// file at the output path.
#include "helper/pdf_page.h"

#include <cairo.h>
#include <fmt/format.h>

#include "core/json.h"
#include "helper/arguments.h"
#include "helper/output_file.h"
#include "helper/pdf_document.h"
#include "helper/reply.h"

namespace bm::helper {
namespace {

constexpr int64_t kDefaultWidth = 1404;
constexpr int64_t kDefaultHeight = 1872;
constexpr int64_t kMaxSide = 8000;

struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

cairo_status_t write_fd(void* closure, const unsigned char* data, unsigned int length) {
  return write_all(*static_cast<int*>(closure), data, length) == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Writes the PNG through a new file beside the output, renamed into place. The
// error text says which of the two failures of the protocol happened.
Status write_png(cairo_surface_t* image, const std::string& out) {
  auto file = OutputFile::create(out, shared_file_mode());
  if (!file) return fail(AppError::msg(file_error(fmt::format("pdf-page: could not write to {}", out), file.error())));
  int fd = file->fd();
  if (cairo_surface_write_to_png_stream(image, write_fd, &fd) != CAIRO_STATUS_SUCCESS || !file->commit()) {
    return fail(AppError::msg(fmt::format("pdf-page: writing {} failed", out)));
  }
  return {};
}

// Poppler draws a page turned by its /Rotate, with the turned crop box's
// top-left corner at the origin. This maps that drawing back onto the page as
// it stands unturned, `w` x `h` points, top-left at the origin.
cairo_matrix_t undo_rotation(int rotate, double w, double h) {
  cairo_matrix_t m;
  switch (rotate) {
    case 90:
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, h);
      break;
    case 180:
      cairo_matrix_init(&m, -1, 0, 0, -1, w, h);
      break;
    case 270:
      cairo_matrix_init(&m, 0, 1, -1, 0, w, 0);
      break;
    default:
      cairo_matrix_init_identity(&m);
  }
  return m;
}

// What one page may decode, in pixels. Poppler and cairo hold about four
// bytes a pixel while an image is drawn, so one image (with its mask, decoded
// together) of at most 100 million pixels keeps the call near 400 MB above the
// bitmap; a 600 dpi scan of an A3 page is 70 million. The page's images
// together are capped as well, which bounds the time the decoding takes.
constexpr int64_t kMaxImagePixels = 100'000'000;
constexpr int64_t kMaxPagePixels = 400'000'000;

// Refuses a page whose images would take more memory or time to decode than a
// page is allowed, before anything is decoded.
Status check_image_sizes(const PdfPageHandle& page) {
  int64_t total = 0;
  for (const PdfImageSize& image : page_image_sizes(page)) {
    int64_t pixels = image.pixels();
    if (pixels > kMaxImagePixels) {
      return fail(AppError::msg(fmt::format(
          "pdf-page: page {} holds a {}x{} image, too large to draw (more than {} million pixels)", page.number,
          image.width, image.height, kMaxImagePixels / 1'000'000)));
    }
    total += pixels;
    if (total > kMaxPagePixels) {
      return fail(AppError::msg(
          fmt::format("pdf-page: the images of page {} are too large to draw together (more than {} million pixels)",
                      page.number, kMaxPagePixels / 1'000'000)));
    }
  }
  return {};
}

}  // namespace

int run_pdf_page(const Invocation& inv) {
  const auto& args = inv.args;
  if (args.size() < 3) return fail("usage: pdf-page <pdf-path> <page-number> <out.png> [width] [height]");
  const std::string& out = args[2];
  auto page = open_pdf_page("pdf-page", args[0], args[1]);
  if (!page) return fail(page.error().message());

  int64_t width = kDefaultWidth, height = kDefaultHeight;
  if (args.size() > 3) width = parse_whole_number(args[3]).value_or(kDefaultWidth);
  if (args.size() > 4) height = parse_whole_number(args[4]).value_or(kDefaultHeight);
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
    return fail(fmt::format("pdf-page: {}x{} is not a drawable size", width, height));
  }

  if (auto sized = check_image_sizes(*page); !sized) return fail(sized.error().message());

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> image(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(fmt::format("pdf-page: could not allocate a {}x{} context", width, height));
  }
  auto drawn = glib_page(*page);
  if (!drawn) return fail(fmt::format("pdf-page: page {} would not load", page->number));
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(image.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // The crop box, unturned, fills the bitmap exactly: the two axes are
    // scaled apart.
    cairo_rectangle(cr.get(), 0, 0, static_cast<double>(width), static_cast<double>(height));
    cairo_clip(cr.get());
    const double w = page->crop.width(), h = page->crop.height();
    cairo_scale(cr.get(), static_cast<double>(width) / w, static_cast<double>(height) / h);
    cairo_matrix_t unturn = undo_rotation(page->rotate, w, h);
    cairo_transform(cr.get(), &unturn);
    poppler_page_render(drawn->get(), cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("pdf-page: the page drew but produced no image");
  }
  cairo_surface_flush(image.get());

  if (auto written = write_png(image.get(), out); !written) return fail(written.error().message());

  Json reply = Json::object();
  reply["type"] = "pdf-page";
  reply["page"] = page->number;
  reply["pages"] = page->page_count;
  reply["width"] = width;
  reply["height"] = height;
  reply["path"] = out;
  write_line(reply);
  return 0;
}

}  // namespace bm::helper
