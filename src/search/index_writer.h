// The one writer of a document's index rows: its chunks (and through the
// archive's triggers their full-text and trigram rows), the identifiers of
// each chunk and the dates of each page; and the cached counters in meta.
// Nothing here opens a transaction: every statement runs in the caller's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/chunk.h"
#include "store/archive_db.h"

namespace bm::search {

// Replaces everything the index holds for the document with the rows of the
// given chunks (possibly none). A chunk whose span (seg_lo, seg_hi) matches an
// old chunk keeps that chunk's id. Answers the ids in chunk order. The
// document's vectors are removed; the embed job recomputes them.
Result<std::vector<int64_t>> index_document(store::Connection& conn, std::string_view doc_id,
                                            const std::vector<Chunk>& chunks);

// Removes the document's page dates, vectors and chunks (with their
// identifiers by cascade and full-text rows by trigger).
Status delete_document_index(store::Connection& conn, std::string_view doc_id);

// Recounts documents, segments and chunks into meta ("doc_count",
// "segment_count", "chunk_count").
Status index_counts(store::Connection& conn);

}  // namespace bm::search
