// White_Space code points and a small UTF-8 decoder for both ends of a text.
#include "store/text_trim.h"

#include <cstdint>

namespace bm::store {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The code point encoded in s[pos..pos+len), or none when the bytes are not
// one well-formed UTF-8 sequence of that length.
bool decode(std::string_view s, size_t pos, size_t len, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  uint8_t b0 = byte(0);
  size_t want = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (want != len) return false;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  out = c;
  return true;
}

size_t sequence_length(uint8_t b0) {
  return b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(static_cast<uint8_t>(text[begin]));
    char32_t c = 0;
    if (begin + len > text.size() || !decode(text, begin, len, c) || !is_unicode_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    if (!decode(text, start, end - start, c) || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace bm::store
