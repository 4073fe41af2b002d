// ICU-backed text helpers: grapheme breaks through a character BreakIterator
// over UTF-8, character classes through uchar.h.
#include "helper/text_units.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "core/utf8.h"

namespace bm::helper {
namespace {

// Calls f(offset) for each grapheme boundary after the start, in order, until
// f returns false.
template <typename F>
void for_each_boundary(std::string_view utf8, F&& f) {
  // Nothing to segment, so f is never called: grapheme_count gives 0 and drop_graphemes an empty
  // view.
  if (utf8.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place and counts in UTF-8 bytes, so the boundaries below
  // can go straight into substr.
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(text);
    return;
  }
  it->setText(text, status);
  // Iteration starts at offset 0, which next() skips. The first boundary is therefore the end of
  // the first cluster and the last one is the size of the text.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    if (!f(static_cast<std::size_t>(b))) break;
  }
  utext_close(text);
}

// Tab is a control character, outside category Zs, so it needs its own test. Line feeds are not
// blanks here, though is_white accepts them.
bool is_blank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::size_t grapheme_count(std::string_view utf8) {
  std::size_t n = 0;
  for_each_boundary(utf8, [&](std::size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string_view drop_graphemes(std::string_view utf8, std::size_t n) {
  if (n == 0) return utf8;
  // Stays at the end when the text has fewer than n clusters, which leaves an empty view. For
  // "abc" and n = 2 the boundaries 1 and 2 are seen, cut becomes 2 and "c" remains.
  std::size_t cut = utf8.size();
  std::size_t seen = 0;
  for_each_boundary(utf8, [&](std::size_t offset) {
    if (++seen < n) return true;
    cut = offset;
    return false;
  });
  return utf8.substr(cut);
}

std::string_view trim_blanks(std::string_view utf8) {
  return trim_utf8_by(utf8, [](char32_t c) { return is_blank(static_cast<UChar32>(c)); });
}
std::string_view trim_white_space(std::string_view utf8) {
  return trim_utf8_by(utf8, [](char32_t c) { return is_white(static_cast<UChar32>(c)); });
}

std::vector<std::string_view> split_line_breaks(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t len = static_cast<int32_t>(utf8.size());
  int32_t start = 0, i = 0;
  while (i < len) {
    // Remembers where the character begins, because U8_NEXT moves i past it. In "a\nb" the break
    // has at = 1 and i = 2, so neither piece contains it.
    int32_t at = i;
    UChar32 c;
    // An ill-formed sequence gives a negative c, which matches no break, so its bytes stay in the
    // current piece.
    U8_NEXT(p, i, len, c);
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
      pieces.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  // Pushed even when empty: empty input yields one empty piece, and a trailing break yields an
  // empty last piece.
  pieces.push_back(utf8.substr(static_cast<std::size_t>(start)));
  return pieces;
}

}  // namespace bm::helper
