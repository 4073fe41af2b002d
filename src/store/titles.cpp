// The title rule over ICU's character properties.
#include "store/titles.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace bm::store {

namespace {

// Walks the title's characters: a refused one either fails the walk
// (`refuse`) or is dropped.
std::optional<std::string> one_line(std::string_view text, bool refuse) {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < input.length(); i = input.moveIndex32(i, 1)) {
    UChar32 c = input.char32At(i);
    if (u_isUWhiteSpace(c)) {
      // A line break or tab would end the title's heading line in an export.
      bool breaks = u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029;
      out.append(breaks ? static_cast<UChar32>(u' ') : c);
      continue;
    }
    if (refused_in_names(static_cast<char32_t>(c))) {
      if (refuse) return std::nullopt;
      continue;
    }
    out.append(c);
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

Result<std::string> normalize_title(std::string_view text) {
  auto line = one_line(text, true);
  if (!line) return fail(AppError::msg("Titles cannot contain control or formatting characters."));
  return std::move(*line);
}

std::string clean_title(std::string_view text) { return *one_line(text, false); }

}  // namespace bm::store
