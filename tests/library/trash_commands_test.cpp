// The Trash commands and the storage sweep on a real archive and media
// folder: trash times, deleting only what is in the Trash, notes restored
// before emptying, and which files of the media folder the sweep may take.
#include "library/trash_commands.h"

#include <unistd.h>

#include "core/clock.h"
#include "core/json.h"
#include "tests/library/purge_fixture.h"

namespace bm::library {
namespace {

namespace fs = std::filesystem;
using testing::add_doc;
using testing::add_source;
using testing::sha_of;

class Trash : public testing::PurgeArchive {
 protected:
  void SetUp() override {
    PurgeArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }
};

TEST_F(Trash, TrashRenewsItsTimeRestoreClearsItAndTheCountsFollow) {
  doc("a", "rec");
  doc("b", "rec", {.deleted_at = 5});
  std::vector<std::string> both = {"a", "b", "nobody"};
  int64_t before = unix_millis_now();
  ASSERT_TRUE(document_trash(*db_, both));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE deleted_at >= " + std::to_string(before) +
                  " AND updated_at = deleted_at"),
            2);
  EXPECT_EQ(text("SELECT v FROM meta WHERE k = 'doc_count'"), "0");
  std::vector<std::string> one = {"b"};
  ASSERT_TRUE(document_restore(*db_, one));
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents WHERE deleted_at IS NULL"), "b");
  EXPECT_EQ(text("SELECT v FROM meta WHERE k = 'doc_count'"), "1");
}

TEST_F(Trash, DeleteForeverTakesOnlyTrashedNotesAndWarnsAboutTheRest) {
  store::testing::LogCapture log("brindlemoor.library=warn");
  doc("live", "rec");
  doc("gone", "rec", {.deleted_at = 5});
  media_of("gone", sha_of('a'), "m4a");
  put_blob(sha_of('a'), "m4a", 12);
  std::vector<std::string> ids = {"live", "gone", "gone"};
  auto report = delete_forever(*db_, media_, ids);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (DeleteReport{.documents = 1, .blobs = 1, .bytes = 12, .blobs_kept = 0}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents"), "live");
  EXPECT_TRUE(log.has("Delete Forever was asked for notes that are not in the trash; skipping them asked=3 in_trash=1"))
      << log.text();
  auto none = delete_forever(*db_, media_, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, DeleteReport{});
}

TEST_F(Trash, EmptyingTakesWhatIsInTheTrashAtThatMoment) {
  auto empty = trash_empty(*db_, media_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(delete_report_to_json(*empty).dump(), R"({"documents":0,"blobs":0,"bytes":0,"blobsKept":0})");

  doc("a", "rec");
  doc("b", "rec");
  ASSERT_TRUE(document_trash(*db_, std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(document_restore(*db_, std::vector<std::string>{"b"}));
  auto report = trash_empty(*db_, media_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->documents, 1u);
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents"), "b");
}

TEST_F(Trash, SweepRemovesOnlyUnreferencedStoreFilesOldEnoughAndFollowsNoLink) {
  doc("live", "rec");
  doc("trashed", "rec", {.deleted_at = 5});
  media_of("live", sha_of('a'), "m4a");
  media_of("trashed", sha_of('b'), "pdf");
  // A stored hash text with a dot shows the split at the last dot.
  sql("UPDATE documents SET peaks_sha = 'a.b' WHERE id = 'live'");
  sql("UPDATE documents SET peaks_sha = NULL, narration_sha = 'x.y' WHERE id = 'trashed'");
  put_blob(sha_of('a'), "m4a", 1);
  put_blob(sha_of('b'), "pdf", 2);
  put_file(media_ / "zz" / "a.b.bmpk", 3);  // kept: ("a.b", "bmpk")
  put_file(media_ / "zz" / "x.y.wav", 3);   // kept: ("x.y", "wav")
  put_blob(sha_of('c'), "png", 40);               // unreferenced, old: removed
  put_blob(sha_of('d'), "png", 50, true);         // unreferenced, young: left
  put_blob(sha_of('a'), "wav", 60);               // same hash, other extension: removed
  put_file(media_ / "zz" / "noextension", 7);     // no dot: left
  put_file(media_ / "zz" / "short.png", 7);       // not a full hash: left
  put_file(media_ / "top-level.m4a", 7);          // top-level files are the store's: left
  put_file(media_ / ".incoming-0b3e2f8a-3c1d-4e5f-8a9b-0c1d2e3f4a5b", 8);               // old debris: removed
  put_file(media_ / ".incoming-1b3e2f8a-3c1d-4e5f-8a9b-0c1d2e3f4a5b", 9, true);         // in flight: left
  put_file(media_ / "ee" / (sha_of('e') + "-0b3e2f8a-3c1d-4e5f-8a9b-0c1d2e3f4a5b.tmp-incoming"), 10);  // removed
  // Links: a valid unreferenced name that is a link, and a linked subfolder.
  store::testing::TempDir outside;
  put_file(outside.path() / (sha_of('f') + ".png"), 11);
  fs::create_directories(media_ / "ff");
  fs::create_symlink(outside.path() / (sha_of('f') + ".png"), media_ / "ff" / (sha_of('f') + ".png"));
  testing::set_age(media_ / "ff" / (sha_of('f') + ".png"), 2 * 3600);
  fs::create_directory_symlink(outside.path(), media_ / "11");

  auto report = storage_sweep(*db_, media_, unix_millis_now());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (DeleteReport{.documents = 0, .blobs = 4, .bytes = 40 + 60 + 8 + 10, .blobs_kept = 4}));
  EXPECT_TRUE(blob_exists(sha_of('a'), "m4a"));
  EXPECT_TRUE(blob_exists(sha_of('b'), "pdf"));
  EXPECT_FALSE(blob_exists(sha_of('c'), "png"));
  EXPECT_TRUE(blob_exists(sha_of('d'), "png"));
  EXPECT_FALSE(blob_exists(sha_of('a'), "wav"));
  for (const char* left : {"zz/noextension", "zz/short.png", "top-level.m4a",
                           ".incoming-1b3e2f8a-3c1d-4e5f-8a9b-0c1d2e3f4a5b", "zz/a.b.bmpk", "zz/x.y.wav"})
    EXPECT_TRUE(fs::exists(media_ / left)) << left;
  EXPECT_FALSE(fs::exists(media_ / ".incoming-0b3e2f8a-3c1d-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_TRUE(fs::is_symlink(media_ / "ff" / (sha_of('f') + ".png")));
  EXPECT_TRUE(fs::exists(outside.path() / (sha_of('f') + ".png")));

  // With no row left at all every old store file of the subfolders goes.
  sql("DELETE FROM documents");
  auto all = storage_sweep(*db_, media_, unix_millis_now());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->blobs, 2u);
  EXPECT_TRUE(blob_exists(sha_of('d'), "png"));
}

TEST_F(Trash, SweepOfAMissingMediaFolderAnswersTheSnapshotReport) {
  fs::remove_all(media_);
  auto report = storage_sweep(*db_, media_, unix_millis_now());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, DeleteReport{});
}

}  // namespace
}  // namespace bm::library
