// pdf-text through the real helper on PDFs written by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "helper/pdf_text.h"
#include "tests/helper/helper_harness.h"
#include "tests/helper/measured_run.h"
#include "tests/helper/pango_pdf.h"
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

// A page's /Rotate turns how a viewer shows it: its lines are read on the
// page as shown, along their own direction (text upright on the unturned page
// runs sideways on a page turned a quarter), and their boxes are those of the
// turned page, as the page image is drawn.
TEST(PdfTextRotation, TurnedPagesReadAsShown) {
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
    Json lines = run.only_line()["lines"];
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    // Which of two sideways lines comes first is poppler's reading order.
    if (lines[0]["text"] == "Second line") std::swap(lines[0], lines[1]);
    EXPECT_EQ(lines[0]["text"], "Rotated");
    EXPECT_EQ(lines[1]["text"], "Second line");
    if (n == 1) {
      EXPECT_NEAR(lines[0]["x"].get<double>(), (72.0 - 50) / 500, 1e-6);
      unturned = lines;
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      const double x = unturned[i]["x"], y = unturned[i]["y"], w = unturned[i]["w"], h = unturned[i]["h"];
      // The unturned box, turned clockwise with the page.
      const std::array<double, 4> want = n == 2   ? std::array{1 - y - h, x, h, w}
                                         : n == 3 ? std::array{1 - x - w, 1 - y - h, w, h}
                                                  : std::array{y, 1 - x - w, h, w};
      const char* keys[] = {"x", "y", "w", "h"};
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(lines[i][keys[k]].get<double>(), want[k], 1e-6) << i << keys[k];
    }
  }
}

// Text set at an angle by its own matrix, as a slide's or a table's side
// label is, reads along its baseline as one line whatever its direction,
// its box as long as the run across the page's other axis.
TEST(PdfTextRotation, TurnedRunsReadAlongTheirBaseline) {
  TempDir dir;
  struct Case {
    double degrees;
    bool sideways;
  };
  const Case cases[] = {{-90, true}, {90, true}, {180, false}};
  std::vector<PangoPage> pages;
  for (const Case& c : cases) {
    PangoPage page;
    page.runs.push_back({"Quarterly totals by region", 300, 400, 14, c.degrees});
    page.runs.push_back({"Upright footer", 72, 760, 10});
    pages.push_back(page);
  }
  const std::string pdf = dir.file("turned-runs.pdf");
  pango_pdf(pdf, pages);
  for (std::size_t n = 1; n <= std::size(cases); ++n) {
    SCOPED_TRACE(cases[n - 1].degrees);
    HelperRun run = run_helper({"pdf-text", pdf, std::to_string(n)});
    ASSERT_EQ(run.exit_code, 0);
    const Json& lines = run.only_line()["lines"];
    const Json* turned = nullptr;
    for (const Json& line : lines)
      if (line["text"] == "Quarterly totals by region") turned = &line;
    ASSERT_NE(turned, nullptr) << lines.dump();
    EXPECT_EQ(lines.size(), 2u) << lines.dump();
    const double w = (*turned)["w"].get<double>() * 600, h = (*turned)["h"].get<double>() * 800;
    if (cases[n - 1].sideways) {
      EXPECT_GT(h, 150) << lines.dump();
      EXPECT_LT(w, 25) << lines.dump();
    } else {
      EXPECT_GT(w, 150) << lines.dump();
      EXPECT_LT(h, 25) << lines.dump();
    }
  }
}

// A line set at 45 degrees either way reads whole, in the order it is
// written (poppler breaks it into pieces of a letter or two, last first);
// a table turned a quarter on a portrait page reads row by row, each row one
// line along its baseline, as the same table upright does.
TEST(PdfTextRotation, DiagonalLinesAndTurnedTablesReadWhole) {
  TempDir dir;
  const std::string diagonal = "The ostrich runs fast across the dusty plain";
  PangoPage slanted;
  slanted.runs.push_back({diagonal, 100, 150, 14, 45});
  slanted.runs.push_back({diagonal, 100, 700, 14, -45});
  slanted.runs.push_back({"Upright footer line", 72, 760, 10});
  PangoPage table;
  const std::vector<std::vector<std::string>> rows = {
      {"Region", "Sales", "Growth"}, {"North", "1200", "4%"}, {"South", "950", "2%"}, {"East", "1430", "7%"}};
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      table.runs.push_back({rows[r][c], 200.0 + 30 * static_cast<double>(r), 100.0 + 150 * static_cast<double>(c),
                            14, 90});
  const std::string pdf = dir.file("turned.pdf");
  pango_pdf(pdf, {slanted, table});

  HelperRun first = run_helper({"pdf-text", pdf, "1"});
  ASSERT_EQ(first.exit_code, 0);
  std::vector<std::string> texts;
  for (const Json& line : first.only_line()["lines"]) texts.push_back(line["text"]);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), diagonal), 2) << first.only_line()["lines"].dump();
  EXPECT_EQ(texts.size(), 3u) << first.only_line()["lines"].dump();
  for (const Json& line : first.only_line()["lines"]) {
    if (line["text"] != diagonal) continue;
    // Its box spans the run's slant across the page.
    EXPECT_GT(line["w"].get<double>() * 600, 180) << line.dump();
    EXPECT_GT(line["h"].get<double>() * 800, 180) << line.dump();
  }

  HelperRun second = run_helper({"pdf-text", pdf, "2"});
  ASSERT_EQ(second.exit_code, 0);
  std::vector<std::string> got;
  for (const Json& line : second.only_line()["lines"]) got.push_back(line["text"]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"East 1430 7%", "North 1200 4%", "Region Sales Growth", "South 950 2%"}))
      << second.only_line()["lines"].dump();
}

// Right-to-left scripts are drawn in visual order; each line comes back in
// the order it is written, with its blanks, and a left-to-right line keeps
// an embedded right-to-left word the right way round. Right-aligned lines,
// as a Hebrew or Arabic page sets them, read the same.
TEST(PdfTextDirection, RightToLeftLinesReadAsWritten) {
  TempDir dir;
  const std::vector<std::string> texts = {"שלום עולם כוורת", "Hello שלום world", "מחיר 120 שקלים",
                                          "مرحبا بالعالم الجميل"};
  PangoPage left, right;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    left.runs.push_back({texts[i], 72, 100 + 40.0 * static_cast<double>(i)});
    PangoRun aligned{texts[i], 0, 100 + 40.0 * static_cast<double>(i)};
    aligned.right_edge = 528;
    right.runs.push_back(aligned);
  }
  const std::string pdf = dir.file("directions.pdf");
  pango_pdf(pdf, {left, right});
  for (const char* page : {"1", "2"}) {
    SCOPED_TRACE(page);
    HelperRun run = run_helper({"pdf-text", pdf, page});
    ASSERT_EQ(run.exit_code, 0);
    std::vector<std::string> got;
    for (const Json& line : run.only_line()["lines"]) got.push_back(line["text"]);
    EXPECT_EQ(got, texts);
  }
}

// Poppler keeps at most 50,000 of a page's narrow characters at the usual
// resolution; a dense page in small print keeps every line to its last.
TEST(PdfTextWords, DensePageKeepsAllItsText) {
  TempDir dir;
  FixturePage page;
  page.media = "0 0 600 1700";
  constexpr int kLines = 320;
  for (int k = 0; k < kLines; ++k) {
    std::string line;
    for (int word = 0; word < 24; ++word) line += fmt::format("w{:03}x{:02} ", k, word);
    page.content += text_at(20, 1680 - 5.0 * k, line, 4);
  }
  const std::string pdf = dir.write("dense.pdf", build_pdf({page}));
  HelperRun run = run_helper({"pdf-text", pdf, "1"});
  ASSERT_EQ(run.exit_code, 0);
  const Json& lines = run.only_line()["lines"];
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(lines[0]["text"].get<std::string>().substr(0, 15), "w000x00 w000x01");
  const std::string last = lines.back()["text"];
  EXPECT_EQ(last.substr(last.size() - 7), fmt::format("w{:03}x23", kLines - 1));
  // The boxes are in points of the page, whatever resolution read them.
  EXPECT_NEAR(lines.back()["x"].get<double>(), 20.0 / 600, 1e-3);
  const double last_baseline = (1700 - 1680 + 5.0 * (kLines - 1)) / 1700;
  EXPECT_NEAR(lines.back()["y"].get<double>() + lines.back()["h"].get<double>(), last_baseline, 2e-3);
}

// A one-page PDF `width` pt wide of `lines` lines of 1 pt type, 1.25 pt
// apart, top to bottom, line k holding line_text(k).
std::string one_point_lines_pdf(TempDir& dir, const std::string& name, int width, int lines,
                                const std::function<std::string(int)>& line_text) {
  FixturePage page;
  page.media = fmt::format("0 0 {} {}", width, 40 + lines * 1.25);
  std::string content = "BT /F1 1 Tf\n";
  for (int k = 0; k < lines; ++k)
    content += fmt::format("1 0 0 1 20 {} Tm ({}) Tj\n", 20 + (lines - 1 - k) * 1.25, line_text(k));
  page.content = deflated(content + "ET\n");
  page.content_filter = "/Filter /FlateDecode";
  return dir.write(name, build_pdf({page}));
}

// A page of 200,000 words in 1 pt type (a sheet of parts, a poster): one
// layout of it held 600 MB and grew much faster than its words. It is read in
// bands, each laid out alone, under a memory bound, and every word comes back
// in the order of its lines.
TEST(PdfTextWords, VeryDensePageIsReadWholeInBoundedMemory) {
  TempDir dir;
  constexpr int kLines = 1000, kWords = 200;
  const std::string pdf = one_point_lines_pdf(dir, "dense.pdf", 1200, kLines, [&](int k) {
    std::string line;
    for (int word = 0; word < kWords; ++word) line += fmt::format("w{}x{} ", k, word);
    return line;
  });
  MeasuredRun run = run_measured(helper_path(), {"pdf-text", pdf, "1"}, dir.file("out.jsonl"));
  ASSERT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
  EXPECT_LT(run.max_rss_kb, 256 * 1024);
  const Json reply = Json::parse(run.out);
  const Json& lines = reply["lines"];
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int k : {0, 1, kLines / 2, kLines - 1}) {
    const std::string text = lines[k]["text"];
    EXPECT_TRUE(text.starts_with(fmt::format("w{}x0 ", k))) << k << ": " << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with(fmt::format(" w{}x{}", k, kWords - 1))) << k;
  }
  EXPECT_FALSE(reply.contains("charactersRead"));
}

// A page of 650,000 words in 1 pt type, one word a line (a parts index, a
// word list): its reply runs past 60 MiB, and it is still read whole, as a
// page of that many characters on long lines is.
TEST(PdfTextWords, APageOfShortLinesIsReadWhole) {
  TempDir dir;
  constexpr int kLines = 650'000;
  const std::string pdf =
      one_point_lines_pdf(dir, "short-lines.pdf", 200, kLines, [](int k) { return fmt::format("w{}", k); });
  MeasuredRun run = run_measured(helper_path(), {"pdf-text", pdf, "1"}, dir.file("out.jsonl"));
  ASSERT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
  EXPECT_GT(run.out.size(), std::size_t{60} << 20);
  const Json reply = Json::parse(run.out);
  EXPECT_FALSE(reply.contains("charactersRead"));
  const Json& lines = reply["lines"];
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int k : {0, kLines / 2, kLines - 1}) EXPECT_EQ(lines[k]["text"], fmt::format("w{}", k));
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

  // Sideways characters (read downwards) stack on one line along their own
  // direction; turning back upright ends it.
  const PopplerRectangle stacked[] = {r(50, 10, 60, 20), r(50, 20, 60, 30), r(50, 30, 60, 40), r(10, 80, 20, 90)};
  const int turns[] = {1, 1, 1, 0};
  Json sideways = pdf_text_lines("upXy", stacked, 4, 100, 100, turns);
  ASSERT_EQ(sideways.size(), 2u) << sideways.dump();
  EXPECT_EQ(sideways[0]["text"], "upX");
  EXPECT_DOUBLE_EQ(sideways[0]["h"], 0.3);
  EXPECT_EQ(sideways[1]["text"], "y");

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
