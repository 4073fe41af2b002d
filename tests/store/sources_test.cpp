#include "store/sources.h"

#include <algorithm>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_location;
using testing::add_source;
using testing::count_rows;
using testing::DocSpec;
using testing::exec_or_throw;
using testing::run_sql;

using Sources = testing::FreshArchive;

const Source* find(const std::vector<Source>& all, const std::string& id) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Source& s) { return s.id == id; });
  return it == all.end() ? nullptr : &*it;
}

TEST_F(Sources, RowsReadForgivinglyWithLiveCounts) {
  auto lock = db_->lock();
  add_source(*lock, "hi-dock", "hi-dock");
  add_source(*lock, "local-folder:aaaaaaaaaaaaaaaa", "local-folder", R"({"path":"/Users/a/Notes/"})");
  add_source(*lock, "local-folder:bbbbbbbbbbbbbbbb", "local-folder", "not json");
  add_source(*lock, "odd", "Plaud", "{}x");
  add_source(*lock, "arr", "inq", "[1,2]");
  run_sql(*lock, "UPDATE sources SET sync_status = 'paused', cursor = 'c1', last_sync_at = 7 WHERE id = 'odd'");
  run_sql(*lock, "UPDATE sources SET sync_status = 'failed', last_error = 'boom' WHERE id = 'arr'");

  // The HiDock owns three notes: one under the folder, one in a sibling
  // folder whose name starts the same, one trashed under the folder.
  add_doc(*lock, "in", "hi-dock");
  add_doc(*lock, "sibling", "hi-dock");
  add_doc(*lock, "trashed", "hi-dock", DocSpec{.deleted_at = 5});
  add_location(*lock, "/Users/a/Notes/x.m4a", "in", "local-folder:aaaaaaaaaaaaaaaa");
  add_location(*lock, "/Users/a/Notes2/x.m4a", "sibling", "local-folder:aaaaaaaaaaaaaaaa");
  add_location(*lock, "/Users/a/Notes/y.m4a", "trashed", "local-folder:aaaaaaaaaaaaaaaa");
  // The folder with a broken config counts only what it owns.
  add_doc(*lock, "own", "local-folder:bbbbbbbbbbbbbbbb");
  add_location(*lock, "/Users/b/own.m4a", "own", "local-folder:bbbbbbbbbbbbbbbb");

  auto all = list_source_rows(*lock);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> kinds;
  for (const auto& s : *all) kinds.push_back(s.id == "odd" ? "Plaud" : std::string(to_text(s.kind)));
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end())) << "ordered by kind text";

  EXPECT_EQ(find(*all, "hi-dock")->document_count, 2);
  EXPECT_EQ(find(*all, "local-folder:aaaaaaaaaaaaaaaa")->document_count, 1);
  EXPECT_EQ(find(*all, "local-folder:bbbbbbbbbbbbbbbb")->document_count, 1);

  const Source* odd = find(*all, "odd");
  EXPECT_EQ(odd->kind, SourceKind::LocalFolder);
  EXPECT_EQ(odd->config, Json::object());
  EXPECT_EQ(odd->sync_status, SyncStatus::Never);
  EXPECT_EQ(odd->cursor, "c1");
  EXPECT_EQ(odd->last_sync_at, 7);
  EXPECT_EQ(find(*all, "arr")->config, Json::parse("[1,2]"));
  EXPECT_EQ(find(*all, "local-folder:bbbbbbbbbbbbbbbb")->config, Json::object());

  auto arr = get_source(*lock, "arr");
  ASSERT_TRUE(arr);
  EXPECT_EQ(json_text(source_to_json(*arr)),
            R"({"id":"arr","kind":"inq","enabled":false,"cursor":null,"lastSyncAt":null,)"
            R"("displayName":"arr","config":[1,2],"cloudTranscribe":false,"cloudAnswer":false,)"
            R"("cloudNarrate":false,"ownServerAnswer":false,"ownServerTranscribe":false,)"
            R"("ownServerEmbed":false,"cloudEmbed":false,"syncStatus":"failed","lastError":"boom",)"
            R"("documentCount":0})");

  auto folders = sources_of_kind(*lock, SourceKind::LocalFolder);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].id, "local-folder:aaaaaaaaaaaaaaaa");
  EXPECT_EQ((*folders)[0].document_count, 0);
}

// Each live document once: owned and found under the folder, found under it
// twice, paths that only share the folder's name as a prefix, the root as a
// folder, a path that is not text, and a source the folder does not own.
TEST_F(Sources, FolderCountsTakeEachLiveDocumentOnce) {
  auto lock = db_->lock();
  add_source(*lock, "plaud", "plaud");
  add_source(*lock, "notes", "local-folder", R"({"path":"/m/Notes"})");
  add_source(*lock, "root", "local-folder", R"({"path":"///"})");
  add_source(*lock, "numeric", "local-folder", R"({"path":5})");
  add_source(*lock, "plain", "recorder", R"({"path":"/m/Notes"})");

  add_doc(*lock, "own-and-under", "notes");
  add_location(*lock, "/m/Notes/a.m4a", "own-and-under", "notes");
  add_doc(*lock, "own-elsewhere", "notes");
  add_doc(*lock, "twice", "plaud");
  add_location(*lock, "/m/Notes/b.m4a", "twice", "notes");
  add_location(*lock, "/m/Notes/sub/b.m4a", "twice", "notes");
  add_doc(*lock, "accented", "plaud");
  add_location(*lock, "/m/Notes/\u00E9t\u00E9.m4a", "accented", "notes");
  add_doc(*lock, "zero", "plaud");
  add_location(*lock, "/m/Notes0/c.m4a", "zero", "notes");
  add_doc(*lock, "dot", "plaud");
  add_location(*lock, "/m/Notes.old/d.m4a", "dot", "notes");
  add_doc(*lock, "bare", "plaud");
  add_location(*lock, "/m/Notes", "bare", "notes");
  add_doc(*lock, "binned", "plaud", DocSpec{.deleted_at = 9});
  add_location(*lock, "/m/Notes/e.m4a", "binned", "notes");
  add_doc(*lock, "binned-own", "notes", DocSpec{.deleted_at = 9});
  add_doc(*lock, "binned-before-1970", "plaud", DocSpec{.deleted_at = -3});
  add_doc(*lock, "five", "plaud");
  add_location(*lock, "5/f.m4a", "five", "numeric");

  auto all = list_source_rows(*lock);
  ASSERT_TRUE(all) << all.error().message();
  const std::pair<const char*, int64_t> expected[] = {
      {"notes", 4},    // own-and-under, own-elsewhere, twice, accented
      {"root", 6},     // every live document with an absolute path
      {"numeric", 1},  // the path 5 read as the text "5"
      {"plain", 0},    // not a watched folder: only its own
      {"plaud", 6},
  };
  for (const auto& [id, count] : expected) {
    EXPECT_EQ(find(*all, id)->document_count, count) << id;
    EXPECT_EQ(get_source(*lock, id)->document_count, count) << id;
  }

  // A folder holding more files than the archive has notes of other sources
  // is counted from those notes instead of from its files: the same answer.
  for (int i = 0; i < 20; ++i) {
    std::string id = "file-" + std::to_string(i);
    add_doc(*lock, id, "notes");
    add_location(*lock, "/m/Notes/many/" + id + ".txt", id, "notes");
  }
  EXPECT_EQ(get_source(*lock, "notes")->document_count, 24);
  EXPECT_EQ(get_source(*lock, "root")->document_count, 26);
  EXPECT_EQ(get_source_uncounted(*lock, "notes")->document_count, 0);
}

// A folder's count of other sources' notes under it follows each way a note
// or its file changes: found again under another folder, moved to another
// source (a walk proving its folder, a source removed), a file that now holds
// another note, the trash and back, a purge, a file forgotten.
TEST_F(Sources, FolderCountsFollowEveryChangeOfANote) {
  auto lock = db_->lock();
  add_source(*lock, "a", "local-folder", R"({"path":"/a"})");
  add_source(*lock, "b", "local-folder", R"({"path":"/b/"})");
  add_source(*lock, "plaud", "plaud");
  add_doc(*lock, "a1", "a");
  add_location(*lock, "/a/1.txt", "a1", "a");
  add_doc(*lock, "b1", "b");
  add_location(*lock, "/b/1.txt", "b1", "b");
  add_doc(*lock, "p1", "plaud");

  struct Step {
    const char* what;
    const char* sql;
    int64_t a, b, plaud;
  };
  const Step steps[] = {
      {"as recorded", "", 1, 1, 1},
      {"a copy of a's note found under b", "INSERT INTO document_locations(path, doc_id, source_id, seen_at) "
                                           "VALUES ('/b/copy.txt', 'a1', 'b', 2)", 1, 2, 1},
      {"the Plaud note's file found under a", "INSERT INTO document_locations(path, doc_id, source_id, seen_at) "
                                              "VALUES ('/a/p.m4a', 'p1', 'a', 2)", 2, 2, 1},
      {"a's note moves to b", "UPDATE documents SET source_id = 'b' WHERE id = 'a1'", 2, 2, 1},
      {"b's file now holds the Plaud note", "INSERT INTO document_locations(path, doc_id, source_id, seen_at) "
                                            "VALUES ('/b/1.txt', 'p1', 'b', 3) ON CONFLICT(path) DO UPDATE "
                                            "SET doc_id = excluded.doc_id", 2, 3, 1},
      {"the Plaud note in the trash", "UPDATE documents SET deleted_at = 5 WHERE id = 'p1'", 1, 2, 0},
      {"and back", "UPDATE documents SET deleted_at = NULL WHERE id = 'p1'", 2, 3, 1},
      {"the moved note back to a", "UPDATE documents SET source_id = 'a' WHERE id = 'a1'", 2, 3, 1},
      {"a's note moves to the Plaud source", "UPDATE documents SET source_id = 'plaud' WHERE id = 'a1'", 2, 3, 2},
      {"the Plaud note purged", "DELETE FROM documents WHERE id = 'p1'", 1, 2, 1},
      {"the copy under b forgotten", "DELETE FROM document_locations WHERE path = '/b/copy.txt'", 1, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (*step.sql) run_sql(*lock, step.sql);
    auto all = list_source_rows(*lock);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(find(*all, "a")->document_count, step.a);
    EXPECT_EQ(find(*all, "b")->document_count, step.b);
    EXPECT_EQ(find(*all, "plaud")->document_count, step.plaud);
  }
}

// A folder's count reads the locations of the other sources' notes under it,
// owner by owner, and never every file under the folder or every note of the
// other sources.
TEST_F(Sources, FolderCountReadsOnlyOtherOwnersFilesUnderIt) {
  auto lock = db_->lock();
  const std::string steps = testing::query_plan(
      *lock, "SELECT (" + live_document_count_sql() + ") FROM sources s WHERE s.kind = 'local-folder'");
  EXPECT_NE(steps.find("ix_doc_locations_owner (owner_id=? AND path>? AND path<?)"), std::string::npos) << steps;
  for (const char* whole : {"SCAN l", "SCAN d", "SCAN document_locations", "SCAN documents"})
    EXPECT_EQ(steps.find(whole), std::string::npos) << whole << " in " << steps;
}

TEST_F(Sources, UnreadableRowsFailAsNotFoundOrDb) {
  auto lock = db_->lock();
  add_source(*lock, "plaud", "plaud");
  auto missing = get_source(*lock, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: source nope");

  // A text where the switch's integer belongs fails the whole row.
  run_sql(*lock, "INSERT INTO sources (id, kind, enabled, created_at) VALUES ('bad', 'plaud', 'yes', 0)");
  auto numeric = get_source(*lock, "bad");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().kind(), ErrorKind::NotFound);
  auto all = list_source_rows(*lock);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), ErrorKind::Db);
}

TEST_F(Sources, DisplayNamesAreTrimmedOrDefaulted) {
  auto lock = db_->lock();
  add_source(*lock, "hi-dock-usb", "hi-dock-usb");
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {
      {"  Desk recorder \t", "Desk recorder"},
      {"\xE3\x80\x80Kitchen\xC2\xA0", "Kitchen"},  // ideographic and no-break spaces
      {"   ", "HiDock over USB"},
      {"", "HiDock over USB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(set_source_display_name(*lock, "hi-dock-usb", c.given));
    EXPECT_EQ(get_source(*lock, "hi-dock-usb")->display_name, c.stored);
  }
  auto missing = set_source_display_name(*lock, "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: source nope");

  ASSERT_TRUE(set_source_config(*lock, "hi-dock-usb", Json::parse(R"({"b":1,"a":[true]})")));
  EXPECT_EQ(*lock->query_text("SELECT config FROM sources WHERE id = 'hi-dock-usb'"),
            R"({"b":1,"a":[true]})");
  EXPECT_TRUE(set_source_config(*lock, "nope", Json::object()));
}

TEST_F(Sources, SwitchingOnTurnsOffTheRestOfTheFamily) {
  struct Case {
    const char* turn_on;
    std::vector<std::string> on_before;
    std::vector<std::string> on_after;
    std::vector<std::string> log_lines;
  };
  const std::vector<Case> cases = {
      {"hi-dock-usb",
       {"hi-dock", "plaud"},
       {"hi-dock-usb", "plaud"},
       {"one way in at a time turned_off=hi-dock for_device=hidock"}},
      {"hi-dock",
       {"hi-dock-usb"},
       {"hi-dock"},
       {"one way in at a time turned_off=hi-dock-usb for_device=hidock"}},
      // Already off, still switched off and logged.
      {"re-markable",
       {},
       {"re-markable"},
       {"one way in at a time turned_off=re-markable-usb for_device=remarkable"}},
      // Folder sources are exempt both ways; a kind text with a capital
      // letter names no kind and never joins the plaud family.
      {"local-folder:aaaaaaaaaaaaaaaa",
       {"local-folder:bbbbbbbbbbbbbbbb", "plaud"},
       {"local-folder:aaaaaaaaaaaaaaaa", "local-folder:bbbbbbbbbbbbbbbb", "plaud"},
       {}},
      {"plaud", {"Plaud", "local-folder:aaaaaaaaaaaaaaaa"}, {"Plaud", "local-folder:aaaaaaaaaaaaaaaa", "plaud"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn_on);
    testing::TempDir dir;
    auto db = open_archive_in(dir.path());
    ASSERT_TRUE(db);
    auto lock = (*db)->lock();
    for (const char* kind : {"hi-dock", "hi-dock-usb", "re-markable", "re-markable-usb", "plaud"})
      add_source(*lock, kind, kind);
    add_source(*lock, "Plaud", "Plaud");
    add_source(*lock, "local-folder:aaaaaaaaaaaaaaaa", "local-folder");
    add_source(*lock, "local-folder:bbbbbbbbbbbbbbbb", "local-folder");
    for (const auto& id : c.on_before) run_sql(*lock, "UPDATE sources SET enabled = 1 WHERE id = ?1", id);

    testing::LogCapture log;
    ASSERT_TRUE(set_source_enabled(*lock, c.turn_on, true));
    std::vector<std::string> on;
    auto all = list_source_rows(*lock);
    ASSERT_TRUE(all);
    for (const auto& s : *all)
      if (s.enabled) on.push_back(s.id);
    std::sort(on.begin(), on.end());
    auto want = c.on_after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(on, want);
    EXPECT_EQ(log.count("one way in at a time"), c.log_lines.size());
    for (const auto& line : c.log_lines) EXPECT_EQ(log.count(line), 1u) << log.text();
  }
}

TEST_F(Sources, SwitchingOffResetsFailuresAndPurgesWaitingSyncJobs) {
  auto lock = db_->lock();
  add_source(*lock, "plaud", "plaud", "{}", true);
  add_source(*lock, "hi-dock", "hi-dock", "{}", true);
  add_source(*lock, "inq", "inq", "{}", false);
  run_sql(*lock, "UPDATE sources SET sync_status = 'failed', last_error = 'e' WHERE id IN ('plaud', 'hi-dock')");
  run_sql(*lock, "UPDATE sources SET sync_status = 'failed', last_error = 'e', last_sync_at = 9 WHERE id = 'inq'");
  const char* states[] = {"queued", "running", "done", "failed", "cancelled"};
  for (const char* source : {"plaud", "hi-dock"})
    for (const char* kind : {"sync", "fetch"})
      for (const char* state : states)
        run_sql(*lock,
                "INSERT INTO jobs (id, kind, state, source_id, label, created_at) "
                "VALUES (?1 || '-' || ?2 || '-' || ?3, ?2, ?3, ?1, '', 0)",
                source, kind, state);

  ASSERT_TRUE(set_source_enabled(*lock, "plaud", false));

  // Only plaud's queued and failed sync jobs are gone.
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM jobs"), 18);
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM jobs WHERE source_id = 'plaud' AND kind = 'sync' "
                              "AND state IN ('queued', 'failed')"),
            0);
  // Switched-off failures are cleared: never synced reads "never", synced
  // before reads "ok"; a source still on keeps its failure.
  auto plaud = get_source(*lock, "plaud");
  EXPECT_EQ(plaud->sync_status, SyncStatus::Never);
  EXPECT_EQ(plaud->last_error, std::nullopt);
  EXPECT_EQ(get_source(*lock, "inq")->sync_status, SyncStatus::Ok);
  EXPECT_EQ(get_source(*lock, "hi-dock")->sync_status, SyncStatus::Failed);
  EXPECT_EQ(get_source(*lock, "hi-dock")->last_error, "e");

  // An unknown id: off is no error and still purges; on is NotFound.
  run_sql(*lock, "INSERT INTO jobs (id, kind, state, source_id, label, created_at) "
                 "VALUES ('late', 'sync', 'queued', 'plaud', '', 0)");
  EXPECT_TRUE(set_source_enabled(*lock, "nope", false));
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM jobs WHERE id = 'late'"), 0);
  auto on = set_source_enabled(*lock, "nope", true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "not found: source nope");
}

TEST_F(Sources, ClearingFailuresOfOneSource) {
  auto lock = db_->lock();
  add_source(*lock, "a", "plaud");
  add_source(*lock, "b", "inq");
  exec_or_throw(*lock, "UPDATE sources SET sync_status = 'failed', last_error = 'x'");
  ASSERT_TRUE(clear_disabled_source_failures(*lock, std::string_view("a")));
  EXPECT_EQ(get_source(*lock, "a")->sync_status, SyncStatus::Never);
  EXPECT_EQ(get_source(*lock, "b")->sync_status, SyncStatus::Failed);
}

}  // namespace
}  // namespace bm::store
