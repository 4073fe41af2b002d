// The printed text of a PDF page through the helper's pdf-text: the real
// helper on a made PDF, every shape of reply the reader must sort out, and a
// helper that never answers killed at a shortened watchdog.
#include "ink/pdf_text_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/helper/pdf_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
// Only the first test runs this built binary; the others pass reply text straight to the reader or
// put a shell script in the helper's place.
const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// Three pages with differing content let the test tell the page asked for from the total: page 2
// must return its own lines while the count stays 3.
TEST(PdfTextReader, RealHelperReadsOnePageAndTheCount) {
  store::testing::TempDir dir;
  helper::testing::FixturePage one, two, three;
  one.content = helper::testing::text_at(72, 700, "First");
  // The y given to text_at is measured from the bottom of the page, so 400 is the middle and 100
  // is near the foot.
  two.content = helper::testing::text_at(60, 400, "Printed words") + helper::testing::text_at(60, 100, "Footer");
  fs::path pdf = dir / "three.pdf";
  std::ofstream(pdf, std::ios::binary) << helper::testing::build_pdf({one, two, three});

  auto page2 = read_pdf_text_pages(kHelper, pdf, 2);
  ASSERT_TRUE(page2) << page2.error().message();
  EXPECT_EQ(page2->pages, 3);
  ASSERT_EQ(page2->lines.size(), 2u);
  EXPECT_EQ(page2->lines[0].text, "Printed words");
  EXPECT_EQ(page2->lines[1].text, "Footer");
  // Unit boxes from the top left: the first line sits half-way down a 800 pt page.
  EXPECT_NEAR(page2->lines[0].x, 60.0 / 600, 0.01);
  // The bottom edge of the box stands for the baseline, and 0.02 of an 800 pt page leaves 16 pt of
  // slack around it.
  EXPECT_NEAR(page2->lines[0].y + page2->lines[0].h, 400.0 / 800, 0.02);
  // The middle of the page reads as 0.5 from either end, so this comparison is what pins down that
  // y grows downwards.
  EXPECT_LT(page2->lines[0].y, page2->lines[1].y);

  // A page without text is a success with no lines, and it still reports the page count.
  auto blank = read_pdf_text_pages(kHelper, pdf, 3);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->pages, 3);
  EXPECT_TRUE(blank->lines.empty());

  // Past the end: the helper's own error line is the message.
  auto past = read_pdf_text_pages(kHelper, pdf, 9);
  // The helper did start here, so the failure is a Msg carrying its text; the helper that cannot
  // be started below gives Io instead. Only the page number is looked for, which leaves the
  // wording free.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), ErrorKind::Msg);
  EXPECT_NE(past.error().message().find("9"), std::string::npos) << past.error().message();

  auto missing = read_pdf_text_pages(dir / "no-such-helper", pdf, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// This table needs no process: read_pdf_text_output takes the captured output as a string, and the
// page number 5 and the path serve only the fallback message.
TEST(PdfTextReader, ReplyShapes) {
  const fs::path pdf = "/tmp/x.pdf";
  const std::string good = R"({"type":"pdf-text","page":1,"pages":4,"lines":[{"text":"a","x":0.1,"y":0.2,"w":0.3,"h":0.04}]})";
  struct Case {
    std::string name, out;
    // An empty want means the reply must fail with exactly the text in error.
    std::optional<PdfPageText> want;
    std::string error;
  };
  const PdfPageText one_line{{{"a", 0.1f, 0.2f, 0.3f, 0.04f}}, 4};
  // Entries are dropped one by one: a string where a number belongs, blank text, missing text, a
  // missing side or a bare number loses that entry only, and kept text keeps its spaces. A pages
  // value of 2.5 and a lines object fall back to defaults without failing the reply. An error line
  // counts only if no answer is found, and one whose message is not a string does not replace an
  // earlier message.
  const Case cases[] = {
      {"error line, then the answer", R"({"type":"error","message":"busy"})" "\n" + good + "\n", one_line, ""},
      {"diagnostics first, CRLF", "loading fonts...\r\n[1,2]\r\n{\"no\":\"type\"}\r\n  " + good + "  \r\n", one_line, ""},
      {"first answer wins", good + "\n" + R"({"type":"pdf-text","pages":9,"lines":[]})", one_line, ""},
      {"bad entries dropped",
       R"({"type":"pdf-text","pages":2,"lines":[{"text":"x is text","x":"0","y":0,"w":1,"h":1},)"
       R"({"text":"   ","x":0,"y":0,"w":1,"h":1},{"x":0,"y":0,"w":1,"h":1},{"text":"no h","x":0,"y":0,"w":1},)"
       R"({"text":" kept ","x":0,"y":0.5,"w":1,"h":0.25},7]})",
       PdfPageText{{{" kept ", 0, 0.5f, 1, 0.25f}}, 2}, ""},
      {"pages not an integer, lines not a list", R"({"type":"pdf-text","pages":2.5,"lines":{}})", PdfPageText{}, ""},
      {"a page read only in part",
       R"({"type":"pdf-text","pages":1,"characters":13000000,"charactersRead":12000000,"lines":[]})",
       PdfPageText{{}, 1, std::nullopt, std::pair<int64_t, int64_t>{13000000, 12000000}}, ""},
      {"last error wins", R"({"type":"error","message":"one"})" "\n" R"({"type":"error","message":"two"})" "\n" R"({"type":"error","message":3})",
       std::nullopt, "two"},
      {"silence", "", std::nullopt, "the sidecar read no text from page 5 of /tmp/x.pdf"},
      {"nothing usable", "{\"type\":7}\nnot json\n\xff\xfe\n", std::nullopt,
       "the sidecar read no text from page 5 of /tmp/x.pdf"},
  };
  for (const Case& c : cases) {
    auto got = read_pdf_text_output(c.out, 5, pdf);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), ErrorKind::Msg) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(PdfTextReader, HelperThatNeverAnswersIsKilledAtTheWatchdog) {
  store::testing::TempDir dir;
  fs::path pid_file = dir / "sleeper.pid";
  fs::path sleeper = dir / "sleeper";
  // The shell writes its own pid and exec then turns that same process into sleep, so the recorded
  // pid is the one the watchdog has to kill. Without exec, sleep would be a child with another
  // pid.
  std::ofstream(sleeper) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 60\n";
  // The script needs the execute bit to be started as the helper.
  fs::permissions(sleeper, fs::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  auto r = read_pdf_text_pages(sleeper, dir / "any.pdf", 1, std::chrono::milliseconds(500));
  // The limit lies between the 500 ms watchdog and the 60 s sleep, so a slow machine passes but
  // waiting for the sleeper to end does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), helper_timeout_error(std::chrono::milliseconds(500)).message());
  std::string pid;
  std::ifstream(pid_file) >> pid;
  // A pid on file proves that the script really ran, so the check below looks at a real process.
  ASSERT_FALSE(pid.empty());
  // A killed process keeps its /proc entry until its parent has waited for it, so this also
  // requires the helper to be reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived its watchdog";
}

}  // namespace
}  // namespace bm::ink
