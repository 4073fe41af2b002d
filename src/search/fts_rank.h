// Ranking a full-text match by bm25, scoring only the rows that can decide
// the best ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::search {

struct Bm25Ranking {
  std::vector<int64_t> ids;  // best first
  size_t scored = 0;         // matched rows whose score was made here (0 when SQLite ranked them)
};

// The ids of the rows `match` finds in `table` (an FTS5 table; `weights` the
// column weights text, ", 1, 2" or empty), best first, at most `fetch`: what
// "SELECT rowid FROM {table} WHERE {table} MATCH ?1 ORDER BY bm25({table}{weights})
// LIMIT ?2" answers, ties in the order rows arrive, with the same scores,
// except where rows holding only weak phrases would have come in.
//
// A phrase in most rows weighs next to nothing in bm25 (in half the rows or
// more its IDF is clamped to 1e-6), yet ranking it meant scoring nearly
// every row of the table. For the search's expressions (quoted phrases joined
// by one AND or OR) such phrases are treated so, once they hold enough rows
// to cost anything (a small table is ranked whole, as bm25 ranks it):
// - every phrase required (AND): they still filter the rows the rarest phrase
//   allows, and those rows are scored with them: bm25's own order;
// - any phrase (OR): the weak phrases, the weakest ones that all together, at
//   the most a row can give, weigh less than one plain occurrence of the
//   strongest phrase, are left out of the match, and so are those weighing at
//   most half the strongest while the rest still hold many rows; the rows
//   holding another phrase are the answer, in bm25's order;
// - every phrase at the clamped IDF: the newest matching rows, twice `fetch`
//   of them, are the ones ranked.
// Each phrase's row count is read once per state of the archive and kept on
// the connection (see Connection::kept) until a change may have moved it.
Result<Bm25Ranking> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                 const std::string& match, int64_t fetch);

}  // namespace bm::search
