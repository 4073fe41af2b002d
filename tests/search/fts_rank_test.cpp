// The one-pass bm25 ranking against FTS5's own ORDER BY bm25: the same rows in
// the same order, ties included, on both full-text tables, for the
// expressions it takes (one phrase, phrases joined by OR, prefixes, phrases
// of several tokens, a word only in the weighted header) and for those it
// hands to the query (phrases joined by AND).
#include "search/fts_rank.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/search_filter_clause.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

class FtsRankTest : public testing::SearchArchive {};

TEST_F(FtsRankTest, SameRowsInTheSameOrderAsBm25) {
  const std::vector<std::string> words = {"budget", "review", "widgets", "budgetary", "travel", "lunch"};
  for (int i = 0; i < 150; ++i) {
    std::string text;
    // Lengths and counts vary, and many rows repeat a wording so that scores tie.
    for (int k = 0; k <= i % 4; ++k) text += words[static_cast<size_t>((i + k) % 6)] + " ";
    if (i % 3 == 0) text += "the budget again";
    if (i % 11 == 0) text += " \u00E9t\u00E9 caf\u00E9";
    add_note({.id = "n" + std::to_string(i)});
    Chunk c;
    c.doc_id = "n" + std::to_string(i);
    c.text = text;
    c.header = i % 5 == 0 ? "folder budget" : "folder";
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, c.doc_id, {c}));
  }
  struct Case {
    std::string table, weights, match;
  };
  const std::vector<Case> cases = {
      {"chunks_fts", ", 1, 2", "\"budget\""},
      {"chunks_fts", ", 1, 2", "\"budget\"*"},
      {"chunks_fts", ", 1, 2", "\"lunch\" OR \"travel\" OR \"budg\"*"},
      {"chunks_fts", ", 1, 2", "\"folder\""},
      {"chunks_fts", ", 1, 2", "\"cafe\" OR \"widgets\""},
      {"chunks_fts", ", 1, 2", "\"budget\" AND \"review\"*"},
      {"chunks_fts", ", 1, 2", "\"nothing\" OR \"here\""},
      {"chunks_tri", "", "\"udget\""},
      {"chunks_tri", "", "\"dgeta\" OR \"revi\" OR \"nch\""},
      {"chunks_tri", "", "\"idget\" AND \"trav\""},
  };
  size_t ranked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    for (int64_t fetch : {int64_t{5}, int64_t{40}, int64_t{1000}}) {
      auto lock = db_->lock();
      auto st = lock->prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY bm25({0}{1}) LIMIT ?2",
                                          c.table, c.weights));
      ASSERT_TRUE(st);
      st->bind(1, c.match);
      st->bind(2, fetch);
      auto want = read_chunk_ids(*st);
      ASSERT_TRUE(want);
      const bool any_phrase = c.match.find(" AND ") == std::string::npos;
      auto got = rank_by_bm25(*lock, c.table, c.weights, c.match, fetch, any_phrase);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want) << "fetch " << fetch;
      if (any_phrase) ranked += want->size();
    }
  }
  // The one-pass ranking ordered rows of most expressions here.
  EXPECT_GT(ranked, 500u);
}

}  // namespace
}  // namespace bm::search
