// rtf-text through the real helper: fixtures written by the test, lines read
// back from its reply.
#include <gtest/gtest.h>

#include "tests/helper/helper_harness.h"

namespace bm::helper::testing {
namespace {

// Writes RTF source to a temporary file, runs the helper's rtf-text command on it and returns the
// text of the reply's lines, so that a test can compare a document with the lines it should yield.
// A good run exits with 0, leaves stderr empty and closes with a bare "done" object; the replies
// before that one must have the type "line". These are EXPECT checks, so a wrong reply is reported
// and the lines read so far can still be compared. Refusals go through expect_fatal instead.
std::vector<std::string> rtf_lines(const std::string& rtf) {
  TempDir dir;
  HelperRun run = run_helper({"rtf-text", dir.write("doc.rtf", rtf)});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.stderr_text, "");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const Json& line = run.lines[i];
    if (i + 1 == run.lines.size()) {
      EXPECT_EQ(line, Json({{"type", "done"}}));
    } else {
      EXPECT_EQ(line.value("type", ""), "line");
      lines.push_back(line.value("text", ""));
    }
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(RtfText, DocumentsBecomeTrimmedNonEmptyLines) {
  struct Case {
    const char* name;
    std::string rtf;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"paragraphs with CRLF in the source and in the text",
       "{\\rtf1\\ansi First line\\par\r\nSecond line\\par\r\n\\par\r\nThird\\'0d\\'0aFourth}",
       {"First line", "Second line", "Third", "Fourth"}},
      {"line breaks inside a paragraph", "{\\rtf1 one\\line two\\line\\line three\\par}", {"one", "two", "three"}},
      {"code page bytes", "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 na\\'efve \\'93q\\'94}", {"caf\u00E9 na\u00EFve \u201Cq\u201D"}},
      {"another single-byte code page", "{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2}", {"\u041F\u0440\u0438\u0432\u0435\u0442"}},
      {"a double-byte code page", "{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0\\'82\\'a2}", {"\u3042\u3044"}},
      {"unicode escapes and their fallbacks",
       "{\\rtf1 \\u8364? {\\uc2\\u8364 xy}z \\u233\\'e9 \\u-10179?\\u-8704?!}",
       {"\u20AC \u20ACz \u00E9 \U0001F600!"}},
      {"skipped destinations",
       "{\\rtf1\\ansi{\\fonttbl{\\f0\\froman Times;}}{\\colortbl;\\red0\\green0\\blue0;}"
       "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Secret title}{\\author Me}}{\\*\\generator Writer 1.0;}"
       "{\\header Page header\\par}{\\*\\unknowndest hidden text}"
       "Body {\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt link text}} end\\par"
       "{\\pict\\pngblip 89504e470d0a1a0a}{\\*\\shppict{\\pict 0011}}After\\par}",
       {"Body link text end", "After"}},
      {"blanks and no-break spaces at the ends",
       "{\\rtf1 \\tab   \\~Indented  with  gaps\\~ \\~\\par\\~\\~\\par a\\~b\\par}", {"Indented  with  gaps", "a\u00A0b"}},
      {"table cells and rows",
       "{\\rtf1\\trowd\\cellx1000\\cellx2000\\intbl Name\\cell Value\\cell\\row\\intbl A\\cell B\\cell\\row}",
       {"Name", "Value", "A", "B"}},
      {"binary data with braces in it", "{\\rtf1 before{\\*\\blob\\bin4 }{\\{}x\\bin3 {{{after}", {"beforexafter"}},
      {"escaped specials and symbol words",
       "{\\rtf1 a\\{b\\}c\\\\d \\emdash\\endash\\bullet \\lquote x\\rquote  \\ldblquote y\\rdblquote}",
       {"a{b}c\\d \u2014\u2013\u2022\u2018x\u2019 \u201Cy\u201D"}},
      {"a long paragraph stays one line", "{\\rtf1 " + std::string(5000, 'w') + "}", {std::string(5000, 'w')}},
      {"empty document", "{\\rtf1}", {}},
      {"text after the closing brace is not read", "{\\rtf1 in}out", {"in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtf_lines(c.rtf), c.lines);
  }
}

TEST(RtfText, DeepNestingIsBounded) {
  // The groups all open before "deep" and close after it, so the text must survive at full depth.
  // "tail" then shows that the reader came back to the outer group, since text past its closing
  // brace is not read.
  const std::size_t depth = 10'000;
  std::string rtf = "{\\rtf1 top\\par" + std::string(depth, '{') + "deep" + std::string(depth, '}') + "\\par tail}";
  EXPECT_EQ(rtf_lines(rtf), (Lines{"top", "deep", "tail"}));
}

TEST(RtfText, HundredMegabyteDocumentIsReadInOnePass) {
  // A large embedded picture, as real documents carry.
  std::string rtf = "{\\rtf1 before\\par{\\pict\\pngblip ";
  // 100u << 20 is 104,857,600 hex digits, none of which may reach the reply. "after" directly
  // follows the picture's closing brace, so the skipping has to end exactly there.
  rtf.append(100u << 20, 'a');
  rtf.append("}after}");
  EXPECT_EQ(rtf_lines(rtf), (Lines{"before", "after"}));
}

TEST(RtfText, RefusalsAreOneErrorLine) {
  TempDir dir;
  // Plain text and an empty file can be read but are not RTF, so they share one message. A missing
  // file and a folder fail earlier, and their message names the path.
  expect_fatal(run_helper({"rtf-text", dir.write("plain.rtf", "Just some text\n")}),
               "that file is not RTF this computer can read");
  expect_fatal(run_helper({"rtf-text", dir.write("empty.rtf", "")}), "that file is not RTF this computer can read");
  const std::string missing = dir.file("missing.rtf");
  expect_fatal(run_helper({"rtf-text", missing}), "could not read " + missing);
  expect_fatal(run_helper({"rtf-text", dir.path().string()}),
               "could not read " + dir.path().string() + ": it is a folder, not a regular file");
}

}  // namespace
}  // namespace bm::helper::testing
