// The recogniser's reply read from stand-in helpers that print what a broken
// or odd helper would, the watchdog on one that never ends, and once the real
// helper (Tesseract) on a page of printed text drawn with cairo.
#include "ink/vision_reader.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
// Checks how a helper program's output becomes a page of lines or an error. The tests write small
// shell scripts that print chosen bytes and end in a chosen way, run them through vision_ocr_page
// or AppleVisionReader, and compare the result field by field or the error message word for word.
// The last test runs the helper at this path on a drawn image, so it needs that program to be
// built and working.
const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// The test framework makes a new fixture for each test, so each has its own directory and script
// names need to differ only within one test.
class VisionReader : public ::testing::Test {
 protected:
  // A stand-in helper printing `out` on stdout and `err` on stderr.
  fs::path helper(const std::string& name, const std::string& out, const std::string& err = {},
                  const std::string& extra = {}) {
    // The texts go into files that the script prints with cat, so quotes, carriage returns and
    // invalid UTF-8 reach the reader unchanged by the shell.
    fs::path o = dir_.path() / (name + ".out"), e = dir_.path() / (name + ".err"), p = dir_.path() / name;
    std::ofstream(o, std::ios::binary) << out;
    std::ofstream(e, std::ios::binary) << err;
    // `extra` runs after both outputs, so it decides how the script ends. Each stream here is a
    // temporary closed at the end of its statement, so the script is complete and no longer open
    // for writing when it is run.
    std::ofstream(p) << "#!/bin/sh\ncat '" << o.string() << "'\ncat '" << e.string() << "' >&2\n" << extra << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  store::testing::TempDir dir_;
};

// Mixes good values with wrong ones: a fractional width, a null box, a confidence given as text, a
// coordinate given as text, and block numbers that are fractional or as large as 2^64 - 1.
const char* kReply =
    R"({"type":"vision-ocr","engine":"document","settings":{},"width":1404.9,"height":1872,"elapsedMs":12.5,)"
    R"("count":3,"lines":[)"
    R"({"index":0,"ord":0,"text":"first","bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.04},"confidence":0.5,"obsConfidence":0.9,"block":2},)"
    R"({"text":"second","bbox":null,"confidence":0.4,"obsConfidence":"high","block":1.5},)"
    R"({"bbox":{"x":"0.1","y":0.5},"block":18446744073709551615}]})";

TEST_F(VisionReader, ReplyAfterAnErrorLineIsRead) {
  // Blank lines, text that is not JSON, an array, an object whose type is a number and an error
  // line all come before the reply, and none of them may stop the search for it.
  std::string out = "\n  \nnot json\n[1,2]\n{\"type\":7}\n{\"type\":\"error\",\"message\":\"warming up\"}\r\n  ";
  out.append(kReply);
  // A second, empty reply follows; the three lines expected below show that the first one is used.
  out.append("  \r\n{\"type\":\"vision-ocr\",\"lines\":[]}\n");
  auto page = vision_ocr_page(helper("reply", out), "/any.png");
  ASSERT_TRUE(page) << page.error().message();
  // The fraction is dropped, not rounded: 1404.9 reads as 1404.
  EXPECT_EQ(page->width, 1404);
  EXPECT_EQ(page->height, 1872);
  EXPECT_EQ(page->elapsed_ms, 12.5);
  ASSERT_EQ(page->lines.size(), 3u);
  // obsConfidence 0.9 is taken in preference to confidence 0.5.
  EXPECT_EQ(page->lines[0], (VisionLine{2, "first", 0.9f, {0.1f, 0.2f, 0.3f, 0.04f}}));
  // A null box is a zero box; a confidence that is not a number falls back.
  EXPECT_EQ(page->lines[1], (VisionLine{std::nullopt, "second", 0.4f, {}}));
  // Missing text reads as empty, the x given as text and the absent w and h read as 0, and the
  // oversized block number reads as none.
  EXPECT_EQ(page->lines[2], (VisionLine{std::nullopt, "", std::nullopt, {0, 0.5f, 0, 0}}));
}

TEST_F(VisionReader, RepliesWithoutUsableLines) {
  // An empty list of lines is a valid reply, a page with no text, and an absent width reads as 0.
  auto empty = vision_ocr_page(helper("empty", R"({"type":"vision-ocr","lines":[]})"), "/x.png");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->lines.empty());
  EXPECT_EQ(empty->width, 0);

  struct Case {
    std::string name, out, err, message, extra = {};
  };
  // In "errors" the last error line supplies the message and stderr is left out. In "silent"
  // stderr is trimmed and its byte 0xFF becomes the replacement character. The crash rows signal
  // $$, the script's own process, with core files turned off.
  const Case cases[] = {
      {"no-box", R"({"type":"vision-ocr","lines":[{"text":"a","bbox":{}},{"text":"b"}]})", "",
       "Tesseract: a line arrived with no bbox"},
      {"not-object", R"({"type":"vision-ocr","lines":[3]})", "", "Tesseract: a line arrived with no bbox"},
      {"no-lines", R"({"type":"vision-ocr","lines":{}})", "", "Tesseract: no `lines` in the sidecar reply"},
      {"errors", "{\"type\":\"error\",\"message\":\"first\"}\n{\"type\":\"error\",\"message\":7}\n"
                 "{\"type\":\"error\",\"message\":\"cannot read the image\"}\n",
       "ignored", "Tesseract: cannot read the image"},
      {"silent", "", "  tesseract: no language data \xff\n", "Tesseract returned nothing usable (tesseract: no "
                                                              "language data \xEF\xBF\xBD)"},
      {"progress", "{\"type\":\"progress\"}\n", "", "Tesseract returned nothing usable (the helper program ended "
                                                   "without a reply)"},
      // A crash or a failed exit says how the helper ended, before its complaint.
      {"crashed", "", "", "Tesseract returned nothing usable (the helper program was killed by signal 11, "
                          "Segmentation fault)", "ulimit -c 0; kill -SEGV $$"},
      {"aborted", "", "leptonica: out of memory\n", "Tesseract returned nothing usable (the helper program was "
                                                   "killed by signal 6, Aborted: leptonica: out of memory)",
       "ulimit -c 0; kill -ABRT $$"},
      {"failed", "{\"type\":\"progress\"}\n", "", "Tesseract returned nothing usable (the helper program ended "
                                                 "with exit status 3)", "exit 3"},
  };
  for (const Case& c : cases) {
    auto r = vision_ocr_page(helper(c.name, c.out, c.err, c.extra), "/x.png");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Msg) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  // A helper that cannot be started is an Io error, unlike the Msg errors of one that ran and gave
  // no usable reply.
  auto missing = vision_ocr_page(dir_.path() / "no-such-helper", "/x.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(VisionReader, HelperThatNeverEndsIsKilledByTheWatchdog) {
  fs::path pid_file = dir_.path() / "pid";
  // exec turns the shell into sleep under the same process id, so the id in the file is that of
  // the process that must be killed, and no child is left behind.
  fs::path sleeper = helper("sleeper", "", "", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  AppleVisionReader reader(sleeper, std::chrono::milliseconds(1000));
  auto started = std::chrono::steady_clock::now();
  auto r = reader.locate_lines("/x.png");
  // The bound is loose for slow machines but well under the 60 seconds of sleep, so waiting for
  // the helper to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tesseract: the helper program did not answer within 1 seconds");
  std::string pid;
  std::ifstream(pid_file) >> pid;
  // With an empty id the check below would look at /proc/ itself, which exists.
  ASSERT_FALSE(pid.empty());
  // A killed process keeps its /proc entry until its parent has waited for it, so this also shows
  // that it was reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the helper outlived its watchdog";
}

TEST_F(VisionReader, RealHelperReadsPrintedText) {
  fs::path png = dir_.path() / "page.png";
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1000, 400);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // A new RGB24 surface is black, so the page is painted white before black text is drawn.
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 48);
  cairo_move_to(cr, 60, 120);
  cairo_show_text(cr, "Quiet harbour morning");
  cairo_move_to(cr, 60, 280);
  cairo_show_text(cr, "Seven blue boats");
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(s, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);

  AppleVisionReader reader(kHelper);
  auto page = reader.locate_lines(png);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->width, 1000);
  EXPECT_EQ(page->height, 400);
  ASSERT_EQ(page->lines.size(), 2u);
  // Compared in lower case, so a capital misread as a small letter does not fail the test.
  EXPECT_EQ(ascii_lower(page->lines[0].text), "quiet harbour morning");
  EXPECT_EQ(ascii_lower(page->lines[1].text), "seven blue boats");
  EXPECT_LT(page->lines[0].box.y, page->lines[1].box.y);
  for (const VisionLine& l : page->lines) {
    // Boxes are fractions of the page: 0.3 is 300 of the 1000 pixels.
    EXPECT_GT(l.box.w, 0.3f);
    EXPECT_LE(l.box.x + l.box.w, 1.0f);
    ASSERT_TRUE(l.confidence);
    EXPECT_GT(*l.confidence, 0.5f);
  }

  auto unreadable = reader.locate_lines(dir_.path() / "no-such.png");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("Tesseract: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace bm::ink
