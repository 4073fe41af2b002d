// The kept rankings of the full-text tables' most common phrases. A word such as
// "the" is in nearly every chunk; bm25 orders its rows by how often they hold
// it and how long they are (its IDF is the same for all of them), and finding
// the best of them meant scoring every row that holds it. For each phrase in
// at least one chunk in kImpactShare (and kImpactLeastRows at the least), as a
// whole word and as a prefix, and for each one- or two-character prefix whose
// words are in many rows (see kImpactPrefixShare), the list holds every row's
// weighted frequency and length, ordered so, which lets a search read the
// best rows of the phrase from the front of its groups (see impact_rank.h).
//
// Upkeep runs while the archive is still, in steps each under its own hold
// of the archive lock and bounded by time (kImpactHoldMost): the chunks
// written or changed since (listed by the archive's triggers in
// impact_pending) get their rows, the phrases are chosen again once the table
// has grown by a quarter (a read of every term of the word table, 1.2 s at
// 200,000 notes, a piece a step), and a newly chosen phrase is filled a range
// of chunk ids at a time. Nothing a search reads
// depends on the upkeep being current: it scores the waiting chunks itself
// and uses only completed lists.
#pragma once

#include <chrono>
#include <cstdint>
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
// more are kept as they are. The fragment arm ranks only its newest rows
// when every fragment is in half the rows or more (see fts_rank.h), so its
// lists serve the fragments in fewer.
struct ListedTable {
  std::string_view table;
  std::string_view weights;
  bool prefixes;
  bool newest_at_floor;
  bool trigrams;  // each token three characters of the text
};
inline constexpr ListedTable kListedTables[] = {{"chunks_fts", ", 1, 2", true, false, false},
                                                {"chunks_tri", "", false, true, true}};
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
// Two characters ("th", "no") cost as much, but a note begins some eighty
// such prefixes against some twenty of one, and their lists all made each
// note's upkeep several times longer. Only those whose terms are in three
// quarters of the rows or more (each row counted once per term) are kept,
// kImpactPairPrefixesMost at the most: some ten at 200,000 notes, each in
// half the rows or more, where FTS5 scored every row (200-450 ms a search)
// and no rows were kept on the connection to spare the next one.
inline constexpr int64_t kImpactPairPrefixQuarters = 3;
inline constexpr size_t kImpactPairPrefixesMost = 16;
// A step holds the archive lock for about this long, whatever it has left:
// it works in batches (waiting chunks listed, chunk ids of a new phrase
// filled) and stops once the next batch would take it past this. A step of
// 1,024 waiting chunks held the lock for up to 1.5 s at 120,000 notes, and
// every search waited behind it. The batches grow while they take a quarter
// of it or less and shrink when they take more than half, from the sizes
// below, to a quarter of them at the least and kImpactBatchMost at the most.
inline constexpr auto kImpactHoldMost = std::chrono::milliseconds(30);
inline constexpr int64_t kImpactPendingFirstBatch = 32;
inline constexpr int64_t kImpactFillFirstBatch = 500;
inline constexpr int64_t kImpactBatchMost = 20000;
// What a step may take under the lock and the batch sizes so far, carried
// from step to step.
struct ImpactStepPace {
  std::chrono::steady_clock::duration hold = kImpactHoldMost;
  int64_t pending_batch = kImpactPendingFirstBatch;
  int64_t fill_batch = kImpactFillFirstBatch;
  int64_t filling = 0;  // the phrase fill_batch was last used for
};
// The meta key holding the table's row count when its phrases were last chosen.
inline constexpr std::string_view kImpactReviewedKey = "impact_reviewed_rows";
// The meta key of the rule the phrases were last chosen by: lists chosen by
// an earlier one are chosen again at once.
inline constexpr std::string_view kImpactRuleKey = "impact_rule";
inline constexpr int64_t kImpactRule = 3;

// One step of the upkeep, at `pace` (the default one when none); the caller
// holds the archive lock. True when the step wrote something (more may
// follow), false when the lists are current.
Result<bool> phrase_impacts_step(store::Connection& conn, ImpactStepPace* pace = nullptr);

// Upkeep steps in lock windows while the archive stays as `mark` says, for at
// most kImpactBudgetPerSweep; the memo's marks are carried across the steps'
// writes (as the full-text merging does). Answers the mark after the last
// step, none when another writer moved it or a step failed (logged); `more`
// is set when the budget ran out with work left.
inline constexpr auto kImpactBudgetPerSweep = std::chrono::milliseconds(500);
std::optional<store::ArchiveMark> keep_phrase_impacts_while_still(store::ArchiveDb& db, IndexSweepMemo& memo,
                                                                  const store::ArchiveMark& mark,
                                                                  const jobs::WorkerStop* stop, bool* more);

}  // namespace bm::search
