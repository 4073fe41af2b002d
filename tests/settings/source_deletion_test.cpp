// Clearing a source on a real archive and media folder: notes held by another
// folder change owner, the rest go with their files, sightings under another
// folder stay, and a purge that fails half way leaves every row as it was.
#include "settings/source_deletion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ingest/ingest_job.h"
#include "jobs/queue.h"
#include "tests/fakes/settled_adapters.h"
#include "tests/library/purge_fixture.h"

namespace bm::settings {
namespace {

namespace fs = std::filesystem;
using library::testing::add_source;
using library::testing::sha_of;
using store::testing::add_location;

class SourceDeletion : public library::testing::PurgeArchive {
 protected:
  void SetUp() override {
    PurgeArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "plaud", "plaud", "{}", true);
    add_source(*lock, "outer", "local-folder", R"({"path":"/m/Notes/"})", true);
    add_source(*lock, "inner", "local-folder", R"({"path":"/m/Notes/work"})", true);
    add_source(*lock, "other", "local-folder", R"({"path":"/m/Other"})");
  }
  void seen(const std::string& path, const std::string& doc, const std::string& source, int64_t at) {
    auto lock = db_->lock();
    add_location(*lock, path, doc, source, at);
  }
  Result<library::DeleteReport> clear(const std::string& id) { return source_delete_notes(*db_, media_, id); }
  std::string owners() { return text("SELECT group_concat(id || '>' || source_id, ' ') FROM (SELECT * FROM documents ORDER BY id)"); }
  std::string sightings() { return text("SELECT group_concat(path, ' ') FROM (SELECT path FROM document_locations ORDER BY path)"); }
};

TEST_F(SourceDeletion, NotesAlsoInAnotherFolderAreReHomedAndTheRestPurgedWithTheirFiles) {
  doc("kept", "plaud");
  doc("gone", "plaud");
  doc("trashed", "plaud", {.deleted_at = 5});
  doc("elsewhere", "outer");
  media_of("gone", sha_of('a'), "m4a");
  media_of("trashed", sha_of('b'), "m4a");
  media_of("kept", sha_of('b'), "m4a");
  put_blob(sha_of('a'), "m4a", 10);
  put_blob(sha_of('b'), "m4a", 20);
  // "kept" was also found in two folders; the oldest sighting decides, and
  // within it the deepest folder.
  seen("/m/Other/k.m4a", "kept", "other", 5);
  seen("/m/Notes/work/k.m4a", "kept", "inner", 3);
  sql("UPDATE sources SET cursor = 'c' WHERE id = 'plaud'");

  auto report = clear("plaud");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(library::delete_report_to_json(*report).dump(), R"({"documents":2,"blobs":1,"bytes":10,"blobsKept":1})");
  EXPECT_EQ(owners(), "elsewhere>outer kept>inner");
  EXPECT_FALSE(blob_exists(sha_of('a'), "m4a"));
  EXPECT_TRUE(blob_exists(sha_of('b'), "m4a"));
  EXPECT_EQ(text("SELECT coalesce(cursor, '-') || enabled FROM sources WHERE id = 'plaud'"), "-1");
  // A device source forgets the sightings recorded under its own id only.
  EXPECT_EQ(sightings(), "/m/Notes/work/k.m4a /m/Other/k.m4a");

  // Nothing left, or no such source: a report of zeros.
  for (const char* id : {"plaud", "nope"}) {
    auto empty = clear(id);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, library::DeleteReport{}) << id;
  }
}

TEST_F(SourceDeletion, NestedFoldersHandNotesToEachOtherAndKeepEachOthersSightings) {
  doc("w", "inner");
  doc("only", "inner");
  seen("/m/Notes/work/w.txt", "w", "inner", 1);
  sql("UPDATE sources SET cursor = 'c' WHERE id = 'inner'");

  auto report = clear("inner");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 1u);
  // The outer folder holds "w" too; its sighting stays because that folder covers it.
  EXPECT_EQ(owners(), "w>outer");
  EXPECT_EQ(sightings(), "/m/Notes/work/w.txt");
  EXPECT_EQ(text("SELECT coalesce(cursor, '-') FROM sources WHERE id = 'inner'"), "-");

  doc("o", "outer");
  seen("/m/Notes/o.txt", "o", "outer", 1);
  report = clear("outer");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 1u);
  // The other way round: the folder beneath keeps "w" and its sighting.
  EXPECT_EQ(owners(), "w>inner");
  EXPECT_EQ(sightings(), "/m/Notes/work/w.txt");
}

TEST_F(SourceDeletion, APurgeThatFailsHalfWayLeavesEveryNoteLocationAndOwner) {
  doc("kept", "plaud");
  doc("gone", "plaud");
  media_of("gone", sha_of('a'), "m4a");
  put_blob(sha_of('a'), "m4a", 10);
  seen("/m/Other/k.m4a", "kept", "other", 1);
  seen("/dev/k.m4a", "kept", "plaud", 2);
  sql("UPDATE sources SET cursor = 'c' WHERE id = 'plaud'");
  sql("CREATE TRIGGER hold BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'held'); END");

  auto report = clear("plaud");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "database: held");
  EXPECT_EQ(owners(), "gone>plaud kept>plaud");
  EXPECT_EQ(sightings(), "/dev/k.m4a /m/Other/k.m4a");
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'plaud'"), "c");
  EXPECT_TRUE(blob_exists(sha_of('a'), "m4a"));
}

TEST_F(SourceDeletion, TheSampleSourceEndsSwitchedOff) {
  {
    auto lock = db_->lock();
    add_source(*lock, "sample", "sample", "{}", true);
  }
  doc("s1", "sample");
  doc("s2", "sample", {.deleted_at = 9});
  auto report = clear("sample");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 2u);
  EXPECT_EQ(text("SELECT enabled FROM sources WHERE id = 'sample'"), "0");
  EXPECT_EQ(text("SELECT enabled FROM sources WHERE id = 'plaud'"), "1");
}

TEST_F(SourceDeletion, ASyncRunningMeanwhileIsStoppedAndTheNextSyncBringsEveryFileBackOnce) {
  constexpr int kFiles = 320;
  const fs::path folder = tmp_ / "watched";
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / fmt::format("n{:04}.txt", i)) << "note " << i << "\n";
  const std::string id = "local-folder:w";
  {
    auto lock = db_->lock();
    add_source(*lock, id, "local-folder", R"({"path":")" + folder.string() + R"("})", true);
  }
  const auto notes = [&] { return count("SELECT count(*) FROM documents WHERE source_id = '" + id + "'"); };
  ingest::SourceRegistry registry(db_, media_, bm::testing::settled_source_adapters());
  auto job_id = ingest::enqueue_source_sync(registry, id);
  ASSERT_TRUE(job_id) << job_id.error().message();

  std::atomic<bool> finished{false};
  std::thread worker([&] {
    (void)ingest::run_ingest_job(registry);
    finished = true;
  });
  // Once the first batch is in (the sync takes five), clear the source.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (notes() == 0 && !finished && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto report = clear(id);
  worker.join();
  ASSERT_TRUE(report) << report.error().message();

  // Nothing came back behind the deletion, and the cursor stayed reset.
  EXPECT_EQ(notes(), 0);
  EXPECT_EQ(text("SELECT coalesce(cursor, '-') || '/' || sync_status || '/' || coalesce(last_error, '-') "
                 "FROM sources WHERE id = '" + id + "'"),
            "-/never/-");
  EXPECT_EQ(text("SELECT state FROM jobs WHERE id = '" + *job_id + "'"), "cancelled");
  // The files the sync had stored are under an hour old: kept, and counted.
  EXPECT_EQ(report->blobs, 0u);
  EXPECT_EQ(report->blobs_kept, report->documents);

  auto again = ingest::enqueue_source_sync(registry, id);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(ingest::run_ingest_job(registry));
  EXPECT_EQ(text("SELECT state FROM jobs WHERE id = '" + *again + "'"), "done");
  EXPECT_EQ(notes(), kFiles);
  EXPECT_EQ(count("SELECT count(DISTINCT external_id) FROM documents"), kFiles);
}

}  // namespace
}  // namespace bm::settings
