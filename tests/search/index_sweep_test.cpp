// The index sweep on a real archive: out-of-step documents are re-indexed
// eight at a time, blank lines never make a document come back, and nothing
// is indexed without an installed chunker.
#include "search/index_sweep.h"

#include <gtest/gtest.h>

#include "search/reindex.h"
#include "store/segments.h"
#include "store/settings_kv.h"
#include "tests/store/store_test_util.h"

namespace bm::search {
namespace {

using store::testing::count_rows;
using store::testing::exec_or_throw;

class IndexSweepTest : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    exec_or_throw(*lock, "INSERT INTO sources (id, kind, created_at) VALUES ('src', 'local-folder', 0)");
    slot_.install(standard_chunker());
  }

  void add_document(const std::string& id, const std::vector<std::string>& lines) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) "
        "VALUES (?1, 'src', ?1, 'text', 0, 0, 0)");
    ASSERT_TRUE(st);
    st->bind(1, id);
    ASSERT_TRUE(st->run());
    set_lines(*lock, id, lines);
  }

  static void set_lines(store::Connection& conn, const std::string& id, const std::vector<std::string>& lines) {
    std::vector<store::NewSegment> segments;
    for (const auto& l : lines) segments.push_back(store::NewSegment{.text = l});
    auto written = store::segments::replace_all(conn, id, segments);
    ASSERT_TRUE(written) << written.error().message();
  }

  bool sweep() {
    auto r = run_index_sweep(*db_, slot_);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }

  int64_t chunks_of(const std::string& id) {
    auto lock = db_->lock();
    return count_rows(*lock, "SELECT count(*) FROM chunks WHERE doc_id = '" + id + "'");
  }

  ChunkerSlot slot_;
};

TEST_F(IndexSweepTest, TwentyChangedDocumentsInSweepsOfEight) {
  for (int i = 0; i < 20; ++i) add_document("doc" + std::to_string(i), {"line one", "line two"});
  EXPECT_TRUE(sweep());
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(DISTINCT doc_id) FROM chunks"), 8);
  EXPECT_TRUE(sweep());
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(DISTINCT doc_id) FROM chunks"), 20);
  EXPECT_EQ(*store::meta_get(*lock, "chunk_count"), "20");
  EXPECT_EQ(*store::meta_get(*lock, "segment_count"), "40");
}

TEST_F(IndexSweepTest, ALineAddedLaterIsPickedUp) {
  add_document("doc", {"first"});
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  {
    auto lock = db_->lock();
    set_lines(*lock, "doc", {"first", "second"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
  EXPECT_EQ(count_rows(*db_->lock(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'second'"), 1);
}

TEST_F(IndexSweepTest, BlankLinesDoNotMakeTheSweepSpin) {
  add_document("blank", {"", "   ", "\t\u00A0\u3000"});
  add_document("trailing", {"words", "more words", " ", ""});
  EXPECT_TRUE(sweep());  // indexes "trailing"; "blank" was never picked
  EXPECT_FALSE(sweep());
  EXPECT_EQ(chunks_of("blank"), 0);
  EXPECT_EQ(chunks_of("trailing"), 1);

  // Lines that become blank clear the chunks once; fewer lines are picked up.
  {
    auto lock = db_->lock();
    set_lines(*lock, "trailing", {" ", " ", " ", " "});
  }
  EXPECT_TRUE(sweep());
  EXPECT_EQ(chunks_of("trailing"), 0);
  EXPECT_FALSE(sweep());

  add_document("shrinks", {"a", "b", "c"});
  EXPECT_TRUE(sweep());
  {
    auto lock = db_->lock();
    set_lines(*lock, "shrinks", {"a"});
  }
  EXPECT_TRUE(sweep());
  EXPECT_FALSE(sweep());
}

TEST_F(IndexSweepTest, TrashAndAnEmptySlotAreLeftAlone) {
  add_document("trashed", {"gone"});
  exec_or_throw(*db_->lock(), "UPDATE documents SET deleted_at = 1 WHERE id = 'trashed'");
  EXPECT_FALSE(sweep());
  EXPECT_EQ(chunks_of("trashed"), 0);

  add_document("waiting", {"text"});
  ChunkerSlot empty;
  auto r = run_index_sweep(*db_, empty);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto lock = db_->lock();
  auto none = reindex_document(*lock, empty, "waiting");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM chunks"), 0);
  auto one = reindex_document(*lock, slot_, "waiting");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  auto missing = reindex_document(*lock, slot_, "no-such-document");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace bm::search
