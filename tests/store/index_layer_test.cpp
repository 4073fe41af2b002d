// The index-layer tables as search will use them: both full-text tables follow
// chunks through the triggers, vec0 answers nearest-neighbour queries, and a
// document's index rows go with it.
#include <cstring>
#include <vector>

#include "store/archive_open.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::count_rows;
using testing::exec_or_throw;

// Each test starts with source 's' and document 'd' in place, so rows that name doc_id 'd' have a
// parent.
class IndexLayer : public testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    exec_or_throw(*lock, R"sql(
      INSERT INTO sources(id, kind, created_at) VALUES ('s', 'recorder', 1);
      INSERT INTO documents(id, source_id, title, modality, captured_at, created_at, updated_at)
        VALUES ('d', 's', 'note', 'audio', 1, 1, 1);
    )sql");
  }

  // Takes the database lock itself, so the tests close the scope of their own lock before calling
  // it. Rowids come back in ascending order, which lets a test compare against an exact list.
  std::vector<int64_t> match(const char* table, const char* query) {
    auto lock = db_->lock();
    // A table name cannot be a bound parameter, so it is formatted in, once for FROM and once as
    // the left side of MATCH; the query text is bound.
    auto st = lock->prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid",
                                        table));
    EXPECT_TRUE(st) << st.error().message();
    st->bind(1, query);
    std::vector<int64_t> ids;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().message();
      // A failed step and the end of the rows both end the loop; the failure has already been
      // recorded by the line above.
      if (!row || !*row) break;
      ids.push_back(st->col_i64(0));
    }
    return ids;
  }

};

using Ids = std::vector<int64_t>;

TEST_F(IndexLayer, FullTextTablesFollowChunkChanges) {
  {
    auto lock = db_->lock();
    exec_or_throw(*lock, R"sql(
      INSERT INTO chunks(id, doc_id, seg_lo, seg_hi, text, header)
        VALUES (1, 'd', 0, 2, 'The café on Harbour Street', 'Morning walk'),
               (2, 'd', 3, 4, 'budget review with Marguerite', '');
    )sql");
  }
  // Words without diacritics match, fragments match in the trigram table,
  // and the header is in the word table only.
  EXPECT_EQ(match("chunks_fts", "cafe"), Ids({1}));
  // "arguer" lies inside "Marguerite", so a table indexed by whole words could not find it.
  EXPECT_EQ(match("chunks_tri", "arguer"), Ids({2}));
  EXPECT_EQ(match("chunks_fts", "morning"), Ids({1}));
  EXPECT_EQ(match("chunks_tri", "Morning"), Ids({}));

  {
    auto lock = db_->lock();
    exec_or_throw(*lock, "UPDATE chunks SET text = 'ferry timetable', header = 'Evening' WHERE id = 1");
  }
  // The old words must be gone as well as the new ones found: a trigger that only added the new
  // text would still lead "cafe" to row 1.
  EXPECT_EQ(match("chunks_fts", "cafe"), Ids({}));
  EXPECT_EQ(match("chunks_tri", "Harbour"), Ids({}));
  EXPECT_EQ(match("chunks_fts", "morning"), Ids({}));
  EXPECT_EQ(match("chunks_fts", "ferry"), Ids({1}));
  EXPECT_EQ(match("chunks_tri", "timeta"), Ids({1}));
  EXPECT_EQ(match("chunks_fts", "evening"), Ids({1}));

  {
    auto lock = db_->lock();
    exec_or_throw(*lock, "DELETE FROM chunks WHERE id = 1");
    // The index agrees with its content table.
    exec_or_throw(*lock, "INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')");
    exec_or_throw(*lock, "INSERT INTO chunks_tri(chunks_tri) VALUES ('integrity-check')");
  }
  EXPECT_EQ(match("chunks_fts", "ferry"), Ids({}));
  EXPECT_EQ(match("chunks_tri", "timeta"), Ids({}));
  // Chunk 2 was never changed, so finding it shows that the delete took out only the entries of
  // chunk 1.
  EXPECT_EQ(match("chunks_fts", "budget"), Ids({2}));
}

// Copies the floats as they lie in memory, the form vec0 takes for a float vector: 384 floats give
// 1536 bytes.
std::vector<uint8_t> vec_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(float));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A 384-wide vector with 1 at hot and tilt in the next slot, wrapping from 383 to 0. hot must be
// below 384. The length is exactly 1 only when tilt is 0.
std::vector<float> unit(size_t hot, float tilt = 0.0f) {
  std::vector<float> v(384, 0.0f);
  v[hot] = 1.0f;
  v[(hot + 1) % 384] = tilt;
  return v;
}

TEST_F(IndexLayer, VectorTableAnswersNearestNeighbours) {
  auto lock = db_->lock();
  auto ins = lock->prepare("INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?1, ?2)");
  ASSERT_TRUE(ins) << ins.error().message();
  // Ids 1 to 5 get their 1 at slots 10 to 50, so no two vectors share a non-zero slot.
  for (int64_t id = 1; id <= 5; ++id) {
    auto bytes = vec_bytes(unit(static_cast<size_t>(id * 10)));
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->reset();
    ins->bind(1, id).bind(2, Blob(bytes));
    ASSERT_TRUE(ins->run()) << lock->errmsg();
  }
  // A vector of the wrong width is refused.
  auto narrow = vec_bytes(std::vector<float>(256, 0.5f));
  ins->reset();
  ins->bind(1, int64_t{6}).bind(2, Blob(narrow));
  EXPECT_FALSE(ins->run());

  // This is the vector of id 3 with 0.1 added at slot 31, so id 3 is the nearest by a wide margin.
  auto q = vec_bytes(unit(30, 0.1f));
  auto knn = lock->prepare(
      "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 2 "
      "ORDER BY distance");
  ASSERT_TRUE(knn) << knn.error().message();
  knn->bind(1, Blob(q));
  ASSERT_TRUE(*knn->step());
  EXPECT_EQ(knn->col_i64(0), 3);
  // Pins the metric as Euclidean: the vectors differ by 0.1 in one slot, while cosine distance
  // would give about 0.005.
  EXPECT_NEAR(knn->col_f64(1), 0.1, 1e-6);
  ASSERT_TRUE(*knn->step());
  // The other four are all sqrt(1 + 0.01 + 1), about 1.418, away, so which of them comes second is
  // not fixed.
  EXPECT_NE(knn->col_i64(0), 3);
  EXPECT_FALSE(*knn->step());
}

TEST_F(IndexLayer, DeletingADocumentTakesItsIndexRowsExceptVectors) {
  auto lock = db_->lock();
  auto blob = vec_bytes(unit(1));
  exec_or_throw(*lock, R"sql(
    INSERT INTO chunks(id, doc_id, seg_lo, seg_hi, text) VALUES (7, 'd', 0, 0, 'lighthouse keeper');
    INSERT INTO chunk_identifiers(chunk_id, ord, kind, text, norm) VALUES (7, 0, 'ipv4', '10.0.0.1', '10.0.0.1');
    INSERT INTO page_dates(doc_id, page_no, seg_ord, text, norm, month, day) VALUES ('d', 1, 0, '3/4', '--03-04', 3, 4);
    INSERT INTO segments(doc_id, ord, text) VALUES ('d', 0, 'lighthouse keeper');
  )sql");
  auto st = lock->prepare("INSERT INTO chunk_vec_blob(chunk_id, embedding) VALUES (7, ?1)");
  st->bind(1, Blob(blob));
  ASSERT_TRUE(st->run());
  // The same vector goes into both tables, but vec_chunks is a virtual table, which cannot declare
  // a foreign key, so no cascade reaches it.
  auto vec = lock->prepare("INSERT INTO vec_chunks(chunk_id, embedding) VALUES (7, ?1)");
  vec->bind(1, Blob(blob));
  ASSERT_TRUE(vec->run());

  // A source that still has documents cannot go.
  EXPECT_FALSE(lock->exec("DELETE FROM sources WHERE id = 's'"));

  // The identifier and vector blob rows name only chunk 7, so they have to go by way of the chunk,
  // not straight from the document.
  exec_or_throw(*lock, "DELETE FROM documents WHERE id = 'd'");
  for (const char* table : {"chunks", "chunk_identifiers", "page_dates", "chunk_vec_blob", "segments"}) {
    EXPECT_EQ(count_rows(*lock, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  // MATCH makes this read the index itself; a plain count would be answered from the content
  // table, which is already empty.
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'lighthouse'"), 0);
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM vec_chunks"), 1);  // until the orphan prune
}

}  // namespace
}  // namespace bm::store
