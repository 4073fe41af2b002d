// Watched folders on real folders and a real archive: one source per
// canonical folder, pausing and coming back, forgetting sightings under a
// root component by component, and the paths as the user sees them.
#include "sources/folder/watched_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ingest/ingest_job.h"
#include "sources/source_adapters.h"
#include "store/launch_upkeep.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::settings {
namespace {

namespace fs = std::filesystem;
using store::testing::add_doc;
using store::testing::add_location;
using store::testing::add_source;

class WatchedFolders : public store::testing::FreshArchive {
 protected:
  // The base class must run first. The root is made canonical because sources are stored under
  // canonical paths, and a temporary folder behind a link would never match them.
  void SetUp() override {
    FreshArchive::SetUp();
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "Notes" / "inner");
  }
  // A failed query, no row and a NULL value all come back as "<null>", so a broken query shows up
  // as a mismatch and not as a crash.
  std::string text(const std::string& q) {
    auto lock = db_->lock();
    auto v = lock->query_text(q);
    return v && *v ? **v : std::string("<null>");
  }
  // The coalesce is needed because joining NULL with || makes the whole SQL string NULL; an unset
  // cursor shows as "-".
  std::string row_of(const std::string& id) {
    return text("SELECT kind || '|' || enabled || '|' || display_name || '|' || config || '|' || "
                "coalesce(cursor, '-') FROM sources WHERE id = '" + id + "'");
  }
  // Sorted by path, so expected lists must be in that order too: "/a/b/x.m4a" comes before
  // "/a/bc/z.txt" because a slash sorts before c.
  std::vector<std::string> locations() {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT path FROM document_locations ORDER BY path");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  }
  std::unique_ptr<ingest::SourceRegistry> registry() {
    return std::make_unique<ingest::SourceRegistry>(db_, tmp_ / "media", sources::build_source_adapters());
  }
  fs::path root_;
};

TEST_F(WatchedFolders, OneSourcePerCanonicalFolderMadeOnceAndFoundThroughALink) {
  const std::string notes = (root_ / "Notes").string();
  fs::create_directory_symlink(root_ / "Notes", root_ / "link");
  auto reg = registry();

  // The trailing slash must not reach the id, which is worked out below from the path without it.
  auto first = import_folder(*reg, notes + "/");
  ASSERT_TRUE(first) << first.error().message();
  const std::string id = store::folder_source_id(notes);
  EXPECT_EQ(row_of(id), "local-folder|1|Notes|{\"path\":\"" + notes + "\"}|-");

  // Resolves to Notes again: the link leads there, and "inner/.." steps in and back out.
  auto again = import_folder(*reg, (root_ / "link" / "inner" / "..").string());
  ASSERT_TRUE(again) << again.error().message();
  // Each call returns a value of its own and queues another sync, so there are two jobs in the
  // end, both for the one source.
  EXPECT_NE(*again, *first);
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 1);
  EXPECT_EQ(text("SELECT group_concat(DISTINCT source_id) FROM jobs WHERE kind = 'sync'"), id);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 2);

  // A file or nothing at all is no folder, and nothing is made.
  std::ofstream(root_ / "file.txt") << "x";
  for (const auto& bad : {(root_ / "file.txt").string(), (root_ / "absent").string()}) {
    auto refused = import_folder(*reg, bad);
    ASSERT_FALSE(refused);
    // The message repeats the path as it was given, since a path that does not exist has no
    // canonical form to show.
    EXPECT_EQ(refused.error().message(), "not found: no such folder: " + bad);
  }
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 1);

  // Forgetting through the link finds the same source.
  ASSERT_TRUE(import_folder_forget(*db_, (root_ / "link").string()));
  EXPECT_EQ(text("SELECT enabled FROM sources WHERE id = '" + id + "'"), "0");
}

TEST_F(WatchedFolders, AFolderWhoseRealPathIsNotUtf8IsRefusedUpFront) {
  // The literal is split because d is a hex digit and would be taken into the escape. The byte FF
  // never occurs in valid UTF-8.
  fs::create_directories(root_ / "b\xFF" "d");
  fs::create_directory_symlink(root_ / "b\xFF" "d", root_ / "plain-link");
  auto reg = registry();
  const std::string want = "The folder " + (root_ / "b\xEF\xBF\xBD" "d").string() +
                           " has a name that is not valid UTF-8 text, so it cannot be watched. Rename it and add "
                           "it again.";
  // The link's own name is plain ASCII, but the check is made on the folder it resolves to, so
  // both paths give the same message naming the real folder.
  for (const auto& path : {(root_ / "b\xFF" "d").string(), (root_ / "plain-link").string()}) {
    auto refused = import_folder(*reg, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), want);
  }
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(WatchedFolders, APausedFolderComesBackReadFromTheStartAndAWatchedOneKeepsItsCursor) {
  const std::string notes = (root_ / "Notes").string();
  auto id = ensure_folder_source(*db_, notes);
  ASSERT_TRUE(id) << id.error().message();
  // Gives the row a cursor and a name that no code here would choose, so the checks below can tell
  // a kept value from a rewritten one.
  exec("UPDATE sources SET cursor = 'c1', display_name = 'Mine' WHERE id = '" + *id + "'");

  ASSERT_TRUE(ensure_folder_source(*db_, notes));
  EXPECT_EQ(row_of(*id), "local-folder|1|Mine|{\"path\":\"" + notes + "\"}|c1");

  ASSERT_TRUE(import_folder_forget(*db_, notes));
  // Pausing changes only the enabled flag. The cursor is still there and is cleared when the
  // folder comes back, while the user's name for it survives both steps.
  EXPECT_EQ(row_of(*id), "local-folder|0|Mine|{\"path\":\"" + notes + "\"}|c1");
  ASSERT_TRUE(ensure_folder_source(*db_, notes));
  EXPECT_EQ(row_of(*id), "local-folder|1|Mine|{\"path\":\"" + notes + "\"}|-");
}

TEST_F(WatchedFolders, ForgetUnderGoesByWholeComponentsAndKeepsWhatAnotherRootCovers) {
  {
    auto lock = db_->lock();
    add_source(*lock, "s", "local-folder");
    add_doc(*lock, "d", "s");
    // Each path tests one edge of the match under "/a/b": two lie beneath it, "/a/bc" only shares
    // its leading letters, "/a/b" is the root itself, and "/q/a/b" has the same components further
    // in.
    for (const char* p : {"/a/b/x.m4a", "/a/b/c/y.pdf", "/a/bc/z.txt", "/a/b", "/q/a/b/w.txt"})
      add_location(*lock, p, "d", "s");
  }
  struct Case {
    const char* root;
    std::vector<std::string> others;
    int64_t removed;
    std::vector<std::string> left;
  };
  // With "/a/b/c/" as another root, y.pdf is still covered and only x.m4a goes, so one is removed.
  // With "/a" as the other root everything is covered and nothing goes; "/a/bc" alone would
  // protect neither. Trailing slashes on either side make no difference.
  const std::vector<Case> cases = {
      {"/a/b", {}, 2, {"/a/b", "/a/bc/z.txt", "/q/a/b/w.txt"}},
      {"/a/b//", {}, 2, {"/a/b", "/a/bc/z.txt", "/q/a/b/w.txt"}},
      {"/a/b", {"/a/b/c/"}, 1, {"/a/b", "/a/b/c/y.pdf", "/a/bc/z.txt", "/q/a/b/w.txt"}},
      {"/a/b", {"/a/bc", "/a"}, 0, {"/a/b", "/a/b/c/y.pdf", "/a/b/x.m4a", "/a/bc/z.txt", "/q/a/b/w.txt"}},
  };
  for (const auto& c : cases) {
    // Every case starts from the same five sightings: the savepoint is rolled back after each one.
    // ROLLBACK TO leaves the savepoint open, so RELEASE has to follow it.
    exec("SAVEPOINT t");
    {
      // Held only for this block, because locations() takes the lock itself.
      auto lock = db_->lock();
      auto removed = forget_under(*lock, c.root, c.others);
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(*removed, c.removed) << c.root;
    }
    EXPECT_EQ(locations(), c.left) << c.root;
    exec("ROLLBACK TO t; RELEASE t");
  }
}

TEST_F(WatchedFolders, ForgettingAWatchedFolderPausesItAndKeepsItsNotesAndOtherFoldersSightings) {
  const std::string notes = (root_ / "Notes").string();
  const std::string inner = (root_ / "Notes" / "inner").string();
  auto outer_id = ensure_folder_source(*db_, notes);
  auto inner_id = ensure_folder_source(*db_, inner);
  ASSERT_TRUE(outer_id && inner_id);
  {
    auto lock = db_->lock();
    add_doc(*lock, "d1", *outer_id);
    add_doc(*lock, "d2", *inner_id);
    add_location(*lock, notes + "/a.txt", "d1", *outer_id);
    // This path lies under Notes as well as under inner. Forgetting Notes must leave it alone,
    // because inner is still watched.
    add_location(*lock, inner + "/b.txt", "d2", *inner_id);
  }
  // Not watched (never, or no longer): nothing happens.
  ASSERT_TRUE(import_folder_forget(*db_, (root_ / "elsewhere").string()));
  ASSERT_TRUE(import_folder_forget(*db_, notes));
  EXPECT_EQ(locations(), std::vector<std::string>{inner + "/b.txt"});
  EXPECT_EQ(text("SELECT enabled FROM sources WHERE id = '" + *outer_id + "'"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(text("SELECT enabled FROM sources WHERE id = '" + *inner_id + "'"), "1");
  // Forgetting it again finds it paused and touches nothing.
  {
    auto lock = db_->lock();
    // A sighting under a folder that is already paused. If the second forget did its work again
    // instead of stopping at the paused source, this row would disappear.
    add_location(*lock, notes + "/late.txt", "d1", *outer_id);
  }
  ASSERT_TRUE(import_folder_forget(*db_, notes));
  EXPECT_EQ(locations(), (std::vector<std::string>{inner + "/b.txt", notes + "/late.txt"}));
}

TEST_F(WatchedFolders, PathsShowUnderHomeAsTilde) {
  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  // Trailing slashes on the home folder are dropped before comparing, and the match must end at a
  // component, so "/Users/owners" is not under "/Users/owner". A home that is empty, or nothing
  // but slashes, shortens nothing; otherwise any absolute path would seem to lie under it.
  for (const Case& c : {Case{"/Users/owner/Notes", "/Users/owner", "~/Notes"},
                        Case{"/Users/owner", "/Users/owner", "~"},
                        Case{"/Users/owner", "/Users/owner///", "~"},
                        Case{"/Users/owners/Notes", "/Users/owner", "/Users/owners/Notes"},
                        Case{"/Users/owner/Notes", "", "/Users/owner/Notes"},
                        Case{"/Users/owner/Notes", "//", "/Users/owner/Notes"}})
    EXPECT_EQ(home_display_path(c.path, c.home), c.shown) << c.path << " under " << c.home;
}

TEST_F(WatchedFolders, ListsShowWatchedOrAllFoldersAndWhereANoteWasSeen) {
  const std::string notes = (root_ / "Notes").string();
  const std::string inner = (root_ / "Notes" / "inner").string();
  fs::create_directories(root_ / "Gone");
  auto outer_id = ensure_folder_source(*db_, notes);
  auto inner_id = ensure_folder_source(*db_, inner);
  auto gone_id = ensure_folder_source(*db_, (root_ / "Gone").string());
  ASSERT_TRUE(outer_id && inner_id && gone_id);
  // Removed from disk only after it became a source: the folder stays listed, with present false,
  // since watching and existing are separate facts.
  fs::remove(root_ / "Gone");
  ASSERT_TRUE(import_folder_forget(*db_, notes));

  const std::string home = root_.string();
  auto watched = import_folders_list(*db_, false, home);
  ASSERT_TRUE(watched) << watched.error().message();
  // The expected text is parsed and dumped again so that both sides are compared in the same
  // serialized form.
  EXPECT_EQ(watched->dump(), Json::parse(R"([{"path":")" + (root_ / "Gone").string() +
                                         R"(","displayPath":"~/Gone","present":false},{"path":")" + inner +
                                         R"(","displayPath":"~/Notes/inner","present":true}])")
                                 .dump());
  auto all = import_folders_list(*db_, true, home);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Notes was paused above, so it is missing from the first list and appears only when all folders
  // are asked for, between Gone and Notes/inner.
  EXPECT_EQ((*all)[1]["path"], notes);

  // Only this file really exists. The copy recorded below is never written, so it is reported with
  // present false.
  std::ofstream(inner + "/b.txt") << "b";
  {
    auto lock = db_->lock();
    add_doc(*lock, "d", *inner_id);
    add_location(*lock, inner + "/b.txt", "d", *inner_id, 20);
    add_location(*lock, notes + "/copy.txt", "d", *outer_id, 10);
  }
  auto seen = document_locations(*db_, "d", home);
  ASSERT_TRUE(seen) << seen.error().message();
  // The folders follow from where the path lies, not from the source that recorded it: b.txt was
  // recorded for inner alone, yet it also names Notes, nearest folder first. Notes is named even
  // though it is paused.
  EXPECT_EQ(seen->dump(), Json::parse(R"([{"path":")" + notes + R"(/copy.txt","displayPath":"~/Notes/copy.txt",)"
                                      R"("folders":["Notes"],"present":false},{"path":")" + inner +
                                      R"(/b.txt","displayPath":"~/Notes/inner/b.txt","folders":["inner","Notes"],)"
                                      R"("present":true}])")
                              .dump());
  // An unknown note is not an error; it gives an empty array.
  auto nothing = document_locations(*db_, "no such note", home);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->dump(), "[]");
}

}  // namespace
}  // namespace bm::settings
