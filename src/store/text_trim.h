// Trimming of Unicode white space (the White_Space property) from both ends
// of UTF-8 text, for names the user types; and whether a text shows anything
// or says anything at all, for replies and lines that may hold only
// invisible characters.
#pragma once

#include <string_view>

namespace bm::store {

bool is_unicode_space(char32_t c);
// The text without leading and trailing white space; invalid UTF-8 at an end
// is kept as it is.
std::string_view trim_unicode_space(std::string_view text);

// White space, a control or format character (U+200B zero-width space,
// U+FEFF, U+2060 word joiner, the soft hyphen, bidirectional marks...), a
// character renderers skip (the Hangul fillers U+3164 and U+115F, variation
// selectors), the braille blank U+2800, or a combining mark, which shows only
// on the character it is set on: nothing a reader sees on its own.
bool is_invisible(char32_t c);
// Some character of the text shows; a byte that is not well-formed UTF-8
// counts as showing (it is shown as U+FFFD). The one test of whether a note's
// text, a line, a summary or an answer holds anything to read.
bool shows_anything(std::string_view text);
// Some character of the text is neither invisible nor punctuation: a reply
// of "..." or of zero-width spaces says nothing.
bool says_anything(std::string_view text);

}  // namespace bm::store
