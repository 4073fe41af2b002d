// A file a subcommand writes for its caller at a path the caller names. It is
// made new beside the target (O_CREAT|O_EXCL|O_NOFOLLOW), never opened through
// whatever already has the target's name, and renamed over the target: so a
// device, a symbolic link, a pipe or a folder at that name is refused instead
// of being written through, truncated, blocked on or re-moded, and a failed
// write leaves no partial file behind.
//
//   auto out = OutputFile::create(path, 0600);
//   if (!out) ...;                       // Msg: what is in the way; Io: the system's error
//   write to out->fd() ...;
//   if (auto done = out->commit(); !done) ...;   // the target now holds the file
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::helper {

class OutputFile {
 public:
  // Fails with a Msg error naming what stands at `target` when that is not a
  // regular file, and with an Io error (the system's text) when the new file
  // cannot be made.
  static Result<OutputFile> create(const std::string& target, mode_t mode);
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  // Removes the new file unless it was renamed over the target.
  ~OutputFile();

  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }

  // Renames the new file over the target now and keeps it open, for a file
  // that must stand at its name while it is being written (a recording, which
  // the caller repairs and imports even after a crash). The file holds an
  // exclusive flock until it is closed, so a reader can tell it is still
  // being written. Once.
  Status publish();
  // Flushes the file to disk, closes it, renames it over the target (unless
  // published already) and flushes the folder. A failure removes the new file
  // unless it was published. Once.
  Status commit();

 private:
  OutputFile(std::string target, std::string temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  Status rename_over_target();
  std::string target_;
  std::string temp_;  // empty once renamed over the target
  UniqueFd fd_;
  int slot_ = -1;  // where a termination signal finds temp_; -1 when untracked
};

// From now on SIGTERM, SIGINT and SIGHUP first remove the part files this
// process is writing (the new files of every OutputFile not yet renamed),
// then end it as they would have. The entry installs it for every
// subcommand that has no use of its own for those signals.
void remove_part_files_on_termination();

// The mode a new file gets by default: 0666 less the process's umask.
mode_t shared_file_mode();

// Writes everything, retrying short writes, at the file position or (with an
// offset) at that offset without moving it; 0 or the errno of the failure.
int write_all(int fd, const void* data, size_t size, off_t offset = -1);

// An input file opened for reading without blocking on what it is: a named
// pipe, a device or a folder is refused at once with a Msg error naming it;
// a missing or unreadable file is an Io error.
Result<UniqueFd> open_regular_input(const std::string& path);
// "/proc/self/fd/N": the open file, for a library that only takes a path.
std::string fd_path(int fd);

// A subcommand's own message for a failure of the two above: with what stands
// in the way added when something does ("...: it is a named pipe, not a
// regular file"), as it is otherwise.
std::string file_error(std::string_view message, const AppError& error);

}  // namespace bm::helper
