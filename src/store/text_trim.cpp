// White_Space code points, trimmed from both ends of a text.
#include "store/text_trim.h"

#include "core/utf8.h"

namespace bm::store {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_utf8_by(text, is_unicode_space);
}

}  // namespace bm::store
