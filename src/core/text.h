// Small byte-level text helpers shared across folders: replacing a piece
// everywhere, ASCII white space, hex digits. Unicode-aware trimming lives in
// core/utf8.h (trim_utf8_by) and store/text_trim.h.
#pragma once

#include <string>
#include <string_view>

namespace bm {

// The text with every occurrence of `from` replaced by `to`, left to right,
// without looking again inside what was put in; an empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Space, tab, line feed, carriage return, form feed or vertical tab.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The text without ASCII white space at either end (for protocol text such
// as tokens, header lines and helper replies, never the user's words).
std::string_view trim_ascii_space(std::string_view text);

// 0-9, a-f or A-F.
inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace bm
