// The Trash and the disk: moving notes in and out of the Trash (a time in
// deleted_at), deleting trashed notes for good through the purge, and the
// storage sweep that reclaims media files no row references at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/json.h"
#include "library/purge.h"
#include "store/archive_db.h"

namespace bm::library {

// null. Each id gets the time of its own update; all or nothing; unknown ids
// change nothing.
Result<Json> document_trash(store::ArchiveDb& db, std::span<const std::string> doc_ids);
Result<Json> document_restore(store::ArchiveDb& db, std::span<const std::string> doc_ids);

// Purges the given notes that are in the Trash; live ones are skipped with a
// warning. The ids are chosen inside the purge's transaction.
Result<DeleteReport> delete_forever(store::ArchiveDb& db, const std::filesystem::path& media,
                                    std::span<const std::string> doc_ids);
// Purges every note in the Trash at the moment of the purge's transaction.
Result<DeleteReport> trash_empty(store::ArchiveDb& db, const std::filesystem::path& media);

// Prunes inq snapshots, then removes every file of the media subfolders
// whose (sha, ext) no row references (trashed notes included), leaving
// files younger than the grace period, names that are not a full hash and a
// valid extension, and anything that is not a regular file. Also removes the
// store's own interrupted temporary files once they are as old.
Result<DeleteReport> storage_sweep(store::ArchiveDb& db, const std::filesystem::path& media,
                                   int64_t now_ms);

}  // namespace bm::library
