// Where the archive lives on disk: how much room it takes (storage_stats),
// keeping the data directory out of backups, and the file:// address of a
// media file for the page's players.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "store/archive_db.h"
#include "store/data_dir.h"

namespace bm::settings {

struct StorageStats {
  int64_t db_bytes = 0;
  int64_t media_bytes = 0;
  int64_t model_bytes = 0;
  int64_t document_count = 0;
  int64_t segment_count = 0;
  int64_t chunk_count = 0;
  std::string media_path;
  std::string db_path;
  bool time_machine_excluded = false;
  bool archive_is_default = false;
};

// Every key, in the order the settings view reads them.
Json storage_stats_to_json(const StorageStats& s);

// Whether a folder may be listed; a test seam for unreadable folders, which a
// test running as root cannot make with permissions.
using CanList = std::function<bool(const std::filesystem::path&)>;

// Adds the apparent size of everything below `folder` to `total`. Links are
// counted as themselves and never followed; what cannot be listed or read is
// left out.
void directory_size(const std::filesystem::path& folder, int64_t& total, const CanList& can_list = {});

// Whether the data directory in use is the one HOME alone gives
// (BRINDLEMOOR_HOME ignored, XDG_DATA_HOME counted), compared by component.
// True when either cannot be worked out.
bool data_dir_is_default(const store::DataDirEnv& env);

// The paths and environment storage_stats works from.
struct StoragePlaces {
  std::filesystem::path data_dir;
  std::filesystem::path media_folder;
  std::filesystem::path models_folder;
  store::DataDirEnv env;
  CanList can_list;
};

// The folder sums, the three counts (under the lock only for them), the
// backup flag as the file system holds it now.
Result<StorageStats> storage_stats(store::ArchiveDb& db, const StoragePlaces& places);

// Sets the data directory's backup exclusion, reads it back and stores its
// opposite as timeMachineBackup; answers the flag read back. Nothing is
// stored when setting or reading fails.
Result<bool> set_time_machine_excluded(store::ArchiveDb& db, const std::filesystem::path& data_dir, bool excluded);

// "file://" and the path's components, each percent-encoded.
std::string file_url(const std::filesystem::path& absolute);

// The address of one media file: names that would leave the media folder are
// refused ("bad media path") before the disk is looked at; a missing file is
// NotFound "media {sha}.{ext}".
Result<std::string> media_url(const std::filesystem::path& media_folder, std::string_view sha, std::string_view ext);

}  // namespace bm::settings
