// Writing a whole buffer to an open descriptor, through short writes and
// interrupted calls: the one loop every durable file write here uses.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_error.h"

namespace bm {

// Io (naming `path`, when given) on the first failing write.
Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path = {});

}  // namespace bm
