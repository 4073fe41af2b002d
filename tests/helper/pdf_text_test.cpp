// pdf-text through the real helper on PDFs written by the test.
#include <gtest/gtest.h>

#include "helper/pdf_text.h"
#include "tests/helper/helper_harness.h"
#include "tests/helper/pdf_fixture.h"

namespace bm::helper::testing {
namespace {

class PdfTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FixturePage lines;
    lines.content = text_at(72, 700, "Hello") + text_at(72, 650, "World") + text_at(72, 600, "Two") +
                    text_at(100, 600, "words");
    FixturePage cropped;
    cropped.crop = "100 100 500 700";  // 400 x 600 inside a 600 x 800 media box
    cropped.content = text_at(200, 600, "Inside") + text_at(90, 400, "Straddle") + text_at(300, 695, "Topedge") +
                      text_at(20, 300, "Margin") + text_at(200, 760, "Above");
    FixturePage image_only;
    image_only.content = filled_rect(100, 100, 200, 200, 0.2, 0.4, 0.6);
    pdf_ = dir_.write("doc.pdf", build_pdf({lines, cropped, image_only}));
  }

  Json read_page(const std::string& page) {
    HelperRun run = run_helper({"pdf-text", pdf_, page, "ignored"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_EQ(run.lines.size(), 1u);
    return run.lines.empty() ? Json() : run.lines[0];
  }

  static const Json* line_with(const Json& reply, const std::string& text) {
    for (const Json& line : reply["lines"]) {
      if (line["text"] == text) return &line;
    }
    return nullptr;
  }

  TempDir dir_;
  std::string pdf_;
};

TEST_F(PdfTextTest, LinesOnTwoBaselinesAndTwoWordsOnOne) {
  Json reply = read_page("1");
  EXPECT_EQ(reply["type"], "pdf-text");
  EXPECT_EQ(reply["page"], 1);
  EXPECT_EQ(reply["pages"], 3);
  ASSERT_EQ(reply["lines"].size(), 3u);
  EXPECT_EQ(reply["lines"][0]["text"], "Hello");
  EXPECT_EQ(reply["lines"][1]["text"], "World");
  EXPECT_EQ(reply["lines"][2]["text"], "Two words");
  for (auto [index, baseline] : {std::pair{0, 700.0}, std::pair{1, 650.0}, std::pair{2, 600.0}}) {
    const Json& line = reply["lines"][index];
    double x = line["x"], y = line["y"], w = line["w"], h = line["h"];
    EXPECT_NEAR(x, 72.0 / 600, 1e-6);
    // The baseline lies inside the box, which is about one font size high.
    double baseline_y = (800 - baseline) / 800;
    EXPECT_LT(y, baseline_y);
    EXPECT_GT(y + h, baseline_y);
    EXPECT_GT(h, 0.8 * 12 / 800);
    EXPECT_LT(h, 1.4 * 12 / 800);
    EXPECT_GT(w, 0);
  }
  // One box spans both words: from "Two" at 72 to past the start of "words" at 100.
  const Json& both = reply["lines"][2];
  EXPECT_GT(both["x"].get<double>() + both["w"].get<double>(), 120.0 / 600);
}

TEST_F(PdfTextTest, BoxesAreRelativeToTheCropBoxAndNotClamped) {
  Json reply = read_page("+2");
  EXPECT_EQ(reply["page"], 2);
  const Json* inside = line_with(reply, "Inside");
  ASSERT_NE(inside, nullptr) << reply.dump();
  EXPECT_NEAR((*inside)["x"].get<double>(), (200.0 - 100) / 400, 1e-6);
  double baseline_y = (700.0 - 600) / 600;
  EXPECT_LT((*inside)["y"].get<double>(), baseline_y);
  EXPECT_GT((*inside)["y"].get<double>() + (*inside)["h"].get<double>(), baseline_y);
  // Glyphs that stick out over the left and top edges give x and y below 0.
  bool left = false, top = false;
  for (const Json& line : reply["lines"]) {
    left = left || line["x"].get<double>() < 0;
    top = top || line["y"].get<double>() < 0;
  }
  EXPECT_TRUE(left) << reply.dump();
  EXPECT_TRUE(top) << reply.dump();
}

TEST_F(PdfTextTest, WordsWhollyOutsideTheCropBoxComeBack) {
  Json reply = read_page("2");
  // "Margin" stands left of the crop box (x 100), "Above" over its top (y 700).
  const Json* margin = line_with(reply, "Margin");
  ASSERT_NE(margin, nullptr) << reply.dump();
  EXPECT_NEAR((*margin)["x"].get<double>(), (20.0 - 100) / 400, 1e-6);
  EXPECT_LT((*margin)["x"].get<double>() + (*margin)["w"].get<double>(), 0);
  double baseline_y = (700.0 - 300) / 600;
  EXPECT_LT((*margin)["y"].get<double>(), baseline_y);
  EXPECT_GT((*margin)["y"].get<double>() + (*margin)["h"].get<double>(), baseline_y);
  const Json* above = line_with(reply, "Above");
  ASSERT_NE(above, nullptr) << reply.dump();
  EXPECT_NEAR((*above)["x"].get<double>(), (200.0 - 100) / 400, 1e-6);
  EXPECT_LT((*above)["y"].get<double>() + (*above)["h"].get<double>(), 0);
}

// The page's /Rotate turns how a viewer shows it, not its text: a turned page
// reads exactly like the same page unturned.
TEST(PdfTextRotation, TurnedPagesReadAsTheirUnturnedPage) {
  TempDir dir;
  std::vector<FixturePage> pages;
  for (int rotate : {0, 90, 180, 270}) {
    FixturePage page;
    page.crop = "50 50 550 750";
    page.rotate = rotate;
    page.content = text_at(72, 700, "Rotated") + text_at(72, 600, "Second line");
    pages.push_back(page);
  }
  const std::string pdf = dir.write("turned.pdf", build_pdf(pages));
  Json unturned;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    HelperRun run = run_helper({"pdf-text", pdf, std::to_string(n)});
    ASSERT_EQ(run.exit_code, 0);
    const Json& lines = run.only_line()["lines"];
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    EXPECT_EQ(lines[0]["text"], "Rotated");
    EXPECT_EQ(lines[1]["text"], "Second line");
    EXPECT_NEAR(lines[0]["x"].get<double>(), (72.0 - 50) / 500, 1e-6);
    if (n == 1) {
      unturned = lines;
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      for (const char* key : {"x", "y", "w", "h"}) {
        EXPECT_NEAR(lines[i][key].get<double>(), unturned[i][key].get<double>(), 1e-9) << i << key;
      }
    }
  }
}

// A size change inside a word splits it into two words with no space between
// them (as a manual's code names set in two faces are): the text has no
// blank there, so the boxes of every later character still fit their own
// characters, down to the page's last line.
TEST(PdfTextWords, WordsThatTouchKeepTheirCharactersBoxes) {
  TempDir dir;
  FixturePage page;
  std::string touching;
  for (int k = 0; k < 3; ++k) {
    const double y = 700 - 60 * k;
    touching += fmt::format("BT /F1 12 Tf 72 {} Td (asn1_) Tj /F1 13 Tf (parser) Tj /F1 12 Tf ( int) Tj ET\n", y);
    touching += text_at(400, y, "[Function]");
  }
  page.content = touching + text_at(72, 400, "Last line");
  const std::string pdf = dir.write("touching.pdf", build_pdf({page}));
  HelperRun run = run_helper({"pdf-text", pdf, "1"});
  ASSERT_EQ(run.exit_code, 0);
  const Json& lines = run.only_line()["lines"];
  std::vector<std::string> texts;
  for (const Json& line : lines) texts.push_back(line["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"asn1_parser int [Function]", "asn1_parser int [Function]",
                                             "asn1_parser int [Function]", "Last line"}))
      << lines.dump();
  ASSERT_EQ(lines.size(), 4u);
  // Each line's box starts at its first word, whatever came before it.
  for (const Json& line : lines) EXPECT_NEAR(line["x"].get<double>(), 72.0 / 600, 1e-6) << line.dump();
}

TEST_F(PdfTextTest, ImageOnlyPageHasNoLines) {
  Json reply = read_page("03");
  EXPECT_EQ(reply["page"], 3);
  EXPECT_EQ(reply["lines"], Json::array());
}

TEST(PdfTextLines, GroupingRules) {
  // Character rectangles (top-left, y down) for "ab\nc" + superscript + far char.
  auto r = [](double x1, double y1, double x2, double y2) { return PopplerRectangle{x1, y1, x2, y2}; };
  const std::string text = "a b\n\nc2d e";
  const PopplerRectangle rects[] = {
      r(10, 10, 20, 20),   // a
      r(0, 0, 0, 0),       // space without bounds: kept in the text
      r(30, 10, 40, 20),   // b
      r(40, 10, 40, 20),   // line break
      r(0, 0, 0, 0),       // empty line
      r(10, 50, 20, 60),   // c
      r(20, 47, 25, 53),   // superscript 2: middle 50, within half of 10 of the line's 55
      r(30, 80, 40, 90),   // d: another level, a new line without a break
      r(40, 80, 40, 80),   // space
      r(45, 80, 55, 90),   // e
  };
  Json lines = pdf_text_lines(text, rects, std::size(rects), 100, 100);
  ASSERT_EQ(lines.size(), 3u) << lines.dump();
  EXPECT_EQ(lines[0]["text"], "a b");
  EXPECT_DOUBLE_EQ(lines[0]["x"], 0.1);
  EXPECT_DOUBLE_EQ(lines[0]["w"], 0.3);
  EXPECT_EQ(lines[1]["text"], "c2");
  EXPECT_DOUBLE_EQ(lines[1]["y"], 0.47);
  EXPECT_DOUBLE_EQ(lines[1]["h"], 0.13);
  EXPECT_EQ(lines[2]["text"], "d e");

  // A line none of whose characters has bounds is dropped, text or not.
  const PopplerRectangle none[] = {r(0, 0, 0, 0), r(0, 0, 0, 0)};
  EXPECT_EQ(pdf_text_lines("xy", none, 2, 100, 100), Json::array());
}

TEST(PdfPageArguments, RefusalsOfBothSubcommands) {
  TempDir dir;
  FixturePage page;
  page.content = text_at(72, 700, "x");
  FixturePage empty_crop;
  empty_crop.crop = "100 100 100 500";
  const std::string pdf = dir.write("two.pdf", build_pdf({page, empty_crop}));
  const std::string not_pdf = dir.write("not.pdf", "hello");
  const std::string out = dir.file("out.png");
  for (std::string cmd : {"pdf-text", "pdf-page"}) {
    SCOPED_TRACE(cmd);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), cmd);
      if (cmd == "pdf-page" && args.size() == 3) args.push_back(out);
      return run_helper(args);
    };
    for (std::string bad : {"0", "-1", "two", " 1", "1.0", "", "+-1", "99999999999999999999"}) {
      expect_fatal(run({pdf, bad}), cmd + ": page number must be 1 or more, got " + bad);
    }
    expect_fatal(run({pdf, "3"}), cmd + ": this PDF has 2 pages, asked for 3");
    expect_fatal(run({not_pdf, "1"}), cmd + ": could not open " + not_pdf + " as a PDF");
    expect_fatal(run({dir.file("missing.pdf"), "1"}), cmd + ": could not open " + dir.file("missing.pdf") + " as a PDF");
    expect_fatal(run({pdf, "2"}), cmd + ": page 2 has an empty crop box");
  }
  expect_fatal(run_helper({"pdf-text", pdf}), "usage: pdf-text <pdf-path> <page-number>");
  expect_fatal(run_helper({"pdf-page", pdf, "1"}), "usage: pdf-page <pdf-path> <page-number> <out.png> [width] [height]");
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace bm::helper::testing
