// The kept phrase lists against FTS5's own ORDER BY bm25: a word-arm match of
// common words answered from the lists gives bm25's rows in bm25's order,
// ties included, while looking at a small part of the rows, and it stays so
// as chunks are written, changed and removed before and after the upkeep
// lists them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "search/fts_rank.h"
#include "search/held_impacts.h"
#include "search/impact_rank.h"
#include "search/hybrid_search_internal.h"
#include "search/index_sweep.h"
#include "jobs/worker_stop.h"
#include "search/phrase_impacts.h"
#include "search/search_filter_clause.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

// Zipf-like rows: "the" in nine rows of ten, "notes" in seven, "and" and
// "meeting" in more than half, "with" in two of five (common, but not at
// bm25's floor), "budget" in one of a hundred; frequencies and lengths vary
// so that scores differ and many tie. The first row is an old short note
// that holds "meeting notes plan team" six times.
class ImpactRankTest : public testing::SearchArchive {
 protected:
  static constexpr int kRows = 12000;

  void SetUp() override {
    SearchArchive::SetUp();
    std::vector<Chunk> chunks;
    for (int i = 0; i < kRows; ++i) chunks.push_back(row(i));
    add_note({.id = "n"});
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "n", chunks));
  }

  static Chunk row(int i) {
    Chunk c;
    c.doc_id = "n";
    c.seg_lo = c.seg_hi = i;
    if (i == 0) {
      for (int k = 0; k < 6; ++k) c.text += "meeting notes plan team ";
      return c;
    }
    auto repeat = [&](std::string_view word, int times) {
      for (int k = 0; k < times; ++k) c.text += fmt::format(" {}", word);
    };
    if (i % 10 != 3) repeat("the", 1 + (i * 7) % 4);
    if (i % 10 < 7) repeat(i % 20 == 0 ? "notebook" : "notes", 1 + i % 2);
    if (i % 5 < 3) repeat("and", 1 + (i / 3) % 3);
    if (i % 9 < 5) repeat("meeting", 1 + (i / 7) % 2);
    if (i % 5 == 1 || i % 4 == 0) repeat("with", 1 + (i / 11) % 3);
    if (i % 100 == 17) repeat("budget", 1 + i % 3);
    // Filler of varying length.
    repeat(fmt::format("w{}", i % 37), 4 + (i * 13) % 17);
    c.header = i % 50 == 0 ? "the meeting" : "";
    return c;
  }

  // 300 rows past the first ones, of note "m".
  static std::vector<Chunk> more_rows() {
    std::vector<Chunk> more;
    for (int i = 0; i < 300; ++i) {
      Chunk c = row(kRows + i);
      c.doc_id = "m";
      c.seg_lo = c.seg_hi = i;
      more.push_back(std::move(c));
    }
    return more;
  }

  static int64_t number(store::Connection& conn, const std::string& sql) {
    auto n = conn.query_i64(sql);
    EXPECT_TRUE(n) << sql;
    return n && *n ? **n : -1;
  }

  // Every upkeep step until the lists are current.
  void keep_lists() {
    auto lock = db_->lock();
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 1000);
      auto wrote = phrase_impacts_step(*lock);
      ASSERT_TRUE(wrote) << wrote.error().message();
      if (!*wrote) break;
    }
  }

  // Chunks waiting for the lists.
  int64_t waiting() {
    auto lock = db_->lock();
    return number(*lock, "SELECT count(*) FROM impact_pending");
  }
  // The lists kept, then a note of more_rows() indexed: how many chunks wait.
  int64_t rows_waiting_after_the_lists() {
    keep_lists();
    add_note({.id = "m"});
    {
      auto lock = db_->lock();
      EXPECT_TRUE(index_document(*lock, "m", more_rows()));
    }
    return waiting();
  }

  // Upkeep steps given no time each, until the lists are current, `after`
  // called once the first is done; answers how many there were.
  int steps_given_no_time(const std::function<void()>& after) {
    ImpactStepPace pace{.hold = std::chrono::steady_clock::duration::zero()};
    int steps = 0;
    for (bool wrote = true; wrote; ++steps) {
      EXPECT_LT(steps, 10000);
      if (steps >= 10000) break;
      {
        auto lock = db_->lock();
        auto step = phrase_impacts_step(*lock, &pace);
        EXPECT_TRUE(step) << step.error().message();
        wrote = step.value_or(false);
      }
      if (steps == 0) after();
    }
    return steps;
  }

  std::set<std::string> kept_phrases() {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT phrase FROM impact_phrases WHERE complete = 1 AND tbl = 'chunks_fts'");
    EXPECT_TRUE(st);
    std::set<std::string> out;
    while (st->step().value_or(false)) out.insert(st->col_text(0));
    return out;
  }

  // The lists' copy read whole, in parts of `rows` rows: the copy then held.
  const HeldImpacts* read_held(size_t rows = 3000, size_t bytes_most = kHeldImpactsBytesMost) {
    auto lock = db_->lock();
    for (int parts = 0;; ++parts) {
      EXPECT_LT(parts, 10000);
      if (parts >= 10000) return nullptr;
      auto more = read_held_impacts_ahead(*lock, rows, bytes_most);
      EXPECT_TRUE(more) << more.error().message();
      if (!more || !*more) break;
    }
    auto held = held_impacts_now(*lock);
    EXPECT_TRUE(held);
    return held ? *held : nullptr;
  }

  // Each match ranked from the held copy, at several depths, as bm25 ranks
  // it, with and without helpers for the passes beside it.
  void expect_held_bm25_order(const std::vector<std::string>& matches, std::string_view table = "chunks_fts",
                              std::string_view weights = ", 1, 2") {
    auto lock = db_->lock();
    auto now = held_impacts_now(*lock);
    ASSERT_TRUE(now && *now);
    auto helpers = side_readers(lock, 3);
    for (const auto& match : matches) {
      for (int64_t fetch : {int64_t{1}, int64_t{10}, int64_t{120}, int64_t{2258}}) {
        for (bool helped : {false, true}) {
          SCOPED_TRACE(fmt::format("{} in {} fetch {} helped {}", match, table, fetch, helped));
          auto got = rank_by_bm25(*lock, table, weights, match, fetch,
                                  helped ? helpers : std::span<store::Connection>{}, *now);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, fetch, table, weights));
          EXPECT_TRUE(got->held);
        }
      }
    }
  }

  // Each match ranked as bm25 ranks it, at several depths; `listed` the
  // matches expected to come from the lists, which then look at far fewer
  // rows than match.
  void expect_bm25_order(const std::vector<std::string>& matches, bool listed, std::string_view table = "chunks_fts",
                         std::string_view weights = ", 1, 2") {
    auto lock = db_->lock();
    for (const auto& match : matches) {
      SCOPED_TRACE(fmt::format("{} in {}", match, table));
      const auto rows = testing::bm25_order(*lock, match, kRows, table, weights).size();
      for (int64_t fetch : {int64_t{1}, int64_t{10}, int64_t{120}, int64_t{2258}}) {
        auto got = rank_by_bm25(*lock, table, weights, match, fetch);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, fetch, table, weights)) << "fetch " << fetch;
        EXPECT_EQ(got->listed, listed) << "fetch " << fetch;
        if (listed && fetch <= 120) {
          EXPECT_LT(got->scored, rows / 4) << "fetch " << fetch;
        }
      }
    }
  }
};

// The word arm's expressions of common words: alone, as a prefix, two of
// them, beside a rare word, beside a typo, and a question's any-word form.
const std::vector<std::string> kCommonMatches = {
    "\"the\"",
    "\"the\"*",
    "\"notes\"*",
    "\"and\"",
    "\"with\"*",
    "\"meeting\" AND \"notes\"*",
    "\"the\" AND \"and\"*",
    "\"with\" AND \"meeting\"*",
    "\"the\" OR \"budget\"*",
    "\"the\" OR \"budgte\"*",
    "\"and\" OR \"the\" OR \"meeting\" OR \"with\" OR \"budget\" OR \"zzqx\"",
};

// The fragment arm's expressions of words in many rows but fewer than half
// (see kFloorFragmentMatches for those in more).
const std::vector<std::string> kCommonFragmentMatches = {
    "\"with\"",
    "\"with\" AND \"and\"",
    "\"with\" OR \"budget\"",
    "\"with\" OR \"the\" OR \"budgte\"",
};

TEST_F(ImpactRankTest, CommonWordsRankAsBm25FromTheLists) {
  // Before any list exists every row is scored, still in bm25's order.
  expect_bm25_order({"\"the\"*", "\"meeting\" AND \"notes\"*", "\"the\" OR \"budgte\"*"}, false);
  keep_lists();
  const auto kept = kept_phrases();
  for (const char* phrase : {"\"the\"", "\"the\"*", "\"notes\"", "\"notes\"*", "\"with\"", "\"meeting\"*"})
    EXPECT_TRUE(kept.contains(phrase)) << phrase;
  EXPECT_FALSE(kept.contains("\"budget\""));
  // No filler word is common, but the letter they all begin with is: a last
  // word typed as far as it. Two letters are no such prefix.
  EXPECT_TRUE(kept.contains("\"w\"*"));
  EXPECT_FALSE(kept.contains("\"w1\"*"));
  expect_bm25_order(kCommonMatches, true);
  expect_bm25_order({"\"w\"*", "\"budget\" OR \"w\"*"}, true);
  expect_bm25_order(kCommonFragmentMatches, true, "chunks_tri", "");
  // The note that holds the words most for its length is first.
  auto lock = db_->lock();
  auto first = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"meeting\" AND \"notes\"*", 10);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->ids.empty());
  EXPECT_EQ(first->ids.front(), number(*lock, "SELECT min(id) FROM chunks"));
}

// The fragment arm's expressions whose every fragment is in half the rows or
// more, where bm25 gives each the same small weight: alone, together, beside
// one in fewer rows and beside a typo; "the", "and" and "meeting" are kept
// words, "eet" and "otes" fragments without a list of their own.
const std::vector<std::string> kFloorFragmentListed = {"\"the\"", "\"the\" AND \"and\"", "\"the\" OR \"budgte\""};
// Parts this alike leave the lists' walk through SQLite looking at many rows.
const std::vector<std::string> kFloorFragmentsAlike = {"\"meeting\" OR \"and\"", "\"and\" AND \"the\" AND \"meeting\""};
const std::vector<std::string> kFloorFragmentUnlisted = {"\"eet\"", "\"otes\" OR \"the\"", "\"eet\" AND \"and\""};

// Fragments in most rows are ranked as bm25 ranks them, before their lists
// exist, from the lists and from their copy in memory, though the newest
// rows holding them are not the best.
TEST_F(ImpactRankTest, FragmentsInMostRowsRankAsBm25) {
  {
    auto lock = db_->lock();
    const int64_t newest = number(*lock, "SELECT max(id) FROM chunks");
    for (const auto& match : kFloorFragmentListed) {
      const auto best = testing::bm25_order(*lock, match, 10, "chunks_tri", "");
      ASSERT_EQ(best.size(), 10u) << match;
      EXPECT_TRUE(std::any_of(best.begin(), best.end(), [&](int64_t id) { return id <= newest - 2 * 2258; }))
          << match;
    }
  }
  std::vector<std::string> all = kFloorFragmentListed;
  for (const auto* more : {&kFloorFragmentsAlike, &kFloorFragmentUnlisted}) all.insert(all.end(), more->begin(), more->end());
  expect_bm25_order(all, false, "chunks_tri", "");
  keep_lists();
  expect_bm25_order(kFloorFragmentListed, true, "chunks_tri", "");
  expect_bm25_order(kFloorFragmentUnlisted, false, "chunks_tri", "");
  ASSERT_NE(read_held(), nullptr);
  expect_held_bm25_order(all, "chunks_tri", "");
}

// Lists chosen by an earlier rule (here: without the prefix of the filler
// words) are chosen again, though the table has not grown since.
TEST_F(ImpactRankTest, ListsChosenByAnEarlierRuleAreChosenAgain) {
  keep_lists();
  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec("DELETE FROM phrase_impacts WHERE phrase_id = (SELECT id FROM impact_phrases WHERE "
                           "phrase = '\"w\"*'); DELETE FROM impact_phrases WHERE phrase = '\"w\"*'"));
    ASSERT_TRUE(store::meta_delete(*lock, kImpactRuleKey));
  }
  ASSERT_FALSE(kept_phrases().contains("\"w\"*"));
  keep_lists();
  EXPECT_TRUE(kept_phrases().contains("\"w\"*"));
  expect_bm25_order({"\"w\"*"}, true);
}

TEST_F(ImpactRankTest, WrittenChangedAndRemovedChunksKeepTheOrder) {
  keep_lists();
  int64_t top = 0;
  {
    auto lock = db_->lock();
    // A chunk made the best of "the", one of the best removed, new chunks written.
    top = number(*lock, "SELECT max(id) FROM chunks WHERE id % 7 = 2");
    ASSERT_TRUE(lock->exec(fmt::format("UPDATE chunks SET text = 'the the the the the' WHERE id = {}", top)));
    auto best = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"the\" AND \"and\"*", 1);
    ASSERT_TRUE(best);
    ASSERT_TRUE(lock->exec(fmt::format("DELETE FROM chunks WHERE id = {}", best->ids.at(0))));
  }
  add_note({.id = "m"});
  {
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "m", more_rows()));
    EXPECT_GT(number(*lock, "SELECT count(*) FROM impact_pending"), 300);
  }
  // Waiting chunks are scored beside the lists.
  expect_bm25_order(kCommonMatches, true);
  expect_bm25_order(kCommonFragmentMatches, true, "chunks_tri", "");
  {
    auto lock = db_->lock();
    auto the = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"the\"", 1);
    ASSERT_TRUE(the);
    EXPECT_EQ(the->ids, std::vector<int64_t>{top});
  }
  keep_lists();
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM impact_pending"), 0);
  }
  expect_bm25_order(kCommonMatches, true);
  // A removed note takes its rows out of every list.
  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec("DELETE FROM chunks WHERE doc_id = 'm'"));
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM phrase_impacts WHERE chunk_id NOT IN (SELECT id FROM chunks)"),
              0);
  }
  expect_bm25_order(kCommonMatches, true);
}


// However many chunks wait, the lists answer beside them: the waiting
// chunks' rows are read from the table once, over the span of their ids,
// and scored again from what was read by every later search, over the
// upkeep steps that list them too; each answer is bm25's.
TEST_F(ImpactRankTest, ManyWaitingChunksAreReadOnceAndRankAsBm25) {
  keep_lists();
  constexpr int kWaiting = static_cast<int>(kImpactPendingMost) + 1000;
  add_note({.id = "m"});
  {
    std::vector<Chunk> more;
    for (int i = 0; i < kWaiting; ++i) {
      Chunk c = row(kRows + i);
      c.doc_id = "m";
      c.seg_lo = c.seg_hi = i;
      more.push_back(std::move(c));
    }
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "m", more));
  }
  ASSERT_EQ(waiting(), kWaiting);
  const std::vector<std::string> matches = {"\"the\"", "\"the\"*", "\"meeting\" AND \"notes\"*",
                                            "\"the\" OR \"budget\"*"};
  // Each match ranked twice: the first reads the waiting rows, the second
  // only scores them; `steps` upkeep steps between the two searches.
  auto rank_each = [&](int steps, bool read_first) {
    for (const auto& match : matches) {
      SCOPED_TRACE(fmt::format("{} after {} steps", match, steps));
      for (int pass = 0; pass < 2; ++pass) {
        auto lock = db_->lock();
        auto helpers = side_readers(lock, 3);
        auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 120, pass == 0 ? std::span<store::Connection>{} : helpers);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, 120, "chunks_fts", ", 1, 2"));
        // With helpers an any-word match may be answered by a split pass
        // over its strongest phrase's rows instead.
        if (pass == 0) {
          EXPECT_TRUE(got->listed);
        }
        if (pass == 0 && read_first) {
          EXPECT_GT(got->waiting_read, 0u);
        } else {
          EXPECT_EQ(got->waiting_read, 0u) << "pass " << pass;
        }
      }
    }
  };
  // The fragment arm reads on a connection of its own, its rows kept with
  // the word arm's, where the upkeep carries them.
  auto rank_fragments = [&](bool read) {
    auto lock = db_->lock();
    auto keep = kept_waiting_rows(*lock, "chunks_tri");
    ASSERT_TRUE(keep) << keep.error().message();
    auto reader = side_readers(lock, 1);
    ASSERT_EQ(reader.size(), 1u);
    auto got = rank_by_bm25(reader.front(), "chunks_tri", "", "\"the\"", 120, {}, nullptr, *keep);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ids, testing::bm25_order(*lock, "\"the\"", 120, "chunks_tri", ""));
    EXPECT_TRUE(got->listed);
    EXPECT_EQ(got->waiting_read > 0, read);
  };
  rank_each(0, true);
  rank_fragments(true);
  // Steps that list waiting chunks leave the rows read as they were.
  ImpactStepPace pace{.hold = std::chrono::steady_clock::duration::zero()};
  for (int steps = 1; steps <= 2; ++steps) {
    {
      auto lock = db_->lock();
      auto step = phrase_impacts_step(*lock, &pace);
      ASSERT_TRUE(step && *step);
    }
    ASSERT_LT(waiting(), kWaiting);
    ASSERT_GT(waiting(), 0);
    rank_each(steps, false);
    rank_fragments(false);
  }
  // A chunk written anew is read with the rest.
  {
    auto lock = db_->lock();
    const int64_t last = number(*lock, "SELECT max(id) FROM chunks");
    ASSERT_TRUE(lock->exec(fmt::format("UPDATE chunks SET text = 'the the the the the' WHERE id = {}", last)));
  }
  rank_each(3, true);
  auto lock = db_->lock();
  auto the = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"the\"", 1);
  ASSERT_TRUE(the);
  EXPECT_EQ(the->ids, std::vector<int64_t>{number(*lock, "SELECT max(id) FROM chunks")});
}

// A prefix typed while a few chunks wait has their rows counted in their
// own tokens: FTS5 merges the lists of every word a prefix begins, whatever
// the range of ids. The order is bm25's either way.
TEST_F(ImpactRankTest, APrefixBesideWaitingChunksCountsTheirOwnTokens) {
  ASSERT_GT(rows_waiting_after_the_lists(), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\"the\"*", true},
      {"\"w\"*", true},
      {"\"meeting\" AND \"notes\"*", true},
      {"\"the\" OR \"budget\"*", true},
      {"\"the\"", false},                  // no prefix
      {"\"the\" OR \"the\"*", true},      // a word and its prefix are two terms
      {"\"budg\u00e9t\"* OR \"the\"", false},  // a letter the table folds
  };
  for (const auto& [match, counted] : cases) {
    SCOPED_TRACE(match);
    auto lock = db_->lock();
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 120);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, 120, "chunks_fts", ", 1, 2"));
    EXPECT_TRUE(got->listed);
    EXPECT_GT(got->waiting_read, 0u);
    EXPECT_EQ(got->waiting_counted, counted);
  }
}

// A step works to its time, not to a count of chunks: given none, it lists
// one small batch of the waiting chunks and leaves the rest waiting, the
// order stays bm25's while they wait, and later steps list the rest.
TEST_F(ImpactRankTest, AStepStopsWhenItsTimeIsSpentWithChunksLeftWaiting) {
  const int64_t before = rows_waiting_after_the_lists();
  ASSERT_GE(before, 300);
  const int steps = steps_given_no_time([&] {
    const int64_t left = waiting();
    EXPECT_GT(left, 0) << "the first step stopped with chunks left waiting";
    EXPECT_LT(left, before) << "the first step listed some";
    expect_bm25_order(kCommonMatches, true);
  });
  EXPECT_GT(steps, 2);
  EXPECT_EQ(waiting(), 0);
  expect_bm25_order(kCommonMatches, true);
  expect_bm25_order(kCommonFragmentMatches, true, "chunks_tri", "");
}

// A step's commit is part of its hold: a step whose last commit took its
// whole time lists one batch and stops, however long its hold; the next
// step is told what its commit took.
TEST_F(ImpactRankTest, AStepLeavesItsHoldTheTimeItsLastCommitTook) {
  const int64_t before = rows_waiting_after_the_lists();
  ASSERT_GE(before, 300);
  ImpactStepPace pace{.hold = std::chrono::hours(1), .commit = std::chrono::hours(1)};
  {
    auto lock = db_->lock();
    auto step = phrase_impacts_step(*lock, &pace);
    ASSERT_TRUE(step && *step);
  }
  EXPECT_EQ(waiting(), before - kImpactPendingFirstBatch);
  EXPECT_LT(pace.commit, std::chrono::hours(1));
  // Its commit told, the next step lists the rest.
  {
    auto lock = db_->lock();
    auto step = phrase_impacts_step(*lock, &pace);
    ASSERT_TRUE(step && *step);
  }
  EXPECT_EQ(waiting(), 0);
  expect_bm25_order(kCommonMatches, true);
}

// Choosing the phrases again reads the vocabulary a piece a step: given no
// time, a step reads one piece and chooses nothing yet, and the step that
// reads the last term chooses them.
TEST_F(ImpactRankTest, AReviewReadsTheVocabularyAPieceAStep) {
  keep_lists();
  add_note({.id = "v"});
  {
    auto lock = db_->lock();
    Chunk many;
    many.doc_id = "v";
    for (int i = 0; i < 3000; ++i) many.text += fmt::format(" v{}", i);
    ASSERT_TRUE(index_document(*lock, "v", {many}));
  }
  keep_lists();
  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec("DELETE FROM phrase_impacts WHERE phrase_id = (SELECT id FROM impact_phrases WHERE "
                           "phrase = '\"w\"*'); DELETE FROM impact_phrases WHERE phrase = '\"w\"*'"));
    ASSERT_TRUE(store::meta_delete(*lock, kImpactRuleKey));
  }
  const int steps = steps_given_no_time([&] {
    EXPECT_FALSE(kept_phrases().contains("\"w\"*")) << "chosen before the vocabulary was read whole";
    auto lock = db_->lock();
    EXPECT_NE(store::meta_get_i64(*lock, kImpactRuleKey).value_or(std::nullopt), kImpactRule);
  });
  EXPECT_GT(steps, 5);
  EXPECT_TRUE(kept_phrases().contains("\"w\"*"));
  expect_bm25_order({"\"w\"*"}, true);
}

// A phrase let go by a review is out of every search from the step that
// chose, and its rows leave a batch a step in the steps after, not all in
// that one; a phrase chosen meanwhile never takes its id while rows of it
// are left.
TEST_F(ImpactRankTest, APhraseLetGoLeavesItsRowsOverLaterSteps) {
  keep_lists();
  const std::string let_go = "\"notes and\"";
  {
    // A list no review chooses (two words), with the highest id, and one a
    // review does choose gone.
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec("DELETE FROM phrase_impacts WHERE phrase_id = (SELECT id FROM impact_phrases WHERE "
                           "phrase = '\"w\"*'); DELETE FROM impact_phrases WHERE phrase = '\"w\"*'"));
    ASSERT_TRUE(lock->exec(fmt::format("INSERT INTO impact_phrases(tbl, phrase) VALUES ('chunks_fts', '{}')", let_go)));
  }
  keep_lists();
  ASSERT_TRUE(kept_phrases().contains(let_go));
  expect_bm25_order({let_go}, true);
  int64_t id = 0;
  auto rows_left = [&] {
    auto lock = db_->lock();
    return number(*lock, fmt::format("SELECT count(*) FROM phrase_impacts WHERE phrase_id = {}", id));
  };
  {
    auto lock = db_->lock();
    id = number(*lock, fmt::format("SELECT id FROM impact_phrases WHERE phrase = '{}'", let_go));
    ASSERT_EQ(id, number(*lock, "SELECT max(id) FROM impact_phrases"));
    ASSERT_TRUE(store::meta_delete(*lock, kImpactRuleKey));
  }
  const int64_t listed = rows_left();
  ASSERT_GT(listed, kImpactDropFirstBatch);
  ImpactStepPace pace{.hold = std::chrono::steady_clock::duration::zero()};
  bool chosen = false;
  std::vector<int64_t> left_after;  // rows left after each step from the one that chose
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 10000);
    bool wrote = false;
    {
      auto lock = db_->lock();
      auto step = phrase_impacts_step(*lock, &pace);
      ASSERT_TRUE(step) << step.error().message();
      wrote = *step;
    }
    if (!chosen && !kept_phrases().contains(let_go)) {
      chosen = true;
      // Out of the searches and of the held copy at once.
      expect_bm25_order({let_go}, false);
      const HeldImpacts* held = read_held();
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->list(id), nullptr);
    }
    if (chosen) {
      left_after.push_back(rows_left());
      auto lock = db_->lock();
      if (left_after.back() > 0) {
        EXPECT_EQ(number(*lock, fmt::format("SELECT count(*) FROM impact_phrases WHERE id = {} AND tbl <> '{}'", id,
                                            kDroppedTable)),
                  0)
            << "a phrase took the id of one whose rows are left";
      }
    }
    if (!wrote) break;
  }
  ASSERT_TRUE(chosen);
  ASSERT_GE(left_after.size(), 3u);
  EXPECT_EQ(left_after.front(), listed) << "the step that chose deleted no rows";
  EXPECT_EQ(left_after.back(), 0);
  EXPECT_TRUE(std::is_sorted(left_after.rbegin(), left_after.rend()));
  EXPECT_GT(std::count_if(left_after.begin(), left_after.end(), [&](int64_t n) { return n > 0 && n < listed; }), 1)
      << "deleted over several steps";
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, fmt::format("SELECT count(*) FROM impact_phrases WHERE id = {}", id)), 0);
    EXPECT_EQ(
        number(*lock, "SELECT count(*) FROM phrase_impacts WHERE phrase_id NOT IN (SELECT id FROM impact_phrases)"), 0);
  }
  expect_bm25_order({"\"w\"*"}, true);
  expect_bm25_order({let_go}, false);
}

// Every word required: words each in many rows but rarely together, as a
// date's year, month and day are, have the rows holding them all scored
// whole, not sought in the lists among the many rows holding one of them.
TEST_F(ImpactRankTest, CommonWordsRarelyTogetherAreScoredFromTheirRows) {
  std::vector<std::string> texts;
  for (int i = 0; i < 9000; ++i) {
    std::string text = fmt::format("entry {}", i % 13 == 0 ? "of the day" : "");
    if (i % 2 == 0) text += i % 6 == 0 ? " alpha alpha" : " alpha";
    if (i % 2 == 1 || i % 300 == 0) text += " beta";
    texts.push_back(std::move(text));
  }
  add_note({.id = "m"});
  ASSERT_EQ(index("m", texts).size(), texts.size());
  keep_lists();
  const auto kept = kept_phrases();
  ASSERT_TRUE(kept.contains("\"alpha\"") && kept.contains("\"beta\"*"));
  {
    auto lock = db_->lock();
    const std::string match = "\"alpha\" AND \"beta\"*";
    const auto both = testing::bm25_order(*lock, match, kRows);
    ASSERT_EQ(both.size(), 30u);
    for (int64_t fetch : {int64_t{5}, int64_t{100}}) {
      auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, fetch);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, fetch)) << "fetch " << fetch;
      EXPECT_FALSE(got->listed) << "fetch " << fetch;
      EXPECT_EQ(got->scored, both.size()) << "fetch " << fetch;
    }
  }
  // Together in many rows, the lists still answer.
  expect_bm25_order({"\"the\" AND \"and\"*"}, true);
}

// With helpers to split a pass over, words required together in many rows
// are scored whole once the lists have looked at a thousand rows (a short
// walk still answers); any of common words beside a rare one are answered
// by a pass over the rare one's rows when the worst of their best outscores
// any row without it (with too few of them, the lists answer).
TEST_F(ImpactRankTest, WithHelpersSplitPassesTakeOverFromTheLists) {
  keep_lists();
  auto lock = db_->lock();
  auto helpers = side_readers(lock, 3);
  ASSERT_EQ(helpers.size(), 3u);
  struct Case {
    std::string match;
    int64_t fetch;
    bool listed;
    std::string scored;  // the rows a pass scored, when not listed
  };
  const std::string any = "\"the\" OR \"budget\" OR \"with\" OR \"meeting\"";
  for (const auto& c : {Case{"\"the\" AND \"notes\"", 10, false, "\"the\" AND \"notes\""},
                        Case{"\"and\" AND \"meeting\"", 10, false, "\"and\" AND \"meeting\""},
                        Case{"\"with\" AND \"meeting\"*", 10, true, ""}, Case{any, 10, false, "\"budget\""},
                        Case{any, 100, false, "\"budget\""}, Case{any, 500, true, ""},
                        Case{"\"and\" OR \"with\"", 10, true, ""}}) {
    SCOPED_TRACE(fmt::format("{} fetch {}", c.match, c.fetch));
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", c.match, c.fetch, helpers);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ids, testing::bm25_order(*lock, c.match, c.fetch));
    EXPECT_EQ(got->listed, c.listed);
    if (!c.listed) {
      EXPECT_EQ(got->scored, testing::bm25_order(*lock, c.scored, kRows).size());
    }
  }
}

// The pass over the strongest phrase's rows answers only when the worst of
// its best outscores every row without it: deeper, rows holding only the
// other phrase come first, and the lists answer.
TEST_F(ImpactRankTest, WithHelpersAPassOverTheStrongestRowsAnswersOnlyWhenNoOtherRowCanComeIn) {
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) {
    // Every other row long.
    std::string text = fmt::format("entry{}", i % 2 == 0 ? " and the rest of it" : "");
    if (i % 2 == 0)
      for (int k = 0; k < 24; ++k) text += fmt::format(" f{}", k);
    if (i % 3 != 0) text += i % 50 == 1 ? " gamma gamma gamma" : " gamma";
    if (i % 6 < 5) text += i % 7 == 0 ? " delta delta delta" : " delta";
    texts.push_back(std::move(text));
  }
  add_note({.id = "m"});
  ASSERT_EQ(index("m", texts).size(), texts.size());
  keep_lists();
  ASSERT_TRUE(kept_phrases().contains("\"gamma\"") && kept_phrases().contains("\"delta\""));
  auto lock = db_->lock();
  auto helpers = side_readers(lock, 3);
  ASSERT_EQ(helpers.size(), 3u);
  const std::string match = "\"gamma\" OR \"delta\"";
  for (const auto& [fetch, listed] : {std::pair{int64_t{10}, false}, std::pair{int64_t{3000}, true}}) {
    SCOPED_TRACE(fetch);
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, fetch, helpers);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ids, testing::bm25_order(*lock, match, fetch));
    EXPECT_EQ(got->listed, listed);
  }
}

// The lists' copy in memory answers the common matches in bm25's order, ties
// included: alone, as prefixes, required together, beside rare words and
// typos, in both tables, looking at few of the rows that match.
TEST_F(ImpactRankTest, HeldListsRankAsBm25) {
  keep_lists();
  const HeldImpacts* held = read_held();
  ASSERT_NE(held, nullptr);
  {
    auto lock = db_->lock();
    EXPECT_GE(held->bytes, 8 * static_cast<size_t>(number(*lock, "SELECT count(*) FROM phrase_impacts")));
  }
  expect_held_bm25_order(kCommonMatches);
  expect_held_bm25_order(kCommonFragmentMatches, "chunks_tri", "");
  // A rare word required beside common ones, two rare words never together,
  // and a word twice: the rare words' rows read from the table, the common
  // words' frequencies from the copy.
  expect_held_bm25_order({"\"the\" AND \"budget\"", "\"budget\" AND \"with\" AND \"the\"*",
                          "\"the\" AND \"budget\" AND \"notebook\"",
                          "\"the\" OR \"budget\" OR \"the\""});
  expect_held_bm25_order({"\"with\" AND \"budget\""}, "chunks_tri", "");
  auto lock = db_->lock();
  // A phrase alone (or beside one no row holds) is answered from its
  // frequencies' shortest rows: about as many rows as asked for, ties at
  // the last one included, however many hold it.
  for (const std::string match : {"\"the\"", "\"the\"*", "\"the\" OR \"budgte\"*", "\"notes\"*", "\"with\"*"})
    for (int64_t fetch : {int64_t{10}, int64_t{120}}) {
      SCOPED_TRACE(fmt::format("{} fetch {}", match, fetch));
      auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, fetch, {}, held);
      ASSERT_TRUE(got);
      EXPECT_LE(got->scored, static_cast<size_t>(fetch + fetch / 2 + 24));
    }
  for (const std::string match : {"\"the\"", "\"the\" AND \"and\"*", "\"and\" OR \"the\" OR \"with\""}) {
    SCOPED_TRACE(match);
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 10, {}, held);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->held);
    EXPECT_LT(got->scored, testing::bm25_order(*lock, match, kRows).size() / 4);
  }
}

// A word typed as far as two or three letters: a prefix whose words are in a
// quarter of the rows or more ("th"*, of "the" in nine rows of ten; "wi"*
// and "wit"*, of "with" in two of five; "mee"*, of "meeting") has a list,
// and so do its three letters as a fragment; it is ranked from them alone
// or beside other words, looking at less than half the rows they match.
// One whose words are in fewer ("bu"*, of "budget") has none.
TEST_F(ImpactRankTest, ShortPrefixesOfWordsInAQuarterOfTheRowsHaveTheirList) {
  keep_lists();
  const auto kept = kept_phrases();
  for (const char* prefix : {"\"th\"*", "\"wi\"*", "\"wit\"*", "\"mee\"*"}) EXPECT_TRUE(kept.contains(prefix)) << prefix;
  for (const char* prefix : {"\"bu\"*", "\"bud\"*"}) EXPECT_FALSE(kept.contains(prefix)) << prefix;
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM impact_phrases WHERE tbl = 'chunks_tri' AND complete = 1 AND "
                            "phrase IN ('\"wit\"', '\"mee\"')"),
              2);
  }
  ASSERT_NE(read_held(), nullptr);
  expect_held_bm25_order({"\"th\"*", "\"meeting\" AND \"th\"*", "\"the\" AND \"th\"*", "\"budget\" AND \"th\"*",
                          "\"with\" OR \"th\"*", "\"wi\"*", "\"the\" AND \"wit\"*", "\"mee\"*"});
  expect_held_bm25_order({"\"wit\"", "\"the\" AND \"mee\""}, "chunks_tri", "");
  auto lock = db_->lock();
  for (const std::string match : {"\"th\"*", "\"meeting\" AND \"th\"*", "\"wi\"*", "\"mee\"*"}) {
    SCOPED_TRACE(match);
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", match, 120, {}, *held_impacts_now(*lock));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->listed);
    EXPECT_LT(got->scored, testing::bm25_order(*lock, match, kRows).size() / 2);
  }
}

// The table's totals are read through the first row of a phrase, a prefix's
// whole word tried first: "note" alone is in no row, "note"* in most, and
// the first ranking on the connection reads them.
TEST_F(ImpactRankTest, TotalsAreReadThroughAPrefixWhoseWholeWordNoRowHolds) {
  auto lock = db_->lock();
  auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"note\"*", 120);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ids, testing::bm25_order(*lock, "\"note\"*", 120));
}

// A rare phrase of several tokens (a rare word's fragments, words written
// together) is read as it is counted, in parts over the helpers: the first
// ranking in the archive's state joins its rows in memory, even where no
// phrase of the match is common. One in more than a share of the rows
// ("eeti", in more than half) is counted in parts and read after. Each
// ranks as bm25 does.
TEST_F(ImpactRankTest, RarePhrasesOfSeveralTokensAreReadAsTheyAreCounted) {
  keep_lists();
  ASSERT_NE(read_held(), nullptr);
  struct Case {
    std::string_view table, weights;
    std::string match;
    bool joined;  // answered from the rows read as they were counted
  };
  const std::vector<Case> cases = {
      {"chunks_tri", "", "\"udget\"", true},
      {"chunks_tri", "", "\"udget\" OR \"oteboo\"", true},
      {"chunks_tri", "", "\"oteboo\" AND \"udge\"", true},
      {"chunks_fts", ", 1, 2", "\"budget w17\"", true},
      // A word of one token costs little to count; its rows are read by the ranking.
      {"chunks_fts", ", 1, 2", "\"budget w17\" OR \"budget\"", false},
      {"chunks_tri", "", "\"eeti\" OR \"udge\"", true},
      {"chunks_tri", "", "\"eeti\" AND \"udget\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    // A write between the cases, so that each is the first ranking in its state.
    {
      auto lock = db_->lock();
      ASSERT_TRUE(lock->exec("UPDATE chunks SET text = text || ' x' WHERE id = 2"));
    }
    keep_lists();
    ASSERT_NE(read_held(), nullptr);
    auto lock = db_->lock();
    auto helpers = side_readers(lock, 3);
    ASSERT_EQ(helpers.size(), 3u);
    for (int64_t fetch : {int64_t{10}, int64_t{120}}) {
      auto got = rank_by_bm25(*lock, c.table, c.weights, c.match, fetch, helpers, *held_impacts_now(*lock));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ids, testing::bm25_order(*lock, c.match, fetch, std::string(c.table), std::string(c.weights)))
          << "fetch " << fetch;
      EXPECT_EQ(got->held && got->rows_kept, c.joined) << "fetch " << fetch;
    }
  }
}

// Any change to the archive leaves the copy unused until it is read again:
// a chunk changed, removed or written, or the phrases chosen again. Read
// again, it answers in bm25's order, the chunks still waiting for their rows
// scored beside it.
TEST_F(ImpactRankTest, HeldListsAreUsedOnlyAsTheArchiveWasWhenRead) {
  keep_lists();
  add_note({.id = "m"});
  struct Change {
    std::string name;
    std::function<void(store::Connection&)> make;
  };
  int64_t best_the = 0;
  const std::vector<Change> changes = {
      {"a chunk made the best of the",
       [&](store::Connection& conn) {
         best_the = number(conn, "SELECT max(id) FROM chunks WHERE id % 7 = 2");
         ASSERT_TRUE(conn.exec(fmt::format("UPDATE chunks SET text = 'the the the the the' WHERE id = {}", best_the)));
       }},
      {"that chunk removed",
       [&](store::Connection& conn) {
         ASSERT_TRUE(conn.exec(fmt::format("DELETE FROM chunks WHERE id = {}", best_the)));
       }},
      {"new chunks written",
       [&](store::Connection& conn) { ASSERT_TRUE(index_document(conn, "m", more_rows())); }},
      // Its rows then read from the table beside the copy.
      {"a phrase let go",
       [&](store::Connection& conn) {
         ASSERT_TRUE(conn.exec("DELETE FROM phrase_impacts WHERE phrase_id = (SELECT id FROM impact_phrases WHERE "
                               "tbl = 'chunks_fts' AND phrase = '\"with\"')"));
         ASSERT_TRUE(conn.exec("DELETE FROM impact_phrases WHERE tbl = 'chunks_fts' AND phrase = '\"with\"'"));
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    ASSERT_NE(read_held(), nullptr);
    {
      auto lock = db_->lock();
      change.make(*lock);
      auto now = held_impacts_now(*lock);
      ASSERT_TRUE(now);
      EXPECT_EQ(*now, nullptr);
    }
    // A read begun before the change starts again after it.
    {
      auto lock = db_->lock();
      auto more = read_held_impacts_ahead(*lock, 100);
      ASSERT_TRUE(more && *more);
      ASSERT_TRUE(lock->exec("UPDATE chunks SET text = text || ' the' WHERE id = (SELECT min(id) FROM chunks)"));
    }
    ASSERT_NE(read_held(), nullptr);
    expect_held_bm25_order(kCommonMatches);
    expect_held_bm25_order(kCommonFragmentMatches, "chunks_tri", "");
  }
  auto lock = db_->lock();
  // Rows of a temporary table (the identifier arm's scratch) and a commit
  // that wrote nothing (the index sweep's still turn) change nothing it
  // holds, one after the other too; a transaction under way may yet.
  ASSERT_TRUE(lock->exec("CREATE TEMP TABLE scratch (x); INSERT INTO temp.scratch VALUES (1), (2)"));
  EXPECT_NE(*held_impacts_now(*lock), nullptr);
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE; COMMIT"));
  EXPECT_NE(*held_impacts_now(*lock), nullptr);
  ASSERT_TRUE(lock->exec("INSERT INTO temp.scratch VALUES (3)"));
  EXPECT_NE(*held_impacts_now(*lock), nullptr);
  ASSERT_TRUE(lock->exec("BEGIN"));
  EXPECT_EQ(*held_impacts_now(*lock), nullptr);
  ASSERT_TRUE(lock->exec("ROLLBACK"));
  EXPECT_GT(number(*lock, "SELECT count(*) FROM impact_pending"), 300);
  auto the = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"the\"", 1, {}, *held_impacts_now(*lock));
  ASSERT_TRUE(the);
  EXPECT_TRUE(the->held);
  EXPECT_EQ(the->ids, testing::bm25_order(*lock, "\"the\"", 1));
}

// An upkeep step that only lists waiting chunks leaves the held copy
// answering, and a read of it under way going on: the chunks it listed are
// scored from the table beside those still waiting, in bm25's order, the
// short rows that now rank first among them. Once the archive is still the
// copy is read again without them.
TEST_F(ImpactRankTest, HeldListsAnswerOnWhileTheUpkeepListsWaitingChunks) {
  keep_lists();
  add_note({.id = "m"});
  {
    auto more = more_rows();
    more[0].text = "the the the the";
    more[150].text = "with with meeting notes the";
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "m", more));
    auto part = read_held_impacts_ahead(*lock, 100);
    ASSERT_TRUE(part && *part) << "a read begun before the steps";
  }
  ImpactStepPace pace{.hold = std::chrono::steady_clock::duration::zero()};
  int steps = 0;
  for (bool wrote = true; wrote;) {
    ASSERT_LT(steps, 1000);
    {
      auto lock = db_->lock();
      auto step = phrase_impacts_step(*lock, &pace);
      ASSERT_TRUE(step) << step.error().message();
      wrote = *step;
      ++steps;
      if (steps == 1) {
        for (int parts = 0;; ++parts) {
          ASSERT_LT(parts, 10000);
          auto more = read_held_impacts_ahead(*lock, 3000, kHeldImpactsBytesMost, kHeldListedSinceMost);
          ASSERT_TRUE(more) << more.error().message();
          if (!*more) break;
        }
      }
      auto now = held_impacts_now(*lock);
      ASSERT_TRUE(now);
      ASSERT_NE(*now, nullptr) << "after step " << steps;
      EXPECT_FALSE((*now)->listed_since.empty());
      if (steps == 2) EXPECT_GT(number(*lock, "SELECT count(*) FROM impact_pending"), 0);
    }
    if (steps == 2) {
      expect_held_bm25_order(kCommonMatches);
      expect_held_bm25_order(kCommonFragmentMatches, "chunks_tri", "");
      // The phrases' counts, of the full-text tables, are kept over the
      // next step too, all but the waiting chunks' count.
      auto lock = db_->lock();
      const size_t counted = kept_count_entries(*lock);
      EXPECT_GT(counted, 10u);
      auto step = phrase_impacts_step(*lock, &pace);
      ASSERT_TRUE(step && *step);
      ++steps;
      EXPECT_EQ(kept_count_entries(*lock), counted - 1);
    }
  }
  EXPECT_GT(steps, 3);
  expect_held_bm25_order(kCommonMatches);
  expect_held_bm25_order(kCommonFragmentMatches, "chunks_tri", "");
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM impact_pending"), 0);
    EXPECT_EQ((*held_impacts_now(*lock))->listed_since.size(), 300u);
  }
  const HeldImpacts* again = read_held();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->listed_since.empty());
  expect_held_bm25_order(kCommonMatches);
}

// While chunks wait for their rows, the sweep's upkeep reads the held copy
// between its steps, so it answers before the lists have caught up, and the
// steps after carry it.
TEST_F(ImpactRankTest, TheHeldCopyIsReadBesideTheUpkeepWhileChunksWait) {
  keep_lists();
  add_note({.id = "m"});
  {
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "m", more_rows()));
    auto now = held_impacts_now(*lock);
    ASSERT_TRUE(now);
    ASSERT_EQ(*now, nullptr);
  }
  IndexSweepMemo memo;
  // A batch a step, so that the listing takes many steps.
  memo.impact_pace().hold = std::chrono::steady_clock::duration::zero();
  bool more = true;
  for (int sweeps = 0; more; ++sweeps) {
    ASSERT_LT(sweeps, 1000);
    store::ArchiveMark mark;
    {
      auto lock = db_->lock();
      auto at = store::archive_mark(*lock);
      ASSERT_TRUE(at);
      mark = *at;
    }
    auto kept = keep_phrase_impacts_while_still(*db_, memo, mark, nullptr, &more);
    ASSERT_TRUE(kept) << kept.error().message();
  }
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM impact_pending"), 0);
    auto now = held_impacts_now(*lock);
    ASSERT_TRUE(now);
    ASSERT_NE(*now, nullptr);
  }
  expect_held_bm25_order(kCommonMatches);
}

// Beside the held copy, the rare words' own rows are read once and kept on
// the connection: later rankings join them rather than find them again, in
// bm25's order, until the archive changes; then they are read again, with a
// rare word's rows added and removed (and listed by the upkeep, so that no
// waiting chunk is scored from the table instead). A listed word's rows are
// counted from its held list, but not while chunks wait for their rows in
// the lists: thousands of them holding "with" put it at bm25's floor.
TEST_F(ImpactRankTest, HeldListsJoinRareWordsRowsKeptUntilTheArchiveChanges) {
  keep_lists();
  add_note({.id = "m"});
  struct Matches {
    std::string_view table, weights;
    std::vector<std::string> matches;
  };
  const std::vector<Matches> tables = {
      {"chunks_fts", ", 1, 2",
       {"\"the\" AND \"budget\"", "\"budget\" OR \"the\" OR \"notebook\"*",
        "\"notebook\" AND \"budget\" AND \"the\"", "\"with\" OR \"budget\" OR \"budget\"",
        "\"notebook\" OR \"with\""}},
      // "eeti" in half the rows without a list: read in parts with helpers.
      {"chunks_tri", "", {"\"with\" OR \"udge\" OR \"oteboo\"", "\"udget\" AND \"with\"", "\"eeti\" OR \"udge\""}},
  };
  struct Change {
    std::string name;
    std::function<void(store::Connection&)> make;
    bool listed = true;  // the changed chunks' rows listed by the upkeep before the ranking
  };
  auto sql = [](std::string text) {
    return [text](store::Connection& conn) {
      ASSERT_TRUE(conn.exec(text));
      ASSERT_GE(sqlite3_changes(conn.raw()), 1);
    };
  };
  const std::vector<Change> changes = {
      {"none", [](store::Connection&) {}},
      {"a row given the rare words",
       sql("UPDATE chunks SET text = text || ' budget budget notebook' WHERE id = (SELECT max(id) FROM chunks WHERE "
           "text NOT LIKE '%budget%' AND text LIKE '% with%')")},
      {"rows of a rare word removed", sql("DELETE FROM chunks WHERE text LIKE '% budget budget%' AND id % 2 = 1")},
      {"thousands of rows waiting for the lists",
       [](store::Connection& conn) {
         std::vector<Chunk> more;
         for (int i = 0; i < 5000; ++i) {
           Chunk c;
           c.doc_id = "m";
           c.seg_lo = c.seg_hi = i;
           c.text = fmt::format("with{}{} w{}", i % 4 == 0 ? " notebook" : "", i % 7 == 0 ? " budget" : "", i % 13);
           for (int k = 0; k < i % 11; ++k) c.text += " with filler";
           more.push_back(std::move(c));
         }
         ASSERT_TRUE(index_document(conn, "m", more));
       },
       false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    {
      auto lock = db_->lock();
      change.make(*lock);
    }
    if (change.listed) keep_lists();
    {
      auto lock = db_->lock();
      ASSERT_EQ(number(*lock, "SELECT count(*) FROM impact_pending") == 0, change.listed);
    }
    ASSERT_NE(read_held(), nullptr);
    for (const auto& t : tables) {
      expect_held_bm25_order(t.matches, t.table, t.weights);
      auto lock = db_->lock();
      for (const auto& match : t.matches) {
        SCOPED_TRACE(match);
        auto got = rank_by_bm25(*lock, t.table, t.weights, match, 10, {}, *held_impacts_now(*lock));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->held);
        EXPECT_TRUE(got->rows_kept);
      }
    }
  }
}

// Past its bound the copy is not held, and the lists answer through SQLite;
// within it the idle turn's read holds it.
TEST_F(ImpactRankTest, HeldListsKeepToTheirMemoryBound) {
  keep_lists();
  EXPECT_EQ(read_held(3000, 64 * 1024), nullptr);
  {
    auto lock = db_->lock();
    auto more = read_held_impacts_ahead(*lock, 3000, 64 * 1024);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    EXPECT_EQ(*held_impacts_now(*lock), nullptr);
    auto got = rank_by_bm25(*lock, "chunks_fts", ", 1, 2", "\"the\" AND \"and\"*", 10);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->listed);
    EXPECT_FALSE(got->held);
    // A copy that did not fit is read again once the archive changes.
    ASSERT_TRUE(lock->exec("UPDATE chunks SET text = text || ' the' WHERE id = (SELECT min(id) FROM chunks)"));
  }
  read_impacts_ahead_while_idle(*db_, nullptr);
  auto lock = db_->lock();
  auto held = held_impacts_now(*lock);
  ASSERT_TRUE(held && *held);
  EXPECT_LE((*held)->bytes, kHeldImpactsBytesMost);
  EXPECT_FALSE((*held)->lists.empty());
}

}  // namespace
}  // namespace bm::search
