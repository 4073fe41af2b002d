// Passages on a real archive: hydration in the order asked, times and page
// boxes completed from the lines, speakers, and question retrieval that keeps
// only hits a lexical or identifier arm ranked highly.
#include "search/passages.h"

#include <gtest/gtest.h>

#include "search/hybrid_search.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::NoteSpec;
using testing::SearchArchive;

class PassagesTest : public SearchArchive {
 protected:
  // Writes the chunk row directly, so a test can choose its id and leave columns unset. Both extra
  // strings go straight into the SQL and must start with a comma when they are not empty.
  void chunk_row(int64_t id, const std::string& doc, int64_t lo, int64_t hi, const std::string& extra_cols,
                 const std::string& extra_vals) {
    exec(fmt::format("INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text{}) VALUES ({}, '{}', {}, {}, "
                     "'chunk {}'{})",
                     extra_cols, id, doc, lo, hi, id, extra_vals));
  }
  std::vector<PassageRow> rows(const std::vector<int64_t>& ids) {
    // The lock is held for this one query and released on return.
    auto lock = db_->lock();
    auto r = query_passages(*lock, ids);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::vector<PassageRow>{});
  }
};

TEST_F(PassagesTest, RowsComeInTheOrderAskedWithoutMissingIds) {
  add_note({.id = "t", .title = "Typed"});
  for (int64_t id : {4, 7, 9}) chunk_row(id, "t", id, id, "", "");
  // No chunk has the id 100; it must be skipped without leaving a gap or failing the others.
  auto got = rows({9, 4, 100, 7});
  std::vector<int64_t> ids;
  for (const auto& r : got) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 4, 7}));
  EXPECT_EQ(got[0].title, "Typed");
  EXPECT_EQ(got[0].modality, store::Modality::Text);
  EXPECT_EQ(got[0].source_kind, store::SourceKind::Recorder);
  EXPECT_EQ(got[0].t_start_ms, std::nullopt);  // typed text is not completed
  // Asking for nothing is not an error and gives no rows.
  EXPECT_TRUE(rows({}).empty());

  auto lock = db_->lock();
  auto passages = load_passages(*lock, {7});
  ASSERT_TRUE(passages);
  ASSERT_EQ(passages->size(), 1u);
  EXPECT_EQ((*passages)[0].text, "chunk 7");
}

TEST_F(PassagesTest, InkPagesComeFromTheLinesWhenTheChunkHasNone) {
  add_note({.id = "ink", .modality = "ink"});
  const std::string box = R"({"x":0.1,"y":0.2,"w":0.3,"h":0.04})";
  // Of the three lines on page 2 only the first has a readable box; the second has none and the
  // third holds text that is not a box. The last line has no page at all.
  exec(fmt::format("INSERT INTO segments (doc_id, ord, page_no, bbox, text) VALUES "
                   "('ink', 0, 2, '{0}', 'a'), ('ink', 1, 2, NULL, 'b'), ('ink', 2, 2, 'not a box', 'c'), "
                   "('ink', 3, 3, '{0}', 'd'), ('ink', 4, NULL, NULL, 'e')",
                   box));
  chunk_row(1, "ink", 0, 4, "", "");
  // Damaged boxes read as none; the stored page range stays.
  chunk_row(2, "ink", 3, 3, ", bbox_json, page_lo, page_hi", ", '[{broken', 7, 8");
  auto got = rows({1, 2});
  ASSERT_EQ(got.size(), 2u);
  store::BBox b{0.1f, 0.2f, 0.3f, 0.04f};
  EXPECT_EQ(got[0].page_lines,
            (std::vector<store::PageLines>{{2, 0, 2, {b}}, {3, 3, 3, {b}}}));
  EXPECT_EQ(got[0].page_lo, 2);
  EXPECT_EQ(got[0].page_hi, 3);
  EXPECT_EQ(got[1].page_lines, (std::vector<store::PageLines>{{3, 3, 3, {b}}}));
  // The line is on page 3, yet the stored 7 and 8 win: lines fill in only what the chunk lacks.
  EXPECT_EQ(got[1].page_lo, 7);
  EXPECT_EQ(got[1].page_hi, 8);
}

TEST_F(PassagesTest, AudioTimesAndSpeakers) {
  add_note({.id = "au", .modality = "audio"});
  exec("INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, speaker, text) VALUES "
       "('au', 0, 100, 400, NULL, 'a'), ('au', 1, 400, 900, 'SPEAKER_1', 'b'), "
       "('au', 2, 900, 1500, 'SPEAKER_2', 'c')");
  exec("INSERT INTO speaker_names (doc_id, label, name) VALUES ('au', 'SPEAKER_1', 'Ann')");
  chunk_row(1, "au", 0, 1, ", t_start_ms", ", 150");           // end missing
  chunk_row(2, "au", 2, 2, "", "");                             // both missing
  chunk_row(3, "au", 0, 2, ", t_start_ms, t_end_ms", ", 1, 2");  // both present
  auto got = rows({1, 2, 3});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::pair(got[0].t_start_ms, got[0].t_end_ms), std::pair(std::optional<int64_t>(150), std::optional<int64_t>(900)));
  EXPECT_EQ(std::pair(got[1].t_start_ms, got[1].t_end_ms), std::pair(std::optional<int64_t>(900), std::optional<int64_t>(1500)));
  // The lines would give 100 and 1500; the stored 1 and 2 are kept because neither is missing.
  EXPECT_EQ(std::pair(got[2].t_start_ms, got[2].t_end_ms), std::pair(std::optional<int64_t>(1), std::optional<int64_t>(2)));
  EXPECT_EQ(got[0].speaker, "Ann");        // the first labelled line, by its name
  EXPECT_EQ(got[1].speaker, "SPEAKER_2");  // no name: the label
}

TEST_F(PassagesTest, RetrievalKeepsHighlyRankedLexicalHitsInFusedOrder) {
  add_note({.id = "many"});
  // "qz" has no fragment arm; shorter chunks rank first by bm25.
  std::vector<std::string> texts;
  // Twenty-five matching chunks, five more than retrieval keeps. Chunk i has i filler words, so
  // ids in index order are also in rank order.
  for (int i = 0; i < 25; ++i) {
    std::string t = "qz";
    for (int j = 0; j < i; ++j) t += " filler";
    texts.push_back(t);
  }
  auto ids = index("many", texts);
  auto retrieve = [&](uint64_t limit, const SearchScope& scope = {}) {
    auto r = retrieve_passages(*db_, "qz", {}, scope, limit, nullptr);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<int64_t> out;
    for (const auto& p : r.value_or(std::vector<Passage>{})) out.push_back(p.id);
    return out;
  };
  // The limit of 100 is not what cuts here: chunks ranked past 20 do not qualify.
  EXPECT_EQ(retrieve(100), std::vector<int64_t>(ids.begin(), ids.begin() + 20));
  // Below 20 the limit decides, and the best ranked are kept.
  EXPECT_EQ(retrieve(12), std::vector<int64_t>(ids.begin(), ids.begin() + 12));
  EXPECT_TRUE(retrieve(0).empty());

  // A focus document's chunk moves ahead of better-ranked ones.
  int64_t focus = note({.id = "focus"}, "qz filler filler filler");
  SearchScope scope;
  scope.focus_doc_id = "focus";
  EXPECT_EQ(retrieve(1, scope), std::vector<int64_t>{focus});
  // The same query without the scope shows that the focus, not the text, put it first.
  EXPECT_NE(retrieve(1), std::vector<int64_t>{focus});
}

TEST_F(PassagesTest, MeaningArmAloneNeverQualifies) {
  // The text shares no word with the query, so the identifier row added below is what lets this
  // chunk be found by name.
  int64_t by_identifier = note({.id = "ident"}, "plain words");
  exec(fmt::format("INSERT INTO chunk_identifiers (chunk_id, ord, kind, text, norm) VALUES "
                   "({}, 0, 'host', 'db.example.net', 'db.example.net')",
                   by_identifier));
  int64_t by_meaning = note({.id = "meaning"}, "unrelated text");
  auto e = std::make_shared<testing::HashedEmbedder>();
  embed_all(*e);
  // Stored after embed_all, this gives the chunk the query's own vector, so it ranks first by
  // meaning although its text has nothing in common with the query.
  store_vector(by_meaning, e->embed("db.example.net"));

  auto outcome = hybrid_search(*db_, "db.example.net", {}, {}, e, 0.0, true);
  ASSERT_TRUE(outcome);
  auto found = std::find_if(outcome->hits.begin(), outcome->hits.end(),
                            [&](const SearchHit& h) { return h.chunk_id == by_meaning; });
  // The hybrid search must return the chunk first; otherwise its absence from the passages below
  // would prove nothing.
  ASSERT_NE(found, outcome->hits.end());
  // Vector is the sole arm that found it, and at rank 1, so a poor rank cannot be why it is left
  // out later.
  EXPECT_EQ(found->arm_ranks, (std::vector<std::pair<SearchArm, uint64_t>>{{SearchArm::Vector, 1}}));

  auto passages = retrieve_passages(*db_, "db.example.net", {}, {}, 10, e);
  ASSERT_TRUE(passages) << passages.error().message();
  // Ten passages were allowed and one comes back: the room left over is not filled with the chunk
  // found by meaning alone.
  ASSERT_EQ(passages->size(), 1u);
  EXPECT_EQ((*passages)[0].id, by_identifier);
}

}  // namespace
}  // namespace bm::search
