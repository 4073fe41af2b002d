// Ranking a full-text match by bm25, scoring only the rows that can decide
// the best ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

struct Bm25Ranking {
  std::vector<int64_t> ids;  // best first
  size_t scored = 0;         // matched rows whose score was made here (0 when SQLite ranked them)
  bool listed = false;       // answered from the kept phrase lists
  size_t parts = 1;          // the connections its scoring pass was split over
  bool held = false;         // from their copy in memory (see held_impacts.h)
  bool rows_kept = false;    // its rare phrases' rows kept on the connection, not found again
  size_t waiting_read = 0;   // rows of chunks waiting for the lists read from the table (see impact_rank.h)
  bool waiting_counted = false;  // read by counting their tokens (see impact_rank.h)
};

struct HeldImpacts;
struct KeptWaitingRows;

// The ids of the rows `match` finds in `table` (an FTS5 table; `weights` the
// column weights text, ", 1, 2" or empty), best first, at most `fetch`: what
// "SELECT rowid FROM {table} WHERE {table} MATCH ?1 ORDER BY bm25({table}{weights})
// LIMIT ?2" answers, ties in the order rows arrive, with the same scores,
// except where rows holding only weak phrases would have come in.
//
// Ranking a common phrase meant scoring nearly every row of the table. For
// the search's expressions (quoted phrases joined by one AND or OR):
// - in the word and fragment tables, an expression whose every phrase in
//   many rows has a kept list (see phrase_impacts.h) is answered from the
//   lists: bm25's own rows and order (see impact_rank.h);
// - every phrase required (AND), with one in few rows, or all common but
//   expected together in few rows (their shares multiplied, as for words
//   found apart): the rows the match allows are scored whole, with the
//   other phrases: bm25's own order;
// - any phrase (OR) without lists: the weak phrases, the weakest ones that
//   all together, at the most a row can give, weigh less than one plain
//   occurrence of the strongest phrase, are left out of the match, and so are
//   those weighing at most half the strongest while the rest still hold many
//   rows; the rows holding another phrase are the answer, in bm25's order.
//   This is where the order may differ from bm25's: a row holding only weak
//   phrases, which bm25 ranks below every row holding a strong one, is
//   missing when fewer than `fetch` rows hold a strong one;
// - every phrase in half the rows or more (a word or fragment such as
//   "the"), in either table: before its lists are made, or for a phrase
//   without one, every row is scored (bm25's order).
// Each phrase's row count is read once per state of the archive and kept on
// the connection (see Connection::kept) until a change may have moved it
// (a listed phrase's is its held list's, while no chunk waits for its rows
// in the lists), and so are the rows of the phrases without a list that the
// held copy scores beside its own: it joins them rather than have FTS5 find
// them again (see join_phrase_inputs).
//
// `helpers` are connections to the same archive in the same state, used by
// nothing else during the call: a scoring pass that costs FTS5 about as much
// as thousands of rows, in the rows it scores and the token lists it walks
// to find them (see pass_cost), is split over them by rowid range (see
// collect_bm25_inputs_in_parts), which changes no score and no order.
//
// `held_lists`, the copy of the lists in memory as the archive is now (see
// held_impacts_now), answers where it holds every listed phrase the
// expression needs, before any of the passes above: bm25's own rows and
// order (see rank_from_held).
// The phrase counts and rows rank_by_bm25 keeps on `conn`, taken on from
// the archive as it read at `before` to `after`, over a commit that wrote
// neither the chunks nor their full-text tables (the upkeep's listing of
// waiting chunks): only the count of the chunks waiting goes, and the
// waiting chunks' rows the searches read are carried too (see
// carry_waiting_rows). Counts kept
// as of any other state stay as they are. Every search after each upkeep
// step counted its common phrases again, walking their whole lists.
void carry_kept_counts(store::Connection& conn, const store::FileMark& before, const store::FileMark& after);
// How many counts are kept on `conn` for the archive as it reads now.
size_t kept_count_entries(store::Connection& conn);

Result<Bm25Ranking> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                 const std::string& match, int64_t fetch,
                                 std::span<store::Connection> helpers = {},
                                 const HeldImpacts* held_lists = nullptr, KeptWaitingRows* waiting = nullptr);

}  // namespace bm::search
