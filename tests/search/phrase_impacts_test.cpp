// The kept phrase lists' upkeep on a real archive: every list holds what
// FTS5 itself finds for its phrase, whether its rows came from a fill or from
// listing waiting chunks; the upkeep lets the lock go to whoever asks for it
// and carries on at once, and keeps pace with notes that keep arriving.
#include "search/phrase_impacts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "search/bm25_inputs.h"
#include "search/index_sweep.h"
#include "search/query_terms.h"
#include "store/segments.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

class PhraseImpactsTest : public testing::SearchArchive {
 protected:
  static constexpr int kRows = 4800;

  struct WaitedUpkeep {
    Result<std::optional<store::ArchiveMark>> kept = std::nullopt;
    bool more = true;
    std::set<int64_t> seen_part_listed;  // chunks left waiting, as a waiter saw them
  };
  // Runs the upkeep on a thread of its own while this one asks for the lock
  // all the while, noting each part-listed state of the `total` waiting
  // chunks it gets in to see.
  WaitedUpkeep upkeep_beside_a_waiter(IndexSweepMemo& memo, int64_t total) {
    WaitedUpkeep out;
    const store::ArchiveMark at = mark();
    std::atomic<bool> finished = false;
    std::thread upkeep([&] {
      out.kept = keep_phrase_impacts_while_still(*db_, memo, at, nullptr, &out.more, std::chrono::hours(1));
      finished = true;
    });
    while (!finished) {
      const int64_t left = waiting();
      if (left > 0 && left < total) out.seen_part_listed.insert(left);
    }
    upkeep.join();
    return out;
  }

  // Rows in which "the" and "meeting" are in most, "notes" in a third, the
  // fragment "aaa" runs on ("aaaaa" holds "aaaa" twice), and "notes and"
  // is sometimes split between the text and the header.
  static std::string text_of(int i) {
    std::string t = i % 10 == 3 ? "" : "the ";
    if (i % 3 == 0) t += "notes and plans ";
    if (i % 4 == 1) t += "meeting meeting ";
    if (i % 7 == 2) t += "baaaaab ";
    if (i % 5 == 4) t += "notes ";
    return t + fmt::format("w{} x{}", i % 53, i % 7);
  }
  static Chunk row(const std::string& doc, int i, int seg) {
    Chunk c;
    c.doc_id = doc;
    c.seg_lo = c.seg_hi = seg;
    c.text = text_of(i);
    c.header = i % 6 == 5 ? "and the meeting" : "";
    return c;
  }
  void index_rows(const std::string& doc, int from, int n) {
    add_note({.id = doc});
    std::vector<Chunk> chunks;
    for (int i = 0; i < n; ++i) chunks.push_back(row(doc, from + i, i));
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, doc, chunks));
  }

  static int64_t number(store::Connection& conn, const std::string& sql) {
    auto n = conn.query_i64(sql);
    EXPECT_TRUE(n) << sql;
    return n && *n ? **n : -1;
  }
  int64_t waiting() {
    auto lock = db_->lock();
    return number(*lock, "SELECT count(*) FROM impact_pending");
  }

  // Every upkeep step until the lists are current.
  void keep_lists() {
    auto lock = db_->lock();
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 10000);
      auto wrote = phrase_impacts_step(*lock);
      ASSERT_TRUE(wrote) << wrote.error().message();
      if (!*wrote) break;
    }
  }

  void SetUp() override {
    SearchArchive::SetUp();
    index_rows("base", 0, kRows);
    keep_lists();  // the review chooses the common words
  }

  store::ArchiveMark mark() {
    auto lock = db_->lock();
    auto at = store::archive_mark(*lock);
    EXPECT_TRUE(at);
    return at.value_or(store::ArchiveMark{});
  }
};

// Each list's rows (frequency, length, chunk) against FTS5's own inputs for
// its phrase over the whole table: a word, a prefix, two words (never
// across the text and the header), the fragment table's one-token and
// several-token phrases, one that overlaps itself, and one no row holds,
// filled from nothing and then with chunks listed from the waiting ones.
TEST_F(PhraseImpactsTest, EveryListHoldsWhatFtsFindsForItsPhrase) {
  const std::vector<std::pair<std::string, std::string>> phrases = {
      {"chunks_fts", "\"notes and\""}, {"chunks_fts", "\"and the\""}, {"chunks_tri", "\"aaaa\""},
      {"chunks_tri", "\"notes and\""}, {"chunks_tri", "\"eeting\""},  {"chunks_tri", "\"zzzz\""}};
  {
    auto lock = db_->lock();
    for (const auto& [table, phrase] : phrases)
      ASSERT_TRUE(lock->exec(fmt::format("INSERT INTO impact_phrases(tbl, phrase) VALUES ('{}', '{}')", table, phrase)));
  }
  auto expect_lists_as_fts = [&](std::string_view when) {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT id, tbl, phrase, complete FROM impact_phrases WHERE tbl <> 'dropped'");
    ASSERT_TRUE(st);
    std::set<std::string> seen;
    while (st->step().value_or(false)) {
      const int64_t id = st->col_i64(0);
      const std::string table = st->col_text(1), phrase = st->col_text(2);
      SCOPED_TRACE(fmt::format("{}: {} in {}", when, phrase, table));
      seen.insert(table + phrase);
      EXPECT_EQ(st->col_i64(3), 1);
      auto want = collect_bm25_inputs(*lock, table, table == "chunks_fts" ? ", 1, 2" : "", phrase);
      ASSERT_TRUE(want) << want.error().message();
      std::set<std::tuple<double, int64_t, int64_t>> fts, kept;
      for (size_t r = 0; r < want->ids.size(); ++r)
        fts.emplace(want->frequencies[r * want->phrases], want->row_tokens[r], want->ids[r]);
      auto rows = lock->prepare("SELECT freq, tokens, chunk_id FROM phrase_impacts WHERE phrase_id = ?1");
      ASSERT_TRUE(rows);
      rows->bind(1, id);
      while (rows->step().value_or(false)) kept.emplace(rows->col_f64(0), rows->col_i64(1), rows->col_i64(2));
      EXPECT_EQ(kept, fts);
    }
    for (const auto& [table, phrase] : phrases) EXPECT_TRUE(seen.contains(table + phrase)) << phrase;
    // The review's own choices are there too: words, prefixes and fragments.
    for (std::string phrase : {"chunks_fts\"the\"", "chunks_fts\"the\"*", "chunks_fts\"th\"*", "chunks_tri\"the\""})
      EXPECT_TRUE(seen.contains(phrase)) << phrase;
  };
  keep_lists();
  expect_lists_as_fts("filled");
  index_rows("more", kRows, 600);
  ASSERT_EQ(waiting(), 600);
  keep_lists();
  EXPECT_EQ(waiting(), 0);
  expect_lists_as_fts("listed");
}

// Every kind of step, however long its hold, stops at its first batch once
// something waits for the lock, and the next step goes on from there:
// waiting chunks listed, a new list filled, the vocabulary read, the rows
// of a list let go deleted.
TEST_F(PhraseImpactsTest, EveryKindOfStepStopsAtItsFirstBatchWhenTheLockIsAskedFor) {
  auto value = [&](const std::string& sql) {
    auto lock = db_->lock();
    return number(*lock, sql);
  };
  auto exec = [&](const std::string& sql) {
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec(sql)) << sql;
  };
  const std::string plans = "SELECT filled_through FROM impact_phrases WHERE phrase = '\"plans\"'";
  const std::string the_rows = "SELECT count(*) FROM phrase_impacts WHERE phrase_id = (SELECT id FROM impact_phrases "
                               "WHERE tbl = 'dropped')";
  int64_t before = 0;
  struct Case {
    std::string kind;
    std::function<void()> set_up;
    std::function<void()> after_one_batch;
  };
  const std::vector<Case> cases = {
      {"listing", [&] { index_rows("more", kRows, 300); },
       [&] { EXPECT_EQ(waiting(), 300 - kImpactPendingFirstBatch); }},
      {"filling", [&] { exec("INSERT INTO impact_phrases(tbl, phrase) VALUES ('chunks_fts', '\"plans\"')"); },
       [&] { EXPECT_EQ(value(plans), kImpactFillFirstBatch); }},
      {"reviewing", [&] { exec(fmt::format("DELETE FROM meta WHERE k = '{}'", kImpactRuleKey)); },
       [&] { EXPECT_EQ(value(fmt::format("SELECT count(*) FROM meta WHERE k = '{}'", kImpactRuleKey)), 0); }},
      {"deleting",
       [&] {
         exec("UPDATE impact_phrases SET tbl = 'dropped', phrase = id WHERE tbl = 'chunks_fts' AND phrase = '\"the\"'");
         before = value(the_rows);
         ASSERT_GT(before, kImpactDropFirstBatch);
       },
       [&] { EXPECT_EQ(value(the_rows), before - kImpactDropFirstBatch); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.set_up();
    ImpactStepPace pace{.hold = std::chrono::hours(1)};
    pace.asked = [] { return true; };
    {
      auto lock = db_->lock();
      auto step = phrase_impacts_step(*lock, &pace);
      ASSERT_TRUE(step && *step);
    }
    c.after_one_batch();
    keep_lists();
  }
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(value("SELECT count(*) FROM impact_phrases WHERE complete = 0 OR tbl = 'dropped'"), 0);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM meta WHERE k = '{}'", kImpactRuleKey)), 1);
}

// While nothing waits, the upkeep runs step after step to the end in one
// call; a thread that asks for the lock meanwhile gets it between two
// steps, again and again, with the chunks part listed, and the upkeep goes
// on after each.
TEST_F(PhraseImpactsTest, TheUpkeepLetsTheLockGoToEachWaiterAndCarriesOn) {
  index_rows("more", kRows, 400);
  IndexSweepMemo memo;
  memo.impact_pace().hold = std::chrono::steady_clock::duration::zero();  // a batch a step
  memo.impact_pace().least_window = std::chrono::steady_clock::duration::zero();
  WaitedUpkeep run = upkeep_beside_a_waiter(memo, 400);
  ASSERT_TRUE(run.kept) << run.kept.error().message();
  EXPECT_TRUE(run.kept->has_value());
  EXPECT_FALSE(run.more);
  EXPECT_EQ(waiting(), 0);
  EXPECT_GE(run.seen_part_listed.size(), 5u) << "the waiter got in between steps";

  // Alone, it lists them all in one call, its pace carried from the last.
  index_rows("last", 2 * kRows, 400);
  bool more = true;
  auto kept = keep_phrase_impacts_while_still(*db_, memo, mark(), nullptr, &more, std::chrono::hours(1));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_FALSE(more);
  EXPECT_EQ(waiting(), 0);
}

// A hold gives way to a waiter only once it has worked its least window, so
// searches that follow one another onto the lock cannot hold the upkeep to
// a batch each: with a window longer than the work, a waiter asking all the
// while never sees the chunks part listed.
TEST_F(PhraseImpactsTest, AHoldWorksItsLeastWindowBeforeItGivesWay) {
  index_rows("more", kRows, 40);
  IndexSweepMemo memo;
  memo.impact_pace().hold = std::chrono::steady_clock::duration::zero();  // a batch a step
  memo.impact_pace().least_window = std::chrono::hours(1);
  WaitedUpkeep run = upkeep_beside_a_waiter(memo, 40);
  ASSERT_TRUE(run.kept && run.kept->has_value());
  EXPECT_EQ(waiting(), 0);
  EXPECT_TRUE(run.seen_part_listed.empty()) << run.seen_part_listed.size() << " windows gave way part listed";
}

// Pages a listing step asked SQLite for (from its cache or the file).
int64_t pages_read(store::Connection& conn, const std::function<void()>& step) {
  int hit = 0, miss = 0, high = 0;
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
  step();
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
  return int64_t{hit} + miss;
}

// A batch of waiting chunks costs what their own rows hold, not a seek of
// every phrase's list in every segment of the full-text tables: the same
// batch reads about as many pages from tables of forty segments as from the
// same tables merged into one.
TEST_F(PhraseImpactsTest, AListingBatchReadsItsOwnRowsWhateverTheSegments) {
  {
    auto lock = db_->lock();
    for (const char* t : {"chunks_fts", "chunks_tri"})
      ASSERT_TRUE(lock->exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', 0)", t)));
  }
  for (int s = 0; s < 40; ++s) index_rows(fmt::format("seg{}", s), kRows + 100 * s, 100);
  keep_lists();
  auto batch_pages = [&](const std::string& doc, int from) {
    index_rows(doc, from, static_cast<int>(kImpactPendingFirstBatch));
    auto lock = db_->lock();
    ImpactStepPace pace{.hold = std::chrono::steady_clock::duration::zero()};
    const int64_t pages = pages_read(*lock, [&] {
      auto step = phrase_impacts_step(*lock, &pace);
      EXPECT_TRUE(step && *step);
    });
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM impact_pending"), 0);
    return pages;
  };
  const int64_t segmented = batch_pages("a", 3 * kRows);
  {
    auto lock = db_->lock();
    for (const char* t : {"chunks_fts", "chunks_tri"})
      ASSERT_TRUE(lock->exec(fmt::format("INSERT INTO {0}({0}) VALUES ('optimize')", t)));
  }
  const int64_t merged = batch_pages("b", 3 * kRows);
  EXPECT_LE(segmented, merged * 5 / 4 + 20) << "merged " << merged;
}

// Notes that keep arriving leave the archive never still, and a sweep that
// indexes them lists their chunks too: nothing is left waiting for the
// lists behind the notes, nor behind other writes.
TEST_F(PhraseImpactsTest, ChunksAreListedWhileNotesKeepArriving) {
  ChunkerSlot slot;
  slot.install(standard_chunker());
  IndexSweepMemo memo;
  ASSERT_TRUE(run_index_sweep(*db_, slot, &memo));
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("arrived{}", i);
    add_note({.id = id});
    {
      auto lock = db_->lock();
      ASSERT_TRUE(store::segments::replace_all(*lock, id, {store::NewSegment{.text = text_of(i)}}));
    }
    auto swept = run_index_sweep(*db_, slot, &memo);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_TRUE(*swept);
    EXPECT_EQ(waiting(), 0) << "after note " << i;
  }
  {
    auto lock = db_->lock();
    EXPECT_EQ(number(*lock, "SELECT count(*) FROM chunks WHERE doc_id LIKE 'arrived%'"), 20);
  }
  // Nor while another writer keeps at it with no note to index (here a
  // setting written before every sweep).
  index_rows("written", 2 * kRows, 300);
  for (int sweeps = 0; waiting() > 0; ++sweeps) {
    ASSERT_LT(sweeps, 1000);
    {
      auto lock = db_->lock();
      ASSERT_TRUE(store::meta_set_i64(*lock, "another_writer", sweeps));
    }
    auto swept = run_index_sweep(*db_, slot, &memo);
    ASSERT_TRUE(swept) << swept.error().message();
  }
}

}  // namespace
}  // namespace bm::search
