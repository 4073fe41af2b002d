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
// ahead of need while the program is idle, out of the archive lock
// (HeldVectorsReader), or else on first use by a caller that asks for it
// (hold_vectors_for_scan), after a wholesale change and after another
// connection committed (PRAGMA data_version); between those, the writers of vec_chunks
// (vector_store, the embedder's installation) name the chunks they wrote or
// deleted, and the next scan reads just those rows again. Reading them again
// from what is committed, rather than applying the writes, keeps the copy
// right when a transaction rolls back. Inside a transaction the copy reads
// what the transaction sees, as vec0 would, and reads it again after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
// Rows it takes in before it is let go (its room, read with it), 0 likewise.
size_t held_vector_room(store::Connection& conn);

// Whether the copy of the `dims`-wide vectors is whole and current enough
// that bringing it up to date reads only the rows noted since: false while
// it is let go, being read ahead, or due to be read whole.
bool held_vectors_whole(store::Connection& conn, size_t dims);
// Whether a read ahead of the copy (HeldVectorsReader) is under way.
bool held_vectors_reading(store::Connection& conn);

// Reads the copy of the `dims`-wide vectors ahead of the first scan, out of
// the archive lock, so that no search waits for it (reading and sizing it
// whole took over a second at 145,000 chunks): where each row is stored and
// then its rows a part at a time, each through a read of its own
// (ArchiveDb::read), the copy filled in memory beside the one the searches
// use; then, under a short hold of the archive lock, put in its place. The
// rows written through the archive connection meanwhile are noted and read
// again at the next scan; a commit by another connection meanwhile starts
// the read over (a few times at the most, then it waits for the next idle
// turn), as does letting the copy go.
class HeldVectorsReader {
 public:
  HeldVectorsReader(store::ArchiveDb& db, size_t dims);
  ~HeldVectorsReader();
  HeldVectorsReader(const HeldVectorsReader&) = delete;
  HeldVectorsReader& operator=(const HeldVectorsReader&) = delete;

  // One part of the read, about `rows` rows. True while more is left; false
  // once the copy is whole and in place, when it was whole already, or when
  // the read gave up (it does not fit in memory, or another connection kept
  // committing).
  Result<bool> step(size_t rows);

 private:
  struct State;
  store::ArchiveDb& db_;
  std::unique_ptr<State> state_;
};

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
