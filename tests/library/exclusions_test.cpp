// Exclusions end to end with real sync jobs over a scripted adapter: an
// excluded item is purged and skipped by the next sync; allowed again it
// returns under its old id. Also the watched-folder rule and the all or
// nothing recording of several exclusions.
#include "library/exclusions.h"

#include "ingest/ingest_job.h"
#include "tests/ingest/ingest_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using ingest::testing::answer;
using ingest::testing::item;
using store::SourceKind;

// Every sync in a test gets the same scripted answer, items "a" and "b" with the cursor "after-b",
// so whether "a" ends up in the archive depends on the exclusions and not on what the adapter
// offers.
class Exclusions : public ingest::testing::IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source("plaud", SourceKind::Plaud);
    plaud_ = adapter(SourceKind::Plaud);
    plaud_->on_sync(answer({item("a", "Alpha"), item("b", "Beta")}, "after-b"));
  }
  // Queues a sync of plaud and runs one ingest job, which must be found and end as Done. The outer
  // check on the result covers an error, the inner one an empty queue. A failed ASSERT leaves this
  // helper but not the test that called it.
  void sync() {
    auto id = ingest::enqueue_source_sync(registry(), "plaud");
    ASSERT_TRUE(id) << id.error().message();
    auto ran = ingest::run_ingest_job(registry());
    ASSERT_TRUE(ran && *ran);
    ASSERT_EQ(job((*ran)->id)->state, jobs::JobState::Done) << job((*ran)->id)->error.value_or("");
  }
  std::shared_ptr<ingest::testing::ScriptedAdapter> plaud_;
};

TEST_F(Exclusions, AnExcludedItemStaysOutUntilAllowedAndComesBackWithItsId) {
  sync();
  ASSERT_EQ(count("SELECT count(*) FROM documents WHERE source_id = 'plaud'"), 2);
  // Renamed in the archive so that the title kept with the exclusion can be told from the
  // adapter's "Alpha".
  sql("UPDATE documents SET title = 'Alpha renamed' WHERE id = 'plaud:a'");

  auto report = document_exclude(*db_, media_, std::vector<std::string>{"plaud:a"});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->documents, 1u);
  // Excluding clears the source's cursor; text() shows SQL NULL as "<null>".
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'plaud'"), "<null>");
  auto listed = exclusions_list(*db_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(exclusion_to_json((*listed)[0])["title"], "Alpha renamed");
  EXPECT_EQ(exclusion_to_json((*listed)[0])["sourceKind"], "plaud");
  int64_t first_at = (*listed)[0].excluded_at;

  sync();
  // The adapter offered "a" again and it was skipped, while "b" stayed.
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents"), "plaud:b");

  // Excluding again keeps the first time and takes the new title.
  sql("INSERT INTO documents (id, source_id, external_id, title, modality, captured_at, created_at, updated_at) "
      "VALUES ('other', 'plaud', 'a', 'Alpha again', 'audio', 1, 1, 1)");
  // This row has another document id but the same source and external id, and those two identify
  // an exclusion. The entry is therefore updated and the list still holds one.
  ASSERT_TRUE(document_exclude(*db_, media_, std::vector<std::string>{"other"}));
  listed = exclusions_list(*db_);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "Alpha again");
  EXPECT_EQ((*listed)[0].excluded_at, first_at);

  // Sets a cursor by hand, because the exclusion above cleared it and the reset done by allowing
  // would not show.
  sql("UPDATE sources SET cursor = 'after-b'");
  auto allowed = exclusion_allow(*db_, "plaud", "a");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'plaud'"), "<null>");
  sync();
  // The inner SELECT puts the rows in order before group_concat joins them. The item is back as
  // "plaud:a", not as "other".
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM documents ORDER BY id)"), "plaud:a,plaud:b");

  // Nothing is left to remove now, so the answer is false and the cursor keeps its value. An
  // unknown source gives the same false, not an error.
  sql("UPDATE sources SET cursor = 'after-b'");
  auto again = exclusion_allow(*db_, "plaud", "a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'plaud'"), "after-b");
  auto nobody = exclusion_allow(*db_, "no-such-source", "a");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
}

TEST_F(Exclusions, OneUnknownIdRecordsAndPurgesNothingAndNotesWithoutExternalIdsArePurged) {
  add_source("inq", SourceKind::Inq);
  sql("INSERT INTO documents (id, source_id, external_id, title, modality, captured_at, created_at, updated_at) VALUES "
      "('p', 'plaud', 'x', 'P', 'audio', 1, 1, 1), ('i', 'inq', 'y', 'I', 'ink', 1, 1, 1), "
      "('loose', 'plaud', NULL, 'Loose', 'text', 1, 1, 1)");
  // The unknown id stands between two good ones, so work done for "p" before the failure would
  // show in the counts below.
  auto failed = document_exclude(*db_, media_, std::vector<std::string>{"p", "missing", "i"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not found: document missing");
  EXPECT_EQ(count("SELECT count(*) FROM excluded_items"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 3);

  // The capture has to exist before the call whose message it should hold.
  store::testing::LogCapture log("brindlemoor.library=info");
  auto report = document_exclude(*db_, media_, std::vector<std::string>{"p", "i", "loose"});
  ASSERT_TRUE(report) << report.error().message();
  // Three documents are purged but two exclusions recorded: "loose" has no external id to record.
  EXPECT_EQ(report->documents, 3u);
  EXPECT_EQ(text("SELECT group_concat(source_id || '/' || external_id, ',') FROM "
                 "(SELECT * FROM excluded_items ORDER BY source_id)"),
            "inq/y,plaud/x");
  EXPECT_TRUE(log.has("deleting a note with no device id — nothing could re-sync it doc=loose")) << log.text();
}

TEST_F(Exclusions, AllowingAFolderItemAllowsItUnderEveryFolderAndResetsEveryFolder) {
  add_source("f1", SourceKind::LocalFolder, true, R"({"path":"/one"})");
  add_source("f2", SourceKind::LocalFolder, true, R"({"path":"/two"})");
  add_source("f3", SourceKind::LocalFolder, true, R"({"path":"/three"})");
  sql("UPDATE sources SET cursor = 'walked'");
  // The plaud row has the same external id and must survive, which shows that the sharing stops at
  // folder sources.
  sql("INSERT INTO excluded_items VALUES ('f1', 'sha256:abc', 'T', 1), ('f2', 'sha256:abc', 'T', 2), "
      "('plaud', 'sha256:abc', 'T', 3)");
  auto allowed = exclusion_allow(*db_, "f2", "sha256:abc");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);
  EXPECT_EQ(text("SELECT group_concat(source_id) FROM excluded_items"), "plaud");
  // f3 held no exclusion for this item, yet its cursor is cleared with those of f1 and f2.
  EXPECT_EQ(count("SELECT count(*) FROM sources WHERE kind = 'local-folder' AND cursor IS NULL"), 3);
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'plaud'"), "walked");
  auto empty = exclusions_list(*db_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
}

}  // namespace
}  // namespace bm::library
