/*
 * Follows a library filter from request JSON to a filter value, from there to an SQL condition
 * with its parameters, and on to the pages and totals read with it. The later tests share one
 * small archive whose notes are chosen so that each condition, order and tie has a known answer.
 * They check results against fixed lists or against one plain statement over all notes, and trace
 * the statements run to check through their query plans which indexes are used. Plan checks depend
 * on how many notes match, so the writes before them are part of the test.
 */
#include "store/library_filter.h"
#include "store/library_counts.h"

#include <algorithm>

#include <fmt/format.h>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_lines;
using testing::add_location;
using testing::add_source;
using testing::add_tag;
using testing::DocSpec;
using testing::run_sql;

// ---- Reading the filter ---------------------------------------------------

// A filter from request text, read strictly as the shells read requests.
Result<std::optional<LibraryFilter>> filter_from_text(std::string_view text) {
  // Text that does not parse returns its error from here, so the reader below sees only
  // well-formed JSON.
  BM_TRY(Json value, parse_json_strict(text));
  return read_library_filter(value);
}

TEST(LibraryFilterReader, AcceptsTheDocumentedForms) {
  LibraryFilter starred_anywhere;
  starred_anywhere.trash = TrashScope::Both;
  starred_anywhere.starred_only = true;
  LibraryFilter ink;
  ink.modalities = {Modality::Ink, Modality::Text};
  // Expected result of the array form, where a field is known by its place: element 0 holds the
  // source ids, element 1 the kinds, element 5 the later capture bound and the last of the 15 the
  // speakers. A null time bound means none.
  LibraryFilter positional;
  positional.source_ids = {"plaud"};
  positional.kinds = {SourceKind::HiDockUsb};
  positional.captured_before = -5;
  positional.speakers = {"Ada"};
  LibraryFilter full;
  full.trash = TrashScope::Trashed;
  full.statuses = {DocumentStatus::Ready, DocumentStatus::Failed};
  full.arrived_after = 1;
  // The largest signed 64-bit value must come through exactly. Read by way of a floating-point
  // number it would be rounded.
  full.arrived_before = INT64_MAX;
  full.no_transcript = true;
  // An empty tag is kept as a value; the reader does not tidy the lists it is given.
  full.tags = {"a", ""};
  full.folder_ids = {"f"};
  full.has_summary = true;

  struct Case {
    const char* json;
    // No value stands for a request of null, which is kept apart from an empty filter.
    std::optional<LibraryFilter> expected;
  };
  // Missing fields take their defaults, in the object form and in a short array alike, and unknown
  // keys are passed over. A variant may be written as its name or as a map from the name to null.
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {"{}", LibraryFilter{}},
      {"[]", LibraryFilter{}},
      {R"({"capturedAfter": null, "kinds": [], "unknownKey": {"x": 1}})", LibraryFilter{}},
      {R"({"trash": "both", "starredOnly": true})", starred_anywhere},
      {R"({"modalities": [{"ink": null}, "text"]})", ink},
      {R"([["plaud"], ["hi-dock-usb"], [], [], null, -5, false, false, null, null, "live", [], false, [], ["Ada"]])",
       positional},
      {R"({"trash": "trashed", "statuses": ["ready", "failed"], "arrivedAfter": 1,
           "arrivedBefore": 9223372036854775807, "noTranscript": true, "tags": ["a", ""],
           "folderIds": ["f"], "hasSummary": true})",
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = filter_from_text(c.json);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.expected);
    if (c.expected) {
      // The written form reads back as the same filter.
      auto again = read_library_filter(library_filter_to_json(*c.expected));
      ASSERT_TRUE(again);
      // The first star opens the result and the second the optional inside it. A written filter
      // must come back as a filter, not as null.
      EXPECT_EQ(**again, *c.expected);
    }
  }
}

// The messages are compared word for word, since the wording itself is what callers are promised
// here. Any change to a name or to the order of the listed variants has to be made in these texts
// too.
TEST(LibraryFilterReader, RefusesWithTheReadersWording) {
  const char* kStatuses =
      "`pending`, `fetching`, `queued`, `processing`, `ready`, `failed`";
  struct Case {
    const char* json;
    std::string error;
  };
  // Null is accepted for a time bound but refused for lists, flags and the trash scope. Numbers
  // are not converted: 1.5 is not cut to 1, and 18446744073709551615 is refused because it exceeds
  // the signed range. A repeated key is an error even when the second list is empty, and an array
  // may be shorter than 15 elements but not longer.
  const std::vector<Case> cases = {
      {R"({"kinds": null})", "invalid type: null, expected a sequence"},
      {R"({"statuses": ["done"]})", std::string("unknown variant `done`, expected one of ") + kStatuses},
      {R"({"kinds": ["hidock"]})",
       "unknown variant `hidock`, expected one of `plaud`, `hi-dock`, `hi-dock-usb`, `re-markable`, "
       "`re-markable-usb`, `inq`, `local-folder`, `recorder`, `authored`, `sample`"},
      {R"({"modalities": ["Audio"]})", "unknown variant `Audio`, expected one of `audio`, `ink`, `text`"},
      {R"({"modalities": [{"ink": 1}]})", "invalid type: integer `1`, expected unit variant"},
      {R"({"modalities": [{"ink": null, "text": null}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"modalities": [3]})", "invalid type: integer `3`, expected enum Modality"},
      {R"({"capturedAfter": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"arrivedBefore": 18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"starredOnly": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"hasSummary": null})", "invalid type: null, expected a boolean"},
      {R"({"trash": null})", "invalid type: null, expected enum TrashScope"},
      {R"({"trash": "all"})", "unknown variant `all`, expected one of `live`, `trashed`, `both`"},
      {R"({"tags": ["a", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"kinds": ["plaud"], "kinds": []})", "duplicate field `kinds`"},
      {"5", "invalid type: integer `5`, expected struct LibraryFilter"},
      {R"("live")", "invalid type: string \"live\", expected struct LibraryFilter"},
      {"[[],[],[],[],null,null,false,false,null,null,\"live\",[],false,[],[],[]]",
       "invalid length 16, expected fewer elements in array"},
      {"[null]", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = filter_from_text(c.json);
    ASSERT_FALSE(f);
    // Every refusal has the same kind, whether the text did not fit a field's type, a variant was
    // unknown or a key came twice.
    EXPECT_EQ(f.error().kind(), ErrorKind::Json);
    EXPECT_EQ(f.error().text(), c.error);
  }
}

// ---- The condition as text -------------------------------------------------

TEST(LibraryFilterSql, ConditionTextAndParameterOrder) {
  // An empty filter still has a condition, because leaving out the Trash is the default.
  EXPECT_EQ(document_filter_sql({}).condition, "d.deleted_at IS NULL");
  EXPECT_TRUE(document_filter_sql({}).params.empty());
  LibraryFilter both;
  both.trash = TrashScope::Both;
  // With nothing to restrict, the condition is still a valid expression, so callers can put it
  // after WHERE without a special case.
  EXPECT_EQ(document_filter_sql(both).condition, "1=1");

  LibraryFilter f;
  f.trash = TrashScope::Both;
  f.kinds = {SourceKind::HiDock, SourceKind::Plaud};
  f.captured_after = 7;
  auto kinds = document_filter_sql(f);
  EXPECT_EQ(kinds.condition, "s.kind IN (?,?) AND d.captured_at >= ?");
  // The parameters stand in the order of the question marks, the two kinds before the time. They
  // are bound by position, so moving a condition in the text means moving its values as well.
  EXPECT_EQ(kinds.params, (std::vector<SqlParam>{"hi-dock", "plaud", int64_t{7}}));

  LibraryFilter two;
  two.source_ids = {"a", "b"};
  two.tags = {"t"};
  auto sources = document_filter_sql(two);
  // The condition uses the source ids in two places, so they are bound twice: a, b, then a, b
  // again, then the tag. That makes five values for the five marks counted below.
  EXPECT_EQ(sources.params, (std::vector<SqlParam>{"a", "b", "a", "b", "t"}));
  EXPECT_EQ(std::count(sources.condition.begin(), sources.condition.end(), '?'), 5);
  // Values never reach the text.
  two.source_ids = {"x') OR 1=1 --"};
  EXPECT_EQ(document_filter_sql(two).condition.find("OR 1=1"), std::string::npos);

  // Notes without a duration go to the end even though the order is descending. Neither text
  // settles ties, so a caller needing a fixed order adds a last key of its own.
  EXPECT_EQ(document_sort_sql(LibrarySort::DurationDesc, false), "d.duration_ms DESC NULLS LAST");
  EXPECT_EQ(document_sort_sql(LibrarySort::TitleAsc, true),
            "CASE WHEN s.kind IN ('re-markable', 're-markable-usb') THEN 'remarkable' WHEN s.kind "
            "IN ('hi-dock', 'hi-dock-usb') THEN 'hi-dock' ELSE s.kind END ASC, d.title COLLATE "
            "NOCASE ASC");
}

// ---- Rows selected from a real archive -------------------------------------

class LibraryRows : public testing::FreshArchive {
 protected:
  // Builds 14 notes, of which tr alone is in the Trash. Capture times, titles, owners and file
  // locations are picked to tell the conditions apart, so changing one note can alter the expected
  // lists of several tests.
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    Connection& c = *lock;
    for (const char* kind : {"hi-dock", "hi-dock-usb", "re-markable", "re-markable-usb", "plaud",
                             "authored", "inq", "recorder", "sample"})
      add_source(c, kind, kind);
    // Three folder sources name the same folder: with one trailing slash, with three, and in a
    // config that lacks its closing brace and cannot be parsed.
    add_source(c, "local-folder:a", "local-folder", R"({"path":"/notes/A/"})");
    add_source(c, "local-folder:c", "local-folder", R"({"path":"/notes/A///"})");
    add_source(c, "local-folder:bad", "local-folder", R"({"path":"/notes/A/")");

    add_doc(c, "h1", "hi-dock", {.title = "banana", .captured_at = 100, .created_at = 100,
                                 .duration_ms = 60, .starred = true});
    add_doc(c, "h2", "hi-dock-usb", {.title = "Apple", .status = "processing", .captured_at = 200,
                                     .created_at = 200});
    // This note and r2 share a capture time of 300 but arrived at 300 and 400, which gives the
    // sorts a tie to settle and the arrival bounds two notes to separate.
    add_doc(c, "r1", "re-markable", {.title = "cherry", .modality = "ink", .captured_at = 300,
                                     .created_at = 300});
    add_doc(c, "r2", "re-markable-usb", {.title = "date", .modality = "ink", .captured_at = 300,
                                         .created_at = 400});
    add_doc(c, "t1", "authored", {.title = "Eggplant", .modality = "text", .captured_at = 500,
                                  .created_at = 500});
    add_doc(c, "p1", "plaud", {.title = "kiwi", .captured_at = 600, .created_at = 600,
                               .duration_ms = 120});
    // Starred and captured last, so it would appear first in the default list if the Trash were
    // not left out.
    add_doc(c, "tr", "plaud", {.title = "trashed", .captured_at = 700, .created_at = 700,
                               .starred = true, .deleted_at = 800});
    add_doc(c, "f1", "local-folder:a", {.title = "fig", .captured_at = 50, .created_at = 50});
    add_doc(c, "hx", "hi-dock", {.title = "grape", .captured_at = 80, .created_at = 80});
    add_doc(c, "sib", "hi-dock", {.title = "honeydew", .captured_at = 90, .created_at = 90});
    add_doc(c, "own", "local-folder:bad", {.title = "lime", .status = "failed", .captured_at = 40,
                                           .created_at = 40});
    add_doc(c, "i1", "inq", {.title = "mango", .modality = "ink", .captured_at = 10, .created_at = 10});
    add_doc(c, "rc1", "recorder", {.title = "nectarine", .captured_at = 20, .created_at = 20});
    add_doc(c, "s1", "sample", {.title = "orange", .captured_at = 30, .created_at = 30});

    add_lines(c, "h1", {"hello"});
    // The only real text is in the fifth line, past the lines a preview is made from, so the note
    // has lines and still counts as having no transcript.
    add_lines(c, "r1", {"", " \t\xC2\xA0", "\xE2\x80\x83", "\xEF\xBB\xBF", "late text"});
    add_lines(c, "p1", {"x"});
    add_lines(c, "i1", {"written"});
    add_lines(c, "rc1", {"spoken"});
    add_lines(c, "s1", {"sample"});
    add_tag(c, "h1", "work");
    add_tag(c, "p1", "home");
    add_location(c, "/notes/A/f1.m4a", "f1", "local-folder:a");
    // The note belongs to hi-dock but a copy of its file lies below the watched folder, so it is
    // expected under both sources.
    add_location(c, "/notes/A/sub/hx.m4a", "hx", "local-folder:a");
    // The location names local-folder:a, yet its path is in a sibling folder that merely starts
    // with the same letters. The path decides, so the folder source must not select this note.
    add_location(c, "/notes/AB/sib.m4a", "sib", "local-folder:a");
    // The owner's config cannot be read, but the file lies in /notes/A, so the other two folder
    // sources select the note as well.
    add_location(c, "/notes/A/own.m4a", "own", "local-folder:bad");
    run_sql(c, "INSERT INTO folders (id, name, normalized_name, created_at, updated_at) "
               "VALUES ('fold1', 'F', 'f', 0, 0)");
    run_sql(c, "INSERT INTO folder_documents (folder_id, doc_id, added_at) VALUES ('fold1', 'r1', 0)");
    run_sql(c, "INSERT INTO speaker_names (doc_id, label, name) VALUES ('p1', 'Speaker 0', 'Ada')");
    run_sql(c, "INSERT INTO summaries (doc_id, template, text, model, created_at) "
               "VALUES ('p1', 'plain', 's', 'm', 0)");
  }

  // Takes the archive lock itself, so it must be called without one held. A failed read is
  // recorded as a test failure before the empty list is returned, so a test expecting no rows
  // cannot pass by accident. The default limit is far above the 14 notes.
  std::vector<std::string> ids(const LibraryFilter& f, LibrarySort sort = LibrarySort::CapturedDesc,
                               bool grouped = false, uint64_t limit = 1000, uint64_t offset = 0) {
    auto lock = db_->lock();
    auto rows = list_documents(*lock, f, sort, grouped, limit, offset);
    if (!rows) {
      ADD_FAILURE() << rows.error().message();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
  std::vector<std::string> sorted_ids(const LibraryFilter& f) {
    auto v = ids(f);
    std::sort(v.begin(), v.end());
    return v;
  }
};

using Ids = std::vector<std::string>;

TEST_F(LibraryRows, EachConditionAloneAndCombined) {
  struct Case {
    const char* name;
    LibraryFilter filter;
    Ids expected;
  };
  // The 13 notes outside the Trash, which an empty filter must return.
  const Ids live = {"f1", "h1", "h2", "hx", "i1", "own", "p1", "r1", "r2", "rc1", "s1", "sib", "t1"};
  Ids everything = live;
  everything.push_back("tr");
  std::sort(everything.begin(), everything.end());
  // Capture bounds include both ends: 300 to 300 finds r1 and r2. Arrival bounds include the start
  // and leave out the end, so 300 to 400 finds r1, which arrived at 300, but not r2, and 400 to
  // 400 finds nothing. Ranges that follow one another therefore share no note. Different
  // conditions are joined by and, values within one list by or.
  const std::vector<Case> cases = {
      {"empty", {}, live},
      {"trashed", {.trash = TrashScope::Trashed}, {"tr"}},
      {"both", {.trash = TrashScope::Both}, everything},
      // A folder source also selects copies other sources own, by path
      // prefix with one "/": not the sibling folder /notes/AB.
      {"folder source", {.source_ids = {"local-folder:a"}}, {"f1", "hx", "own"}},
      {"folder path with trailing slashes", {.source_ids = {"local-folder:c"}}, {"f1", "hx", "own"}},
      {"folder with a broken config owns only its own", {.source_ids = {"local-folder:bad"}}, {"own"}},
      {"device source", {.source_ids = {"hi-dock"}}, {"h1", "hx", "sib"}},
      {"kinds are exact", {.kinds = {SourceKind::HiDock}}, {"h1", "hx", "sib"}},
      {"modalities", {.modalities = {Modality::Ink}}, {"i1", "r1", "r2"}},
      {"statuses", {.statuses = {DocumentStatus::Processing, DocumentStatus::Failed}}, {"h2", "own"}},
      {"tags", {.tags = {"work", "nothing"}}, {"h1"}},
      {"folders", {.folder_ids = {"fold1"}}, {"r1"}},
      {"speaker names, not labels", {.speakers = {"Ada"}}, {"p1"}},
      {"speaker label is no name", {.speakers = {"Speaker 0"}}, {}},
      {"capture bounds inclusive", {.captured_after = 300, .captured_before = 300}, {"r1", "r2"}},
      {"capturedBefore equal includes", {.captured_before = 40}, {"i1", "own", "rc1", "s1"}},
      {"starred live", {.starred_only = true}, {"h1"}},
      {"starred anywhere", {.starred_only = true, .trash = TrashScope::Both}, {"h1", "tr"}},
      {"summaries", {.has_summary = true}, {"p1"}},
      // Ready, not text, and a blank preview: r1's first four lines are all
      // white space; h2 is still processing, t1 is a text note.
      {"no transcript", {.no_transcript = true}, {"f1", "hx", "r1", "r2", "sib"}},
      {"arrival bounds meet", {.arrived_after = 400, .arrived_before = 400}, {}},
      {"arrivedBefore is exclusive", {.arrived_after = 300, .arrived_before = 400}, {"r1"}},
      {"combined", {.kinds = {SourceKind::ReMarkable, SourceKind::ReMarkableUsb},
                    .captured_after = 300, .no_transcript = true}, {"r1", "r2"}},
      {"sources and modality", {.source_ids = {"local-folder:a", "plaud"},
                                .modalities = {Modality::Audio}}, {"f1", "hx", "own", "p1"}},
      {"empty lists select nothing away", {.kinds = {}, .tags = {}}, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ids want = c.expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_ids(c.filter), want);
  }
}

// The lists follow from the fixture: p1 is captured at 600, t1 at 500, r1 and r2 at 300, down to
// i1 at 10. In the grouped list the reMarkable notes follow recorder, since the groups are ordered
// by name.
TEST_F(LibraryRows, SortsGroupsAndPages) {
  const LibraryFilter all;
  EXPECT_EQ(ids(all), (Ids{"p1", "t1", "r2", "r1", "h2", "h1", "sib", "hx", "f1", "own", "s1", "rc1", "i1"}));
  EXPECT_EQ(ids(all, LibrarySort::CapturedAsc),
            (Ids{"i1", "rc1", "s1", "own", "f1", "hx", "sib", "h1", "h2", "r1", "r2", "t1", "p1"}));
  // Titles are compared without regard to case. By bytes, Eggplant would come straight after Apple
  // and ahead of banana.
  EXPECT_EQ(ids(all, LibrarySort::TitleAsc),
            (Ids{"h2", "h1", "r1", "r2", "t1", "f1", "hx", "sib", "p1", "own", "i1", "rc1", "s1"}));
  // Only p1 and h1 are given a duration, 120 and 60, so just the first two places are checked; the
  // rest are tied.
  auto by_duration = ids(all, LibrarySort::DurationDesc);
  EXPECT_EQ((Ids{by_duration[0], by_duration[1]}), (Ids{"p1", "h1"}));

  // Groups by device name; the two reMarkable kinds are one group, and the
  // chosen order holds inside each group.
  EXPECT_EQ(ids(all, LibrarySort::CapturedDesc, true),
            (Ids{"t1", "h2", "h1", "sib", "hx", "i1", "f1", "own", "p1", "rc1", "r2", "r1", "s1"}));

  EXPECT_TRUE(ids(all, LibrarySort::CapturedDesc, false, 0).empty());
  // Offset 13 is the first place past the last live note, and gives an empty page rather than an
  // error.
  EXPECT_TRUE(ids(all, LibrarySort::CapturedDesc, false, 10, 13).empty());
  EXPECT_EQ(ids(all, LibrarySort::CapturedDesc, false, 2, 1), (Ids{"t1", "r2"}));
  // A count past the signed range is clamped, never "no limit" or negative.
  EXPECT_EQ(ids(all, LibrarySort::CapturedDesc, false, UINT64_MAX).size(), 13u);
  // SQLite takes a negative offset as zero, so passing this value on unchecked as a signed number
  // would return the first page instead of none.
  EXPECT_TRUE(ids(all, LibrarySort::CapturedDesc, false, 10, UINT64_MAX).empty());
}

// Every order is paged from an index in that order, and notes that share one
// capture time (files restored from a backup keep one modification time) by
// id: a sort of every note the filter admits, for a page, is what the plan
// must not show. Without a filter the notes an offset passes over are read
// from the index alone; only the page's own rows are read whole. Where few
// notes match (one tag among thirteen notes, the one starred, the Trash),
// the page is drawn from the index that holds just those notes, never from a
// pass over every note; once most notes match, the order's index is walked.
TEST_F(LibraryRows, EveryOrderReadsItsIndexInOrder) {
  struct Case {
    const char* what;
    LibraryFilter filter;
    LibrarySort sort;
    // Text to look for in the query plan. It is normally an index name, but for a drawn page it
    // may be another part of the plan, such as a range on deleted_at.
    const char* index;
    // The notes the offset passes over are read from the index alone.
    bool index_alone = false;
    // Written first (and undone after), so that most notes match.
    const char* most_match = nullptr;
    // Drawn from the matches' own index, then put in order.
    bool drawn = false;
    // Notes in and out of the Trash: the live ones walked in order, merged
    // with the Trash's few put in order.
    bool merged = false;
  };
  // Several filters appear twice, once matching few notes and once, after a write, matching most,
  // since that share decides the plan. One starred note of 13 is drawn and sorted, while all 13
  // starred are walked in order. The same goes for modalities: ink, with three live notes, is
  // walked, and text, with one, is drawn.
  const Case cases[] = {
      {"the default list", {}, LibrarySort::CapturedDesc, "ix_doc_captured", true},
      {"oldest first", {}, LibrarySort::CapturedAsc, "ix_doc_captured", true},
      {"starred, most", {.starred_only = true}, LibrarySort::CapturedDesc, "ix_doc_starred", false,
       "UPDATE documents SET starred = 1"},
      {"starred, one", {.starred_only = true}, LibrarySort::TitleAsc, "ix_doc_starred", false, nullptr, true},
      {"a modality", {.modalities = {Modality::Ink}}, LibrarySort::CapturedDesc, "ix_doc_captured"},
      {"a rare modality", {.modalities = {Modality::Text}}, LibrarySort::TitleAsc, "ix_doc_modality", false, nullptr,
       true},
      {"longest first, a modality most notes have", {.modalities = {Modality::Ink}}, LibrarySort::DurationDesc,
       "ix_doc_modality_duration", true, "UPDATE documents SET modality = 'ink'"},
      {"by title, a modality most notes have", {.modalities = {Modality::Ink}}, LibrarySort::TitleAsc,
       "ix_doc_modality_title", true, "UPDATE documents SET modality = 'ink'"},
      {"by title, two modalities most notes have", {.modalities = {Modality::Ink, Modality::Audio}},
       LibrarySort::TitleAsc, "ix_doc_title", false, "UPDATE documents SET modality = 'ink'"},
      {"by title", {}, LibrarySort::TitleAsc, "ix_doc_title", true},
      {"by title, a kind", {.kinds = {SourceKind::HiDock}}, LibrarySort::TitleAsc, "ix_doc_title"},
      {"by title, a rare kind", {.kinds = {SourceKind::Inq}}, LibrarySort::TitleAsc, "ix_doc_source", false, nullptr,
       true},
      {"by title, tagged by most", {.tags = {"work"}}, LibrarySort::TitleAsc, "ix_doc_title", false,
       "INSERT OR IGNORE INTO document_tags (doc_id, tag) SELECT id, 'work' FROM documents"},
      {"by title, tagged once", {.tags = {"work"}}, LibrarySort::TitleAsc, "ix_doctag_tag", false, nullptr, true},
      {"by title, a source", {.source_ids = {"hi-dock"}}, LibrarySort::TitleAsc, "ix_doc_source_title", true},
      {"longest first, a source", {.source_ids = {"hi-dock"}}, LibrarySort::DurationDesc, "ix_doc_source_duration",
       true},
      {"a source", {.source_ids = {"hi-dock"}}, LibrarySort::CapturedAsc, "ix_doc_source_captured", true},
      // Notes of other sources lie under its folder: walked with the condition.
      {"by title, a folder source", {.source_ids = {"local-folder:a"}}, LibrarySort::TitleAsc, "ix_doc_title", false,
       "UPDATE documents SET source_id = 'local-folder:a' WHERE source_id NOT IN ('hi-dock', 'local-folder:bad')"},
      {"by title, a small source", {.source_ids = {"inq"}}, LibrarySort::TitleAsc, "ix_doc_source", false, nullptr,
       true},
      {"longest first", {}, LibrarySort::DurationDesc, "ix_doc_duration", true},
      {"longest first, captured since", {.captured_after = 100}, LibrarySort::DurationDesc, "ix_doc_duration"},
      {"the Trash", {.trash = TrashScope::Trashed}, LibrarySort::CapturedDesc, "deleted_at>?", false, nullptr, true},
      {"in and out of the Trash", {.trash = TrashScope::Both}, LibrarySort::CapturedAsc, "ix_doc_captured", true,
       nullptr, false, true},
      {"in and out of the Trash, by title", {.trash = TrashScope::Both}, LibrarySort::TitleAsc, "ix_doc_title", true,
       nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lock = db_->lock();
    // Gives each case its own writes on the shared archive, undone before the next case.
    run_sql(*lock, "SAVEPOINT most");
    if (c.most_match) run_sql(*lock, c.most_match);
    std::vector<std::string> statements;
    {
      // Collects only the page statement, known by its limit and offset. The block ends the trace
      // before the plan is asked for, so that query is not collected too.
      testing::StatementTrace trace(*lock, "LIMIT ? OFFSET ?");
      ASSERT_TRUE(list_documents(*lock, c.filter, c.sort, false, 2, 0));
      statements = trace.statements;
    }
    ASSERT_EQ(statements.size(), 1u);
    // The plan has to be read before the rollback, while the archive still holds the notes this
    // statement was chosen for.
    const std::string steps = testing::query_plan(*lock, statements.front());
    run_sql(*lock, "ROLLBACK TO most; RELEASE most");
    // The space after the name matters: without it ix_doc_captured would also match
    // ix_doc_captured_time. Drawn cases look for the bare text because theirs need not be an index
    // name.
    EXPECT_NE(steps.find(c.drawn ? std::string(c.index) : std::string("INDEX ") + c.index + " "), std::string::npos)
        << steps;
    // A covering index answers from its own entries, so skipped notes cost no read of their rows.
    if (c.index_alone) EXPECT_NE(steps.find(std::string("COVERING INDEX ") + c.index + " "), std::string::npos) << steps;
    // Drawn pages sort just the matches, each read by key: no pass over
    // every note, nor over every live one.
    const std::string live_part = c.merged ? steps.substr(0, steps.find("RIGHT")) : steps;
    if (c.merged) EXPECT_NE(steps.find("MERGE (UNION ALL)"), std::string::npos) << steps;
    // Checked both ways: a walked page must not sort, and a drawn page must, since the index it
    // comes from is not in the order asked for.
    EXPECT_EQ(live_part.find("TEMP B-TREE FOR ORDER BY") != std::string::npos, c.drawn) << steps;
    if (c.drawn) {
      // Two spellings, because a scan may end its step in the plan or be followed by the index it
      // uses.
      for (const char* pass : {"SCAN d;", "SCAN d "}) EXPECT_EQ(steps.find(pass), std::string::npos) << steps;
      // A search on deleted_at alone is written as a search but still visits every live note.
      EXPECT_EQ(steps.find("(deleted_at=?)"), std::string::npos) << steps;
    }
  }
}

// The totals of the common filters read the counts the archive keeps, or
// only the notes a tag names: never a pass over the notes.
TEST_F(LibraryRows, CommonTotalsReadNoPassOverTheNotes) {
  struct Case {
    const char* what;
    LibraryFilter filter;
    const char* reads;
  };
  // The kept counts answer filters on trash, star, kind, modality or a single tag. For two tags
  // the kept counts cannot be added up, since a note with both would be counted twice, so the
  // tagged notes themselves are read. A watched folder also needs the notes other sources own,
  // found through their locations.
  const Case cases[] = {
      {"live", {}, "source_note_counts"},
      {"the Trash", {.trash = TrashScope::Trashed}, "source_note_counts"},
      {"starred", {.starred_only = true}, "source_note_counts"},
      {"a kind", {.kinds = {SourceKind::HiDock}}, "source_note_counts"},
      {"a modality", {.modalities = {Modality::Ink}}, "modality_note_counts"},
      {"two modalities in the Trash", {.modalities = {Modality::Ink, Modality::Text}, .trash = TrashScope::Trashed},
       "modality_note_counts"},
      {"starred of a modality and a kind",
       {.kinds = {SourceKind::HiDock}, .modalities = {Modality::Audio}, .starred_only = true},
       "modality_note_counts"},
      {"a watched folder", {.source_ids = {"local-folder:a"}}, "ix_doc_locations_owner"},
      {"a tag", {.tags = {"work"}}, "tag_note_counts"},
      {"a tag in the Trash", {.trash = TrashScope::Trashed, .tags = {"work"}}, "tag_note_counts"},
      {"two tags", {.tags = {"work", "home"}}, "ix_doctag_tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lock = db_->lock();
    std::vector<std::string> statements;
    {
      // Collects every SELECT, so the check for exactly one also shows that the total is not put
      // together from several reads.
      testing::StatementTrace trace(*lock, "SELECT");
      ASSERT_TRUE(count_documents_where(*lock, c.filter));
      statements = trace.statements;
    }
    ASSERT_EQ(statements.size(), 1u);
    const std::string steps = testing::query_plan(*lock, statements.front());
    // A table of counts is named in the statement and an index in the plan, so both texts are
    // searched together.
    EXPECT_NE((statements.front() + steps).find(c.reads), std::string::npos) << statements.front() << "\n" << steps;
    for (const char* pass : {"SCAN d;", "SCAN d ", "(deleted_at=?)", "SCAN documents"})
      EXPECT_EQ(steps.find(pass), std::string::npos) << steps;
  }
}

// Pages in every order, grouped or not, at every offset, and the counts: the
// same as one statement over every note, through writes that move notes in
// and out of what each filter admits.
TEST_F(LibraryRows, PagesAndCountsAreThoseOfOneStatementOverEveryNote) {
  // Each filter is run again after every step below, so some change their nature on the way: the
  // work tag gains and loses notes, home loses its tag, and plaud grows from one live note to most
  // of them.
  const std::vector<std::pair<const char*, LibraryFilter>> filters = {
      {"live", {}},
      {"both", {.trash = TrashScope::Both}},
      {"trashed", {.trash = TrashScope::Trashed}},
      {"starred", {.starred_only = true}},
      {"starred anywhere", {.starred_only = true, .trash = TrashScope::Both}},
      {"kinds", {.kinds = {SourceKind::HiDock, SourceKind::ReMarkableUsb}}},
      {"starred of a kind", {.kinds = {SourceKind::HiDock}, .starred_only = true}},
      {"a folder source", {.source_ids = {"local-folder:a"}}},
      {"a device source", {.source_ids = {"hi-dock"}}},
      {"a source in the Trash", {.source_ids = {"plaud"}, .trash = TrashScope::Trashed}},
      {"two sources", {.source_ids = {"local-folder:c", "plaud"}}},
      {"tags", {.tags = {"work", "home"}}},
      {"a tag going away", {.tags = {"home"}}},
      {"a tag", {.tags = {"work"}}},
      {"a tag in the Trash", {.trash = TrashScope::Trashed, .tags = {"work"}}},
      {"a tag anywhere", {.trash = TrashScope::Both, .tags = {"work"}}},
      {"tags and a kind", {.kinds = {SourceKind::HiDock}, .tags = {"work"}}},
      {"a modality", {.modalities = {Modality::Ink}}},
      {"a rare modality", {.modalities = {Modality::Text}}},
      {"two modalities", {.modalities = {Modality::Text, Modality::Ink}}},
      {"a modality in the Trash", {.modalities = {Modality::Audio}, .trash = TrashScope::Trashed}},
      {"a modality anywhere", {.modalities = {Modality::Audio}, .trash = TrashScope::Both}},
      {"starred of a modality", {.modalities = {Modality::Audio}, .starred_only = true}},
      {"a modality of a kind", {.kinds = {SourceKind::HiDock}, .modalities = {Modality::Audio}}},
      {"a modality and a tag", {.modalities = {Modality::Audio}, .tags = {"work"}}},
      {"the source most notes come to", {.source_ids = {"plaud"}}},
      {"a source in and out of the Trash", {.source_ids = {"plaud"}, .trash = TrashScope::Both}},
  };
  const LibrarySort sorts[] = {LibrarySort::CapturedDesc, LibrarySort::CapturedAsc, LibrarySort::TitleAsc,
                               LibrarySort::DurationDesc};
  // Compares every filter with a plain joined query at the current state of the archive. It takes
  // the lock itself, so each block of writes must have released its own before this is called.
  auto compare = [&](const char* step) {
    SCOPED_TRACE(step);
    auto lock = db_->lock();
    for (const auto& [name, filter] : filters) {
      SCOPED_TRACE(name);
      // The plain query uses the same condition text as the code under test, so this checks the
      // ways of finding pages and totals, not what a condition means. That is covered by the fixed
      // lists in EachConditionAloneAndCombined.
      FilterSql where = document_filter_sql(filter);
      const std::string from = " FROM documents d JOIN sources s ON s.id = d.source_id WHERE " + where.condition;
      auto counted = lock->prepare("SELECT count(*)" + from);
      ASSERT_TRUE(counted);
      bind_params(*counted, where.params);
      ASSERT_TRUE(*counted->step());
      auto total = count_documents_where(*lock, filter);
      ASSERT_TRUE(total) << total.error().message();
      EXPECT_EQ(*total, counted->col_i64(0));
      // Four orders, two groupings, four limits and five offsets make 160 pages for each filter.
      // Offset 12 is the last of the 13 live notes at the start, and falls past the end of the
      // smaller sets.
      for (LibrarySort sort : sorts)
        for (bool grouped : {false, true})
          for (uint64_t limit : {1, 2, 5, 100})
            for (uint64_t offset : {0, 1, 3, 5, 12}) {
              SCOPED_TRACE(fmt::format("{} grouped={} limit={} offset={}", to_text(sort), grouped, limit, offset));
              // The rowid as last key makes the order complete. Notes equal in everything else
              // must come in this order on a page too, or they could be repeated or lost between
              // pages.
              auto st = lock->prepare("SELECT d.id" + from + " ORDER BY " + document_sort_sql(sort, grouped) +
                                      ", d.rowid LIMIT ? OFFSET ?");
              ASSERT_TRUE(st);
              // Binding returns the number of the next free parameter, so limit and offset follow
              // however many values the filter has.
              int next = bind_params(*st, where.params);
              st->bind(next, static_cast<int64_t>(limit));
              st->bind(next + 1, static_cast<int64_t>(offset));
              Ids want;
              while (*st->step()) want.push_back(st->col_text(0));
              auto rows = list_documents(*lock, filter, sort, grouped, limit, offset);
              ASSERT_TRUE(rows) << rows.error().message();
              Ids got;
              for (const auto& r : *rows) got.push_back(r.id);
              EXPECT_EQ(got, want);
            }
    }
  };
  compare("as made");
  {
    auto lock = db_->lock();
    // Equal titles and durations, so ties must come in one order however a
    // page is found.
    run_sql(*lock, "UPDATE documents SET title = 'same', duration_ms = 60 WHERE id IN ('r1', 'r2', 'hx', 'i1')");
    run_sql(*lock, "UPDATE documents SET starred = 1 WHERE id IN ('hx', 'r2', 'f1')");
    // The tag now has live notes in h1 and hx and a trashed one in tr, so its counts differ
    // between the trash scopes.
    add_tag(*lock, "hx", "work");
    add_tag(*lock, "tr", "work");
    add_tag(*lock, "sib", "home");
    // The first of these is starred, tagged and of a counted kind and modality, so this one write
    // must change every kept count it takes part in.
    run_sql(*lock, "UPDATE documents SET deleted_at = 900 WHERE id IN ('h1', 'i1')");
    run_sql(*lock, "UPDATE documents SET source_id = 'hi-dock-usb' WHERE id = 'sib'");
    run_sql(*lock, "UPDATE documents SET modality = 'text' WHERE id IN ('hx', 'r1', 'tr')");
  }
  compare("starred, tagged, trashed, moved and made text");
  {
    auto lock = db_->lock();
    // Restores the note and removes its star in a single update. The kept counts have to go from
    // the old state to the new one, not apply the two changes as if each were made alone.
    run_sql(*lock, "UPDATE documents SET deleted_at = NULL, starred = 0 WHERE id = 'h1'");
    run_sql(*lock, "DELETE FROM documents WHERE id = 'tr'");
    run_sql(*lock, "DELETE FROM document_tags WHERE doc_id = 'hx' AND tag = 'work'");
    add_tag(*lock, "i1", "work");
    // Deletes the tag itself and not its links to notes, so filters naming it must still agree
    // with the plain query afterwards.
    run_sql(*lock, "DELETE FROM tags WHERE name = 'home'");
    // Also stars i1, which is in the Trash, so starred notes must still be counted apart by scope.
    run_sql(*lock, "UPDATE documents SET starred = 1");
  }
  compare("restored, purged, tagged and untagged, all starred");
  {
    auto lock = db_->lock();
    // Leaves ten live notes under plaud, and i1 in the Trash, while t1 and s1 keep their own
    // sources.
    run_sql(*lock, "UPDATE documents SET source_id = 'plaud' WHERE id NOT IN ('t1', 's1')");
    // A source of its group that holds no notes.
    add_source(*lock, "plaud-2", "plaud");
  }
  compare("one device holds most notes");
  {
    auto lock = db_->lock();
    // Opened under this lock and rolled back under a later one, so the comparison in between sees
    // the changed notes and the steps after the rollback see the old ones.
    run_sql(*lock, "SAVEPOINT ink");
    run_sql(*lock, "UPDATE documents SET modality = 'ink' WHERE id <> 't1'");
  }
  compare("one modality holds most notes");
  {
    auto lock = db_->lock();
    // Far into it, the capture orders find their first note among all live
    // notes from the order's index alone, then step past the few of other
    // modalities: no pass over the index of capture times asking each note's
    // modality.
    for (LibrarySort sort : {LibrarySort::CapturedDesc, LibrarySort::CapturedAsc}) {
      SCOPED_TRACE(to_text(sort));
      std::vector<std::string> read;
      {
        testing::StatementTrace trace(*lock, "FROM documents");
        // Newest first, place 6 among all live notes is sib. One note before it, t1, is of another
        // modality, so the ink page starts one place further on, at hx. Oldest first no such note
        // comes before, and the page starts at h1.
        ASSERT_TRUE(list_documents(*lock, {.modalities = {Modality::Ink}}, sort, false, 2, 6));
        read = trace.statements;
      }
      ASSERT_EQ(read.size(), 3u);  // the note at the offset, those of other modalities before it, the page
      for (const auto& sql : read) EXPECT_EQ(sql.find("ix_doc_captured_time"), std::string::npos) << sql;
      EXPECT_NE(testing::query_plan(*lock, read[0]).find("COVERING INDEX ix_doc_captured "), std::string::npos);
      EXPECT_NE(testing::query_plan(*lock, read[1]).find("ix_doc_modality (modality=? AND deleted_at=?)"),
                std::string::npos);
      // The page begins with a search from the capture time found, downwards or upwards with the
      // order, so the notes before it are not walked again.
      EXPECT_NE(testing::query_plan(*lock, read[2])
                    .find(sort == LibrarySort::CapturedDesc ? "ix_doc_captured (deleted_at=? AND captured_at<?)"
                                                            : "ix_doc_captured (deleted_at=? AND captured_at>?)"),
                std::string::npos);
    }
    run_sql(*lock, "ROLLBACK TO ink; RELEASE ink");
  }
  // Its page, and the page of that source, read the source's range of the
  // order's index of one source alone, never a row to ask its source; with
  // notes in other sources of the group, the page passes over the other
  // devices' few notes by rowid, from the capture index alone.
  auto lock = db_->lock();
  std::vector<std::string> statements;
  struct Far {
    const char* what;
    LibraryFilter filter;
    bool grouped;
    LibrarySort sort;
    const char* index;
  };
  const Far fars[] = {
      {"grouped", {}, true, LibrarySort::CapturedDesc, "ix_doc_source_captured"},
      {"grouped, by title", {}, true, LibrarySort::TitleAsc, "ix_doc_source_title"},
      {"the source", {.source_ids = {"plaud"}}, false, LibrarySort::CapturedAsc, "ix_doc_source_captured"},
      {"the source, longest first", {.source_ids = {"plaud"}}, false, LibrarySort::DurationDesc,
       "ix_doc_source_duration"},
  };
  for (const Far& far : fars) {
    SCOPED_TRACE(far.what);
    statements.clear();
    {
      testing::StatementTrace trace(*lock, "LIMIT ? OFFSET ?");
      // In the grouped list t1 has place 0, the ten plaud notes places 1 to 10 and s1 place 11.
      // Places 6 to 10 thus lie wholly within plaud, which is why one source's range is enough for
      // the page.
      ASSERT_TRUE(list_documents(*lock, far.filter, far.sort, far.grouped, 5, 6));
      statements = trace.statements;
    }
    ASSERT_EQ(statements.size(), 1u);
    const std::string steps = testing::query_plan(*lock, statements.front());
    EXPECT_NE(steps.find(std::string("COVERING INDEX ") + far.index + " (source_id=? AND deleted_at=?)"),
              std::string::npos)
        << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
  // Now two sources of the same group hold notes, so no single source's range gives the order of
  // the group.
  run_sql(*lock, "UPDATE documents SET source_id = 'plaud-2' WHERE id IN ('h2', 'r1')");
  statements.clear();
  {
    testing::StatementTrace trace(*lock, "LIMIT ? OFFSET ?");
    ASSERT_TRUE(list_documents(*lock, {}, LibrarySort::CapturedDesc, true, 5, 6));
    statements = trace.statements;
  }
  ASSERT_EQ(statements.size(), 1u);
  const std::string steps = testing::query_plan(*lock, statements.front());
  EXPECT_NE(steps.find("COVERING INDEX ix_doc_captured "), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  // Puts both notes back under one source for the checks that follow.
  run_sql(*lock, "UPDATE documents SET source_id = 'plaud' WHERE source_id = 'plaud-2'");

  // Far into the notes in and out of the Trash, the live note the page
  // starts from is read from the order's index alone, and the live part is
  // merged from there: not walked from the start.
  run_sql(*lock, "UPDATE documents SET deleted_at = 900 WHERE id IN ('r2', 'p1')");
  for (LibrarySort sort : sorts) {
    SCOPED_TRACE(to_text(sort));
    std::vector<std::string> keys;
    statements.clear();
    {
      testing::StatementTrace trace(*lock, "OFFSET");
      ASSERT_TRUE(list_documents(*lock, {.trash = TrashScope::Both}, sort, false, 2, 8));
      // Sorts the reads by their text: a statement with limit 1 looks up the live note to start
      // from, and the other is the page.
      for (const auto& sql : trace.statements)
        (sql.find("LIMIT 1 OFFSET") != std::string::npos ? keys : statements).push_back(sql);
    }
    // With i1, r2 and p1 in the Trash, at least five of the eight notes passed over are live. That
    // is what allows the live part to start further in.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_NE(testing::query_plan(*lock, keys.front()).find("COVERING INDEX"), std::string::npos);
    ASSERT_EQ(statements.size(), 1u);
    const std::string steps = testing::query_plan(*lock, statements.front());
    // Each order continues from its own key. Longest first also needs the rowid, because many
    // notes share one duration and the key alone does not say where among them to go on.
    const char* from = sort == LibrarySort::CapturedDesc  ? "ix_doc_captured (deleted_at=? AND captured_at<?)"
                       : sort == LibrarySort::CapturedAsc ? "ix_doc_captured (deleted_at=? AND captured_at>?)"
                       : sort == LibrarySort::TitleAsc    ? "ix_doc_title (deleted_at=? AND title>?)"
                                                          : "ix_doc_duration (deleted_at=? AND duration_ms=? AND rowid>?)";
    EXPECT_NE(steps.find(from), std::string::npos) << steps;
    EXPECT_NE(steps.find("MERGE (UNION ALL)"), std::string::npos) << steps;
  }

  // Far from the start of the capture order, the notes passed over are read
  // from the index of capture times, and the order's index only from there,
  // for every note and for the notes of a modality most notes have.
  for (const LibraryFilter& far : {LibraryFilter{}, LibraryFilter{.modalities = {Modality::Audio}}}) {
    SCOPED_TRACE(json_text(library_filter_to_json(far)));
    statements.clear();
    {
      testing::StatementTrace trace(*lock, "FROM documents");
      // Oldest first, place 6 is h1 when every live note counts. Among audio notes it is h2, the
      // last of seven, because hx was made a text note earlier.
      ASSERT_TRUE(list_documents(*lock, far, LibrarySort::CapturedAsc, false, 2, 6));
      statements = trace.statements;
    }
    ASSERT_EQ(statements.size(), 3u);  // the time, the notes before it, the page
    for (size_t i = 0; i < 3; ++i) {
      const std::string plan = testing::query_plan(*lock, statements[i]);
      // The first two statements stay within the small index of times; only the page itself
      // searches the order's index, from the time they found.
      EXPECT_NE(plan.find(i < 2 ? "COVERING INDEX ix_doc_captured_time " : "ix_doc_captured (deleted_at=? AND captured_at>?)"),
                std::string::npos)
          << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

TEST_F(LibraryRows, RowsCarryTagsPreviewAndKinds) {
  auto lock = db_->lock();
  LibraryFilter f;
  f.source_ids = {"hi-dock"};
  auto rows = list_documents(*lock, f, LibrarySort::CapturedDesc, false, 1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Compared as text, so the order of the keys and the null for a missing page count are fixed
  // too. With a limit of one, h1 is returned as the newest of the three hi-dock notes.
  EXPECT_EQ(json_text(library_row_to_json((*rows)[0])),
            R"({"id":"h1","title":"banana","sourceId":"hi-dock","sourceKind":"hi-dock",)"
            R"("modality":"audio","status":"ready","capturedAt":100,"durationMs":60,)"
            R"("pageCount":null,"starred":true,"tags":["work"],"preview":"hello"})");

  // A row that fails to read fails the whole list.
  run_sql(*lock, "UPDATE documents SET captured_at = 'later' WHERE id = 'p1'");
  // SQLite keeps a word as text even in a column meant for integers, so the update succeeds and
  // the fault appears only on reading. Sorting by title keeps the bad value out of the order. One
  // bad row among 13 must give an error, not a list that is silently one note short.
  auto broken = list_documents(*lock, {}, LibrarySort::TitleAsc, false, 100, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace bm::store
