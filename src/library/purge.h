// Removing notes for good, in two phases. purge_documents runs inside the
// caller's transaction and deletes the rows (the schema cascades the rest),
// clears the cursors of their sources and works out which media files no row
// needs any more; remove_purged_blobs runs after the commit, off the archive
// lock, and deletes those files, each one only after its references were
// counted again and only when it is older than the media grace period.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/sources.h"

namespace bm::library {

// One media file: (sha, ext), compared byte for byte.
using BlobKey = std::pair<std::string, std::string>;
struct BlobKeyHash {
  size_t operator()(const BlobKey& b) const {
    return std::hash<std::string>()(b.first) * 31 + std::hash<std::string>()(b.second);
  }
};

struct PurgePlan {
  std::vector<BlobKey> delete_list;  // blobs of the purged notes nothing references now
  uint64_t blob_count = 0;           // every distinct blob of the purged notes
  uint64_t documents = 0;            // rows deleted
  bool prune_vectors = false;        // too many chunks to drop their vectors by id: pruned after
};

// Up to this many chunks, the purged notes' vectors are deleted by chunk id;
// past it, the windowed prune of every orphaned vector costs less.
inline constexpr size_t kVectorsDeletedById = 4096;

struct DeleteReport {
  uint64_t documents = 0;
  uint64_t blobs = 0;       // files removed, inq snapshot files included
  uint64_t bytes = 0;
  uint64_t blobs_kept = 0;  // blobs of the purged notes other rows still use
  bool operator==(const DeleteReport&) const = default;
};

// {"documents","blobs","bytes","blobsKept"}.
Json delete_report_to_json(const DeleteReport& r);
Json serialize_delete_report(const Result<DeleteReport>& r);

// Ids bound per statement: far below SQLite's limit on host parameters, so a
// list of any length runs as batches inside the one transaction.
inline constexpr size_t kPurgeIdBatch = 500;

// Prepares `sql`, whose one "{}" becomes a batch's placeholders, once per
// batch of ids, binds the batch and hands the statement to `each`.
Status for_each_id_batch(store::Connection& conn, std::span<const std::string> ids, std::string_view sql,
                         const std::function<Status(store::Statement&)>& each);

// Deletes the documents (unknown ids are passed over), NULLs the cursors of
// the sources that held them, removes their indexed-revision keys, drops
// their chunks' vectors (up to kVectorsDeletedById chunks) and recounts the
// index counters. Inside the caller's transaction, under the
// archive lock; Db errors, after which the caller rolls back.
Result<PurgePlan> purge_documents(store::Connection& conn, std::span<const std::string> ids);

// The references rows hold to one blob, the trash included.
Result<int64_t> count_blob_references(store::Connection& conn, const BlobKey& blob);

// After the commit, with the archive lock free: prunes the orphaned vectors
// when the purge left them (errors ignored), removes each blob of the delete list that still has no
// reference and is old enough (a file already missing counts as removed with
// 0 bytes; a young one is left and not counted), then prunes inq snapshot
// files, whose failure is the result. `now_ms` sets the grace cutoff.
Result<DeleteReport> remove_purged_blobs(store::ArchiveDb& db, const std::filesystem::path& media,
                                         const PurgePlan& plan, int64_t now_ms);

// Chooses the ids inside the purge's own transaction (so a note restored
// just before cannot be taken), purges them, commits, then removes the
// files. An empty choice commits nothing and answers the empty report.
using PurgeChoice = std::function<Result<std::vector<std::string>>(store::Connection&)>;
Result<DeleteReport> purge_chosen(store::ArchiveDb& db, const std::filesystem::path& media,
                                  const PurgeChoice& choose);

// Both phases for a list of ids; an empty list touches nothing.
Result<DeleteReport> purge_in_transaction(store::ArchiveDb& db, const std::filesystem::path& media,
                                          std::span<const std::string> ids);

}  // namespace bm::library
