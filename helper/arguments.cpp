// Whole numbers as the page and size arguments take them: no blanks, no
// fractions, no overflow.
#include "helper/arguments.h"

#include <charconv>

namespace bm::helper {

std::optional<int64_t> parse_whole_number(std::string_view text) {
  bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (plus && text.starts_with('-')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace bm::helper
