// The one-pass bm25 ranking against FTS5's own ORDER BY bm25: the same rows in
// the same order, ties included, on both full-text tables, for the
// expressions it takes (one phrase, phrases joined by OR, prefixes, phrases
// of several tokens, a word only in the weighted header) and for those it
// hands to the query (phrases joined by AND).
#include "search/fts_rank.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <tuple>

#include "search/bm25_inputs.h"
#include "search/hybrid_search_internal.h"
#include "search/search_filter_clause.h"
#include "store/archive_open.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

class FtsRankTest : public testing::SearchArchive {
 protected:
  // `rows` chunks of one note, each written by `fill` from its number.
  void index_rows(int rows, const std::function<void(int, Chunk&)>& fill) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < rows; ++i) {
      Chunk c;
      c.doc_id = "n";
      c.seg_lo = c.seg_hi = i;
      fill(i, c);
      chunks.push_back(std::move(c));
    }
    add_note({.id = "n"});
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "n", chunks));
  }
};

// Numbers kept from the archive (phrase counts, row lengths) stay through
// what leaves the file as it was: rows of a temporary table, which the
// identifier arm writes in every search with an address or a date, and a
// commit that wrote nothing; they go with any write to the file, this
// connection's or another's, and nothing is kept inside a transaction.
TEST_F(FtsRankTest, KeptNumbersStayUntilTheFileChanges) {
  auto lock = db_->lock();
  auto& conn = *lock;
  auto run = [&](const char* sql) { store::testing::exec_or_throw(conn, sql); };
  struct Step {
    const char* what;
    std::function<void()> run;
    bool holds;
  };
  const Step steps[] = {
      {"nothing", [] {}, true},
      {"temporary rows", [&] { run("CREATE TEMP TABLE t(x); INSERT INTO t VALUES (1)"); }, true},
      {"an empty commit", [&] { run("BEGIN; COMMIT"); }, true},
      {"temporary rows again", [&] { run("INSERT INTO t VALUES (2)"); }, true},
      {"a row of its own", [&] { run("INSERT INTO meta(k, v) VALUES ('kept-test', '1')"); }, false},
      {"another connection's commit",
       [&] {
         auto other = store::open_archive_connection(sqlite3_db_filename(conn.raw(), "main"));
         ASSERT_TRUE(other);
         store::testing::exec_or_throw(*other, "UPDATE meta SET v = '2' WHERE k = 'kept-test'");
       },
       false},
  };
  auto kept = connection_state(conn);
  ASSERT_TRUE(kept && *kept);
  ConnectionState state = *kept;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    auto now = connection_state(conn);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(still_holds(state, *now), step.holds);
    state = *now;
  }
  run("BEGIN");
  auto inside = connection_state(conn);
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->has_value());
  ConnectionState none;
  EXPECT_FALSE(still_holds(state, *inside));
  EXPECT_FALSE(still_holds(none, state));
  run("COMMIT");
}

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
  // Rows without those words, so that none is in half the rows (see
  // CommonWordTest for words that are).
  for (int i = 0; i < 160; ++i) {
    add_note({.id = "m" + std::to_string(i)});
    Chunk c;
    c.doc_id = "m" + std::to_string(i);
    c.text = "calendar entry " + std::to_string(i);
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
      auto got = rank_by_bm25(*lock, c.table, c.weights, c.match, fetch);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ids, *want) << "fetch " << fetch;
      ranked += got->scored;
    }
  }
  // The one-pass ranking ordered rows of most expressions here.
  EXPECT_GT(ranked, 500u);
}

// A word in nearly every row ("the") beside rarer ones: the rows scored are
// those of the rarer words, and the answers are bm25's where it decides.
class CommonWordTest : public FtsRankTest {
 protected:
  void SetUp() override {
    FtsRankTest::SetUp();
    // More rows than are always scored whole, in one note.
    std::vector<Chunk> chunks;
    for (int i = 0; i < 2400; ++i) {
      Chunk c;
      c.doc_id = "n";
      c.seg_lo = c.seg_hi = i;
      c.text = "note " + std::to_string(i);
      if (i % 12 != 5) c.text += i % 3 == 0 ? " the the plan" : " the day";
      // Rarer words at varying counts and lengths, so that their rows' scores
      // differ and some tie.
      if (i % 90 == 0) c.text += i % 180 == 0 ? " budget budget" : " budget";
      if (i % 200 == 3) c.text += " widget and more words here";
      if (i % 70 == 1) c.text += " lunch";
      if (i % 7 < 3) c.text += " week";  // in fewer than half the rows, but many
      c.header = i % 400 == 0 ? "budget" : "";
      chunks.push_back(std::move(c));
    }
    add_note({.id = "n"});
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "n", chunks));
  }

  std::vector<int64_t> full_bm25(store::Connection& conn, const std::string& match, int64_t fetch) {
    return testing::bm25_order(conn, match, fetch);
  }
  std::set<int64_t> rows_of(store::Connection& conn, const std::string& match) {
    auto all = full_bm25(conn, match, 100000);
    return {all.begin(), all.end()};
  }
};

TEST_F(CommonWordTest, RowsOfRarerWordsDecideAndBm25OrderHolds) {
  auto lock = db_->lock();
  const auto the = rows_of(*lock, "\"the\"");
  const auto budget = rows_of(*lock, "\"budget\"");
  const auto lunch = rows_of(*lock, "\"lunch\"");
  ASSERT_EQ(the.size(), 2200u);
  ASSERT_EQ(budget.size(), 32u);
  // Counted, then kept.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // No phrase in half the rows: bm25's order itself.
    for (const std::string match : {"\"budget\"", "\"budget\" OR \"widget\"", "\"budget\" AND \"lunch\"",
                                    "\"lunch\" OR \"budg\"*", "\"plan\" AND \"budget\""}) {
      for (int64_t fetch : {int64_t{3}, int64_t{20}, int64_t{500}}) {
        auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, fetch);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ids, full_bm25(*lock, match, fetch)) << match << " fetch " << fetch;
      }
    }
    // Every phrase required: the common word still filters, the rows scored are
    // at most the rarer word's, and the order is bm25's.
    for (const std::string match : {"\"the\" AND \"budget\"", "\"budget\" AND \"the\"*",
                                    "\"the\" AND \"lunch\" AND \"day\"", "\"week\" AND \"budget\""}) {
      for (int64_t fetch : {int64_t{5}, int64_t{500}}) {
        auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, fetch);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ids, full_bm25(*lock, match, fetch)) << match << " fetch " << fetch;
        EXPECT_GT(got->scored, 0u) << match;
        EXPECT_LE(got->scored, std::max(budget.size(), lunch.size())) << match;
      }
    }
    // Any phrase: the rows holding the rarer word are the answer, the same as
    // bm25's best of that many in the same order, and only they were scored.
    // So for a word in many rows, but fewer than half, beside a rare one; two
    // rare words are both strong.
    for (const std::string match : {"\"the\" OR \"budget\"", "\"week\" OR \"budget\"", "\"budget\" OR \"the\"*"}) {
      auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 100);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->scored, budget.size()) << match;
      const auto want = full_bm25(*lock, match, static_cast<int64_t>(budget.size()));
      EXPECT_EQ(got->ids, want) << match;
      EXPECT_EQ(std::set<int64_t>(want.begin(), want.end()), budget) << match;
    }
    {
      const std::string match = "\"week\" OR \"lunch\" OR \"budget\"";
      auto both = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 100);
      ASSERT_TRUE(both);
      EXPECT_EQ(both->ids, full_bm25(*lock, match, static_cast<int64_t>(both->scored)));
      EXPECT_EQ(both->scored, rows_of(*lock, "\"lunch\" OR \"budget\"").size());
    }
    // Only common words, also beside a word no row holds (a typo), and too
    // few rows for kept lists: every matching row is scored, and the order
    // is bm25's, not the newest rows'.
    for (const std::string match : {"\"the\" OR \"note\"", "\"the\" OR \"budgte\"*", "\"note\" OR \"zzqx\"",
                                    "\"the\" AND \"note\"*"}) {
      auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 10);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ids, full_bm25(*lock, match, 10)) << match;
      EXPECT_EQ(got->scored, rows_of(*lock, match).size()) << match;
      EXPECT_FALSE(got->listed) << match;
    }
  }
}

TEST_F(CommonWordTest, KeptCountsFollowTheArchive) {
  auto lock = db_->lock();
  auto readers = side_readers(lock, 1);
  ASSERT_EQ(readers.size(), 1u);
  const std::string match = "\"lunch\" OR \"budget\"";
  // The writer, which changes rows itself, and a reader, which sees others' commits.
  for (store::Connection* conn : {&*lock, &readers[0]}) {
    auto before = rank_by_bm25(*conn, "chunks_fts", ", 1, 2", match, 500);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->ids, full_bm25(*lock, match, 500));
  }
  // Lunch in most rows now: it no longer decides, and the kept counts knew.
  ASSERT_TRUE(lock->exec("UPDATE chunks SET text = text || ' lunch' WHERE id % 3 <> 0"));
  const auto budget = rows_of(*lock, "\"budget\"");
  for (store::Connection* conn : {&*lock, &readers[0]}) {
    auto after = rank_by_bm25(*conn, "chunks_fts", ", 1, 2", match, 500);
    ASSERT_TRUE(after);
    EXPECT_EQ(std::set<int64_t>(after->ids.begin(), after->ids.end()), budget);
  }
}

TEST_F(FtsRankTest, ManyRowsOfMiddlingWordsGiveWayToTheStrongest) {
  // Four words each in a quarter of the rows and one in few of them.
  std::vector<Chunk> chunks;
  for (int i = 0; i < 9000; ++i) {
    Chunk c;
    c.doc_id = "n";
    c.seg_lo = c.seg_hi = i;
    c.text = "row " + std::to_string(i);
    const int quarter = i % 4;
    if (i < 9000 - 80 * quarter) c.text += std::array{" mone", " mtwo", " mthree", " mfour"}[quarter];
    if (i % 300 == 7) c.text += " alpha";
    chunks.push_back(std::move(c));
  }
  add_note({.id = "n"});
  auto lock = db_->lock();
  ASSERT_TRUE(index_document(*lock, "n", chunks));
  auto full = [&](const std::string& match, int64_t fetch) { return testing::bm25_order(*lock, match, fetch); };
  // The two weakest weigh less than one occurrence of alpha; of the other two,
  // the weaker goes as well, as their rows are many; the strongest middling
  // word and alpha choose the rows, which are ranked as bm25 ranks them.
  const std::string match = "\"mone\" OR \"mtwo\" OR \"mthree\" OR \"mfour\" OR \"alpha\"";
  auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->scored, full("\"mfour\" OR \"alpha\"", 100000).size());
  EXPECT_EQ(got->ids, full(match, 100));
  // Alpha's rows come first.
  const auto alpha = full("\"alpha\"", 100);
  ASSERT_EQ(alpha.size(), 30u);
  EXPECT_EQ(std::set<int64_t>(got->ids.begin(), got->ids.begin() + 30), std::set<int64_t>(alpha.begin(), alpha.end()));
}


// A pass over thousands of rows split by rowid over side readers: the same
// inputs as one pass, row for row, and bm25's rows in bm25's order on every
// path that scores here, with scores tied across the parts' bounds.
TEST_F(FtsRankTest, APassSplitOverReadersRanksAsOnePass) {
  // Few wordings, so that rows in every part tie exactly; "plan" in a third
  // of the rows, "team" in two of five, "row" in all, "budget" in few.
  index_rows(12000, [](int i, Chunk& c) {
    c.text = "row";
    if (i % 3 == 0) c.text += i % 7 == 0 ? " plan plan" : " plan";
    if (i % 5 < 2) c.text += " team";
    if (i % 4 == 1) c.text += " and more words";
    if (i % 500 == 3) c.text += " budget";
    c.header = i % 11 == 0 ? "plan" : "";
  });
  auto lock = db_->lock();
  auto helpers = side_readers(lock, 3);
  ASSERT_EQ(helpers.size(), 3u);
  {
    const std::string match = "\"plan\" OR \"team\"";
    auto whole = collect_bm25_inputs(*lock, "chunks_fts", ", 1, 2", match);
    auto parts = collect_bm25_inputs_in_parts(*lock, helpers, "chunks_fts", ", 1, 2", match);
    ASSERT_TRUE(whole && parts);
    ASSERT_GT(whole->ids.size(), 7000u);
    EXPECT_EQ(parts->ids, whole->ids);
    EXPECT_EQ(parts->row_tokens, whole->row_tokens);
    EXPECT_EQ(parts->frequencies, whole->frequencies);
    EXPECT_EQ(parts->holding, whole->holding);
    EXPECT_EQ(std::tie(parts->rows, parts->tokens, parts->phrases),
              std::tie(whole->rows, whole->tokens, whole->phrases));
  }
  struct Case {
    std::string table, weights, match;
  };
  const std::vector<Case> cases = {
      {"chunks_fts", ", 1, 2", "\"plan\""},                    // one phrase
      {"chunks_fts", ", 1, 2", "\"plan\" AND \"team\"*"},     // every phrase
      {"chunks_fts", ", 1, 2", "\"row\" OR \"team\""},        // the weak phrase left out
      {"chunks_fts", ", 1, 2", "\"row\""},                     // every row, every phrase at the floor
      {"chunks_tri", "", "\"lan\""},
      {"chunks_tri", "", "\"plan\" AND \"eam\""},
  };
  auto expect_bm25_order = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.match);
      // At most the rows of the strongest phrase: beyond them the weak phrases' rows are left out (see fts_rank.h).
      for (int64_t fetch : {int64_t{10}, int64_t{300}, int64_t{4000}}) {
        auto got = rank_by_bm25(*lock, c.table, c.weights, c.match, fetch, helpers);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ids, testing::bm25_order(*lock, c.match, fetch, c.table, c.weights)) << "fetch " << fetch;
      }
    }
  };
  expect_bm25_order();
  // The rows' lengths kept on the connections follow the archive: rows in
  // every part made shorter or longer rank where their new lengths put them.
  ASSERT_TRUE(lock->exec("UPDATE chunks SET text = CASE WHEN id % 2 = 0 THEN 'plan team' ELSE text || ' x y z' END "
                         "WHERE id % 97 = 0"));
  expect_bm25_order();
  // Inside a transaction the helpers would not see its changes: one pass.
  auto tx = lock->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(lock->exec("UPDATE chunks SET text = 'plan plan team' WHERE id % 89 = 0"));
  expect_bm25_order();
}

// Counted in parts, a match finds as many rows as in one pass; read in
// parts of at most some rows each, its rows are one pass's while no part
// reaches that many, and the read says it was cut once one does. Inside a
// transaction, one part.
TEST_F(FtsRankTest, CountsAndCutReadsInPartsAgreeWithOnePass) {
  index_rows(8000, [](int i, Chunk& c) {
    c.text = i % 3 == 0 ? "plan row" : "row";
    // "budget" only in the first rows: one part holds them all.
    if (i < 900 && i % 2 == 0) c.text += " budget";
  });
  auto lock = db_->lock();
  auto helpers = side_readers(lock, 3);
  ASSERT_EQ(helpers.size(), 3u);
  auto count = [&](const std::string& match) {
    return *lock->query_i64(fmt::format("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '{}'", match));
  };
  struct Case {
    std::string match;
    int64_t most;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"\"plan\"", 0, false},       {"\"plan\"", 700, false},   {"\"plan\"", 666, true},
      {"\"budget\"", 451, false},   {"\"budget\"", 450, true},  {"\"nowhere\"", 1, false},
      {"\"plan row\"", 2000, false},
  };
  auto expect_agreement = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} at most {}", c.match, c.most));
      auto whole = collect_bm25_inputs(*lock, "chunks_fts", ", 1, 2", c.match);
      auto parts = collect_bm25_inputs_in_parts(*lock, helpers, "chunks_fts", ", 1, 2", c.match, c.most);
      auto counted = count_matches_in_parts(*lock, helpers, "chunks_fts", c.match);
      ASSERT_TRUE(whole && parts && counted);
      EXPECT_EQ(*counted, count(c.match));
      EXPECT_EQ(static_cast<int64_t>(whole->ids.size()), *counted);
      // One part inside a transaction: cut once the match holds as many rows.
      const bool split = sqlite3_get_autocommit(lock->raw()) != 0;
      EXPECT_EQ(parts->cut, split ? c.cut : c.most > 0 && *counted >= c.most);
      EXPECT_EQ(parts->parts, split ? helpers.size() + 1 : 1u);
      if (!parts->cut) {
        EXPECT_EQ(parts->ids, whole->ids);
        EXPECT_EQ(parts->frequencies, whole->frequencies);
      }
    }
  };
  expect_agreement();
  auto tx = lock->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(lock->exec("UPDATE chunks SET text = 'plan budget' WHERE id % 50 = 1"));
  expect_agreement();
}

// A fragment whose every trigram is in every row, found whole in few of
// them: its pass walks ten lists of all the rows, split like a pass over
// thousands of rows though it scores a few dozen; a fragment of rare
// trigrams is not. Split or not, with its phrases written twice or beside
// a weak one, the rows and order are bm25's.
TEST_F(FtsRankTest, APassIsSplitOnTheListsItWalksAndRanksAsOnePass) {
  index_rows(12000, [](int i, Chunk& c) {
    // Every trigram of "abcdefghijkl" apart, in every row.
    c.text = i % 300 == 7 ? (i % 600 == 7 ? "row abcdefghijkl abcdefghijkl" : "row abcdefghijkl and more")
                          : "row abcdefg fghijkl";
    if (i % 7 == 0) c.text += " plan";
    if (i % 400 == 9) c.text += i % 800 == 9 ? " qzxvw" : " qzxvw qzxvw";
    // Two fragments of about the same weight in rows apart: the one written twice outweighs the other.
    if (i % 400 == 19) c.text += " mnopq";
    if (i % 300 == 29) c.text += " rstuv";
  });
  auto lock = db_->lock();
  auto helpers = side_readers(lock, 3);
  ASSERT_EQ(helpers.size(), 3u);
  struct Case {
    std::string match;
    bool split;
  };
  const std::vector<Case> cases = {
      {"\"abcdefghijkl\"", true},
      {"\"abcdefghijkl\" AND \"plan\"", true},
      {"\"plan\" AND \"abcdefghijkl\" AND \"plan\"", true},
      {"\"abcdefghijkl\" OR \"row\"", true},                       // the weak phrase only sought
      {"\"row\" OR \"abcdefghijkl\" OR \"qzxvw\" OR \"row\"", true},
      {"\"qzxvw\"", false},
      {"\"qzxvw\" AND \"plan\"", false},
      {"\"rstuv\" OR \"mnopq\" OR \"rstuv\"", false},  // written twice, scored twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    // Up to the rows of the strong phrases, beyond which the weak phrases' rows are left out (see fts_rank.h).
    for (int64_t fetch : {int64_t{10}, int64_t{30}}) {
      auto got = rank_by_bm25(*lock, "chunks_tri", "", c.match, fetch, helpers);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ids, testing::bm25_order(*lock, c.match, fetch, "chunks_tri", "")) << "fetch " << fetch;
      EXPECT_GT(got->scored, 0u) << "fetch " << fetch;
      EXPECT_EQ(got->parts, c.split ? helpers.size() + 1 : 1u) << "fetch " << fetch;
    }
  }
}

// Phrases' own rows joined as FTS5 finds them joined: the same rows in the
// same order, each with every phrase's frequency (weighted, prefixes, phrases
// of several tokens, one written twice, one in no row) and its length.
TEST_F(FtsRankTest, PhrasesOwnRowsJoinAsTheirMatch) {
  index_rows(600, [](int i, Chunk& c) {
    c.text = "row";
    if (i % 3 == 0) c.text += i % 7 == 0 ? " plan plan" : " plan";
    if (i % 5 < 2) c.text += " team planning";
    if (i % 4 == 1) c.text += " and more words";
    if (i % 50 == 3) c.text += " budget";
    c.header = i % 11 == 0 ? "plan team" : "";
  });
  struct Case {
    std::string table, weights;
    std::vector<std::string> phrases;
  };
  const std::vector<Case> cases = {
      {"chunks_fts", ", 1, 2", {"\"plan\"", "\"team\""}},
      {"chunks_fts", ", 1, 2", {"\"plan\"*", "\"budget\"", "\"plan\""}},
      {"chunks_fts", ", 1, 2", {"\"budget\"", "\"nowhere\"", "\"more words\""}},
      {"chunks_fts", ", 1, 2", {"\"team\""}},
      {"chunks_tri", "", {"\"lanni\"", "\"budg\"", "\"an\"\"d\""}},
      {"chunks_tri", "", {"\"plan\"", "\"eam pla\"", "\"plan\""}},
  };
  auto lock = db_->lock();
  for (const auto& c : cases) {
    std::vector<Bm25Inputs> own;
    for (const auto& phrase : c.phrases) {
      auto in = collect_bm25_inputs(*lock, c.table, c.weights, phrase);
      ASSERT_TRUE(in) << in.error().message();
      own.push_back(std::move(*in));
    }
    std::vector<const Bm25Inputs*> each;
    for (const auto& in : own) each.push_back(&in);
    for (bool all : {false, true}) {
      const auto match = fmt::format("{}", fmt::join(c.phrases, all ? " AND " : " OR "));
      SCOPED_TRACE(match);
      auto want = collect_bm25_inputs(*lock, c.table, c.weights, match);
      ASSERT_TRUE(want) << want.error().message();
      const auto got = join_phrase_inputs(each, all);
      EXPECT_EQ(got.ids, want->ids);
      EXPECT_EQ(got.row_tokens, want->row_tokens);
      EXPECT_EQ(got.frequencies, want->frequencies);
      if (!want->ids.empty()) {
        EXPECT_EQ(got.holding, want->holding);
        EXPECT_EQ(std::tie(got.rows, got.tokens, got.phrases), std::tie(want->rows, want->tokens, want->phrases));
      }
    }
  }
}

// Terms counted in the rows' own tokens give what FTS5 gives for the same
// phrases over the same range: each row's weighted frequencies (a word in the
// weighted header, folded case and marks, a prefix of the word itself) and
// its length.
TEST_F(FtsRankTest, TermsCountedInTheRowsTokensAreFtsOwnInputs) {
  index_rows(300, [](int i, Chunk& c) {
    c.text = i % 3 == 0 ? "Plan planning PLANS" : "row";
    if (i % 4 == 1) c.text += " café Zürich t th the";
    if (i % 7 == 2) c.text += " tea-time team";
    c.header = i % 5 == 0 ? "plan team" : "";
  });
  const std::vector<CountedTerm> terms = {{"plan", false}, {"plan", true}, {"t", true},  {"th", true},
                                          {"team", false}, {"cafe", false}, {"zu", true}, {"none", true}};
  auto lock = db_->lock();
  auto first = lock->query_i64("SELECT min(id) FROM chunks");
  ASSERT_TRUE(first && *first);
  const int64_t from = **first + 40, to = **first + 260;
  auto got = count_terms_in_rows(*lock, "chunks_fts", ", 1, 2", terms, from, to);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->ids.size(), static_cast<size_t>(to - from + 1));
  for (size_t t = 0; t < terms.size(); ++t) {
    SCOPED_TRACE(terms[t].text);
    const std::array<int64_t, 2> range{from, to};
    auto want = collect_bm25_inputs(*lock, "chunks_fts", ", 1, 2",
                                    quote_fts_term(terms[t].text) + (terms[t].prefix ? "*" : ""),
                                    " AND rowid BETWEEN ?3 AND ?4", range);
    ASSERT_TRUE(want) << want.error().message();
    std::vector<int64_t> ids, row_tokens;
    std::vector<double> frequencies;
    for (size_t r = 0; r < got->ids.size(); ++r) {
      if (got->frequencies[r * terms.size() + t] <= 0) continue;
      ids.push_back(got->ids[r]);
      row_tokens.push_back(got->row_tokens[r]);
      frequencies.push_back(got->frequencies[r * terms.size() + t]);
    }
    EXPECT_EQ(ids, want->ids);
    EXPECT_EQ(row_tokens, want->row_tokens);
    EXPECT_EQ(frequencies, want->frequencies);
    EXPECT_EQ(got->holding[t], static_cast<int64_t>(want->ids.size()));
  }
}

}  // namespace
}  // namespace bm::search
