/*
 * Checks the work done on the archive at launch: adding the built-in source rows, splitting the
 * old single folder source into one source per folder, and a warm-up that runs that upkeep, then
 * leaves the first library page, the source list and the document count ready. Tests write rows
 * straight through SQL, run the upkeep or warm-up, and read back the rows, the captured log or the
 * cache. The fixture helpers and the warm-up take the archive lock themselves, so a test closes
 * its own lock scope before calling them.
 */
#include "store/launch_upkeep.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/ids.h"
#include "tests/store/library_fixture.h"
#include "store/settings_kv.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::count_rows;
using testing::DocSpec;
using testing::LogCapture;
using testing::run_sql;

// Searched for in the captured log. If the logged wording changes, this must change with it, or
// the check for zero splits would pass without testing anything.
const char* kSplitEvent = "split the folder source into one source per folder";

class LaunchUpkeep : public testing::FreshArchive {
 protected:
  // The old single folder source as an earlier build left it.
  void add_legacy(const std::string& config, const std::string& name = "Folder", bool enabled = false) {
    auto lock = db_->lock();
    // The old row uses the same id as the built-in folder source, so upkeep finds it already
    // present and adds only the other eight built-in rows.
    add_source(*lock, "local-folder", "local-folder", config, enabled);
    run_sql(*lock, "UPDATE sources SET display_name = ?1 WHERE id = 'local-folder'", name);
  }
  Status upkeep() {
    auto lock = db_->lock();
    return upkeep_sources(*lock);
  }
  // Sorted by id so that whole lists can be compared whatever order the rows are read in. A read
  // error is thrown, which ends the test as failed instead of passing off an empty list as a
  // result.
  std::vector<Source> sources() {
    auto lock = db_->lock();
    auto all = list_source_rows(*lock);
    if (!all) throw std::runtime_error(all.error().message());
    std::sort(all->begin(), all->end(), [](const Source& a, const Source& b) { return a.id < b.id; });
    return *all;
  }
  Source source(const std::string& id) {
    auto lock = db_->lock();
    auto s = get_source(*lock, id);
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
};

TEST_F(LaunchUpkeep, NewArchiveGetsTheNineBuiltInSources) {
  LogCapture log;
  ASSERT_TRUE(upkeep());
  auto all = sources();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& s : all) {
    seen.emplace_back(s.id, s.display_name);
    EXPECT_FALSE(s.enabled) << s.id;
    EXPECT_EQ(std::string(to_text(s.kind)), s.id);
    EXPECT_EQ(s.config, Json::object());
    EXPECT_FALSE(s.cloud_transcribe || s.cloud_answer || s.own_server_embed) << s.id;
  }
  // The order is the byte order of the ids: '-' sorts below the letters, so re-markable comes
  // before recorder.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"authored", "Authored"},
                      {"hi-dock", "HiDock"},
                      {"hi-dock-usb", "HiDock over USB"},
                      {"inq", "inq"},
                      {"local-folder", "Folder"},
                      {"plaud", "Plaud"},
                      {"re-markable", "reMarkable"},
                      {"re-markable-usb", "reMarkable over USB"},
                      {"recorder", "Recorder"},
                  }));
  // The new folder row has an empty config and so names no folder, which means there is nothing to
  // split or log.
  EXPECT_EQ(log.count(kSplitEvent), 0u);

  // A built-in row the user changed is left alone.
  {
    auto lock = db_->lock();
    run_sql(*lock, "UPDATE sources SET display_name = 'My Plaud', enabled = 1 WHERE id = 'plaud'");
  }
  ASSERT_TRUE(upkeep());
  EXPECT_EQ(source("plaud").display_name, "My Plaud");
  EXPECT_TRUE(source("plaud").enabled);
  EXPECT_EQ(sources().size(), 9u);
}

TEST_F(LaunchUpkeep, LegacyFolderSourceIsSplitOncePerFolder) {
  add_legacy(R"({"path":"/a/Notes","paths":["/a/Notes/","/b",7,"","   "],"recursive":true})", "Folder",
             /*enabled=*/true);
  {
    auto lock = db_->lock();
    // Sets one permission the split carries over to the new sources and two it must not, so that
    // copying the whole row would be noticed.
    run_sql(*lock, "UPDATE sources SET cloud_transcribe = 1, own_server_answer = 1, cloud_embed = 1 "
                   "WHERE id = 'local-folder'");
  }
  LogCapture log;
  ASSERT_TRUE(upkeep());

  const std::string notes_id = folder_source_id("/a/Notes");
  const std::string b_id = folder_source_id("/b");
  Source notes = source(notes_id);
  EXPECT_EQ(notes.kind, SourceKind::LocalFolder);
  EXPECT_EQ(notes.display_name, "Notes");
  // The new config holds its own folder under path and keeps the other settings, here recursive.
  // The list in paths is not copied.
  EXPECT_EQ(notes.config, Json::parse(R"({"path":"/a/Notes","recursive":true})"));
  EXPECT_TRUE(notes.enabled);
  EXPECT_TRUE(notes.cloud_transcribe);
  EXPECT_FALSE(notes.own_server_answer) << "own-server and embedding permissions start off";
  EXPECT_FALSE(notes.cloud_embed);
  EXPECT_EQ(source(b_id).display_name, "b");
  EXPECT_EQ(source(b_id).config, Json::parse(R"({"path":"/b","recursive":true})"));

  Source legacy = source("local-folder");
  // The old row loses both path and paths, which is what makes the next run find nothing left to
  // split.
  EXPECT_EQ(legacy.config, Json::parse(R"({"recursive":true})"));
  EXPECT_FALSE(legacy.enabled);
  EXPECT_EQ(legacy.display_name, "Dropped files");
  // Nine built-in rows plus /a/Notes and /b. The second spelling /a/Notes/ is the same folder, and
  // the number 7 and the two blank strings are skipped.
  EXPECT_EQ(sources().size(), 11u);
  EXPECT_EQ(log.count(kSplitEvent), 1u);
  EXPECT_EQ(log.count("folders=2"), 1u);

  // Running again changes nothing.
  auto before = sources();
  ASSERT_TRUE(upkeep());
  EXPECT_EQ(sources(), before);

  // A split that stopped half way is resumed: the existing folder source is
  // skipped and keeps the name the user gave it.
  {
    auto lock = db_->lock();
    run_sql(*lock, "UPDATE sources SET config = ?1 WHERE id = 'local-folder'",
            std::string(R"({"paths":["/a/Notes","/c/"]})"));
    run_sql(*lock, "UPDATE sources SET display_name = 'Field notes' WHERE id = ?1", notes_id);
  }
  ASSERT_TRUE(upkeep());
  EXPECT_EQ(source(notes_id).display_name, "Field notes");
  // The id ignores the trailing slash while the config keeps the path as it was written. There is
  // no recursive key because the old config just written has none.
  EXPECT_EQ(source(folder_source_id("/c")).config, Json::parse(R"({"path":"/c/"})"));
  EXPECT_EQ(source(folder_source_id("/c")).display_name, "c");
  EXPECT_EQ(sources().size(), 12u);
  // The log counts the sources created, not the folders listed: the config names two, but /a/Notes
  // already had its source.
  EXPECT_EQ(log.count("folders=1"), 1u);
}

// The default names are matched exactly, so lower-case folder counts as the user's own name and
// stays.
TEST_F(LaunchUpkeep, LegacyNameChangesOnlyWhenItWasADefault) {
  struct Case {
    const char* name;
    const char* after;
  } cases[] = {{"", "Dropped files"},
               {"Local folder", "Dropped files"},
               {"Folder", "Dropped files"},
               {"folder", "folder"},
               {"My inbox", "My inbox"}};
  for (const auto& c : cases) {
    {
      auto lock = db_->lock();
      // Clears the folder source made by the case before, and frees the fixed id that add_legacy
      // inserts again.
      run_sql(*lock, "DELETE FROM sources");
    }
    add_legacy(R"({"path":"/x"})", c.name);
    ASSERT_TRUE(upkeep());
    EXPECT_EQ(source("local-folder").display_name, c.after) << "was '" << c.name << "'";
  }
}

TEST_F(LaunchUpkeep, UnreadableOrEmptyLegacyConfigSplitsNothing) {
  // Text that is no JSON, JSON with something after it, an array at the top and a string where a
  // list belongs. None of them gives a folder, and none makes upkeep fail.
  for (const char* config : {"not json", R"({"path":"/x"} trailing)", R"(["/x"])", R"({"paths":"/x"})"}) {
    {
      auto lock = db_->lock();
      run_sql(*lock, "DELETE FROM sources");
    }
    add_legacy(config, "Folder", /*enabled=*/true);
    ASSERT_TRUE(upkeep());
    EXPECT_EQ(sources().size(), 9u) << config;
    // Switching the old row off and renaming it belong to a split; without one the row stays as
    // the user had it.
    EXPECT_TRUE(source("local-folder").enabled) << config;
    EXPECT_EQ(source("local-folder").display_name, "Folder") << config;
  }
}

TEST(FolderPaths, FromConfig) {
  struct Case {
    const char* config;
    std::vector<std::string> paths;
  } cases[] = {
      {"[]", {}},
      {R"("/x")", {}},
      {"{}", {}},
      {R"({"path":"  "})", {}},
      {R"({"path":"/z/"})", {"/z/"}},
      {R"({"path":5,"paths":["/y"]})", {"/y"}},
      {R"({"paths":[3,"","\t",null,"/q"]})", {"/q"}},
      {R"({"path":"/b","paths":"/a"})", {"/b"}},
      // Path order, one entry per folder, the earliest spelling kept.
      {R"({"path":"/b","paths":["/a","/b/","/a//","/a/./"]})", {"/a", "/b"}},
      {R"({"path":"/x/","paths":["/x"]})", {"/x/"}},
      {R"({"paths":["/a/b","/a","/","/a-b","/a/b/c"]})", {"/", "/a", "/a/b", "/a/b/c", "/a-b"}},
      {R"({"paths":["rel","/abs"]})", {"/abs", "rel"}},
  };
  // Paths are ordered part by part, not by bytes: '-' is below '/', so plain string order would
  // put /a-b ahead of /a/b. The path key is read before paths, which is why /x/ wins over the
  // later /x.
  for (const auto& c : cases) EXPECT_EQ(folder_paths_from_config(Json::parse(c.config)), c.paths) << c.config;
}

TEST_F(LaunchUpkeep, FolderSourceIds) {
  EXPECT_EQ(folder_source_id("/x/Notes"), folder_source_id("/x/Notes/"));
  EXPECT_EQ(folder_source_id("/x/Notes"), "local-folder:" + sha256_hex("/x/Notes").substr(0, 16));
  EXPECT_NE(folder_source_id("/x/Notes"), folder_source_id("/x/notes"));
  // A fixed text pins how a path of slashes alone is reduced. Ids are stored in the archive, so a
  // change here would cut existing sources off from their folders, and comparing two calls would
  // not show it.
  EXPECT_EQ(folder_source_id("///"), "local-folder:e3b0c44298fc1c14");

  add_legacy(R"({"paths":["/","/srv/.."]})");
  ASSERT_TRUE(upkeep());
  // Neither path ends in a usable folder name, so the whole path becomes the display name. The ..
  // is not resolved, or both would be one folder with one source.
  EXPECT_EQ(source(folder_source_id("/")).display_name, "/");
  EXPECT_EQ(source(folder_source_id("/srv/..")).display_name, "/srv/..");
}

class WarmUp : public LaunchUpkeep {
 protected:
  // 61 live notes captured at 1..61 s and two in the Trash.
  void add_notes() {
    auto lock = db_->lock();
    add_source(*lock, "recorder", "recorder");
    // The number is padded to two digits, so n02 is the note captured at 2 s.
    for (int i = 1; i <= 61; ++i)
      add_doc(*lock, fmt::format("n{:02}", i), "recorder", DocSpec{.captured_at = i * 1000});
    // Both trashed notes are captured later than any live one, so they would head the page if the
    // Trash were not left out.
    add_doc(*lock, "t1", "recorder", DocSpec{.captured_at = 999000, .deleted_at = 5});
    add_doc(*lock, "t2", "recorder", DocSpec{.captured_at = 998000, .deleted_at = 5});
  }
};

TEST_F(WarmUp, FillsTheCacheAndTheDocumentCount) {
  add_notes();
  LaunchCache cache;
  ASSERT_TRUE(launch_warm_up(*db_, cache));

  auto page = cache.take_page();
  ASSERT_TRUE(page);
  // A page holds 60 of the 61 live notes. The oldest, n01, falls off the end, while the total
  // still counts it.
  ASSERT_EQ(page->rows.size(), 60u);
  EXPECT_EQ(page->total, 61);
  EXPECT_EQ(page->offset, 0u);
  EXPECT_EQ(page->rows.front().id, "n61") << "newest capture first";
  EXPECT_EQ(page->rows.back().id, "n02");
  for (const auto& row : page->rows) EXPECT_NE(row.id[0], 't') << "trashed notes stay out";
  Json j = library_page_to_json(*page);
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["rows"].size(), 60u);
  EXPECT_EQ(j["total"], 61);
  EXPECT_EQ(j["offset"], 0);

  auto cached_sources = cache.take_sources();
  ASSERT_TRUE(cached_sources);
  EXPECT_EQ(cached_sources->size(), 9u) << "the upkeep ran first (recorder was already there)";
  {
    auto lock = db_->lock();
    auto listed = list_source_rows(*lock);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*cached_sources, *listed);
    EXPECT_EQ(meta_get(*lock, "doc_count").value(), "61");
  }

  // Each value goes to its first reader only.
  EXPECT_FALSE(cache.take_page());
  EXPECT_FALSE(cache.take_sources());
}

// The prepared page and list stay only while no document or source has been
// written since they were read; a write elsewhere (a job row) leaves them.
TEST_F(WarmUp, AWriteToDocumentsOrSourcesDropsThePreparedValues) {
  add_notes();
  // The flag says whether the prepared values survive the write. Removing t1 changes nothing on
  // the page, since it was in the Trash, yet still drops it: what matters is that a document row
  // was written.
  const std::vector<std::pair<const char*, bool>> writes = {
      {"INSERT INTO jobs (id, kind, state, label, done, unit, priority, created_at) "
       "VALUES ('j1', 'sync', 'queued', 'x', 0, 'items', 0, 0)",
       true},
      {"UPDATE documents SET title = 'renamed' WHERE id = 'n05'", false},
      {"DELETE FROM documents WHERE id = 't1'", false},
      {"UPDATE sources SET display_name = 'Pocket' WHERE id = 'plaud'", false},
  };
  for (const auto& [sql, kept] : writes) {
    // Taking a value empties the cache, so each write needs a freshly filled one.
    LaunchCache cache;
    ASSERT_TRUE(launch_warm_up(*db_, cache));
    {
      auto lock = db_->lock();
      run_sql(*lock, sql);
    }
    EXPECT_EQ(cache.take_sources().has_value(), kept) << sql;
    EXPECT_EQ(cache.take_page().has_value(), kept) << sql;
  }
}

TEST_F(WarmUp, FailureLeavesCacheAndCountAsTheyWere) {
  add_notes();
  {
    auto lock = db_->lock();
    // A value that differs from the true count of 61, so that a count stored before the failure
    // would show.
    ASSERT_TRUE(meta_set(*lock, "doc_count", "7"));
    // The library list reads the tags of each row.
    run_sql(*lock, "DROP TABLE document_tags");
  }
  LaunchCache cache;
  auto ok = launch_warm_up(*db_, cache);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind(), ErrorKind::Db);
  // The source list could still be read, but it is not kept without the page: the cache is filled
  // completely or not at all.
  EXPECT_FALSE(cache.take_page());
  EXPECT_FALSE(cache.take_sources());
  auto lock = db_->lock();  // the archive lock was released
  EXPECT_EQ(meta_get(*lock, "doc_count").value(), "7");
}

TEST_F(WarmUp, CountFollowsTheFilter) {
  add_notes();
  auto lock = db_->lock();
  LibraryFilter trashed;
  trashed.trash = TrashScope::Trashed;
  EXPECT_EQ(count_documents_where(*lock, trashed).value(), 2);
  LibraryFilter starred;
  starred.starred_only = true;
  EXPECT_EQ(count_documents_where(*lock, starred).value(), 0);
  LibraryFilter kinds;
  kinds.kinds = {SourceKind::Recorder, SourceKind::Plaud};
  kinds.trash = TrashScope::Both;
  EXPECT_EQ(count_documents_where(*lock, kinds).value(), 63);
}

// A whole trash scope is counted on indexes alone; it must still leave out
// notes whose source row is gone, as the join to sources does, however their
// source ids sort among the real ones.
TEST_F(WarmUp, ScopeCountLeavesOutNotesWithoutASource) {
  add_notes();
  auto lock = db_->lock();
  // Lets notes be inserted under sources that do not exist. SQLite ignores this setting inside a
  // transaction, and turning it on again does not check rows already there.
  run_sql(*lock, "PRAGMA foreign_keys = OFF");
  add_doc(*lock, "gone-a", "aaa-gone", DocSpec{});
  add_doc(*lock, "gone-z1", "zzz-gone", DocSpec{});
  add_doc(*lock, "gone-z2", "zzz-gone", DocSpec{.deleted_at = 7});
  add_doc(*lock, "gone-mid", "recorder-gone", DocSpec{.deleted_at = 7});
  run_sql(*lock, "PRAGMA foreign_keys = ON");
  struct Case {
    TrashScope scope;
    int64_t expected;
  };
  // The four notes without a source, two live and two trashed, must not change any of the three
  // counts.
  for (auto [scope, expected] : {Case{TrashScope::Live, 61}, Case{TrashScope::Trashed, 2},
                                 Case{TrashScope::Both, 63}}) {
    LibraryFilter whole;
    whole.trash = scope;
    EXPECT_EQ(count_documents_where(*lock, whole).value(), expected) << to_text(scope);
    // The same scope through the general query, which joins every row.
    LibraryFilter joined = whole;
    // Naming all three modalities excludes no note, but it takes the count off the short way for a
    // whole scope.
    joined.modalities = {Modality::Audio, Modality::Ink, Modality::Text};
    EXPECT_EQ(count_documents_where(*lock, joined).value(), expected) << to_text(scope);
  }
}

}  // namespace
}  // namespace bm::store
