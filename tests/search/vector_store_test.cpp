// Vector upkeep on a real archive: one blob in both stores, a failed batch
// leaving nothing, the changed-chunk check, orphans pruned, and vectors
// dropped when the active server may no longer read a source.
#include "search/vector_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <utility>

#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using store::endpoints::EndpointClass;
using testing::NoteSpec;
using testing::SearchArchive;

class VectorStoreTest : public SearchArchive {
 protected:
  std::vector<float> unit(size_t hot) {
    std::vector<float> v(384, 0.0f);
    v[hot] = 2.0f;
    return v;
  }
  int64_t vectors() { return count("SELECT count(*) FROM vec_chunks") + count("SELECT count(*) FROM chunk_vec_blob"); }
};

TEST_F(VectorStoreTest, BothStoresGetTheSameVectorOrNeither) {
  add_note({.id = "a"});
  auto ids = index("a", {"one", "two"});
  store_vector(ids[0], unit(1));
  store_vector(ids[0], unit(3));  // a second write replaces the first
  {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT b.embedding, v.embedding FROM chunk_vec_blob b JOIN vec_chunks v "
                            "ON v.chunk_id = b.chunk_id WHERE b.chunk_id = ?1");
    st->bind(1, ids[0]);
    ASSERT_TRUE(*st->step());
    auto expected = vector_to_blob(unit(3), 384);
    EXPECT_EQ(st->col_blob(0), *expected);
    EXPECT_EQ(st->col_blob(1), *expected);
  }
  EXPECT_EQ(vectors(), 2);

  // A batch whose second vector has the wrong width leaves nothing behind.
  {
    auto lock = db_->lock();
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_chunk_vector(*lock, ids[1], unit(5), 384));
    auto wide = store_chunk_vector(*lock, ids[0], std::vector<float>(512, 1.0f), 384);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "embedder returned 512 dimensions; the vector index is float[384]");
  }
  EXPECT_EQ(vectors(), 2);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM vec_chunks WHERE chunk_id = {}", ids[1])), 0);
}

TEST_F(VectorStoreTest, ChunkUnchangedComparesTextAndHeader) {
  add_note({.id = "a"});
  auto ids = index("a", {"alpha"});
  auto lock = db_->lock();
  EXPECT_EQ(chunk_unchanged(*lock, ids[0], "alpha", ""), true);
  EXPECT_EQ(chunk_unchanged(*lock, ids[0], "alpha", "Note"), false);
  EXPECT_EQ(chunk_unchanged(*lock, ids[0], "beta", ""), false);
  EXPECT_EQ(chunk_unchanged(*lock, ids[0] + 100, "alpha", ""), false);
}

TEST_F(VectorStoreTest, OrphansArePrunedFromBothStores) {
  add_note({.id = "a"});
  auto ids = index("a", {"one", "two", "three"});
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));
  exec(fmt::format("DELETE FROM chunks WHERE id IN ({}, {})", ids[0], ids[1]));
  int64_t orphans = count("SELECT count(*) FROM vec_chunks WHERE chunk_id NOT IN (SELECT id FROM chunks)") +
                    count("SELECT count(*) FROM chunk_vec_blob WHERE chunk_id NOT IN (SELECT id FROM chunks)");
  EXPECT_GE(orphans, 2);  // the virtual table keeps rows of deleted chunks
  auto lock = db_->lock();
  auto pruned = prune_orphan_vectors(*lock);
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(*pruned, orphans);
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM vec_chunks"), 1);
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM chunk_vec_blob"), 1);
}

TEST_F(VectorStoreTest, SweepDropsWhatTheActiveServerMayNotRead) {
  // The recorder allows servers elsewhere but not on this machine.
  exec("UPDATE sources SET cloud_embed = 1, own_server_embed = 0 WHERE id = 'rec'");
  auto e = std::make_shared<testing::HashedEmbedder>();
  struct Case {
    std::string name;
    ActiveEmbedder active;
    int64_t dropped;
  };
  const std::vector<Case> cases = {
      {"no embedder", ActiveEmbedder{}, 0},
      {"local model", ActiveLocal{"hashed-words"}, 0},
      {"server on the local network", ActiveOwnServer{e, EndpointClass::PrivateNetwork}, 0},
      {"server on this machine", ActiveOwnServer{e, EndpointClass::Loopback}, 4},
  };
  add_note({.id = "a"});
  auto ids = index("a", {"one", "two"});
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));
  for (const auto& c : cases) {
    auto dropped = sweep_ineligible_vectors(*db_, c.active);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, c.dropped) << c.name;
  }
  EXPECT_EQ(vectors(), 0);

  // The worker's sweep reads the active slot.
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));
  install_embedder(ActiveOwnServer{e, EndpointClass::Loopback}, e);
  vector_sweep(*db_);
  EXPECT_EQ(vectors(), 0);
}

// Whether a sweep walked the stored vectors, read off the statements that ran.
class WindowsWalked {
 public:
  explicit WindowsWalked(store::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &WindowsWalked::seen, this);
  }
  ~WindowsWalked() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  int take() { return std::exchange(walked_, 0); }

 private:
  static int seen(unsigned, void* self, void* stmt, void*) {
    const std::string_view window = "SELECT max(chunk_id) FROM (SELECT chunk_id FROM chunk_vec_blob";
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).find(window) != std::string_view::npos)
      ++static_cast<WindowsWalked*>(self)->walked_;
    return 0;
  }
  store::Connection& conn_;
  int walked_ = 0;
};

TEST_F(VectorStoreTest, SweepWalksOnlyWhatCanHaveChangedSinceTheLastOne) {
  const ActiveEmbedder on_this_machine =
      ActiveOwnServer{std::make_shared<testing::HashedEmbedder>(), EndpointClass::Loopback};
  add_note({.id = "a"});
  auto ids = index("a", {"one", "two"});
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));
  exec("UPDATE sources SET own_server_embed = 1");
  std::optional<WindowsWalked> walked;
  {
    auto lock = db_->lock();
    walked.emplace(*lock);
  }
  VectorSweepMemo memo;
  auto sweep = [&] {
    auto n = sweep_ineligible_vectors(*db_, on_this_machine, &memo);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  };

  // Every source may be read, or only one that holds no note is withheld:
  // nothing can be ruled out, nothing is walked.
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(walked->take(), 0);
  add_source("empty", "local-folder", R"({"path":"/nothing"})");
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'empty'");
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(walked->take(), 0);

  // A withdrawn source's vectors are walked and dropped; the next sweep
  // finds none of its notes with a vector, and walks nothing.
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'rec'");
  EXPECT_EQ(sweep(), 4);
  EXPECT_GT(walked->take(), 0);
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(walked->take(), 0);

  // A vector stored meanwhile for a withdrawn note goes at the next sweep.
  store_vector(ids[0], unit(5));
  EXPECT_EQ(sweep(), 2);
  EXPECT_GT(walked->take(), 0);

  // While the archive and the exclusions stand as a sweep left them, the
  // next one looks at nothing; other exclusions are looked at again.
  store_vector(ids[1], unit(6));
  {
    auto lock = db_->lock();
    memo.mark = *store::archive_mark(*lock);
    memo.exclusions = *vector_exclusions_for(*lock, true);
  }
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(vectors(), 2);
  memo.exclusions.withheld_source_ids.push_back("another");
  EXPECT_EQ(sweep(), 2);
  EXPECT_GT(walked->take(), 0);
  EXPECT_EQ(vectors(), 0);
}

TEST_F(VectorStoreTest, FolderNoteKeepsVectorsOnlyWhileEveryFolderAllows) {
  add_source("f1", "local-folder", R"({"path":"/a"})");
  add_source("f2", "local-folder", R"({"path":"/b/"})");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id IN ('f1', 'f2')");
  add_note({.id = "x", .source = "f1"});
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
       "('/a/x.txt', 'x', 'f1', 0), ('/b/x.txt', 'x', 'f2', 0)");
  auto ids = index("x", {"copy"});
  store_vector(ids[0], unit(0));

  const ActiveEmbedder on_this_machine =
      ActiveOwnServer{std::make_shared<testing::HashedEmbedder>(), EndpointClass::Loopback};
  auto drop = [&] {
    auto n = sweep_ineligible_vectors(*db_, on_this_machine);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  };
  EXPECT_EQ(drop(), 0);
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'f2'");
  EXPECT_EQ(drop(), 2);
  EXPECT_EQ(vectors(), 0);
  auto lock = db_->lock();
  EXPECT_FALSE(document_embed_consent(*lock, "no-such-note", false));
}

TEST_F(VectorStoreTest, TheSweepWalksWindowsAndKeepsWhatIsAllowed) {
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'rec'");
  add_source("mine", "local-folder", R"({"path":"/m"})");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'mine'");
  add_note({.id = "kept", .source = "mine"});
  add_note({.id = "gone"});
  std::vector<int64_t> ids;
  for (const char* doc : {"kept", "gone"})
    for (auto id : index(doc, {"one", "two", "three"})) ids.push_back(id);
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));

  auto lock = db_->lock();
  auto exclusions = vector_exclusions_for(*lock, true);
  ASSERT_TRUE(exclusions) << exclusions.error().message();
  // Windows of two stored vectors: each names its last chunk, the last one none.
  int64_t after = 0, dropped = 0, windows = 0;
  while (true) {
    auto w = drop_ineligible_window(*lock, *exclusions, after, 2);
    ASSERT_TRUE(w) << w.error().message();
    dropped += w->dropped;
    if (!w->last) break;
    EXPECT_GT(*w->last, after);
    after = *w->last;
    ++windows;
  }
  EXPECT_EQ(windows, 3);
  EXPECT_EQ(dropped, 6);  // three chunks of "gone", in both stores
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM chunk_vec_blob b JOIN chunks c ON c.id = "
                                              "b.chunk_id WHERE c.doc_id = 'kept'"),
            3);
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM vec_chunks"), 3);
}

TEST_F(VectorStoreTest, AWindowDropsABoundedNumberAndTheNextGoesOn) {
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'rec'");
  add_note({.id = "gone"});
  auto ids = index("gone", {"a", "b", "c", "d", "e"});
  for (size_t i = 0; i < ids.size(); ++i) store_vector(ids[i], unit(i));
  auto lock = db_->lock();
  auto exclusions = vector_exclusions_for(*lock, true);
  ASSERT_TRUE(exclusions);
  // One wide window, two drops a hold: it ends at the second drop.
  auto first = drop_ineligible_window(*lock, *exclusions, 0, 500, 2);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->dropped, 4);
  EXPECT_EQ(first->last, ids[1]);
  int64_t after = *first->last, dropped = first->dropped;
  while (true) {
    auto w = drop_ineligible_window(*lock, *exclusions, after, 500, 2);
    ASSERT_TRUE(w);
    dropped += w->dropped;
    if (!w->last) break;
    after = *w->last;
  }
  EXPECT_EQ(dropped, 10);
  EXPECT_EQ(store::testing::count_rows(*lock, "SELECT count(*) FROM chunk_vec_blob"), 0);
}

}  // namespace
}  // namespace bm::search
