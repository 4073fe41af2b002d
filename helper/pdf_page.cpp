// pdf-page: poppler draws the page onto a white cairo image; the PNG goes to a
// temporary file beside the output and is renamed into place, so a failure
// never leaves a partial file at the output path.
#include "helper/pdf_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <fmt/format.h>

#include "core/json.h"
#include "core/unique_fd.h"
#include "helper/arguments.h"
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
  int fd = *static_cast<int*>(closure);
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Writes the PNG through a temporary file in the output's folder. The error
// text says which of the two failures of the protocol happened.
Status write_png_atomically(cairo_surface_t* image, const std::string& out) {
  std::string tmpl = out + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(AppError::msg(fmt::format("pdf-page: could not write to {}", out)));
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd.get(), 0666 & ~mask);
  int raw = fd.get();
  bool ok = cairo_surface_write_to_png_stream(image, write_fd, &raw) == CAIRO_STATUS_SUCCESS &&
            ::fsync(fd.get()) == 0;
  fd.reset();
  if (ok) ok = ::rename(tmpl.c_str(), out.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return fail(AppError::msg(fmt::format("pdf-page: writing {} failed", out)));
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

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> image(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(fmt::format("pdf-page: could not allocate a {}x{} context", width, height));
  }
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(image.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // Poppler draws the crop box with its top-left corner at the origin; the
    // two axes are scaled apart so the crop box fills the bitmap exactly.
    cairo_rectangle(cr.get(), 0, 0, static_cast<double>(width), static_cast<double>(height));
    cairo_clip(cr.get());
    cairo_scale(cr.get(), static_cast<double>(width) / page->width, static_cast<double>(height) / page->height);
    poppler_page_render(page->page.get(), cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("pdf-page: the page drew but produced no image");
  }
  cairo_surface_flush(image.get());

  if (auto written = write_png_atomically(image.get(), out); !written) return fail(written.error().message());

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
