// pdf-page: poppler draws the page, as shown, onto white once the sizes of
// its images are known to fit, and cairo writes the PNG; it goes to a new file beside
// the output and is renamed into place, so a failure never leaves a partial
// file at the output path. The drawing runs in a child process under an
// address-space limit: what a page costs to draw is bounded whatever the PDF
// claims, and a page past the bound ends the child, not the answer.
#include "helper/pdf_page.h"

#include <cstring>
#include <functional>

#include <cairo.h>
#include <fmt/format.h>

#include "core/json.h"
#include "helper/arguments.h"
#include "helper/bounded_child.h"
#include "helper/output_file.h"
#include "helper/pdf_document.h"
#include "helper/pdf_range.h"
#include "helper/reply.h"

namespace bm::helper {
namespace {

constexpr int64_t kDefaultWidth = 1404;
constexpr int64_t kDefaultHeight = 1872;
constexpr int64_t kMaxSide = 8000;

struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Where the PNG goes, and the system's error of the write that failed.
struct PngSink {
  int fd = -1;
  int error = 0;
};

cairo_status_t write_fd(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PngSink*>(closure);
  sink->error = write_all(sink->fd, data, length);
  return sink->error == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// "writing {out} failed" with the reason (no space left, a read-only file
// system), which is all the user can act on.
std::string writing_failed(const std::string& out, std::string_view reason) {
  return fmt::format("pdf-page: writing {} failed: {}", out, reason);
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

// What drawing may take above what the process holds when it starts: the
// bitmap, one image of the largest size the probe lets through at four bytes
// a pixel, and room for the libraries' own work. Whatever the probe cannot
// see (a pattern cell scaled up a thousandfold, a JPEG header past the
// scanned bytes) meets this bound instead.
constexpr int64_t kDrawingAllowance = 4 * kMaxImagePixels + (256ll << 20);

std::string too_large(int64_t page) {
  return fmt::format("pdf-page: page {} is too large to draw (it needs more memory than a page may take)", page);
}

struct DrawRequest {
  const PdfPageHandle* page;
  int64_t width, height;
  int png_fd;  // where the PNG goes; -1 when the output could not be made
  const std::string* out;
};


// The child's work: allocate, draw, write the PNG. Returns its exit status;
// a failure's message goes to `report`.
int draw_page(const DrawRequest& r, int report) {
  auto failed = [report](const std::string& message) {
    (void)write_all(report, message.data(), message.size());
    return 1;
  };
  const PdfPageHandle& page = *r.page;
  auto drawn = draw_page_pixels(page, static_cast<int>(r.width), static_cast<int>(r.height),
                                [&](const PdfPixels& pixels) -> Status {
    if (r.png_fd < 0) return {};
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> image(cairo_image_surface_create_for_data(
        pixels.data, CAIRO_FORMAT_RGB24, pixels.width, pixels.height, pixels.stride));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
      return fail(AppError::msg("pdf-page: the page drew but produced no image"));
    }
    PngSink sink{r.png_fd};
    if (cairo_surface_write_to_png_stream(image.get(), write_fd, &sink) != CAIRO_STATUS_SUCCESS) {
      return fail(AppError::msg(
          writing_failed(*r.out, sink.error ? std::strerror(sink.error) : "the PNG could not be encoded")));
    }
    return {};
  });
  if (!drawn) return failed(drawn.error().message());
  return 0;
}

// Runs draw_page in a child process limited to the address space it holds
// now plus the bitmap and kDrawingAllowance. The child's own failure comes
// back as its message; a child that ran out of memory (or ended any other
// way than by returning) is the page-too-large error.
Status draw_in_child(const DrawRequest& r) {
  BoundedRun run = run_bounded(r.width * r.height * 4 + kDrawingAllowance, 4096,
                               [&r](int report) { return draw_page(r, report); });
  if (run.end == BoundedRun::End::Done) return {};
  if (run.end == BoundedRun::End::Failed) return fail(AppError::msg(run.output));
  return fail(AppError::msg(too_large(r.page->number)));
}

// Where a page of a range goes: the output path with "-{page}" before its
// extension ("out.png" gives "out-7.png").
std::string range_output(const std::string& out, int64_t page) {
  size_t slash = out.rfind('/');
  size_t dot = out.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = out.size();
  return fmt::format("{}-{}{}", out.substr(0, dot), page, out.substr(dot));
}

// One page drawn at width x height into `out`, and its reply line.
Result<Json> draw_to(const PdfPageHandle& page, const std::string& out, int64_t width, int64_t height) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
    return fail(AppError::msg(fmt::format("pdf-page: {}x{} is not a drawable size", width, height)));
  }
  BM_TRY_STATUS(check_image_sizes(page));

  // The new file is made before the drawing so the child can write into it;
  // a failure to make it is reported after the drawing's own failures.
  auto file = OutputFile::create(out, shared_file_mode());
  DrawRequest request{&page, width, height, file ? file->fd() : -1, &out};
  BM_TRY_STATUS(draw_in_child(request));
  if (!file) return fail(AppError::msg(fmt::format("pdf-page: could not write to {}: {}", out, file.error().text())));
  if (auto committed = file->commit(); !committed)
    return fail(AppError::msg(writing_failed(out, committed.error().text())));

  Json reply = Json::object();
  reply["type"] = "pdf-page";
  reply["page"] = page.number;
  reply["pages"] = page.page_count;
  reply["width"] = width;
  reply["height"] = height;
  reply["path"] = out;
  return reply;
}

}  // namespace

int run_pdf_page(const Invocation& inv) {
  const auto& args = inv.args;
  if (args.size() < 3) return fail("usage: pdf-page <pdf-path> <page-number> <out.png> [width] [height]");
  const std::string& out = args[2];
  const bool is_range = parse_page_range(args[1]).value_or(PageRange{}).is_range;
  int64_t width = kDefaultWidth, height = kDefaultHeight;
  if (args.size() > 3) width = parse_whole_number(args[3]).value_or(kDefaultWidth);
  if (args.size() > 4) height = parse_whole_number(args[4]).value_or(kDefaultHeight);
  // A range's pages are drawn as its reader asks for them.
  std::function<bool()> pace;
  if (is_range) pace = next_page_asked;
  return run_over_pages(
      "pdf-page", args[0], args[1],
      [&](const PdfPageHandle& page) -> Result<std::string> {
        BM_TRY(Json reply, draw_to(page, is_range ? range_output(out, page.number) : out, width, height));
        return json_text(reply);
      },
      pace);
}

}  // namespace bm::helper
