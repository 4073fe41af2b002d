// UTF-8 sequence decoding.
#include "core/utf8.h"

#include <algorithm>

namespace bm {

// Decodes, checks and walks UTF-8 held in byte strings. The lead byte gives a claimed length,
// utf8_decode_at confirms it against the bytes, and the walks step by the confirmed length or by a
// single byte, so they move forward on malformed input too. Lowering can work on single bytes
// because every byte of a multi-byte sequence is 0x80 or above.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A length of 1 does not prove an ASCII byte: 0x80 also gives 1, and utf8_decode_at then refuses
// it because its own table gives 0 for such a byte.
size_t utf8_sequence_length(uint8_t b0) {
  return b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
}

bool utf8_decode_at(std::string_view s, size_t pos, size_t len, char32_t& out) {
  if (len == 0 || pos + len > s.size()) return false;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  uint8_t b0 = byte(0);
  size_t want = b0 < 0x80                ? 1
                : (b0 >> 5) == 0x6       ? 2
                : (b0 >> 4) == 0xE       ? 3
                : (b0 >> 3) == 0x1E      ? 4
                                         : 0;
  if (want != len) return false;
  // Keeps the payload bits of the lead byte; each later byte adds six. E2 82 AC starts as 0x2,
  // becomes 0x82 and ends as 0x20AC.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 AF would decode to 0x2F, below the 0x80 that two bytes must
  // reach.
  if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  out = c;
  return true;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(static_cast<uint8_t>(s[i]));
    char32_t c = 0;
    if (i + len > s.size() || !utf8_decode_at(s, i, len, c)) return false;
    i += len;
  }
  return true;
}

// The caller keeps pos below s.size(), since the lead byte is read unchecked.
size_t utf8_char_bytes(std::string_view s, size_t pos) {
  size_t len = utf8_sequence_length(static_cast<uint8_t>(s[pos]));
  char32_t c = 0;
  return utf8_decode_at(s, pos, len, c) ? len : 1;
}

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); pos += utf8_char_bytes(text, pos)) ++n;
  return n;
}

std::string_view truncate_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t taken = 0; taken < n && pos < text.size(); ++taken) pos += utf8_char_bytes(text, pos);
  return text.substr(0, pos);
}

std::string_view utf8_cut(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. If it is a continuation byte the cut would split a
  // character, so the cut moves back: C3 A9 with a limit of 1 gives an empty view.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string utf8_replacing_invalid(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t len = utf8_sequence_length(static_cast<uint8_t>(bytes[pos]));
    char32_t c = 0;
    if (len > 0 && pos + len <= bytes.size() && utf8_decode_at(bytes, pos, len, c)) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      // Only one byte is skipped, so a truncated E2 82 at the end becomes two replacement
      // characters.
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool refused_in_names(char32_t c) {
  // General category Cc, and the characters of the Bidi_Control property.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace bm
