// Where the data directory is, how its private folders come into being, and
// where the helper program is found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace bm::store {

namespace fs = std::filesystem;

// The environment values that decide the data directory (unset = nullopt).
struct DataDirEnv {
  std::optional<std::string> brindlemoor_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  static DataDirEnv from_process();
};

// Pure: a non-empty BRINDLEMOOR_HOME gives $BRINDLEMOOR_HOME/.local/share/
// com.brindlemoor, else an absolute XDG_DATA_HOME gives $XDG_DATA_HOME/
// com.brindlemoor, else a non-empty HOME gives $HOME/.local/share/
// com.brindlemoor; otherwise Msg "no $HOME". Nothing is created.
Result<fs::path> data_dir_path(const DataDirEnv& env);

// data_dir_path of the process environment, made private; read afresh each call.
Result<fs::path> resolve_data_dir();

// Creates the folder (and missing parents, which keep the umask's mode) and
// forces the folder itself to 0700. A path that exists and is not a folder is
// refused.
Status ensure_private_dir(const fs::path& path);

// The bytes free to this user on the file system that holds `path` (the
// statvfs of it); none when it cannot be asked.
std::optional<uint64_t> free_disk_bytes(const fs::path& path);

Result<fs::path> media_dir();
Result<fs::path> recordings_dir();
Result<fs::path> models_dir();

// The helper program beside the running executable; in development builds the
// build tree's copy when none is there.
fs::path locate_helper_program();

// A file shipped with the program (share/brindlemoor beside its bin folder, in
// an install as in a build), for texts that tell the user where it lies.
fs::path locate_shipped_file(std::string_view name);

}  // namespace bm::store
