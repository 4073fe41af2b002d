// The five layouts byte for byte on real notes in a real archive (UTC dates),
// the subtitle end rules, cue text that cannot end a cue (read back by
// ffprobe), the JSON number forms and key order, and the rendered file name.
#include "export/renderers.h"

#include "core/child_process.h"
#include "export/export_json.h"
#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

using testing::ExportArchive;
using testing::kJan5;
using testing::Line;

// Tests here fill the archive with add_note(), sql() and tag(), then read one note back through
// render().
class Renderers : public ExportArchive {
 protected:
  // The archive lock is held for this one call and released on return, so a test can change rows
  // between two renders. With no switches given, speakers and times show while bbox stays out.
  Rendering render(const std::string& id, ExportFormat f, RenderSwitches sw = {}) {
    auto lock = db_->lock();
    auto r = render_export(*lock, id, f, sw);
    EXPECT_TRUE(r) << r.error().message();
    // A failed export is recorded by the check above and then becomes an empty Rendering, so the
    // test goes on to a plain text mismatch instead of reading a missing value.
    return r.value_or(Rendering{});
  }
};

TEST_F(Renderers, MarkdownHeaderAndSpeakerBlocks) {
  // Each line is start, end, speaker, text and, where given, page. The fourth has no speaker,
  // which splits the lines of A into two runs.
  add_note("d1", "T", kJan5,
           {{0, 1000, "A", " one "}, {1000, 2000, "A", "two"}, {2000, 3000, "B", "three"},
            {3000, 4000, std::nullopt, "four"}, {4000, 5000, "A", "five"}},
           "recorder");
  // Only label A gets a name, so B must come out as the bare label.
  sql("INSERT INTO speaker_names VALUES ('d1','A','Ana')");
  // A heading is written when the speaker changes, so "one" and "two" share one. A blank line
  // closes a named block but not the unnamed line, which is why the second Ana heading follows
  // "four" directly. Text is trimmed: " one " gives "one".
  EXPECT_EQ(render("d1", ExportFormat::Markdown).text,
            "# T\n\n*Recorder · 2026-01-05*\n\n"
            "**Ana**\n[0:00] one\n[0:01] two\n\n**B**\n[0:02] three\n\n[0:03] four\n"
            "**Ana**\n[0:04] five\n");
  EXPECT_EQ(render("d1", ExportFormat::Markdown, {false, false, false, false}).text,
            "# T\n\n*Recorder · 2026-01-05*\n\none\ntwo\nthree\nfour\nfive\n");
  // Plain text repeats the speaker on every line that has one and carries no times, even with the
  // default switches.
  EXPECT_EQ(render("d1", ExportFormat::Text).text,
            "T\nRecorder · 2026-01-05\n\nAna: one\nAna: two\nB: three\nfour\nAna: five\n");
}

TEST_F(Renderers, MarkdownDurationsPagesAndTags) {
  add_note("a", "A", kJan5, {});
  add_note("b", "B", kJan5, {});
  // Both sides of the hour: 3599999 ms is cut down, not rounded, to 59:59, and one millisecond
  // more adds the hour field. A page count of 0 is still printed, whereas NULL leaves the part
  // out, as in the test above.
  sql("UPDATE documents SET duration_ms=3599999, page_count=1 WHERE id='a';"
      "UPDATE documents SET duration_ms=3600000, page_count=0 WHERE id='b'");
  tag("a", "x");
  tag("a", "y z");
  EXPECT_EQ(render("a", ExportFormat::Markdown).text,
            "# A\n\n*Plaud · 2026-01-05 · 59:59 · 1 page*\n\n`x` `y z`\n\n");
  // A note without tags gets no tag line at all, not an empty one.
  EXPECT_EQ(render("b", ExportFormat::Markdown).text,
            "# B\n\n*Plaud · 2026-01-05 · 1:00:00 · 0 pages*\n\n");
  // 3723 s is 3600 + 2 * 60 + 3; the minutes are padded once there is an hour. A negative time
  // counts as zero.
  EXPECT_EQ(short_time(3'723'000), "1:02:03");
  EXPECT_EQ(short_time(-5), "0:00");
}

TEST_F(Renderers, MarkdownPageHeadings) {
  add_note("n", "Ink", kJan5,
           {{{}, {}, {}, "first", 1}, {{}, {}, {}, "second", 1}, {{}, {}, {}, "third", 2},
            {{}, {}, {}, "loose", {}}, {{}, {}, {}, "again", 2}},
           "re-markable", "ink");
  // A line without a page stays under the current heading, but it breaks the run: "again" is on
  // page 2 like "third", yet gets a new heading because the line just before it had no page. The
  // header ends in a blank line and each heading brings its own newline, hence the two blank lines
  // before Page 1.
  EXPECT_EQ(render("n", ExportFormat::Markdown).text,
            "# Ink\n\n*reMarkable · 2026-01-05*\n\n"
            "\n## Page 1\n\nfirst\nsecond\n\n## Page 2\n\nthird\nloose\n\n## Page 2\n\nagain\n");
}

TEST_F(Renderers, SubtitleEnds) {
  add_note("s", "S", kJan5,
           {{1000, {}, {}, "to next"}, {{}, {}, {}, "no time"}, {5000, 4000, "A", "bad end"},
            {65300, {}, {}, "last"}, {70000, {}, {}, "   "}});
  sql("UPDATE documents SET duration_ms=60000 WHERE id='s'");
  // A missing end, or one before its start, is replaced by the next known start. The first cue
  // skips the untimed line and ends at 5000; the second drops its end of 4000 for 65300. The blank
  // line at 70000 gives no cue, yet its start still ends "last". Numbers count the cues written,
  // not the lines.
  EXPECT_EQ(render("s", ExportFormat::Srt).text,
            "1\n00:00:01,000 --> 00:00:05,000\nto next\n\n"
            "2\n00:00:05,000 --> 00:01:05,300\nA: bad end\n\n"
            "3\n00:01:05,300 --> 00:01:10,000\nlast\n\n");
  // Without this start no timed line follows "last", so its end has to come from the note's own
  // length.
  sql("UPDATE segments SET t_start_ms=NULL WHERE doc_id='s' AND ord=4");
  // The last line: duration shorter than its start gives start + 2000.
  EXPECT_EQ(render("s", ExportFormat::Vtt).text,
            "WEBVTT\n\n00:00:01.000 --> 00:00:05.000\nto next\n\n"
            "00:00:05.000 --> 00:01:05.300\nA: bad end\n\n"
            "00:01:05.300 --> 00:01:07.300\nlast\n\n");
  // 90000 lies after the start at 65300, so the duration itself is now the end.
  sql("UPDATE documents SET duration_ms=90000 WHERE id='s'");
  EXPECT_NE(render("s", ExportFormat::Srt).text.find("00:01:05,300 --> 00:01:30,000"),
            std::string::npos);
  // With narration_ms set the end moves to 80000, although duration_ms is still 90000.
  sql("UPDATE documents SET narration_ms=80000 WHERE id='s'");
  EXPECT_NE(render("s", ExportFormat::Srt).text.find("00:01:05,300 --> 00:01:20,000"),
            std::string::npos);
  add_note("u", "U", kJan5, {{{}, {}, {}, "untimed"}});
  // With no timed line there are no cues: SRT is then an empty text, while VTT keeps its signature
  // line.
  EXPECT_EQ(render("u", ExportFormat::Srt).text, "");
  EXPECT_EQ(render("u", ExportFormat::Vtt).text, "WEBVTT\n\n");
  // Hours grow past two digits instead of wrapping, and the caller picks the mark before the
  // milliseconds.
  EXPECT_EQ(subtitle_time(100 * 3'600'000 + 1, ','), "100:00:00,001");
}

// How many cues a real subtitle reader finds in a file.
size_t cues_ffprobe_reads(const std::filesystem::path& file) {
  ChildSpec spec;
  spec.program = "/usr/bin/ffprobe";
  // These options print one bare line for each packet, and each cue is read as one packet, so
  // counting newlines counts cues.
  spec.args = {"-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", file.string()};
  auto out = run_child(spec, "", ChildLimits{std::chrono::milliseconds(120'000)});
  EXPECT_TRUE(out && out->exit.success()) << (out ? out->stderr_text : out.error().message());
  if (!out) return 0;
  return static_cast<size_t>(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'));
}

// Lines edited to hold blank lines, an arrow or a whole timing line: every cue stays a cue.
TEST_F(Renderers, CueTextCannotEndACueOrLookLikeATimingLine) {
  add_note("e", "E", kJan5,
           {{1000, 2000, {}, "two\n\n\nparagraphs"}, {2000, 3000, {}, "a --> b"},
            {3000, 4000, {}, "--->"}, {4000, 5000, {}, "crlf\r\n \r\nline"},
            {5000, 6000, {}, "said\n7\n00:00:01,000 --> 00:00:02,000\nstray"}, {6000, 7000, {}, "last"}});
  const std::string srt = render("e", ExportFormat::Srt).text;
  // A blank line would end the cue, so empty and whitespace-only lines are dropped and CRLF
  // becomes LF. An arrow of two or more dashes shrinks to "->", which no longer reads as timing.
  // The lone "7" may stay, since without a timing line after it, it is just text.
  EXPECT_EQ(srt,
            "1\n00:00:01,000 --> 00:00:02,000\ntwo\nparagraphs\n\n"
            "2\n00:00:02,000 --> 00:00:03,000\na -> b\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\n->\n\n"
            "4\n00:00:04,000 --> 00:00:05,000\ncrlf\nline\n\n"
            "5\n00:00:05,000 --> 00:00:06,000\nsaid\n7\n00:00:01,000 -> 00:00:02,000\nstray\n\n"
            "6\n00:00:06,000 --> 00:00:07,000\nlast\n\n");
  const std::string vtt = render("e", ExportFormat::Vtt).text;
  // The commas inside the stray line remain because that is cue text; only the times the renderer
  // writes itself take the dot.
  EXPECT_EQ(vtt,
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ntwo\nparagraphs\n\n"
            "00:00:02.000 --> 00:00:03.000\na -> b\n\n"
            "00:00:03.000 --> 00:00:04.000\n->\n\n"
            "00:00:04.000 --> 00:00:05.000\ncrlf\nline\n\n"
            "00:00:05.000 --> 00:00:06.000\nsaid\n7\n00:00:01,000 -> 00:00:02,000\nstray\n\n"
            "00:00:06.000 --> 00:00:07.000\nlast\n\n");
  const auto dir = out_dir("subs");
  for (const auto& [name, text] : {std::pair{"e.srt", srt}, std::pair{"e.vtt", vtt}}) {
    testing::write_text(dir / name, text);
    // Six lines went in; a cue split in two or a stray timing line taken as real would change the
    // count.
    EXPECT_EQ(cues_ffprobe_reads(dir / name), 6u) << name;
  }
}

TEST(ExportJson, NumberForms) {
  // Digits are the shortest that read back as the same double, so a widened 0.1f shows its float
  // error. Plain form runs from 0.00001 to just below 1e16 and keeps ".0" on whole values; outside
  // it the exponent has no plus sign or padding. JSON has no infinity, hence null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1.0, "1.0"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123.25, "123.25"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {-3e20, "-3e20"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_number_text(c.v), c.text) << c.text;
}

TEST(ExportJson, LayoutSortsKeysAndEscapes) {
  Json v = Json::object();
  v["b"] = Json::array();
  v["a"] = Json::object();
  v["c"] = "q\"\\\n\r\t\b\f\x01é/";
  v["B"] = Json::array({1, true, nullptr});
  // Keys sort by byte value, which puts "B" before "a". Empty containers stay on one line, and "é"
  // and "/" pass through unescaped.
  EXPECT_EQ(write_export_json(v),
            "{\n  \"B\": [\n    1,\n    true,\n    null\n  ],\n  \"a\": {},\n  \"b\": [],\n"
            "  \"c\": \"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001é/\"\n}");
}

TEST_F(Renderers, JsonDocument) {
  add_note("j", "J", kJan5, {{0, 500, "A", "um hi"}, {{}, {}, {}, "page", 3}});
  sql("UPDATE segments SET bbox='{\"x\":0.1,\"y\":1,\"w\":0.00001,\"h\":2}', confidence=0.5 "
      "WHERE doc_id='j' AND ord=1");
  std::string plain = render("j", ExportFormat::Json).text;
  // Unset fields of the note are written as null, but unset fields of a segment are left out: the
  // second one has no speaker or times. Its bbox is stored yet absent, because the default
  // switches leave it out.
  EXPECT_EQ(plain,
            "{\n"
            "  \"capturedAt\": 1767614400000,\n"
            "  \"capturedDate\": \"2026-01-05\",\n"
            "  \"device\": \"plaud\",\n"
            "  \"durationMs\": null,\n"
            "  \"folder\": null,\n"
            "  \"id\": \"j\",\n"
            "  \"linkedExcerpts\": [],\n"
            "  \"modality\": \"audio\",\n"
            "  \"noteLinks\": [],\n"
            "  \"pageCount\": null,\n"
            "  \"processedBy\": [],\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"ord\": 0,\n"
            "      \"origin\": \"whisper-local\",\n"
            "      \"speaker\": \"A\",\n"
            "      \"speakerLabel\": \"A\",\n"
            "      \"tEndMs\": 500,\n"
            "      \"tStartMs\": 0,\n"
            "      \"text\": \"um hi\"\n"
            "    },\n"
            "    {\n"
            "      \"confidence\": 0.5,\n"
            "      \"ord\": 1,\n"
            "      \"origin\": \"whisper-local\",\n"
            "      \"pageNo\": 3,\n"
            "      \"text\": \"page\"\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": [],\n"
            "  \"title\": \"J\"\n"
            "}");
  std::string geo = render("j", ExportFormat::Json, {true, false, true, true}).text;
  // Box values pass through 32-bit floats. The float nearest 0.00001 is slightly smaller, which
  // drops it below the limit for plain form and gives 9.999999747378752e-6.
  EXPECT_NE(geo.find("\"bbox\": {\n        \"h\": 2.0,\n        \"w\": 9.999999747378752e-6,\n"
                     "        \"x\": 0.10000000149011612,\n        \"y\": 1.0\n      }"),
            std::string::npos)
      << geo;
  // The second switch is the one turned off here, and it removes the times.
  EXPECT_EQ(geo.find("tStartMs"), std::string::npos);
  EXPECT_NE(geo.find("\"text\": \"hi\""), std::string::npos);  // fillers hidden

  sql("INSERT INTO folders (id, name, normalized_name, created_at, updated_at) "
      "VALUES ('f1', 'Work', 'work', 0, 0);"
      "INSERT INTO folder_documents (folder_id, doc_id, added_at) VALUES ('f1', 'j', 0)");
  EXPECT_NE(render("j", ExportFormat::Json).text.find(
                "\"folder\": {\n    \"deletedAt\": null,\n    \"documentCount\": 0,\n"
                "    \"id\": \"f1\",\n    \"name\": \"Work\",\n    \"parentId\": null,\n"
                "    \"semanticKey\": null\n  }"),
            std::string::npos);
  // Unlike "folder", which is null when unset, this key is missing altogether.
  EXPECT_EQ(plain.find("authoredDocument"), std::string::npos);
}

TEST_F(Renderers, FileNameAndMissingNote) {
  add_note("f", "Q3: plan/review", kJan5, {});
  // The slash in the title becomes a dash, so it cannot split the name into a folder and a file.
  EXPECT_EQ(render("f", ExportFormat::Vtt).file_name, "2026-01-05 Q3- plan-review.vtt");
  auto lock = db_->lock();
  // Called directly because render() would count the expected error as a test failure.
  auto missing = render_export(*lock, "nope", ExportFormat::Markdown, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

}  // namespace
}  // namespace bm::export_
