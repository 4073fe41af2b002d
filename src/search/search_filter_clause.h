// The condition every arm of the hybrid search adds to its SQL: the caller's
// library filter and document scope over documents `d` joined to sources `s`,
// with its values bound in order. It differs from the library list's filter:
// folders and summaries do not narrow a search, and a source selects only the
// documents it owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "search/search_hit.h"
#include "store/archive_db.h"
#include "store/library_filter.h"
#include "store/sql_params.h"

namespace bm::search {

struct SearchFilterClause {
  std::string sql;  // "1=1" when nothing narrows
  std::vector<store::SqlParam> values;
  // Nothing but the live/both trash setting applies and there is no scope
  // document: the vector arm may scan the whole index and filter afterwards.
  bool unrestricted = false;
  // The condition names the source's columns (`s.`): the note's source row
  // must be joined to test it.
  bool reads_source = false;
  // Notes in the Trash are left out (the live scope).
  bool excludes_trash = false;
};

SearchFilterClause search_filter_clause(const store::LibraryFilter& filter, const SearchScope& scope);

// Every arm's query answers chunk ids in its first column: all of them, in order.
Result<std::vector<int64_t>> read_chunk_ids(store::Statement& st);

}  // namespace bm::search
