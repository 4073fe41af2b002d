// The condition every arm of the hybrid search adds to its SQL: the caller's
// library filter and document scope over documents `d` joined to sources `s`,
// with its values bound in order. It differs from the library list's filter:
// folders and summaries do not narrow a search, and a source selects only the
// documents it owns.
#pragma once

#include <string>
#include <vector>

#include "search/search_hit.h"
#include "store/library_filter.h"
#include "store/sql_params.h"

namespace bm::search {

struct SearchFilterClause {
  std::string sql;  // "1=1" when nothing narrows
  std::vector<store::SqlParam> values;
  // Nothing but the live/both trash setting applies and there is no scope
  // document: the vector arm may scan the whole index and filter afterwards.
  bool unrestricted = false;
};

SearchFilterClause search_filter_clause(const store::LibraryFilter& filter, const SearchScope& scope);

}  // namespace bm::search
