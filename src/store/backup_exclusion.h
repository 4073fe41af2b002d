// Keeping the data directory out of desktop backups. On Linux the backup tools
// read the extended attribute "user.xdg.robots.backup"; "false" excludes.
#pragma once

#include <filesystem>

#include "core/app_error.h"

namespace bm::store {

inline constexpr const char* kBackupAttribute = "user.xdg.robots.backup";

// Marks the data directory (resolved afresh) excluded or included. A file
// system without user attributes holds no mark, so including there succeeds
// and excluding fails; every failure is a Msg that says what it means for
// the backups.
Status set_backup_exclusion(bool exclude);
Status set_backup_exclusion_at(const std::filesystem::path& dir, bool exclude);
// Whether the folder is marked excluded, read back from the file system; a
// file system without user attributes reads as not excluded.
Result<bool> read_backup_exclusion(const std::filesystem::path& dir);

}  // namespace bm::store
