// Re-indexing one document from its stored lines with the installed chunker:
// what the index sweep does per document and what line edits call directly.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "search/chunk.h"
#include "search/chunker_slot.h"
#include "search/index_writer.h"
#include "store/archive_db.h"

namespace bm::search {

// Chunks the document with the given chunker and rewrites its index rows;
// answers the number of chunks written. Runs in the caller's transaction, if
// any. The counts in meta are left to the caller.
Result<size_t> index_document_with(store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id);

// The same into a batch: the document's new chunks are written with the
// batch's flush. Answers the number of chunks.
Result<size_t> stage_document_with(IndexBatch& batch, store::Connection& conn, const Chunker& chunker,
                                   std::string_view doc_id);

// index_document_with, then the counts in meta recounted.
Result<size_t> reindex_document_with(store::Connection& conn, const Chunker& chunker,
                                     std::string_view doc_id);

// The same with the chunker installed in the slot; an empty slot does nothing
// and answers no chunks.
Result<size_t> reindex_document(store::Connection& conn, const ChunkerSlot& slot,
                                std::string_view doc_id);

}  // namespace bm::search
