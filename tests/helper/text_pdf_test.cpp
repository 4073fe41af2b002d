// text-pdf through the real helper, with the PDF read back by poppler.
#include <algorithm>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/helper/helper_harness.h"
#include "tests/helper/pdf_probe.h"

namespace bm::helper::testing {
namespace {

HelperRun typeset(const TempDir& dir, const std::string& out, const Json& request) {
  HelperCall call;
  call.args = {"text-pdf", out, "ignored"};
  call.stdin_data = json_text(request);
  call.cwd = dir.path().string();
  return run_helper(call);
}

TEST(TextPdf, LongNoteFlowsOverPagesWithFootersAndMetadata) {
  TempDir dir;
  Json lines = Json::array();
  for (int i = 0; i < 60; ++i) {
    Json line = {{"text", "Paragraph " + std::to_string(i) + ". " +
                              std::string("The quick brown fox jumps over the lazy dog. ")}};
    if (i % 5 == 0) line["label"] = "00:0" + std::to_string(i % 10);
    lines.push_back(line);
  }
  HelperRun run = typeset(dir, "note.pdf", {{"title", "Weekly notes"}, {"subtitle", "Recorded today"},
                                            {"lines", lines}, {"unknown", {1, 2}}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  ASSERT_EQ(run.lines.size(), 1u);
  const Json& done = run.lines[0];
  EXPECT_EQ(done["type"], "done");
  const std::string path = dir.file("note.pdf");  // relative to the helper's working directory
  EXPECT_EQ(done["bytes"], std::filesystem::file_size(path));

  PdfProbe pdf(path);
  ASSERT_TRUE(pdf.ok());
  int pages = done["pages"];
  EXPECT_GE(pages, 2);
  EXPECT_EQ(pdf.pages(), pages);
  EXPECT_EQ(pdf.title(), "Weekly notes");
  EXPECT_EQ(pdf.creator(), "Brindlemoor");
  for (int p = 0; p < pages; ++p) {
    auto [w, h] = pdf.size(p);
    EXPECT_DOUBLE_EQ(w, 447);
    EXPECT_DOUBLE_EQ(h, 596);
    std::string footer = "Brindlemoor \u00B7 " + std::to_string(p + 1);
    EXPECT_NE(pdf.text(p).find(footer), std::string::npos) << "page " << p + 1;
    // The footer sits on its own near the bottom edge, below the text frame.
    auto top = pdf.top_of(p, footer);
    ASSERT_TRUE(top);
    EXPECT_GT(*top, 596 - 154);
  }
  // Every paragraph is somewhere, in order, and the body keeps inside the frame.
  std::string all;
  for (int p = 0; p < pages; ++p) all += pdf.text(p);
  std::size_t at = 0;
  for (int i = 0; i < 60; ++i) {
    at = all.find("Paragraph " + std::to_string(i) + ".", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  auto last_on_first = pdf.top_of(0, "Paragraph");
  ASSERT_TRUE(last_on_first);
  EXPECT_GE(*last_on_first, 34 - 1);
}

TEST(TextPdf, ShortNotesAndLeftOutPieces) {
  TempDir dir;
  HelperRun only_title = typeset(dir, dir.file("a.pdf"), {{"title", "Only"}, {"lines", Json::array()}});
  ASSERT_EQ(only_title.lines.size(), 1u);
  EXPECT_EQ(only_title.lines[0]["pages"], 1);
  EXPECT_EQ(PdfProbe(dir.file("a.pdf")).pages(), 1);

  // An empty subtitle or label is left out: the body stands where it stands without them.
  typeset(dir, dir.file("b.pdf"),
          {{"title", "T"}, {"subtitle", nullptr}, {"lines", {{{"text", "Body"}}}}});
  typeset(dir, dir.file("c.pdf"),
          {{"title", "T"}, {"subtitle", ""}, {"lines", {{{"label", ""}, {"text", "Body"}}}}});
  typeset(dir, dir.file("d.pdf"),
          {{"title", "T"}, {"subtitle", "Sub"}, {"lines", {{{"label", "Label"}, {"text", "Body"}}}}});
  auto plain = PdfProbe(dir.file("b.pdf")).top_of(0, "Body");
  auto empty_pieces = PdfProbe(dir.file("c.pdf")).top_of(0, "Body");
  auto with_pieces = PdfProbe(dir.file("d.pdf")).top_of(0, "Body");
  ASSERT_TRUE(plain && empty_pieces && with_pieces);
  EXPECT_DOUBLE_EQ(*plain, *empty_pieces);
  EXPECT_GT(*with_pieces, *plain + 10);

  // An empty title is still a paragraph: the body starts a line lower than the frame top.
  typeset(dir, dir.file("e.pdf"), {{"title", ""}, {"lines", {{{"text", "Body"}}}}});
  auto after_empty_title = PdfProbe(dir.file("e.pdf")).top_of(0, "Body");
  ASSERT_TRUE(after_empty_title);
  EXPECT_GT(*after_empty_title, 34 + 17);
  EXPECT_DOUBLE_EQ(*after_empty_title, *plain);
}

// A word longer than many lines wraps like any over-long word, character by
// character, and every character of it is in the file in order (the break
// opportunities it gets are invisible and carry no text of their own).
TEST(TextPdf, OverLongWordWrapsAcrossLinesAndPages) {
  TempDir dir;
  std::string word;
  for (int i = 0; i < 6000; ++i) word += char('a' + i % 26);
  word += "e\u0301";  // a character of two code points ends the word
  HelperRun run = typeset(dir, "long.pdf", {{"title", "Long"}, {"lines", {{{"text", word}}, {{"text", "After"}}}}});
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
  PdfProbe pdf(dir.file("long.pdf"));
  int pages = run.lines[0]["pages"];
  EXPECT_GE(pages, 2);
  // The text of every line but the footers, joined, without break opportunities.
  std::string letters;
  for (int p = 0; p < pages; ++p) {
    std::istringstream text(pdf.text(p));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("Brindlemoor \u00B7")) continue;
      for (std::size_t at; (at = line.find("\u200B")) != std::string::npos;) line.erase(at, 3);
      letters += line;
    }
  }
  EXPECT_EQ(letters, "Long" + word + "After");
  // Lines are filled: the word takes about as many lines as its width needs.
  auto first = pdf.text(0);
  std::size_t line_start = first.find('\n') + 1;
  std::size_t line_end = first.find('\n', line_start);
  EXPECT_GT(line_end - line_start, 40u) << first.substr(0, 300);
}

// One paragraph far longer than pango lays out in one piece (it made a
// 64,000-word paragraph into one line of a dozen words): every character is
// in the file, in order, and every line but the paragraph's last is full, so
// the pieces it is laid out in meet without a short line between them.
TEST(TextPdf, HugeParagraphsKeepEveryCharacter) {
  TempDir dir;
  std::string words, accents;
  for (int i = 0; i < 64000; ++i) words += "word ";
  for (int i = 0; i < 9000; ++i) accents += "ünïcødé ";  // two-byte letters
  const std::vector<std::string> paragraphs = {words, std::string(360000, 'x'), accents};
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = "huge" + std::to_string(i) + ".pdf";
    HelperRun run = typeset(dir, name, {{"title", "Huge"}, {"lines", {{{"text", paragraphs[i]}}, {{"text", "End"}}}}});
    ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
    PdfProbe pdf(dir.file(name));
    const int pages = run.lines[0]["pages"];
    ASSERT_EQ(pdf.pages(), pages);
    std::vector<std::string> body;  // the lines of the long paragraph
    for (int p = 0; p < pages; ++p) {
      std::istringstream text(pdf.text(p));
      for (std::string line; std::getline(text, line);) {
        if (line.starts_with("Brindlemoor \u00B7") || line == "Huge" || line == "End") continue;
        for (std::size_t at; (at = line.find("\u200B")) != std::string::npos;) line.erase(at, 3);
        body.push_back(line);
      }
    }
    std::string joined, expected;
    for (const std::string& line : body) joined += line;
    std::remove_copy(paragraphs[i].begin(), paragraphs[i].end(), std::back_inserter(expected), ' ');
    std::erase(joined, ' ');
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected) << "the text differs";
    for (std::size_t l = 0; l + 1 < body.size(); ++l) {
      ASSERT_GT(body[l].size(), 50u) << "line " << l << " of " << body.size() << ": " << body[l];
    }
  }
}

// What people write in their notes comes back out of the PDF as text:
// Chinese, Korean, Japanese, other scripts and flags. A character that no
// installed font has would print as a box and be lost to any reader, so it
// fails the command and leaves no file.
TEST(TextPdf, EveryScriptIsSetOrTheCommandFails) {
  TempDir dir;
  const std::vector<std::string> written = {
      "\u4E2D\u6587\u7B14\u8BB0",              // Chinese
      "\uD55C\uAD6D\uC5B4 \uBA54\uBAA8",       // Korean
      "\u65E5\u672C\u8A9E\u306E\u30E1\u30E2",  // Japanese
      "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u0440\u0443\u0441\u0441\u043A\u0438\u0439",
      "\u0939\u093F\u0928\u094D\u0926\u0940 \u0E44\u0E17\u0E22",
  };
  Json lines = Json::array();
  for (const std::string& text : written) lines.push_back({{"text", text}});
  // Flags are pairs of regional indicators, set as their two letters and
  // read back as the same pair.
  const std::string flags = "\U0001F1EB\U0001F1F7 \U0001F1EF\U0001F1F5 \U0001F600";
  lines.push_back({{"label", "\uAF43"}, {"text", flags}});
  // Right-to-left text reads back in drawing order, letter by letter.
  const std::vector<std::string> rtl_letters = {"\u0639", "\u0631", "\u0628", "\u064A", "\u05E2", "\u05D1"};
  lines.push_back({{"text", "\u0627\u0644\u0639\u0631\u0628\u064A\u0629 \u05E2\u05D1\u05E8\u05D9\u05EA"}});
  HelperRun run = typeset(dir, "world.pdf", {{"title", "\u4E16\u754C"}, {"lines", lines}});
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.raw_lines);
  PdfProbe pdf(dir.file("world.pdf"));
  std::string text = pdf.text(0);
  for (const std::string& expected : written) EXPECT_NE(text.find(expected), std::string::npos) << expected;
  EXPECT_NE(text.find("\u4E16\u754C"), std::string::npos);
  EXPECT_NE(text.find("\uAF43"), std::string::npos);
  EXPECT_NE(text.find(flags), std::string::npos) << text;
  for (const std::string& letter : rtl_letters) EXPECT_NE(text.find(letter), std::string::npos) << letter;

  // Private-use characters belong to no font installed here.
  for (const char* where : {"title", "label", "text"}) {
    SCOPED_TRACE(where);
    Json line = {{"text", "fine"}};
    Json request = {{"title", "fine"}, {"lines", Json::array()}};
    const std::string odd = "before \U0010FFFD after";
    if (std::string(where) == "title") request["title"] = odd;
    else line[where] = odd;
    request["lines"].push_back(line);
    expect_fatal(typeset(dir, "odd.pdf", request),
                 fmt::format("text-pdf: paragraph {} holds a character no installed font can draw (U+10FFFD)",
                             std::string(where) == "title" ? 1 : 2));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "only world.pdf";
  }
}

TEST(TextPdf, RefusalsAreOneErrorLine) {
  TempDir dir;
  for (std::string request :
       {"", "not json", "[]", R"({"lines":[]})", R"({"title":"t"})", R"({"title":1,"lines":[]})",
        R"({"title":"t","lines":{}})", R"({"title":"t","lines":[{"label":"x"}]})",
        R"({"title":"t","lines":["text"]})", R"({"title":"t","subtitle":5,"lines":[]})",
        R"({"title":"t","lines":[{"text":"x","label":true}]})"}) {
    SCOPED_TRACE(request);
    HelperCall call;
    call.args = {"text-pdf", dir.file("x.pdf")};
    call.stdin_data = request;
    expect_fatal(run_helper(call), "could not parse the request on stdin");
  }
  const std::string unwritable = dir.file("missing-folder/x.pdf");
  HelperCall call;
  call.args = {"text-pdf", unwritable};
  call.stdin_data = R"({"title":"t","lines":[]})";
  expect_fatal(run_helper(call), "cannot write " + unwritable);
}

}  // namespace
}  // namespace bm::helper::testing
