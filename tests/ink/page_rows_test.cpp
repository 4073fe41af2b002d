// A document's page rows on a real archive: replaced as a whole, rolled back
// whole when the step (the ink job's cancellation check) or an INSERT fails,
// and read back through the ink job's page query.
#include "ink/page_rows.h"

#include <gtest/gtest.h>

#include "jobs/queue.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

using store::PageRecord;

class PageRows : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    store::testing::add_source(*lock, "re-markable", "re-markable");
    store::testing::add_doc(*lock, "d1", "re-markable", {.modality = "ink"});
  }
  static PageRecord page(int64_t no, std::optional<std::string> strokes = std::nullopt) {
    return PageRecord{"", no, std::string(64, static_cast<char>('a' + no)), "png", 1404, 1872, strokes};
  }
  std::vector<PageRow> rows() {
    auto lock = db_->lock();
    auto st = lock->prepare(kInkPageQuery);
    EXPECT_TRUE(st);
    st->bind(1, "d1");
    std::vector<PageRow> out;
    while (true) {
      auto row = read_page_row(*st);
      EXPECT_TRUE(row) << row.error().message();
      if (!row || !*row) return out;
      out.push_back(**row);
    }
  }
  int64_t page_count() { return count("SELECT page_count FROM documents WHERE id = 'd1'"); }
  std::string enqueue_ink_job() {
    auto lock = db_->lock();
    jobs::NewJob job;
    job.kind = jobs::JobKind::InkConvert;
    job.doc_id = "d1";
    job.unit = "pages";
    auto id = jobs::enqueue_job(*lock, job);
    EXPECT_TRUE(id);
    return *id;
  }
};

TEST_F(PageRows, ReplacedWholeAndReadInPageOrder) {
  const std::vector<PageRecord> three = {page(2, std::string(64, 'f')), page(1), page(3)};
  ASSERT_TRUE(replace_document_pages(*db_, "d1", three));
  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (PageRow{1, std::string(64, 'b'), "png", std::nullopt, 1404, 1872}));
  EXPECT_EQ(got[1], (PageRow{2, std::string(64, 'c'), "png", std::string(64, 'f'), 1404, 1872}));
  EXPECT_EQ(page_count(), 3);

  ASSERT_TRUE(replace_document_pages(*db_, "d1", {}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(page_count(), 0);

  // A column of another type is a database error, not a wrong page.
  exec("INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height) VALUES ('d1', 'one', 'x', 'png', 1, 1)");
  auto lock = db_->lock();
  auto st = lock->prepare(kInkPageQuery);
  ASSERT_TRUE(st);
  st->bind(1, "d1");
  auto bad = read_page_row(*st);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Db);
}

TEST_F(PageRows, TheCancellationCheckAndTheRowsAreOneStep) {
  ASSERT_TRUE(replace_document_pages(*db_, "d1", std::vector<PageRecord>{page(1), page(2)}));
  const std::string job = enqueue_ink_job();
  const std::vector<PageRecord> next = {page(1), page(2), page(3)};

  // Queued and running jobs pass.
  ASSERT_TRUE(replace_document_pages_tx(*db_, "d1", next, ink_job_cancellation_check(job)));
  EXPECT_EQ(rows().size(), 3u);
  exec("UPDATE jobs SET state = 'running' WHERE id = '" + job + "'");
  EXPECT_TRUE(run_under_archive_lock(*db_, ink_job_cancellation_check(job)));

  // A cancelled, finished or removed job stops the replacement whole.
  for (const char* state : {"cancelled", "done", "failed"}) {
    exec(std::string("UPDATE jobs SET state = '") + state + "' WHERE id = '" + job + "'");
    auto r = replace_document_pages_tx(*db_, "d1", std::vector<PageRecord>{page(4)}, ink_job_cancellation_check(job));
    ASSERT_FALSE(r) << state;
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(page_count(), 3);
  }
  exec("DELETE FROM jobs WHERE id = '" + job + "'");
  auto gone = run_under_archive_lock(*db_, ink_job_cancellation_check(job));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::Cancelled);

  // A step that wrote before failing leaves nothing either.
  auto wrote_then_failed = replace_document_pages_tx(*db_, "d1", next, [](store::Connection& conn) -> Status {
    BM_TRY_STATUS(conn.exec("UPDATE documents SET title = 'changed' WHERE id = 'd1'"));
    return fail(AppError::msg("stop"));
  });
  ASSERT_FALSE(wrote_then_failed);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = 'changed'"), 0);

  // A failing INSERT (two rows of page 1) rolls back the step's work and
  // keeps the earlier rows.
  const std::vector<PageRecord> repeated = {page(1), page(1)};
  auto step_writes = [](store::Connection& conn) { return conn.exec("UPDATE documents SET title = 'changed' WHERE id = 'd1'"); };
  auto failed = replace_document_pages_tx(*db_, "d1", repeated, step_writes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Db);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(page_count(), 3);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE title = 'changed'"), 0);
  // Without a transaction of its own the writer still leaves all or nothing.
  ASSERT_FALSE(replace_document_pages(*db_, "d1", repeated));
  EXPECT_EQ(rows().size(), 3u);
  // And the connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(replace_document_pages_tx(*db_, "d1", std::vector<PageRecord>{page(5)},
                                        [](store::Connection&) { return Status{}; }));
  EXPECT_EQ(page_count(), 1);
}

}  // namespace
}  // namespace bm::ink
