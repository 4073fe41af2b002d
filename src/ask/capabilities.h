// The ask panel's two read-only commands: what the search behind answers can
// do right now (meaning arm, embedder, pending passages, excluded sources),
// and the passage a citation marker names.
#pragma once

#include <cstdint>

#include "core/json.h"
#include "store/archive_db.h"

namespace bm::ask {

// Embedding width reported when no embedder is installed.
inline constexpr int64_t kDefaultEmbedDims = 384;

Result<Json> search_capabilities(store::ArchiveDb& archive);

// The chunk as an Excerpt; NotFound "chunk {id}" when there is none.
Result<Json> citation_resolve(store::ArchiveDb& archive, int64_t chunk_id);

}  // namespace bm::ask
