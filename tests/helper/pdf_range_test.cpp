// pdf-text and pdf-page over a range of pages through the real helper: one
// reply line per page from one run, the range cut at the PDF's end, a page's
// own failure as its error line while the run goes on, drawings made only as
// they are asked for, and the share of a thinly typed page that is picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/child_process.h"
#include "tests/helper/helper_harness.h"
#include "tests/helper/pdf_fixture.h"

namespace bm::helper::testing {
namespace {

namespace fs = std::filesystem;

FixturePage text_page(const std::string& word) {
  FixturePage p;
  p.content = text_at(72, 700, word);
  return p;
}

std::vector<std::string> texts_of(const HelperRun& run) {
  std::vector<std::string> out;
  for (const Json& line : run.lines)
    for (const Json& l : line.value("lines", Json::array())) out.push_back(line["page"].dump() + " " + l.value("text", ""));
  return out;
}

TEST(PdfRange, TextOfARangeComesPageByPageToThePdfsEnd) {
  TempDir dir;
  const std::string pdf = dir.write("three.pdf", build_pdf({text_page("One"), text_page("Two"), text_page("Three")}));
  HelperRun run = run_helper({"pdf-text", pdf, "2-9"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 2u) << ::testing::PrintToString(run.raw_lines);
  for (const Json& line : run.lines) {
    EXPECT_EQ(line["type"], "pdf-text");
    EXPECT_EQ(line["pages"], 3);
  }
  EXPECT_EQ(texts_of(run), (std::vector<std::string>{"2 Two", "3 Three"}));
  EXPECT_EQ(texts_of(run_helper({"pdf-text", pdf, "+1-01"})), std::vector<std::string>{"1 One"});

  // The first page is checked as a single page is; a range's own form is
  // refused with its message, anything else with the page-number one.
  expect_fatal(run_helper({"pdf-text", pdf, "4-9"}), "pdf-text: this PDF has 3 pages, asked for 4");
  for (const char* bad : {"0-2", "3-2", "2-x", "2-"})
    expect_fatal(run_helper({"pdf-text", pdf, bad}),
                 std::string("pdf-text: a page range runs from a page of 1 or more to one no smaller, got ") + bad);
  expect_fatal(run_helper({"pdf-text", pdf, "+-1"}), "pdf-text: page number must be 1 or more, got +-1");
}

TEST(PdfRange, PagesAreDrawnAsTheyAreAskedForAndAFailedPageDoesNotEndTheRun) {
  TempDir dir;
  FixturePage huge;  // refused before it is decoded
  huge.content = "q 600 0 0 800 0 0 cm /Im1 Do Q";
  huge.image_dict = "/Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Filter /FlateDecode";
  huge.image_data = deflated_zeros(30000ull * 30000, Z_BEST_SPEED);
  const std::string pdf = dir.write("pages.pdf", build_pdf({text_page("One"), huge, text_page("Three")}));
  const std::string out = dir.file("page.png");

  // The first page is drawn unasked, each later one after a line on stdin.
  HelperRun one_asked = run_helper({"pdf-page", pdf, "1-3", out, "100", "120"}, "\n");
  EXPECT_EQ(one_asked.exit_code, 0);
  ASSERT_EQ(one_asked.lines.size(), 2u) << ::testing::PrintToString(one_asked.raw_lines);
  EXPECT_EQ(one_asked.lines[0]["path"], dir.file("page-1.png"));
  EXPECT_EQ(one_asked.lines[0]["width"], 100);
  EXPECT_EQ(one_asked.lines[1]["type"], "error");
  EXPECT_EQ(one_asked.lines[1]["page"], 2);
  EXPECT_TRUE(one_asked.lines[1].value("message", "").starts_with("pdf-page: page 2 holds a 30000x30000 image"))
      << one_asked.lines[1].dump();
  EXPECT_TRUE(fs::exists(dir.file("page-1.png")));
  EXPECT_FALSE(fs::exists(dir.file("page-2.png")));
  EXPECT_FALSE(fs::exists(dir.file("page-3.png"))) << "a page was drawn before it was asked for";

  HelperRun all = run_helper({"pdf-page", pdf, "2-3", out}, "\n\n\n");
  EXPECT_EQ(all.exit_code, 0);
  ASSERT_EQ(all.lines.size(), 2u) << ::testing::PrintToString(all.raw_lines);
  EXPECT_EQ(all.lines[1]["page"], 3);
  EXPECT_EQ(all.lines[1]["height"], 1872);
  EXPECT_TRUE(fs::exists(dir.file("page-3.png")));
  EXPECT_FALSE(fs::exists(out)) << "a range writes only its pages' own files";
}

// A text layer that covers little of its page comes with how much of the
// page its pictures cover; a page typed all over, or with no text, without.
TEST(PdfRange, AThinTextLayerSaysHowMuchOfThePageIsPicture) {
  TempDir dir;
  auto page = [](std::string picture, std::string text) {
    FixturePage p;
    p.content = std::move(picture) + text;
    p.image_dict = "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8";
    p.image_data = std::string(4, '\x80');
    return p;
  };
  const std::string stamp = text_at(280, 780, "Page 7", 8);
  std::string typed_all_over;
  for (int i = 0; i < 14; ++i) typed_all_over += text_at(20, 760 - 50 * i, "A line typed across the page width", 34);
  const std::string whole = "q 600 0 0 800 0 0 cm /Im1 Do Q\n", lower_half = "q 600 0 0 400 0 0 cm /Im1 Do Q\n";
  const std::string pdf = dir.write("scans.pdf", build_pdf({page(whole, stamp), page(lower_half, stamp),
                                                             page("", stamp), page(whole, typed_all_over),
                                                             page(whole, "")}));
  HelperRun run = run_helper({"pdf-text", pdf, "1-5"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 5u) << ::testing::PrintToString(run.raw_lines);
  EXPECT_NEAR(run.lines[0].value("pictureCover", -1.0), 1.0, 1e-9);
  EXPECT_NEAR(run.lines[1].value("pictureCover", -1.0), 0.5, 0.01);
  EXPECT_EQ(run.lines[2].value("pictureCover", -1.0), 0.0);
  EXPECT_FALSE(run.lines[3].contains("pictureCover")) << run.raw_lines[3];
  EXPECT_FALSE(run.lines[4].contains("pictureCover")) << run.raw_lines[4];
  EXPECT_EQ(run.lines[0]["lines"].size(), 1u);
}

// The resident memory of a running process, in KB (0 when it cannot be read).
long resident_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Each page here carries 64 KB in its resources, which poppler holds for as
// long as it keeps the page: a range that kept the pages it had read would
// grow 10 MB over them for each copy it keeps. The helper is measured while
// it waits to be asked for its next page.
TEST(PdfRange, ALongRangeLetsGoOfThePagesItHasRead) {
  TempDir dir;
  constexpr int kPages = 160, kMeasuredFrom = 10;
  std::vector<FixturePage> pages;
  for (int i = 0; i < kPages; ++i) {
    FixturePage p = text_page(fmt::format("Page{}", i + 1));
    p.resource_entries = fmt::format("/Notes ({})", std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    pages.push_back(std::move(p));
  }
  const std::string pdf = dir.write("long.pdf", build_pdf(pages));
  const std::string range = fmt::format("1-{}", kPages);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"pdf-text", pdf, range},
                                               std::vector<std::string>{"pdf-page", pdf, range, dir.file("p.png"),
                                                                        "20", "20"}}) {
    SCOPED_TRACE(args[0]);
    ChildSpec spec = helper_spec({.args = args});
    spec.stderr_mode = ChildStream::Null;
    auto helper = ChildProcess::spawn(spec);
    ASSERT_TRUE(helper) << helper.error().message();
    long at_start = 0;
    for (int page = 1; page <= kPages; ++page) {
      auto line = helper->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(line && *line) << "page " << page;
      ASSERT_NE((*line)->find(fmt::format("\"page\":{},", page)), std::string::npos) << **line;
      ASSERT_EQ((*line)->find("\"error\""), std::string::npos) << **line;
      if (page == kMeasuredFrom) at_start = resident_kb(helper->pid());
      if (page == kPages) break;
      if (page == kPages - 1) {
        const long growth = resident_kb(helper->pid()) - at_start;
        RecordProperty(args[0] + "_range_growth_kb", std::to_string(growth));
        EXPECT_LT(growth, 3 * 1024) << "KB grown from page " << kMeasuredFrom << " to page " << page;
      }
      ASSERT_TRUE(helper->write_stdin("\n", std::chrono::seconds(10)));
    }
    auto exit = helper->wait(std::chrono::seconds(60));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success());
  }
}

}  // namespace
}  // namespace bm::helper::testing
