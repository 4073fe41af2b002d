// The chunks of each source and how many of them still wait for a vector, as
// the archive keeps them (table source_chunk_counts, written by triggers as
// chunks, notes and vectors change): the pending count and the withheld
// sources of an embedder without reading the chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/app_error.h"
#include "search/vector_arm.h"
#include "store/archive_db.h"

namespace bm::search {

// Chunks without a vector that the exclusions leave to the embedder (every
// chunk without a vector when there are none). The same chunks as
// count_unembedded_chunks with the same exclusions; the cost follows the
// sources and the copies of allowed watched-folder notes under refused
// folders, not the chunks.
Result<int64_t> kept_pending_chunks(store::Connection& conn, const std::optional<VectorExclusions>& exclusions);

// The chunks the exclusions withhold, counted under their notes' own sources
// (those with none left out), by display name: what excluded_chunks_by_source
// lists.
Result<std::vector<ExcludedSource>> kept_excluded_sources(store::Connection& conn,
                                                          const VectorExclusions& exclusions);

}  // namespace bm::search
