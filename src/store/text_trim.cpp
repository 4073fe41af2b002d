// White_Space code points, trimmed from both ends of a text; and the walk
// that asks ICU whether any character of a text shows or is a word's.
#include "store/text_trim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/utf8.h"

namespace bm::store {

namespace {

// True when some character of the text passes `counts`; a stray byte counts.
template <typename Pred>
bool any_char(std::string_view text, Pred counts) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || counts(static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_utf8_by(text, is_unicode_space);
}

bool is_invisible(char32_t c) {
  if (is_unicode_space(c)) return true;
  const auto u = static_cast<UChar32>(c);
  // The braille blank is a symbol by category, drawn as nothing.
  if (c == 0x2800) return true;
  if ((U_GET_GC_MASK(u) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_M_MASK)) != 0) return true;
  // The Hangul fillers, variation selectors and the rest that renderers skip
  // are letters or marks by category.
  return u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool shows_anything(std::string_view text) {
  return any_char(text, [](char32_t c) { return !is_invisible(c); });
}

bool says_anything(std::string_view text) {
  return any_char(text, [](char32_t c) { return !is_invisible(c) && !u_ispunct(static_cast<UChar32>(c)); });
}

}  // namespace bm::store
