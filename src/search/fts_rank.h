// Ranking a full-text match by bm25 in one pass over its rows, for the
// expressions where that gives SQLite's own order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::search {

// The ids of the rows `match` finds in `table` (an FTS5 table; `weights` the
// column weights text, ", 1, 2" or empty), best first, at most `fetch`: what
// "SELECT rowid FROM {table} WHERE {table} MATCH ?1 ORDER BY bm25({table}{weights})
// LIMIT ?2" answers, ties in the order rows arrive, with the same scores.
// `any_phrase` says that a row matches when it holds any one of the
// expression's phrases (one phrase, or phrases joined by OR). Then each
// phrase's row count, which bm25 reads once per query by running every phrase
// alone over the whole table, is counted from the matched rows themselves, in
// the one pass; otherwise the query above runs.
Result<std::vector<int64_t>> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                          const std::string& match, int64_t fetch, bool any_phrase);

}  // namespace bm::search
