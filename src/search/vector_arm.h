// The meaning arm of the hybrid search: whether the stored vectors belong to
// the installed embedder, the query vector (checked and encoded), the chunk
// count that picks the regime (an exhaustive scan of every stored vector, from
// the copy vector_mirror holds, or exact re-ranking of the word arm's
// candidates), the ranking itself, and the remembered text of
// the arm's latest failure. A failure here never fails a search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "jobs/worker_stop.h"
#include "search/embedder.h"
#include "search/search_filter_clause.h"
#include "search/search_hit.h"
#include "search/vector_mirror.h"
#include "store/archive_db.h"

namespace bm::search {

// Up to this many eligible chunks the arm scans every stored vector, however
// wide they are.
inline constexpr int64_t kExhaustiveKnnMaxChunks = 75000;
inline constexpr int64_t kVectorArmDepth = 100;
// Above kExhaustiveKnnMaxChunks, the floats the copy of the stored vectors
// may take for the scan to go on (about 350,000 chunks of 384 dimensions).
// The scan of a copy this size costs less than the deep word-arm fetch the
// re-ranking needs (at 200,000 chunks about 13 ms of wall time, where 2,000
// bm25 rows of a question or of common words took 100-250 ms), and it finds
// the notes whose wording the user cannot recall; past it the memory is
// more than a search should keep.
inline constexpr size_t kHeldVectorBytesMax = size_t{512} << 20;

// Whether a search over this many eligible chunks of `dims`-wide vectors
// re-ranks the word arm's candidates rather than scanning every stored
// vector (the word arm then fetches its candidates deep).
bool reranks_candidates(int64_t eligible_chunks, size_t dims);
// Whether this search re-ranks: as reranks_candidates, and also above
// kExhaustiveKnnMaxChunks while the copy is not whole (it is read out of
// the lock and no search waits for it; see HeldVectorsReader).
bool ranks_candidates_now(store::Connection& conn, int64_t eligible_chunks, size_t dims);

// The meta values and table width say the stored vectors are this embedder's.
Result<bool> vector_index_ready(store::Connection& conn, const Embedder& embedder);
// The width declared for vec_chunks' float[N] column; none without the table
// or a readable width.
Result<std::optional<size_t>> vec_index_width(store::Connection& conn);
// The N of the first "float[N]" in a CREATE text: white space trimmed, an
// optional "+", decimal digits that fit.
std::optional<size_t> parse_vec_width(std::string_view create_sql);
// True when at least one vector is stored.
Result<bool> any_stored_vector(store::Connection& conn);

// Checks the width and finiteness and L2-normalises in double precision; a
// near-zero vector becomes all zeros. Errors are Msg texts.
Result<std::vector<float>> prepare_query_vector(std::span<const float> v, size_t width);
// prepare_query_vector as 4-byte little-endian floats.
Result<std::vector<uint8_t>> vector_to_blob(std::span<const float> v, size_t width);
// Squared distance to a stored blob; none when the query is empty or the
// blob's length does not match it.
std::optional<float> squared_l2(std::span<const float> query, std::span<const uint8_t> blob);

struct VectorExclusions {
  std::vector<std::string> allowed_source_ids;
  // Every other source: those whose notes the active embedder may not read.
  std::vector<std::string> withheld_source_ids;
  // Paths of folder sources that may not be embedded, each ending in one "/".
  std::vector<std::string> disallowed_folder_prefixes;
  bool operator==(const VectorExclusions&) const = default;
};

// What the active embedder may not read; none for the local model or none.
Result<std::optional<VectorExclusions>> vector_exclusions(store::Connection& conn);
Result<std::optional<VectorExclusions>> vector_exclusions(store::Connection& conn,
                                                          const ActiveEmbedder& active);
// The same for a server on this machine (`loopback`) or elsewhere.
Result<VectorExclusions> vector_exclusions_for(store::Connection& conn, bool loopback);

// The ids of the chunks the exclusions withhold, as a subquery: ?1 binds the
// allowed source ids, ?2 the withheld folder prefixes (exclusion_list of each).
std::string_view excluded_chunks_sql();
std::string exclusion_list(const std::vector<std::string>& values);

// Chunks the vector arm may search: the total (meta "chunk_count", else a
// count that stops past the limit) less the chunks the active embedder may
// not read (the chunks excluded_chunks_sql names, counted from the withheld
// notes' side, so the cost follows them and not the archive).
Result<int64_t> eligible_chunk_count(store::Connection& conn);
// The number of chunks excluded_chunks_sql names for these exclusions.
Result<int64_t> count_excluded_chunks(store::Connection& conn, const VectorExclusions& exclusions);
// Whether some chunk the exclusions rule out still has a stored vector,
// found through the withheld notes (none withheld: false at once).
Result<bool> holds_excluded_vectors(store::Connection& conn, const VectorExclusions& exclusions);
// The same chunks counted under their notes' sources, by display name.
struct ExcludedSource {
  std::string id;
  std::string display_name;
  int64_t chunk_count = 0;
};
Result<std::vector<ExcludedSource>> excluded_chunks_by_source(store::Connection& conn,
                                                              const VectorExclusions& exclusions);

// The query vector, ready for either regime: normalised components and the
// same as a blob.
struct QueryVector {
  std::vector<float> components;
  std::vector<uint8_t> blob;
};

// Whether a query is to be embedded: the stored vectors are the embedder's
// and there is at least one. Takes the archive lock; its errors fail the search.
Result<bool> query_vector_wanted(store::ArchiveDb& archive, const Embedder& embedder);
// The query embedded and encoded, without the archive lock (it may be a
// network request); a failure is recorded and gives none.
std::optional<QueryVector> embed_query_vector(const Embedder& embedder, std::string_view query);
// Both of the above, one after the other.
Result<std::optional<QueryVector>> query_vector_for(store::ArchiveDb& archive,
                                                    const Embedder& embedder,
                                                    std::string_view query);

// The arm's work that needs the connection before its scan, under the lock
// the caller holds: readiness and, when every vector is scanned, the copy
// brought up to date with the rows a narrowing filter allows. The scan then
// reads only the copy (scan_planned, on any thread while the lock stays held
// and nothing is written through the connection) and finish_vector_arm ends
// the arm on the connection.
struct VectorArmPlan {
  // Table: vec0's own query, while the copy is not whole.
  enum class Step { Skipped, Empty, Scan, Rerank, Table };
  Step step = Step::Skipped;
  std::optional<HeldVectorScan> held;  // for Scan
};
VectorArmPlan plan_vector_arm(store::Connection& conn, const Embedder& embedder, bool large,
                              const SearchFilterClause& clause, bool unrestricted);
// The nearest ids a Scan plan finds, unfiltered as yet.
std::vector<int64_t> scan_planned(const VectorArmPlan& plan, const QueryVector& query);
// Rows of the copy from which its scan takes about a millisecond or more,
// as long as hydrating a page of hits: work worth doing beside it.
inline constexpr size_t kLongScanRows = 32768;
// The plan scans a copy of at least kLongScanRows rows.
bool scan_runs_long(const VectorArmPlan& plan);
// The arm from its plan and, for a Scan, what scan_planned found; none when
// it is skipped after a recorded failure.
std::optional<ArmHits> finish_vector_arm(store::Connection& conn, const VectorArmPlan& plan,
                                         const QueryVector& query, std::vector<int64_t> scanned,
                                         const std::vector<int64_t>& candidates,
                                         const SearchFilterClause& clause, bool unrestricted);

// The arm, under the lock the caller holds, its three steps one after the
// other; none when it is skipped after a recorded failure.
std::optional<ArmHits> run_vector_arm(store::Connection& conn, const Embedder& embedder,
                                      const QueryVector& query, bool large,
                                      const std::vector<int64_t>& candidates,
                                      const SearchFilterClause& clause, bool unrestricted);

// Rows of the copy read ahead a part (one read of its own, out of the
// archive lock): about 20 ms.
inline constexpr size_t kVectorsReadAheadPerHold = 8192;

// Whether the copy the scan keeps is to be read ahead of the first search
// that would scan it (after launch, or once a change let it go): the vectors
// are the embedder's, the arm does not re-rank, and the copy is not whole.
// Takes the archive lock.
Result<bool> vectors_to_read_ahead(store::ArchiveDb& archive, const Embedder& embedder);
// Reads that copy for the installed embedder out of the archive lock
// (HeldVectorsReader), a part at a time, until it is whole or `stop` is set;
// the index sweep calls it every turn, busy or idle. A failure is logged and
// left to the next turn.
void read_vectors_ahead(store::ArchiveDb& archive, const jobs::WorkerStop& stop);

// The ids that pass the clause, in input order.
Result<std::vector<int64_t>> keep_filtered_ids(store::Connection& conn,
                                               const std::vector<int64_t>& ids,
                                               const SearchFilterClause& clause);

// The first `want` of `ranked` that pass the clause, in rank order, checked a
// batch of `want` at a time so that a filter most rows pass reads few of them.
Result<std::vector<int64_t>> first_passing_ids(store::Connection& conn, const std::vector<int64_t>& ranked,
                                               const SearchFilterClause& clause, size_t want);

// The process-wide text of the arm's latest failure, shown in the settings.
void record_vector_arm_error(const AppError& error);
void clear_vector_arm_error();
std::optional<std::string> last_vector_arm_error();

}  // namespace bm::search
