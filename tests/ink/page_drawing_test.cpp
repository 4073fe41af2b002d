// Page drawing probed pixel by pixel: colours, highlighter opacity, disc
// radii and width runs; the canvas limits; the page under the ink from the
// real helper program through the redirection map; and every way the page
// under the ink can fail (error line, wrong size, a helper that never
// answers) ending on white with the warning and no file left behind.
#include "ink/page_drawing.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/private_temp.h"
#include "tests/ink/ink_images.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
using testing::Rgba;
using testing::Decoded;
using testing::decode_png;

const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

InkStroke line_stroke(std::vector<std::pair<float, float>> xy, uint16_t width, uint32_t colour = 0, uint32_t tool = 2) {
  InkStroke s;
  s.tool = tool;
  s.colour = colour;
  for (auto [x, y] : xy) s.points.push_back(InkPoint{x, y, 0, width, 0, 0});
  return s;
}

InkPage paper(float w, float h) {
  InkPage p;
  p.paper_width = w;
  p.paper_height = h;
  return p;
}

Decoded draw(const InkPage& page) {
  auto r = draw_ink_on_white(page);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->over_document_page);
  return decode_png(r->png);
}

void expect_near(Rgba got, Rgba want, int tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

std::vector<std::string> private_files() {
  std::vector<std::string> out;
  auto dir = private_temp_dir();
  EXPECT_TRUE(dir);
  for (const auto& e : fs::directory_iterator(*dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(PageDrawing, ColoursAndOpacity) {
  InkPage page = paper(200, 140);
  struct Line {
    uint32_t colour, tool;
    Rgba expected;
  };
  const Line lines[] = {
      {0, 2, {0, 0, 0}},
      {14, 2, {0, 0, 0}},
      {6, 2, {27, 95, 199}},
      {12, 2, {192, 58, 184}},
      {3, 18, {252, 239, 182}},  // yellow at 89/255 over white
      {0, 5, {166, 166, 166}},   // black at 89/255
  };
  float y = 10;
  for (const Line& l : lines) {
    page.strokes.push_back(line_stroke({{-50, y}, {50, y}}, 40, l.colour, l.tool));
    y += 20;
  }
  Decoded d = draw(page);
  ASSERT_EQ(d.width, 200u);
  ASSERT_EQ(d.height, 140u);
  for (size_t i = 0; i < std::size(lines); ++i)
    expect_near(d.at(100, 10 + 20 * i), lines[i].expected, 2, "line " + std::to_string(i));
  expect_near(d.at(10, 10), {255, 255, 255}, 0, "paper");
}

TEST(PageDrawing, OnePointDiscs) {
  InkPage page = paper(100, 100);
  page.strokes.push_back(line_stroke({{-29.5f, 20.5f}}, 2));   // radius max(0.9 / 2, 0.5) = 0.5
  page.strokes.push_back(line_stroke({{0.5f, 50.5f}}, 40));    // radius 5
  Decoded d = draw(page);
  // A disc of radius 0.5 covers pi/4 of its pixel.
  EXPECT_NEAR(d.at(20, 20).r, 255 * (1 - 0.785), 20);
  EXPECT_EQ(d.at(21, 20).r, 255);
  EXPECT_LT(d.at(54, 50).r, 10);  // 4 from the centre: inside
  EXPECT_EQ(d.at(56, 50).r, 255);  // 6 from the centre: outside
  EXPECT_LT(d.at(50, 54).r, 10);
  EXPECT_EQ(d.at(50, 56).r, 255);
}

TEST(PageDrawing, EqualWidthRunsAreOnePath) {
  // A highlighter shows where two paths overlap: painted twice, it is darker.
  const int once = 166, twice = 108;
  InkPage page = paper(400, 100);
  page.strokes.push_back(line_stroke({{-150, 50}, {-50, 50}, {50, 50}, {150, 50}}, 40, 0, 18));
  page.strokes.back().points[3].width = 80;  // segment widths 10, 10, 15: two runs
  Decoded d = draw(page);
  EXPECT_NEAR(d.at(100, 50).r, once, 2);
  EXPECT_NEAR(d.at(150, 50).r, once, 2);   // a joint inside the first run
  EXPECT_NEAR(d.at(250, 50).r, twice, 2);  // where the two runs meet
  EXPECT_NEAR(d.at(300, 50).r, once, 2);
  EXPECT_EQ(d.at(100, 56).r, 255);         // first run: 10 wide
  EXPECT_NEAR(d.at(300, 56).r, once, 2);   // second run: 15 wide

  InkPage equal = paper(400, 100);
  equal.strokes.push_back(line_stroke({{-150, 50}, {-50, 50}, {50, 50}, {150, 50}}, 40, 0, 18));
  EXPECT_NEAR(draw(equal).at(250, 50).r, once, 2);
}

TEST(PageDrawing, CanvasLimits) {
  Decoded blank = draw(InkPage{});
  EXPECT_EQ(blank.width, 1404u);
  EXPECT_EQ(blank.height, 1872u);
  expect_near(blank.at(700, 900), {255, 255, 255}, 0, "blank page");

  auto biggest = draw_ink_on_white(paper(8000, 8000));
  ASSERT_TRUE(biggest) << biggest.error().message();
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&header, biggest->png.data(), biggest->png.size()));
  EXPECT_EQ(header.width, 8000u);
  EXPECT_EQ(header.height, 8000u);
  png_image_free(&header);

  struct Refused {
    float w, h;
    std::string message;
  };
  const Refused refused[] = {
      {8001, 10,
       "reMarkable page render: a page size of 8001×10 is past the 8000 px limit — that is a misread paper size, not a "
       "page"},
      {10, 8000.5f,
       "reMarkable page render: a page size of 10×8001 is past the 8000 px limit — that is a misread paper size, not a "
       "page"},
      {0.4f, 1872, "reMarkable page render: a page size of 0.4×1872 is not drawable"},
      {-3, 1872, "reMarkable page render: a page size of -3×1872 is not drawable"},
      {std::numeric_limits<float>::infinity(), 10, "reMarkable page render: a page size of inf×10 is not drawable"},
  };
  for (const Refused& r : refused) {
    auto out = draw_ink_on_white(paper(r.w, r.h));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), r.message);
  }

  // 1403.5 wide: a 1404-pixel canvas, strokes placed with 1403.5 / 2.
  InkPage half = paper(1403.5f, 100);
  half.strokes.push_back(line_stroke({{0, 50.5f}}, 40));  // a disc of radius 5 around x = 701.75
  Decoded d = draw(half);
  EXPECT_EQ(d.width, 1404u);
  EXPECT_GT(d.at(696, 50).r, 150);  // a quarter of the column covered
  EXPECT_LT(d.at(696, 50).r, 250);
  EXPECT_GT(d.at(706, 50).r, 30);  // three quarters covered
  EXPECT_LT(d.at(706, 50).r, 110);
}

TEST(PageDrawing, DocumentPagePixels) {
  // Premultiplied on decoding: a half-transparent page comes back as it was.
  InkPage page = paper(20, 10);
  auto over = draw_ink_over_png(testing::solid_png(20, 10, {200, 100, 50, 128}), page);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(over->over_document_page);
  Rgba px = decode_png(over->png).at(5, 5);
  expect_near(px, {200, 100, 50}, 2, "half-transparent page");
  EXPECT_EQ(px.a, 128);

  auto narrow = draw_ink_over_png(testing::solid_png(19, 10, {0, 0, 0, 255}), page);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(),
            "reMarkable page render: the page under the ink is 19×10 but the strokes are drawn for 20×10 — compositing "
            "those would move every mark off what it annotates");
  auto junk = draw_ink_over_png("\x89PNG\r\n\x1a\n but not really", page);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("reMarkable page render: the page under the ink would not decode: "))
      << junk.error().message();
}

class PageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_ = dir_.path() / "six.pdf";
    testing::coloured_pdf(pdf_.string(), 6);
    // The strokes: one black disc at (10, 10).
    page_ = paper(200, 300);
    page_.strokes.push_back(line_stroke({{-90, 10}}, 40));
  }
  // A stand-in helper: a shell script with the given body.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  store::testing::TempDir dir_;
  fs::path pdf_;
  InkPage page_;
};

TEST_F(PageRoad, RedirectionMapWithTheRealHelper) {
  store::testing::LogCapture log("brindlemoor.ink=warn");
  const std::vector<int64_t> map = {0, 1, -1, 4};
  struct Case {
    std::optional<std::vector<int64_t>> map;
    int64_t page_no;
    int document_page;  // 0: on white
  };
  const Case cases[] = {{map, 4, 5}, {map, 3, 0}, {map, 5, 0}, {std::nullopt, 2, 2}, {map, 1, 1}};
  for (const Case& c : cases) {
    auto call = render_ink_page(kHelper, pdf_, c.map, c.page_no, page_);
    ASSERT_TRUE(call) << call.error().message();
    const auto& r = *call;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->over_document_page, c.document_page != 0) << c.page_no;
    Decoded d = decode_png(r->png);
    EXPECT_EQ(d.width, 200u);
    EXPECT_EQ(d.height, 300u);
    Rgba paper_colour = c.document_page ? testing::page_colour(c.document_page) : Rgba{255, 255, 255, 255};
    expect_near(d.at(150, 200), paper_colour, 3, "page " + std::to_string(c.page_no));
    expect_near(d.at(10, 10), {0, 0, 0}, 3, "ink on page " + std::to_string(c.page_no));
  }
  EXPECT_EQ(log.text(), "");  // the map saying "no page" is not a failure

  // No staged PDF: white.
  auto white = render_ink_page(kHelper, std::nullopt, std::nullopt, 1, page_);
  ASSERT_TRUE(white && *white);
  EXPECT_FALSE((*white)->over_document_page);

  // Past the last page: the helper says it cannot draw it (the call itself
  // succeeded), and that word becomes the warning's error.
  auto direct = draw_pdf_page_via_helper(kHelper, pdf_, 9, 200, 300);
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_FALSE(*direct);
  EXPECT_EQ(direct->error().kind(), ErrorKind::Msg);
  auto fallback = render_ink_page(kHelper, pdf_, std::nullopt, 9, page_);
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_FALSE((*fallback)->over_document_page);
  EXPECT_TRUE(log.has("drawing the page under the ink failed page=9 pdf_page=9 error=" + direct->error().message()))
      << log.text();
  EXPECT_EQ(private_files(), std::vector<std::string>{});
}

TEST_F(PageRoad, AnUnusablePageEndsOnWhiteAFailedCallIsTheCallersFailure) {
  store::testing::LogCapture log("brindlemoor.ink=warn");
  // The real helper only ever draws the size asked for; these stand-ins
  // answer as a broken one would.
  fs::path wrong_png = dir_.path() / "wrong.png";
  std::ofstream(wrong_png, std::ios::binary) << testing::solid_png(199, 300, {0, 0, 255, 255});
  fs::path wrong_size = script("wrong-size", "cp '" + wrong_png.string() + "' \"$4\"\necho '{\"type\":\"pdf-page\"}'");
  fs::path silent = script("silent", "echo 'not json'\necho '{\"type\":\"progress\"}'");
  fs::path crashing = script("crashing", "kill -SEGV $$");
  fs::path pid_file = dir_.path() / "sleeper.pid";
  // It starts its PNG the way the helper does, beside the output, and stalls.
  fs::path sleeper = script("sleeper", "echo $$ > '" + pid_file.string() +
                                           "'\ntouch \"$(dirname \"$4\")/.$(basename \"$4\" .png).part-x1y2z3.png\""
                                           "\nexec sleep 60");

  // A page of the wrong size is the helper's answer, and unusable: the ink goes on white.
  auto r = render_ink_page(wrong_size, pdf_, std::nullopt, 1, page_);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->over_document_page);
  EXPECT_TRUE(log.has("error=reMarkable page render: the page under the ink is 199×300 but the strokes are drawn for "
                      "200×300"))
      << log.text();

  // No word from the helper (silence, a crash) and no start at all fail the
  // call, in both functions, so nothing is decided about the page.
  struct Failed {
    std::string name;
    fs::path helper;
    std::optional<std::string> message;  // none: only the kind is fixed
    ErrorKind kind;
  };
  const Failed failed[] = {
      {"silent", silent, "the sidecar drew no page 2 of " + pdf_.string(), ErrorKind::Msg},
      {"crashing", crashing, "the sidecar drew no page 2 of " + pdf_.string(), ErrorKind::Msg},
      {"missing", dir_.path() / "no-such-helper", std::nullopt, ErrorKind::Io},
  };
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.name);
    auto direct = draw_pdf_page_via_helper(f.helper, pdf_, 2, 200, 300);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind(), f.kind);
    if (f.message) {
      EXPECT_EQ(direct.error().message(), *f.message);
    }
    auto rendered = render_ink_page(f.helper, pdf_, std::nullopt, 2, page_);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().message(), direct.error().message());
  }

  // The watchdog, shortened from 300 seconds to one: the call fails with its
  // message, and the PNG the helper had started is gone with it.
  auto started = std::chrono::steady_clock::now();
  auto slept = render_ink_page(sleeper, pdf_, std::nullopt, 1, page_, std::chrono::milliseconds(1000));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "the helper program did not answer within 1 seconds");
  EXPECT_LT(took, std::chrono::seconds(20));
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived its watchdog";
  EXPECT_EQ(helper_timeout_error(kHelperAnswerLimit).message(), "the helper program did not answer within 300 seconds");

  EXPECT_EQ(private_files(), std::vector<std::string>{});
}

// The real helper with no room to write (a file size limit of 0, its signal
// ignored, so writes fail as on a full disk): it says it could not write the
// picture, and why. That is no word about the page: both calls fail, so
// nothing is decided about the page, and no file is left behind.
TEST_F(PageRoad, APictureTheHelperCannotWriteFailsTheCall) {
  store::testing::LogCapture log("brindlemoor.ink=warn");
  fs::path full = script("full-disk", "trap '' XFSZ\nulimit -f 0\nexec '" + kHelper.string() + "' \"$@\"");
  auto direct = draw_pdf_page_via_helper(full, pdf_, 2, 200, 300);
  ASSERT_FALSE(direct) << "the page was answered for";
  EXPECT_TRUE(direct.error().message().starts_with("pdf-page: writing ")) << direct.error().message();
  EXPECT_TRUE(direct.error().message().ends_with(".png failed: File too large")) << direct.error().message();
  auto rendered = render_ink_page(full, pdf_, std::nullopt, 2, page_);
  ASSERT_FALSE(rendered) << "the ink went on white";
  EXPECT_TRUE(rendered.error().message().starts_with("pdf-page: writing ")) << rendered.error().message();
  EXPECT_FALSE(log.has("drawing the page under the ink failed")) << log.text();
  EXPECT_EQ(private_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bm::ink
