// Text helpers the subcommands share: user-perceived characters, the blank and
// white-space trims, and splitting at every kind of line break (UTF-8 in and out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bm::helper {

// Number of grapheme clusters (characters as the user perceives them).
std::size_t grapheme_count(std::string_view utf8);
// `utf8` without its first `n` grapheme clusters.
std::string_view drop_graphemes(std::string_view utf8, std::size_t n);

// Trims tabs and space separators (category Zs, no-break space included).
std::string_view trim_blanks(std::string_view utf8);
// Trims everything with the Unicode White_Space property (line breaks included).
std::string_view trim_white_space(std::string_view utf8);

// Splits at U+000A..U+000D, U+0085, U+2028 and U+2029, each break on its own,
// so "\r\n" leaves an empty piece between the two.
std::vector<std::string_view> split_line_breaks(std::string_view utf8);

}  // namespace bm::helper
