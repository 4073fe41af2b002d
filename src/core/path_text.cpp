// printable_path and the one check every path argument goes through.
#include "core/path_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.h"

namespace bm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What names and titles refuse, the line and paragraph separators, which a
// title turns into blanks, and the zero-width space, which only hides a
// difference between two paths that look alike: a path holds none of them.
// The zero-width joiner and non-joiner stay, since ordinary words and emoji
// need them.
bool refused_in_path(char32_t c) {
  return refused_in_names(c) || c == 0x2028 || c == 0x2029 || c == 0x200B;
}

// Calls `each(bytes, refused)` for every character of the text; a stray byte
// that is not UTF-8 is a character of its own and never refused.
template <typename Each>
void for_each_path_char(std::string_view path, Each each) {
  for (size_t pos = 0; pos < path.size();) {
    const size_t len = utf8_char_bytes(path, pos);
    char32_t c = 0;
    each(path.substr(pos, len), utf8_decode_at(path, pos, len, c) && refused_in_path(c));
    pos += len;
  }
}

}  // namespace

std::string printable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for_each_path_char(path, [&](std::string_view bytes, bool refused) { out += refused ? kReplacement : bytes; });
  return out;
}

Status refuse_control_path(std::string_view path, std::string_view consequence) {
  bool refused = false;
  for_each_path_char(path, [&](std::string_view, bool r) { refused = refused || r; });
  if (!refused) return {};
  return fail(AppError::msg(fmt::format("“{}” has a control or formatting character in it, so {}",
                                        printable_path(path), consequence)));
}

namespace {

// The private-use block that stands for single bytes 0x80 to 0xFF.
constexpr char32_t kByteBlock = 0xEF00;

bool stands_for_a_byte(char32_t c) { return c >= kByteBlock + 0x80 && c <= kByteBlock + 0xFF; }

void append_byte_char(std::string& out, uint8_t byte) {
  // U+EF80..U+EFFF in UTF-8: EE BE/BF and a continuation byte.
  const char32_t c = kByteBlock + byte;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::string location_text(std::string_view path_bytes) {
  std::string out;
  out.reserve(path_bytes.size());
  for (size_t pos = 0; pos < path_bytes.size();) {
    const size_t len = utf8_char_bytes(path_bytes, pos);
    char32_t c = 0;
    if (utf8_decode_at(path_bytes, pos, len, c) && !stands_for_a_byte(c)) {
      out.append(path_bytes.substr(pos, len));
    } else {
      for (size_t i = 0; i < len; ++i) append_byte_char(out, static_cast<uint8_t>(path_bytes[pos + i]));
    }
    pos += len;
  }
  return out;
}

std::string location_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = utf8_char_bytes(text, pos);
    char32_t c = 0;
    if (utf8_decode_at(text, pos, len, c) && stands_for_a_byte(c))
      out += static_cast<char>(c - kByteBlock);
    else
      out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string location_shown(std::string_view text) { return utf8_replacing_invalid(location_path(text)); }

}  // namespace bm
