// The error of a failed open or read of a named file. A file that is gone
// (moved, deleted, its drive unplugged) is said to be gone, by name: the
// system's "No such file or directory" tells a user neither which file nor
// what happened to it.
#pragma once

#include <string>

#include "core/app_error.h"

namespace bm {

// ENOENT: Msg "{path} is no longer there."; anything else: io_errno with
// the path as its context.
AppError file_error(int err, const std::string& path);

}  // namespace bm
