// The write loop of fd_io.h.
#include "core/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace bm {

// Drops the bytes each write took and offers the rest again; EINTR retries with nothing dropped,
// and empty input succeeds without a write.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, path.string()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace bm
