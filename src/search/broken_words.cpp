// The joined form of a word hyphenated across two lines. A hyphen that ends
// a line may also be a compound's own ("well-" / "known"): its pieces stay in
// the text beside the joined form, so a search for either piece still finds
// the line, and the joined form only adds a word.
#include "search/broken_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "search/words.h"

namespace bm::search {
namespace {

bool is_line_end_hyphen(UChar32 c) { return c == 0x2D || c == 0x2010 || c == 0xAD; }

// Letters and the marks set on them.
bool is_letter(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0);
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
  if (end == 0) return std::nullopt;
  // A letter (or a name's underscore, "\luabridge_-") stands before the
  // hyphen: a dash after a blank or a number range ("3-" / "7") joins nothing.
  int32_t before = end;
  U8_PREV(p, 0, before, c);
  if (!is_letter(c) && u_charType(c) != U_CONNECTOR_PUNCTUATION) return std::nullopt;
  // The piece is the line's last word, the rest the next line's first.
  int32_t start = end;
  while (start > 0) {
    int32_t back = start;
    U8_PREV(p, 0, back, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) break;
    start = back;
  }

  const auto* q = reinterpret_cast<const uint8_t*>(next_line.data());
  const auto next_len = static_cast<int32_t>(next_line.size());
  int32_t rest = 0;
  U8_NEXT(q, rest, next_len, c);
  if (!is_letter(c)) return std::nullopt;
  while (rest < next_len) {
    int32_t after = rest;
    U8_NEXT(q, after, next_len, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) break;
    rest = after;
  }
  std::string joined(line.substr(static_cast<size_t>(start), static_cast<size_t>(piece_end - start)));
  joined.append(next_line.substr(0, static_cast<size_t>(rest)));
  return joined;
}

}  // namespace bm::search
