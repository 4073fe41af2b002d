// The purge on a real archive and media folder: which files go and how they
// are counted, what goes with the rows (jobs, cursors, indexed revisions),
// the window between the phases, failures that must touch no file, and
// hostile entries that are never followed or unlinked.
#include "library/purge.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "search/vector_store.h"
#include "store/media_store.h"
#include "tests/library/purge_fixture.h"

namespace bm::library {
namespace {

namespace fs = std::filesystem;
using testing::add_doc;
using testing::add_source;
using testing::sha_of;

class Purge : public testing::PurgeArchive {
 protected:
  Result<DeleteReport> purge(std::vector<std::string> ids) { return purge_in_transaction(*db_, media_, ids); }
  // Phase 1 in a committed transaction of its own.
  PurgePlan phase_one(std::vector<std::string> ids) {
    auto lock = db_->lock();
    auto tx = lock->begin();
    EXPECT_TRUE(tx);
    auto plan = purge_documents(*lock, ids);
    EXPECT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(tx->commit());
    return plan.value_or(PurgePlan{});
  }
};

TEST_F(Purge, CountsSharedMissingAndNullExtensionBlobsAndTakesEverythingHangingOnTheRows) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
    add_source(*lock, "tab", "inq");
    add_source(*lock, "other", "plaud");
  }
  sql("UPDATE sources SET cursor = 'page-9'");
  doc("keep", "rec");
  doc("p1", "rec", {.deleted_at = 5});
  doc("p2", "tab");
  doc("p3", "tab");
  doc("p4", "rec");
  doc("o", "other");
  const auto shared_kept = sha_of('a'), shared_inside = sha_of('b'), no_ext = sha_of('c'),
             missing = sha_of('d'), wave = sha_of('e'), strokes = sha_of('f');
  media_of("keep", shared_kept, "m4a");
  media_of("p1", shared_kept, "m4a");
  media_of("p2", shared_inside, "pdf");
  media_of("p3", shared_inside, "pdf");
  media_of("p4", no_ext, std::nullopt);
  sql_with("UPDATE documents SET peaks_sha = ?1, narration_sha = ?2 WHERE id = 'p1'", wave, missing);
  // The same hash under another extension is another blob, used by the kept note.
  sql_with("UPDATE documents SET narration_sha = ?1 WHERE id = 'keep'", wave);
  page_of("p2", 1, sha_of('1'), "png", strokes);
  page_of("p3", 1, sha_of('1'), "png");
  put_blob(shared_kept, "m4a", 100);
  put_blob(shared_inside, "pdf", 200);
  put_blob(no_ext, "bin", 300);
  put_blob(wave, "bmpk", 40);
  put_blob(wave, "wav", 50);
  put_blob(sha_of('1'), "png", 60);
  put_blob(strokes, "rm", 70);
  for (const char* state : {"queued", "running", "failed", "done"})
    sql_with("INSERT INTO jobs (id, kind, state, doc_id, label, created_at) VALUES (?1, 'transcribe', ?1, 'p2', '', 0)",
             std::string(state));
  sql("INSERT INTO jobs (id, kind, state, doc_id, label, created_at) VALUES ('k', 'fetch', 'queued', 'keep', '', 0)");
  sql("INSERT INTO meta (k, v) VALUES ('indexed_revision:p1', '3'), ('indexed_revision:keep', '2')");
  sql("INSERT INTO segments (doc_id, ord, text) VALUES ('p1', 0, 'gone'), ('keep', 0, 'stays')");

  auto report = purge({"p1", "p2", "p3", "p4", "nobody"});
  ASSERT_TRUE(report) << report.error().message();
  // Blobs: a.m4a (kept), b.pdf, c.bin, e.bmpk, d.wav (missing), 1.png, f.rm.
  EXPECT_EQ(*report, (DeleteReport{.documents = 4, .blobs = 6, .bytes = 200 + 300 + 40 + 60 + 70, .blobs_kept = 1}));
  EXPECT_EQ(delete_report_to_json(*report).dump(),
            R"({"documents":4,"blobs":6,"bytes":670,"blobsKept":1})");
  EXPECT_TRUE(blob_exists(shared_kept, "m4a"));
  EXPECT_TRUE(blob_exists(wave, "wav"));
  for (auto [sha, ext] : std::vector<BlobKey>{{shared_inside, "pdf"}, {no_ext, "bin"}, {wave, "bmpk"},
                                              {sha_of('1'), "png"}, {strokes, "rm"}})
    EXPECT_FALSE(blob_exists(sha, ext)) << sha << "." << ext;

  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  // Both sources that held a purged note re-list from the start, "rec" too
  // although it keeps a note; the untouched source keeps its cursor.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || ifnull(cursor, 'NULL'), ',') FROM "
                 "(SELECT id, cursor FROM sources WHERE id IN ('rec','tab','other') ORDER BY id)"),
            "other=page-9,rec=NULL,tab=NULL");
  EXPECT_EQ(text("SELECT group_concat(k) FROM meta WHERE k LIKE 'indexed_revision:%'"), "indexed_revision:keep");
  EXPECT_EQ(text("SELECT v FROM meta WHERE k = 'doc_count'"), "2");
  EXPECT_EQ(text("SELECT v FROM meta WHERE k = 'segment_count'"), "1");
}

TEST_F(Purge, EmptyAndUnknownListsRemoveNothing) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }
  doc("a", "rec");
  auto empty = purge({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DeleteReport{});
  auto unknown = purge({"x", "y"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, DeleteReport{});
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
}

TEST_F(Purge, ListsLongerThanOneBatchRunInTheOneTransaction) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
    auto tx = lock->begin();
    for (int i = 0; i < 1234; ++i) add_doc(*lock, "n" + std::to_string(i), "rec");
    ASSERT_TRUE(tx->commit());
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) ids.push_back("n" + std::to_string(i));
  auto report = purge(ids);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 1234u);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

// The purged notes' vectors go from both stores and a kept note's stay, on
// the path by chunk id and, past its bound, on the windowed prune.
TEST_F(Purge, ThePurgedNotesVectorsGoAndTheOthersStay) {
  for (size_t purged_chunks : {size_t{3}, kVectorsDeletedById + 1}) {
    SCOPED_TRACE(purged_chunks);
    {
      auto lock = db_->lock();
      ASSERT_TRUE(lock->exec("DELETE FROM documents; DELETE FROM sources; DELETE FROM vec_chunks; "
                             "DELETE FROM chunk_vec_blob"));
      add_source(*lock, "rec", "recorder");
      add_doc(*lock, "gone", "rec");
      add_doc(*lock, "kept", "rec");
      auto tx = lock->begin();
      ASSERT_TRUE(tx);
      std::vector<float> v(384, 0.0f);
      v[0] = 1.0f;
      for (size_t i = 0; i <= purged_chunks; ++i) {
        const char* doc_id = i == purged_chunks ? "kept" : "gone";
        store::testing::run_sql(*lock, "INSERT INTO chunks (doc_id, seg_lo, seg_hi, text) VALUES (?1, ?2, ?2, 'words')", doc_id,
                static_cast<int64_t>(i));
        ASSERT_TRUE(search::store_chunk_vector(*lock, lock->last_insert_rowid(), v, 384));
      }
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(purge({"gone"}));
    for (const char* store : {"vec_chunks", "chunk_vec_blob"}) {
      SCOPED_TRACE(store);
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", store)), 1);
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE chunk_id IN (SELECT id FROM chunks "
                                  "WHERE doc_id = 'kept')", store)), 1);
    }
  }
}

TEST_F(Purge, AFileThatGainsAReferenceOrIsYoungBetweenThePhasesStays) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }
  const auto regained = sha_of('a'), young = sha_of('b'), stored_again = sha_of('c'), plain = sha_of('d');
  doc("p", "rec");
  media_of("p", regained, "m4a");
  page_of("p", 1, young, "png");
  page_of("p", 2, plain, "png");
  put_blob(regained, "m4a", 10);
  put_blob(young, "png", 20, /*young=*/true);
  put_blob(plain, "png", 30);

  // The writer's bytes hash to this name; it exists aged, and the writer finds it already stored.
  const std::string bytes = "stored again by a writer";
  auto stored_sha = store::store_media_bytes(media_, bytes, "wav");
  ASSERT_TRUE(stored_sha);
  testing::set_age(stored_sha->path, 2 * 3600);
  sql_with("UPDATE documents SET narration_sha = ?1 WHERE id = 'p'", stored_sha->sha);

  PurgePlan plan = phase_one({"p"});
  ASSERT_EQ(plan.delete_list.size(), 4u);
  // In the gap: another note now uses the first blob, and a writer stores the
  // narration's bytes again (which renews the file) before recording its row.
  doc("new", "rec");
  media_of("new", regained, "m4a");
  ASSERT_TRUE(store::store_media_bytes(media_, bytes, "wav"));

  auto report = remove_purged_blobs(*db_, media_, plan, unix_millis_now());
  ASSERT_TRUE(report) << report.error().message();
  // Kept: the blob in use again, the young page and the renewed narration.
  EXPECT_EQ(*report, (DeleteReport{.documents = 1, .blobs = 1, .bytes = 30, .blobs_kept = 3}));
  EXPECT_TRUE(blob_exists(regained, "m4a"));
  EXPECT_TRUE(blob_exists(young, "png"));
  EXPECT_TRUE(fs::exists(stored_sha->path));
  EXPECT_FALSE(blob_exists(plain, "png"));
}

TEST_F(Purge, AFailingStatementOrCommitRollsBackAndTouchesNoFile) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }
  doc("p", "rec");
  media_of("p", sha_of('a'), "m4a");
  put_blob(sha_of('a'), "m4a", 10);

  // A statement of phase 1 fails.
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
  auto failed = purge({"p"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database: kept by test");
  sql("DROP TRIGGER no_delete");

  // The commit fails: a deferred reference to the purged note is checked only there.
  sql("CREATE TABLE holds (doc_id TEXT REFERENCES documents(id) DEFERRABLE INITIALLY DEFERRED)");
  sql("INSERT INTO holds VALUES ('p')");
  auto commit_failed = purge({"p"});
  ASSERT_FALSE(commit_failed);
  EXPECT_NE(commit_failed.error().message().find("FOREIGN KEY"), std::string::npos)
      << commit_failed.error().message();

  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'p'"), 1);
  EXPECT_TRUE(blob_exists(sha_of('a'), "m4a"));
  // The connection is usable and outside any transaction afterwards.
  sql("DELETE FROM holds");
  auto ok = purge({"p"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->blobs, 1u);
}

TEST_F(Purge, HostileNamesAreNeverFollowedOrUnlinked) {
  {
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }
  store::testing::TempDir outside;
  fs::path target = outside.path() / "precious.m4a";
  put_file(target, 5);
  doc("p", "rec");
  // A link where the blob should be.
  media_of("p", sha_of('a'), "m4a");
  fs::create_directories(media_ / "aa");
  fs::create_symlink(target, media_ / "aa" / (sha_of('a') + ".m4a"));
  testing::set_age(media_ / "aa" / (sha_of('a') + ".m4a"), 2 * 3600);
  // A fan-out folder that is a link to a folder elsewhere.
  page_of("p", 1, sha_of('b'), "png");
  put_file(outside.path() / (sha_of('b') + ".png"), 5);
  fs::create_directory_symlink(outside.path(), media_ / "bb");
  // Names that would leave the media folder or are not a full hash.
  page_of("p", 2, "../../../" + sha_of('c'), "png");
  page_of("p", 3, "cc", "png");
  put_blob("cc", "png", 5);
  page_of("p", 4, sha_of('d'), "../x");

  auto report = purge({"p"});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 1u);
  EXPECT_EQ(report->blobs, 0u);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(media_ / "aa" / (sha_of('a') + ".m4a")));
  EXPECT_TRUE(fs::exists(outside.path() / (sha_of('b') + ".png")));
  EXPECT_TRUE(blob_exists("cc", "png"));
}

}  // namespace
}  // namespace bm::library
