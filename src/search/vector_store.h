// Upkeep of the two vector stores (vec_chunks for the exhaustive scan,
// chunk_vec_blob for re-ranking by id): writing one chunk's vector into both,
// the checks the embed job makes before writing, removing vectors whose chunk
// is gone, and removing vectors the active server may no longer hold. Every
// write of vec_chunks goes through these (or calls note_vectors_replaced):
// they name what they wrote to the scan's in-memory copy (vector_mirror.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/app_error.h"
#include "search/embedder.h"
#include "search/vector_arm.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

// Encodes (width, finiteness, normalisation) and writes both rows from the
// same blob; an encoding error writes nothing. Runs in the caller's
// transaction.
Status store_chunk_vector(store::Connection& conn, int64_t chunk_id, std::span<const float> vector,
                          size_t width);

// Removes the chunks' rows from both stores, one id at a time: vec_chunks
// finds one id at once but reads every stored vector to apply an IN list.
// Answers the rows deleted. Runs in the caller's transaction.
Result<int64_t> delete_chunk_vectors(store::Connection& conn, std::span<const int64_t> chunk_ids);

// True while the chunk still holds exactly this text and header.
Result<bool> chunk_unchanged(store::Connection& conn, int64_t chunk_id, std::string_view text,
                             std::string_view header);

// The switch of the document's source (narrowed by every folder holding it)
// that lets its text go to the server: cloud_embed or own_server_embed.
Result<bool> document_embed_consent(store::Connection& conn, std::string_view doc_id, bool cloud);

// Rows of both stores whose chunk no longer exists; answers the rows deleted.
Result<int64_t> prune_orphan_vectors(store::Connection& conn);
// The same a window of stored vectors at a time, each under its own hold of
// the lock and in its own transaction: for the launch, at 100,000 vectors.
Result<int64_t> prune_orphan_vectors(store::ArchiveDb& archive);

// Stored vectors the sweep looks at under one hold of the archive lock.
inline constexpr int64_t kVectorSweepWindow = 500;

struct SweepWindow {
  int64_t dropped = 0;          // rows deleted from both stores
  std::optional<int64_t> last;  // the window's last chunk id; none: nothing after `after`
};

// Vectors the sweep deletes under one hold at most.
inline constexpr size_t kVectorSweepMaxDrops = 16;

// The next `limit` stored vectors after chunk id `after`: deletes those whose
// chunk `exclusions` rules out (the embed job's rule, as one query), at most
// `max_drops` of them (the window then ends at the last one deleted). Runs in
// the caller's transaction.
Result<SweepWindow> drop_ineligible_window(store::Connection& conn, const VectorExclusions& exclusions,
                                           int64_t after, int64_t limit,
                                           size_t max_drops = kVectorSweepMaxDrops);

// The archive's mark and the exclusions when a sweep last found no withheld
// note with a vector. While both stand, a sweep has nothing to drop and asks
// nothing.
struct VectorSweepMemo {
  std::optional<store::ArchiveMark> mark;
  VectorExclusions exclusions;
};

// One sweep for the given active embedder, a window per transaction and per
// hold of the lock: the local model or none touches nothing, nor does a
// sweep that finds no withheld note with a vector, nor (with a memo) one of
// an archive unchanged since the memo's sweep under the same exclusions.
// Answers the rows deleted.
Result<int64_t> sweep_ineligible_vectors(store::ArchiveDb& archive, const ActiveEmbedder& active,
                                         VectorSweepMemo* memo = nullptr);

// The embed worker's periodic sweep with the active embedder; logs only.
void vector_sweep(store::ArchiveDb& archive, VectorSweepMemo* memo = nullptr);

}  // namespace bm::search
