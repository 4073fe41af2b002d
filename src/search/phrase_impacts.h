// The kept rankings of the full-text tables' most common phrases. A word such as
// "the" is in nearly every chunk; bm25 orders its rows by how often they hold
// it and how long they are (its IDF is the same for all of them), and finding
// the best of them meant scoring every row that holds it. For each phrase in
// at least one chunk in kImpactShare (and kImpactLeastRows at the least), as a
// whole word and as a prefix, and for each prefix of one to three characters
// whose words are in many rows (see kImpactPrefixShare), the list holds every row's
// weighted frequency and length, ordered so, which lets a search read the
// best rows of the phrase from the front of its groups (see impact_rank.h).
//
// Upkeep runs in the idle time, in steps each under its own hold of the
// archive lock and bounded by time (kImpactHoldMost) while anything waits
// for the lock, and beside the indexing while notes arrive: the chunks
// written or changed since (listed by the archive's triggers in
// impact_pending) get their rows, the phrases are chosen again once the table
// has grown by a quarter (a read of every term of the word table, 1.2 s at
// 200,000 notes, a piece a step), the newly chosen phrases are filled a
// range of chunk ids at a time, all of them from one read of the range's
// rows, and the rows of one let go are deleted a batch at a time. Nothing a search reads
// depends on the upkeep being current: it scores the waiting chunks itself
// and uses only completed lists.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/app_error.h"
#include "jobs/worker_stop.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

class IndexSweepMemo;

// The tables and column weights the lists are made for: the word arm's,
// whose common words are kept as words and as prefixes (its last term is a
// prefix), and the fragment arm's, whose common words of three characters or
// more are kept as they are.
struct ListedTable {
  std::string_view table;
  std::string_view weights;
  bool prefixes;
  bool trigrams;  // each token three characters of the text
};
inline constexpr ListedTable kListedTables[] = {{"chunks_fts", ", 1, 2", true, false},
                                                {"chunks_tri", "", false, true}};
// The table a phrase let go is marked with until its rows are deleted (its
// phrase then its id, so that marks never clash): no search or upkeep of a
// listed table sees it, and its id stays taken.
inline constexpr std::string_view kDroppedTable = "dropped";
// The lists of `table` ranked with `weights`, none when it has none.
const ListedTable* listed_table(std::string_view table, std::string_view weights);
// A phrase is kept once it is in this share of the rows (one in 16), and in
// this many at the least: a word in fewer rows costs a few milliseconds to
// score whole.
inline constexpr int64_t kImpactShare = 16;
inline constexpr int64_t kImpactLeastRows = 4000;
// Phrases kept at the most (the commonest first).
inline constexpr size_t kImpactPhrasesMost = 200;
// One-character prefixes are kept too once the terms they begin are in a
// kImpactPrefixShare of the rows (each row counted once per term;
// kImpactPrefixesMost of them at the most, the commonest first). A last
// word typed as far as "t" is such a prefix; FTS5 merges the position lists
// of every term it begins, and scoring that took 120-300 ms at 200,000 notes.
inline constexpr int64_t kImpactPrefixShare = 4;
inline constexpr size_t kImpactPrefixesMost = 128;
// Two and three characters ("no", "wit") cost as much, and a word is typed
// through them: without a list, the first search of one whose words are in
// a quarter of the rows or more took 66-186 ms at 200,000 notes, two thirds
// of it FTS5 merging every word it begins, once to count its rows and once
// to score them. Those are kept as the one-character ones are, from
// kImpactLeastRows rows (each row counted once per term), the commonest
// kImpactPairPrefixesMost and kImpactTriplePrefixesMost of them; the three
// characters are kept in the fragment table as well, where they are one
// fragment each ("wit", in most notes, scored every row there). A note
// begins some eighty prefixes of two characters, most of them rare: kept,
// their lists lengthened each note's upkeep several times.
inline constexpr size_t kImpactPairPrefixesMost = 96;
inline constexpr size_t kImpactTriplePrefixesMost = 64;
// A step holds the archive lock for about this long, whatever it has left,
// while anything waits for it (else up to ImpactStepPace::idle_until):
// it works in batches (waiting chunks listed, chunk ids of the new phrases
// filled, rows of a phrase let go deleted) and stops once the next batch
// would take it past this. A step of
// 1,024 waiting chunks held the lock for up to 1.5 s at 120,000 notes, and
// every search waited behind it. The batches grow while they take a quarter
// of it or less and shrink when they take more than half, from the sizes
// below, to a quarter of them at the least and kImpactBatchMost at the most.
// The first sizes are small: the first step after a launch has no pace to
// fit its first batch to, and a chunk costs milliseconds to list or fill
// (its rows land on a page of each of a few hundred lists).
inline constexpr auto kImpactHoldMost = std::chrono::milliseconds(30);
// The least a hold of the lock works before it gives way (see
// ImpactStepPace::least_window).
inline constexpr auto kImpactWindowLeast = std::chrono::milliseconds(10);
inline constexpr int64_t kImpactPendingFirstBatch = 4;
inline constexpr int64_t kImpactFillFirstBatch = 8;
inline constexpr int64_t kImpactDropFirstBatch = 256;
inline constexpr int64_t kImpactBatchMost = 20000;
// What a step may take under the lock and the batch sizes so far, carried
// from step to step. The step's commit is part of its hold: listed rows
// land on a page of each list they join, so a batch of a few dozen chunks
// wrote thousands of pages at its commit, which took longer than the
// batches themselves (steps held the lock for 130-160 ms). The batches
// stop `commit` (the last step's) short of the hold, and a step that ran
// past it all the same halves the batch it wrote with.
struct ImpactBatchPace {
  int64_t size;
  std::chrono::steady_clock::duration per_item{};  // of the last batch; none before the first
};
struct ImpactStepPace {
  std::chrono::steady_clock::duration hold = kImpactHoldMost;
  ImpactBatchPace pending{kImpactPendingFirstBatch};
  ImpactBatchPace fill{kImpactFillFirstBatch};
  ImpactBatchPace drop{kImpactDropFirstBatch};
  std::chrono::steady_clock::duration commit{};
  // True once something waits for the archive lock: the step's batches stop
  // there and it commits, so the waiter gets in within a batch.
  std::function<bool()> asked;
  // While nothing asks, a step's batches go on to this time, past its hold:
  // each commit writes again every page of the lists its batches touched
  // (a chunk's rows land on a page of each of a few hundred lists), so at
  // 30 ms a step the log took several times the lists' size in page writes.
  std::chrono::steady_clock::time_point idle_until{};
  // The longest a thread asking for the lock can have waited behind the
  // steps: the longest time between two looks for one (see look()).
  std::chrono::steady_clock::duration longest_wait{};
  std::chrono::steady_clock::time_point last_look{};
  void look(std::chrono::steady_clock::time_point at) {
    if (last_look != std::chrono::steady_clock::time_point{}) longest_wait = std::max(longest_wait, at - last_look);
    last_look = at;
  }
  // A hold of the lock lets a waiter in only once it has lasted this long:
  // searches sent one behind another each wait for the lock as the last
  // ends, and a hold that gave way at its first batch would then do a batch
  // (32 terms of the vocabulary) a search, so the lists were never chosen.
  std::chrono::steady_clock::duration least_window = kImpactWindowLeast;
  // Whether the phrases may be chosen again in this step (not while notes
  // come in: every write begins the read of the vocabulary again).
  bool choose = true;
};
// The meta key holding the table's row count when its phrases were last chosen.
inline constexpr std::string_view kImpactReviewedKey = "impact_reviewed_rows";
// The meta key of the rule the phrases were last chosen by: lists chosen by
// an earlier one are chosen again at once.
inline constexpr std::string_view kImpactRuleKey = "impact_rule";
inline constexpr int64_t kImpactRule = 4;

// One step of the upkeep, at `pace` (the default one when none); the caller
// holds the archive lock. True when the step wrote something (more may
// follow), false when the lists are current.
Result<bool> phrase_impacts_step(store::Connection& conn, ImpactStepPace* pace = nullptr);

// Upkeep steps while the archive stays as `mark` says, for at most
// `budget`: one after another under one hold of the lock while nothing
// waits for it, and the lock let go the moment something does (a step's
// batches stop there too, see ImpactStepPace::asked), so the lists catch up
// in the idle time between searches and commands, none of which waits
// longer than a batch. The memo's marks are carried across the steps'
// writes (as the full-text merging does), and its pace from call to call.
// Answers the mark after the last step, none when another writer moved it
// or a step failed (logged); `more` is set when the budget ran out with
// work left. A step that failed because the archive cannot write at all
// (its disk full) is the answer, so the sweep fails and its loop waits
// longer before the next.
inline constexpr auto kImpactBudgetPerSweep = std::chrono::seconds(2);
// A hold of steps nothing waited behind is let go after this long anyway.
inline constexpr auto kImpactWindowMost = std::chrono::milliseconds(250);
Result<std::optional<store::ArchiveMark>> keep_phrase_impacts_while_still(
    store::ArchiveDb& db, IndexSweepMemo& memo, const store::ArchiveMark& mark, const jobs::WorkerStop* stop,
    bool* more, std::chrono::steady_clock::duration budget = kImpactBudgetPerSweep);

}  // namespace bm::search
