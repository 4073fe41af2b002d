// The process's private temporary folder: one folder made with mkdtemp (mode
// 0700) under the system's temporary folder, where files handed to the helper
// program get their fixed names without anyone else being able to plant,
// read or replace them. Files are created with O_EXCL and O_NOFOLLOW, and a
// TempFile removes its file on every path.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm {

// The folder, made on first use (and made again when something removed it).
// Io when it cannot be made. The process holds an exclusive flock on the
// folder for as long as it is the process's folder: that is how a later
// start-up tells the folder of a running copy from one a dead copy left.
Result<std::filesystem::path> private_temp_dir();

// Removes, with everything in them, the private temporary folders under the
// system's temporary folder that no running copy holds: folders of this
// user named as private_temp_dir names them, left by a copy that ended
// without removing them (killed, or with a helper's output still inside).
// Returns how many were removed; failures leave a folder as it is.
std::size_t remove_stale_private_temp_dirs();

// Removes the folder when nothing is left in it (a file still in use keeps
// it); the next use makes a new one. The program calls it as it ends.
void remove_private_temp_dir_if_empty();

// The name's path inside the private folder. The name must be one path
// component of the program's own making.
Result<std::filesystem::path> private_temp_path(std::string_view name);

// A file that is removed when this is dropped: one in the private folder, or
// any other temporary file of the program's own making.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now; a failure to remove it is ignored.
  void remove();
  // Gives up the file without removing it.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// Removes what a helper killed while it wrote `out` left beside it: its part
// files, named ".{stem}.part-{random}{extension}" (helper/output_file.cpp).
// Failures are ignored.
void remove_helper_part_files(const std::filesystem::path& out);

// Writes the bytes to the name in the private folder, replacing any file of
// that name: they go to a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600)
// that is renamed over the name, so no reader sees a partial file. Io on
// failure, with nothing left behind.
Result<TempFile> write_private_temp_file(std::string_view name, std::span<const uint8_t> bytes);

// The same with the bytes written by `fill` to the new file's descriptor, a
// piece at a time, so a large file is never held whole. Its failure is the
// result, with nothing left behind.
Result<TempFile> write_private_temp_file_with(std::string_view name, const std::function<Status(int fd)>& fill);

// Opens a file of the private folder for reading without following a link,
// refusing anything but a regular file of at most `max_bytes`, and reads it.
Result<std::string> read_private_temp_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace bm
