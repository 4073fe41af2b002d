// The library list, counts, id list and vendor list on a real archive seeded
// with one note per kind, trashed and starred notes and awkward tags.
#include "library/library_views.h"

#include <functional>
#include <span>
#include <string>

#include "library/correction_commands.h"
#include "library/document_commands.h"
#include "search/chunker_slot.h"

#include "store/launch_upkeep.h"
#include "store/tags.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::LibraryFilter;
using store::LibrarySort;
using store::SourceKind;
using store::testing::add_doc;
using store::testing::add_lines;
using store::testing::add_source;
using store::testing::add_tag;
using store::testing::DocSpec;
using store::testing::run_sql;

// The order matters: SetUp gives these kinds capture times from 1000 for plaud to 10000 for
// sample, and the expected orders and time ranges in the tests follow from that.
constexpr const char* kKinds[] = {"plaud",  "hi-dock",      "hi-dock-usb", "re-markable",
                                  "re-markable-usb", "inq", "local-folder", "recorder",
                                  "authored", "sample"};

// Most expected numbers come from this seed: ten notes, one per kind, and "star-plaud" make 11
// live notes, and two more are in the Trash. A note added to SetUp changes totals, counts and
// orders throughout the tests.
class LibraryViews : public store::testing::FreshArchive {
 protected:
  // One note per kind ("n-<kind>", captured in kind order), plus a trashed
  // inq note, a second starred plaud note and a trashed starred hi-dock-usb note.
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    int64_t t = 1000;
    for (const char* kind : kKinds) {
      add_source(*lock, kind, kind);
      DocSpec spec;
      spec.title = std::string("Note ") + kind;
      spec.captured_at = t;
      spec.created_at = t;
      // "mark" occurs in both re-markable kinds, so those two notes are ink and the others audio,
      // the inq note included.
      spec.modality = std::string(kind).find("mark") != std::string::npos ? "ink" : "audio";
      add_doc(*lock, std::string("n-") + kind, kind, spec);
      t += 1000;
    }
    // At 500 this note is older than the ones from the loop, while the two starred ones below are
    // newer than all of them.
    add_doc(*lock, "trashed-inq", "inq", {.title = "Old", .captured_at = 500, .deleted_at = 9});
    add_doc(*lock, "star-plaud", "plaud",
            {.title = "apple", .captured_at = 20000, .starred = true});
    add_doc(*lock, "trashed-star", "hi-dock-usb",
            {.title = "Banana", .captured_at = 30000, .starred = true, .deleted_at = 9});
    // Five lines, one more than the preview takes in.
    add_lines(*lock, "n-plaud", {"first line", "second", "third", "fourth", "fifth"});
    // The tags carry outer spaces, "%" and "_", which a careless trim or a LIKE pattern would
    // mishandle.
    add_tag(*lock, "n-plaud", " spaced tag ");
    add_tag(*lock, "n-plaud", "100%");
    add_tag(*lock, "n-inq", "a_b");
  }

  // Lists through a given launch cache, so a test can see whether the stored page is used. A
  // failure is reported and gives an empty value.
  Json list(const LibraryListArgs& args, store::LaunchCache& warm) {
    auto page = library_list(*db_, warm, args);
    EXPECT_TRUE(page) << page.error().message();
    return page ? *page : Json();
  }
  // Passes an empty cache, so the rows are read from the archive.
  Json list(const LibraryListArgs& args) {
    store::LaunchCache empty;
    return list(args, empty);
  }
  // The ids in page order, which makes the order part of each comparison.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const auto& r : page["rows"]) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // Takes the lock itself, as count_library works on a locked connection and not on the database
  // object.
  LibraryCounts counts(const LibraryFilter& f) {
    auto lock = db_->lock();
    auto c = count_library(*lock, f);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : LibraryCounts{};
  }
};

TEST_F(LibraryViews, PageRowsHaveTheExactJsonAndTheOrderOfTheSort) {
  // The starred note comes first because it was captured at 20000 against 1000. It has no lines,
  // so its preview is null; the other preview joins the first four of its five lines with spaces.
  Json page = list({.filter = LibraryFilter{.kinds = {SourceKind::Plaud}}});
  Json expected = Json::parse(R"({"rows":[
    {"id":"star-plaud","title":"apple","sourceId":"plaud","sourceKind":"plaud","modality":"audio",
     "status":"ready","capturedAt":20000,"durationMs":null,"pageCount":null,"starred":true,
     "tags":[],"preview":null},
    {"id":"n-plaud","title":"Note plaud","sourceId":"plaud","sourceKind":"plaud","modality":"audio",
     "status":"ready","capturedAt":1000,"durationMs":null,"pageCount":null,"starred":false,
     "tags":[" spaced tag ","100%"],"preview":"first line second third fourth"}],
    "total":2,"offset":0})");
  EXPECT_EQ(json_text(page), json_text(Json(expected)));

  EXPECT_EQ(ids(list({.sort = LibrarySort::TitleAsc, .limit = 2})),
            (std::vector<std::string>{"star-plaud", "n-authored"}))
      << "apple sorts before Note without regard to case";
  // Groups go by device name, and both hi-dock kinds share one: the USB note, captured at 3000,
  // comes before the other at 2000, and inq follows.
  EXPECT_EQ(ids(list({.group_by_device = true, .limit = 4})),
            (std::vector<std::string>{"n-authored", "n-hi-dock-usb", "n-hi-dock", "n-inq"}))
      << "device groups first, newest first within each";
  Json trashed = list({.filter = LibraryFilter{.trash = store::TrashScope::Trashed}});
  EXPECT_EQ(ids(trashed), (std::vector<std::string>{"trashed-star", "trashed-inq"}));
}

TEST_F(LibraryViews, LimitZeroAndOffsetsPastTheEndKeepTheTotal) {
  Json none = list({.limit = 0});
  EXPECT_TRUE(none["rows"].empty());
  // The total counts what the filter matches, whatever the limit and offset.
  EXPECT_EQ(none["total"], 11);
  Json past = list({.limit = 5, .offset = 400});
  EXPECT_TRUE(past["rows"].empty());
  EXPECT_EQ(past["total"], 11);
  EXPECT_EQ(past["offset"], 400);
  // Of 11 notes, 9 are skipped and 2 remain, fewer than the limit of 3.
  EXPECT_EQ(list({.limit = 3, .offset = 9})["rows"].size(), 2u);
}

TEST_F(LibraryViews, TheLaunchPageGoesOnceToTheFirstDefaultRequestCutToItsLimit) {
  store::LaunchCache warm;
  // The warm-up reads the first page ahead of time into the cache, which hands it out once.
  ASSERT_TRUE(store::launch_warm_up(*db_, warm));
  // Calls that do not ask for the default view leave the slot alone, and so
  // does one asking for more rows than the launch page holds.
  const std::vector<LibraryListArgs> others = {
      {.offset = 60},
      {.sort = LibrarySort::TitleAsc},
      {.group_by_device = true},
      {.filter = LibraryFilter{.starred_only = true}},
      {.filter = LibraryFilter{.trash = store::TrashScope::Both}},
      {.limit = store::kLaunchPageSize + 1},
  };
  // Each of these differs from the default request in one argument, so a condition dropped from
  // asks_for_launch_page fails on its own entry.
  for (const auto& args : others) {
    EXPECT_FALSE(asks_for_launch_page(args));
    list(args, warm);
  }
  // The first default call, with the explicit default sort, filter and
  // offset, answers the stored page cut to its limit; the next one reads the
  // archive. Both give the same rows and total.
  const LibraryListArgs first_page{.filter = LibraryFilter{}, .sort = LibrarySort::CapturedDesc,
                                   .group_by_device = false, .limit = 2, .offset = 0};
  ASSERT_TRUE(asks_for_launch_page(first_page));
  Json first = list(first_page, warm);
  EXPECT_EQ(first["total"], 11);
  // Captured at 20000 and 10000, the two newest live notes.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"star-plaud", "n-sample"}));
  // take_page empties the slot, so this check would itself use up a page that was still there.
  EXPECT_FALSE(warm.take_page()) << "taken by the first default call";
  // This second call finds the slot empty and reads the archive, and it must give the same text as
  // the stored page did.
  EXPECT_EQ(json_text(list(first_page, warm)), json_text(first));
  Json whole = list({}, warm);
  EXPECT_EQ(whole["rows"].size(), 11u);
}

TEST_F(LibraryViews, WhatChangesAListingBeforeItIsShownDropsTheLaunchPage) {
  search::ChunkerSlot chunker;
  // A named string, since the span in the first case needs an object to point at.
  const std::string plaud = "n-plaud";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void(const Json& row)> check;
  };
  // The cases share one archive and run in order, so earlier changes remain: the note still has
  // its new tag when its line is corrected. Each check looks at just the field its own case
  // changed.
  const std::vector<Case> cases = {
      {"a tag added",
       [&] { ASSERT_TRUE(document_tag_add(*db_, std::span(&plaud, 1), "fresh")); },
       [](const Json& row) { EXPECT_EQ(row["tags"], Json::parse(R"([" spaced tag ","100%","fresh"])")); }},
      {"a line corrected",
       [&] { ASSERT_TRUE(segment_edit(*db_, chunker, plaud, 0, "corrected")); },
       [](const Json& row) { EXPECT_EQ(row["preview"], "corrected second third fourth"); }},
      {"a note renamed",
       [&] { ASSERT_TRUE(document_rename(*db_, plaud, "Renamed", 1)); },
       [](const Json& row) { EXPECT_EQ(row["title"], "Renamed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new cache per case, filled before the change, so it holds a page that the change makes
    // stale.
    store::LaunchCache warm;
    ASSERT_TRUE(store::launch_warm_up(*db_, warm));
    c.change();
    Json page = list({}, warm);
    // Points into page, which lives to the end of this pass of the loop.
    const Json* row = nullptr;
    for (const auto& r : page["rows"])
      if (r["id"] == plaud) row = &r;
    ASSERT_NE(row, nullptr);
    c.check(*row);
    // The change has to drop the whole cache and not just the page.
    EXPECT_FALSE(warm.take_sources()) << "the source list was read before the change too";
  }
}

TEST_F(LibraryViews, ANoteArrivingBeforeTheFirstListingIsInIt) {
  store::LaunchCache warm;
  ASSERT_TRUE(store::launch_warm_up(*db_, warm));
  {
    // Written straight to the connection, not through a document command. The block releases the
    // lock before list() needs it.
    auto lock = db_->lock();
    add_doc(*lock, "late", "recorder", {.captured_at = 90000});
  }
  Json first = list({}, warm);
  EXPECT_EQ(first["total"], 12);
  // Captured at 90000, the note is newer than the rest and must lead the page.
  EXPECT_EQ(ids(first).front(), "late");
}

// What a row shows beside its document's own columns (the preview of its
// lines, its tags) is as current in the first listing as in any later one.
TEST_F(LibraryViews, ALineOrATagChangedBeforeTheFirstListingIsInIt) {
  // These changes also go past the document commands, to lines and tags, which are kept in tables
  // beside the document's own row.
  struct Case {
    std::string name;
    std::function<void(store::Connection&)> change;
    std::string key;
    Json shown;
  } cases[] = {
      {"a line",
       [](store::Connection& c) { store::testing::add_lines(c, "star-plaud", {"edited words"}); },
       "preview", "edited words"},
      {"a tag", [](store::Connection& c) { ASSERT_TRUE(store::tag_document(c, "star-plaud", "Later")); },
       "tags", Json::array({"Later"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Both tables are emptied before the warm-up, so the stored page shows no preview and no
      // tags for the note, and the expected value is entirely the work of the case.
      auto lock = db_->lock();
      store::testing::run_sql(*lock, "DELETE FROM segments");
      store::testing::run_sql(*lock, "DELETE FROM document_tags");
    }
    store::LaunchCache warm;
    ASSERT_TRUE(store::launch_warm_up(*db_, warm));
    {
      auto lock = db_->lock();
      // Made after the warm-up, so the answer is right only if the stored page is not served as it
      // was.
      c.change(*lock);
    }
    Json first = list({}, warm);
    Json row;
    for (const auto& r : first["rows"])
      if (r["id"] == "star-plaud") row = r;
    EXPECT_EQ(row[c.key], c.shown);
  }
}

TEST_F(LibraryViews, CountsFollowTheFilterExceptTheTrash) {
  LibraryCounts all = counts({});
  EXPECT_EQ(all.total, 11);
  // The trashed starred note is left out here, while the trashed count below includes it.
  EXPECT_EQ(all.starred, 1);
  EXPECT_EQ(all.trashed, 2);
  Json j = library_counts_to_json(all);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["byKind"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"authored", "hi-dock", "hi-dock-usb", "inq",
                                            "local-folder", "plaud", "re-markable",
                                            "re-markable-usb", "recorder", "sample"}));
  EXPECT_EQ(j["byKind"]["plaud"], 2);
  // Devices join kinds that belong together: hi-dock and hi-dock-usb give 2, as do both
  // re-markable kinds under "remarkable". The counts add up to the total of 11.
  EXPECT_EQ(json_text(j["byDevice"]),
            R"([{"device":"authored","count":1},{"device":"hi-dock","count":2},)"
            R"({"device":"inq","count":1},{"device":"local-folder","count":1},)"
            R"({"device":"plaud","count":2},{"device":"recorder","count":1},)"
            R"({"device":"remarkable","count":2},{"device":"sample","count":1}])");

  // The kind list narrows the total and the devices but not the counts per kind, where inq still
  // shows its 1 live note.
  LibraryCounts plaud = counts({.kinds = {SourceKind::Plaud}});
  EXPECT_EQ(plaud.total, 2);
  EXPECT_EQ(library_counts_to_json(plaud)["byKind"]["inq"], 1) << "byKind ignores the kind list";
  EXPECT_EQ(plaud.by_device, (std::vector<DeviceCount>{{"plaud", 2}}));
  EXPECT_EQ(plaud.trashed, 2);

  LibraryCounts starred = counts({.starred_only = true});
  EXPECT_EQ(starred.starred, starred.total);
  // Still 2 although just one of the trashed notes is starred: the trashed count does not follow
  // this filter.
  EXPECT_EQ(starred.trashed, 2);

  LibraryCounts in_trash = counts({.trash = store::TrashScope::Trashed});
  // The trashed starred note is of kind hi-dock-usb and so counts under hi-dock.
  EXPECT_EQ(in_trash.by_device, (std::vector<DeviceCount>{{"hi-dock", 1}, {"inq", 1}}));
  EXPECT_EQ(in_trash.starred, 1);
}

// The one grouped pass must give what counting each kind and each device on
// its own gives.
TEST_F(LibraryViews, CountsEqualOneCountPerKindForManyFilters) {
  // Combines kinds, modalities, stars, tags, capture times and Trash scopes, because an error in
  // the grouped pass may show only where two conditions meet.
  const std::vector<LibraryFilter> filters = {
      {},
      {.kinds = {SourceKind::HiDock, SourceKind::ReMarkableUsb}},
      {.modalities = {store::Modality::Ink}},
      {.modalities = {store::Modality::Audio}, .starred_only = true},
      {.kinds = {SourceKind::ReMarkable}, .modalities = {store::Modality::Ink, store::Modality::Text}},
      {.modalities = {store::Modality::Audio}, .trash = store::TrashScope::Both},
      {.starred_only = true, .trash = store::TrashScope::Both},
      {.starred_only = true},
      {.starred_only = true, .tags = {"a_b"}},
      {.captured_after = 2000, .captured_before = 6000},
      {.kinds = {}, .trash = store::TrashScope::Trashed},
      {.tags = {"100%", "a_b"}},
      {.kinds = {SourceKind::Sample}, .tags = {"a_b"}},
  };
  for (const auto& f : filters) {
    auto lock = db_->lock();
    auto got = count_library(*lock, f);
    ASSERT_TRUE(got);
    // The plain count over the same filter is the reference for the total, and variants of it for
    // the other numbers.
    int64_t total = store::count_documents_where(*lock, f).value();
    EXPECT_EQ(got->total, total) << json_text(store::library_filter_to_json(f));
    LibraryFilter starred = f;
    // The starred count equals the total of the same filter with starred_only switched on.
    starred.starred_only = true;
    EXPECT_EQ(got->starred, store::count_documents_where(*lock, starred).value());
    int64_t device_sum = 0;
    // Every matching note belongs to one device, so the device counts must add up to the total.
    for (const auto& d : got->by_device) device_sum += d.count;
    EXPECT_EQ(device_sum, total);
    for (const auto& [kind, n] : got->by_kind) {
      LibraryFilter one = f;
      // Replaces the filter's kind list instead of narrowing it, in keeping with by_kind ignoring
      // that list.
      one.kinds = {kind};
      EXPECT_EQ(n, store::count_documents_where(*lock, one).value()) << store::to_text(kind);
    }
  }
}

// The sidebar's counts for the live notes, the starred ones and a tag read
// the kept counts or the notes the tag names, never a pass over the notes.
TEST_F(LibraryViews, CountsOfTheCommonFiltersReadNoPassOverTheNotes) {
  // A filter belongs here if its counts can be had without visiting every note. A combination that
  // needs a pass would fail the plan check below.
  const std::vector<LibraryFilter> filters = {
      {},
      {.starred_only = true},
      {.kinds = {SourceKind::HiDock}, .starred_only = true},
      {.tags = {"a_b"}},
      {.modalities = {store::Modality::Ink}},
      {.modalities = {store::Modality::Audio}, .starred_only = true}};
  for (const auto& f : filters) {
    SCOPED_TRACE(json_text(store::library_filter_to_json(f)));
    auto lock = db_->lock();
    std::vector<std::string> statements;
    {
      // Records the SELECT statements that count_library runs. The block ends the trace before
      // query_plan is called, so the statements of the check itself are not recorded.
      store::testing::StatementTrace trace(*lock, "SELECT");
      ASSERT_TRUE(count_library(*lock, f));
      statements = trace.statements;
    }
    // Without this, a trace that caught nothing would let the loop pass unchecked.
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      const std::string steps = store::testing::query_plan(*lock, sql);
      // The first two texts cover a scan step that ends at the name and one that goes on after it.
      // A search by deleted_at alone is refused too: it uses an index but still walks through all
      // live notes.
      for (const char* pass : {"SCAN d;", "SCAN d ", "(deleted_at=?)", "SCAN documents"})
        EXPECT_EQ(steps.find(pass), std::string::npos) << sql << "\n" << steps;
    }
  }
}

TEST_F(LibraryViews, DocumentIdsAreTheListWithoutPaging) {
  struct Case {
    LibraryFilter filter;
    LibrarySort sort;
    bool grouped;
  };
  // Default order, device groups, a title sort over live and trashed notes, and a kind filter
  // under a sort by duration, where the seeded notes have no duration to tell them apart.
  const std::vector<Case> cases = {
      {{}, LibrarySort::CapturedDesc, false},
      {{}, LibrarySort::CapturedAsc, true},
      {{.trash = store::TrashScope::Both}, LibrarySort::TitleAsc, false},
      {{.kinds = {SourceKind::Inq}, .trash = store::TrashScope::Both}, LibrarySort::DurationDesc, false},
  };
  for (const auto& c : cases) {
    auto got = document_ids(*db_, c.filter, c.sort, c.grouped);
    ASSERT_TRUE(got);
    // The limit of 1000 is far above the 13 seeded notes, so the page holds the complete list and
    // can stand for the ids without paging.
    Json page = list({.filter = c.filter, .sort = c.sort, .group_by_device = c.grouped,
                      .limit = 1000});
    EXPECT_EQ(*got, Json(ids(page)));
  }
  auto newest = document_ids(*db_, {}, LibrarySort::CapturedDesc, false);
  EXPECT_EQ(newest->size(), 11u);
  EXPECT_EQ((*newest)[0], "star-plaud");
}

TEST_F(LibraryViews, SeenByVendorMatchesTheLedgerLiterally) {
  {
    auto lock = db_->lock();
    // Writes a ledger with a single entry in which just the vendor differs between notes.
    auto ledger = [&](const char* id, const char* vendor) {
      run_sql(*lock, "UPDATE documents SET processed_by = ?2 WHERE id = ?1", id,
              std::string(R"([{"vendor":")") + vendor +
                  R"(","payload":"audio","purpose":"transcribe","at":1,"model":null,"units":null,"unitKind":null}])");
    };
    ledger("n-plaud", "openai");
    ledger("trashed-star", "openai");
    // These three names differ in one character. As raw LIKE patterns "my%vendor" and "my_vendor"
    // would each match all three, so the searches below show whether the wildcards are taken
    // literally.
    ledger("n-inq", "my%vendor");
    ledger("n-sample", "my_vendor");
    ledger("n-recorder", "myXvendor");
    // Begins with "openai" but is another vendor, so a search for "openai" must not return it.
    ledger("n-authored", "openai-compatible");
  }
  // Wraps the returned rows in an object with "rows" so that ids() can read them like a page.
  auto seen = [&](const char* vendor) {
    auto rows = seen_by_vendor(*db_, vendor);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? ids(Json{{"rows", *rows}}) : std::vector<std::string>{};
  };
  EXPECT_EQ(seen("openai"), (std::vector<std::string>{"trashed-star", "n-plaud"}))
      << "trashed notes too, newest capture first";
  // The case of the vendor's name makes no difference.
  EXPECT_EQ(seen("OpenAI"), seen("openai"));
  EXPECT_EQ(seen("my%vendor"), (std::vector<std::string>{"n-inq"}));
  EXPECT_EQ(seen("my_vendor"), (std::vector<std::string>{"n-sample"}));
  // Unescaped, "%" would match every ledger; "open" shows that part of a name is not enough.
  EXPECT_TRUE(seen("%").empty());
  EXPECT_TRUE(seen("open").empty());
  // The backslash is the escape character and so is doubled itself, while "%" and "_" each get one
  // in front.
  EXPECT_EQ(escape_like(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
}

}  // namespace
}  // namespace bm::library
