// A fresh archive on disk for the search tests: sources, notes, chunks
// written by the index writer, vectors from the hashed test embedder, and the
// embedder slots emptied around every test.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "search/chunk.h"
#include "search/embedder.h"
#include "search/index_writer.h"
#include "search/search_command.h"
#include "search/search_filter_clause.h"
#include "search/vector_arm.h"
#include "search/vector_store.h"
#include "store/settings_kv.h"
#include "tests/search/hashed_embedder.h"
#include "tests/store/store_test_util.h"

namespace bm::search::testing {

struct NoteSpec {
  std::string id;
  std::string source = "rec";
  std::string modality = "text";
  int64_t captured_at = 1'700'000'000'000;
  std::string title = "Note";
  bool trashed = false;
  bool starred = false;
};

// A full-text table's rows for the match as FTS5's own bm25 orders them
// (the word table by default, with its column weights).
inline std::vector<int64_t> bm25_order(store::Connection& conn, const std::string& match, int64_t fetch,
                                       std::string_view table = "chunks_fts", std::string_view weights = ", 1, 2") {
  auto st = conn.prepare(
      fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY bm25({0}{1}) LIMIT ?2", table, weights));
  EXPECT_TRUE(st);
  if (!st) return {};
  st->bind(1, match);
  st->bind(2, fetch);
  return read_chunk_ids(*st).value_or(std::vector<int64_t>{});
}

class SearchArchive : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    install_embedder({}, nullptr);
    clear_vector_arm_error();
    add_source("rec", "recorder");
  }
  void TearDown() override { install_embedder({}, nullptr); }

  void add_source(const std::string& id, const std::string& kind, const std::string& config = "{}") {
    auto lock = db_->lock();
    auto st = lock->prepare("INSERT INTO sources (id, kind, config, created_at) VALUES (?1, ?2, ?3, 0)");
    ASSERT_TRUE(st);
    st->bind_all(id, kind, config);
    ASSERT_TRUE(st->run());
  }

  void add_note(const NoteSpec& n) {
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, starred, "
        "created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6, ?5, ?5, ?7)");
    ASSERT_TRUE(st);
    st->bind_all(n.id, n.source, n.title, n.modality, n.captured_at, n.starred ? 1 : 0,
                 n.trashed ? std::optional<int64_t>(n.captured_at) : std::nullopt);
    ASSERT_TRUE(st->run()) << lock->errmsg();
  }

  // One chunk per text (segment spans 0-0, 1-1, ...); answers their ids.
  std::vector<int64_t> index(const std::string& doc, const std::vector<std::string>& texts) {
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < texts.size(); ++i) {
      Chunk c;
      c.doc_id = doc;
      c.seg_lo = c.seg_hi = static_cast<int64_t>(i);
      c.text = texts[i];
      chunks.push_back(std::move(c));
    }
    auto lock = db_->lock();
    auto ids = index_document(*lock, doc, chunks);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids.value_or(std::vector<int64_t>{});
  }

  // A note with one chunk of the text; answers the chunk id.
  int64_t note(NoteSpec n, const std::string& text) {
    add_note(n);
    auto ids = index(n.id, {text});
    return ids.empty() ? 0 : ids[0];
  }

  // Records the embedder in meta as the owner of the vectors.
  void claim_index_for(const Embedder& e) {
    auto lock = db_->lock();
    ASSERT_TRUE(store::meta_set(*lock, "embed_model", e.model_id()));
    ASSERT_TRUE(store::meta_set(*lock, "embed_model_fingerprint", e.fingerprint()));
  }

  void store_vector(int64_t chunk, const std::vector<float>& v) {
    auto lock = db_->lock();
    auto ok = store_chunk_vector(*lock, chunk, v, 384);
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // Every chunk's passage vector, and meta naming the embedder.
  void embed_all(const HashedEmbedder& e) {
    claim_index_for(e);
    std::vector<std::pair<int64_t, std::string>> chunks;
    {
      auto lock = db_->lock();
      auto st = lock->prepare("SELECT id, text FROM chunks ORDER BY id");
      while (*st->step()) chunks.emplace_back(st->col_i64(0), st->col_text(1));
    }
    for (const auto& [id, text] : chunks) store_vector(id, e.embed(text));
  }

  Json search(const std::string& query, const std::optional<store::LibraryFilter>& filter = std::nullopt,
              std::optional<uint64_t> limit = std::nullopt) {
    auto out = search_command(*db_, query, filter, limit);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or(Json::array());
  }

  static std::vector<int64_t> chunk_ids(const Json& rows) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["chunkId"].get<int64_t>());
    return ids;
  }
  static std::vector<int64_t> hit_ids(const SearchOutcome& o) {
    std::vector<int64_t> ids;
    for (const auto& h : o.hits) ids.push_back(h.chunk_id);
    return ids;
  }
};

}  // namespace bm::search::testing
