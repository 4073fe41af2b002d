// Text recognition: the box geometry and its self test, option reading and
// language mapping, and the real helper reading a sentence the test renders.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <gtest/gtest.h>

#include "helper/ocr_languages.h"
#include "helper/vision_geometry.h"
#include "helper/vision_ocr.h"
#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

// The corners count y upward from the bottom edge while the box counts it downward from the top,
// so the top of the box is 1 minus the largest y: 1 - 0.95 = 0.05. The height is 0.95 - 0.9 =
// 0.05. These subtractions leave rounding error, hence the tolerance.
TEST(VisionGeometry, HullFlipAndClamp) {
  const std::vector<BottomLeftPoint> corners = {{0.1, 0.95}, {0.9, 0.95}, {0.9, 0.9}, {0.1, 0.9}};
  BBox box = bbox_top_left(corners);
  EXPECT_NEAR(box.x, 0.1, 1e-12);
  EXPECT_NEAR(box.y, 0.05, 1e-12);
  EXPECT_NEAR(box.w, 0.8, 1e-12);
  EXPECT_NEAR(box.h, 0.05, 1e-12);
  // The same four corners in another order must give exactly the same box, so the result may not
  // depend on which corner comes first.
  std::vector<BottomLeftPoint> shuffled = {corners[2], corners[0], corners[3], corners[1]};
  EXPECT_EQ(bbox_top_left(shuffled), box);
  // One point is a valid input: it gives a box of no size at y = 1 - 0.2 = 0.8.
  const BottomLeftPoint single[] = {{0.3, 0.2}};
  EXPECT_EQ(bbox_top_left(single), (BBox{0.3, 0.8, 0, 0}));
  // A corner on the top edge must give exactly 0, not a tiny negative number left by rounding.
  const BottomLeftPoint top_edge[] = {{0, 1}, {0.5, 0.9}};
  EXPECT_EQ(bbox_top_left(top_edge).y, 0);
  // Here the box runs from y = 0.8 down to the bottom edge, and 0.8 + 0.2 must come to exactly 1,
  // so a box touching the edge never reaches past the image.
  const BottomLeftPoint bottom_edge[] = {{0, 0.2}, {0.5, 0}};
  BBox to_bottom = bbox_top_left(bottom_edge);
  EXPECT_EQ(to_bottom.y + to_bottom.h, 1);

  struct Clamp {
    BBox in, out;
  };
  // Boxes are cut at the edges, not moved: x -0.2 with width 0.5 ends at 0.3, so it becomes x 0
  // with width 0.3. A box wholly outside shrinks to no size on the nearest edge: x 1.2 becomes x 1
  // with width 0. The last row lies inside and must come back unchanged.
  for (const Clamp& c : {Clamp{{0.9, 0.2, 0.3, 0.1}, {0.9, 0.2, 0.1, 0.1}},
                         Clamp{{-0.2, 0.2, 0.5, 0.1}, {0, 0.2, 0.3, 0.1}},
                         Clamp{{-0.5, 0.2, 0.2, 0.1}, {0, 0.2, 0, 0.1}},
                         Clamp{{1.2, 0.2, 0.1, 0.1}, {1, 0.2, 0, 0.1}},
                         Clamp{{0.2, 0.9, 0.1, 0.3}, {0.2, 0.9, 0.1, 0.1}},
                         Clamp{{0.2, -0.5, 0.1, 0.2}, {0.2, 0, 0.1, 0}},
                         Clamp{{0.25, 0.5, 0.125, 0.25}, {0.25, 0.5, 0.125, 0.25}}}) {
    BBox got = clamped_to_unit_square(c.in);
    EXPECT_NEAR(got.x, c.out.x, 1e-12);
    EXPECT_NEAR(got.y, c.out.y, 1e-12);
    EXPECT_NEAR(got.w, c.out.w, 1e-12);
    EXPECT_NEAR(got.h, c.out.h, 1e-12);
  }
}

TEST(VisionOcr, SelfTestPassesWithoutOpeningAnything) {
  // Neither command line names an image, and the second adds an unknown language. Both must give
  // the same answer, so the self test has to run before the other arguments matter.
  for (std::vector<std::string> args : {std::vector<std::string>{"vision-ocr", "--self-test"},
                                        std::vector<std::string>{"vision-ocr", "--self-test", "--languages", "x"}}) {
    HelperRun run = run_helper(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    ASSERT_EQ(run.lines.size(), 1u);
    // The whole reply is compared, so adding or removing a check in the self test means changing
    // the 14 here too.
    EXPECT_EQ(run.lines[0], Json::parse(R"({"type":"vision-ocr-selftest","checks":14,"failed":0,"failures":[]})"));
  }
}

TEST(VisionOcr, OptionsAreReadFromTheWholeCommandLine) {
  // The expected values are all strings because the echo reports switches and numbers as text.
  struct Case {
    std::vector<std::string> args;
    std::string correction, automatic, languages, height;
  };
  // When a flag is repeated the first one counts, so "1" then "no" gives "true". A flag without a
  // value keeps the default, and "2" does not switch anything on. Empty language items are dropped
  // but spaces are kept, and a list with nothing in it stays empty instead of going back to en-US.
  // A height that is not a plain number, even one with a leading space, becomes 0.0, while 2 is
  // not capped at 1.
  const std::vector<Case> cases = {
      {{}, "false", "false", "en-US", "0.0"},
      {{"--language-correction", "YES", "--auto-language", "on"}, "true", "true", "en-US", "0.0"},
      {{"--language-correction", "no", "--auto-language", "2"}, "false", "false", "en-US", "0.0"},
      {{"--language-correction", "1", "--language-correction", "no"}, "true", "false", "en-US", "0.0"},
      {{"--language-correction"}, "false", "false", "en-US", "0.0"},
      {{"--languages", ""}, "false", "false", "", "0.0"},
      {{"--languages", ","}, "false", "false", "", "0.0"},
      {{"--languages", "en-US,,de-DE"}, "false", "false", "en-US,de-DE", "0.0"},
      {{"--languages", "en-US, de-DE"}, "false", "false", "en-US, de-DE", "0.0"},
      {{"--min-text-height", "abc"}, "false", "false", "en-US", "0.0"},
      {{"--min-text-height", "0.1"}, "false", "false", "en-US", "0.1"},
      {{"--min-text-height", "2"}, "false", "false", "en-US", "2.0"},
      {{"--min-text-height", " 0.5"}, "false", "false", "en-US", "0.0"},
      {{"--min-text-height", "1e-7"}, "false", "false", "en-US", "1e-07"},
  };
  for (const Case& c : cases) {
    // The options come after the program name, the command and the image path, so reading them
    // must pass over these three words.
    std::vector<std::string> argv = {"brindlemoor-helper", "vision-ocr", "page.png"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Json echo = VisionSettings::from_arguments(argv).echo();
    EXPECT_EQ(echo, Json({{"useLanguageCorrection", c.correction},
                          {"automaticallyDetectLanguage", c.automatic},
                          {"languages", c.languages},
                          {"minimumTextHeightFraction", c.height}}))
        << ::testing::PrintToString(c.args);
  }
}

TEST(VisionOcr, LanguageTagsMapToInstalledData) {
  // Hyphen and underscore both separate the region. For Chinese the script part chooses the data,
  // so Hant and Hans differ. The leading space in " de-DE" is not trimmed and the tag finds
  // nothing, which matters because the option reader above keeps such spaces.
  EXPECT_EQ(tesseract_language_for("en-US"), "eng");
  EXPECT_EQ(tesseract_language_for("de_DE"), "deu");
  EXPECT_EQ(tesseract_language_for("zh-Hant-TW"), "chi_tra");
  EXPECT_EQ(tesseract_language_for("zh-Hans"), "chi_sim");
  EXPECT_EQ(tesseract_language_for(" de-DE"), "");
  EXPECT_EQ(tesseract_language_for("xx"), "");
  // "osd" is Tesseract's data for orientation and script detection, not a language to read, so
  // automatic detection below must give "eng+fra" without it.
  const std::vector<std::string> installed = {"eng", "osd", "fra"};
  EXPECT_EQ(tesseract_language_list({"en-US"}, false, installed), "eng");
  // The order asked for is kept and tags without installed data drop out: French stays first,
  // German goes, and en-GB maps to eng. If nothing is left, the next two checks expect eng.
  EXPECT_EQ(tesseract_language_list({"fr-FR", "de-DE", "en-GB"}, false, installed), "fra+eng");
  EXPECT_EQ(tesseract_language_list({"de-DE"}, false, installed), "eng");
  EXPECT_EQ(tesseract_language_list({}, false, installed), "eng");
  EXPECT_EQ(tesseract_language_list({}, true, installed), "eng+fra");
}

// Renders lines of text on white and records each line's ink box in pixels.
struct RenderedText {
  struct Line {
    std::string text;
    // Pixels from the top left corner of the image; the tests divide them by the image size to
    // compare them with the helper's fractions.
    double x, y, w, h;
  };
  std::vector<Line> lines;
};

// Each text gets its own row, starting 100 pixels from the left and 200 pixels below the one
// before, the first at 120. The height must leave room for them all: two rows start at 120 and 320
// in a 600 pixel image. With no texts the page is plain white.
RenderedText render_png(const std::string& path, int width, int height, const std::vector<std::string>& texts) {
  RenderedText out;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  // A new image surface starts out black, so without this white fill the black text could not be
  // seen.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
  // An absolute size is in device units, so the glyphs are 56 pixels in size whatever resolution
  // the font map assumes.
  pango_font_description_set_absolute_size(font, 56 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  double top = 120;
  for (const std::string& text : texts) {
    pango_layout_set_text(layout, text.c_str(), -1);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    cairo_move_to(cr, 100, top);
    pango_cairo_show_layout(cr, layout);
    // Pango gives the ink box relative to the layout's origin, so the drawing position is added to
    // get image coordinates.
    out.lines.push_back({text, 100.0 + ink.x, top + ink.y, double(ink.width), double(ink.height)});
    top += 200;
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  // The surface has its own reference and outlives the drawing context, so it can still be written
  // out on the next line.
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  return out;
}

TEST(VisionOcr, ReadsARenderedSentenceWithItsBoxes) {
  TempDir dir;
  const int width = 1600, height = 600;
  const std::string png = dir.file("sentence.png");
  RenderedText rendered = render_png(png, width, height, {"The quick brown fox jumps", "over the lazy dog 42"});
  HelperRun run = run_helper({"vision-ocr", png});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  ASSERT_EQ(run.lines.size(), 1u);
  const Json& reply = run.lines[0];
  EXPECT_EQ(reply["type"], "vision-ocr");
  EXPECT_EQ(reply["engine"], "documents");
  EXPECT_EQ(reply["settings"]["languages"], "en-US");
  EXPECT_EQ(reply["width"], width);
  EXPECT_EQ(reply["height"], height);
  EXPECT_GT(reply["elapsedMs"].get<double>(), 0);
  // These two stop the test on a mismatch, because the loop below indexes both lines.
  ASSERT_EQ(reply["lineCount"], 2);
  ASSERT_EQ(reply["lines"].size(), 2u);
  // Boxes agree with the rendered ink within 1% of the image on each edge.
  const double tolerance = 0.01;
  // Line i is compared with text i, so the helper must report lines from top to bottom, not just
  // find both.
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& line = reply["lines"][i];
    const auto& want = rendered.lines[i];
    EXPECT_EQ(line["text"], want.text);
    EXPECT_EQ(line["index"], i);
    EXPECT_EQ(line["ord"], i);
    EXPECT_TRUE(line.contains("block"));
    EXPECT_GT(line["confidence"].get<double>(), 0.5);
    EXPECT_LE(line["confidence"].get<double>(), 1.0);
    EXPECT_TRUE(line.contains("obsConfidence"));
    const Json& box = line["bbox"];
    EXPECT_NEAR(box["x"].get<double>(), want.x / width, tolerance);
    EXPECT_NEAR(box["y"].get<double>(), want.y / height, tolerance);
    // The right and bottom edges are compared as sums, so each edge has its own allowance of 16
    // pixels across or 6 down, and an error in the start is not hidden by the size.
    EXPECT_NEAR(box["x"].get<double>() + box["w"].get<double>(), (want.x + want.w) / width, tolerance);
    EXPECT_NEAR(box["y"].get<double>() + box["h"].get<double>(), (want.y + want.h) / height, tolerance);
  }
}

TEST(VisionOcr, OptionsThatChangeTheResult) {
  TempDir dir;
  const std::string png = dir.file("sentence.png");
  render_png(png, 1600, 600, {"Reading with options"});
  // No language data for German here: it is skipped; an empty list means English.
  HelperRun languages = run_helper({"vision-ocr", png, "--languages", ",de-DE"});
  ASSERT_EQ(languages.lines.size(), 1u);
  EXPECT_EQ(languages.lines[0]["settings"]["languages"], "de-DE");
  ASSERT_EQ(languages.lines[0]["lines"].size(), 1u);
  EXPECT_EQ(languages.lines[0]["lines"][0]["text"], "Reading with options");
  // Lines lower than half the image are left out.
  HelperRun tall_only = run_helper({"vision-ocr", png, "--min-text-height", "0.5"});
  ASSERT_EQ(tall_only.lines.size(), 1u);
  EXPECT_EQ(tall_only.lines[0]["lineCount"], 0);
  EXPECT_EQ(tall_only.lines[0]["lines"], Json::array());
}

TEST(VisionOcr, BlankImageHasNoLines) {
  TempDir dir;
  const std::string png = dir.file("blank.png");
  render_png(png, 400, 300, {});
  HelperRun run = run_helper({"vision-ocr", png});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["lineCount"], 0);
}

// A PNG signature and header chunk promising a huge image, with no pixels.
std::string png_header_only(uint32_t width, uint32_t height) {
  // PNG stores its numbers with the highest byte first.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // The checksum covers the chunk's type and data but not its length. It starts with all bits set
  // and is inverted when written, as PNG requires.
  uint32_t crc = 0xffffffffu;
  // Reading as unsigned char keeps bytes above 127 from being sign-extended into the upper bits of
  // the checksum.
  for (unsigned char c : chunk) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // 13 counts the data only: 4 bytes of width, 4 of height and 5 more. The four letters of the
  // type are left out, as PNG defines the length.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(~crc);
}

TEST(VisionOcr, UnreadableAndOversizedImagesAreRefused) {
  TempDir dir;
  // Text, a missing file and a header claiming 400 million pixels must all end with the same
  // message, so a caller cannot tell these causes apart by it.
  for (std::string path : {dir.write("text.png", "not an image"), dir.file("missing.png"),
                           dir.write("huge.png", png_header_only(20000, 20000))}) {
    expect_fatal(run_helper({"vision-ocr", path}), "could not read an image at " + path);
  }
  // A folder has its own ending to the message, unlike the three cases above.
  expect_fatal(run_helper({"vision-ocr", dir.path().string()}),
               "could not read an image at " + dir.path().string() + ": it is a folder, not a regular file");
  expect_fatal(run_helper({"vision-ocr"}), "usage: vision-ocr <image-path>");
}

}  // namespace
}  // namespace bm::helper::testing
