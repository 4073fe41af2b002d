// pdf-page through the real helper: the size rules, the stretched crop box and
// turned pages checked pixel by pixel, the memory bound, and nothing written
// on failure.
#include <cairo.h>
#include <cstdio>
#include <jpeglib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/helper/helper_harness.h"
#include "tests/helper/measured_run.h"
#include "tests/helper/pdf_fixture.h"

namespace bm::helper::testing {
namespace {

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
  std::string bytes = read_file(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(PdfPage, OutputSizeRules) {
  TempDir dir;
  FixturePage page;
  page.content = text_at(72, 700, "Hello");
  const std::string pdf = dir.write("doc.pdf", build_pdf({page, page}));
  struct Case {
    std::vector<std::string> size_args;
    std::optional<std::pair<uint32_t, uint32_t>> size;  // nullopt: refused
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{}, std::pair{1404u, 1872u}, ""},
      {{"800"}, std::pair{800u, 1872u}, ""},
      {{"wide", "500"}, std::pair{1404u, 500u}, ""},
      {{"+300", "tall", "extra"}, std::pair{300u, 1872u}, ""},
      {{"8000", "8000"}, std::pair{8000u, 8000u}, ""},
      {{"1", "1"}, std::pair{1u, 1u}, ""},
      {{"0", "500"}, std::nullopt, "0x500"},
      {{"-5"}, std::nullopt, "-5x1872"},
      {{"8001", "10"}, std::nullopt, "8001x10"},
      {{"10", "8001"}, std::nullopt, "10x8001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.size_args));
    const std::string out = dir.file("page.png");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"pdf-page", pdf, "2", out};
    args.insert(args.end(), c.size_args.begin(), c.size_args.end());
    HelperRun run = run_helper(args);
    if (!c.size) {
      expect_fatal(run, "pdf-page: " + c.refused + " is not a drawable size");
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], Json({{"type", "pdf-page"}, {"page", 2}, {"pages", 2}, {"width", c.size->first},
                                  {"height", c.size->second}, {"path", out}}));
    EXPECT_EQ(png_size(out), *c.size);
  }
  // The last case was refused: only the PDF is there, no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PdfPage, CropBoxIsStretchedToFillTheBitmap) {
  TempDir dir;
  FixturePage page;
  page.media = "0 0 400 800";
  page.crop = "100 200 300 600";  // 200 x 400: proportions 1:2
  // Blue outside the crop box; inside, red on the left half and green on the
  // right half, both up to y 500 only, so the top quarter stays unpainted.
  page.content = filled_rect(0, 0, 400, 800, 0, 0, 1) + filled_rect(100, 200, 200, 400, 1, 1, 1) +
                 filled_rect(100, 200, 100, 300, 1, 0, 0) + filled_rect(200, 200, 100, 300, 0, 1, 0);
  const std::string pdf = dir.write("crop.pdf", build_pdf({page}));
  const std::string out = dir.file("crop.png");
  HelperRun run = run_helper({"pdf-page", pdf, "1", out, "1000", "1000"});
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);

  cairo_surface_t* png = cairo_image_surface_create_from_png(out.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(png), 1000);
  ASSERT_EQ(cairo_image_surface_get_height(png), 1000);
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  auto rgb = [&](int x, int y) {
    uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return std::tuple<int, int, int>((px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff);
  };
  using C = std::tuple<int, int, int>;
  const C white{255, 255, 255}, red{255, 0, 0}, green{0, 255, 0};
  // Columns: the left half is red, the right half green; the crop box's left
  // edge (x 100) is the bitmap's first column, its right edge the last.
  for (int y : {300, 600, 990}) {
    for (int x : {2, 250, 490}) EXPECT_EQ(rgb(x, y), red) << x << "," << y;
    for (int x : {510, 750, 997}) EXPECT_EQ(rgb(x, y), green) << x << "," << y;
  }
  for (int x : {2, 400, 600, 997}) {
    EXPECT_EQ(rgb(x, 5), white) << x;
    EXPECT_EQ(rgb(x, 240), white) << x;
  }
  cairo_surface_destroy(png);
}

// The colour at (x, y) of a PNG the helper wrote.
class Png {
 public:
  explicit Png(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface_); }
  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  std::tuple<int, int, int> rgb(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface_) + x * 4);
    return {(px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff};
  }

 private:
  cairo_surface_t* surface_;
};

// A viewer turns a page by its /Rotate; the page image is the page as shown,
// its turned crop box filling the bitmap, as its text's boxes are given.
TEST(PdfPage, TurnedPagesAreDrawnAsShown) {
  TempDir dir;
  std::vector<FixturePage> pages;
  for (int rotate : {0, 90, 180, 270}) {
    FixturePage page;
    page.crop = "50 50 550 750";  // 500 x 700
    page.rotate = rotate;
    // Red near the crop box's top-left corner, blue near its bottom-right.
    page.content = filled_rect(100, 600, 100, 100, 1, 0, 0) + filled_rect(400, 100, 100, 100, 0, 0, 1);
    pages.push_back(page);
  }
  const std::string pdf = dir.write("turned.pdf", build_pdf(pages));
  using C = std::tuple<int, int, int>;
  using P = std::pair<int, int>;
  struct Shown {
    int width, height;
    P red, blue;  // the squares' middles on the turned page
  };
  const Shown shown[] = {{500, 700, {100, 100}, {400, 600}},
                         {700, 500, {600, 100}, {100, 400}},
                         {500, 700, {400, 600}, {100, 100}},
                         {700, 500, {100, 400}, {600, 100}}};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const Shown& want = shown[n - 1];
    const std::string out = dir.file("turned-" + std::to_string(n) + ".png");
    HelperRun run = run_helper({"pdf-page", pdf, std::to_string(n), out, std::to_string(want.width),
                                std::to_string(want.height)});
    ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
    EXPECT_EQ(png_size(out), (std::pair<uint32_t, uint32_t>(want.width, want.height)));
    Png png(out);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.rgb(want.red.first, want.red.second), C(255, 0, 0));
    EXPECT_EQ(png.rgb(want.blue.first, want.blue.second), C(0, 0, 255));
    // The other two corners' squares and the very corners stay white.
    for (auto [x, y] : {P{want.width - want.red.first, want.red.second},
                        P{want.red.first, want.height - want.red.second}, P{5, 5},
                        P{want.width - 5, want.height - 5}}) {
      EXPECT_EQ(png.rgb(x, y), C(255, 255, 255)) << x << "," << y;
    }
  }
}

// A 875 KB page that draws a 30000 x 30000 grey image: decoded, it would take
// several gigabytes. The page is refused before anything is decoded, whether
// its content draws the image or a Stamp annotation's appearance does.
TEST(PdfPage, HugeImageIsRefusedWithinBoundedMemory) {
  TempDir dir;
  FixturePage page;
  page.content = "q 600 0 0 800 0 0 cm /Im1 Do Q";
  page.image_dict = "/Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Filter /FlateDecode";
  page.image_data = deflated_zeros(30000ull * 30000, Z_BEST_SPEED);
  FixturePage small = page;  // the same image at a size the helper draws
  small.image_dict = "/Type /XObject /Subtype /Image /Width 3000 /Height 3000 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Filter /FlateDecode";
  small.image_data = deflated_zeros(3000ull * 3000, Z_BEST_SPEED);
  auto in_stamp = [](FixturePage p) {
    p.stamp_appearance = std::exchange(p.content, "");
    return p;
  };
  const std::string pdf = dir.write("huge.pdf", build_pdf({page, small, in_stamp(page), in_stamp(small)}));
  const std::string out = dir.file("huge.png");
  const std::string stdout_file = dir.file("measured.out");

  for (const char* refused : {"1", "3"}) {
    SCOPED_TRACE(fmt::format("page {}", refused));
    MeasuredRun run = run_measured(helper_path(), {"pdf-page", pdf, refused, out}, stdout_file);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, fmt::format("{{\"type\":\"error\",\"message\":\"pdf-page: page {} holds a 30000x30000 "
                                   "image, too large to draw (more than 100 million pixels)\"}}\n",
                                   refused));
    EXPECT_FALSE(std::filesystem::exists(out));
    RecordProperty(fmt::format("peak_rss_kb_refused_page_{}", refused), std::to_string(run.max_rss_kb));
    EXPECT_LT(run.max_rss_kb, 200 * 1024) << "peak RSS in KB";
  }

  // The small image is drawn from either place: black in the middle.
  for (const char* drawn_page : {"2", "4"}) {
    SCOPED_TRACE(fmt::format("page {}", drawn_page));
    MeasuredRun drawn = run_measured(helper_path(), {"pdf-page", pdf, drawn_page, out}, stdout_file);
    EXPECT_EQ(drawn.exit_code, 0) << drawn.out;
    EXPECT_EQ(png_size(out), (std::pair<uint32_t, uint32_t>{1404, 1872}));
    EXPECT_EQ(Png(out).rgb(702, 936), (std::tuple<int, int, int>{0, 0, 0}));
  }
}

// An 8 x 8 grey progressive JPEG whose frame header then claims `side` x
// `side`: a progressive image is held whole while it is decoded, so the
// decoder allocates for the header's size, whatever the PDF declares.
std::string progressive_jpeg_claiming(int side) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &data, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(8, 128);
  for (int y = 0; y < 8; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string jpeg(reinterpret_cast<char*>(data), size);
  std::free(data);
  const std::size_t sof = jpeg.find("\xFF\xC2");  // the progressive frame header
  EXPECT_NE(sof, std::string::npos);
  if (sof == std::string::npos) return jpeg;
  for (std::size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
    jpeg[at] = static_cast<char>(side >> 8);
    jpeg[at + 1] = static_cast<char>(side & 0xFF);
  }
  return jpeg;
}

// Pages of a kilobyte or so that claim one thing and cost gigabytes: a JPEG
// declared 64 x 64 whose header says 45000 x 45000, drawn by the content or
// as an inline image (both refused by the header's size), the same JPEG with
// its header out of the probe's reach, and a stamp filled with a tiling
// pattern scaled up 1700 times. Each is answered, with an error or a page,
// within a bounded memory (unbounded, each took 3 to 4 GB).
TEST(PdfPage, WhatAPageClaimsDoesNotBoundWhatItCosts) {
  TempDir dir;
  const std::string jpeg = progressive_jpeg_claiming(45000);
  FixturePage lying;
  lying.content = "q 600 0 0 800 0 0 cm /Im1 Do Q";
  lying.image_dict = "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Filter /DCTDecode";
  lying.image_data = jpeg;
  FixturePage inline_lying;
  inline_lying.content = "q 600 0 0 800 0 0 cm BI /W 64 /H 64 /CS /G /BPC 8 /F /DCT ID " + jpeg + "\nEI Q";
  // The same JPEG behind a megabyte of application data, deflated: the probe
  // gives up looking for its header, and the drawing meets its memory bound.
  std::string padded = jpeg.substr(0, 2);
  for (int i = 0; i < 17; ++i) padded += "\xFF\xE1\xFF\xFF" + std::string(0xFFFF - 2, '\0');
  padded += jpeg.substr(2);
  FixturePage hidden = lying;
  hidden.image_dict = "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
                      "/BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]";
  hidden.image_data = deflated(padded);
  // A stamp whose appearance box is scaled 1700 times onto the page, filled
  // with a pattern whose cell is seven units of it: a cell of 28000 x 28000
  // pixels.
  FixturePage pattern;
  pattern.stamp_bbox = "0 0 0.352 0.47";
  pattern.stamp_appearance = "/Pattern cs /P1 scn 0 0 0.352 0.47 re f";
  pattern.pattern_dict = "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 7 7] /XStep 7 /YStep 7 "
                         "/Resources << >>";
  pattern.pattern_content = "0 0 1 rg 0 0 7 7 re f";
  const std::string pdf = dir.write("hostile.pdf", build_pdf({lying, inline_lying, pattern, hidden}));
  EXPECT_LT(read_file(pdf).size(), 8192u);
  const std::string out = dir.file("page.png");
  const std::string stdout_file = dir.file("measured.out");
  const std::string too_large = "pdf-page: page {} is too large to draw (it needs more memory than a page may take)";
  auto refused = [](int page) {
    return fmt::format("{{\"type\":\"error\",\"message\":\"pdf-page: page {} holds a 45000x45000 image, too "
                       "large to draw (more than 100 million pixels)\"}}",
                       page);
  };
  auto bounded = [&](int page) {
    return std::vector<std::string>{
        fmt::format(R"({{"type":"error","message":"{}"}})", fmt::format(fmt::runtime(too_large), page)),
        fmt::format(R"({{"type":"pdf-page","page":{},"pages":4,"width":1404,"height":1872,"path":"{}"}})", page,
                    out)};
  };
  struct Case {
    const char* page;
    std::vector<std::string> answers;  // an error line, or a page
  };
  const std::vector<Case> cases = {
      {"1", {refused(1)}}, {"2", {refused(2)}}, {"3", bounded(3)}, {"4", bounded(4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("page {}", c.page));
    std::filesystem::remove(out);
    MeasuredRun run = run_measured(helper_path(), {"pdf-page", pdf, c.page, out}, stdout_file);
    ASSERT_FALSE(run.out.empty());
    EXPECT_THAT(c.answers, ::testing::Contains(run.out.substr(0, run.out.size() - 1)));
    EXPECT_EQ(run.exit_code, run.out.starts_with(R"({"type":"error")") ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(out), run.exit_code == 0);
    RecordProperty(fmt::format("peak_rss_kb_hostile_page_{}", c.page), std::to_string(run.max_rss_kb));
    EXPECT_LT(run.max_rss_kb, 1024 * 1024) << "peak RSS in KB";
  }
  // Nothing but the PDF, the measured output and a drawn page is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
            2 + (std::filesystem::exists(out) ? 1 : 0));
}

TEST(PdfPage, FailureLeavesTheOutputUntouched) {
  TempDir dir;
  const std::string pdf = dir.write("doc.pdf", one_word_pdf());
  const std::string out = dir.write("keep.png", "previous contents");
  expect_fatal(run_helper({"pdf-page", pdf, "5", out}), "pdf-page: this PDF has 1 pages, asked for 5");
  expect_fatal(run_helper({"pdf-page", pdf, "1", out, "9000"}), "pdf-page: 9000x1872 is not a drawable size");
  EXPECT_EQ(read_file(out), "previous contents");
  const std::string unwritable = dir.file("no-such-folder/out.png");
  expect_fatal(run_helper({"pdf-page", pdf, "1", unwritable}),
               "pdf-page: could not write to " + unwritable + ": No such file or directory");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace bm::helper::testing
