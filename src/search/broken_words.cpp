// The joined form of a word hyphenated across two lines. A hyphen that ends
// a line may also be a compound's own ("well-" / "known"): its pieces stay in
// the text beside the joined form, so a search for either piece still finds
// the line, and the joined form only adds a word.
#include "search/broken_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace bm::search {
namespace {

bool is_line_end_hyphen(UChar32 c) { return c == 0x2D || c == 0x2010 || c == 0xAD; }

// Letters and the marks set on them: what a hyphenated word is made of.
bool is_word_letter(UChar32 c) {
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

}  // namespace

std::optional<std::string> word_broken_at_line_end(std::string_view line, std::string_view next_line) {
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  int32_t end = static_cast<int32_t>(line.size());
  if (end == 0) return std::nullopt;
  UChar32 c;
  U8_PREV(p, 0, end, c);
  if (!is_line_end_hyphen(c)) return std::nullopt;
  const int32_t piece_end = end;
  int32_t start = end;
  while (start > 0) {
    int32_t before = start;
    U8_PREV(p, 0, before, c);
    if (!is_word_letter(c)) break;
    start = before;
  }
  if (start == piece_end) return std::nullopt;

  const auto* q = reinterpret_cast<const uint8_t*>(next_line.data());
  const auto next_len = static_cast<int32_t>(next_line.size());
  int32_t rest = 0;
  while (rest < next_len) {
    int32_t after = rest;
    U8_NEXT(q, after, next_len, c);
    if (!is_word_letter(c)) break;
    rest = after;
  }
  if (rest == 0) return std::nullopt;
  std::string joined(line.substr(static_cast<size_t>(start), static_cast<size_t>(piece_end - start)));
  joined.append(next_line.substr(0, static_cast<size_t>(rest)));
  return joined;
}

}  // namespace bm::search
