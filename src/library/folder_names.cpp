// Folder name rewriting with ICU: White_Space splitting, code point counting
// and the root locale's full lower-case mapping.
#include "library/folder_names.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "store/titles.h"

namespace bm::library {

// Walks the text once by code point: " a \t b " gives "a b" with chars at 3. Blanks that collapse
// do not count toward the limit, and a refused character is reported before emptiness or length.
Result<FolderName> normalize_folder_name(std::string_view text) {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString joined;
  bool in_word = false;
  bool any_word = false;
  size_t chars = 0;
  for (int32_t i = 0; i < input.length(); i = input.moveIndex32(i, 1)) {
    UChar32 c = input.char32At(i);
    // Tested before the refusal, so a tab or line break separates words instead of failing.
    if (u_isUWhiteSpace(c)) {
      in_word = false;
      continue;
    }
    if (refused_in_names(static_cast<char32_t>(c)))
      return fail(AppError::msg("Folder names cannot contain control or formatting characters."));
    // The blank waits for the next word, so trailing white space never leaves one.
    if (!in_word && any_word) {
      joined.append(static_cast<UChar>(u' '));
      ++chars;
    }
    joined.append(c);
    ++chars;
    in_word = true;
    any_word = true;
  }
  if (!any_word) return fail(AppError::msg("A folder needs a name."));
  if (chars > kMaxFolderNameChars)
    return fail(AppError::msg("Folder names can be at most 120 characters."));

  FolderName out;
  joined.toUTF8String(out.name);
  // The root locale keeps the mapping independent of the user's language.
  icu::UnicodeString lower = joined;
  lower.toLower(icu::Locale::getRoot());
  lower.toUTF8String(out.normalized);
  return out;
}

}  // namespace bm::library
