// The gone-file text; the path is shown with invalid UTF-8 replaced.
#include "core/file_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/utf8.h"

namespace bm {

AppError file_error(int err, const std::string& path) {
  if (err == ENOENT) return AppError::msg(fmt::format("{} is no longer there.", utf8_replacing_invalid(path)));
  return AppError::io_errno(err, path);
}

}  // namespace bm
