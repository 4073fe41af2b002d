// Page rows: written as a whole with the page count, read in page order, and
// a write that fails part-way leaves the old rows and count untouched.
#include "store/pages.h"

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_source;
using testing::count_rows;
using testing::run_sql;

PageRecord page(int64_t no, std::string sha, std::optional<std::string> strokes = std::nullopt) {
  return PageRecord{.page_no = no, .image_sha = std::move(sha), .image_ext = "png",
                    .width = 1404, .height = 1872, .strokes_sha = std::move(strokes)};
}

class Pages : public testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "inq", "inq");
    add_doc(*lock, "doc", "inq", {.modality = "ink"});
    add_doc(*lock, "other", "inq", {.modality = "ink"});
    run_sql(*lock, "UPDATE documents SET updated_at = 5");
  }
};

TEST_F(Pages, ReplacesAsAWholeAndSetsTheCount) {
  auto lock = db_->lock();
  std::vector<PageRecord> first{page(1, "a"), page(2, "b"), page(3, "c")};
  ASSERT_EQ(write_document_pages(*lock, "other", first).value(), 3);
  std::vector<PageRecord> second{page(2, "y", "s2"), page(1, "x")};
  auto n = write_document_pages(*lock, "doc", second);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);

  auto rows = list_document_pages(*lock, "doc");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  PageRecord want1 = page(1, "x");
  want1.doc_id = "doc";
  PageRecord want2 = page(2, "y", "s2");
  want2.doc_id = "doc";
  EXPECT_EQ((*rows)[0], want1);  // page order, not list order
  EXPECT_EQ((*rows)[1], want2);
  EXPECT_EQ(count_rows(*lock, "SELECT page_count FROM documents WHERE id = 'doc'"), 2);
  EXPECT_GT(count_rows(*lock, "SELECT updated_at FROM documents WHERE id = 'doc'"), 5);
  // Another document's rows are not touched.
  EXPECT_EQ(list_document_pages(*lock, "other")->size(), 3u);

  EXPECT_EQ(page_record_to_json((*rows)[0]).dump(),
            R"({"docId":"doc","pageNo":1,"imageSha":"x","imageExt":"png","width":1404,)"
            R"("height":1872,"strokesSha":null})");

  // An empty list deletes every row and sets the count to 0.
  ASSERT_EQ(write_document_pages(*lock, "doc", {}).value(), 0);
  EXPECT_TRUE(list_document_pages(*lock, "doc")->empty());
  EXPECT_EQ(count_rows(*lock, "SELECT page_count FROM documents WHERE id = 'doc'"), 0);
}

// A repeated page number fails the second INSERT; alone or inside the
// caller's transaction, the rows and count from before remain.
TEST_F(Pages, AFailingInsertKeepsTheOldRows) {
  auto lock = db_->lock();
  std::vector<PageRecord> old{page(1, "a"), page(2, "b")};
  ASSERT_TRUE(write_document_pages(*lock, "doc", old));
  std::vector<PageRecord> bad{page(1, "n1"), page(1, "n2"), page(3, "n3")};

  auto alone = write_document_pages(*lock, "doc", bad);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ErrorKind::Db);

  {
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    run_sql(*lock, "UPDATE documents SET title = 'kept' WHERE id = 'doc'");
    EXPECT_FALSE(write_document_pages(*lock, "doc", bad));
    // The caller's own work survives the failed write and commits.
    ASSERT_TRUE(tx->commit());
  }
  auto rows = list_document_pages(*lock, "doc");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].image_sha, "a");
  EXPECT_EQ((*rows)[1].image_sha, "b");
  EXPECT_EQ(count_rows(*lock, "SELECT page_count FROM documents WHERE id = 'doc'"), 2);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM documents WHERE title = 'kept'"), 1);
}

}  // namespace
}  // namespace bm::store
