// The in-memory copy of vec_chunks answers exactly what vec0's k-nearest
// query answers on a real archive (the same ids in the same order, ties
// across vec0's storage chunks included), with and without a set of allowed
// ids, after every kind of write: new vectors, removals, a document indexed
// again, a rolled-back transaction, orphans and their pruning, a commit by
// another connection and a change of model.
#include "search/vector_mirror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <sqlite3.h>

#include "search/embedder_install.h"
#include "search/vector_scan.h"
#include "store/archive_open.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::NoteSpec;
using testing::SearchArchive;

constexpr size_t kDims = 384;

class VectorMirrorTest : public SearchArchive {
 protected:
  std::vector<float> random_vector() {
    std::normal_distribution<float> g;
    std::vector<float> v(kDims);
    for (auto& x : v) x = g(rng_);
    return v;
  }

  // One in six chunks gets one of three shared vectors, so that equal
  // distances span both of vec0's storage chunks; the rest random ones.
  void embed(const std::vector<int64_t>& chunks) {
    for (int64_t id : chunks) store_vector(id, id % 6 == 0 ? shared_[static_cast<size_t>(id / 6) % 3] : random_vector());
  }

  std::vector<int64_t> add_doc(const std::string& id, int chunks, const std::string& word = "text") {
    add_note({.id = id});
    std::vector<std::string> texts;
    for (int i = 0; i < chunks; ++i) texts.push_back(fmt::format("{} {} {}", word, id, i));
    return index(id, texts);
  }

  // vec0's own answer, optionally among `allowed` ids.
  std::vector<int64_t> vec0_nearest(store::Connection& conn, const std::vector<float>& q,
                                    const std::vector<int64_t>* allowed) {
    auto blob = vector_to_blob(q, kDims);
    EXPECT_TRUE(blob);
    std::string sql = "SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = 100";
    if (allowed) sql += " AND chunk_id IN (SELECT value FROM json_each(?2))";
    auto st = conn.prepare(sql + " ORDER BY distance");
    EXPECT_TRUE(st) << st.error().message();
    st->bind(1, store::Blob(*blob));
    if (allowed) st->bind(2, Json(*allowed).dump());
    auto ids = read_chunk_ids(*st);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids.value_or(std::vector<int64_t>{});
  }

  // Queries: random ones and a shared vector itself (ties at distance 0).
  void expect_as_vec0(const std::string& step) {
    auto lock = db_->lock();
    std::vector<int64_t> stored;
    {
      auto st = lock->prepare("SELECT rowid FROM vec_chunks_rowids ORDER BY rowid");
      stored = read_chunk_ids(*st).value_or(std::vector<int64_t>{});
    }
    std::vector<int64_t> allowed;
    for (size_t i = 0; i < stored.size(); ++i)
      if (i % 3 != 1) allowed.push_back(stored[i]);
    for (int round = 0; round < 3; ++round) {
      auto raw = round == 0 ? shared_[1] : random_vector();
      auto q = prepare_query_vector(raw, kDims);
      ASSERT_TRUE(q);
      auto got = nearest_stored_vectors(*lock, *q, 100);
      ASSERT_TRUE(got) << step << ": " << got.error().message();
      EXPECT_EQ(*got, vec0_nearest(*lock, raw, nullptr)) << step << " round " << round;
      auto among = nearest_stored_vectors(*lock, *q, 100, std::span<const int64_t>(allowed));
      ASSERT_TRUE(among) << step;
      EXPECT_EQ(*among, vec0_nearest(*lock, raw, &allowed)) << step << " among, round " << round;
      EXPECT_EQ(held_vector_count(*lock), stored.size()) << step;
    }
  }

  std::mt19937 rng_{5};
  std::vector<std::vector<float>> shared_ = {random_vector(), random_vector(), random_vector()};
};

TEST_F(VectorMirrorTest, AnswersAsVec0AfterEveryKindOfWrite) {
  std::vector<std::vector<int64_t>> docs;
  for (int d = 0; d < 40; ++d) docs.push_back(add_doc("d" + std::to_string(d), 30));
  for (const auto& chunks : docs) embed(chunks);
  ASSERT_GT(count("SELECT count(DISTINCT chunk_id) FROM vec_chunks_rowids"), 1) << "two storage chunks";
  expect_as_vec0("first read");

  embed(add_doc("new", 40));
  expect_as_vec0("new vectors");

  {
    auto lock = db_->lock();
    ASSERT_TRUE(delete_document_index(*lock, "d3"));
    ASSERT_TRUE(delete_chunk_vectors(*lock, std::vector<int64_t>{docs[4][0], docs[4][7]}));
  }
  expect_as_vec0("removed");

  // Indexed again with other text: new chunk ids, the old vectors gone; some
  // of the new ones embedded (into the slots vec0 freed).
  auto again = index("d5", {"other words", "more other words", "text d5 2"});
  embed({again[0], again[1]});
  expect_as_vec0("indexed again");

  // Replaced vectors: same ids, new values.
  embed({docs[6][0], docs[6][1], docs[6][2]});
  expect_as_vec0("replaced");

  {
    auto lock = db_->lock();
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_chunk_vector(*lock, docs[7][0], random_vector(), kDims));
    ASSERT_TRUE(delete_chunk_vectors(*lock, std::vector<int64_t>{docs[7][1], docs[8][2]}));
    // Seen inside the transaction as vec0 sees it.
    auto raw = random_vector();
    auto q = prepare_query_vector(raw, kDims);
    auto inside = nearest_stored_vectors(*lock, *q, 100);
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, vec0_nearest(*lock, raw, nullptr));
    tx->rollback();
  }
  expect_as_vec0("rolled back");

  // Chunks gone without their vectors: vec0 still ranks the orphans.
  exec("DELETE FROM documents WHERE id = 'd9'");
  expect_as_vec0("orphans");
  {
    auto lock = db_->lock();
    auto pruned = prune_orphan_vectors(*lock);
    ASSERT_TRUE(pruned);
    EXPECT_GT(*pruned, 0);
  }
  expect_as_vec0("pruned");

  {
    auto lock = db_->lock();
    const char* file = sqlite3_db_filename(lock->raw(), "main");
    auto side = store::open_archive_connection(file);
    ASSERT_TRUE(side) << side.error().message();
    ASSERT_TRUE(side->exec(fmt::format("DELETE FROM vec_chunks WHERE chunk_id = {}; DELETE FROM chunk_vec_blob "
                                       "WHERE chunk_id = {};",
                                       docs[10][3], docs[10][3])));
  }
  expect_as_vec0("another connection");

  {
    auto lock = db_->lock();
    auto changed = sync_embed_model_meta(*lock, "another-model", "fp", kDims);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(held_vector_count(*lock), 0u) << "the copy is let go";
  }
  expect_as_vec0("model changed");
  embed(docs[11]);
  embed(docs[12]);
  expect_as_vec0("embedded for the new model");
}

// The copy is read with room for the rows written after it: those are taken
// in where they are, and past the room the copy is let go, to be read whole
// again, rather than moved in memory under the archive lock.
TEST_F(VectorMirrorTest, RowsWrittenAfterAReadFillItsRoomAndPastItTheCopyIsReadAgain) {
  std::vector<std::vector<int64_t>> docs;
  for (int d = 0; d < 40; ++d) docs.push_back(add_doc("d" + std::to_string(d), 30));
  for (const auto& chunks : docs) embed(chunks);
  expect_as_vec0("first read");
  auto room = [&] {
    auto lock = db_->lock();
    return held_vector_room(*lock);
  };
  const size_t first_room = room();
  EXPECT_GE(first_room, 1200u + 1200u / 8);

  embed(add_doc("new", 40));
  expect_as_vec0("new vectors in its room");
  EXPECT_EQ(room(), first_room) << "the copy's arrays were grown";
  // An embed pass of a quarter as many notes again, and some, stays in it:
  // let go at its end, the copy left searches to vec0 until it was read again.
  embed(add_doc("quarter", 1200 / 4 + 1000));
  expect_as_vec0("a quarter more in its room");
  {
    auto lock = db_->lock();
    EXPECT_EQ(held_vector_count(*lock), 1240u + 1300u) << "the copy was let go within an embed pass";
  }

  embed(add_doc("many", static_cast<int>(first_room - 2540) + 1));
  {
    auto lock = db_->lock();
    EXPECT_EQ(held_vector_count(*lock), 0u) << "the copy is let go past its room";
  }
  expect_as_vec0("read whole again");
}

// Read ahead a part at a time, the copy takes in what is written between
// the parts, through the archive connection or committed by another, and
// the first scan after it reads nothing whole again.
TEST_F(VectorMirrorTest, ReadAheadInPartsTakesInWritesBetweenThem) {
  std::vector<std::vector<int64_t>> docs;
  for (int d = 0; d < 40; ++d) docs.push_back(add_doc("d" + std::to_string(d), 30));
  for (const auto& chunks : docs) embed(chunks);
  auto side_delete = [&](int64_t chunk) {
    auto lock = db_->lock();
    auto side = store::open_archive_connection(sqlite3_db_filename(lock->raw(), "main"));
    ASSERT_TRUE(side) << side.error().message();
    ASSERT_TRUE(side->exec(fmt::format("DELETE FROM vec_chunks WHERE chunk_id = {0}; "
                                       "DELETE FROM chunk_vec_blob WHERE chunk_id = {0};",
                                       chunk)));
  };
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"nothing written", [] {}},
      {"new vectors", [&] { embed(add_doc("new", 40)); }},
      {"vectors removed and stored again in the freed places",
       [&] {
         {
           auto lock = db_->lock();
           ASSERT_TRUE(delete_chunk_vectors(*lock, std::vector<int64_t>{docs[1][0], docs[2][5], docs[30][2]}));
         }
         embed({docs[30][2], docs[2][5]});
       }},
      {"another connection committed", [&] { side_delete(docs[10][3]); }},
  };
  for (const auto& c : cases) {
    {
      auto lock = db_->lock();
      note_vectors_replaced(*lock);
    }
    int parts = 0;
    HeldVectorsReader reader(*db_, kDims);
    for (bool more = true; more;) {
      auto step = reader.step(100);
      ASSERT_TRUE(step) << c.name << ": " << step.error().message();
      more = *step;
      if (++parts == 4) c.write();
      ASSERT_LT(parts, 100) << c.name;
    }
    EXPECT_GT(parts, 10) << c.name << ": read in parts";
    {
      auto lock = db_->lock();
      EXPECT_GT(held_vector_count(*lock), 1000u) << c.name;
      store::testing::StatementTrace whole(*lock, "vec_chunks_rowids WHERE chunk_id IS NOT NULL");
      auto raw = random_vector();
      auto got = nearest_stored_vectors(*lock, *prepare_query_vector(raw, kDims), 100);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, vec0_nearest(*lock, raw, nullptr)) << c.name;
      EXPECT_TRUE(whole.statements.empty()) << c.name << ": read whole again";
    }
    expect_as_vec0(c.name);
  }
}

TEST_F(VectorMirrorTest, ReadAheadGivesUpWhileAnotherConnectionKeepsCommitting) {
  std::vector<int64_t> chunks;
  for (int d = 0; d < 10; ++d)
    for (int64_t c : add_doc("d" + std::to_string(d), 30)) chunks.push_back(c);
  embed(chunks);
  {
    auto lock = db_->lock();
    note_vectors_replaced(*lock);
  }
  size_t removed = 0;
  int holds = 0;
  HeldVectorsReader reader(*db_, kDims);
  for (bool more = true; more;) {
    auto step = reader.step(50);
    ASSERT_TRUE(step) << step.error().message();
    more = *step;
    {
      auto lock = db_->lock();
      // Another connection commits between every two parts.
      auto side = store::open_archive_connection(sqlite3_db_filename(lock->raw(), "main"));
      ASSERT_TRUE(side) << side.error().message();
      ASSERT_TRUE(side->exec(fmt::format("DELETE FROM vec_chunks WHERE chunk_id = {0}; "
                                         "DELETE FROM chunk_vec_blob WHERE chunk_id = {0};",
                                         chunks[removed++])));
    }
    ASSERT_LT(++holds, 40) << "the read began again for as long as the other connection wrote";
  }
  expect_as_vec0("after the read ahead gave up");
}

// The distance the exact ranking uses is vec0's, bit for bit.
TEST_F(VectorMirrorTest, ExactDistanceIsVec0s) {
  auto lock = db_->lock();
  auto st = lock->prepare("SELECT vec_distance_l2(vec_f32(?1), vec_f32(?2))");
  ASSERT_TRUE(st);
  for (int i = 0; i < 200; ++i) {
    auto a = *prepare_query_vector(random_vector(), kDims);
    auto b = i % 4 == 0 ? a : *prepare_query_vector(random_vector(), kDims);
    if (i % 4 == 1) b[i % kDims] = std::nextafter(b[i % kDims], 1.0f);
    auto blob_a = *vector_to_blob(a, kDims), blob_b = *vector_to_blob(b, kDims);
    st->reset();
    st->bind(1, store::Blob(blob_a));
    st->bind(2, store::Blob(blob_b));
    ASSERT_TRUE(*st->step());
    std::vector<float> stored_b(kDims);
    std::memcpy(stored_b.data(), blob_b.data(), blob_b.size());
    std::vector<float> stored_a(kDims);
    std::memcpy(stored_a.data(), blob_a.data(), blob_a.size());
    EXPECT_EQ(static_cast<float>(st->col_f64(0)), vec0_l2_distance(stored_a.data(), stored_b.data(), kDims)) << i;
  }
}

}  // namespace
}  // namespace bm::search
