// Upkeep of the full-text tables' segments while the archive is still. Each
// write to the word and fragment tables adds a segment, and the tables' own
// merging leaves up to three at every level: after an import of 100,000
// notes the fragment table held 22 segments, and every term of a query is
// looked up in each. Merging them while nothing is written makes the
// fragment arm's queries about a third faster. The work is done in small
// steps, each under its own hold of the archive lock, so a command waits
// behind one step at most.
#pragma once

#include <chrono>
#include <optional>

#include "core/app_error.h"
#include "jobs/worker_stop.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

class IndexSweepMemo;

// Pages one step writes at most. At 100,000 notes on a machine at load 15 a
// step of 4 held the lock 1.2 ms (p50) and 4-6 ms (p99); one of 8 held it
// 2 ms and 9-13 ms.
inline constexpr int kMergePagesPerStep = 4;

// One merge step on the first table (word, then fragment) with two segments
// on one level; the levels are sized so that a large segment is rewritten
// only beside one of its own size. True when the step merged something
// (more may follow), false when both tables are merged as far as they go.
// The caller holds the archive lock.
Result<bool> merge_full_text_step(store::Connection& conn);

struct MergeRun {
  bool finished = false;                   // nothing is left to merge
  std::optional<store::ArchiveMark> mark;  // the mark after the last step, none when another writer moved it
  int steps = 0;
  std::chrono::steady_clock::duration longest_hold{};
};

// Merge steps in lock windows while the archive stays as `mark` says: the
// first window that finds another writer's change ends the run, as do a set
// `stop` and the end of `budget`. Each step's own write is carried into the
// mark it answers, so the caller can tell its upkeep from anyone else's.
Result<MergeRun> merge_while_still(store::ArchiveDb& db, const store::ArchiveMark& mark,
                                   std::chrono::steady_clock::duration budget,
                                   const jobs::WorkerStop* stop = nullptr);

// What the index sweep does when it finds the archive still at `mark`: up to
// kMergeBudgetPerSweep of merge steps, unless the tables were found merged
// at this mark already. The memo's marks are carried across the steps'
// writes. A failure is logged: the next still sweep tries again; one of the
// archive's storage itself (its disk full) is the answer, as for the lists.
inline constexpr auto kMergeBudgetPerSweep = std::chrono::milliseconds(500);
Status merge_full_text_while_still(store::ArchiveDb& db, IndexSweepMemo& memo, const store::ArchiveMark& mark,
                                   const jobs::WorkerStop* stop);

}  // namespace bm::search
