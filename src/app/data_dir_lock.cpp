// flock on "brindlemoor.lock": the descriptor is close-on-exec, so helper
// programs never hold it and a restart can take it again.
#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace bm::app {

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / kDataDirLockName;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(AppError::io(fmt::format("{}: {}", file.string(), std::strerror(errno))));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      return fail(AppError::msg(fmt::format(
          "another copy of Brindlemoor is already running with the data folder {}; "
          "close it first, or give this copy its own folder with BRINDLEMOOR_HOME",
          data_dir.string())));
    return fail(AppError::io(fmt::format("{}: {}", file.string(), std::strerror(err))));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace bm::app
