// The chunk counts the archive keeps per source, walked through what writes
// chunks and vectors (indexing, re-indexing, vectors stored and deleted, a
// note moved, trashed and purged, orphans pruned, a new embedding model) and
// compared at each step with the counts made by reading every chunk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/chunk_counts.h"
#include "search/embed_job.h"
#include "search/embedder_install.h"
#include "store/archive_open.h"
#include "store/migrations.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

std::vector<std::string> listed(const std::vector<ExcludedSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(fmt::format("{} ({}): {}", s.display_name, s.id, s.chunk_count));
  return out;
}

// The counts read from every chunk, and the same from the kept counts.
struct Counts {
  int64_t pending = 0;
  int64_t pending_allowed = 0;
  std::vector<std::string> excluded;
  std::string chunks_by_source;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  os << "pending " << c.pending << ", allowed " << c.pending_allowed << ", chunks " << c.chunks_by_source
     << ", withheld";
  for (const auto& e : c.excluded) os << " [" << e << "]";
  return os;
}

std::string text_of(store::Connection& conn, const std::string& sql) {
  auto v = conn.query_text(sql);
  if (!v) throw std::runtime_error(v.error().message());
  return v->value_or("");
}

Counts counted(store::Connection& conn) {
  auto exclusions = vector_exclusions_for(conn, true).value();
  return {count_unembedded_chunks(conn, std::nullopt).value(), count_unembedded_chunks(conn, exclusions).value(),
          listed(excluded_chunks_by_source(conn, exclusions).value()),
          text_of(conn, "SELECT group_concat(source_id || '=' || n, ' ') FROM (SELECT d.source_id, count(*) AS n "
                        "FROM chunks c JOIN documents d ON d.id = c.doc_id GROUP BY 1 ORDER BY 1)")};
}

Counts kept(store::Connection& conn) {
  auto exclusions = vector_exclusions_for(conn, true).value();
  auto pending = kept_pending_chunks(conn, std::nullopt);
  auto allowed = kept_pending_chunks(conn, exclusions);
  auto excluded = kept_excluded_sources(conn, exclusions);
  if (!pending || !allowed || !excluded) throw std::runtime_error("the kept counts could not be read");
  return {*pending, *allowed, listed(*excluded),
          text_of(conn, "SELECT group_concat(source_id || '=' || chunks, ' ') FROM (SELECT source_id, chunks "
                        "FROM source_chunk_counts WHERE chunks <> 0 ORDER BY 1)")};
}

class KeptChunkCounts : public testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    // A server on this machine may read the recorder and the folder /a; not
    // the inbox, nor what lies under /b (where "both" has a copy).
    exec("UPDATE sources SET display_name = 'Recorder', own_server_embed = 1 WHERE id = 'rec'");
    add_source("inbox", "recorder");
    add_source("fa", "local-folder", R"({"path":"/a"})");
    add_source("fb", "local-folder", R"({"path":"/b/"})");
    exec("UPDATE sources SET display_name = 'Inbox' WHERE id = 'inbox'");
    exec("UPDATE sources SET display_name = 'Folder A', own_server_embed = 1 WHERE id = 'fa'");
    exec("UPDATE sources SET display_name = 'Folder B' WHERE id = 'fb'");
    for (auto [doc, source] : {std::pair{"r1", "rec"}, {"r2", "rec"}, {"i1", "inbox"}, {"both", "fa"},
                               {"solo", "fa"}})
      add_note({.id = doc, .source = source});
    exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
         "('/a/both.txt', 'both', 'fa', 0), ('/b/both.txt', 'both', 'fb', 0), ('/a/solo.txt', 'solo', 'fa', 0), "
         "('/bx/solo.txt', 'solo', 'fa', 0)");
  }

  Counts check(const char* step) {
    SCOPED_TRACE(step);
    auto lock = db_->lock();
    Counts reference = counted(*lock);
    EXPECT_EQ(kept(*lock), reference);
    return reference;
  }

  void store_vectors(const std::string& where) {
    std::vector<std::pair<int64_t, std::string>> chunks;
    {
      auto lock = db_->lock();
      auto st = lock->prepare("SELECT id, text FROM chunks WHERE " + where + " ORDER BY id");
      ASSERT_TRUE(st);
      while (*st->step()) chunks.emplace_back(st->col_i64(0), st->col_text(1));
    }
    for (const auto& [id, text] : chunks) store_vector(id, embedder_.embed(text));
  }

  testing::HashedEmbedder embedder_;
};

TEST_F(KeptChunkCounts, AgreeWithACountOfEveryChunkThroughEveryWrite) {
  index("r1", {"r1 a", "r1 b", "r1 c"});
  index("r2", {"r2 a", "r2 b"});
  index("i1", {"i1 a", "i1 b"});
  index("both", {"both a", "both b"});
  index("solo", {"solo a"});
  Counts c = check("indexed");
  EXPECT_EQ(c.pending, 10);
  EXPECT_EQ(c.pending_allowed, 6);  // the recorder's five and solo's one
  EXPECT_EQ(c.excluded, (std::vector<std::string>{"Folder A (fa): 2", "Inbox (inbox): 2"}));

  store_vectors("doc_id IN ('r1', 'i1') OR text = 'both a'");
  EXPECT_EQ(check("some vectors stored").pending, 4);
  store_vectors("text = 'r1 b'");
  EXPECT_EQ(check("a vector stored again").pending, 4);

  // A changed note's vectors all go, kept spans' too; a span gone takes its
  // chunk, a new span adds one.
  index("r1", {"r1 a", "r1 b changed"});
  index("r2", {"r2 a", "r2 b", "r2 c"});
  EXPECT_EQ(check("re-indexed").pending, 7);

  store_vectors("1 = 1");
  EXPECT_EQ(check("everything embedded").pending, 0);
  {
    auto lock = db_->lock();
    const std::vector<int64_t> first_of_r2{
        store::testing::count_rows(*lock, "SELECT min(id) FROM chunks WHERE doc_id = 'r2'")};
    ASSERT_TRUE(delete_chunk_vectors(*lock, first_of_r2));
  }
  EXPECT_EQ(check("one vector deleted").pending, 1);
  // A chunk deleted with its vector there: the blob goes by the cascade.
  exec("DELETE FROM chunks WHERE id = (SELECT max(id) FROM chunks WHERE doc_id = 'r2')");
  EXPECT_EQ(check("an embedded chunk deleted").pending, 1);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(delete_document_index(*lock, "r1"));
  }
  check("a note's index deleted");

  // The inbox's note moves to the recorder: its chunks count there now.
  exec("UPDATE documents SET source_id = 'rec' WHERE id = 'i1'");
  EXPECT_TRUE(check("a note moved").excluded == std::vector<std::string>{"Folder A (fa): 2"});
  exec("UPDATE documents SET deleted_at = 1 WHERE id = 'solo'");
  check("a note trashed");
  // A purge deletes the note's row; its chunks and vectors go by cascade.
  exec("DELETE FROM documents WHERE id IN ('both', 'solo')");
  EXPECT_TRUE(check("notes purged").excluded.empty());
  {
    auto lock = db_->lock();
    ASSERT_TRUE(prune_orphan_vectors(*lock));
  }
  check("orphan vectors pruned");

  // Another model empties both stores; one of another width makes the
  // vector index anew.
  for (size_t dims : {size_t{384}, size_t{512}}) {
    SCOPED_TRACE(dims);
    store_vectors("1 = 1");
    auto lock = db_->lock();
    auto changed = sync_embed_model_meta(*lock, "other-model-" + std::to_string(dims), "fp", dims);
    ASSERT_TRUE(changed && *changed);
    Counts reference = counted(*lock);
    EXPECT_EQ(reference.pending, 4);
    EXPECT_EQ(kept(*lock), reference);
  }
}

// The counts start from what the archive holds when it is upgraded; a blob
// whose vector-index row is missing leaves its chunk waiting, as it was.
TEST(KeptChunkCountsUpgrade, StartFromTheChunksAndVectorsThere) {
  store::testing::TempDir tmp;
  const auto dir = tmp / "data";
  // The archive as it was before the counts were kept, whatever came after.
  const int64_t before = [] {
    for (const store::Migration& m : store::archive_migrations())
      if (m.name == "source_chunk_counts") return m.version - 1;
    return int64_t{0};
  }();
  ASSERT_GT(before, 0);
  {
    store::Connection conn = store::testing::archive_at_version(dir, before);
    store::testing::exec_or_throw(conn,
        "INSERT INTO sources (id, kind, created_at) VALUES ('rec', 'recorder', 0), ('inbox', 'recorder', 0);"
        "INSERT INTO documents (id, source_id, title, modality, captured_at, created_at, updated_at) VALUES "
        "('r1', 'rec', 'r1', 'text', 0, 0, 0), ('i1', 'inbox', 'i1', 'text', 0, 0, 0);"
        "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text) VALUES "
        "(1, 'r1', 0, 0, 'a'), (2, 'r1', 1, 1, 'b'), (3, 'r1', 2, 2, 'c'), (4, 'i1', 0, 0, 'd');");
    testing::HashedEmbedder e;
    for (int64_t id : {1, 2, 4}) ASSERT_TRUE(store_chunk_vector(conn, id, e.embed("x"), 384));
    store::testing::exec_or_throw(conn, "DELETE FROM vec_chunks WHERE chunk_id = 2");
  }
  auto db = store::open_archive_in(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto lock = (*db)->lock();
  EXPECT_EQ(count_unembedded_chunks(*lock, std::nullopt).value(), 2);
  EXPECT_EQ(kept_pending_chunks(*lock, std::nullopt).value(), 2);
  EXPECT_EQ(text_of(*lock, "SELECT group_concat(source_id || '=' || chunks || '/' || pending, ' ') FROM "
                           "(SELECT * FROM source_chunk_counts ORDER BY source_id)"),
            "inbox=1/0 rec=3/2");
}

}  // namespace
}  // namespace bm::search
