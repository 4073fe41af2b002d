// The one search of the program: up to four arms (words, trigram fragments,
// meaning, identifiers) over the chunks that pass the caller's filter, fused
// by reciprocal rank. Answers chunk ids only; passages are hydrated elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/embedder.h"
#include "search/search_filter_clause.h"
#include "search/search_hit.h"
#include "store/archive_db.h"
#include "store/library_filter.h"

namespace bm::search {

inline constexpr double kRrfK = 60.0;
inline constexpr double kFocusBoost = 12.0;
inline constexpr size_t kArmDepth = 100;
inline constexpr int64_t kWordArmCandidates = 2000;
inline constexpr size_t kMaxQueryIdentifiers = 8;
inline constexpr int64_t kRowsPerQueryIdentifier = 1000;

// Takes and releases the archive lock itself; the caller must not hold it.
// any_term false (the search box) requires every term first and accepts any
// term when that finds nothing; true (question retrieval) accepts any term.
// Without an embedder there is no meaning arm.
Result<SearchOutcome> hybrid_search(store::ArchiveDb& archive, std::string_view query,
                                    const store::LibraryFilter& filter, const SearchScope& scope,
                                    const EmbedderHandle& embedder, double boost, bool any_term);

// One lexical arm: chunk ids of an FTS5 table ordered by bm25 with the given
// weights text (", 1, 2" or empty).
Result<std::vector<int64_t>> run_lexical_arm(store::Connection& conn, std::string_view table,
                                             std::string_view weights, const std::string& match,
                                             const SearchFilterClause& clause, int64_t limit);

// Reciprocal-rank fusion of the arms in the order given; chunks in the focus
// set are favoured by a positive boost.
std::vector<SearchHit> fuse_arms(const std::vector<ArmHits>& arms,
                                 const std::vector<int64_t>& focus, double boost);

}  // namespace bm::search
