// Small UTF-8 walking helpers for the places that look at code points at the
// ends of a text (trimming) without needing a full text library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bm {

// Decodes the well-formed sequence s[pos..pos+len); false when those bytes
// are not exactly one code point.
bool utf8_decode_at(std::string_view s, size_t pos, size_t len, char32_t& out);

// The text with A-Z lowered and every other byte as it was (names, tags and
// extensions, never the user's words).
std::string ascii_lower(std::string_view s);

// True when the whole text is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// True when a byte is a C0 control character (below 0x20) or DEL.
bool has_control_char(std::string_view s);
// What names, titles and paths may not hold: a control character (C0, DEL,
// C1) or a bidirectional control (marks, embeddings, overrides, isolates),
// which can make a text read as another or hide part of it. Other format
// characters stay allowed: flag emoji are written with tag characters, words
// with soft hyphens, scripts and emoji sequences with joiners.
bool refused_in_names(char32_t c);
// The longest prefix of at most `max_bytes` that ends on a character boundary
// (the text is taken as well-formed UTF-8).
std::string_view utf8_cut(std::string_view s, size_t max_bytes);
// The length a sequence starting with this byte claims (1 for a stray byte).
size_t utf8_sequence_length(uint8_t first_byte);
// Bytes taken by the character at `pos`: its sequence when well-formed, else
// the one stray byte (so text from outside can be walked safely).
size_t utf8_char_bytes(std::string_view s, size_t pos);
// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD, one per stray byte (names and outside text made safe
// to store and show).
std::string utf8_replacing_invalid(std::string_view bytes);
// The number of characters (Unicode scalar values; a stray byte counts as
// one) in the text.
size_t utf8_char_count(std::string_view text);
// The first n whole characters (Unicode scalar values; a stray byte counts as
// one) of the text.
std::string_view truncate_chars(std::string_view text, size_t n);

// The text without the code points at either end for which `pred` holds;
// invalid UTF-8 at an end stops the trimming there.
template <typename Pred>
std::string_view trim_utf8_by(std::string_view text, Pred pred) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = utf8_sequence_length(static_cast<uint8_t>(text[begin]));
    char32_t c = 0;
    if (begin + len > text.size() || !utf8_decode_at(text, begin, len, c) || !pred(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    if (!utf8_decode_at(text, start, end - start, c) || !pred(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace bm
