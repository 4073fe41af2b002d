// The pieces of the hybrid search below its one entry point: the arm depths
// and limits, one lexical arm and the fusion. Only the search itself, its
// tests and its benchmarks include this; every other caller goes through
// hybrid_search.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/hybrid_search.h"
#include "search/identifier.h"
#include "search/search_filter_clause.h"
#include "search/search_hit.h"
#include "store/archive_db.h"

namespace bm::search {

struct HeldImpacts;
struct KeptWaitingRows;

inline constexpr double kRrfK = 60.0;
inline constexpr size_t kArmDepth = 100;
inline constexpr int64_t kWordArmCandidates = 2000;
inline constexpr size_t kMaxQueryIdentifiers = 8;
inline constexpr int64_t kRowsPerQueryIdentifier = 1000;

// The hold's side readers (ArchiveLock::side_readers), opened up to `count`
// when fewer are open; as many as there are, perhaps none, when the archive
// has no file or one fails to open.
std::span<store::Connection> side_readers(const store::ArchiveLock& lock, size_t count);

// Side readers each text arm may split a long scoring pass over, beside its
// own connection (see rank_by_bm25).
inline constexpr size_t kArmHelpers = 3;

// One lexical arm: chunk ids of an FTS5 table ordered by bm25 with the given
// weights text (", 1, 2" or empty); `helpers` as rank_by_bm25 takes them.
Result<std::vector<int64_t>> run_lexical_arm(store::Connection& conn, std::string_view table,
                                             std::string_view weights, const std::string& match,
                                             const SearchFilterClause& clause, int64_t limit,
                                             std::span<store::Connection> helpers = {},
                                             const HeldImpacts* held_lists = nullptr,
                                             KeptWaitingRows* waiting = nullptr);

// The identifier arm: chunks holding the query's identifiers, best tier first;
// none when the query holds no identifier.
Result<std::optional<ArmHits>> run_identifier_arm(store::Connection& conn,
                                                  const std::vector<Identifier>& identifiers,
                                                  const SearchFilterClause& clause);

// Reciprocal-rank fusion of the arms in the order given; chunks in the focus
// set are favoured by a positive boost.
std::vector<SearchHit> fuse_arms(const std::vector<ArmHits>& arms,
                                 const std::vector<int64_t>& focus, double boost);

}  // namespace bm::search
