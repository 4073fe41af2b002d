// One running copy per data directory: a copy holds an exclusive lock on a
// file in its data directory for its whole life. The kernel drops the lock
// when the process ends, however it ends, so a crash never leaves it stuck.
#pragma once

#include <filesystem>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::app {

// The file the lock is taken on, inside the data directory.
inline constexpr const char* kDataDirLockName = "brindlemoor.lock";

class DataDirLock {
 public:
  // Takes the lock without waiting; a directory another copy holds is refused
  // with a message naming it.
  static Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

 private:
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the lock lives as long as the descriptor
};

}  // namespace bm::app
