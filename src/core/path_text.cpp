// printable_path and the one check every path argument goes through.
#include "core/path_text.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace bm {

std::string printable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (has_control_char(std::string_view(&c, 1)))
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

Status refuse_control_path(std::string_view path, std::string_view consequence) {
  if (!has_control_char(path)) return {};
  return fail(AppError::msg(
      fmt::format("“{}” has a control character in it, so {}", printable_path(path), consequence)));
}

}  // namespace bm
