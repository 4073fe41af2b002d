// The five tools over a seeded archive: documented objects, paging, links and
// clocks, argument errors, and that no unshared, trashed or withheld note is
// ever shown; also the argument readers and formatters on their own.
#include <gtest/gtest.h>

#include <set>

#include "mcp/sharing_scope.h"
#include "mcp/tool_calls.h"
#include "tests/mcp/mcp_archive.h"

namespace bm::mcp::testing {
namespace {

class McpTools : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    use_fixed_zone();
    // The base fixture goes first, since seeding works on its db_.
    FreshArchive::SetUp();
    seed_sharing_archive(*db_);
  }

  // The tool's result object, or the failure text as a JSON string.
  McpJson call(const std::string& name, const std::string& args = "{}") {
    auto parsed = parse_json_strict(args);
    EXPECT_TRUE(parsed);
    // Two kinds of failure are kept apart. An error in out itself is never expected here: it is
    // recorded and null returned, because ASSERT cannot be used in a function that returns a
    // value. A result marked isError is a normal answer, and its text comes back as a JSON string
    // that tests compare with plain words.
    auto out = call_mcp_tool(*db_, name, *parsed);
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return nullptr;
    const std::string text = (*out)["content"][0]["text"];
    if ((*out)["isError"] == true) return text;
    // Parsing the text and printing it again must give the same bytes, which holds every
    // successful answer of every test to the pretty_text layout.
    EXPECT_EQ(text, pretty_text(McpJson::parse(text)));
    return McpJson::parse(text);
  }

  // A set drops order and repeats: r1 has two lines that match "harbour" but counts once.
  static std::set<std::string> doc_ids(const McpJson& items) {
    std::set<std::string> ids;
    for (const auto& i : items) ids.insert(i["docId"].get<std::string>());
    return ids;
  }
};

// Folder B is named although no document has it as its source; f2 merely lies at a path inside it.
// The idle dock is unshared too, but holds nothing that could be withheld, so it is absent.
const McpJson kNotShared = {
    {"sources", {"Folder B", "Tablet"}},
    {"why", "These sources have 'Answer with a cloud model' switched off in Brindlemoor, so their "
            "notes are not visible here."}};

TEST_F(McpTools, SearchToolsShowOnlySharedNotes) {
  // The visible notes have five chunks between them, so a limit of 20 cuts none of them off.
  auto passages = call("find_passages", R"({"question":"harbour","limit":20})");
  EXPECT_EQ(doc_ids(passages["passages"]), (std::set<std::string>{"r1", "p1", "w1", "f1"}));
  EXPECT_EQ(passages["notShared"], kNotShared);
  for (const auto& p : passages["passages"]) {
    if (p["docId"] == "p1") {
      // A handwritten line has no times, so there is no clock and the link carries no range.
      EXPECT_EQ(p["at"], nullptr);
      EXPECT_EQ(p["pages"], McpJson::array({2}));
      EXPECT_EQ(p["link"], "brindlemoor://note/p1");
      EXPECT_EQ(p["source"], "Pen");
    }
    // r1 yields one passage per line; the text picks out the second.
    if (p["docId"] == "r1" && p["text"].get<std::string>().starts_with("The harbour master")) {
      EXPECT_EQ(p["at"], "1:02:03");
      EXPECT_EQ(p["pages"], nullptr);
      // The clock is cut to seconds, but the link keeps milliseconds: 3723000 is 1 h, 2 min and 3
      // s.
      EXPECT_EQ(p["link"], "brindlemoor://note/r1?start=3723000&end=3730000");
      EXPECT_EQ(p["captured"], "2023-11-14 23:13");
    }
    if (p["docId"] == "w1") {
      EXPECT_EQ(p["source"], "");
    }
  }

  auto hits = call("search_notes", R"({"query":"harbour","limit":50})");
  EXPECT_EQ(doc_ids(hits["hits"]), (std::set<std::string>{"r1", "p1", "w1", "f1"}));
  EXPECT_EQ(hits["notShared"], kNotShared);
  for (const auto& h : hits["hits"]) {
    if (h["docId"] == "r1" && h["at"] == "0:00") {
      // The snippet is plain text: no highlighting marks, while the angle brackets, ampersand and
      // quotes of the note itself survive unescaped.
      EXPECT_EQ(h["snippet"].get<std::string>().find("<mark>"), std::string::npos);
      EXPECT_NE(h["snippet"].get<std::string>().find("<early> & \"late\""), std::string::npos) << h;
      // A start of 0 is a real position and must not be taken for a missing one. Unlike passages,
      // hits link to the start alone.
      EXPECT_EQ(h["link"], "brindlemoor://note/r1?start=0");
      EXPECT_EQ(h["speaker"], "Ada");  // the search reports the name given to the label
    }
    if (h["docId"] == "p1") {
      EXPECT_EQ(h["page"], 2);
      EXPECT_EQ(h["link"], "brindlemoor://note/p1");
    }
  }
  // The limit caps what is returned.
  EXPECT_EQ(call("find_passages", R"({"question":"harbour","limit":1})")["passages"].size(), 1u);
}

TEST_F(McpTools, DatesBoundSearchAndListing) {
  // "before" a day excludes a note captured at that day's midnight; "after" includes it.
  run(*db_, "UPDATE documents SET captured_at = 1700089200000 WHERE id = 'f1'");  // 2023-11-16 00:00 local
  auto before = call("search_notes", R"({"query":"harbour","before":"2023-11-16"})");
  EXPECT_FALSE(doc_ids(before["hits"]).contains("f1"));
  // Blanks around the date are ignored. The other visible notes were captured on 14 November, so
  // f1 alone remains.
  auto after = call("search_notes", R"({"query":"harbour","after":" 2023-11-16 "})");
  EXPECT_EQ(doc_ids(after["hits"]), std::set<std::string>{"f1"});
  // An empty date counts as no bound, not as a malformed one.
  EXPECT_EQ(call("list_notes", R"({"after":"2023-11-16","before":""})")["notes"].size(), 1u);
}

TEST_F(McpTools, NothingSharedGivesEmptyListsAndNamesWithheldSources) {
  // Folder A is now unshared as well, so all six sources with something to withhold must be named.
  // The expected order fits sorting by kind, from authored to recorder, and not by name or id.
  run(*db_, "UPDATE sources SET cloud_answer = 0");
  // The authored source holds w1 but has an empty name; the idle dock holds nothing.
  McpJson expected_names = {"", "Pen", "Folder A", "Folder B", "Tablet", "Recorder"};
  for (auto [tool, key, args] : {std::tuple{"find_passages", "passages", R"({"question":"harbour"})"},
                                 std::tuple{"search_notes", "hits", R"({"query":"harbour"})"},
                                 std::tuple{"list_notes", "notes", "{}"}}) {
    auto out = call(tool, args);
    // With nothing to show, the list is an empty array and the call still succeeds.
    EXPECT_EQ(out[key], McpJson::array()) << tool;
    EXPECT_EQ(out["notShared"]["sources"], expected_names) << tool;
    // The key must be absent altogether, so there is no offset that would invite another call.
    EXPECT_FALSE(out.contains("nextOffset")) << tool;
  }
}

TEST_F(McpTools, ReadNotePagesLinesAndHidesWhatIsNotShared) {
  // Blanks around the id are trimmed, and the answer gives the bare id.
  auto r1 = call("read_note", R"({"docId":" r1 "})");
  EXPECT_EQ(r1["docId"], "r1");
  EXPECT_EQ(r1["title"], "Harbour meeting");
  EXPECT_EQ(r1["source"], "Recorder");
  EXPECT_EQ(r1["duration"], "1:02:10");
  EXPECT_EQ(r1["pages"], nullptr);
  EXPECT_EQ(r1["link"], "brindlemoor://note/r1");
  EXPECT_EQ(r1["totalLines"], 2);
  EXPECT_EQ(r1["nextOffset"], nullptr);
  // The whole object is compared, so an added or missing key fails here too.
  EXPECT_EQ(r1["lines"][0], (McpJson{{"at", "0:00"}, {"page", nullptr}, {"speaker", "Ada"},
                                     {"text", "We met at the harbour <early> & \"late\""}}));
  EXPECT_EQ(r1["lines"][1]["speaker"], "S2");  // an unnamed label shows the label
  EXPECT_EQ(r1["lines"][1]["at"], "1:02:03");

  // One of two lines is returned, so the next offset is 0 + 1 = 1.
  auto page = call("read_note", R"({"docId":"r1","limit":1})");
  EXPECT_EQ(page["lines"].size(), 1u);
  EXPECT_EQ(page["nextOffset"], 1);
  // An offset beyond the last line is no error; it gives an empty page that ends the paging.
  auto past = call("read_note", R"({"docId":"r1","offset":5})");
  EXPECT_EQ(past["lines"], McpJson::array());
  EXPECT_EQ(past["nextOffset"], nullptr);

  // The note is stored as a single segment. It is split at line breaks, the carriage return is
  // dropped, and the empty and blank-only pieces are left out, which leaves two lines.
  auto written = call("read_note", R"({"docId":"w1"})");
  EXPECT_EQ(written["totalLines"], 2);
  EXPECT_EQ(written["lines"][0]["text"], "First harbour line");
  EXPECT_EQ(written["lines"][1]["text"], "Second line");

  auto pen = call("read_note", R"({"docId":"p1"})");
  EXPECT_EQ(pen["lines"][0]["at"], nullptr);
  EXPECT_EQ(pen["lines"][0]["page"], 2);
  // This is the page count of the note, while "page" above is the place of one line. Both happen
  // to be 2.
  EXPECT_EQ(pen["pages"], 2);

  // Trashed, unshared, inside an unshared folder and nonexistent all get the same words, so the
  // answer does not reveal that a hidden note exists. Doubled braces are literal braces to fmt.
  for (const char* hidden : {"r2", "t1", "f2", "nope"})
    EXPECT_EQ(call("read_note", fmt::format(R"({{"docId":"{}"}})", hidden)),
              fmt::format("no shared note with id {}", hidden));
  // A blank id, one of the wrong type and a missing one are told in the same words.
  for (const char* bad : {R"({"docId":"  "})", R"({"docId":42})", "{}"})
    EXPECT_EQ(call("read_note", bad), "docId is required") << bad;
}

TEST_F(McpTools, ListNotesPagesNewestFirstAndResolvesSources) {
  auto first = call("list_notes", R"({"limit":2})");
  ASSERT_EQ(first["notes"].size(), 2u);
  EXPECT_EQ(first["notes"][0]["docId"], "f1");  // newest shown; f2 is newer but withheld
  EXPECT_EQ(first["notes"][1]["docId"], "w1");
  // Required before get<int>(), which throws on null. The value itself is left open; the test only
  // hands it back, as a caller would.
  ASSERT_TRUE(first["nextOffset"].is_number());
  auto second = call("list_notes", fmt::format(R"({{"limit":2,"offset":{}}})", first["nextOffset"].get<int>()));
  EXPECT_EQ(doc_ids(second["notes"]), (std::set<std::string>{"p1", "r1"}));
  // The second page took the last visible note but, being full, still carries an offset. The end
  // shows only in the empty third page.
  auto third = call("list_notes", fmt::format(R"({{"limit":2,"offset":{}}})", second["nextOffset"].get<int>()));
  EXPECT_EQ(third["notes"], McpJson::array());
  EXPECT_EQ(third["nextOffset"], nullptr);

  // The name matches whatever its case. The preview expected below joins both lines of the note
  // with a space.
  auto rec = call("list_notes", R"({"source":"RECORDER"})");
  ASSERT_EQ(rec["notes"].size(), 1u);
  EXPECT_EQ(rec["notes"][0], (McpJson{{"docId", "r1"}, {"title", "Harbour meeting"}, {"source", "Recorder"},
                                      {"sourceId", "rec"}, {"captured", "2023-11-14 23:13"},
                                      {"duration", "1:02:10"}, {"pages", nullptr}, {"tags", McpJson::array()},
                                      {"preview", "We met at the harbour <early> & \"late\" The harbour master's reply"}}));
  // An unshared source resolves but shows nothing.
  auto tab = call("list_notes", R"({"source":"tab"})");
  EXPECT_EQ(tab["notes"], McpJson::array());
  EXPECT_FALSE(tab.contains("nextOffset"));

  // Two sources now share a name, so it no longer decides between them. The error must list the
  // ids to choose from.
  run(*db_, "UPDATE sources SET display_name = 'Recorder' WHERE id = 'ink'");
  EXPECT_EQ(call("list_notes", R"({"source":"recorder"})"),
            "more than one source is named \"recorder\"; pass one of these ids instead: ink, rec");
  EXPECT_EQ(call("list_notes", R"({"source":"Nowhere"})"), "no source named \"Nowhere\"; call list_sources");
  // A value of the wrong type is quoted as JSON, hence 5 without quotation marks.
  EXPECT_EQ(call("list_notes", R"({"source":5})"), "source must be a string, got 5");
}

TEST_F(McpTools, ListSourcesShowsEverySourceWithNotesOrSwitchedOn) {
  // Now switched off, the tablet must still be listed because it holds t1. The idle dock, off and
  // empty, stays out.
  run(*db_, "UPDATE sources SET enabled = 0 WHERE id = 'tab'");
  // Unknown arguments are ignored rather than refused.
  auto out = call("list_sources", R"({"ignored":true})");
  std::vector<std::string> ids;
  for (const auto& s : out["sources"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"own", "ink", "fa", "fb", "tab", "rec"}));
  EXPECT_EQ(out["sources"][4], (McpJson{{"id", "tab"}, {"name", "Tablet"}, {"kind", "re-markable"},
                                        {"notes", 1}, {"shared", false}}));
  // Each entry has its own shared flag, so the separate notice is not added.
  EXPECT_FALSE(out.contains("notShared"));
}

TEST_F(McpTools, ArgumentErrorsAndUnknownTools) {
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"find_passages", "{}", "question is required"},
           {"search_notes", R"({"query":" "})", "query is required"},
           {"read_note", R"({"docId":"r1","offset":1000000001})",
            "offset must be a whole number from 0 to 1000000000, got 1000000001"},
           {"read_note", R"({"docId":"r1","offset":"10"})",
            "offset must be a whole number from 0 to 1000000000, got \"10\""},
           {"list_notes", R"({"offset":-1})", "offset must be a whole number from 0 to 1000000000, got -1"},
           {"list_notes", R"({"offset":2.5})", "offset must be a whole number from 0 to 1000000000, got 2.5"},
           {"list_notes", R"({"after":"2024-3-1"})", "after must be YYYY-MM-DD, got \"2024-3-1\""},
           {"search_notes", R"({"query":"x","after":"2024-03-01T00:00"})",
            "after must be YYYY-MM-DD, got \"2024-03-01T00:00\""},
           {"list_notes", R"({"before":"2024-04-31"})", "before must be YYYY-MM-DD, got \"2024-04-31\""},
           {"list_notes", R"({"before":20240301})", "before must be YYYY-MM-DD, got 20240301"},
       }) {
    // Arguments are rejected, not repaired: "10" is no number, 2.5 is not whole, a month needs two
    // digits, and 31 April is refused though its form is right. Each message ends with the value
    // as JSON, so strings appear in quotes.
    EXPECT_EQ(call(c.tool, c.args), c.error) << c.tool << " " << c.args;
  }
  // The upper bound is inclusive: this offset passes, while the one above it by 1 was refused. A
  // null offset counts as not given.
  EXPECT_TRUE(call("read_note", R"({"docId":"r1","offset":1000000000})").is_object());
  EXPECT_TRUE(call("read_note", R"({"docId":"r1","offset":null})").is_object());
  for (const char* name : {"Find_passages", "find_passages ", ""}) {
    // An unknown tool is an error of the call itself, not a result marked isError, so call() would
    // record a failure here. Names must match exactly, including case and blanks.
    auto out = call_mcp_tool(*db_, name, Json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), fmt::format("unknown tool: {}", name));
  }
}

TEST_F(McpTools, SourcesOfManyNotesAreReadInChunks) {
  std::vector<std::string> ids;
  // r1 appears at 7, 407 and 807 and f2 at the very end, index 1200. Known ids thus lie far apart
  // in the list, and a repeated one must still give a single entry.
  for (int i = 0; i < 1200; ++i) ids.push_back(i % 400 == 7 ? "r1" : fmt::format("missing-{}", i));
  ids.push_back("f2");
  auto sources = document_sources(*db_, ids);
  ASSERT_TRUE(sources) << sources.error().message();
  // Unknown ids are left out without an error. f2 is reported with its source although it is
  // withheld: this lookup does not filter by sharing.
  EXPECT_EQ(*sources, (std::map<std::string, std::string, std::less<>>{{"r1", "rec"}, {"f2", "fa"}}));
  EXPECT_TRUE(document_sources(*db_, {})->empty());
}

TEST(McpArguments, LimitReadsIntegersOnlyAndClamps) {
  struct Case {
    const char* args;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{R"({"limit":0})", 1},
                                         {R"({"limit":1000})", 20},
                                         {R"({"limit":7})", 7},
                                         {R"({"limit":"5"})", 8},
                                         {R"({"limit":-3})", 8},
                                         {R"({"limit":5.0})", 8},
                                         {R"({"limit":true})", 8},
                                         {"[]", 8}}) {
    // With default 8 and maximum 20, only whole numbers from zero up are clamped, so 0 becomes 1
    // and 1000 becomes 20. Anything else falls back to the default: -3 gives 8, not 1, and so do
    // 5.0 and arguments that are not an object.
    EXPECT_EQ(limit_arg(*parse_json_strict(c.args), 8, 20), c.want) << c.args;
  }
}

TEST(McpFormat, ClockLinkAndLocalMinute) {
  // Needed here because a plain TEST does not run the fixture's SetUp.
  use_fixed_zone();
  EXPECT_EQ(format_clock(-5), "0:00");
  // Part seconds are cut, not rounded: 7'999 ms is still 0:07. Hours appear only from 3'600'000 ms
  // on, and a negative time shows as zero.
  EXPECT_EQ(format_clock(7'999), "0:07");
  EXPECT_EQ(format_clock(3'599'999), "59:59");
  EXPECT_EQ(format_clock(3'600'000), "1:00:00");
  EXPECT_EQ(format_clock(43'389'000), "12:03:09");
  // The id is percent-encoded, so a slash inside it cannot pass for a path separator.
  EXPECT_EQ(note_link("a/b c"), "brindlemoor://note/a%2Fb%20c");
  EXPECT_EQ(note_link("x", 5, 9), "brindlemoor://note/x?start=5&end=9");
  // An end without a start is dropped.
  EXPECT_EQ(note_link("x", std::nullopt, 9), "brindlemoor://note/x");
  EXPECT_EQ(format_local_minute(kT0), "2023-11-14 23:13");
  EXPECT_EQ(format_local_minute(-1), "1970-01-01 00:59");  // floor, not towards zero
  auto midnight = parse_date_arg(*parse_json_strict(R"({"after":"2024-02-29"})"), "after");
  // Two layers: the outer one says the argument was readable, the inner one that a date was given.
  ASSERT_TRUE(midnight && *midnight);
  EXPECT_EQ(format_local_minute(**midnight), "2024-02-29 00:00");
  // 29 February exists in 2024 but not in 2023, so the calendar is checked as well as the form.
  EXPECT_FALSE(parse_date_arg(*parse_json_strict(R"({"after":"2023-02-29"})"), "after"));
}

}  // namespace
}  // namespace bm::mcp::testing
