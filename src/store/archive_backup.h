// Copies of the archive taken before a schema upgrade, in the data
// directory's `backups` folder, and the pruning that keeps the newest three.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/app_error.h"
#include "store/archive_db.h"

namespace bm::store {

// The file name of a backup: version before migrating, Unix seconds.
std::string backup_file_name(int64_t version, int64_t unix_seconds);

// Copies the open archive with SQLite's online backup API (consistent with
// the write-ahead log, unlike a copy of the main file) into
// backups_dir/archive-v{version}-{seconds}.sqlite, created 0600, then prunes.
// Every failure is Io. Returns the path written.
Result<std::filesystem::path> backup_before_migrating(Connection& conn,
                                                      const std::filesystem::path& backups_dir,
                                                      int64_t version);

// Keeps the three newest entries (by modification time, not following links)
// whose names begin with "archive-v"; other names are never touched. A failed
// removal is ignored; a folder that cannot be listed is Io.
Status prune_archive_backups(const std::filesystem::path& backups_dir);

}  // namespace bm::store
