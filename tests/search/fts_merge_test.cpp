// Merging the full-text tables' segments on a real archive: searches answer
// the same before and after, a run stops between windows (budget, stop flag,
// another writer) and carries on later, and the index sweep merges a still
// archive without taking its own writes for a change.
#include "search/fts_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/chunker_slot.h"
#include "search/hybrid_search.h"
#include "search/index_sweep.h"
#include "store/segments.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using store::testing::count_rows;
using store::testing::exec_or_throw;
using testing::NoteSpec;
using testing::SearchArchive;

int64_t segments_of(store::Connection& conn, const std::string& table) {
  return count_rows(conn, "SELECT count(DISTINCT segid) FROM " + table + "_idx");
}

store::ArchiveMark mark_of(store::ArchiveDb& db) {
  auto lock = db.lock();
  auto mark = store::archive_mark(*lock);
  EXPECT_TRUE(mark) << mark.error().message();
  return mark.value_or(store::ArchiveMark{});
}

class FtsMergeTest : public SearchArchive {
 protected:
  // Every note its own write, as a folder import leaves them: one segment
  // per write before the tables' own merging.
  void many_segments() {
    const std::vector<std::string> words = {"budget", "harbour", "lantern", "meadow", "quarry", "signal"};
    for (int i = 0; i < 90; ++i) {
      const std::string id = "n" + std::to_string(i);
      note(NoteSpec{.id = id}, words[i % words.size()] + " review " + std::to_string(1000 + i) + " at 10.0.0." +
                                   std::to_string(i % 7) + " with " + words[(i / 6) % words.size()] + "s");
    }
  }

  MergeRun merge(std::chrono::steady_clock::duration budget, const jobs::WorkerStop* stop = nullptr) {
    auto run = merge_while_still(*db_, mark_of(*db_), budget, stop);
    EXPECT_TRUE(run) << run.error().message();
    return run.value_or(MergeRun{});
  }
};

TEST_F(FtsMergeTest, MergedTablesAnswerEverySearchAsBefore) {
  many_segments();
  const std::vector<std::string> queries = {"budget", "harb", "review 1004", "budget meadow",   // AND
                                            "budget quarry lanterns", "arbou", "10.0.0.3", "1042",
                                            "signal harbour nothing"};  // AND empty: OR
  std::vector<Json> before;
  for (const auto& q : queries) before.push_back(search(q));
  int64_t words_before = 0, fragments_before = 0;
  {
    auto lock = db_->lock();
    words_before = segments_of(*lock, "chunks_fts");
    fragments_before = segments_of(*lock, "chunks_tri");
  }
  ASSERT_GE(fragments_before, 4);

  const MergeRun run = merge(std::chrono::minutes(5));
  EXPECT_TRUE(run.finished);
  EXPECT_GT(run.steps, 0);
  {
    auto lock = db_->lock();
    EXPECT_LT(segments_of(*lock, "chunks_fts"), words_before);
    EXPECT_LT(segments_of(*lock, "chunks_tri"), fragments_before);
    ASSERT_TRUE(lock->exec("INSERT INTO chunks_fts(chunks_fts) VALUES ('integrity-check')"));
    ASSERT_TRUE(lock->exec("INSERT INTO chunks_tri(chunks_tri) VALUES ('integrity-check')"));
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_FALSE(before[i].empty()) << queries[i];
    EXPECT_EQ(search(queries[i]), before[i]) << queries[i];
  }
  // Merged as far as it goes: a further run finds nothing to do.
  const MergeRun again = merge(std::chrono::minutes(5));
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.steps, 0);
}

TEST_F(FtsMergeTest, ARunStopsBetweenWindowsAndTheNextCarriesOn) {
  many_segments();
  // A spent budget: one step, then the run ends with work left.
  const MergeRun first = merge(std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(first.steps, 1);
  EXPECT_FALSE(first.finished);
  ASSERT_TRUE(first.mark);
  EXPECT_EQ(*first.mark, mark_of(*db_));  // the step's own write is in the mark it answers

  // A set stop flag: no step at all.
  jobs::WorkerStop stop;
  stop.set();
  EXPECT_EQ(merge(std::chrono::minutes(5), &stop).steps, 0);

  // Another writer between the caller's look and the first window: nothing
  // is merged, and the run says the archive moved.
  const store::ArchiveMark seen = mark_of(*db_);
  note(NoteSpec{.id = "late"}, "a late note");
  auto moved = merge_while_still(*db_, seen, std::chrono::minutes(5));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->steps, 0);
  EXPECT_FALSE(moved->mark);

  EXPECT_TRUE(merge(std::chrono::minutes(5)).finished);
  EXPECT_EQ(chunk_ids(search("late")).size(), 1u);
}

// The index worker's sweep merges once the archive is still, and its merging
// is no change the next sweep must look at; a command's write still is.
TEST_F(FtsMergeTest, TheSweepMergesAStillArchiveAndStaysStill) {
  ChunkerSlot slot;
  slot.install(standard_chunker());
  IndexSweepMemo memo;
  auto sweep = [&] {
    auto r = run_index_sweep(*db_, slot, &memo);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  auto add = [&](const std::string& id, const std::string& line) {
    add_note(NoteSpec{.id = id});
    auto lock = db_->lock();
    ASSERT_TRUE(store::segments::replace_all(*lock, id, {store::NewSegment{.text = line}}));
  };
  // A sweep commit per note.
  for (int i = 0; i < 40; ++i) {
    add("s" + std::to_string(i), "sweep note " + std::to_string(2000 + i) + " about lanterns");
    EXPECT_TRUE(sweep());
  }
  int64_t fragments_before = segments_of(*db_->lock(), "chunks_tri");
  ASSERT_GE(fragments_before, 4);
  memo.wrapped(IndexSweepMemo::Clock::time_point{});
  for (int i = 0; i < 200 && memo.merged() != mark_of(*db_); ++i) EXPECT_FALSE(sweep());
  ASSERT_EQ(memo.merged(), mark_of(*db_));
  EXPECT_LT(segments_of(*db_->lock(), "chunks_tri"), fragments_before);
  EXPECT_TRUE(memo.unchanged_since_quiet(mark_of(*db_), IndexSweepMemo::Clock::now()));
  EXPECT_EQ(chunk_ids(search("lanterns")).size(), 30u);  // the search's default limit

  add("after", "written after the merge");
  EXPECT_TRUE(sweep());
  EXPECT_EQ(chunk_ids(search("written")).size(), 1u);
}

}  // namespace
}  // namespace bm::search
