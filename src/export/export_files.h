// The files export puts into folders the user also uses. Every path is taken
// apart below its destination folder and walked one component at a time
// without following a symbolic link, so no name and no link planted in the
// folder can lead a write, read or delete outside it. Files are written
// through a temporary file in the same folder, synced, and moved into place:
// a new file never replaces anything, a rewrite replaces the old file whole.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace bm::export_ {

// What lies at a path, looked at without following links: nothing (also when
// a folder on the way is missing or is a file), a regular file, anything else
// (a folder, a link), or Unreachable: the way passes through a link, or the
// path is not below the destination at all.
enum class PathState { Missing, Regular, Other, Unreachable };

// An absolute path that names an existing directory (links followed). A
// relative path would move with the working directory, so it never counts.
bool is_existing_dir(const std::string& path);

// The components of `path` below `dest`; none when it is not below it or a
// component is empty, "." or "..".
std::optional<std::vector<std::string>> components_below(const std::string& dest,
                                                         const std::string& path);

// A destination that cannot be opened reads as Missing for every path.
Result<PathState> look_at(const std::string& dest, const std::string& path);
// The bytes of a regular file; Io when it cannot be read or is not one.
Result<std::string> read_below(const std::string& dest, const std::string& path);
// Creates the file with the bytes, making missing folders on the way; false
// when something already exists at the path (nothing is changed then).
Result<bool> create_below(const std::string& dest, const std::string& path, std::string_view bytes);
// Replaces whatever file is at the path with the bytes in one rename; on a
// failure the old file stays as it was.
Status replace_below(const std::string& dest, const std::string& path, std::string_view bytes);
// One file of a batch: created (never replacing anything, as create_below)
// or replacing what is there (as replace_below).
struct FileWrite {
  std::string path;
  std::string_view bytes;
  bool replace = false;
};

struct WriteOutcome {
  size_t placed = 0;              // writes [0, placed) are in place
  std::optional<AppError> error;  // the failure; Io EEXIST for a create that found something
};

// Files whose temp files are written and synced side by side before they are
// moved into place: fsync waits on the disk, and a few at once take little
// longer than one.
inline constexpr size_t kFilesPerWindow = 64;

// Writes the files as one create_below or replace_below after the other
// would, stopping at the first failure, but faster: up to `threads` temp
// files are written and synced at once (kFilesPerWindow at a time), they are
// moved into place in order, and each folder is synced once per window. A
// failure to sync a folder is reported with every file placed counted; the
// write at `placed`, if any, then never started.
WriteOutcome write_files_below(const std::string& dest, std::span<const FileWrite> writes,
                               unsigned threads);

// Whether a file name has the pattern of the temp files above
// (".brindlemoor-<uuid>.tmp"): ours by name, never a file the user keeps.
bool is_stale_temp_name(std::string_view name);

// Removes the temp files that writers killed before they could place or
// remove them left in `dest` and its sub-folders down to `depth` levels
// (0: `dest` alone), never passing a link. A temp file whose writer is alive
// is locked and left alone. Answers how many were removed; Io when `dest`
// cannot be read.
Result<size_t> remove_stale_temps(const std::string& dest, int depth);

// Deletes the entry at the path (a link itself, never its target).
Status remove_below(const std::string& dest, const std::string& path);

}  // namespace bm::export_
