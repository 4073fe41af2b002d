// The vectors of vec_chunks held once in memory for the meaning arm's
// exhaustive scan: one contiguous array of floats with each row's chunk id,
// squared norm, 8-bit codes and place in vec0's storage (which orders rows
// at one distance), scanned by vector_scan. vec0's own k-nearest query spent
// most of a search copying blobs and selecting; the same answer from memory
// costs about one pass over the codes.
//
// vec_chunks stays the store of record. The copy is kept on the connection
// that writes the archive (Connection::kept), so the archive lock that
// guards the connection guards it too. It is read whole from vec0's storage
// ahead of need while the program is idle (read_held_vectors_ahead), or else
// on first use, after a wholesale change and after another connection
// committed (PRAGMA data_version); between those, the writers of vec_chunks
// (vector_store, the embedder's installation) name the chunks they wrote or
// deleted, and the next scan reads just those rows again. Reading them again
// from what is committed, rather than applying the writes, keeps the copy
// right when a transaction rolls back. Inside a transaction the copy reads
// what the transaction sees, as vec0 would, and reads it again after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/app_error.h"
#include "search/vector_scan.h"
#include "store/archive_db.h"

namespace bm::search {

// These chunks' rows of vec_chunks were written or deleted through `conn`.
void note_vector_writes(store::Connection& conn, std::span<const int64_t> chunk_ids);
// vec_chunks may have changed wholesale through `conn` (emptied, recreated,
// pruned by a query): the copy is let go and read whole when next needed.
void note_vectors_replaced(store::Connection& conn);
// Rows the copy holds now: 0 when it is let go or not yet whole.
size_t held_vector_count(store::Connection& conn);

// Reads the copy of the `dims`-wide vectors ahead of the first scan, about
// `rows` rows a call, so that no search pays for reading it whole: each call
// is meant for a hold of the lock of its own, and writes between calls (of
// this connection or committed by another) are taken in. True while more is
// left; false once the copy is whole (or does not fit in memory).
Result<bool> read_held_vectors_ahead(store::Connection& conn, size_t dims, size_t rows);

// The copy brought up to date and ready to be scanned: a view of it, with
// the rows a narrowing filter allows. Only the copy is read, so the scan may
// run on any thread, while the archive lock stays held and nothing is
// written through the connection (the copy changes only when it is next
// brought up to date).
struct HeldVectorScan {
  ScanRows rows;
  const int64_t* ids = nullptr;
  std::vector<uint8_t> allowed;  // one byte per row; empty: every row
  bool none_allowed = false;
  KeptThreads* workers = nullptr;  // the copy's own, or none: started for the scan

  // The ids of the `k` rows nearest to `query` (normalised, of the index's
  // width), nearest first, in the order vec0's k-nearest query over
  // vec_chunks gives, its ties included.
  std::vector<int64_t> nearest(std::span<const float> query, size_t k) const;
};

// The copy of the `dims`-wide vectors brought up to date, for a scan among
// every row or, with `allowed`, among those chunk ids only (as vec0's query
// with `chunk_id IN (...)`). None when it does not fit in memory (it is then
// let go). SQL errors and storage that does not read as vec0 lays it out are
// returned.
Result<std::optional<HeldVectorScan>> hold_vectors_for_scan(
    store::Connection& conn, size_t dims, std::optional<std::span<const int64_t>> allowed = std::nullopt);

// hold_vectors_for_scan, then the `k` nearest of the query's width; a copy
// that does not fit in memory is an error here.
Result<std::vector<int64_t>> nearest_stored_vectors(store::Connection& conn, std::span<const float> query,
                                                    size_t k,
                                                    std::optional<std::span<const int64_t>> allowed = std::nullopt);

}  // namespace bm::search
