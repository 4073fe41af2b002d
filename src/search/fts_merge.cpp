// Merge steps for the full-text tables, and runs of them in lock windows.
#include "search/fts_merge.h"

#include <string_view>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/log.h"
#include "search/index_sweep.h"
#include "store/lock_windows.h"

namespace bm::search {

namespace {

constexpr std::string_view kMergedTables[] = {"chunks_fts", "chunks_tri"};
// A level is merged once it holds this many segments. The tables' own
// merging waits for four: merging at two leaves one segment a level.
constexpr int64_t kSegmentsToMerge = 2;

Status merge_at_two_segments(store::Connection& conn, std::string_view table) {
  BM_TRY(auto st, conn.cached(fmt::format("SELECT v FROM {}_config WHERE k = 'usermerge'", table)));
  BM_TRY(bool row, st.step());
  if (row && st.col_i64(0) == kSegmentsToMerge) return {};
  st.reset();
  BM_TRY(auto set, conn.cached(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('usermerge', ?1)", table)));
  set.bind(1, kSegmentsToMerge);
  return set.run();
}

}  // namespace

Result<bool> merge_full_text_step(store::Connection& conn) {
  for (std::string_view table : kMergedTables) {
    BM_TRY_STATUS(merge_at_two_segments(conn, table));
    BM_TRY(auto st, conn.cached(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('merge', ?1)", table)));
    st.bind(1, kMergePagesPerStep);
    // A step that merged nothing changes fewer than two rows.
    const int64_t before = sqlite3_total_changes64(conn.raw());
    BM_TRY_STATUS(st.run());
    if (sqlite3_total_changes64(conn.raw()) - before >= 2) return true;
  }
  return false;
}

Result<MergeRun> merge_while_still(store::ArchiveDb& db, const store::ArchiveMark& mark,
                                   std::chrono::steady_clock::duration budget, const jobs::WorkerStop* stop) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + budget;
  MergeRun run;
  run.mark = mark;
  BM_TRY_STATUS(store::run_in_lock_windows(db, [&](store::Connection& conn) -> Result<bool> {
    if (stop && stop->is_set()) return false;
    BM_TRY(auto now, store::archive_mark(conn));
    if (now != *run.mark) {
      run.mark.reset();
      return false;
    }
    const auto held_from = Clock::now();
    BM_TRY(bool merged, merge_full_text_step(conn));
    BM_TRY(run.mark, store::archive_mark(conn));
    run.longest_hold = std::max(run.longest_hold, Clock::now() - held_from);
    if (!merged) {
      run.finished = true;
      return false;
    }
    ++run.steps;
    return Clock::now() < until;
  }));
  return run;
}

Status merge_full_text_while_still(store::ArchiveDb& db, IndexSweepMemo& memo, const store::ArchiveMark& mark,
                                   const jobs::WorkerStop* stop) {
  if (memo.merged() == mark) return {};
  auto run = merge_while_still(db, mark, kMergeBudgetPerSweep, stop);
  auto log = bm::log::get("brindlemoor.search");
  if (!run) {
    if (store::archive_cannot_write(run.error())) {
      carry_past_failed_upkeep(db, memo, mark);
      return fail(std::move(run).error());
    }
    log->warn("full-text segments not merged error={}", run.error().message());
    return {};
  }
  if (!run->mark) return {};
  memo.carried_by_upkeep(mark, *run->mark);
  if (run->finished) memo.set_merged(run->mark);
  // Said once the tables are merged as far as they go, and for every run on the way.
  if (run->steps > 0 || run->finished)
    log->info("merged full-text segments steps={} finished={} longest_hold_ms={:.1f}", run->steps, run->finished,
              std::chrono::duration<double, std::milli>(run->longest_hold).count());
  return {};
}

}  // namespace bm::search
