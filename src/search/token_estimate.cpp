// Token estimate over Unicode character properties (ICU).
#include "search/token_estimate.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "search/words.h"

namespace bm::search {

namespace {

constexpr uint64_t kWordCharsPerToken = 6;
// Letters and digits from here on (CJK and the like) count one token each.
constexpr UChar32 kFirstCountedAlone = 0x2E80;

bool is_word_char(UChar32 cp) {
  if (cp == 0x27 || cp == 0x2019) return true;
  // ASCII answered without the property tables: its letters are its only
  // alphabetic characters and its digits its only numbers.
  if (cp >= 0 && cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (cp < 0 || cp >= kFirstCountedAlone) return false;
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

uint64_t estimate_tokens(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  uint64_t tokens = 0;
  uint64_t run = 0;
  auto close_run = [&] {
    tokens += (run + kWordCharsPerToken - 1) / kWordCharsPerToken;
    run = 0;
  };
  int32_t i = 0;
  while (i < length) {
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    if (is_word_char(cp)) {
      ++run;
      continue;
    }
    close_run();
    // A malformed byte sequence counts like any other non-space character.
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) ++tokens;
  }
  close_run();
  return tokens;
}

}  // namespace bm::search
